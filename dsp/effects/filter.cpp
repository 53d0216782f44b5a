/*
 * Filters a stereo signal with one or two state-variable sections per channel, with optional drive
 * in front and an LFO that moves the cutoff. For each sample render() steps the smoothers and the
 * LFO, lets redesign() retune the sections when due, and has run() take the output that fits
 * type_. The LFO phase comes from the song's beat when locked and otherwise runs on from phase_,
 * which rest() carries through silence. active_ blends the filtered signal with the input, down to
 * the bare input for a fully open low pass.
 */
#include "dsp/effects/filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/blocks/shared.h"

namespace dsp::effects::filter {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Filter";
  return {
      choice_param("type", "Type", 1.0f, {"LP 12", "LP 24", "HP 12", "HP 24", "Band pass", "Notch"}, g),
      param("cutoff", "Cutoff", 20.0f, 20000.0f, 20000.0f, "Hz", "log", g),
      param("reso", "Resonance", 0.0f, 1.0f, 0.1f, "%", "linear", g),
      param("drive", "Drive", 0.0f, 1.0f, 0.0f, "%", "linear", g),
      choice_param("lfoSync", "LFO sync", 1.0f, {"Off", "On"}, g),
      choice_param("lfoDivision", "LFO rate (sync)", 9.0f, conventions::division_labels(), g),
      param("lfoRate", "LFO rate (free)", 0.01f, 30.0f, 1.0f, "Hz", "log", g),
      param("lfoDepth", "LFO depth", 0.0f, 1.0f, 0.0f, "%", "linear", g),
      choice_param("lfoShape", "LFO shape", 0.0f, {"Sine", "Triangle", "Saw up", "Saw down", "Square"}, g),
  };
}

Filter::Filter(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  const float c = conventions::smoothing_coef(0.015f, sample_rate_);
  cutoff_.coef = reso_.coef = drive_.coef = c;
  active_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  // Rounds off the jumps of the square and saw waves before they reach the cutoff.
  lfo_.coef = conventions::smoothing_coef(0.0015f, sample_rate_);
  update();
  snap();
}

void Filter::update() {
  const auto& v = bank_.value;
  type_ = conventions::choice(v[0], 6);
  if (std::isfinite(std::log2(v[1]))) cutoff_.target = std::log2(v[1]);
  if (std::isfinite(v[2])) reso_.target = v[2];
  if (std::isfinite(v[3])) drive_.target = v[3];
  sync_ = conventions::is_on(v[4]);
  lfo_rate_ = v[6];
  lfo_depth_ = v[7];
  division_ = conventions::choice(v[5], conventions::kDivisionCount);
  shape_ = conventions::choice(v[8], 5);
  // Resonance has no say here: a low pass at 19500 Hz or above without drive or LFO counts as
  // open.
  const bool open = type_ < 2 && v[1] >= 19500.0f && v[7] == 0.0f && v[3] == 0.0f;
  active_.target = open ? 0.0f : 1.0f;
}

void Filter::prepare(float sample_rate) { rebuild(sample_rate); }

void Filter::reset() {
  for (auto& ch : svf_)
    for (auto& s : ch) s.reset();
  snap_pending_ = true;
}

void Filter::redesign() {
  // At full depth the LFO moves the cutoff three octaves either way: from 1000 Hz, down to 125 and
  // up to 8000 Hz.
  const float m = lfo_depth_ > 0.0f ? lfo_.current * lfo_depth_ * 3.0f : 0.0f;
  const double sr = sample_rate_;
  const double fc = std::clamp(static_cast<double>(std::exp2(cutoff_.current + m)), 20.0, 0.45 * sr);
  designed_hz_ = fc;
  const double w = std::clamp(fc / sr, 1e-6, 0.499);
  const double g = std::tan(std::numbers::pi * w);
  const double r = std::clamp(static_cast<double>(reso_.current), 0.0, 1.0);
  for (auto& ch : svf_) {
    switch (type_) {
      case 0:
      case 2:
        // Resonance 0 to 1 raises Q from 0.707 to about 24.
        blocks::filters::tune(ch[0], g, 1.0 / (0.7071067811865476 * std::exp2(5.1 * r)));
        break;
      case 1:
      case 3:
        // The first section keeps a fixed damping and the second takes the resonance, from Q 1.31
        // to 20; at 0 the two form a fourth-order Butterworth filter.
        blocks::filters::tune(ch[0], g, 1.8477594069431407);
        blocks::filters::tune(ch[1], g, 1.0 / (1.306563 * std::pow(15.307336883104757, r)));
        break;
      default:
        blocks::filters::tune(ch[0], g, 1.0 / (0.7 * std::exp2(5.0 * r)));
        break;
    }
  }
}

