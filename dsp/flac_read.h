#pragma once
// FLAC streams decoded frame by frame through libFLAC and read past damage
// to their end. Frames lost to damage (a checksum that fails, a damaged
// header, lost sync) are stood in for by silence of their length, placed
// by the sample number that the next whole frame carries. A damaged file
// so keeps its length and its timing; a file that ends early (or whose very
// last frames are lost) is shorter than its header says.
//
// A frame numbered beyond what the damage could have held (no damage at
// all, or more frames than the bytes skipped could carry) is taken as a
// wrong number, not as lost audio: it is placed where the audio has got to.
// Silence stands in lazily, a stretch at a time as it is read, so however
// long a gap its cost is what the caller reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dsp::flac {

// What was muted: the places where damage was met (a run of frames lost to
// a failed checksum or a damaged header) and the frames of silence that
// stand in for the frames lost there.
struct Damage {
  std::uint64_t places = 0;
  std::uint64_t frames = 0;
};

class Reader {
 public:
  // Takes the descriptor (closed in every case). Nothing when libFLAC
  // cannot read a stream header from it, or its samples are not 4 to 32
  // bits wide.
  static std::unique_ptr<Reader> open(int fd);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int channels() const { return channels_; }
  int bits() const { return bits_; }
  std::uint32_t sample_rate() const { return rate_; }
  // STREAMINFO's length, when it gives one.
  std::optional<std::uint64_t> total() const { return total_; }
  // Interleaved frames scaled to -1..1 (a sample divided by 2^(bits-1),
  // exactly up to 24 bits); returns the frames given, 0 at the end.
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
  // Places the frame that the last step decoded (see `held_`).
  void place();
  template <class T, class Convert>
  std::size_t take(T* out, std::size_t frames, Convert convert);

  void* decoder_ = nullptr;
  void* file_ = nullptr;  // the decoder's FILE, which it closes
  int channels_ = 0;
  int bits_ = 0;
  std::uint32_t rate_ = 0;
  std::uint32_t max_block_ = 65535;     // STREAMINFO's largest frame, in frames
  std::optional<std::uint64_t> total_;  // STREAMINFO's length, when it gives one
  std::uint64_t placed_ = 0;            // frames decoded or muted so far
  std::optional<std::uint64_t> placed_at_byte_;  // where the last placed frame ended
  bool damaged_since_frame_ = false;    // damage met since the last frame placed
  bool ended_ = false;
  // The frame the library handed on last in this step. It hands on silent
  // frames of its own for a gap before the frame that follows it in the
  // same step; those are left for `place` to judge.
  std::vector<std::int32_t> held_;
  std::uint64_t held_number_ = 0;
  bool held_numbered_ = false;  // by sample number (it always is, from libFLAC)
  bool held_shape_ = false;     // of the stream's channels and width
  bool holding_ = false;
  int writes_ = 0;          // frames handed on in this step
  bool replaying_ = false;  // taking a step again (see fill)
  std::uint64_t silence_ = 0;          // frames of silence to give before pending_
  std::vector<std::int32_t> pending_;  // interleaved, not yet read
  std::size_t pending_at_ = 0;
  std::string error_;
  Damage damage_;
};

}  // namespace dsp::flac
