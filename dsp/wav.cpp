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
  if (!std::isfinite(x)) return 0.0f;
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

std::vector<std::span<const float>> spans_of(const std::vector<std::vector<float>>& channels) {
  std::vector<std::span<const float>> out;
  out.reserve(channels.size());
  for (const auto& c : channels) out.emplace_back(c);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_wav(Channels channels, std::uint32_t sample_rate, WavFormat format) {
  std::size_t n = 0;
  if (!channels.empty()) {
    n = std::numeric_limits<std::size_t>::max();
    for (const auto& c : channels) n = std::min(n, c.size());
  }
  const std::size_t c = std::max<std::size_t>(channels.size(), 1);
  const std::uint32_t bits = format == WavFormat::Pcm16 ? 16 : format == WavFormat::Pcm24 ? 24 : 32;
  const std::uint64_t block_align = c * bits / 8;
  // The RIFF size field holds data size + 36; both must fit 32 bits. Checked
  // without overflow before anything is allocated.
  constexpr std::uint64_t kMaxData = 0xffffffffull - 36;
  if (c > 0xffff || (n > 0 && block_align > kMaxData / n)) {
    return Error{fmt::format(
        "The audio is too long for a WAV file: {} frames of {} channels need more than the 4 GiB its size fields can "
        "hold",
        n, channels.size())};
  }
  const std::uint32_t data_size = static_cast<std::uint32_t>(block_align * n);

  std::vector<std::uint8_t> out(44 + static_cast<std::size_t>(data_size));
  std::uint8_t* p = out.data();
  p = put_tag(p, "RIFF");
  p = put32(p, data_size + 36);
  p = put_tag(p, "WAVE");
  p = put_tag(p, "fmt ");
  p = put32(p, 16);
  p = put16(p, format == WavFormat::Float32 ? 3 : 1);
  p = put16(p, static_cast<std::uint16_t>(c));
  p = put32(p, sample_rate);
  p = put32(p, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate) * block_align));
  p = put16(p, static_cast<std::uint16_t>(block_align));
  p = put16(p, static_cast<std::uint16_t>(bits));
  p = put_tag(p, "data");
  p = put32(p, data_size);

  const std::size_t nch = channels.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t ch = 0; ch < nch; ++ch) {
      const float x = sane(channels[ch][i]);
      switch (format) {
        case WavFormat::Pcm16: {
          const auto v = static_cast<std::int16_t>(std::round(x * 32767.0f));
          p = put16(p, static_cast<std::uint16_t>(v));
          break;
        }
        case WavFormat::Pcm24: {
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
