#pragma once
// Reading back what the factory wrote: little-endian fields of WAV bytes,
// whole files, and soxi's view of a file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/sh.h"

namespace factorytest {

using dsptest::read_bytes;
using dsptest::u32_at;
using dsptest::write_bytes;

// "channels samples bits rate" as soxi reports them, one per line.
inline std::string soxi(const std::filesystem::path& p) {
  const std::string f = dsptest::q(p.string());
  return dsptest::sh_out("soxi -c " + f + " && soxi -s " + f + " && soxi -b " + f + " && soxi -r " + f);
}

inline std::string soxi_expect(int channels, std::size_t samples, int bits) {
  return std::to_string(channels) + "\n" + std::to_string(samples) + "\n" + std::to_string(bits) + "\n48000\n";
}

}  // namespace factorytest
