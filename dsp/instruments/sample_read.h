#pragma once
// What the sample-playing voices share: which samples they accept, and one
// windowed-sinc read of a planar sample at a fractional position.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/blocks/sinc.h"
#include "dsp/sample_data.h"

namespace dsp::instruments::sample_read {

// Frames a player uses: the first channel, or the shorter of the first two.
inline std::size_t frames(const SampleData& s) {
  if (s.channels.empty()) return 0;
  const std::size_t a = s.channels[0].size();
  return s.channels.size() >= 2 ? std::min(a, s.channels[1].size()) : a;
}

// A sample a player accepts: at least one frame at a positive finite rate.
inline std::shared_ptr<const SampleData> usable(std::shared_ptr<const SampleData> s) {
  if (!s || frames(*s) == 0 || !std::isfinite(s->sample_rate) || !(s->sample_rate > 0.0f)) return nullptr;
  return s;
}

// A sample's octave copies (blocks::sinc::octaves), each a SampleData of
// its own with kOctavePad frames before its first: levels[k - 1] is read at
// position p / 2^k + kOctavePad with step s / 2^k.
struct Octaves {
  std::vector<SampleData> levels;
};

// The copies of a sample, made on the first call for it (never on the audio
// thread) and shared by every player of it while it lives.
std::shared_ptr<const Octaves> octaves_of(const std::shared_ptr<const SampleData>& s);

// The copy to read at `step` (above 4): the fewest halvings that bring it to
// 4 or below, as far as the copies go. Returns the level (0: the sample
// itself) and scales pos and step to it.
std::size_t octave_for(const Octaves* o, double& pos, double& step);

// A player's copies of the loop it plays (blocks::sinc::loop_octaves), for
// reads past 4x inside the loop, where the one-shot copies know nothing of
// the wrap. The loop can change while notes play, so the copies are made on
// the thread that plays, into storage reserved with the sample, and a
// bounded number of frames at a time: no block pays for more than a small
// part of them, and a copy is read only once it is whole.
class LoopCopies {
 public:
  // Loops longer than this keep to the one-shot copies clear of their ends.
  static constexpr std::size_t kMaxLoop = 32768;

  // Storage for loops of s up to kMaxLoop frames (not on the audio thread).
  void reserve(const std::shared_ptr<const SampleData>& s);
  // Aims at the loop [start, end) of the reserved sample, starting over when
  // it is not the loop in hand (or too long for the storage). Allocates
  // nothing.
  void aim(std::size_t start, std::size_t end);
  // Drops what has been made, so that what follows plays as on a fresh
  // player (the copies are made again).
  void restart() { start_ = end_ = made_ = next_ = 0; }
  // Makes up to `budget` more frames of copies. Allocates nothing.
  void work(std::size_t budget);
  // For a read at pos (inside the loop [start, end)) with step above 4: the
  // whole copy that brings the step to 4 or below, with pos and step scaled
  // to it and its readable length, or null when there is none yet.
  const SampleData* level_for(std::size_t start, std::size_t end, double& pos, double& step, std::int64_t& len,
                              std::size_t& level) const;
  bool aimed_at(std::size_t start, std::size_t end) const { return sample_ && start_ == start && end_ == end; }
  // Bytes the storage holds.
  std::size_t bytes() const;

 private:
  const SampleData* sample_ = nullptr;
  std::vector<SampleData> levels_;  // storage for the largest loop
  std::size_t start_ = 0, end_ = 0;
  std::size_t made_ = 0;  // whole copies
  std::size_t next_ = 0;  // the next frame of copy made_ + 1
};

struct Value {
  float left = 0.0f;
  float right = 0.0f;
};

// The frame at a whole position (both sides of a mono sample read channel 0).
inline Value at(const SampleData& s, std::size_t i) {
  const float l = s.channels[0][i];
  return {l, s.channels.size() >= 2 ? s.channels[1][i] : l};
}

// Interpolated value at pos for a read step; taps outside [0, len) count
// as 0, or, with fold_start >= 0 and below len, fold into [fold_start, len).
Value sinc(const blocks::sinc::SincTable& table, const SampleData& s, double pos, double step, std::int64_t len,
           std::int64_t fold_start = -1);

// sinc() at two positions with the same step, the two sums interleaved:
// the same values as two calls.
void sinc_pair(const blocks::sinc::SincTable& table, const SampleData& s, double pos0, double pos1, double step,
               std::int64_t len, std::int64_t fold_start, Value& v0, Value& v1);

// sinc() at four positions with one step when every tap of all four lies
// inside [0, len): the same values as four calls, the four sums carried side
// by side. Returns false, writing nothing, when a kernel reaches outside.
bool sinc_quad(const blocks::sinc::SincTable& table, const SampleData& s, const double (&pos)[4], double step,
               std::int64_t len, Value (&v)[4]);

// sinc_quad() where kernels may reach outside [0, len): the taps there
// fold into [fold_start, len) (0 <= fold_start < len) as sinc() folds them.
// The same values as four calls of sinc().
void sinc_quad_folded(const blocks::sinc::SincTable& table, const SampleData& s, const double (&pos)[4], double step,
                      std::int64_t len, std::int64_t fold_start, Value (&v)[4]);

}  // namespace dsp::instruments::sample_read
