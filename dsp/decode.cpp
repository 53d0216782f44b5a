#include "dsp/decode.h"

#include <fcntl.h>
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

// Closes a descriptor unless handed on.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Reads exactly n bytes; false on a short read or an error.
bool read_exactly(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
         static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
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

FormatReader::FormatReader(FormatReader&& o) noexcept : sf_(std::exchange(o.sf_, nullptr)), info_(std::move(o.info_)) {}

FormatReader& FormatReader::operator=(FormatReader&& o) noexcept {
  if (this != &o) {
    if (sf_) sf_close(static_cast<SNDFILE*>(sf_));
    sf_ = std::exchange(o.sf_, nullptr);
    info_ = std::move(o.info_);
  }
  return *this;
}

FormatReader::~FormatReader() {
  if (sf_) sf_close(static_cast<SNDFILE*>(sf_));
}

std::size_t FormatReader::read(float* out, std::size_t frames) {
  if (!sf_ || frames == 0) return 0;
  sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(sf_), out, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t FormatReader::read_i16(std::int16_t* out, std::size_t frames) {
  if (!sf_ || frames == 0) return 0;
  sf_count_t got = sf_readf_short(static_cast<SNDFILE*>(sf_), out, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::string FormatReader::error() const {
  if (!sf_) return {};
  SNDFILE* sf = static_cast<SNDFILE*>(sf_);
  if (sf_error(sf) == SF_ERR_NO_ERROR) return {};
  return sf_strerror(sf);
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

  // Opened by path so the library can take the extension as a hint (a damaged
  // MP3 is recognised by its name when its first frames are not).
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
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

  FormatReader reader;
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
  // Integer data comes out scaled to -1..1; float data is left as it is.
  sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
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

namespace {

// True when the first MPEG layer III frame carries a Xing, Info or VBRI frame
// with a frame count: then the decoder's length is the encoder's own count,
// not an estimate from the file's size.
bool mp3_counts_its_frames(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  FdGuard guard{fd};
  unsigned char id3[10];
  if (!read_exactly(fd, id3, 10)) return false;
  off_t start = 0;
  if (std::memcmp(id3, "ID3", 3) == 0) {
    // Its size is syncsafe: 7 bits a byte.
    start = 10 + (static_cast<off_t>(id3[6] & 0x7F) << 21 | static_cast<off_t>(id3[7] & 0x7F) << 14 |
                  static_cast<off_t>(id3[8] & 0x7F) << 7 | static_cast<off_t>(id3[9] & 0x7F));
    if (id3[5] & 0x10) start += 10;  // footer
  }
  std::array<unsigned char, 4096> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), start);
  if (got < 64) return false;
  const std::size_t n = static_cast<std::size_t>(got);
  for (std::size_t i = 0; i + 64 <= n; ++i) {
    const unsigned char* f = head.data() + i;
    if (f[0] != 0xFF || (f[1] & 0xE0) != 0xE0) continue;
    const int version = (f[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    if (version == 1 || ((f[1] >> 1) & 3) != 1) return false;  // not layer III
    const bool mono = (f[3] >> 6) == 3;
    const std::size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const unsigned char* tag = f + 4 + side;
    if ((std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0) && (be32(tag + 4) & 1u)) return true;
    return std::memcmp(f + 36, "VBRI", 4) == 0;
  }
  return false;
}

}  // namespace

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
    if (!data) return std::nullopt;
    return data->size / block;
  }
  if (!track.frames) return std::nullopt;
  if (track.container == "FLAC") return static_cast<std::uint64_t>(*track.frames);
  if (track.container == "MPEG" && mp3_counts_its_frames(path)) return static_cast<std::uint64_t>(*track.frames);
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
