/*
 * Delays stereo audio through two lines whose read position drifts with wow and flutter. Each
 * frame render() reads both lines, then writes back input plus feedback, filtered and saturated,
 * or recirculates a fixed loop while frozen; hiss follows the signal level and is added at the
 * output. update() turns parameter values into targets and filter settings, while the delay time
 * waits for render(), which knows the tempo. reset() starts the modulation afresh, and land()
 * computes where it stands at a given song time.
 */
#include "dsp/effects/tapeecho.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::tapeecho {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  return {
      choice_param("sync", "Tempo sync", 1.0f, {"Off", "On"}, "Time"),
      choice_param("division", "Time (sync)", 7.0f, conventions::division_labels(), "Time"),
      param("timeMs", "Time (free)", 10.0f, 2000.0f, 350.0f, "ms", "log", "Time"),
      param("feedback", "Feedback", 0.0f, 1.1f, 0.45f, "%", "linear", "Echo"),
      param("saturation", "Saturation", 0.0f, 1.0f, 0.35f, "%", "linear", "Echo"),
      choice_param("pingPong", "Ping-pong", 0.0f, {"Off", "On"}, "Echo"),
      choice_param("freeze", "Freeze", 0.0f, {"Off", "On"}, "Echo"),
      param("wow", "Wow", 0.0f, 1.0f, 0.25f, "%", "linear", "Tape"),
      param("flutter", "Flutter", 0.0f, 1.0f, 0.2f, "%", "linear", "Tape"),
      param("age", "Age", 0.0f, 1.0f, 0.3f, "%", "linear", "Tape"),
      param("mix", "Mix", 0.0f, 1.0f, 0.35f, "%", "linear", "Output"),
  };
}

