/*
 * Thickens a stereo signal by reading one delay line per side at up to six moving positions, then
 * filtering the sum and mixing it with the dry input. update() turns stored parameters into
 * targets and filter settings, snap() jumps the glides to those targets, and render() steps the
 * glides sample by sample. The LFO phases carry over between blocks, and a song position, when one
 * is waiting, replaces them.
 */
#include "dsp/effects/chorus.h"

#include <algorithm>
#include <cmath>

#include "dsp/blocks/sine.h"

namespace dsp::effects::chorus {

// The order is a contract: update() reads these values by index, v[0] for voices through v[8] for
// mix.
std::vector<ParamSpec> param_specs() {
  using conventions::param;
  ParamSpec voices = param("voices", "Voices", 1.0f, 6.0f, 3.0f, "", "linear", "Chorus");
  voices.step = 1.0f;
  return {
      voices,
      param("rate", "Rate", 0.05f, 10.0f, 0.6f, "Hz", "log", "Chorus"),
      param("depth", "Depth", 0.0f, 1.0f, 0.45f, "%", "linear", "Chorus"),
      param("delay", "Delay", 2.0f, 40.0f, 14.0f, "ms", "log", "Chorus"),
      param("spread", "Stereo spread", 0.0f, 1.0f, 0.8f, "%", "linear", "Chorus"),
      param("feedback", "Feedback", 0.0f, 0.7f, 0.0f, "%", "linear", "Chorus"),
      param("lowCut", "Low cut", 20.0f, 1000.0f, 120.0f, "Hz", "log", "Tone"),
      param("highCut", "High cut", 1000.0f, 20000.0f, 12000.0f, "Hz", "log", "Tone"),
      param("mix", "Mix", 0.0f, 1.0f, 0.5f, "%", "linear", "Output"),
  };
}

namespace {
// Six entries to match kVoices; raising that count without extending these tables would read past
// their ends. Voice 0 has factor 1, so it runs at exactly the set delay and rate. Phase offsets
// are fractions of a turn.
constexpr float kDelayFactor[6] = {1.0f, 1.12f, 0.89f, 1.21f, 0.81f, 1.05f};
constexpr float kRateFactor[6] = {1.0f, 1.07f, 0.93f, 1.13f, 0.88f, 1.03f};
constexpr double kPhaseOffset[6] = {0.0, 0.5, 0.25, 0.75, 0.125, 0.625};
constexpr float kSign[6] = {1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f};

// A non-finite value leaves the previous target in place, so it can't enter a glide and stay
// there.
void set_target(conventions::Smoothed& s, float v) {
  if (std::isfinite(v)) s.target = v;
}
}  // namespace

// Room for 75 ms is enough: at the 40 ms maximum the longest voice sits at 1.21 * 40 = 48.4 ms and
// swings by at most 5 ms more.
Chorus::Chorus(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      line_{blocks::delay::DelayLine(static_cast<std::size_t>(0.075f * sample_rate_) + 24),
            blocks::delay::DelayLine(static_cast<std::size_t>(0.075f * sample_rate_) + 24)} {
  for (auto& g : gain_) g.coef = conventions::smoothing_coef(0.015f, sample_rate_);
  delay_.coef = conventions::smoothing_coef(0.06f, sample_rate_);
  depth_.coef = conventions::smoothing_coef(0.04f, sample_rate_);
  feedback_.coef = mix_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  update();
  snap();
}

void Chorus::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  snap();
}

void Chorus::update() {
  const auto& v = bank_.value;
  // Negative values are raised to 0 before the cast, because converting a negative float to an
  // unsigned type is undefined. At least one voice always stays on.
  voices_ = std::clamp<std::size_t>(static_cast<std::size_t>(std::round(std::max(v[0], 0.0f))), 1, kVoices);
  rate_ = v[1];
  spread_ = v[4];
  set_target(delay_, v[3] * 0.001f * sample_rate_);
  // The swing is held under the delay itself: a 2 ms delay allows 1.6 ms, while the shortest voice
  // sits at 0.81 * 2 = 1.62 ms. From 6.25 ms upwards the 5 ms cap applies.
  set_target(depth_, std::min(0.8f * v[3], 5.0f) * v[2] * 0.001f * sample_rate_);
  set_target(feedback_, v[5]);
  set_target(mix_, v[8]);
  // Scaling by the root of the count keeps the power of unrelated voices about level: four voices
  // get 0.5 each. Voices beyond the count glide to zero instead of stopping with a click.
  const float g = 1.0f / std::sqrt(static_cast<float>(voices_));
  for (std::size_t i = 0; i < kVoices; ++i) gain_[i].target = i < voices_ ? g : 0.0f;
  const double high = std::min(static_cast<double>(v[7]), 0.45 * sample_rate_);
  for (int c = 0; c < 2; ++c) {
    high_pass_[c].set(blocks::filters::SvfMode::HighPass, v[6], 0.707, 0.0, sample_rate_);
    low_pass_[c].set(blocks::filters::SvfMode::LowPass, high, 0.707, 0.0, sample_rate_);
  }
}

void Chorus::snap() {
  for (auto& g : gain_) g.snap();
  delay_.snap();
  depth_.snap();
  feedback_.snap();
  mix_.snap();
}

void Chorus::rest(std::size_t frames) {
  if (song_.rest(frames, sample_rate_)) return;
  // Its LFOs run on through the silence.
  for (std::size_t k = 0; k < kVoices; ++k)
    phase_[k] = conventions::phase_at(phase_[k], static_cast<double>(kRateFactor[k] * rate_) / sample_rate_,
                                      static_cast<double>(frames));
}

void Chorus::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  const float top = static_cast<float>(line_[0].size() - 8) - 4.0f;
  const std::span<float> io[2] = {left, right};
  double phase_inc[kVoices];
  float factor[2][kVoices];
  for (std::size_t k = 0; k < kVoices; ++k) {
    phase_inc[k] = static_cast<double>(kRateFactor[k] * rate_) / sample_rate_;
    factor[0][k] = kDelayFactor[k];
    factor[1][k] = kDelayFactor[k] * (1.0f + kSign[k] * 0.08f * spread_);
  }
  // With a song time waiting, phases are computed from zero at the per-second rate, so the same
  // spot gives the same modulation whatever played before.
  if (double t = 0.0; song_.take(t))
    for (std::size_t k = 0; k < kVoices; ++k) phase_[k] = conventions::phase_at(0.0, phase_inc[k] * sample_rate_, t);
  // Spread moves the right side's LFOs by up to a quarter turn; at zero both sides have equal
  // delays and phases.
  const double side_offset[2] = {0.0, 0.25 * spread_};
  // The LFO values of a block are worked out first, all at once.
  constexpr std::size_t kBlock = 32;
  float lfo[2][kVoices][kBlock];
  auto high = blocks::filters::SvfPair::of(high_pass_[0], high_pass_[1]);
  auto low = blocks::filters::SvfPair::of(low_pass_[0], low_pass_[1]);
  for (std::size_t first = 0; first < left.size(); first += kBlock) {
    const std::size_t n = std::min(kBlock, left.size() - first);
    for (std::size_t k = 0; k < kVoices; ++k) {
      // A voice that stays silent through the block needs no LFO values.
      const bool silent = k >= voices_ && gain_[k].current == 0.0f && gain_[k].target == 0.0f;
      for (std::size_t t = 0; t < n; ++t) {
        phase_[k] += phase_inc[k];
        if (phase_[k] >= 1.0) phase_[k] -= 1.0;
        // The phase above still advances, so a voice that is switched on later joins at its proper
        // place.
        if (silent) continue;
        for (int c = 0; c < 2; ++c) {
          const double ph = phase_[k] + kPhaseOffset[k] + side_offset[c];
          lfo[c][k][t] = kTwoPi * static_cast<float>(ph);
        }
      }
      if (!silent)
        for (int c = 0; c < 2; ++c) blocks::sine::sin_block(lfo[c][k], lfo[c][k], n);
    }
    for (std::size_t t = 0; t < n; ++t) {
      const std::size_t i = first + t;
      const float base = delay_.step();
      const float depth = depth_.step();
      const float fb = feedback_.step();
      const float mix = mix_.step();
      float gains[kVoices];
      for (std::size_t k = 0; k < kVoices; ++k) gains[k] = gain_[k].step();
      float wet[2], x[2];
      for (int c = 0; c < 2; ++c) {
        wet[c] = 0.0f;
        float tap = 0.0f;
        for (std::size_t k = 0; k < kVoices; ++k) {
          // A removed voice is rendered until its fade reaches zero. The skip also covers the
          // voices whose LFO values were left unfilled above.
          if (k >= voices_ && gains[k] == 0.0f) continue;
          const float d = std::clamp(base * factor[c][k] + depth * lfo[c][k][t], 1.0f, top);
          const float y = line_[c].read_frac(d);
          // Feedback takes voice 0 alone, before its gain, so the loop strength doesn't change
          // with the voice count.
          if (k == 0) tap = y;
          wet[c] += gains[k] * y;
        }
        x[c] = conventions::finite_or_zero(io[c][i]);
        float term = 0.0f;
        if (fb > 0.0f) term = conventions::feedback_term(fb, tap);
        line_[c].push(x[c] + term);
      }
      // Both sides' filters side by side.
      const blocks::filters::V2 filtered = low.step(high.step(blocks::filters::V2{wet[0], wet[1]}));
      for (int c = 0; c < 2; ++c) io[c][i] = x[c] + mix * (static_cast<float>(filtered[c]) - x[c]);
    }
  }
  // The pair worked on its own copy of the filter state, so it must be written back or the next
  // block would start from stale state.
  high.store(high_pass_[0], high_pass_[1]);
  low.store(low_pass_[0], low_pass_[1]);
}

void Chorus::reset() {
  for (int c = 0; c < 2; ++c) {
    line_[c].clear();
    high_pass_[c].reset();
    low_pass_[c].reset();
  }
  snap_pending_ = true;
}

}  // namespace dsp::effects::chorus