double Filter::run(int ch, double v) {
  auto& s = svf_[static_cast<std::size_t>(ch)];
  const auto hp = [](blocks::filters::Svf& f, double x) {
    const auto n = f.nodes(x);
    return x - f.k * n.bp - n.lp;
  };
  switch (type_) {
    case 0: return s[0].nodes(v).lp;
    case 1: return s[1].nodes(s[0].nodes(v).lp).lp;
    case 2: return hp(s[0], v);
    case 3: return hp(s[1], hp(s[0], v));
    // Scaling by k holds the peak at the input's level whatever the resonance; the notch below
    // subtracts the same signal from the input.
    case 4: return s[0].k * s[0].nodes(v).bp;
    default: return v - s[0].k * s[0].nodes(v).bp;
  }
}

// Expects a phase from 0 up to 1 and swings between -1 and 1; the triangle starts at -1 and peaks
// at phase 0.5.
float Filter::wave(double phase) const {
  switch (shape_) {
    case 0: return std::sin(6.2831855f * static_cast<float>(phase));
    case 1: return static_cast<float>(1.0 - 4.0 * std::fabs(phase - 0.5));
    case 2: return static_cast<float>(2.0 * phase - 1.0);
    case 3: return static_cast<float>(1.0 - 2.0 * phase);
    default: return static_cast<float>(phase) < 0.5f ? 1.0f : -1.0f;
  }
}

void Filter::rest(std::size_t frames) {
  // A free LFO runs on through the silence; a synced one stands on the
  // song's beat when playing.
  if (song_.rest(frames, sample_rate_) || sync_) return;
  phase_ = conventions::phase_at(phase_, static_cast<double>(lfo_rate_) / static_cast<double>(sample_rate_),
                                 static_cast<double>(frames));
  // Awake, its glide would have followed the LFO.
  lfo_.current = lfo_.target = wave(phase_);
}

void Filter::render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn*) {
  period_ = conventions::division_beats(division_, ctx.bar_beats);
  const double bpm = (std::isfinite(ctx.bpm) && ctx.bpm > 1.0) ? ctx.bpm : 120.0;
  const double sr = sample_rate_;
  const double b = bpm / 60.0 / sr;
  const bool locked = sync_ && ctx.playing && std::isfinite(ctx.beat);
  const double inc = sync_ ? b / period_ : static_cast<double>(lfo_rate_) / sr;
  if (double t = 0.0; song_.take(t) && !locked) {
    phase_ = conventions::phase_at(0.0, inc * sr, t);
    // Its glide stands on the LFO there; at the song's start, as made.
    lfo_.current = lfo_.target = t > 0.0 ? wave(phase_) : 0.0f;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    active_.step();
    cutoff_.step();
    reso_.step();
    drive_.step();
    // When locked, the phase is worked out afresh from the beat, so rounding errors do not add up;
    // storing it lets the LFO run on from the same point when playback stops.
    double p = locked ? (ctx.beat + static_cast<double>(i) * b) / period_ : phase_ + inc;
    p -= std::trunc(p);
    if (p < 0.0) p += 1.0;
    phase_ = p;
    lfo_.step();
    if (const float raw = wave(phase_); std::isfinite(raw)) lfo_.target = raw;
    // A moving LFO needs a new design for each sample; without one, parameter glides are picked up
    // every 16 samples.
    if (countdown_ == 0 || lfo_depth_ > 0.0f) {
      redesign();
      countdown_ = 15;
    } else {
      --countdown_;
    }
    if (active_.current <= 0.0f) {
      // The input passes as it is, and the sections are kept empty so that the filter fades back
      // in without stale memory.
      for (auto& ch : svf_)
        for (auto& s : ch) s.reset();
      continue;
    }
    const float d = drive_.current;
    for (int ch = 0; ch < 2; ++ch) {
      float& sample = ch == 0 ? left[i] : right[i];
      const float x = conventions::finite_or_zero(sample);
      float driven = x;
      if (d > 0.0f) {
        const float pre = 1.0f + 6.0f * d;
        // Full drive boosts by 7 and divides by 7^0.6 = 3.21, which takes back part of the added
        // level.
        driven = blocks::shared::rational_tanh(pre * x) / std::pow(pre, 0.6f);
      }
      const double y = run(ch, driven);
      sample = x + active_.current * (static_cast<float>(y) - x);
    }
  }
}

}  // namespace dsp::effects::filter
