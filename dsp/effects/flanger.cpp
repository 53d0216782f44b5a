/*
 * Mixes a stereo signal with a copy of itself whose short delay is swept by an LFO, with feedback
 * from that copy into its delay line. In render(), clock_ is set up once per block and then
 * advanced per sample; its phase drives both channels, the right one shifted by offset_. With
 * through-zero on, the dry signal is delayed as well, so the copy can run ahead of it. Parameter
 * changes go through set_param(), which calls update() at once.
 */
#include "dsp/effects/flanger.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::flanger {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Flanger";
  ParamSpec tz = choice_param("throughZero", "Through-zero", 0.0f, {"Off", "On"}, g);
  tz.automatable = false;
  return {
      param("delay", "Delay", 0.1f, 10.0f, 1.0f, "ms", "log", g),
      param("depth", "Depth", 0.0f, 1.0f, 0.7f, "%", "linear", g),
      param("rate", "Rate (free)", 0.01f, 10.0f, 0.2f, "Hz", "log", g),
      choice_param("sync", "Tempo sync", 0.0f, {"Off", "On"}, g),
      choice_param("division", "Rate (sync)", 12.0f, conventions::division_labels(), g),
      choice_param("shape", "LFO shape", 1.0f, {"Sine", "Triangle"}, g),
      param("feedback", "Feedback", -0.95f, 0.95f, 0.5f, "%", "linear", g),
      tz,
      param("stereo", "Stereo phase", 0.0f, 180.0f, 90.0f, "deg", "linear", g),
      param("mix", "Mix", 0.0f, 1.0f, 0.5f, "%", "linear", "Output"),
  };
}

// A cycle of 4 beats at 120 BPM and 48 kHz gives an increment of 2 / 48000 / 4, so one turn lasts
// 96000 frames. A tempo that is not finite or lies below 1 becomes 120 BPM.
void LfoClock::set_up(const ProcessCtx& ctx, bool sync, double cycle_beats, float free_rate, float sample_rate) {
  const double beats_per_second = (std::isfinite(ctx.bpm) && ctx.bpm >= 1.0) ? std::min(ctx.bpm, 999.0) / 60.0 : 2.0;
  beats_per_frame = beats_per_second / sample_rate;
  cycle = std::isfinite(cycle_beats) ? std::max(cycle_beats, 1e-6) : 1.0;
  locked = sync && ctx.playing && std::isfinite(ctx.beat);
  position = std::isfinite(ctx.beat) ? ctx.beat : 0.0;
  if (sync)
    increment = beats_per_frame / cycle;
  else
    increment = std::isfinite(free_rate) ? std::max(free_rate, 0.0f) / sample_rate : 0.0;
}

namespace {

void set_target(conventions::Smoothed& s, float v) {
  if (std::isfinite(v)) s.target = v;
}
}  // namespace

// The wet lines hold 75 ms, enough for the longest sweep of 10 ms * 2^2.5 = 57 ms. dry_delay_
// sizes dry_, so it must stay declared before it in the class.
Flanger::Flanger(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      dry_delay_(static_cast<std::size_t>(std::max(std::round(0.003f * sample_rate_), 4.0f))),
      line_{blocks::delay::DelayLine(static_cast<std::size_t>(0.075f * sample_rate_) + 24),
            blocks::delay::DelayLine(static_cast<std::size_t>(0.075f * sample_rate_) + 24)},
      dry_{blocks::delay::DelayLine(dry_delay_ + 12), blocks::delay::DelayLine(dry_delay_ + 12)} {
  log_delay_.coef = conventions::smoothing_coef(0.04f, sample_rate_);
  depth_.coef = conventions::smoothing_coef(0.03f, sample_rate_);
  feedback_.coef = mix_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  through_zero_ = conventions::is_on(bank_.value[7]);
  update();
  bank_.dirty = false;
  snap();
}

void Flanger::set_param(std::size_t index, float value) {
  bank_.set(index, value);
  if (bank_.dirty) {
    bank_.dirty = false;
    update();
  }
}

void Flanger::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  bank_.dirty = false;
  snap();
}

void Flanger::update() {
  const auto& v = bank_.value;
  // The delay glides as log2 of its length in samples: 1 ms at 48 kHz is 48, or about 5.58. The
  // floor keeps log2 away from zero.
  set_target(log_delay_, std::log2(std::max(v[0] * 0.001f * sample_rate_, 0.001f)));
  set_target(depth_, v[1]);
  set_target(feedback_, v[6]);
  set_target(mix_, v[9]);
  rate_ = v[2];
  sync_ = conventions::is_on(v[3]);
  division_ = conventions::choice(v[4], conventions::kDivisionCount);
  triangle_ = conventions::choice(v[5], 2) == 1;
  const bool tz = conventions::is_on(v[7]);
  // The lines are cleared on a change of the switch alone; otherwise moving another parameter
  // would silence the dry signal for dry_delay_ samples.
  if (tz != through_zero_) {
    through_zero_ = tz;
    for (auto& d : dry_) d.clear();
  }
  offset_ = static_cast<double>(v[8]) / 360.0;
}

void Flanger::snap() {
  log_delay_.snap();
  depth_.snap();
  feedback_.snap();
  mix_.snap();
}

void Flanger::render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn*) {
  clock_.set_up(ctx, sync_, conventions::division_beats(division_, ctx.bar_beats), rate_, sample_rate_);
  clock_.land(song_, sample_rate_);
  const auto top = static_cast<double>(line_[0].size() - 8) - 4.0;
  const auto dd = static_cast<double>(dry_delay_);
  const std::span<float> io[2] = {left, right};
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double phase = clock_.advance();
    const float d = std::exp2(log_delay_.step());
    const float depth = depth_.step();
    const float fb = feedback_.step();
    const float mix = mix_.step();
    for (int c = 0; c < 2; ++c) {
      const float p = wrap(c == 0 ? phase : phase + offset_);
      const float v = triangle_ ? 1.0f - 4.0f * std::fabs(p - 0.5f) : std::sin(kTwoPi * p);
      const float x = conventions::finite_or_zero(io[c][i]);
      float dry = x;
      double delay;
      if (through_zero_) {
        dry_[c].push(x);
        dry = dry_[c].filled() > dry_delay_ ? dry_[c].tap(dry_delay_) : 0.0f;
        // The wet delay sweeps around the fixed dry delay dd: with dd 144 and depth 0.7, from 43
        // to 245 samples. The two meet where the LFO crosses 0.
        delay = std::clamp((1.0 + static_cast<double>(depth) * v) * dd, 0.0, top);
      } else {
        // The sweep is even in octaves: at depth 0.7 a delay of 48 samples swings between 14 and
        // 161.
        delay = std::clamp(static_cast<double>(d) * std::exp2(2.5 * depth * v), 1.0, top);
      }
      // The push comes before the read so that a delay of 0 finds the present sample. Feedback
      // takes the wet value of the sample before, so the loop keeps a delay even then.
      line_[c].push(x + conventions::feedback_term(fb, last_wet_[c]));
      const float wet = line_[c].read_f64(delay);
      last_wet_[c] = wet;
      io[c][i] = dry + mix * (wet - dry);
    }
  }
}

void Flanger::reset() {
  for (int c = 0; c < 2; ++c) {
    line_[c].clear();
    dry_[c].clear();
    last_wet_[c] = 0.0f;
  }
  clock_.phase = 0.0;
  snap_pending_ = true;
}

}  // namespace dsp::effects::flanger
