#pragma once
// Windowed-sinc interpolation: a table for reading audio at fractional
// positions (sample players, warp renders) and the offline sample-rate
// converter built on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace dsp::blocks::sinc {

inline constexpr std::size_t kProtoLen = 6146;  // 12 zero crossings x 512 + 2
inline constexpr std::size_t kPhases = 512;
inline constexpr std::size_t kTaps = 26;
inline constexpr std::size_t kHalfWidth = 13;
// A kernel widens with the read ratio (12.5 weights a side per unit of
// ratio) up to 16.64, where it reaches this width; past it the cut-off goes
// on falling over a kernel of this width.
inline constexpr std::size_t kMaxWeights = 416;

// Built once per owner (about 78 KB, off the audio thread), then read-only
// and shareable.
class SincTable {
 public:
  SincTable();

  // Fills out[0 .. count) and returns (first, count): the interpolated value
  // is sum(out[i] * input[first + i]). ratio is input samples advanced per
  // output sample; above 1 the kernel widens for the lower output rate (at
  // most kMaxWeights weights). Allocates nothing.
  std::pair<std::int64_t, std::size_t> weights(double position, double ratio,
                                               std::array<float, kMaxWeights>& out) const;

  // weights() at four positions with one ratio, lane f of out[i] holding
  // weight i of position f: the same values as four calls, computed four
  // positions at a time. Returns the count (the same for every position at
  // one ratio) and fills first[f]. Allocates nothing.
  std::size_t weights_x4(const double (&position)[4], double ratio, std::int64_t (&first)[4],
                         float (&out)[kMaxWeights][4]) const;
  // The same, leaving the division to the caller: weight i of position f is
  // out[i][f] / divisor[f] (a divisor of 1 where weights() divides by none).
  std::size_t weights_x4(const double (&position)[4], double ratio, std::int64_t (&first)[4],
                         float (&out)[kMaxWeights][4], float (&divisor)[4]) const;

  const std::vector<float>& prototype() const { return proto_; }
  // Row r (fraction r/512) of the phase table, 26 taps.
  std::span<const float> row(std::size_t r) const { return {phase_.data() + r * kTaps, kTaps}; }

 private:
  std::vector<float> proto_;  // kProtoLen points, point j at x = j/512
  std::vector<float> phase_;  // (kPhases + 1) rows of kTaps
  // Point j of the prototype and its step to point j + 1, for the points a
  // widened kernel can reach (|x| < F·p <= 12 + F <= 12.96); zero from the
  // prototype's end on. Every table's prototype is the same, so the pairs
  // are built once per process, by the first table.
  static constexpr std::size_t kPairs = 6640;
  const float* pairs_;
};

// Copies of a signal an octave apart, for reads faster than 4x: copy k
// (levels[k - 1]) is the signal low-passed below 0.96 of its Nyquist / 2^k
// and kept at 1/2^k of its rate, each made from the one before in an exact
// 2:1 stage. Frame j of copy k lies at source frame j·2^k and is stored at
// index j + kOctavePad, from frame -kOctavePad to kOctavePad frames past
// the copy's end (the source reads as 0 outside itself), so that a read
// near either end finds the filters' ring. Copy k has ceil(n / 2^k) frames
// of its own; the copies stop after `levels` or once one has a single frame.
inline constexpr std::size_t kOctavePad = 32;
std::vector<std::vector<float>> octaves(const SincTable& table, std::span<const float> input, std::size_t levels);
// octaves() of `frames` 16-bit values `stride` apart, read as s / 32768: the
// same copies, without a float copy of the input. A copy is made a stretch
// of kOctaveStretch frames at a time from a window of about twice that.
inline constexpr std::size_t kOctaveStretch = 4096;
std::vector<std::vector<float>> octaves_i16(const SincTable& table, const std::int16_t* data, std::size_t stride,
                                            std::size_t frames, std::size_t levels);

// Copies of a loop for reads faster than 4x, the loop taken as one period
// of a signal that repeats it without end, so that a copy wraps as cleanly
// as the loop: copy k holds loop_frames(m, k) frames a period (m_0 = m, the
// loop's length, and m_k = ceil(m_{k-1} / 2)), frame j at loop frame
// j·m / m_k, made from copy k - 1 and low-passed below 0.96 of its own
// Nyquist. A copy is stored with kLoopPad frames of the periods beside it
// on each side (period frame j at index j + kLoopPad), enough for a read at
// 4x without a wrap. Copies stop at a period of one frame.
inline constexpr std::size_t kLoopPad = 64;
std::size_t loop_frames(std::size_t m, std::size_t k);
// The most copies a loop of m frames has: until a period of one frame.
std::size_t loop_levels(std::size_t m);
// Period frames [from, to) of the copy made from `below`, one period of
// m_below frames (read as repeating), into out[from .. to); the copy has
// ceil(m_below / 2) frames a period. Allocates nothing.
void loop_stage(const SincTable& table, const float* below, std::size_t m_below, float* out, std::size_t from,
                std::size_t to);
// Fills the kLoopPad frames on each side of the period stored at
// level[kLoopPad .. kLoopPad + m).
void loop_pad(float* level, std::size_t m);
// The first `levels` copies of a loop (as many as it has), each stored with
// its pads.
std::vector<std::vector<float>> loop_octaves(const SincTable& table, std::span<const float> loop, std::size_t levels);

// One conversion stage at `ratio` (input samples per output sample):
// max(round(n / ratio), 1) output samples, output j centred on input j * ratio.
std::vector<float> resample_stage(const SincTable& table, std::span<const float> input, double ratio);

// Converts mono audio from one rate to another; empty input, equal rates or
// a rate of 0 give a copy. Ratios above 4 are first halved in exact 2:1
// stages.
std::vector<float> resample(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace dsp::blocks::sinc
