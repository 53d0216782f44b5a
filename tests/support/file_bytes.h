#pragma once
// Whole files as bytes, and little-endian fields read back from them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dsptest {

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Sets a WAV file's RIFF size and its "data" chunk's size to `size`, as a
// streaming writer (0xFFFFFFFF) or a recording never finished (0) leaves
// them. Returns false when the bytes hold no "data" chunk.
inline bool set_wav_sizes(std::vector<std::uint8_t>& b, std::uint32_t size) {
  const std::uint8_t id[] = {'d', 'a', 't', 'a'};
  const auto at = std::search(b.begin() + std::min<std::size_t>(12, b.size()), b.end(), id, id + 4);
  if (at == b.end() || b.end() - at < 8) return false;
  for (int i = 0; i < 4; ++i) b[4 + i] = at[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return true;
}

// The left channel of a take file (68-byte header, 32-bit floats).
inline std::vector<float> take_left(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 68) return {};
  std::uint16_t channels = 0;
  std::memcpy(&channels, bytes.data() + 22, 2);
  channels = std::max<std::uint16_t>(channels, 1);
  const std::size_t frames = (bytes.size() - 68) / (4u * channels);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) std::memcpy(&out[i], bytes.data() + 68 + i * 4u * channels, 4);
  return out;
}

}  // namespace dsptest
