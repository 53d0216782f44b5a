#pragma once
// The MPEG frame walk: the frame count an MP3 declares, and the stretches of
// a damaged one that still hold its frames in one chain. See
// mpeg_frames.cpp for what it decides and why.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace dsp::decode {

// The stretches of an MPEG audio file that hold its frames in one chain.
struct MpegStretches {
  std::vector<std::pair<off_t, off_t>> kept;  // [from, to) in the file
  // Side information read as zeros after its first `keep_bits` bits (the
  // frame's reach into the reservoir, which the decoder still steps by).
  struct Mute {
    off_t from = 0, to = 0;
    unsigned keep_bits = 0;
  };
  std::vector<Mute> muted;
  std::uint64_t frames = 0;                   // frames kept
  unsigned samples = 0;                       // per frame
};

// The frame count of a Xing, Info or VBRI frame that opens an MPEG layer
// III stream: then the decoder's length is the encoder's own count, not an
// estimate from the file's size. None when the stream gives none.
std::optional<std::uint32_t> mp3_frame_count(const std::filesystem::path& path);
bool mp3_counts_its_frames(const std::filesystem::path& path);

// Where a file holds more than its MPEG audio frames and its tags, the
// stretches without the bytes that break the chain of frames; none for a
// file whose frames follow on unbroken, or where no chain is found.
std::optional<MpegStretches> damaged_mpeg(int fd, off_t size, std::optional<std::uint32_t> counted);

}  // namespace dsp::decode
