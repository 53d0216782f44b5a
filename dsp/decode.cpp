#include "dsp/decode.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dsp/file_read.h"
#include "dsp/mpeg_frames.h"
#include "dsp/wav_chunks.h"

namespace dsp::decode {
namespace {

constexpr std::array<std::string_view, 15> kMfExtensions = {
    "m4a", "m4b", "mp4", "m4v", "aac", "adts", "3gp", "3g2", "wma", "asf", "wmv", "mov", "ac3", "ec3", "amr"};

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string os_error(int err) { return std::strerror(err); }

struct MajorFormat {
  int major;
  const char* name;
};
constexpr MajorFormat kContainers[] = {
    {SF_FORMAT_WAV, "WAV"}, {SF_FORMAT_WAVEX, "WAV"}, {SF_FORMAT_AIFF, "AIFF"},
    {SF_FORMAT_FLAC, "FLAC"}, {SF_FORMAT_OGG, "Ogg"},   {SF_FORMAT_MPEG, "MPEG"},
};

// The codec name and whether this build decodes it in that container.
std::pair<std::string, bool> codec_of(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int sub = format & SF_FORMAT_SUBMASK;
  const bool pcm_container = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF;
  switch (sub) {
    case SF_FORMAT_PCM_S8: return {"PCM 8-bit", pcm_container || major == SF_FORMAT_FLAC};
    case SF_FORMAT_PCM_U8: return {"PCM 8-bit unsigned", pcm_container};
    case SF_FORMAT_PCM_16: return {"PCM 16-bit", pcm_container || major == SF_FORMAT_FLAC};
    case SF_FORMAT_PCM_24: return {"PCM 24-bit", pcm_container || major == SF_FORMAT_FLAC};
    case SF_FORMAT_PCM_32: return {"PCM 32-bit", pcm_container};
    case SF_FORMAT_FLOAT: return {"float 32-bit", pcm_container};
    case SF_FORMAT_DOUBLE: return {"float 64-bit", pcm_container};
    case SF_FORMAT_IMA_ADPCM: return {"IMA ADPCM", pcm_container};
    case SF_FORMAT_MS_ADPCM: return {"Microsoft ADPCM", pcm_container};
    case SF_FORMAT_VORBIS: return {"Vorbis", major == SF_FORMAT_OGG};
    case SF_FORMAT_MPEG_LAYER_I: return {"MPEG layer I", major == SF_FORMAT_MPEG};
    case SF_FORMAT_MPEG_LAYER_II: return {"MPEG layer II", major == SF_FORMAT_MPEG};
    case SF_FORMAT_MPEG_LAYER_III: return {"MPEG layer III", major == SF_FORMAT_MPEG};
    default: break;
  }
  SF_FORMAT_INFO fi{};
  fi.format = sub;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return {fi.name, false};
  return {fmt::format("codec 0x{:04x}", sub), false};
}

std::string major_name(int format) {
  SF_FORMAT_INFO fi{};
  fi.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
  return fmt::format("format 0x{:06x}", fi.format);
}

// Walks one channel of interleaved frames.
struct Strided {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = const float&;
  const float* p;
  std::size_t step;
  reference operator*() const { return *p; }
  reference operator[](difference_type i) const { return p[i * static_cast<difference_type>(step)]; }
  Strided& operator++() {
    p += step;
    return *this;
  }
  Strided operator++(int) {
    Strided t = *this;
    p += step;
    return t;
  }
  Strided& operator--() {
    p -= step;
    return *this;
  }
  Strided operator--(int) {
    Strided t = *this;
    p -= step;
    return t;
  }
  Strided& operator+=(difference_type n) {
    p += n * static_cast<difference_type>(step);
    return *this;
  }
  Strided& operator-=(difference_type n) {
    p -= n * static_cast<difference_type>(step);
    return *this;
  }
  friend Strided operator+(Strided a, difference_type n) { return a += n; }
  friend Strided operator+(difference_type n, Strided a) { return a += n; }
  friend Strided operator-(Strided a, difference_type n) { return a -= n; }
  friend difference_type operator-(const Strided& a, const Strided& b) {
    return (a.p - b.p) / static_cast<difference_type>(a.step);
  }
  friend bool operator==(const Strided& a, const Strided& b) { return a.p == b.p; }
  friend auto operator<=>(const Strided& a, const Strided& b) { return a.p <=> b.p; }
};

// libFLAC's reader of a file that starts as a FLAC stream ("fLaC", or an
// ID3v2 tag before it), read from its start; nothing for any other file.
std::unique_ptr<flac::Reader> flac_of_any_width(FdGuard& guard) {
  unsigned char magic[4];
  if (::pread(guard.fd, magic, 4, 0) != 4) return nullptr;
  if (std::memcmp(magic, "fLaC", 4) != 0 && std::memcmp(magic, "ID3", 3) != 0) return nullptr;
  const int fd = ::dup(guard.fd);
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return flac::Reader::open(fd);
}

}  // namespace

// Most of a long decode's time went to the first touch of each 4 KB page of
// the result; on 2 MB pages there are 512 times fewer faults. Only a hint:
// the kernel may decline.
void ask_for_large_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Where each page's first touch is costly (it is very much so in virtual
// machines), one call that maps a range up front is far cheaper than a
// fault per page. Only a hint: kernels before 5.14 decline it. Ranges are
// cut to whole pages inside [data, data + bytes).
void populate(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr int kPopulate = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulate = 23;
#endif
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, kPopulate);
}

