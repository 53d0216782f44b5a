// The FLAC reader on streams whose frames carry valid checksums: the input
// chooses the stream's header and each frame's number, length, samples and
// damage, and the target writes the checksums, so that the reader's own
// placing of frames and gaps is reached rather than the checksum test.
// Whatever the numbers, the reader gives no more audio than the file's
// bytes could hold, and a decode keeps to its frame limit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/decode.h"
#include "tests/support/flac_bytes.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n > 0 ? *p : 0);
      if (n > 0) ++p, --n;
    }
    return v;
  }
};

std::string scratch() {
  static std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvo-flac-fuzz-" + std::to_string(::getpid()) + ".flac";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  flacbytes::Stream s;
  const uint64_t shape = in.take(1);
  s.channels = static_cast<int>(shape & 7) + 1;
  s.variable = (shape & 8) != 0;
  s.bits = static_cast<int>(in.take(1) % 29) + 4;
  s.rate = static_cast<uint32_t>(in.take(2)) + 1000;
  s.total = in.take(5) & ((uint64_t{1} << 36) - 1);
  s.max_block = static_cast<uint16_t>(in.take(2) % 4096 | 16);
  std::vector<uint8_t> bytes = flacbytes::head(s);
  uint64_t next = 0;
  for (int k = 0; k < 16 && in.n > 0; ++k) {
    const uint64_t how = in.take(1);
    const size_t block = static_cast<size_t>(in.take(2) % 512) + 1;
    uint64_t number = s.variable ? next : next / block;
    if (how & 1) number = in.take(5) & ((uint64_t{1} << (s.variable ? 36 : 31)) - 1);
    std::vector<std::vector<int32_t>> samples(static_cast<size_t>(s.channels), std::vector<int32_t>(block, 0));
    uint32_t seed = static_cast<uint32_t>(in.take(2));
    for (auto& ch : samples) {
      if (how & 2) continue;  // a silent channel
      for (auto& v : ch) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int32_t>(seed) >> (32 - s.bits);
      }
    }
    std::vector<uint8_t> f = flacbytes::frame(s, number, samples);
    if (how & 4) f[in.take(2) % f.size()] ^= static_cast<uint8_t>(in.take(1) | 1);  // damage
    if (how & 8) f.resize(in.take(2) % f.size());                                   // cut short
    bytes.insert(bytes.end(), f.begin(), f.end());
    next += block;
  }
  const std::string path = scratch();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);

  // A frame takes at least 9 bytes and holds at most 65535 frames.
  const uint64_t could_hold = (bytes.size() / 9 + 1) * 65535;
  auto reader = dsp::decode::open_format(path);
  if (reader.ok()) {
    const size_t ch = static_cast<size_t>(reader->track().channels);
    if (ch == 0 || ch > 8) std::abort();
    std::vector<float> buf(4096 * ch);
    uint64_t frames = 0;
    while (size_t got = reader->read(buf.data(), 4096)) {
      frames += got;
      if (frames > could_hold) std::abort();
      if (frames > dsp::decode::kMaxFrames) break;
    }
    if (reader->damage().frames > frames) std::abort();
  }
  // A whole decode reserves what the header gives, up to its frame limit:
  // under the sanitizers that alone takes most of a run, so only modest
  // headers go that far (the reader above has taken every one).
  if (s.total <= (uint64_t{1} << 22)) {
    auto decoded = dsp::decode::decode_file(path);
    if (decoded.ok()) {
      for (const auto& c : decoded->channels)
        if (c.size() > dsp::decode::kMaxFrames) std::abort();
    } else if (decoded.error().empty()) {
      std::abort();
    }
  }
  std::remove(path.c_str());
  return 0;
}
