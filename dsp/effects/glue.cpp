/*
 * Turns down both channels by one shared gain, worked out from the louder side of a detector
 * signal. update converts the parameters to coefficients; render takes the input or the sidechain,
 * optionally high-passes it, maps its level through the static curve to a wanted reduction in dB,
 * and smooths that in gr_a_, with gr_b_ as a slower second stage for Auto release. rest carries
 * the release on over frames that were not rendered, and meter reads the same two states.
 */
#include "dsp/effects/glue.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/effects/comp.h"

namespace dsp::effects::glue {

using conventions::smoothing_coef;
using conventions::smoothing_coef_ms;

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* c = "Compressor";
  return {
      param("threshold", "Threshold", -40.0f, 0.0f, -10.0f, "dB", "linear", c),
      choice_param("ratio", "Ratio", 0.0f, {"2:1", "4:1", "10:1"}, c),
      choice_param("attack", "Attack", 4.0f, {"0.1 ms", "0.3 ms", "1 ms", "3 ms", "10 ms", "30 ms"}, c),
      choice_param("release", "Release", 4.0f, {"0.1 s", "0.3 s", "0.6 s", "1.2 s", "Auto"}, c),
      param("makeup", "Makeup", 0.0f, 24.0f, 0.0f, "dB", "linear", c),
      param("range", "Range", 0.0f, 40.0f, 40.0f, "dB", "linear", c),
      choice_param("scHpf", "Sidechain HPF", 0.0f, {"Off", "60 Hz", "90 Hz", "120 Hz", "150 Hz", "200 Hz", "300 Hz"},
                   "Sidechain"),
      choice_param("useSidechain", "Use sidechain input", 0.0f, {"Off", "On"}, "Sidechain"),
      param("mix", "Mix", 0.0f, 1.0f, 1.0f, "%", "linear", "Output"),
  };
}

Glue::Glue(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  // These come before update, which copies a_fast_ into a_rel_ when the release is Auto.
  a_fast_ = smoothing_coef(0.150f, sample_rate_);
  a_slow_att_ = smoothing_coef(0.400f, sample_rate_);
  a_slow_rel_ = smoothing_coef(1.200f, sample_rate_);
  makeup_.coef = smoothing_coef(0.020f, sample_rate_);
  mix_.coef = smoothing_coef(0.015f, sample_rate_);
  update();
  snap();
}

void Glue::update() {
  static constexpr float kRatio[] = {2.0f, 4.0f, 10.0f};
  static constexpr float kAttackMs[] = {0.1f, 0.3f, 1.0f, 3.0f, 10.0f, 30.0f};
  static constexpr float kReleaseMs[] = {100.0f, 300.0f, 600.0f, 1200.0f};
  static constexpr double kCornerHz[] = {0.0, 60.0, 90.0, 120.0, 150.0, 200.0, 300.0};
  const auto& v = bank_.value;
  threshold_ = v[0];
  ratio_ = kRatio[conventions::choice(v[1], 3)];
  range_ = v[5];
  a_att_ = smoothing_coef_ms(kAttackMs[conventions::choice(v[2], 6)], sample_rate_);
  const std::size_t release = conventions::choice(v[3], 5);
  auto_release_ = release >= 4;
  // Release index 4 is Auto and has no entry in kReleaseMs, so the test must come before the
  // lookup.
  a_rel_ = auto_release_ ? a_fast_ : smoothing_coef_ms(kReleaseMs[release], sample_rate_);
  makeup_.target = conventions::db_to_gain(v[4], makeup_.target);
  const std::size_t corner = conventions::choice(v[6], 7);
  hp_on_ = corner != 0;
  if (hp_on_) {
    const double w = std::min(std::max(kCornerHz[corner] / static_cast<double>(sample_rate_), 1e-6), 0.499);
    const double g = std::tan(std::numbers::pi * w);
    for (auto& s : hp_) {
      blocks::filters::tune(s, g, std::numbers::sqrt2);
      // Input minus sqrt2 times the band output minus the low output leaves the high-pass, with a
      // Butterworth response.
      s.m0 = 1.0;
      s.m1 = -std::numbers::sqrt2;
      s.m2 = -1.0;
    }
  }
  use_sidechain_ = conventions::is_on(v[7]);
  if (std::isfinite(v[8])) mix_.target = v[8];
}

