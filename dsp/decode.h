#pragma once
// Audio files on disk to dsp::SampleData. Accepts WAV and AIFF (integer and
// float PCM, IMA and Microsoft ADPCM), FLAC, MP3 (MPEG audio) and Ogg Vorbis;
// everything else is refused with a sentence. Runs on worker threads, never
// on the audio thread; every function is re-entrant.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "dsp/flac_read.h"
#include "dsp/sample_data.h"
#include "dsp/vorbis_read.h"

namespace dsp::decode {

// At most this many frames per channel are kept (30 minutes at 48000 Hz).
inline constexpr std::size_t kMaxFrames = 86'400'000;

// The rates a file may declare to be read: below kMinRate is not audio
// anyone records, above kMaxRate is beyond every format listed above, so
// either is a damaged or hostile header.
inline constexpr double kMinRate = 1000.0;
inline constexpr double kMaxRate = 768000.0;

// "{path} has an unsupported sample rate ({rate} Hz)", the rate as a plain
// decimal number (an integral one without fraction digits).
std::string unsupported_rate(std::string_view path, double rate);

// How a WAV "data" chunk gives its length. A streaming writer leaves
// 0xFFFFFFFF; a recorder that never finished its header leaves 0 with the
// audio after it. Either way the file is read in whole frames to its end,
// or up to the chunks ("LIST", "id3 ", "bext", ...) that follow it from a
// frame boundary: whole ones that run exactly to its end, or a last one cut
// short by it where that cannot be audio.
enum class WavLength { Given, Streamed, Unfinished };

// What the probe knows of a file's audio track without decoding it.
struct TrackInfo {
  int channels = 0;
  int sample_rate = 0;                // 0 when unknown
  std::optional<std::int64_t> frames;  // absent when the container does not say
  std::string container;              // "WAV", "AIFF", "FLAC", "Ogg", "MPEG"
  std::string codec;                  // e.g. "PCM 24-bit", "Vorbis", "MPEG layer III"
  bool codec_supported = false;       // a decoder of this build handles it
  bool pcm16 = false;                 // 16-bit integer samples: read_i16 gives them exactly
  WavLength wav_length = WavLength::Given;
  // The length an MP3's Xing, Info or VBRI frame gives; `frames` is what
  // the stream holds, less where the file is cut short.
  std::optional<std::int64_t> header_frames;
};

// An opened, probed file positioned at its first frame. Owns the handle.
class FormatReader {
 public:
  FormatReader(FormatReader&& o) noexcept;
  FormatReader& operator=(FormatReader&& o) noexcept;
  FormatReader(const FormatReader&) = delete;
  FormatReader& operator=(const FormatReader&) = delete;
  ~FormatReader();

  const TrackInfo& track() const { return info_; }
  // Reads up to `frames` interleaved frames into out (frames * channels
  // floats, integer formats scaled to -1..1). Returns the frames read; 0 at
  // the end or on an error (see error()).
  std::size_t read(float* out, std::size_t frames);
  // The same as 16-bit integers; exact only when the track is `pcm16`,
  // whose read() gives each of them divided by 32768.
  std::size_t read_i16(std::int16_t* out, std::size_t frames);
  // The library's text for the last error, empty when there was none.
  std::string error() const;
  // What was muted where the file is damaged (FLAC frames that fail their
  // checks or are lost, Ogg Vorbis pages that do); nothing for other files.
  flac::Damage damage() const;

 private:
  friend Result<FormatReader> open_format(const std::filesystem::path& path);
  struct WavView;
  struct Mpeg;
  FormatReader();
  void* sf_ = nullptr;
  std::unique_ptr<WavView> view_;  // the bytes sf_ reads, when not the file as it is
  std::unique_ptr<Mpeg> mpeg_;     // replaces sf_ for MPEG audio that does not count its frames
  std::unique_ptr<flac::Reader> flac_;  // replaces sf_ for FLAC, read past damage
  std::unique_ptr<vorbis::Reader> vorbis_;  // replaces sf_ for damaged Ogg Vorbis
  TrackInfo info_;
};

// Hints for a large buffer about to be filled front to back, both only
// hints the kernel may decline: 2 MB pages for [data, data + bytes), and
// mapping the whole pages of that range at once instead of faulting each on
// first touch.
void ask_for_large_pages(void* data, std::size_t bytes);
void populate(void* data, std::size_t bytes);

// Opens and probes a file. A WAV whose "data" size gives no length (see
// WavLength) is read to its end in whole frames, and MPEG audio without a
// Xing, Info or VBRI frame count to its last frame: its length is found by
// scanning the whole stream; one with the count but cut short, as far as
// its whole frames go. MPEG audio damaged on the way (a frame cut
// short, stray bytes) is read past the damage to its end, without the
// bytes out of place, and its length is what it decodes to. Fails with "Cannot open {}: {}",
// unsupported_rate() for a WAV or AIFF header whose rate the library
// cannot hold (0 Hz, 2^31 Hz and above), or
// "Unsupported or corrupt audio file {}: {}".
Result<FormatReader> open_format(const std::filesystem::path& path);

// Decodes a whole file: at most the first two channels, all cut to the
// shortest and to kMaxFrames, with the WAV "smpl" root key.
Result<SampleData> decode_file(const std::filesystem::path& path);

// The decoding loop behind decode_file.
Result<SampleData> decode_track(const std::filesystem::path& path);

// True when the extension needs a decoder this build does not have
// (m4a, aac, wma, ...), compared ASCII case-insensitively.
bool is_mf_extension(const std::filesystem::path& path);

// The MIDI unity note of a ".wav"/".wave" file's "smpl" chunk when below
// 128; none otherwise. Never fails.
std::optional<std::uint8_t> read_wav_root_key(const std::filesystem::path& path);

// The rate that a WAV "fmt " or AIFF "COMM" chunk declares, read without
// the decoder library; none for other files or when it cannot be read.
std::optional<double> declared_rate(const std::filesystem::path& path);

// The length a file's header gives, in frames, which a file cut short (an
// interrupted recording) no longer holds: a WAV "data" chunk's size in whole
// PCM or float frames, an AIFF "COMM" chunk's count, FLAC's STREAMINFO, or
// the count of an MP3's Xing, Info or VBRI frame (`track` is the file's
// probe). None when the header leaves the length open (a WAV whose
// `wav_length` is not Given among them).
std::optional<std::uint64_t> declared_frames(const std::filesystem::path& path, const TrackInfo& track);

// The path helpers every file reader shares (base/files.h).
using files::display;
using files::extension;

}  // namespace dsp::decode