bool is_mf_extension(const std::filesystem::path& path) {
  auto ext = extension(path);
  if (!ext) return false;
  const std::string low = lower_ascii(*ext);
  return std::find(kMfExtensions.begin(), kMfExtensions.end(), low) != kMfExtensions.end();
}

// ---- FormatReader --------------------------------------------------------

// A WAV file as the library is to see it: cut after the last whole block,
// with its "data" and RIFF sizes saying so.
struct FormatReader::WavView {
  int fd = -1;
  sf_count_t length = 0;
  sf_count_t pos = 0;
  std::uint32_t riff_size = 0;
  off_t data_size_at = 0;
  std::uint32_t data_size = 0;

  WavView(int file, const UnsizedData& d)
      : fd(file),
        length(static_cast<sf_count_t>(d.size_at) + 4 + d.size),
        riff_size(static_cast<std::uint32_t>(std::min<sf_count_t>(length - 8, 0xFFFFFFFF))),
        data_size_at(d.size_at),
        data_size(d.size) {}
  WavView(const WavView&) = delete;
  WavView& operator=(const WavView&) = delete;
  ~WavView() { ::close(fd); }

  static sf_count_t get_length(void* self) { return static_cast<WavView*>(self)->length; }
  static sf_count_t tell(void* self) { return static_cast<WavView*>(self)->pos; }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* v = static_cast<WavView*>(self);
    const sf_count_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v->pos : v->length;
    if (from + offset < 0) return -1;
    v->pos = from + offset;
    return v->pos;
  }
  static sf_count_t read(void* out, sf_count_t count, void* self) {
    auto* v = static_cast<WavView*>(self);
    if (count <= 0 || v->pos >= v->length) return 0;
    count = std::min(count, v->length - v->pos);
    auto* p = static_cast<unsigned char*>(out);
    sf_count_t got = 0;
    while (got < count) {
      ssize_t r = ::pread(v->fd, p + got, static_cast<std::size_t>(count - got), static_cast<off_t>(v->pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    const std::pair<sf_count_t, std::uint32_t> patches[] = {{4, v->riff_size}, {v->data_size_at, v->data_size}};
    for (const auto& [at, value] : patches) {
      for (int i = 0; i < 4; ++i) {
        const sf_count_t k = at + i - v->pos;
        if (k >= 0 && k < got) p[k] = static_cast<unsigned char>(value >> (8 * i));
      }
    }
    v->pos += got;
    return got;
  }
  static inline SF_VIRTUAL_IO io{&get_length, &seek, &read, &write, &tell};
};

// MPEG audio through libmpg123 as the sound-file library decodes it (float
// output at the stream's own rate, gapless), but up to the stream's end:
// the sound-file library stops at a length it estimated from the first
// frame's bitrate, which a VBR file without a frame count outlasts.
struct FormatReader::Mpeg {
  int fd = -1;
  mpg123_handle* mh = nullptr;
  long rate = 0;
  int channels = 0;
  std::optional<std::int64_t> frames;
  bool counts_frames = false;  // the first frame is a Xing, Info or VBRI one
  std::optional<std::int64_t> limit;
  std::int64_t given = 0;
  bool ended = false;
  std::string error;

  Mpeg() = default;
  Mpeg(const Mpeg&) = delete;
  Mpeg& operator=(const Mpeg&) = delete;
  ~Mpeg() {
    if (mh) {
      mpg123_close(mh);
      mpg123_delete(mh);
    }
    if (fd >= 0) ::close(fd);
  }

  // The stretches of the file the library is to see, when not all of it.
  std::optional<MpegStretches> only;
  off_t pos = 0;  // in the stretches, end to end
  off_t length = 0;

  static ssize_t read_only(void* self, void* out, std::size_t count) {
    auto* m = static_cast<Mpeg*>(self);
    auto* p = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    off_t start = 0;
    for (const auto& [from, to] : m->only->kept) {
      const off_t span = to - from;
      if (got < count && m->pos < start + span) {
        const off_t skip = m->pos - start;
        const auto take = static_cast<std::size_t>(std::min<off_t>(span - skip, static_cast<off_t>(count - got)));
        if (!pread_exactly(m->fd, p + got, take, from + skip)) return got > 0 ? static_cast<ssize_t>(got) : -1;
        for (const auto& mute : m->only->muted) {
          const off_t lo = std::max(mute.from, from + skip), hi = std::min(mute.to, from + skip + off_t(take));
          for (off_t q = lo; q < hi; ++q) {
            const auto bit = static_cast<unsigned>(q - mute.from) * 8;
            const unsigned keep = mute.keep_bits > bit ? std::min(mute.keep_bits - bit, 8u) : 0;
            p[got + static_cast<std::size_t>(q - from - skip)] &= static_cast<unsigned char>(0xFF00u >> keep);
          }
        }
        got += take;
        m->pos += static_cast<off_t>(take);
      }
      start += span;
    }
    return static_cast<ssize_t>(got);
  }
  static off_t seek_only(void* self, off_t offset, int whence) {
    auto* m = static_cast<Mpeg*>(self);
    const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->length;
    if (base + offset < 0) return -1;
    m->pos = std::min(base + offset, m->length);
    return m->pos;
  }

  // Takes the descriptor; false when the library cannot read the stream.
  // With `stretches`, only those are read and frames left out are not
  // counted.
  bool open(int file, std::optional<MpegStretches> stretches = std::nullopt) {
    fd = file;
    only = std::move(stretches);
    int err = MPG123_OK;
    mh = mpg123_new(nullptr, &err);
    if (!mh) return false;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_GAPLESS, 0.0);
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    mpg123_format_none(mh);
    for (std::size_t i = 0; i < count; ++i) {
      mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    int encoding = 0;
    bool opened = false;
    if (only) {
      for (const auto& [from, to] : only->kept) length += to - from;
      opened = mpg123_replace_reader_handle(mh, &read_only, &seek_only, nullptr) == MPG123_OK &&
               mpg123_open_handle(mh, this) == MPG123_OK;
    } else {
      opened = mpg123_open_fd(mh, fd) == MPG123_OK;
    }
    if (!opened || mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK ||
        encoding != MPG123_ENC_FLOAT_32 || channels <= 0 || rate <= 0) {
      return false;
    }
    // Where the stream counts its frames and some are left out, the length
    // is what the frames kept give, less the start the library cuts; its
    // scan would drop the gapless cuts for a count that does not match.
    const off_t counted = mpg123_length(mh);
    long delay = -1, decoder_delay = -1;
    double unused = 0;
    if (only && counted > 0 && only->frames > 1 &&
        mpg123_getstate(mh, MPG123_ENC_DELAY, &delay, &unused) == MPG123_OK &&
        mpg123_getstate(mh, MPG123_DEC_DELAY, &decoder_delay, &unused) == MPG123_OK && delay >= 0 &&
        decoder_delay >= 0 && counts_frames) {
      const auto kept = static_cast<off_t>((only->frames - 1) * only->samples) - delay - decoder_delay;
      frames = std::max<off_t>(0, std::min(counted, kept));
      limit = *frames;  // frames past the count (another stream's) are not read
      return true;
    }
    // The whole stream's frame headers: the exact length, where the file
    // holds no count of its own.
    if (mpg123_scan(mh) == MPG123_OK) {
      const off_t n = mpg123_length(mh);
      if (n > 0) frames = n;
    }
    return true;
  }

  std::size_t read(float* out, std::size_t want) {
    if (limit) {
      want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), *limit - given));
      const std::size_t got = read_stream(out, want);
      given += static_cast<std::int64_t>(got);
      return got;
    }
    return read_stream(out, want);
  }

  std::size_t read_stream(float* out, std::size_t want) {
    const std::size_t frame_bytes = static_cast<std::size_t>(channels) * sizeof(float);
    std::size_t have = 0;
    int idle = 0;
    while (have < want && !ended) {
      std::size_t done = 0;
      const int r = mpg123_read(mh, reinterpret_cast<unsigned char*>(out + have * static_cast<std::size_t>(channels)),
                                (want - have) * frame_bytes, &done);
      have += done / frame_bytes;
      if (r == MPG123_OK || r == MPG123_NEW_FORMAT) {
        idle = done == 0 ? idle + 1 : 0;
        long now_rate = 0;
        int now_channels = 0, encoding = 0;
        // A stream that changes its format part way is read up to the change.
        if (r == MPG123_NEW_FORMAT && (mpg123_getformat(mh, &now_rate, &now_channels, &encoding) != MPG123_OK ||
                                       now_rate != rate || now_channels != channels)) {
          ended = true;
        }
        if (idle > 64) ended = true;
        continue;
      }
      if (r != MPG123_DONE) error = mpg123_strerror(mh);
      ended = true;
    }
    return have;
  }
};