// max_delay_ leaves room for the deepest modulation, 4 ms of wow plus 0.25 ms of flutter, and 8
// frames more. At 48 kHz that is 480000 - 204 - 8 = 479788 frames in a line made with 480072.
TapeEcho::TapeEcho(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      line_{blocks::delay::DelayLine(static_cast<std::size_t>(10.0 * sample_rate_) + 72),
            blocks::delay::DelayLine(static_cast<std::size_t>(10.0 * sample_rate_) + 72)},
      max_delay_(10.0f * sample_rate_ - 0.00425f * sample_rate_ - 8.0f),
      release_(conventions::smoothing_coef(0.25f, sample_rate_)) {
  time_.coef = conventions::smoothing_coef(0.15f, sample_rate_);
  feedback_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  mix_.coef = conventions::smoothing_coef(0.015f, sample_rate_);
  wow_.coef = conventions::smoothing_coef(0.05f, sample_rate_);
  update();
  // update() has to run first, as it sets sync_ and free_ms_. No tempo is known before render(),
  // so a synced echo starts at a fixed time.
  const float t = sync_ ? 0.375f : free_ms_ / 1000.0f;
  time_.target = std::clamp(t * sample_rate_, 2.0f, max_delay_);
  time_.snap();
  snap();
}

void TapeEcho::update() {
  const auto& v = bank_.value;
  sync_ = conventions::is_on(v[0]);
  division_ = conventions::choice(v[1], conventions::kDivisionCount);
  free_ms_ = v[2];
  feedback_.target = v[3];
  drive_ = v[4] * 3.0f + 1.0f;
  ping_pong_ = conventions::is_on(v[5]);
  freeze_request_ = conventions::is_on(v[6]);
  if (std::isfinite(v[7])) wow_.target = v[7];
  flutter_ = v[8];
  hiss_ = 0.003f * v[9] * v[9];
  mix_.target = v[10];
  const double high = 30.0 * std::pow(10.0, static_cast<double>(v[9]));
  // Age narrows the band from 30-16000 Hz to 300-2400 Hz; the cap keeps the cutoff below half the
  // sample rate when that rate is low.
  const double low = std::min(16000.0 * std::pow(0.15, static_cast<double>(v[9])), 0.45 * sample_rate_);
  for (int c = 0; c < 2; ++c) {
    high_pass_[c].set(blocks::filters::SvfMode::HighPass, high, 0.6, 0.0, sample_rate_);
    low_pass_[c].set(blocks::filters::SvfMode::LowPass, low, 0.6, 0.0, sample_rate_);
  }
}

float TapeEcho::tape(float x) const {
  // Dividing by drive_ undoes the boost for quiet signals, while loud ones flatten out near 1 /
  // drive_. That ceiling bounds the echoes even with feedback above 1.
  return blocks::shared::rational_tanh(std::clamp(drive_ * x, -5.0f, 5.0f)) / drive_;
}

void TapeEcho::render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn*) {
  const double bpm = (std::isfinite(ctx.bpm) && ctx.bpm >= 1.0) ? std::min(ctx.bpm, 999.0) : 120.0;
  const double seconds =
      sync_ ? conventions::division_beats(division_, ctx.bar_beats) * 60.0 / bpm : free_ms_ * 0.001;
  const double samples = std::clamp(seconds * sample_rate_, 2.0, static_cast<double>(max_delay_));
  // A NaN passes through clamp, so this check keeps the last target instead.
  if (std::isfinite(samples)) time_.target = static_cast<float>(samples);
  if (snap_time_) {
    snap_time_ = false;
    time_.snap();
  }
  // The loop length is taken once, as freeze goes on, so later time changes leave it alone. A
  // delay of 24000 frames gives tap 23999, read before the push, and the loop repeats every 24000
  // frames.
  if (freeze_request_ && !frozen_)
    loop_ = static_cast<std::size_t>(std::max(std::round(time_.current), 2.0f)) - 1;
  frozen_ = freeze_request_;

  const float sr = sample_rate_;
  const float flutter_depth = sr * flutter_ * 0.00025f;
  const float wow_rate = 0.55f / sr;
  const float flutter_rate[2] = {7.3f / sr, 11.9f / sr};
  // At least 1, so that --hold_ cannot wrap below zero.
  const auto hold = static_cast<std::uint32_t>(std::max(std::trunc(0.35f * sr), 1.0f));
  const float c = conventions::smoothing_coef(0.3f, sr);
  if (double t = 0.0; song_.take(t)) land(t);

  for (std::size_t i = 0; i < left.size(); ++i) {
    const float time = time_.step();
    const float fb = feedback_.step();
    const float m = mix_.step();
    const float wow_depth = sr * wow_.step() * 0.004f;
    float wow = 0.0f;
    if (wow_depth > 0.0f) {
      wow_phase_ += static_cast<double>(wow_rate);
      if (wow_phase_ >= 1.0) wow_phase_ -= 1.0;
      if (hold_ == 0) {
        wow_held_ = 2.0f * draw_wow() - 1.0f;
        hold_ = hold;
      }
      --hold_;
      wow_smoothed_ += static_cast<double>(c) * (static_cast<double>(wow_held_) - wow_smoothed_);
      wow = wow_depth *
            (0.7f * std::sin(kTwoPi * static_cast<float>(wow_phase_)) + 0.3f * static_cast<float>(wow_smoothed_));
    }
    float flutter = 0.0f;
    if (flutter_depth > 0.0f) {
      for (int k = 0; k < 2; ++k) {
        flutter_phase_[k] += static_cast<double>(flutter_rate[k]);
        if (flutter_phase_[k] >= 1.0) flutter_phase_[k] -= 1.0;
      }
      flutter = flutter_depth * (0.75f * std::sin(kTwoPi * static_cast<float>(flutter_phase_[0])) +
                                 0.25f * std::sin(kTwoPi * static_cast<float>(flutter_phase_[1])));
    }
    // The read comes before this frame's push, hence the 1 taken off. Short delays can be smaller
    // than the wow's swing, so the position stops at 0 rather than going negative.
    const double d = std::max(static_cast<double>(time) + wow + flutter - 1.0, 0.0);
    const float wet_l = line_[0].read_f64(d);
    const float wet_r = line_[1].read_f64(d);
    const float in_l = conventions::finite_or_zero(left[i]);
    const float in_r = conventions::finite_or_zero(right[i]);
    if (!frozen_) {
      float x[2];
      if (ping_pong_) {
        // The mono input enters on the left and the right line repeats the left, so feedback
        // applies once per round trip: left at one delay, right at two, left again at three,
        // scaled by fb.
        x[0] = fb * wet_r + 0.5f * (in_l + in_r);
        x[1] = wet_l;
      } else {
        x[0] = fb * wet_l + in_l;
        x[1] = fb * wet_r + in_r;
      }
      // Filters and saturation sit inside the loop, so each repeat comes out duller and more
      // compressed than the last.
      for (int k = 0; k < 2; ++k)
        line_[k].push(tape(static_cast<float>(low_pass_[k].step(high_pass_[k].step(x[k])))));
    } else {
      for (auto& line : line_) line.push(line.tap(loop_));
    }
    // The wet signal counts too, so hiss lasts while echoes ring on after the input stops. It is
    // at full level from an envelope of 0.125 up.
    const float peak = std::max({std::fabs(in_l), std::fabs(in_r), std::fabs(wet_l), std::fabs(wet_r)});
    if (peak > envelope_)
      envelope_ = peak;
    else
      envelope_ += (peak - envelope_) * release_;
    if (envelope_ < 0.000001f) envelope_ = 0.0f;
    float hiss_l = 0.0f, hiss_r = 0.0f;
    if (hiss_ > 0.0f && envelope_ > 0.0f) {
      const float amp = hiss_ * std::min(8.0f * envelope_, 1.0f);
      hiss_l = (2.0f * draw() - 1.0f) * amp;
      hiss_r = (2.0f * draw() - 1.0f) * amp;
    }
    left[i] = (1.0f - m) * in_l + m * (wet_l + hiss_l);
    right[i] = (1.0f - m) * in_r + m * (wet_r + hiss_r);
  }
}

