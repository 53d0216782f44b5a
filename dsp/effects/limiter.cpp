/*
 * Keeps peaks under a ceiling by working out the gain each input peak needs and applying it to a
 * delayed copy of the signal. In render() the needed gain passes through a sliding minimum, a
 * moving average and a release stage before it meets the delayed sample. The window, average and
 * delay lengths depend on each other, so that the gain has finished falling when the peak comes
 * out.
 */
#include "dsp/effects/limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace dsp::effects::limiter {

using conventions::smoothing_coef;
using conventions::smoothing_coef_ms;

namespace {
// Ceiling margin: 0.03 dB below the ceiling.
constexpr float kMargin = 0.9965521f;
// Delay of the true-peak detector.
constexpr std::size_t kAlign = 12;

// Two milliseconds, rounded down: 88 samples at 44100 Hz. Very low rates get at least 8.
std::size_t lookahead_for(float sample_rate) {
  return std::max(static_cast<std::size_t>(std::floor(sample_rate * 0.002f)), std::size_t{8});
}
}  // namespace

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Limiter";
  return {
      param("inputGain", "Gain", 0.0f, 24.0f, 0.0f, "dB", "linear", g),
      param("ceiling", "Ceiling", -12.0f, 0.0f, -0.3f, "dB", "linear", g),
      param("release", "Release", 1.0f, 1000.0f, 60.0f, "ms", "log", g),
      choice_param("truePeak", "True peak", 1.0f, {"Off", "On"}, g),
  };
}

// The size is rounded up to a power of two so that the mask can wrap positions: a length of 124
// gives 128 slots and mask 127.
Limiter::Ring::Ring(std::size_t length) : buf(std::bit_ceil(length), 0.0f), mask(buf.size() - 1) {}

// With a lookahead of 88, a peak seen 12 samples late fills the 89-long average by sample 100 and
// leaves the delay at 112, while the 113-long window holds it until 124. The queue has room for a
// full window plus the newest entry before the expired one goes.
Limiter::Limiter(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      lookahead_(lookahead_for(sample_rate_)),
      window_(lookahead_ + 25),
      delay_(lookahead_ + 24),
      in_{Ring(32), Ring(32)},
      line_{Ring(lookahead_ + 36), Ring(lookahead_ + 36)},
      queue_(lookahead_ + 27),
      avg_(lookahead_ + 1, 1.0f),
      avg_sum_(static_cast<double>(lookahead_ + 1)),
      tp_{blocks::truepeak::TruePeak::make(), blocks::truepeak::TruePeak::make()} {
  input_.coef = smoothing_coef(0.010f, sample_rate_);
  ceiling_.coef = smoothing_coef(0.030f, sample_rate_);
  input_.target = conventions::db_to_gain(bank_.value[0], 1.0f);
  ceiling_.target = conventions::db_to_gain(bank_.value[1], conventions::db_to_gain(-0.3f));
  update();
  snap();
}

void Limiter::update() {
  const auto& v = bank_.value;
  input_.target = conventions::db_to_gain(v[0], input_.target);
  ceiling_.target = conventions::db_to_gain(v[1], ceiling_.target);
  a_rel_ = smoothing_coef_ms(v[2], sample_rate_);
  true_peak_ = conventions::is_on(v[3]);
}

void Limiter::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  snap();
}

void Limiter::reset() {
  for (auto& t : tp_) t.clear();
  // Clearing the counts is enough, since ago() returns 0 for samples older than the reset.
  for (auto* r : {&in_[0], &in_[1], &line_[0], &line_[1]}) r->filled = 0;
  head_ = 0;
  count_ = 0;
  t_ = 0;
  std::fill(avg_.begin(), avg_.end(), 1.0f);
  avg_sum_ = static_cast<double>(avg_.size());
  avg_pos_ = 0;
  g_ = 1.0f;
  snap_pending_ = true;
}

void Limiter::rest(std::size_t frames) {
  // Silence through the lookahead and the averaging asks for no reduction;
  // past them only the release goes on.
  const std::size_t left = feed_silence(frames, 2 * (delay_ + window_ + avg_.size()));
  if (left == 0) return;
  // Awake, the release stands still once its step falls below half a
  // float step of the gain.
  const float was = 1.0f - g_;
  // Just below 1 a float step is 2^-24, so smaller moves than half of it round away. The lower
  // bound on a_rel_ avoids dividing by zero.
  const float stall = 0x1p-25f / std::max(a_rel_, 1e-12f);
  const float d = conventions::released(was, a_rel_, left, 0.0f);
  // Below the stall point the reduction stays there, or at its old value if that was already
  // smaller, so resting does not add reduction.
  g_ = 1.0f - (d < stall ? std::min(was, stall) : d);
}

std::optional<float> Limiter::meter() const {
  return (g_ > 1e-6f && g_ < 1.0f) ? conventions::reduction_db(g_) : 0.0f;
}

void Limiter::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  const std::size_t cap = queue_.size();
  const float span = static_cast<float>(avg_.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float gain = input_.step();
    const float c = ceiling_.step();
    const float xl = gain * conventions::finite_or_zero(left[i]);
    const float xr = gain * conventions::finite_or_zero(right[i]);
    const float pl = tp_[0].push(xl);
    const float pr = tp_[1].push(xr);
    in_[0].push(xl);
    in_[1].push(xr);
    // The plain sample peak is read 12 samples late to match the true-peak detector, so the switch
    // leaves timing and latency unchanged.
    const float p = true_peak_ ? std::max(pl, pr)
                               : std::max(std::fabs(in_[0].ago(kAlign)), std::fabs(in_[1].ago(kAlign)));
    const float cm = c * kMargin;
    // At a ceiling of 1 a peak of 2 needs a gain of about 0.498; silence needs 1 and avoids the
    // division.
    const float need = p > cm ? cm / p : 1.0f;

    // Sliding minimum over the last W needs.
    while (count_ > 0 && queue_[(head_ + count_ - 1) % cap].gain >= need) --count_;
    // Earlier entries with an equal or higher gain are gone, as this one is at least as strict and
    // lasts longer. Gains therefore rise from head to tail: 0.8, 0.9, then 0.7 leaves just 0.7.
    queue_[(head_ + count_) % cap] = {need, t_};
    ++count_;
    while (count_ > 0 && queue_[head_].at + window_ <= t_) {
      head_ = (head_ + 1) % cap;
      --count_;
    }
    ++t_;
    const float m = queue_[head_].gain;

    // Moving average across the lookahead turns each step into a ramp.
    avg_sum_ += static_cast<double>(m) - static_cast<double>(avg_[avg_pos_]);
    avg_[avg_pos_] = m;
    if (++avg_pos_ == avg_.size()) avg_pos_ = 0;
    // Rounding in the running sum could push the average above 1, hence the limit.
    const float target = std::min(static_cast<float>(avg_sum_ / static_cast<double>(span)), 1.0f);
    // Gain falls at once, because the average has already shaped the attack, and rises at the
    // release rate.
    if (g_ <= target)
      g_ += a_rel_ * (target - g_);
    else
      g_ = target;

    line_[0].push(xl);
    line_[1].push(xr);
    left[i] = std::clamp(line_[0].ago(delay_) * g_, -c, c);
    right[i] = std::clamp(line_[1].ago(delay_) * g_, -c, c);
  }
}

}  // namespace dsp::effects::limiter
