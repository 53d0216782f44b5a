/*
 * Plays the input back from a history buffer at a lag that follows the song position, times a
 * gain, so that one mechanism gives stutters, reverses, tape stops and gates. update turns the
 * parameter bank into plain fields and compiles the custom steps; render then places each frame in
 * the cycle, asks Steps::eval or pattern_eval for a lag in beats and a gain, and converts the lag
 * to frames at the current tempo. Tempo and depth carry over from block to block, and lag jumps
 * are crossfaded between two reads of the same history.
 */
#include "dsp/effects/gate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>

#include "dsp/blocks/shared.h"

namespace dsp::effects::gate {

namespace {

constexpr double kPi = std::numbers::pi;

// Non-negative remainder.
double mod(double x, double y) {
  const double r = std::fmod(x, y);
  return r < 0.0 ? r + y : r;
}

// The self-comparison fails only for NaN, which becomes 0; so does a negative lag, which would
// point into the future.
double no_nan(double lag) { return lag == lag ? std::max(lag, 0.0) : 0.0; }

// A lag that moves more than this from one frame to the next is a jump of
// the pattern, crossfaded; the patterns' own glides stay below about 2.6.
constexpr double kJumpFrames = 8.0;
// The most a tempo or depth ramp may add to that per frame while it glides.
constexpr double kGlideFrames = 4.0;

}  // namespace

// The order fixes the indices used elsewhere: 0 to 7 are general controls, 8 to 23 step modes, 24
// to 39 step levels. A new entry in between would shift what update, relocate, reads_back_beats
// and Steps::from read.
std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const std::vector<std::string> modes = {"Play",         "Roll x2",    "Roll x3", "Roll x4",  "Repeat prev",
                                          "Half speed",   "Reverse",    "Tape stop", "Tape start"};
  std::vector<ParamSpec> p = {
      choice_param("pattern", "Pattern", 0.0f,
                   {"Half-time", "Stutter 1/8", "Stutter 1/16", "Triplet chops", "Tape stop", "Reverse 1/4", "Scratch",
                    "Gate 1/8", "Gate 1/16 trance", "Gate 3-3-2", "Custom steps"},
                   "Gate/Time"),
      choice_param("trigger", "Trigger", 0.0f, {"Always", "Active param"}, "Gate/Time"),
      choice_param("active", "Active", 0.0f, {"Off", "On"}, "Gate/Time"),
      param("depth", "Depth", 0.0f, 1.0f, 1.0f, "%", "linear", "Gate/Time"),
      param("smoothing", "Smoothing", 0.5f, 50.0f, 6.0f, "ms", "log", "Gate/Time"),
      param("mix", "Mix", 0.0f, 1.0f, 1.0f, "%", "linear", "Output"),
      choice_param("stepDiv", "Step length", 1.0f, {"1/32", "1/16", "1/8", "1/4"}, "Steps"),
  };
  ParamSpec count = param("stepCount", "Steps", 1.0f, 16.0f, 16.0f, "", "linear", "Steps");
  count.step = 1.0f;
  p.push_back(count);
  for (int i = 1; i <= 16; ++i)
    p.push_back(choice_param("s" + std::to_string(i), "Step " + std::to_string(i), 0.0f, modes, "Steps"));
  for (int i = 1; i <= 16; ++i)
    p.push_back(param("g" + std::to_string(i), "Step " + std::to_string(i) + " level", 0.0f, 1.0f, 1.0f, "%", "linear",
                      "Steps"));
  return p;
}

Steps Steps::from(std::span<const float> v) {
  static constexpr double kStepBeats[] = {0.125, 0.25, 0.5, 1.0};
  Steps s;
  s.step_beats = kStepBeats[conventions::choice(v[6], 4)];
  // 17 choices let the value 16 through, and the clamp keeps count - 1 in eval from underflowing
  // at 0.
  s.count = std::clamp<std::size_t>(conventions::choice(v[7], 17), 1, 16);
  for (std::size_t i = 0; i < 16; ++i) {
    s.modes[i] = static_cast<std::uint8_t>(conventions::choice(v[8 + i], 9));
    s.levels[i] = v[24 + i];
    s.run_start[i] = 0;
    s.run_length[i] = 1;
  }
  // Neighbouring steps of the same mode form one run, so a tape stop set on three steps slows once
  // across all three. Modes 7, 7, 0 with a count of 3 give starts 0, 0, 2 and lengths 2, 2, 1. A
  // run does not wrap past the last step.
  for (std::size_t i = 0; i < s.count;) {
    std::size_t j = i + 1;
    while (j < s.count && s.modes[j] == s.modes[i]) ++j;
    for (std::size_t k = i; k < j; ++k) {
      s.run_start[k] = static_cast<std::uint8_t>(i);
      s.run_length[k] = static_cast<std::uint8_t>(j - i);
    }
    i = j;
  }
  return s;
}

