#pragma once
// FLAC streams written byte by byte, with their header and frame checksums
// right, so that a test can make any frame numbering or damage it needs
// without a file shipped for it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flacbytes {

inline std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

inline std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= static_cast<std::uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
  }
  return c;
}

// Bits written most significant first.
struct Bits {
  std::vector<std::uint8_t> bytes;
  int used = 8;  // bits used of the last byte
  void put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
      ++used;
    }
  }
};

struct Stream {
  int channels = 1;
  int bits = 16;
  std::uint32_t rate = 44100;
  std::uint64_t total = 0;  // 0: not given
  std::uint16_t max_block = 4096;
  bool variable = true;  // frames numbered by sample, else by frame
};

// "fLaC" and a STREAMINFO block.
inline std::vector<std::uint8_t> head(const Stream& s) {
  Bits b;
  b.put('f', 8), b.put('L', 8), b.put('a', 8), b.put('C', 8);
  b.put(1, 1), b.put(0, 7), b.put(34, 24);  // the last metadata block
  b.put(s.variable ? 16 : s.max_block, 16), b.put(s.max_block, 16), b.put(0, 24), b.put(0, 24);
  b.put(s.rate, 20), b.put(static_cast<std::uint64_t>(s.channels - 1), 3), b.put(static_cast<std::uint64_t>(s.bits - 1), 5);
  b.put(s.total, 36);
  for (int i = 0; i < 16; ++i) b.put(0, 8);  // no MD5
  return b.bytes;
}

// One frame numbered `number` (its first sample, or its index when the
// stream's frames are numbered by frame) whose channels hold `samples`
// (planar, each as long as the block). A channel of zeros is written as a
// constant subframe, any other verbatim.
inline std::vector<std::uint8_t> frame(const Stream& s, std::uint64_t number,
                                       const std::vector<std::vector<std::int32_t>>& samples) {
  const std::size_t n = samples.at(0).size();
  Bits b;
  b.put(0x3FFE, 14), b.put(0, 1), b.put(s.variable ? 1 : 0, 1);
  b.put(7, 4), b.put(0, 4);  // the block size after the number; the rate from STREAMINFO
  b.put(static_cast<std::uint64_t>(s.channels - 1), 4), b.put(0, 3), b.put(0, 1);
  // The number in the UTF-8 form, extended to 36 bits.
  if (number < 0x80) {
    b.put(number, 8);
  } else {
    int extra = 1;
    while (extra < 6 && number >= (std::uint64_t{1} << (5 * extra + 6))) ++extra;
    const int first_bits = extra == 6 ? 0 : 6 - extra;
    b.put(((std::uint64_t{1} << (extra + 1)) - 1) << 1, 8 - first_bits);  // extra + 1 ones, then a zero
    b.put(number >> (6 * extra), first_bits);
    for (int i = extra - 1; i >= 0; --i) b.put(0x80 | ((number >> (6 * i)) & 0x3F), 8);
  }
  b.put(n - 1, 16);
  b.put(crc8(b.bytes.data(), b.bytes.size()), 8);
  for (const auto& ch : samples) {
    bool silent = true;
    for (std::int32_t v : ch) silent = silent && v == 0;
    b.put(silent ? 0x00 : 0x02, 8);
    const auto mask = (std::uint64_t{1} << s.bits) - 1;
    if (silent) {
      b.put(0, s.bits);
    } else {
      for (std::int32_t v : ch) b.put(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) & mask, s.bits);
    }
  }
  const std::uint16_t c = crc16(b.bytes.data(), b.bytes.size());
  b.bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  b.bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
  return b.bytes;
}

}  // namespace flacbytes
