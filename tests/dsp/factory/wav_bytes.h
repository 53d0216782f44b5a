#pragma once
// Reading back what the factory wrote: little-endian fields of WAV bytes,
// whole files, and soxi's view of a file.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/sh.h"

namespace factorytest {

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

// "channels samples bits rate" as soxi reports them, one per line.
inline std::string soxi(const std::filesystem::path& p) {
  const std::string f = dsptest::q(p.string());
  return dsptest::sh_out("soxi -c " + f + " && soxi -s " + f + " && soxi -b " + f + " && soxi -r " + f);
}

inline std::string soxi_expect(int channels, std::size_t samples, int bits) {
  return std::to_string(channels) + "\n" + std::to_string(samples) + "\n" + std::to_string(bits) + "\n48000\n";
}

}  // namespace factorytest
