#pragma once
// Planar float audio to WAV files: RIFF/WAVE with a 44-byte header and
// nothing else, 16-bit PCM, 24-bit PCM or 32-bit float.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"

namespace dsp::wav {

enum class WavFormat : std::uint8_t { Pcm16 = 0, Pcm24 = 1, Float32 = 2 };

// Read-only channels; the frame count is the shortest channel's length.
using Channels = std::span<const std::span<const float>>;

// The whole file in one buffer of exactly 44 + data size bytes. Samples that
// are not finite are written as 0, the rest clamped to [-1, 1]. An empty list
// writes a one-channel header and no data. Fails only when the data would
// not fit the 32-bit size fields.
Result<std::vector<std::uint8_t>> encode_wav(Channels channels, std::uint32_t sample_rate, WavFormat format);
Result<std::vector<std::uint8_t>> encode_wav(const std::vector<std::vector<float>>& channels,
                                             std::uint32_t sample_rate, WavFormat format);

// Writes the file atomically: missing folders are created, the bytes go to
// a fresh temporary file beside the target (".wav.tmp"), are synchronised
// to disk and renamed over the path. On failure the target is untouched and
// the temporary file is removed.
Status write_wav(const std::filesystem::path& path, Channels channels, std::uint32_t sample_rate,
                 WavFormat format);
Status write_wav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                 std::uint32_t sample_rate, WavFormat format);

}  // namespace dsp::wav