void TapeEcho::reset() {
  for (int k = 0; k < 2; ++k) {
    line_[k].clear();
    high_pass_[k].reset();
    low_pass_[k].reset();
  }
  wow_phase_ = 0.0;
  flutter_phase_[0] = 0.0;
  flutter_phase_[1] = 0.31f;
  hold_ = 0;
  envelope_ = wow_held_ = 0.0f;
  wow_smoothed_ = 0.0;
  rng_ = wow_rng_ = kSeed;
  snap_pending_ = true;
}

void TapeEcho::land(double seconds) {
  const float sr = sample_rate_;
  const double frames = std::clamp(std::round(seconds * static_cast<double>(sr)), 0.0, 1e12);
  if (!std::isfinite(frames)) return;
  // The rate is divided in float and multiplied back, so that it carries the same rounding as the
  // per-frame step in render().
  wow_phase_ = conventions::phase_at(0.0, static_cast<double>(0.55f / sr) * sr, seconds);
  flutter_phase_[0] = conventions::phase_at(0.0, static_cast<double>(7.3f / sr) * sr, seconds);
  flutter_phase_[1] = conventions::phase_at(static_cast<double>(0.31f), static_cast<double>(11.9f / sr) * sr, seconds);
  // The wow's random part draws once a hold from the song's start on and
  // glides to each draw: its draws made and its glide are counted up to here.
  const auto hold = static_cast<std::uint32_t>(std::max(std::trunc(0.35f * sr), 1.0f));
  const double c = conventions::smoothing_coef(0.3f, sr);
  // The share of the distance to a draw that is left after a whole hold, which replaces stepping
  // the smoother frame by frame.
  const double kept = std::pow(1.0 - c, static_cast<double>(hold));
  const auto f = static_cast<std::uint64_t>(frames);
  // Draws go on for an hour of song at most; past it the glide is what counts.
  const std::uint64_t draws = std::min<std::uint64_t>((f + hold - 1) / hold, 10286);
  wow_rng_ = kSeed;
  double s = 0.0;
  float held = 0.0f;
  for (std::uint64_t j = 0; j < draws; ++j) {
    held = 2.0f * draw_wow() - 1.0f;
    // Each draw but the last runs a full hold; the last takes the frames left. With f = 40000 and
    // a hold of 16800 there are three draws, the last 6400 frames old, and hold_ ends at 10400.
    const double m = j + 1 < draws ? static_cast<double>(hold) : static_cast<double>(f - j * hold);
    s = held + (s - held) * (j + 1 < draws ? kept : std::pow(1.0 - c, m));
  }
  wow_held_ = held;
  wow_smoothed_ = s;
  // On an exact multiple, 0 makes the next frame draw, as render() would.
  hold_ = f % hold == 0 ? 0 : hold - static_cast<std::uint32_t>(f % hold);
}

}  // namespace dsp::effects::tapeecho
