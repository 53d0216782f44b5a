#pragma once
// FLAC streams decoded frame by frame through libFLAC and read past damage
// to their end. A frame whose checksum fails comes out muted (the library
// hands it on as silence); frames lost to a damaged header are stood in for
// by silence of their length, placed by the sample number that the next
// whole frame carries. A damaged file so keeps its length and its timing;
// a file that ends early (or whose very last frames are lost) is shorter
// than its header says.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dsp::flac {

// What was muted: the places (a frame that failed its checksum, or a run of
// frames lost to a damaged header) and the audio frames muted in all.
struct Damage {
  std::uint64_t places = 0;
  std::uint64_t frames = 0;
};

class Reader {
 public:
  // Takes the descriptor (closed in every case). Nothing when libFLAC
  // cannot read a stream header from it, or its samples are not 8, 16 or
  // 24 bits wide.
  static std::unique_ptr<Reader> open(int fd);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int channels() const { return channels_; }
  // Interleaved frames scaled to -1..1 (a sample divided by 2^(bits-1),
  // exactly); returns the frames given, 0 at the end.
  std::size_t read(float* out, std::size_t frames);
  // The same as 16-bit integers (exact for 16-bit streams).
  std::size_t read_i16(std::int16_t* out, std::size_t frames);
  // The library's text when it gave up, empty otherwise (damage is no error).
  const std::string& error() const { return error_; }
  const Damage& damage() const { return damage_; }

 private:
  struct Callbacks;
  Reader() = default;
  // Decodes until frames are pending or the stream has ended.
  bool fill();
  void mute(std::uint64_t frames);
  template <class T, class Convert>
  std::size_t take(T* out, std::size_t frames, Convert convert);

  void* decoder_ = nullptr;
  int channels_ = 0;
  int bits_ = 0;
  std::optional<std::uint64_t> total_;  // STREAMINFO's length, when it gives one
  std::uint64_t placed_ = 0;            // frames decoded or muted so far
  bool damaged_since_frame_ = false;    // damage met since the last frame that sounded
  bool checksum_failed_ = false;        // the frame being decoded comes out muted
  bool ended_ = false;
  std::vector<std::int32_t> pending_;  // interleaved, not yet read
  std::size_t pending_at_ = 0;
  std::string error_;
  Damage damage_;
};

}  // namespace dsp::flac
