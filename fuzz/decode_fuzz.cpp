// Audio-file decoding over arbitrary bytes. The first byte picks the file
// name's extension (the decoder takes it as a hint); the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dsp/decode.h"

namespace {

const char* const kExtensions[] = {"wav", "aiff", "flac", "ogg", "mp3", "m4a", "WAVE", "bin"};

std::string scratch_base() {
  static std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvo-decode-fuzz-" + std::to_string(::getpid());
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string path = scratch_base() + "." + kExtensions[data[0] % 8];
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  auto decoded = dsp::decode::decode_file(path);
  if (decoded.ok()) {
    const auto& d = *decoded;
    if (d.channels.empty() || d.channels.size() > 2 || d.sample_rate <= 0) std::abort();
    for (const auto& c : d.channels) {
      if (c.size() != d.channels[0].size() || c.size() > dsp::decode::kMaxFrames) std::abort();
    }
  } else if (decoded.error().empty()) {
    std::abort();
  }
  (void)dsp::decode::read_wav_root_key(path);
  (void)dsp::decode::declared_rate(path);
  std::remove(path.c_str());
  return 0;
}
