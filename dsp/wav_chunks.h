#pragma once
// The WAV chunk walk for a "data" chunk whose size gives no length: where
// its audio ends. See wav_chunks.cpp for what it decides and why.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "dsp/decode.h"

namespace dsp::decode {

// A WAV "data" chunk whose size gives no length, and the size it has: the
// whole blocks from its body to the end of the file.
struct UnsizedData {
  off_t size_at = 0;  // the chunk's size field
  std::uint32_t size = 0;
  WavLength kind = WavLength::Given;
};

// Looks among the first 64 chunks of a RIFF WAVE file for a "data" chunk
// sized 0xFFFFFFFF (a streaming writer's "unknown"), or 0 followed by more
// than whole chunks (a recording whose header was never finished), behind a
// "fmt " chunk that gives the block size. None for any other file.
std::optional<UnsizedData> unsized_data(int fd, off_t file_size);

}  // namespace dsp::decode
