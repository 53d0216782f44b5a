/*
 * Feeds input and feedback through filters and a saturator into two delay lines, and outputs only
 * what it reads back from them. update() turns parameters into targets, but the delay time may
 * depend on the tempo, so render() sets that target for each block and snap() merely flags it to
 * be jumped to there. A landing of the song position sets the wow's phase before the samples run.
 */
#include "dsp/effects/delay.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::delay {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Delay";
  return {
      choice_param("sync", "Tempo sync", 1.0f, {"Off", "On"}, g),
      choice_param("division", "Time (sync)", 7.0f, conventions::division_labels(), g),
      param("timeMs", "Time (free)", 1.0f, 4000.0f, 375.0f, "ms", "log", g),
      param("feedback", "Feedback", 0.0f, 0.95f, 0.4f, "%", "linear", g),
      choice_param("pingPong", "Ping-pong", 1.0f, {"Off", "On"}, g),
      param("lowCut", "Low cut", 20.0f, 2000.0f, 200.0f, "Hz", "log", g),
      param("highCut", "High cut", 1000.0f, 20000.0f, 9000.0f, "Hz", "log", g),
      param("modDepth", "Modulation", 0.0f, 1.0f, 0.1f, "%", "linear", g),
  };
}

Delay::Delay(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      line_{blocks::delay::DelayLine(static_cast<std::size_t>(16.0 * sample_rate_) + 24),
            blocks::delay::DelayLine(static_cast<std::size_t>(16.0 * sample_rate_) + 24)},
      max_delay_(16.0f * sample_rate_ - 8.0f) {
  time_.coef = conventions::smoothing_coef(0.08f, sample_rate_);
  feedback_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  mod_.coef = conventions::smoothing_coef(0.05f, sample_rate_);
  update();
  // No tempo is known yet, so a synced delay gets a provisional 0.25 s; snap() leaves snap_time_
  // set, and the first render() jumps to the real time.
  const float t = sync_ ? 0.25f : free_ms_ / 1000.0f;
  time_.target = std::clamp(t * sample_rate_, 2.0f, max_delay_);
  time_.snap();
  snap();
}

void Delay::update() {
  const auto& v = bank_.value;
  sync_ = conventions::is_on(v[0]);
  division_ = conventions::choice(v[1], conventions::kDivisionCount);
  free_ms_ = v[2];
  feedback_.target = v[3];
  ping_pong_ = conventions::is_on(v[4]);
  if (std::isfinite(v[7])) mod_.target = v[7];
  // Keeps the cutoff below half the sample rate: at 32 kHz, 20000 Hz becomes 14400.
  const double high = std::min(static_cast<double>(v[6]), 0.45 * sample_rate_);
  for (int c = 0; c < 2; ++c) {
    low_cut_[c].set(blocks::filters::SvfMode::HighPass, v[5], 0.6, 0.0, sample_rate_);
    high_cut_[c].set(blocks::filters::SvfMode::LowPass, high, 0.6, 0.0, sample_rate_);
  }
}

void Delay::render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn*) {
  // The block's time, before the snap so that a fresh effect starts on it.
  const double bpm = (std::isfinite(ctx.bpm) && ctx.bpm > 1.0) ? ctx.bpm : 120.0;
  // A 1/8D division is 0.75 beats, so at 120 BPM it lasts 0.75 * 60 / 120 = 0.375 s, or 18000
  // frames at 48 kHz.
  const double seconds =
      sync_ ? conventions::division_beats(division_, ctx.bar_beats) * 60.0 / bpm : free_ms_ * 0.001;
  const double samples = std::clamp(seconds * sample_rate_, 2.0, static_cast<double>(max_delay_));
  // std::clamp lets NaN through, so this test keeps the previous target in that case.
  if (std::isfinite(samples)) time_.target = static_cast<float>(samples);
  if (snap_time_) {
    snap_time_ = false;
    time_.snap();
  }
  const float rate = 0.55f / sample_rate_;
  // A landing at 10 s puts the 0.55 Hz wow at 5.5 cycles, so its phase becomes about 0.5.
  if (double t = 0.0; song_.take(t))
    phase_ = conventions::phase_at(0.0, static_cast<double>(rate) * sample_rate_, t);
  auto low = blocks::filters::SvfPair::of(low_cut_[0], low_cut_[1]);
  auto high = blocks::filters::SvfPair::of(high_cut_[0], high_cut_[1]);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float time = time_.step();
    const float fb = feedback_.step();
    const float depth = sample_rate_ * mod_.step() * 0.0025f;
    phase_ += static_cast<double>(rate);
    if (phase_ >= 1.0) phase_ -= 1.0;
    float mod_l = 0.0f, mod_r = 0.0f;
    if (depth > 0.0f) {
      const auto p = static_cast<float>(phase_);
      mod_l = depth * std::sin(kTwoPi * p);
      mod_r = depth * std::cos(kTwoPi * p);
    }
    const float in_l = conventions::finite_or_zero(left[i]);
    const float in_r = conventions::finite_or_zero(right[i]);
    // Adding depth keeps the swing on the late side: depth + mod_l runs from 0 to 2 * depth, so
    // modulation never reads earlier than time.
    const float wet_l = line_[0].read_frac(std::max(time + depth + mod_l, 1.0f));
    const float wet_r = line_[1].read_frac(std::max(time + depth + mod_r, 1.0f));
    float to_l, to_r;
    if (ping_pong_) {
      // The mono sum enters the left line only, and the right line takes the left echo unscaled,
      // so feedback applies once per round trip. Before filtering and saturation, an impulse
      // sounds left at T, right at 2T and left again at 3T, scaled by fb.
      to_l = fb * wet_r + 0.5f * (in_l + in_r);
      to_r = wet_l;
    } else {
      to_l = in_l + fb * wet_l;
      to_r = in_r + fb * wet_r;
    }
    // Both sides' filters side by side.
    const blocks::filters::V2 f = high.step(low.step(blocks::filters::V2{to_l, to_r}));
    for (int c = 0; c < 2; ++c) line_[c].push(saturate(static_cast<float>(f[c])));  // the push flushes below 1e-20
    left[i] = wet_l;
    right[i] = wet_r;
  }
  // Hands the filter states back to the members, so the next block carries on from them.
  low.store(low_cut_[0], low_cut_[1]);
  high.store(high_cut_[0], high_cut_[1]);
}

// The wow's phase and any landing still to be taken survive a reset.
void Delay::reset() {
  for (int c = 0; c < 2; ++c) {
    line_[c].clear();
    low_cut_[c].reset();
    high_cut_[c].reset();
  }
  snap_pending_ = true;
}

}  // namespace dsp::effects::delay
