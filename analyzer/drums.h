#pragma once
// Drum hits without a model: onsets in band-energy curves, each measured in
// four frequency regions, classified (kick-like, snare-like, hat-like, ...),
// turned into role candidates, with interrupted hi-hat patterns continued,
// double kicks merged and velocities normalised per role. Used by "analyze"
// (with "drums") and by "transcribe" in "drums" mode.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::drums {

// One onset, measured in the regions low, low-mid, mid and high.
struct Ev {
  std::optional<float> tail_db;  // mid sustain after the attack, dB
  size_t frame = 0;
  std::array<float, 4> rise{};  // gated linear rise over the attack
  std::array<float, 4> peak{};
  std::array<float, 4> rise_db{};
  float decay_ms = 0;  // of the high region after its peak
  float flux = 0;
  float air = 0;  // gated rise above 8 kHz
  std::optional<float> ring_db;  // high region 58 ms after its peak, dB below it
  // What sets a drum apart from a pitched note starting with it:
  float flat_high = 0;  // spectral flatness of the high region's rise: noise, not partials
  float flat_mid = 0;   // the same in pieces of the mid region, where noise may fill one band
  std::array<float, 4> perc{};     // per region, share of the rise in the percussive part of the spectrum
  std::array<float, 4> perc_db{};  // per region, rise of the percussive part, dB
  std::optional<float> low_fall_db;  // low region 70 ms after its peak, dB below it
  bool tick = false;  // rose from silence and gone everywhere 50 ms after its peak
};

// A drum stroke: noise rising in the percussive part above 5 kHz (cymbals)
// or from 800 Hz (snares, beaters). Pitched onsets rise in partials that
// last, whatever their loudness or register.
bool struck_high(const Ev& e);
bool struck_mid(const Ev& e);

enum class EvClass : uint8_t { Low, MidLong, MidShort, High, Other, Weak };

struct Candidate {
  protocol::DrumRole role = protocol::DrumRole::Kick;
  float strength = 0;
};

struct RawHit {
  float time = 0;  // seconds
  protocol::DrumRole role = protocol::DrumRole::Kick;
  float strength = 0;
  bool absorbable = true;  // a perc that a kick close by may take over
};

// Hits sorted by time; the onset threshold (0..1) trades hits for certainty.
JobResult<std::vector<protocol::DrumHit>> transcribe(std::span<const float> samples, float onset_threshold,
                                                     const JobCtx& ctx, float sample_rate);

// Adds a hat candidate to events inside regular hi-hat patterns that the
// other rules left without one. `hat_level` is the median high rise of the
// hat-like events; `frame_rate` in frames per second.
void continue_hat_streams(std::span<const Ev> events, std::span<const EvClass> classes,
                          std::vector<std::vector<Candidate>>& candidates, float hat_level, float frame_rate);

// Sorts the hits by time and folds a kick that follows a kick (or an
// absorbable perc) within 70 ms into it.
std::vector<RawHit> merge_split_hits(std::vector<RawHit> hits);

}  // namespace analyzer::drums
