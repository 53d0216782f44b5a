/*
 * Compresses a stereo signal with one gain shared by both channels, which keeps the image steady.
 * render() measures a level from the input or the sidechain, asks static_curve() for the wanted
 * reduction, smooths it with attack and release, and adds manual and automatic makeup. update()
 * must follow any change of the sample rate, since the attack and release coefficients depend on
 * both.
 */
#include "dsp/effects/comp.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::comp {

using conventions::smoothing_coef;
using conventions::smoothing_coef_ms;

// Input and result are in dB. With threshold -18, ratio 4 and knee 6, a level of -6 gives -15, and
// a level of -18, mid-knee, gives -18.56. The quadratic meets the straight parts at both knee
// edges, so there is no jump.
float static_curve(float x, float threshold, float ratio, float knee) {
  const float over = x - threshold;
  if (2.0f * over < -knee) return x;
  if (knee > 0.0f && 2.0f * std::fabs(over) <= knee) {
    const float t = over + knee * 0.5f;
    return x + (1.0f / ratio - 1.0f) * t * t / (2.0f * knee);
  }
  return threshold + over / ratio;
}

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Compressor";
  return {
      param("threshold", "Threshold", -60.0f, 0.0f, -18.0f, "dB", "linear", g),
      param("ratio", "Ratio", 1.0f, 20.0f, 4.0f, "x", "log", g),
      param("attack", "Attack", 0.1f, 200.0f, 10.0f, "ms", "log", g),
      param("release", "Release", 5.0f, 2000.0f, 120.0f, "ms", "log", g),
      param("knee", "Knee", 0.0f, 24.0f, 6.0f, "dB", "linear", g),
      param("makeup", "Makeup", 0.0f, 24.0f, 0.0f, "dB", "linear", g),
      choice_param("autoMakeup", "Auto makeup", 1.0f, {"Off", "On"}, g),
      choice_param("useSidechain", "Use sidechain input", 0.0f, {"Off", "On"}, g),
      choice_param("detector", "Detector", 1.0f, {"Peak", "RMS"}, g),
  };
}

Comp::Comp(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  rate_coefs();
  update();
  makeup_.snap();
}

void Comp::rate_coefs() {
  a_rms_ = smoothing_coef(0.008f, sample_rate_);
  makeup_.coef = smoothing_coef(0.020f, sample_rate_);
  a_avg_ = smoothing_coef(1.5f, sample_rate_);
}

void Comp::update() {
  const auto& v = bank_.value;
  threshold_ = v[0];
  // Keeps the ratio from falling below 1, where the curve would expand and a zero would divide.
  ratio_ = std::max(v[1], 1.0f);
  knee_ = v[4];
  a_att_ = smoothing_coef_ms(v[2], sample_rate_);
  a_rel_ = smoothing_coef_ms(v[3], sample_rate_);
  auto_makeup_ = conventions::is_on(v[6]);
  use_sidechain_ = conventions::is_on(v[7]);
  rms_ = conventions::choice(v[8], 2) == 1;
  makeup_.target = conventions::db_to_gain(v[5], makeup_.target);
  // 0.01 dB inside the true bounds: far more than the error of log10f, so a
  // level below a bound gives the same decision as its dB value would.
  const auto level_at = [](double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); };
  // With threshold -18 and knee 6 this is -21.01 dB, a linear level of about 0.089.
  below_knee_ = level_at(static_cast<double>(threshold_) - 0.5 * static_cast<double>(knee_) - 0.01);
  below_60_ = level_at(-60.01);
  above_60_ = level_at(-59.99);
}

// The rate has to be stored first, because both coefficient steps read it.
void Comp::prepare(float sample_rate) {
  sample_rate_ = conventions::guard_rate(sample_rate);
  rate_coefs();
  update();
  reset();
}

void Comp::reset() {
  ms_ = 0.0f;
  gr_ = 0.0f;
  avg_ = 0.0f;
  snap_pending_ = true;
}

// Pending parameters are applied first so the decay uses the current release time. avg_ is left
// alone, matching render(), which holds it when the level is quiet.
void Comp::rest(std::size_t frames) {
  if (bank_.dirty) {
    bank_.dirty = false;
    update();
  }
  ms_ = conventions::released(ms_, a_rms_, frames, 1e-20f);
  gr_ = conventions::released(gr_, a_rel_, frames, 1e-6f);
}

void Comp::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn* sidechain) {
  // Without a connected sidechain the switch has no effect and the input keys itself.
  const bool keyed = use_sidechain_ && sidechain;
  const float* dl = keyed ? sidechain->left.data() : left.data();
  const float* dr = keyed ? sidechain->right.data() : right.data();
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float l = conventions::finite_or_zero(dl[i]);
    const float r = conventions::finite_or_zero(dr[i]);
    float level;
    if (rms_) {
      ms_ += a_rms_ * ((l * l + r * r) * 0.5f - ms_);
      if (std::fabs(ms_) < 1e-20f) ms_ = 0.0f;
      // Doubling the mean square makes a sine read its peak: amplitude A has mean square A * A /
      // 2, so the RMS and peak detectors agree on it.
      level = std::sqrt(2.0f * ms_);
    } else {
      level = std::max(std::fabs(l), std::fabs(r));
    }
    // Below the knee the curve leaves the level alone (no reduction wanted),
    // and unless the level is near -60 dB, which side of it it is on is
    // known too: no logarithm is needed.
    float want;
    bool loud;
    if (level <= below_knee_ && (level < below_60_ || level > above_60_)) {
      want = -0.0f;  // -min(y - x, 0) with the curve's y equal to x
      loud = level > above_60_;
    } else {
      const float x = level > 1e-9f ? 20.0f * std::log10(level) : -180.0f;
      const float y = static_curve(x, threshold_, ratio_, knee_);
      want = -std::min(y - x, 0.0f);
      loud = x > -60.0f;
    }
    // Reduction that must grow uses the attack coefficient; otherwise the release applies.
    const float c = gr_ < want ? a_att_ : a_rel_;
    gr_ += c * (want - gr_);
    // Ends the endless exponential tail, so the gain can return to exactly 1 and the shortcut
    // below can apply.
    if (gr_ < 1e-6f) gr_ = 0.0f;
    // Averages only while the signal is loud, so pauses don't pull the makeup down. Under a steady
    // 6 dB reduction the average slowly nears 6 and gives the loss back.
    if (auto_makeup_ && loud) avg_ += a_avg_ * (gr_ - avg_);
    // No reduction and no makeup is the common case: exp(0) is exactly 1.
    const float e = ((auto_makeup_ ? avg_ : 0.0f) - gr_) * 0.115129255f;
    // The exponent is a dB amount scaled for exp: 6 dB of reduction without makeup gives about
    // -0.69, a gain of 0.50.
    const float g = e == 0.0f ? 1.0f : std::exp(e);
    const float gain = makeup_.step() * g;
    left[i] *= gain;
    right[i] *= gain;
  }
}

}  // namespace dsp::effects::comp
