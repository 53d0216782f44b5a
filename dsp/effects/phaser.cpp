/*
 * Sweeps a chain of first-order allpass stages with a sine LFO and mixes the result with the
 * input, which cancels where the two are out of phase. update() sets smoother targets and the LFO
 * rate; render() advances the clock once per frame and derives a frequency for each channel from
 * it. The last stage's output is kept per channel and fed back into the next sample.
 */
#include "dsp/effects/phaser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp::effects::phaser {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Phaser";
  ParamSpec stages = param("stages", "Stages", 4.0f, 12.0f, 6.0f, "", "linear", g);
  stages.step = 2.0f;
  return {
      stages,
      param("center", "Centre", 100.0f, 8000.0f, 700.0f, "Hz", "log", g),
      param("depth", "Depth", 0.0f, 1.0f, 0.7f, "%", "linear", g),
      param("rate", "Rate (free)", 0.01f, 10.0f, 0.35f, "Hz", "log", g),
      choice_param("sync", "Tempo sync", 0.0f, {"Off", "On"}, g),
      choice_param("division", "Rate (sync)", 11.0f, conventions::division_labels(), g),
      param("feedback", "Feedback", -0.9f, 0.9f, 0.5f, "%", "linear", g),
      param("stereo", "Stereo phase", 0.0f, 180.0f, 90.0f, "deg", "linear", g),
      param("mix", "Mix", 0.0f, 1.0f, 0.5f, "%", "linear", "Output"),
  };
}

namespace {

void set_target(conventions::Smoothed& s, float v) {
  // A non-finite value leaves the old target in place, as when log2 of a zero centre gives minus
  // infinity.
  if (std::isfinite(v)) s.target = v;
}
}  // namespace

Phaser::Phaser(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  log_centre_.coef = depth_.coef = conventions::smoothing_coef(0.03f, sample_rate_);
  feedback_.coef = mix_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  update();
  snap();
}

void Phaser::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  bank_.dirty = false;
  snap();
}

void Phaser::update() {
  const auto& v = bank_.value;
  const auto n = static_cast<std::size_t>(std::round(std::max(v[0], 0.0f)));
  // Rounds down to an even count between 4 and kMaxStages, the length of the state arrays: 7
  // becomes 6.
  stages_ = n < 4 ? 4 : std::min<std::size_t>(n & ~std::size_t{1}, kMaxStages);
  set_target(log_centre_, std::log2(v[1]));
  set_target(depth_, v[2]);
  set_target(feedback_, v[6]);
  set_target(mix_, v[8]);
  rate_ = v[3];
  sync_ = conventions::is_on(v[4]);
  division_ = conventions::choice(v[5], conventions::kDivisionCount);
  // Degrees become a fraction of a cycle: 90 gives 0.25, applied to the right channel only.
  offset_ = static_cast<double>(v[7]) / 360.0;
}

void Phaser::snap() {
  log_centre_.snap();
  depth_.snap();
  feedback_.snap();
  mix_.snap();
}

void Phaser::render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn*) {
  clock_.set_up(ctx, sync_, conventions::division_beats(division_, ctx.bar_beats), rate_, sample_rate_);
  clock_.land(song_, sample_rate_);
  const float top = 0.45f * sample_rate_;
  const std::span<float> io[2] = {left, right};
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double phase = clock_.advance();
    const float centre = log_centre_.step();
    const float depth = depth_.step();
    const float fb = feedback_.step();
    const float mix = mix_.step();
    for (int c = 0; c < 2; ++c) {
      const float p = flanger::wrap(c == 0 ? phase : phase + offset_);
      const float v = std::sin(kTwoPi * p);
      // Sweeping in log2 makes the range even in octaves, up to two each way: 700 Hz at depth 0.5
      // runs from 350 to 1400. The upper limit keeps tan() below its pole at half the sample rate.
      const float f = std::clamp(std::exp2(centre + 2.0f * depth * v), 20.0f, top);
      const double g = std::tan(std::numbers::pi * std::clamp(static_cast<double>(f) / sample_rate_, 1e-6, 0.499));
      const auto a = static_cast<float>(g / (1.0 + g));
      const float x = conventions::finite_or_zero(io[c][i]);
      float u = x + conventions::feedback_term(fb, feedback_state_[c]);
      for (std::size_t k = 0; k < stages_; ++k) {
        float& s = state_[c][k];
        const float w = a * (u - s);
        const float low = s + w;
        s = low + w;
        // Flushes tiny values so that a fading tail does not run on slow denormal numbers.
        if (s < 1e-20f && s > -1e-20f) s = 0.0f;
        // Twice the lowpass minus the input is an allpass: low frequencies pass unchanged, high
        // ones come out inverted. s must be updated from this stage's input before u is
        // overwritten for the next.
        u = 2.0f * low - u;
      }
      feedback_state_[c] = u;
      io[c][i] = x + mix * (u - x);
    }
  }
}

void Phaser::reset() {
  for (auto& side : state_) side.fill(0.0f);
  feedback_state_[0] = feedback_state_[1] = 0.0f;
  // Restarts the sweep from phase zero along with the cleared filters, so runs after a reset begin
  // alike.
  clock_.phase = 0.0;
  snap_pending_ = true;
}

}  // namespace dsp::effects::phaser
