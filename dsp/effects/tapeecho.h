#pragma once
// Tape-style echo: synced or free time, a saturated feedback path that may
// run away above 100 %, wow and flutter, Age (band limits and hiss), ping-pong,
// Freeze, and its own mix.

#include <cstdint>
#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::tapeecho {

std::vector<ParamSpec> param_specs();

class TapeEcho final : public conventions::EffectBase<TapeEcho, 11> {
 public:
  static constexpr std::uint32_t kSeed = 0x163F4A2Fu;

  explicit TapeEcho(float sample_rate);

  void prepare(float sample_rate) override { rebuild(sample_rate); }
  void reset() override;
  void relocate(const Landing& at) override { song_.land(at, sample_rate_); }

  void update();
  void snap() {
    snap_time_ = true;
    feedback_.snap();
    mix_.snap();
    wow_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  bool frozen() const { return frozen_; }

 private:
  float draw() { return blocks::shared::xorshift_unit(rng_ = blocks::shared::xorshift(rng_)); }
  // The wow's own draws, apart from the hiss's, so that where they stand
  // follows from the song's time alone.
  float draw_wow() { return blocks::shared::xorshift_unit(wow_rng_ = blocks::shared::xorshift(wow_rng_)); }
  // Wow and flutter where the song has them `seconds` from its start.
  void land(double seconds);
  float tape(float x) const;

  blocks::delay::DelayLine line_[2];
  blocks::filters::Svf high_pass_[2], low_pass_[2];
  float max_delay_;
  bool sync_ = true;
  std::size_t division_ = 7;
  float free_ms_ = 350.0f;
  float drive_ = 2.05f;
  bool ping_pong_ = false;
  // The wow's depth glides: a step of it moves the read by up to 190 frames.
  conventions::Smoothed wow_;
  float flutter_ = 0.2f;
  float hiss_ = 0.0f;
  bool freeze_request_ = false;
  bool frozen_ = false;
  std::size_t loop_ = 1;
  conventions::Smoothed time_, feedback_, mix_;
  bool snap_time_ = true;
  float release_;
  // Phases and the wow's glide are counted in double, so that the song's
  // after any stretch are where its time puts them.
  double wow_phase_ = 0.0;
  double wow_smoothed_ = 0.0;
  float wow_held_ = 0.0f;
  std::uint32_t hold_ = 0;
  double flutter_phase_[2] = {0.0, 0.31f};
  float envelope_ = 0.0f;
  std::uint32_t rng_ = kSeed;
  std::uint32_t wow_rng_ = kSeed;
  conventions::SongClock song_;
};

}  // namespace dsp::effects::tapeecho
