#pragma once
// Flanger: a short delay swept exponentially by a sine or triangle LFO, with
// saturated feedback, and a through-zero mode that delays the dry signal by
// about 3 ms (its latency). Also home of the LFO clock the phaser shares.

#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::flanger {

std::vector<ParamSpec> param_specs();

// A free or tempo-synced LFO phase. set_up runs once per block; advance once
// per frame. Synced and playing with a usable song position, the phase is
// the position on the cycle grid; otherwise it runs free (at the synced rate
// when sync is on).
struct LfoClock {
  double phase = 0.0;
  double increment = 0.0;
  double position = 0.0;
  double beats_per_frame = 0.0;
  double cycle = 1.0;
  bool locked = false;

  void set_up(const ProcessCtx& ctx, bool sync, double cycle_beats, float free_rate, float sample_rate);
  // After a landing, a free phase takes up where the song's time puts it.
  void land(conventions::SongClock& song, float sample_rate) {
    double t = 0.0;
    if (song.take(t) && !locked) phase = conventions::phase_at(0.0, increment * sample_rate, t);
  }
  // Frames slept through: a free phase runs on; a locked one stands on the
  // song's beat at the next block anyway.
  void rest(std::size_t frames) {
    if (!locked) phase = conventions::phase_at(phase, increment, static_cast<double>(frames));
  }
  double advance() {
    if (locked) {
      const double p = position / cycle;
      phase = p - std::floor(p);
      position += beats_per_frame;
    } else {
      phase += increment;
      if (phase >= 1.0) phase -= std::floor(phase);
    }
    return phase;
  }
};

// (phase + offset) modulo 1, non-negative, as a 32-bit value.
inline float wrap(double phase) { return static_cast<float>(phase - std::floor(phase)); }

class Flanger final : public conventions::EffectBase<Flanger, 10> {
 public:
  explicit Flanger(float sample_rate);

  // Recomputes at once, so a through-zero change shows in latency().
  void set_param(std::size_t index, float value) override;
  void prepare(float sample_rate) override;
  void reset() override;
  void relocate(const Landing& at) override { song_.land(at, sample_rate_); }
  void rest(std::size_t frames) override {
    if (!song_.rest(frames, sample_rate_)) clock_.rest(frames);
  }
  std::size_t latency() const override { return through_zero_ ? dry_delay_ : 0; }
  std::size_t latency_at(std::size_t index, float value) const override {
    return index == 7 && std::isfinite(value) ? (conventions::is_on(value) ? dry_delay_ : 0) : latency();
  }

  void update();
  void snap();
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  const LfoClock& clock() const { return clock_; }

 private:
  std::size_t dry_delay_;
  blocks::delay::DelayLine line_[2];
  blocks::delay::DelayLine dry_[2];
  LfoClock clock_;
  conventions::SongClock song_;
  std::size_t division_ = 12;
  float rate_ = 0.2f;
  double offset_ = 0.25;
  bool sync_ = false, triangle_ = true, through_zero_ = false;
  float last_wet_[2] = {0.0f, 0.0f};
  conventions::Smoothed log_delay_, depth_, feedback_, mix_;
};

}  // namespace dsp::effects::flanger