FormatReader::FormatReader() = default;

FormatReader::FormatReader(FormatReader&& o) noexcept
    : sf_(std::exchange(o.sf_, nullptr)),
      view_(std::move(o.view_)),
      mpeg_(std::move(o.mpeg_)),
      flac_(std::move(o.flac_)),
      vorbis_(std::move(o.vorbis_)),
      info_(std::move(o.info_)) {}

FormatReader& FormatReader::operator=(FormatReader&& o) noexcept {
  if (this != &o) {
    if (sf_) sf_close(static_cast<SNDFILE*>(sf_));
    sf_ = std::exchange(o.sf_, nullptr);
    view_ = std::move(o.view_);
    mpeg_ = std::move(o.mpeg_);
    flac_ = std::move(o.flac_);
    vorbis_ = std::move(o.vorbis_);
    info_ = std::move(o.info_);
  }
  return *this;
}

FormatReader::~FormatReader() {
  if (sf_) sf_close(static_cast<SNDFILE*>(sf_));
}

std::size_t FormatReader::read(float* out, std::size_t frames) {
  if (frames == 0) return 0;
  if (mpeg_) return mpeg_->read(out, frames);
  if (flac_) return flac_->read(out, frames);
  if (vorbis_) return vorbis_->read(out, frames);
  if (!sf_) return 0;
  sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(sf_), out, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

namespace {

// Through floats, a stretch at a time, as the sound-file library does.
template <class Reader>
std::size_t floats_to_i16(Reader& reader, std::size_t ch, std::int16_t* out, std::size_t frames) {
  std::vector<float> buf(4096 * ch);
  std::size_t have = 0;
  while (have < frames) {
    const std::size_t got = reader.read(buf.data(), std::min<std::size_t>(frames - have, 4096));
    for (std::size_t i = 0; i < got * ch; ++i) {
      const float v = std::clamp(buf[i] * 32768.0f, -32768.0f, 32767.0f);
      out[have * ch + i] = static_cast<std::int16_t>(std::lrint(v));
    }
    if (got == 0) break;
    have += got;
  }
  return have;
}

}  // namespace

std::size_t FormatReader::read_i16(std::int16_t* out, std::size_t frames) {
  if (frames == 0) return 0;
  if (mpeg_) return floats_to_i16(*mpeg_, static_cast<std::size_t>(mpeg_->channels), out, frames);
  if (flac_) return flac_->read_i16(out, frames);
  if (vorbis_) return floats_to_i16(*vorbis_, static_cast<std::size_t>(vorbis_->channels()), out, frames);
  if (!sf_) return 0;
  sf_count_t got = sf_readf_short(static_cast<SNDFILE*>(sf_), out, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::string FormatReader::error() const {
  if (mpeg_) return mpeg_->error;
  if (flac_) return flac_->error();
  if (vorbis_) return vorbis_->error();
  if (!sf_) return {};
  SNDFILE* sf = static_cast<SNDFILE*>(sf_);
  if (sf_error(sf) == SF_ERR_NO_ERROR) return {};
  return sf_strerror(sf);
}

flac::Damage FormatReader::damage() const {
  if (flac_) return flac_->damage();
  if (vorbis_) return vorbis_->damage();
  return {};
}

Result<FormatReader> open_format(const std::filesystem::path& path) {
  const std::string shown = display(path);
  // Non-blocking so a FIFO given as a sample cannot hang a worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{fmt::format("Cannot open {}: {}", shown, os_error(errno))};
  FdGuard guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{fmt::format("Cannot open {}: {}", shown, os_error(errno))};
  if (S_ISDIR(st.st_mode)) return Error{fmt::format("Cannot open {}: {}", shown, os_error(EISDIR))};
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("Cannot open {}: not a regular file", shown)};

  FormatReader reader;
  SF_INFO info{};
  SNDFILE* sf = nullptr;
  const auto unsized = unsized_data(fd, st.st_size);
  if (unsized) {
    reader.view_ = std::make_unique<FormatReader::WavView>(guard.release(), *unsized);
    sf = sf_open_virtual(&FormatReader::WavView::io, SFM_READ, &info, reader.view_.get());
  } else {
    // Opened by path so the library can take the extension as a hint (a
    // damaged MP3 is recognised by its name when its first frames are not).
    sf = sf_open(path.c_str(), SFM_READ, &info);
  }
  if (!sf && !unsized) {
    // The sound-file library reads FLAC of 8, 16 and 24 bits only; libFLAC
    // reads every width the format has.
    if (auto flac = flac_of_any_width(guard)) {
      reader.info_.container = "FLAC";
      reader.info_.channels = flac->channels();
      reader.info_.sample_rate = static_cast<int>(std::min<std::uint32_t>(flac->sample_rate(), INT32_MAX));
      if (flac->total() && *flac->total() < static_cast<std::uint64_t>(SF_COUNT_MAX))
        reader.info_.frames = static_cast<std::int64_t>(*flac->total());
      reader.info_.codec = fmt::format("PCM {}-bit", flac->bits());
      reader.info_.codec_supported = true;
      reader.info_.pcm16 = flac->bits() == 16;
      reader.flac_ = std::move(flac);
      return reader;
    }
  }
  if (!sf) {
    // The library keeps the rate in an int and refuses a header whose rate
    // does not fit with a text that reads like an internal fault.
    const std::string why = sf_strerror(nullptr);
    if (auto rate = declared_rate(path); rate && !(*rate >= 1.0 && *rate <= 2147483647.0)) {
      return Error{unsupported_rate(shown, *rate)};
    }
    // The library says this of a file named ".mp3" whose bytes are no MPEG
    // audio; the file was opened above, so it is there and regular.
    if (why.starts_with("File does not exist or is not a regular file")) {
      return Error{fmt::format("Unsupported or corrupt audio file {}: it cannot be decoded as audio", shown)};
    }
    return Error{fmt::format("Unsupported or corrupt audio file {}: {}", shown, why)};
  }

  reader.sf_ = sf;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const MajorFormat* container = nullptr;
  for (const auto& c : kContainers) {
    if (c.major == major) container = &c;
  }
  if (!container) {
    return Error{fmt::format("Unsupported or corrupt audio file {}: {} files are not supported", shown,
                             major_name(info.format))};
  }
  reader.info_.container = container->name;
  reader.info_.channels = info.channels;
  reader.info_.sample_rate = info.samplerate > 0 ? info.samplerate : 0;
  if (info.frames > 0 && info.frames < SF_COUNT_MAX) reader.info_.frames = info.frames;
  auto [codec, supported] = codec_of(info.format);
  reader.info_.codec = std::move(codec);
  reader.info_.codec_supported = supported;
  reader.info_.pcm16 = supported && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  if (unsized) reader.info_.wav_length = unsized->kind;
  // Integer data comes out scaled to -1..1; float data is left as it is.
  sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  const auto count = major == SF_FORMAT_MPEG && supported ? mp3_frame_count(path) : std::nullopt;
  const bool counted = count.has_value();
  if (counted && reader.info_.frames) reader.info_.header_frames = reader.info_.frames;
  // A damaged stream is read past the damage: frames out of place are left
  // out (the libraries stop at the first, or read junk as frames of
  // another rate). A stream cut short is read as far as it goes, and its
  // length is that, not its count.
  auto stretches = major == SF_FORMAT_MPEG && supported ? damaged_mpeg(guard.fd, st.st_size, count) : std::nullopt;
  if (major == SF_FORMAT_MPEG && supported && (!counted || stretches)) {
    // Where libmpg123 cannot take the stream, the sound-file library's own
    // reading stays.
    auto mpeg = std::make_unique<FormatReader::Mpeg>();
    mpeg->counts_frames = counted;
    if (mpeg->open(guard.release(), std::move(stretches))) {
      sf_close(sf);
      reader.sf_ = nullptr;
      reader.info_.channels = mpeg->channels;
      reader.info_.sample_rate = static_cast<int>(mpeg->rate);
      reader.info_.frames = mpeg->frames;
      reader.mpeg_ = std::move(mpeg);
    }
  }
  // The sound-file library stops at the first damaged FLAC frame; libFLAC
  // itself reads past it. The probe above stays: it decides what the file is.
  if (major == SF_FORMAT_FLAC && supported && !unsized) {
    auto flac = ::lseek(guard.fd, 0, SEEK_SET) == 0 ? flac::Reader::open(guard.release()) : nullptr;
    if (flac && flac->channels() == reader.info_.channels) {
      sf_close(sf);
      reader.sf_ = nullptr;
      reader.flac_ = std::move(flac);
    }
  }
  // The sound-file library drops a damaged Ogg page and plays all after
  // it early; libvorbisfile places what follows by its granule position.
  if (major == SF_FORMAT_OGG && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS && !unsized &&
      vorbis::damaged(guard.fd)) {
    auto vorbis = vorbis::Reader::open(guard.release());
    if (vorbis && vorbis->channels() == reader.info_.channels) {
      sf_close(sf);
      reader.sf_ = nullptr;
      reader.info_.sample_rate = static_cast<int>(std::min<std::uint32_t>(vorbis->sample_rate(), INT32_MAX));
      if (vorbis->total() && *vorbis->total() < static_cast<std::uint64_t>(SF_COUNT_MAX))
        reader.info_.frames = static_cast<std::int64_t>(*vorbis->total());
      reader.vorbis_ = std::move(vorbis);
    }
  }
  return reader;
}

// ---- decoding ------------------------------------------------------------

Result<SampleData> decode_file(const std::filesystem::path& path) {
  if (is_mf_extension(path)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      auto probe = open_format(path);
      if (!probe) {
        return Error{fmt::format(
            "Unsupported audio file {}: .{} files need Windows Media Foundation, which this build doesn't include",
            display(path), extension(path).value_or(""))};
      }
      // A file that only carries such a name but is in a format we read
      // decodes like any other.
    }
  }
  return decode_track(path);
}

Result<SampleData> decode_track(const std::filesystem::path& path) {
  auto opened = open_format(path);
  if (!opened) return Error{opened.error()};
  FormatReader& reader = *opened;
  const std::string shown = display(path);
  const TrackInfo& track = reader.track();
  if (track.channels <= 0) return Error{fmt::format("No audio track in {}", shown)};
  if (!track.codec_supported) {
    return Error{fmt::format("No decoder for {}: unsupported codec {}", shown, track.codec)};
  }

  const std::size_t in_ch = static_cast<std::size_t>(track.channels);
  const std::size_t keep = std::min<std::size_t>(in_ch, 2);
  std::vector<std::vector<float>> channels(keep);
  if (track.frames) {
    // Containers may overstate (a truncated WAV); the vectors only grow as far as the data goes.
    const std::size_t expect = std::min<std::size_t>(static_cast<std::size_t>(*track.frames), kMaxFrames);
    for (auto& c : channels) {
      c.reserve(expect);
      ask_for_large_pages(c.data(), c.capacity() * sizeof(float));
    }
  }

  constexpr std::size_t kChunk = 16384;
  // The reserved storage is mapped a stretch ahead of the data, never much
  // beyond it: a header that overstates the length costs no memory.
  constexpr std::size_t kAhead = std::size_t{1} << 21;  // frames (8 MB a channel)
  std::size_t mapped = 0;
  std::vector<float> buf(kChunk * in_ch);
  std::size_t have = 0;
  while (have < kMaxFrames) {
    const std::size_t want = std::min(kChunk, kMaxFrames - have);
    const std::size_t got = reader.read(buf.data(), want);
    if (got == 0) {
      std::string err = reader.error();
      if (!err.empty() && have == 0) return Error{fmt::format("Failed to read {}: {}", shown, err)};
      break;
    }
    if (have + got > mapped && keep > 0 && channels[0].capacity() > mapped) {
      const std::size_t upto = std::min(channels[0].capacity(), have + got + kAhead);
      for (auto& c : channels) populate(c.data() + mapped, (upto - mapped) * sizeof(float));
      mapped = upto;
    }
    for (std::size_t c = 0; c < keep; ++c) {
      // Appended straight from the interleaved buffer: no zero-fill first.
      const float* s = buf.data() + c;
      channels[c].insert(channels[c].end(), Strided{s, in_ch}, Strided{s + got * in_ch, in_ch});
    }
    have += got;
  }

  if (have == 0 || track.sample_rate <= 0) return Error{fmt::format("{} contains no decodable audio", shown)};
  for (auto& c : channels) c.shrink_to_fit();

  SampleData out;
  out.channels = std::move(channels);
  out.sample_rate = static_cast<float>(track.sample_rate);
  out.root_key = read_wav_root_key(path);
  return out;
}

// ---- declared rate ---------------------------------------------------------

std::string unsupported_rate(std::string_view path, double rate) {
  return fmt::format("{} has an unsupported sample rate ({} Hz)", path, rate);
}

namespace {

// The start of the first chunk named `wav_id` in a RIFF WAVE file, or named
// `aiff_id` in a FORM AIFF/AIFC file (when one is given), looked for among
// the first 64 chunks: its declared size and the first `wav_bytes` or
// `aiff_bytes` bytes of its body (at most 32). Nothing when there is none
// or it cannot be read.
struct ChunkHead {
  bool aiff = false;
  std::uint32_t size = 0;
  std::array<unsigned char, 32> bytes{};
};

std::optional<ChunkHead> find_chunk(const std::filesystem::path& path, const char* wav_id, std::size_t wav_bytes,
                                    const char* aiff_id = nullptr, std::size_t aiff_bytes = 0) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FdGuard guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char head[12];
  if (!read_exactly(fd, head, 12)) return std::nullopt;
  ChunkHead found;
  const bool wav = std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
  found.aiff = aiff_id && std::memcmp(head, "FORM", 4) == 0 &&
               (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0);
  if (!wav && !found.aiff) return std::nullopt;
  const char* id = wav ? wav_id : aiff_id;
  const std::size_t n = std::min(wav ? wav_bytes : aiff_bytes, found.bytes.size());
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char ch[8];
    if (!read_exactly(fd, ch, 8)) return std::nullopt;
    found.size = wav ? le32(ch + 4) : be32(ch + 4);
    if (std::memcmp(ch, id, 4) == 0) {
      if (!read_exactly(fd, found.bytes.data(), n)) return std::nullopt;
      return found;
    }
    // Skip the body and its pad byte; a seek past the end shows as a short read next.
    const off_t skip = static_cast<off_t>(found.size) + static_cast<off_t>(found.size & 1u);
    if (::lseek(fd, skip, SEEK_CUR) < 0) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> declared_rate(const std::filesystem::path& path) {
  // WAV: format tag, channels, then the rate. AIFF: channels, frames, bits,
  // then the rate as an 80-bit extended float.
  auto c = find_chunk(path, "fmt ", 8, "COMM", 18);
  if (!c || c->size < (c->aiff ? 18u : 8u)) return std::nullopt;
  if (!c->aiff) return static_cast<double>(le32(c->bytes.data() + 4));
  const unsigned char* x = c->bytes.data() + 8;
  const int exponent = ((x[0] & 0x7F) << 8) | x[1];
  std::uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = mantissa << 8 | x[i];
  if (exponent == 0x7FFF) return std::numeric_limits<double>::quiet_NaN();
  const double magnitude = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  return (x[0] & 0x80) ? -magnitude : magnitude;
}

// ---- declared length -------------------------------------------------------

std::optional<std::uint64_t> declared_frames(const std::filesystem::path& path, const TrackInfo& track) {
  if (track.container == "WAV" || track.container == "AIFF") {
    // WAV: format tag, channels, rate, byte rate, then the frame's size.
    // AIFF: channels, then the frame count.
    auto c = find_chunk(path, "fmt ", 14, "COMM", 6);
    if (!c || c->size < (c->aiff ? 6u : 14u)) return std::nullopt;
    if (c->aiff) return be32(c->bytes.data() + 2);
    const unsigned tag = static_cast<unsigned>(c->bytes[0]) | static_cast<unsigned>(c->bytes[1]) << 8;
    const unsigned block = static_cast<unsigned>(c->bytes[12]) | static_cast<unsigned>(c->bytes[13]) << 8;
    // Compressed formats hold frames in blocks of their own.
    if ((tag != 1 && tag != 3 && tag != 0xFFFE) || block == 0) return std::nullopt;
    auto data = find_chunk(path, "data", 0);
    if (!data || data->size == 0xFFFFFFFFu || track.wav_length != WavLength::Given) return std::nullopt;
    return data->size / block;
  }
  if (track.container == "MPEG" && track.header_frames && mp3_counts_its_frames(path)) {
    return static_cast<std::uint64_t>(*track.header_frames);
  }
  if (!track.frames) return std::nullopt;
  if (track.container == "FLAC") return static_cast<std::uint64_t>(*track.frames);
  return std::nullopt;
}

// ---- WAV "smpl" root key -------------------------------------------------

std::optional<std::uint8_t> read_wav_root_key(const std::filesystem::path& path) {
  auto ext = extension(path);
  if (!ext) return std::nullopt;
  const std::string low = lower_ascii(*ext);
  if (low != "wav" && low != "wave") return std::nullopt;
  auto smpl = find_chunk(path, "smpl", 16);
  if (!smpl) return std::nullopt;
  const std::uint32_t note = le32(smpl->bytes.data() + 12);
  if (note < 128) return static_cast<std::uint8_t>(note);
  return std::nullopt;
}

}  // namespace dsp::decode
