#pragma once
// Ogg Vorbis streams that are damaged (a page that fails its checksum, a
// page lost), decoded through libvorbisfile and read past the damage to
// their end with the damaged stretch muted in place. The audio lost there
// is stood in for by silence of its length, placed by the granule position
// that the next whole page carries, so a damaged file keeps its length and
// its timing. The stretch the decoder laps across the gap is muted too: it
// mixes audio from both sides of the damage.
//
// Undamaged files never come here: the sound-file library reads them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/flac_read.h"

namespace dsp::vorbis {

// Whether the Ogg stream in the file (read from its start, left where it
// is) has a page that fails its checksum, stray bytes between pages or a
// page missing from its sequence.
bool damaged(int fd);

class Reader {
 public:
  // Takes the descriptor (closed in every case). Nothing when libvorbisfile
  // cannot open the stream, it is not seekable, or it has more than one
  // link.
  static std::unique_ptr<Reader> open(int fd);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int channels() const { return channels_; }
  std::uint32_t sample_rate() const { return rate_; }
  // The length the last page's granule position gives.
  std::optional<std::uint64_t> total() const { return total_; }
  // Interleaved frames; returns the frames given, 0 at the end.
  std::size_t read(float* out, std::size_t frames);
  // The library's text when it gave up, empty otherwise (damage is no error).
  const std::string& error() const { return error_; }
  const flac::Damage& damage() const { return damage_; }

 private:
  struct File;
  Reader() = default;
  // Decodes until frames are ready or the stream has ended.
  void fill();
  // Places what is held after `gap` frames of silence.
  void place_held(std::uint64_t gap);

  std::unique_ptr<File> file_;
  int channels_ = 0;
  std::uint32_t rate_ = 0;
  std::optional<std::uint64_t> total_;
  std::uint64_t placed_ = 0;   // frames ready or given so far
  // Until a page tells where its audio is (after the damage, or from the
  // start, when the first pages are lost), what is decoded is held.
  bool anchored_ = false;
  bool hole_counted_ = false;  // the library told of the damage being placed
  bool mute_next_ = false;     // the next frames decoded lap across the damage
  std::vector<float> held_;    // interleaved, not yet placed
  std::vector<float> ready_;   // interleaved, placed, not yet read
  std::size_t ready_at_ = 0;   // samples of ready_ already read
  bool ended_ = false;
  std::string error_;
  flac::Damage damage_;
};

}  // namespace dsp::vorbis
