#pragma once
// What every stock effect shares: the parameter bank and its update before
// processing, the snap-pending flag, one-pole smoothing, the frame count, the
// sidechain and tempo rules, the final non-finite pass and the note-division
// table of the tempo-synced effects.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "dsp/blocks/shared.h"
#include "dsp/device.h"
#include "dsp/params.h"

namespace dsp::effects {

// 2π in single precision, for the effects' LFOs and modulation sines.
inline constexpr float kTwoPi = 6.28318530717958647f;

}  // namespace dsp::effects

namespace dsp::effects::conventions {

using blocks::shared::db_to_gain;
using blocks::shared::guard_rate;

// Per-sample coefficient of a one-pole smoother with time constant `seconds`
// at the (guarded) rate: 1 - exp(-1 / max(seconds * rate, 0.001)).
inline float smoothing_coef(float seconds, float sample_rate) {
  const float n = seconds * sample_rate;
  return 1.0f - std::exp(-1.0f / (n > 0.001f ? n : 0.001f));
}
inline float smoothing_coef_ms(float ms, float sample_rate) { return smoothing_coef(ms * 0.001f, sample_rate); }

// Where a free-running modulator stands on the song's clock. A jump of the
// song position (a locate, a loop pass, a range's start, play) marks the
// song's time at the next block's first frame; the effect sets its phases
// from it before that block, so that they run on from where the song has
// them rather than from when the effect was made. Frames slept through
// (rest()) count as frames played: an LFO runs on while its insert sleeps.
class SongClock {
 public:
  void land(const Landing& at, float sample_rate) {
    const double t = at.seconds - at.ahead / static_cast<double>(sample_rate);
    pending_ = std::isfinite(t);
    if (pending_) seconds_ = t;
  }
  // Frames the effect rested through: a landing still to be taken moves on
  // by them (true); otherwise the effect moves its phases on itself (false).
  bool rest(std::size_t frames, float sample_rate) {
    if (pending_) seconds_ += static_cast<double>(frames) / static_cast<double>(sample_rate);
    return pending_;
  }
  // The song's seconds at this block's first frame, once after a landing.
  bool take(double& seconds) {
    if (!pending_) return false;
    pending_ = false;
    seconds = seconds_;
    return true;
  }

 private:
  double seconds_ = 0.0;
  bool pending_ = false;
};

// The phase (in [0, 1)) at `seconds` of an LFO of `hz` that stood at `start`
// at the song's start.
inline double phase_at(double start, double hz, double seconds) {
  const double p = start + hz * seconds;
  return std::isfinite(p) ? p - std::floor(p) : 0.0;
}

// What `frames` steps of x += coef * (0 - x) leave of x, and 0 below `floor`.
inline float released(float x, float coef, std::size_t frames, float floor) {
  const double kept = std::pow(1.0 - static_cast<double>(coef), static_cast<double>(frames));
  const auto v = static_cast<float>(static_cast<double>(x) * kept);
  return std::fabs(v) < floor ? 0.0f : v;
}

// A smoothed value: glides towards `target` by `coef` per sample and lands
// on it once the step is within (|target| + 1) * 1e-5.
struct Smoothed {
  float current = 0.0f;
  float target = 0.0f;
  float coef = 1.0f;

  float step() {
    const float d = target - current;
    // Settled: the step below would land on the target again.
    if (d == 0.0f) return current = target;
    const float next = current + coef * d;
    // A slow glide on a large value (a delay time in frames) comes to a step
    // below half a float step and would stand short of its target for good:
    // it then creeps on by one float step.
    current = next != current ? next : std::nextafter(current, target);
    if (std::fabs(d) <= (std::fabs(target) + 1.0f) * 0.00001f) current = target;
    return current;
  }
  void snap() { current = target; }
};

// Linear gain to a positive reduction in dB.
inline float reduction_db(float gain) { return -20.0f * std::log10(gain); }

// An "Off"/"On" parameter.
inline bool is_on(float value) { return value >= 0.5f; }

// A choice parameter as an index: round(max(value, 0)) (NaN counts as 0),
// capped at the last of `count` options.
inline std::size_t choice(float value, std::size_t count) {
  if (!(value > 0.0f)) return 0;
  const float r = std::round(value);
  const std::size_t last = count == 0 ? 0 : count - 1;
  return r >= static_cast<float>(last) ? last : static_cast<std::size_t>(r);
}

// An input sample as the effect reads it: non-finite becomes 0.
inline float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// The final pass: non-finite samples among the first n of both channels
// become 0.
inline void clean_output(std::span<float> left, std::span<float> right, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(left[i])) left[i] = 0.0f;
    if (!std::isfinite(right[i])) right[i] = 0.0f;
  }
}

// The sidechain for a block of n frames, or null when none is routed or
// either of its channels is shorter than n.
inline const StereoIn* usable_sidechain(const StereoIn* sidechain, std::size_t n) {
  if (!sidechain || sidechain->left.size() < n || sidechain->right.size() < n) return nullptr;
  return sidechain;
}

// The tempo a tempo-following effect uses: 120 for a non-finite or sub-1 BPM.
inline double tempo(const ProcessCtx& ctx) { return sane_bpm(ctx.bpm); }