LagGain Steps::eval(double a) const {
  const double b = step_beats;
  const double q = std::max(a / b, 0.0);
  const std::size_t i = std::min(static_cast<std::size_t>(std::trunc(q == q ? q : 0.0)), count - 1);
  const double s = run_start[i];
  const double r = run_length[i];
  const double m = std::max(a - b * static_cast<double>(i), 0.0);
  const double mr = a - b * s;
  double lag = 0.0;
  float factor = 1.0f;
  switch (modes[i]) {
    case 1:
    case 2:
    case 3: {
      // The lag grows by one slice at each slice boundary, so the first slice repeats. With b =
      // 0.5, mode 1 and m = 0.3, p is 0.25 and so is the lag: the read is 0.05 into the step
      // again.
      const double p = b / static_cast<double>(modes[i] + 1);
      lag = m - mod(m, p);
      break;
    }
    case 4: lag = b * (static_cast<double>(i) - s + 1.0); break;
    case 5: lag = mr / 2.0; break;
    // A lag growing two beats per beat moves the read point backwards from the start of the run.
    case 6: lag = 2.0 * mr; break;
    case 7: {
      const double B = b * r;
      // k falls from 1 to 0 over the run. The read speed is one minus the slope of the lag, which
      // comes to k squared, so the sound slows to a halt with the lag at 2 B / 3.
      const double k = 1.0 - std::min(mr / B, 1.0);
      lag = mr - (B / 3.0) * (1.0 - k * k * k);
      factor = static_cast<float>(k);
      break;
    }
    case 8: {
      const double B = b * r;
      // The read speed is mr / B, rising from 0 to 1, and the lag ends at B / 2.
      lag = mr - mr * mr / (2.0 * B);
      break;
    }
    default: break;
  }
  return {no_nan(lag), factor * std::clamp(levels[i], 0.0f, 1.0f)};
}

double pattern_cycle(std::size_t pattern) {
  static constexpr double kCycle[] = {4, 1, 1, 1, 4, 1, 1, 1, 4, 2};
  return kCycle[std::min<std::size_t>(pattern, 9)];
}

LagGain apply_depth(LagGain v, float depth) {
  const float d = std::clamp(depth, 0.0f, 1.0f);
  // Depth 0 gives lag 0 and gain 1, the plain input; a closed gate at depth 0.5 gives 0.5.
  return {no_nan(v.lag) * d, 1.0f - d * (1.0f - v.gain)};
}

LagGain pattern_eval(std::size_t pattern, double a, float depth) {
  LagGain v;
  switch (pattern) {
    case 0: v.lag = a / 2.0; break;
    case 1: v.lag = a - mod(a, 0.5); break;
    case 2: v.lag = a - mod(a, 0.25); break;
    case 3: {
      const double g = mod(a, 1.0 / 3.0);
      v.lag = a - g;
      v.gain = g / (1.0 / 3.0) < 0.62 ? 1.0f : 0.0f;
      break;
    }
    case 4:
      if (a >= 2.0) {
        const double f = std::min(a - 2.0, 2.0);
        const double k = 1.0 - f / 2.0;
        v.lag = f - (2.0 / 3.0) * (1.0 - k * k * k);
        v.gain = static_cast<float>(k);
      }
      break;
    case 5: v.lag = 2.0 * a; break;
    case 6: {
      const double w = 4.0 * kPi * a;
      // The a term pins the read point to the start of the cycle, and the cosine swings it up to a
      // quarter beat further back, twice per beat.
      v.lag = a + (1.0 - std::cos(w)) / 8.0;
      // t is three times the read speed, the derivative of that swing, so forward strokes come out
      // near full gain and backward ones near 0.4.
      const float t = static_cast<float>(3.0 * (-kPi / 2.0) * std::sin(w));
      v.gain = 0.4f + 0.6f * (0.5f + 0.5f * blocks::shared::rational_tanh(t));
      break;
    }
    case 7: v.gain = mod(a, 0.5) < 0.25 ? 1.0f : 0.0f; break;
    case 8: {
      const auto k = std::min(static_cast<unsigned>(std::floor(4.0 * a)), 15u);
      // Bit k of the mask opens sixteenth k of the four beats, for 85 percent of its length.
      v.gain = ((0xad6du >> k) & 1u) && 4.0 * mod(a, 0.25) < 0.85 ? 1.0f : 0.0f;
      break;
    }
    case 9: {
      static constexpr float kTable[] = {1, 1, 0, 1, 1, 0, 1, 0};
      v.gain = kTable[std::min(static_cast<unsigned>(std::floor(4.0 * a)), 7u)];
      break;
    }
    default: break;
  }
  return apply_depth(v, depth);
}

