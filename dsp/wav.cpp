/*
 * Turns planar float channels into the bytes of a WAV file, and builds the two header forms on
 * their own. Both headers share one routine for the fields up to the bits per sample, then add
 * their own tail. Encoding checks the size limit first, writes the 44-byte header, then
 * interleaves the samples frame by frame behind it. Writing to a path encodes the whole file in
 * memory before handing it to the atomic writer. The put helpers each return the position after
 * what they wrote, so calls must follow the order of the fields.
 */
#include "dsp/wav.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"

namespace dsp::wav {

namespace {

std::uint8_t* put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}
std::uint8_t* put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + 4;
}
std::uint8_t* put_tag(std::uint8_t* p, const char* tag) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

// Not finite gives 0; otherwise clamped to [-1, 1].
inline float sane(float x) {
  // NaN would pass both comparisons below unchanged, and converting it to an integer is undefined.
  if (!std::isfinite(x)) return 0.0f;
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

// The spans only borrow the samples, so `channels` must outlive the result and keep its size.
std::vector<std::span<const float>> spans_of(const std::vector<std::vector<float>>& channels) {
  std::vector<std::span<const float>> out;
  out.reserve(channels.size());
  for (const auto& c : channels) out.emplace_back(c);
  return out;
}

// The common start of both forms, up to the bits per sample.
std::uint8_t* put_format(std::uint8_t* p, std::uint32_t riff_size, std::uint32_t fmt_size, std::uint16_t tag,
                         std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  // Bytes per frame: 2 channels of 24 bits give 2 * 3 = 6.
  const std::uint32_t block = static_cast<std::uint32_t>(channels) * (bits / 8u);
  p = put_tag(p, "RIFF");
  p = put32(p, riff_size);
  p = put_tag(p, "WAVE");
  p = put_tag(p, "fmt ");
  p = put32(p, fmt_size);
  p = put16(p, tag);
  p = put16(p, channels);
  p = put32(p, rate);
  p = put32(p, static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * block));
  p = put16(p, static_cast<std::uint16_t>(block));
  return put16(p, bits);
}

}  // namespace

std::array<std::uint8_t, kBasicHeader> basic_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                                    bool is_float, std::uint32_t data_bytes) {
  std::array<std::uint8_t, kBasicHeader> h{};
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. The sum wraps when
  // `data_bytes` is above 0xffffffff - 36, so callers bound it first, as max_frames does.
  std::uint8_t* p = put_format(h.data(), data_bytes + 36, 16, is_float ? 3 : 1, channels, rate, bits);
  p = put_tag(p, "data");
  put32(p, data_bytes);
  return h;
}

std::array<std::uint8_t, kExtensibleHeader> extensible_header(std::uint16_t channels, std::uint32_t rate,
                                                              std::uint16_t bits, bool is_float,
                                                              std::optional<std::uint32_t> data_bytes) {
  // The sub-format GUID after its first field: PCM (1) or IEEE float (3).
  static constexpr std::uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::array<std::uint8_t, kExtensibleHeader> h{};
  const std::uint32_t riff = data_bytes ? *data_bytes + (kExtensibleHeader - 8) : 0;
  std::uint8_t* p = put_format(h.data(), riff, 40, 0xFFFE, channels, rate, bits);
  // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of GUID. With the 16
  // basic bytes and this field's own 2 that makes the 40 declared above.
  p = put16(p, 22);
  p = put16(p, bits);
  p = put32(p, channels == 1 ? 0x1 : channels == 2 ? 0x3 : 0);
  p = put32(p, is_float ? 3 : 1);
  std::memcpy(p, kGuidTail, sizeof kGuidTail);
  p += sizeof kGuidTail;
  p = put_tag(p, "data");
  put32(p, data_bytes.value_or(0));
  return h;
}