// The note-division table shared by the tempo-synced parameters.
inline constexpr std::size_t kDivisionCount = 15;
inline constexpr std::array<double, kDivisionCount> kDivisionBeats = {
    0.0625, 0.125, 1.0 / 6.0, 0.25, 0.375, 1.0 / 3.0, 0.5, 0.75, 2.0 / 3.0, 1.0, 1.5, 2.0, 4.0, 8.0, 16.0};
std::vector<std::string> division_labels();

// A parameter description of the stock tables; `choice_param` has min 0,
// one step per option and no unit.
ParamSpec param(std::string id, std::string name, float min, float max, float def, std::string unit,
                std::string scale, std::string group);
ParamSpec choice_param(std::string id, std::string name, float def, std::vector<std::string> options,
                       std::string group);

// Length in beats of division `index` (a choice index; see choice()). The
// bar entries follow the context's bar length (4 when it is not a positive
// finite number).
inline double division_beats(std::size_t index, double bar_beats) {
  if (index >= kDivisionCount) index = kDivisionCount - 1;
  if (index < 12) return kDivisionBeats[index];
  const double bar = (std::isfinite(bar_beats) && bar_beats > 0.0) ? bar_beats : 4.0;
  return bar * kDivisionBeats[index] * 0.25;
}

// The saturated feedback of the modulation effects: 2 tanh(0.5 amount tap),
// never beyond +-2, for negative amounts too.
inline float feedback_term(float amount, float tap) {
  return 2.0f * blocks::shared::rational_tanh(0.5f * amount * tap);
}

// A one-pole DC blocker with its pole at about 5 Hz: y = v - v1 + R y1.
struct DcBlocker {
  float r = 0.999f;
  float v1 = 0.0f;
  float y1 = 0.0f;

  static float coefficient(float sample_rate) {
    const float a = 10.0f * 3.14159265f / sample_rate;
    return 1.0f - (a < 0.5f ? a : 0.5f);
  }
  // Returns the unflushed output; the stored one (y1) is 0 below 1e-20.
  float step(float v) {
    const float y = v - v1 + r * y1;
    v1 = v;
    y1 = (y < 1e-20f && y > -1e-20f) ? 0.0f : y;
    return y;
  }
  void clear() { v1 = y1 = 0.0f; }
};

// The shared frame of a stock effect with an N-slot bank. Derived supplies:
//   void update();    coefficient update from bank_ (after a change)
//   void snap();      jumps every smoothed value to its target
//   void render(const ProcessCtx&, std::span<float> l, std::span<float> r,
//               const StereoIn* sidechain);  n frames, sidechain usable or null
// and, for the in-place prepare form, the Effect's prepare itself.
template <class Derived, std::size_t N>
class EffectBase : public Effect {
 public:
  void set_param(std::size_t index, float value) override { bank_.set(index, value); }

  void process(const ProcessCtx& ctx, StereoIo io, const StereoIn* sidechain) override {
    Derived& self = apply_pending();
    const std::size_t n = io.frames(ctx.frames);
    self.render(ctx, io.left.first(n), io.right.first(n), usable_sidechain(sidechain, n));
    clean_output(io.left, io.right, n);
  }

  bool settles() const override { return true; }
  void settle() override { snap_pending_ = true; }

  const params::ParamBank<N>& bank() const { return bank_; }
  bool snap_pending() const { return snap_pending_; }
  float sample_rate() const { return sample_rate_; }

 protected:
  EffectBase(float sample_rate, std::span<const ParamSpec> specs)
      : sample_rate_(guard_rate(sample_rate)), bank_(specs) {}

  // New values and a pending snap take effect before the next frames run.
  Derived& apply_pending() {
    Derived& self = static_cast<Derived&>(*this);
    if (bank_.dirty) {
      bank_.dirty = false;
      self.update();
    }
    if (snap_pending_) {
      snap_pending_ = false;
      self.snap();
    }
    return self;
  }

  // The rebuild form of prepare: a fresh effect for the new rate, the current
  // values re-applied through set_param's clamp and snap; the snap-pending
  // flag stays set. Derived(float) must be its public constructor.
  void rebuild(float sample_rate) {
    Derived& self = static_cast<Derived&>(*this);
    const auto saved = bank_.value;
    self = Derived(sample_rate);
    for (std::size_t i = 0; i < N; ++i) bank_.set(i, saved[i]);
  }

  // For rest(): feeds up to `most` frames of silence through render, its
  // sidechain silent too, as the effect would have heard them awake; the
  // frames left over are what the caller accounts for in closed form.
  std::size_t feed_silence(std::size_t frames, std::size_t most) {
    Derived& self = apply_pending();
    constexpr std::size_t kBlock = 256;
    float l[kBlock], r[kBlock];
    static constexpr float kZeros[kBlock] = {};
    const std::size_t fed = frames < most ? frames : most;
    ProcessCtx ctx;
    ctx.sample_rate = sample_rate_;
    for (std::size_t done = 0; done < fed;) {
      const std::size_t n = fed - done < kBlock ? fed - done : kBlock;
      std::fill_n(l, n, 0.0f);
      std::fill_n(r, n, 0.0f);
      ctx.frames = n;
      const StereoIn side(std::span<const float>(kZeros, n), std::span<const float>(kZeros, n));
      self.render(ctx, std::span<float>(l, n), std::span<float>(r, n), &side);
      done += n;
    }
    return frames - fed;
  }

  float sample_rate_;
  params::ParamBank<N> bank_;
  bool snap_pending_ = true;
};

}  // namespace dsp::effects::conventions