Gate::Gate(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  const auto capacity = std::bit_ceil(static_cast<std::size_t>(sample_rate_ * 16.0f) + 8);
  for (auto& h : history_) h = blocks::delay::DelayLine(capacity);
  mix_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  update();
  snap();
}

void Gate::update() {
  const auto& v = bank_.value;
  pattern_ = conventions::choice(v[0], 11);
  always_ = conventions::choice(v[1], 2) == 0;
  active_ = conventions::is_on(v[2]);
  depth_ = v[3];
  // One-pole coefficient with half the smoothing time as its time constant: 6 ms at 48 kHz gives 3
  // ms, or 144 frames.
  gain_coef_ = 1.0f - std::exp(-1.0f / std::max(v[4] * 0.5f * 0.001f * sample_rate_, 0.001f));
  xf_inc_ = 1.0f / std::max(v[4] * 0.001f * sample_rate_, 16.0f);
  if (std::isfinite(v[5])) mix_.target = v[5];
  steps_ = Steps::from(v);
}

void Gate::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  snap();
}

void Gate::reset() {
  for (auto& h : history_) h.clear();
  lag_ = prev_lag_ = 0.0;
  // Zero tells render that there is no earlier tempo to ramp from.
  last_P_ = 0.0;
  xf_ = 1.0f;
  gain_ = 1.0f;
  running_ = false;
  snap_pending_ = true;
}

void Gate::relocate(const Landing& at) {
  // As a switch-on while playing anchors it: on the sixteenth.
  anchor_ = std::floor(at.held_since(2) * 4.0) / 4.0;
  // With running_ already set, render keeps this anchor instead of treating the landing point as a
  // new switch-on.
  running_ = conventions::is_on(bank_.value[2]);
  // Its gain and read are where the pattern has them there, not glided
  // to from where the playhead left.
  landed_ = at.beat > 0.0;
}

double Gate::reads_back_beats() const {
  const std::size_t pattern = conventions::choice(bank_.value[0], 11);
  // The volume patterns read only the present.
  if (pattern >= 7 && pattern <= 9) return 0.0;
  // Twice the cycle is the reach of a reverse, whose lag is 2 a. The bank is read directly because
  // pattern_ and steps_ change only when update runs.
  return 2.0 * (pattern == 10 ? Steps::from(bank_.value).cycle() : pattern_cycle(pattern));
}

std::optional<float> Gate::meter() const {
  const float v = 1.0f + (gain_ - 1.0f) * mix_.current;
  if (v > 1e-6f && v < 1.0f) return conventions::reduction_db(v);
  if (v <= 1e-6f) return 120.0f;
  return 0.0f;
}

