#pragma once
// Stitching overlapping segment outputs: the triangular cross-fade weight of
// one segment and the weighted overlap-add accumulator of the eight stem
// channels.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace analyzer::separate::chunks {

// SEGMENT values rising linearly to 1 at the centre; never zero.
std::vector<float> transition_weight();

class OverlapAdd {
 public:
  static constexpr std::size_t kChannels = 8;  // four stems, two audio channels

  // `advance` must not exceed `size`.
  OverlapAdd(std::size_t size, std::size_t advance);

  // One segment's output; every chunk starts at the accumulator's start and
  // none is longer than the first.
  void add(std::span<const float> weights, std::span<const std::span<const float>> chunks);
  // The first `count` finished samples of each channel into `outputs`
  // (cleared first); then everything moves on by `advance`.
  void take(std::size_t count, std::span<std::vector<float>> outputs);

 private:
  std::size_t size_;
  std::size_t advance_;
  std::array<std::vector<float>, kChannels> acc_;
  std::vector<float> wsum_;
};

}  // namespace analyzer::separate::chunks