std::uint64_t max_frames(std::size_t header_bytes, std::uint32_t block_align) {
  constexpr std::uint64_t kRiffLimit = 0xffffffffull;
  if (block_align == 0) return 0;
  // For the 44-byte header and 4-byte frames: (4294967295 - 36) / 4 = 1073741814 whole frames.
  // `header_bytes` must be at least 8, or the subtraction wraps.
  return (kRiffLimit - (header_bytes - 8)) / block_align;
}

Result<std::vector<std::uint8_t>> encode_wav(Channels channels, std::uint32_t sample_rate, WavFormat format) {
  std::size_t n = 0;
  if (!channels.empty()) {
    n = std::numeric_limits<std::size_t>::max();
    for (const auto& c : channels) n = std::min(n, c.size());
  }
  const std::size_t c = std::max<std::size_t>(channels.size(), 1);
  const std::uint32_t bits = format == WavFormat::Pcm16 ? 16 : format == WavFormat::Pcm24 ? 24 : 32;
  // At least one channel is counted, so this is never 0. The channel test below runs before the
  // narrowing cast, which then holds at most 65535 * 4.
  const std::uint64_t block_align = c * bits / 8;
  // Checked without overflow before anything is allocated.
  if (c > 0xffff || n > max_frames(kBasicHeader, static_cast<std::uint32_t>(block_align))) {
    return Error{fmt::format(
        "The audio is too long for a WAV file: {} frames of {} channels need more than the 4 GiB its size fields can "
        "hold",
        n, channels.size())};
  }
  const std::uint32_t data_size = static_cast<std::uint32_t>(block_align * n);

  std::vector<std::uint8_t> out(kBasicHeader + static_cast<std::size_t>(data_size));
  const auto header = basic_header(static_cast<std::uint16_t>(c), sample_rate, static_cast<std::uint16_t>(bits),
                                   format == WavFormat::Float32, data_size);
  std::memcpy(out.data(), header.data(), header.size());
  std::uint8_t* p = out.data() + kBasicHeader;

  const std::size_t nch = channels.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t ch = 0; ch < nch; ++ch) {
      const float x = sane(channels[ch][i]);
      switch (format) {
        case WavFormat::Pcm16: {
          // Scaling by 32767 keeps both ends in range: -1 gives -32767, and 0.5 gives 16383.5,
          // rounded away from zero to 16384.
          const auto v = static_cast<std::int16_t>(std::round(x * 32767.0f));
          p = put16(p, static_cast<std::uint16_t>(v));
          break;
        }
        case WavFormat::Pcm24: {
          // In double, because a float product would lose low bits at 24-bit scale. -1 gives
          // -8388607, stored as the bytes 01 00 80.
          const auto v = static_cast<std::int32_t>(std::round(static_cast<double>(x) * 8388607.0));
          const auto u = static_cast<std::uint32_t>(v);
          p[0] = static_cast<std::uint8_t>(u);
          p[1] = static_cast<std::uint8_t>(u >> 8);
          p[2] = static_cast<std::uint8_t>(u >> 16);
          p += 3;
          break;
        }
        case WavFormat::Float32: {
          std::uint32_t u;
          std::memcpy(&u, &x, 4);
          p = put32(p, u);
          break;
        }
      }
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_wav(const std::vector<std::vector<float>>& channels,
                                             std::uint32_t sample_rate, WavFormat format) {
  auto spans = spans_of(channels);
  return encode_wav(Channels(spans), sample_rate, format);
}

Status write_wav(const std::filesystem::path& path, Channels channels, std::uint32_t sample_rate, WavFormat format) {
  if (auto st = files::create_parent(path); !st) return st;
  // Audio that is too long returns here, before the target is touched, though its folder has been
  // created.
  auto bytes = encode_wav(channels, sample_rate, format);
  if (!bytes) return Error{bytes.error()};
  return files::write_atomic(path, *bytes, "wav.tmp");
}

Status write_wav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                 std::uint32_t sample_rate, WavFormat format) {
  auto spans = spans_of(channels);
  return write_wav(path, Channels(spans), sample_rate, format);
}

}  // namespace dsp::wav