void Gate::render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn*) {
  const double spb = (std::isfinite(ctx.bpm) && ctx.bpm >= 1.0) ? 60.0 / std::min(ctx.bpm, 999.0) : 0.5;
  const double P = spb * static_cast<double>(sample_rate_);
  const bool locked = ctx.playing && std::isfinite(ctx.beat);
  const bool running = locked && (always_ || active_);
  const double largest = static_cast<double>(history_[0].size() - 16);
  const bool custom = pattern_ == 10;
  const double cycle = custom ? steps_.cycle() : pattern_cycle(pattern_);
  // Tempo and depth arrive block by block. Within a block the lag moves on
  // from where the last block left them, so that a ramp of either glides the
  // read instead of jumping it at every block; a change too fast to glide
  // (a tempo step, a knob thrown) jumps, through the crossfade.
  const double n = static_cast<double>(std::max<std::size_t>(left.size(), 1));
  if (running && last_P_ > 0.0) {
    // The pattern's own lag (at full depth) where the block starts: what the
    // tempo and the depth scale.
    double a = mod(ctx.beat, cycle);
    if (!always_) {
      const double t = running_ ? std::max(ctx.beat - anchor_, 0.0) : 0.0;
      // The tape stop enters where it begins to slow and then holds just short of the cycle's end;
      // the other patterns loop.
      a = pattern_ == 4 ? 2.0 + std::min(t, 2.0 - 1e-9) : mod(t, cycle);
    }
    const double reach = (custom ? steps_.eval(a) : pattern_eval(pattern_, a, 1.0f)).lag + 0.01;
    // Extra lag movement per frame caused by the ramp. With a reach of 1, full depth and 128
    // frames, P going from 24000 to 24512 gives exactly 4, which still glides.
    const double glide = reach * std::fabs(static_cast<double>(depth_) * P - static_cast<double>(last_depth_) * last_P_) / n;
    // The negated test also catches NaN. Four frames plus the steepest pattern slope, about 2.6,
    // stay under kJumpFrames, so a ramp is not mistaken for a jump.
    if (!(glide <= kGlideFrames)) last_P_ = 0.0;
  }
  if (!running || !(last_P_ > 0.0)) {
    last_P_ = P;
    last_depth_ = depth_;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double pos = locked ? ctx.beat + static_cast<double>(i) / P : 0.0;
    // i + 1 makes the last frame reach the new tempo and depth, where the next block starts.
    const double f = static_cast<double>(i + 1) / n;
    const double frames_per_beat = last_P_ + (P - last_P_) * f;
    const float depth = last_depth_ + (depth_ - last_depth_) * static_cast<float>(f);
    LagGain lg;
    // lg keeps its defaults here, lag 0 and gain 1, and clearing running_ makes the next start set
    // a new anchor.
    if (!running) {
      running_ = false;
    } else {
      double a;
      if (always_) {
        running_ = true;
        a = mod(pos, cycle);
      } else {
        // A jump back before the switch-on point (a locate, a loop wrap)
        // starts the pattern again there, as a switch-on would.
        if (!running_ || pos < anchor_) {
          running_ = true;
          anchor_ = std::floor(pos * 4.0) / 4.0;
        }
        const double t = std::max(pos - anchor_, 0.0);
        a = pattern_ == 4 ? 2.0 + std::min(t, 2.0 - 1e-9) : mod(t, cycle);
      }
      lg = custom ? apply_depth(steps_.eval(a), depth) : pattern_eval(pattern_, a, depth);
    }
    const double lag = std::clamp(lg.lag * frames_per_beat, 0.0, largest);
    if (landed_) {
      landed_ = false;
      lag_ = lag;
      gain_ = lg.gain;
      xf_ = 1.0f;
    }
    if (std::fabs(lag - lag_) > kJumpFrames) {
      // The old read goes on at its last lag while the new one fades in over it.
      prev_lag_ = lag_;
      xf_ = 0.0f;
    }
    lag_ = lag;
    gain_ += gain_coef_ * (lg.gain - gain_);
    if (std::fabs(gain_ - lg.gain) <= 1e-6f) gain_ = lg.gain;
    const float mix = mix_.step();
    const float w = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * xf_);
    for (int ch = 0; ch < 2; ++ch) {
      float& sample = ch == 0 ? left[i] : right[i];
      auto& h = history_[static_cast<std::size_t>(ch)];
      const float x = conventions::finite_or_zero(sample);
      // The history is written even while no pattern runs, so that a pattern has a past to read
      // from its first frame.
      h.push(x);
      float y = h.read_f64(lag_);
      if (xf_ < 1.0f) {
        const float old = h.read_f64(prev_lag_);
        y = old + w * (y - old);
      }
      const float wet = gain_ * y;
      sample = mix < 1.0f ? x + mix * (wet - x) : wet;
    }
    xf_ = std::min(xf_ + xf_inc_, 1.0f);
  }
  last_P_ = P;
  last_depth_ = depth_;
}

}  // namespace dsp::effects::gate
