#pragma once
// Decoded audio, immutable once built and shared by reference count between
// the sample cache, instruments and jobs.

#include <cstdint>
#include <optional>
#include <vector>

namespace dsp {

struct SampleData {
  // Planar samples: 1 or 2 channels of equal length.
  std::vector<std::vector<float>> channels;
  float sample_rate = 0.0f;
  // MIDI note of the recording (from a WAV "smpl" chunk), 0..127.
  std::optional<std::uint8_t> root_key;

  std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

}  // namespace dsp