void Glue::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
}

void Glue::reset() {
  gr_a_ = 0.0f;
  gr_b_ = 0.0f;
  for (auto& s : hp_) s.reset();
  snap_pending_ = true;
}

std::optional<float> Glue::meter() const {
  const float gr = auto_release_ ? std::max(gr_a_, gr_b_) : gr_a_;
  const float m = mix_.current;
  // Makeup is left out, the dry share is not: 6 dB of reduction at half mix gives about 0.75, or
  // 2.5 dB.
  const float g = (1.0f - m) + m * std::pow(10.0f, -gr / 20.0f);
  return (g > 1e-6f && g < 1.0f) ? conventions::reduction_db(g) : 0.0f;
}

void Glue::rest(std::size_t frames) {
  if (bank_.dirty) {
    bank_.dirty = false;
    update();
  }
  // Runs the release as if the detector had been silent, after any pending update so that a_rel_
  // is current.
  gr_a_ = conventions::released(gr_a_, a_rel_, frames, 1e-6f);
  if (auto_release_) gr_b_ = conventions::released(gr_b_, a_slow_rel_, frames, 1e-6f);
}

void Glue::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn* sidechain) {
  const bool keyed = use_sidechain_ && sidechain;
  // The snap tolerance comes from the targets at the start of the block.
  const float makeup_tol = (std::fabs(makeup_.target) + 1.0f) * 0.00001f;
  const float mix_tol = (std::fabs(mix_.target) + 1.0f) * 0.00001f;
  const auto glide = [](conventions::Smoothed& s, float tol) {
    const float d = s.target - s.current;
    s.current += s.coef * d;
    if (std::fabs(d) <= tol) s.current = s.target;
  };
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float l = conventions::finite_or_zero(left[i]);
    const float r = conventions::finite_or_zero(right[i]);
    double dl = keyed ? conventions::finite_or_zero(sidechain->left[i]) : l;
    double dr = keyed ? conventions::finite_or_zero(sidechain->right[i]) : r;
    if (hp_on_) {
      dl = hp_[0].step(dl);
      dr = hp_[1].step(dr);
    }
    const float level = static_cast<float>(std::max(std::fabs(dl), std::fabs(dr)));
    // The floor avoids the log of zero and meets the curve without a step, as 1e-9 is -180 dB.
    const float x = level > 1e-9f ? 20.0f * std::log10(level) : -180.0f;
    const float y = comp::static_curve(x, threshold_, ratio_, 6.0f);
    // The reduction is kept as positive dB. An x of -2 mapped to a y of -8 wants 6 dB, and a range
    // of 4 caps it at 4.
    const float want = std::min(-std::min(y - x, 0.0f), range_);
    gr_a_ += (want > gr_a_ ? a_att_ : a_rel_) * (want - gr_a_);
    if (gr_a_ < 1e-6f) gr_a_ = 0.0f;
    float gr = gr_a_;
    if (auto_release_) {
      // The slow stage chases no more than the fast one has reached. A short peak hardly charges
      // it, so gr_a_ sets a quick recovery; long compression fills it, and the larger of the two
      // then lets go slowly.
      const float s = std::min(want, gr_a_);
      gr_b_ += (want > gr_b_ ? a_slow_att_ : a_slow_rel_) * (s - gr_b_);
      if (gr_b_ < 1e-6f) gr_b_ = 0.0f;
      gr = std::max(gr_a_, gr_b_);
    }
    glide(makeup_, makeup_tol);
    glide(mix_, mix_tol);
    // The envelopes have already moved on by here, so they are up to date when the mix comes back
    // up.
    if (mix_.current == 0.0f) {
      left[i] = l;
      right[i] = r;
      continue;
    }
    const float m = mix_.current;
    // The constant is -ln(10) / 20, turning dB into a factor. Dry and wet are the same signal, so
    // the mix folds into a single gain, with makeup on the wet share only.
    const float gain = (1.0f - m) + m * makeup_.current * std::exp(gr * -0.115129255f);
    left[i] = l * gain;
    right[i] = r * gain;
  }
}

}  // namespace dsp::effects::glue
