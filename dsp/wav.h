#pragma once
// Planar float audio to WAV files: RIFF/WAVE with a 44-byte header and
// nothing else, 16-bit PCM, 24-bit PCM or 32-bit float. Also the two header
// forms for writers that stream their own samples.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace dsp::wav {

enum class WavFormat : std::uint8_t { Pcm16 = 0, Pcm24 = 1, Float32 = 2 };

inline constexpr std::size_t kBasicHeader = 44;
inline constexpr std::size_t kExtensibleHeader = 68;

// The 44-byte header: format tag 1 (integer PCM) or 3 (IEEE float).
std::array<std::uint8_t, kBasicHeader> basic_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                                    bool is_float, std::uint32_t data_bytes);

// The 68-byte header of the extensible form: tag 0xFFFE, all bits valid,
// channel mask 0x1 for one channel and 0x3 for two (0 for more), sub-format
// GUID of integer PCM or IEEE float. Without a data size both size fields
// are 0, as in a file still being written.
std::array<std::uint8_t, kExtensibleHeader> extensible_header(std::uint16_t channels, std::uint32_t rate,
                                                              std::uint16_t bits, bool is_float,
                                                              std::optional<std::uint32_t> data_bytes);

// Byte offsets of the two size fields, for filling them in at the end.
inline constexpr std::size_t kRiffSizeAt = 4;
constexpr std::size_t data_size_at(std::size_t header_bytes) { return header_bytes - 4; }

// The most whole frames of `block_align` bytes that fit after a header of
// `header_bytes` without overflowing the 32-bit RIFF size.
std::uint64_t max_frames(std::size_t header_bytes, std::uint32_t block_align);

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
