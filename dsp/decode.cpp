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

// Reads exactly n bytes at offset at; false on a short read or an error.
bool pread_exactly(int fd, unsigned char* p, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    at += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A WAV "data" chunk whose size gives no length, and the size it has: the
// whole blocks from its body to the end of the file.
struct UnsizedData {
  off_t size_at = 0;  // the chunk's size field
  std::uint32_t size = 0;
  WavLength kind = WavLength::Given;
};

// True when [at, end) holds only whole chunks with printable ids, as what
// follows an empty "data" chunk in a finished file does. The last pad byte
// may be missing.
bool only_chunks(int fd, off_t at, off_t end) {
  for (int n = 0; n < 64 && at < end; ++n) {
    unsigned char h[8];
    if (end - at < 8 || !pread_exactly(fd, h, 8, at)) return false;
    for (int i = 0; i < 4; ++i) {
      if (h[i] < 0x20 || h[i] > 0x7E) return false;
    }
    const std::uint32_t size = le32(h + 4);
    at += 8 + static_cast<off_t>(size);
    if (at == end) return true;
    at += static_cast<off_t>(size & 1u);
  }
  return at == end;
}

// Chunks a recorder or tagger writes after the audio.
constexpr std::array<std::string_view, 24> kTrailingChunks = {
    "LIST", "id3 ", "ID3 ", "bext", "iXML", "cue ", "smpl", "inst", "acid", "JUNK", "junk", "PAD ",
    "FLLR", "fact", "cart", "axml", "umid", "levl", "plst", "DISP", "_PMX", "chna", "ResU", "SyLp"};

bool is_id(const unsigned char* id, std::string_view k) { return std::memcmp(id, k.data(), 4) == 0; }

bool printable(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// The first bytes of a chunk of a known kind cut short by the end of the
// file, `body` being what is left of it (`size` was declared), have the form
// its kind gives them: a list's type and sub-chunk ids in text, an ID3 tag's
// own header, XML, a broadcast description in text, padding in zeros, or the
// fixed size of a binary kind. Samples can spell any chunk id, so a cut
// chunk ends audio only with this further sign.
bool cut_chunk_has_its_form(const unsigned char* id, std::uint32_t size, const unsigned char* body, std::size_t n) {
  if (is_id(id, "LIST")) {
    if (n < 4 || !printable(body, 4)) return false;
    // Sub-chunks: ids in text, each within the list; the last may be cut.
    for (std::size_t at = 4; at + 4 <= n;) {
      if (!printable(body + at, 4)) return false;
      if (at + 8 > n) break;
      at += 8 + std::size_t{le32(body + at + 4)};
      at += at & 1u;
    }
    return true;
  }
  if (is_id(id, "id3 ") || is_id(id, "ID3 ")) return n >= 4 && std::memcmp(body, "ID3", 3) == 0 && body[3] >= 2 && body[3] <= 4;
  if (is_id(id, "iXML") || is_id(id, "axml") || is_id(id, "_PMX")) {
    std::size_t at = 0;
    if (n >= 3 && std::memcmp(body, "\xEF\xBB\xBF", 3) == 0) at = 3;
    while (at < n && (body[at] == ' ' || body[at] == '\n' || body[at] == '\r' || body[at] == '\t')) ++at;
    return at < n && body[at] == '<';
  }
  if (is_id(id, "bext")) {
    // The description: 256 bytes of text, padded with zeros.
    const std::size_t k = std::min<std::size_t>(n, 256);
    return k >= 4 && std::all_of(body, body + k, [](unsigned char c) { return c == 0 || c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F); });
  }
  if (is_id(id, "cart")) return n >= 4 && printable(body, 4);
  if (is_id(id, "JUNK") || is_id(id, "junk") || is_id(id, "PAD ") || is_id(id, "FLLR")) {
    return n >= 4 && std::all_of(body, body + n, [](unsigned char c) { return c == 0; });
  }
  // Binary kinds of fixed layout: their sizes.
  if (is_id(id, "fact")) return size == 4;
  if (is_id(id, "inst")) return size == 7;
  if (is_id(id, "acid")) return size == 24;
  if (is_id(id, "umid")) return size == 24 || size == 64;
  if (is_id(id, "smpl")) return size >= 36 && (size - 36) % 24 == 0 && size <= 36 + 24 * 4096;
  if (is_id(id, "cue ")) return size >= 4 && (size - 4) % 24 == 0 && size <= 4 + 24 * 65536;
  if (is_id(id, "plst")) return size >= 4 && (size - 4) % 12 == 0 && size <= 4 + 12 * 65536;
  return false;
}

// True when bytes[at, size) holds no audio, only chunks: a chain of whole
// chunks with ids in text running exactly to the end (the last pad byte may
// be missing), whatever the ids; or such a chain whose last chunk runs past
// the end (a file cut inside its metadata), of a known kind whose bytes have
// its form (cut_chunk_has_its_form). Samples of any form can spell an id and
// a size past the end: a float fading through 1e-14 reads "qbB(", so the
// value of a sample never tells.
bool only_trailing_chunks(const std::vector<unsigned char>& bytes, std::size_t at) {
  for (int n = 0; n < 64 && at + 8 <= bytes.size(); ++n) {
    const unsigned char* id = bytes.data() + at;
    if (!printable(id, 4)) return false;
    const std::uint32_t size = le32(id + 4);
    const std::uint64_t next = at + 8 + std::uint64_t{size};
    if (next > bytes.size()) {
      return std::any_of(kTrailingChunks.begin(), kTrailingChunks.end(), [&](std::string_view k) { return is_id(id, k); }) &&
             cut_chunk_has_its_form(id, size, id + 8, bytes.size() - at - 8);
    }
    if (next == bytes.size()) return true;
    at = static_cast<std::size_t>(next + (next - at) % 2);
    if (at == bytes.size()) return true;
  }
  return false;
}

// Where the audio of a "data" chunk that gives no size ends: at the first
// frame boundary from which only chunks follow (only_trailing_chunks: the
// metadata a recorder writes after the audio without patching the size),
// else at the end. Such chunks are looked for in the last 16 MB.
off_t unsized_audio_end(int fd, off_t body, off_t file_size, unsigned block) {
  constexpr off_t kTail = off_t{16} << 20;
  off_t from = std::max(body, file_size - kTail);
  from = body + (from - body + block - 1) / block * block;
  if (file_size - from < 8) return file_size;
  std::vector<unsigned char> tail(static_cast<std::size_t>(file_size - from));
  if (!pread_exactly(fd, tail.data(), tail.size(), from)) return file_size;
  for (std::size_t at = 0; at + 8 <= tail.size(); at += block) {
    if (only_trailing_chunks(tail, at)) return from + static_cast<off_t>(at);
  }
  return file_size;
}

// Looks among the first 64 chunks of a RIFF WAVE file for a "data" chunk
// sized 0xFFFFFFFF (a streaming writer's "unknown"), or 0 followed by more
// than whole chunks (a recording whose header was never finished), behind a
// "fmt " chunk that gives the block size. None for any other file.
std::optional<UnsizedData> unsized_data(int fd, off_t file_size) {
  unsigned char head[12];
  if (!pread_exactly(fd, head, 12, 0) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  off_t at = 12;
  unsigned block = 0;  // bytes a frame
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char ch[8];
    if (!pread_exactly(fd, ch, 8, at)) return std::nullopt;
    const std::uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0 && size >= 14) {
      unsigned char f[14] = {};
      if (!pread_exactly(fd, f, sizeof f, at + 8)) return std::nullopt;
      block = static_cast<unsigned>(f[12]) | static_cast<unsigned>(f[13]) << 8;
    }
    if (std::memcmp(ch, "data", 4) == 0) {
      const off_t body = at + 8;
      if (block == 0 || file_size - body < static_cast<off_t>(block)) return std::nullopt;
      WavLength kind = WavLength::Given;
      if (size == 0xFFFFFFFFu) {
        kind = WavLength::Streamed;
      } else if (size == 0 && !only_chunks(fd, body, file_size)) {
        kind = WavLength::Unfinished;
      } else {
        return std::nullopt;
      }
      const auto rest = static_cast<std::uint64_t>(unsized_audio_end(fd, body, file_size, block) - body);
      // No size says more than 4 GB; the frame limit comes long before for
      // all but the widest frames.
      const std::uint64_t shown = std::min<std::uint64_t>(rest, 0xFFFFFFFFu) / block * block;
      return UnsizedData{at + 4, static_cast<std::uint32_t>(shown), kind};
    }
    at += 8 + static_cast<off_t>(size) + static_cast<off_t>(size & 1u);
  }
  return std::nullopt;
}

// The frame count of a Xing, Info or VBRI frame that opens an MPEG layer
// III stream: then the decoder's length is the encoder's own count, not an
// estimate from the file's size. None when the stream gives none.
std::optional<std::uint32_t> mp3_frame_count(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FdGuard guard{fd};
  unsigned char id3[10];
  if (!read_exactly(fd, id3, 10)) return std::nullopt;
  off_t start = 0;
  if (std::memcmp(id3, "ID3", 3) == 0) {
    // Its size is syncsafe: 7 bits a byte.
    start = 10 + (static_cast<off_t>(id3[6] & 0x7F) << 21 | static_cast<off_t>(id3[7] & 0x7F) << 14 |
                  static_cast<off_t>(id3[8] & 0x7F) << 7 | static_cast<off_t>(id3[9] & 0x7F));
    if (id3[5] & 0x10) start += 10;  // footer
  }
  std::array<unsigned char, 4096> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), start);
  if (got < 64) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(got);
  for (std::size_t i = 0; i + 64 <= n; ++i) {
    const unsigned char* f = head.data() + i;
    if (f[0] != 0xFF || (f[1] & 0xE0) != 0xE0) continue;
    const int version = (f[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    if (version == 1 || ((f[1] >> 1) & 3) != 1) return std::nullopt;  // not layer III
    const bool mono = (f[3] >> 6) == 3;
    const std::size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const unsigned char* tag = f + 4 + side;
    if ((std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0) && (be32(tag + 4) & 1u)) {
      return be32(tag + 8);
    }
    // VBRI: version, delay, quality, bytes, then the frames.
    if (std::memcmp(f + 36, "VBRI", 4) == 0) return be32(f + 36 + 14);
    return std::nullopt;
  }
  return std::nullopt;
}

bool mp3_counts_its_frames(const std::filesystem::path& path) { return mp3_frame_count(path).has_value(); }

// An MPEG audio frame header's fields that must stay the same through a
// stream, and the frame's size in bytes and samples.
struct MpegFrame {
  unsigned kind = 0;  // version, layer, rate and mono-ness, for comparing
  std::size_t bytes = 0;
  unsigned samples = 0;
  std::size_t side_at = 0, side_bytes = 0;  // layer III's side information
  bool mpeg1 = false;
};

// None for what is no frame header (free-format frames among them, whose
// size only the stream tells).
std::optional<MpegFrame> mpeg_frame(const unsigned char* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;  // version 3: MPEG-1; layer 3: I
  const unsigned bit_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3;
  if (version == 1 || layer == 0 || bit_index == 0 || bit_index == 15 || rate_index == 3) return std::nullopt;
  static constexpr unsigned short kKbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers II, III
  };
  static constexpr unsigned kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const unsigned rate = kRates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const unsigned table = mpeg1 ? 3 - layer : layer == 3 ? 3 : 4;
  const std::size_t bps = std::size_t{kKbps[table][bit_index]} * 1000;
  const std::size_t pad = (h[2] >> 1) & 1;
  MpegFrame f;
  f.kind = (static_cast<unsigned>(h[1]) & 0x1E) << 8 | rate_index << 2 | ((h[3] >> 6) == 3 ? 1u : 0u);
  f.mpeg1 = mpeg1;
  if (layer == 1) {
    const bool mono = (h[3] >> 6) == 3;
    f.side_at = (h[1] & 1) ? 4 : 6;  // after the check sum, when there is one
    f.side_bytes = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  }
  if (layer == 3) {
    f.bytes = (12 * bps / rate + pad) * 4;
    f.samples = 384;
  } else {
    const bool half = layer == 1 && !mpeg1;  // layer III of MPEG-2 and 2.5
    f.bytes = (half ? 72 : 144) * bps / rate + pad;
    f.samples = half ? 576 : 1152;
  }
  return f;
}

// The bytes of main data a layer III frame's side information says it
// uses; none for fields no encoder writes (more than 288 big values, a
// switched window of the normal block type, fewer bits than an MPEG-1
// granule's scale factors take), as damage gives them.
std::optional<std::size_t> main_data_bytes(const unsigned char* side, const MpegFrame& f) {
  const bool mono = f.side_bytes == (f.mpeg1 ? 17u : 9u);
  const unsigned channels = mono ? 1 : 2;
  std::size_t bit = f.mpeg1 ? 9 + (mono ? 5 : 3) : 8 + channels;
  auto take = [&](unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) v = v << 1 | ((side[bit / 8] >> (7 - bit % 8)) & 1u);
    return v;
  };
  unsigned scfsi[2] = {0, 0};
  if (f.mpeg1)
    for (unsigned ch = 0; ch < channels; ++ch) scfsi[ch] = take(4);
  static constexpr unsigned kSlen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                                            {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
  std::size_t bits = 0;
  for (unsigned gr = 0; gr < (f.mpeg1 ? 2u : 1u); ++gr) {
    for (unsigned ch = 0; ch < channels; ++ch) {
      const unsigned length = take(12);
      bits += length;
      if (take(9) > 288) return std::nullopt;  // big values
      take(8);                                 // global gain
      const unsigned compress = take(f.mpeg1 ? 4 : 9);
      unsigned block = 0, mixed = 0;
      if (take(1)) {
        block = take(2);
        if (block == 0) return std::nullopt;  // a switched window of the normal block type
        mixed = take(1);
        take(10 + 9);
      } else {
        take(15 + 7);
      }
      take(f.mpeg1 ? 3 : 2);
      if (!f.mpeg1) continue;
      // The scale factors come first: 6, 5, 5 and 5 bands of long blocks
      // (those that granule 1 shares with granule 0 left out), or the short
      // blocks' 18 and 18 (17 and 18 where mixed).
      const unsigned s1 = kSlen[0][compress], s2 = kSlen[1][compress];
      unsigned part2 = 0;
      if (block == 2) {
        part2 = (mixed ? 17 : 18) * s1 + 18 * s2;
      } else {
        static constexpr unsigned kBands[4] = {6, 5, 5, 5};
        for (unsigned g = 0; g < 4; ++g)
          if (gr == 0 || !((scfsi[ch] >> (3 - g)) & 1u)) part2 += kBands[g] * (g < 2 ? s1 : s2);
      }
      if (length < part2) return std::nullopt;
    }
  }
  return (bits + 7) / 8;
}

// Where a file holds more than its MPEG audio frames and its tags, the
// stretches without the bytes that break the chain of frames (a frame cut
// short, stray bytes, junk after the last frame): the chain is taken up
// again where two frames of the stream's kind follow each other (or one
// ends the file). A stream that counts its frames (`counted`, the count of
// the frame that opens it) and holds fewer, as a file cut short does, is
// one too, without the last frame where the file's end cuts it. None for
// a file whose frames follow on unbroken, or where no chain is found.
std::optional<MpegStretches> damaged_mpeg(int fd, off_t size, std::optional<std::uint32_t> counted) {
  if (size < 8) return std::nullopt;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{map, static_cast<std::size_t>(size)};
  const auto* b = static_cast<const unsigned char*>(map);
  const auto n = static_cast<std::size_t>(size);
  std::size_t at = 0;
  if (n >= 10 && std::memcmp(b, "ID3", 3) == 0) {
    at = 10 + (std::size_t{b[6] & 0x7Fu} << 21 | std::size_t{b[7] & 0x7Fu} << 14 | std::size_t{b[8] & 0x7Fu} << 7 |
               std::size_t{b[9] & 0x7Fu});
    if (b[5] & 0x10) at += 10;
  }
  auto frame_at = [&](std::size_t p) -> std::optional<MpegFrame> {
    if (p + 4 > n) return std::nullopt;
    return mpeg_frame(b + p);
  };
  // A frame of the stream's kind whose successor is one too, or that ends the file.
  auto chained = [&](std::size_t p, unsigned kind) {
    auto f = frame_at(p);
    if (!f || (kind != 0 && f->kind != kind)) return false;
    if (p + f->bytes == n) return true;
    auto next = frame_at(p + f->bytes);
    return next && next->kind == f->kind;
  };
  auto find_chained = [&](std::size_t from, std::size_t upto, unsigned kind) -> std::optional<std::size_t> {
    for (std::size_t p = from; p + 4 <= std::min(upto, n); ++p) {
      if (b[p] == 0xFF && chained(p, kind)) return p;
    }
    return std::nullopt;
  };
  // The decoder skips up to this much before its first frame too.
  auto first = find_chained(at, at + (std::size_t{1} << 20), 0);
  if (!first) return std::nullopt;
  const unsigned kind = frame_at(*first)->kind;
  MpegStretches out;
  out.samples = frame_at(*first)->samples;
  const std::size_t head = frame_at(*first)->side_at + frame_at(*first)->side_bytes;
  // Layer III frames take part of their data from the frames before; after
  // a break those bytes are not theirs, and decoded as theirs they give a
  // burst of noise. Such frames are muted (their side information zeroed:
  // no data, silence) until the bytes kept since the break are enough.
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  std::size_t reservoir = kWhole;
  // Damage inside a frame whose header stands shows in its side information:
  // the main data it names must start where the frame before left off or
  // later, and end within its own frame, as every encoder writes them. Both
  // are counted in bytes of data (after headers and side information) kept.
  std::size_t data_at = 0, main_end = 0;
  bool garbled = false;
  std::optional<MpegStretches::Mute> last;  // the side information of the frame kept last
  auto keep = [&](std::size_t p, const MpegFrame& f) {
    ++out.frames;
    if (f.side_bytes == 0 || p + f.side_at + f.side_bytes > n) return;
    const unsigned char* side = b + p + f.side_at;
    const std::size_t back = f.mpeg1 ? (std::size_t{side[0]} << 1 | side[1] >> 7) : side[0];
    const std::size_t data = f.bytes - f.side_at - f.side_bytes;
    const auto used = main_data_bytes(side, f);
    const off_t side_from = static_cast<off_t>(p + f.side_at), side_to = static_cast<off_t>(p + f.side_at + f.side_bytes);
    if (reservoir != kWhole && back > reservoir) {
      out.muted.push_back({side_from, side_to, f.mpeg1 ? 9u : 8u});
      // Where its main data ends, when that is past the break.
      if (used && data_at + *used > back) main_end = std::max(main_end, data_at + *used - back);
    } else if (!used || back > data_at || data_at - back < main_end || data_at - back + *used > data_at + data) {
      // Muted whole, and taken as a break: its bytes are no frame's data.
      // Main data that starts inside the frame before's may be the fault
      // of that frame's damaged side information, and its bytes this
      // frame's data: that frame goes too.
      if (used && back <= data_at && data_at - back < main_end && last) out.muted.push_back(*last);
      out.muted.push_back({side_from, side_to, 0});
      last.reset();
      garbled = true;
      data_at += data;
      reservoir = 0;
      main_end = data_at;
      return;
    } else {
      main_end = data_at - back + *used;
    }
    last = MpegStretches::Mute{side_from, side_to, 0};
    data_at += data;
    if (reservoir == kWhole) return;
    reservoir += data;
    if (reservoir >= 512) reservoir = kWhole;
  };
  bool broken = false;
  std::size_t from = *first;
  at = *first;
  for (;;) {
    auto f = frame_at(at);
    if (f && f->kind == kind && at + f->bytes > n && counted) {
      // The last frame cut short by the end of the file: where the stream
      // gives its length, its whole frames are what it holds.
      if (at > from) out.kept.emplace_back(from, at);
      break;
    }
    if (f && f->kind == kind && at + f->bytes >= n) {
      // The last frame, whole or cut short by the end of the file.
      keep(at, *f);
      out.kept.emplace_back(from, n);
      break;
    }
    if (f && f->kind == kind && chained(at, kind)) {
      keep(at, *f);
      at += f->bytes;
      continue;
    }
    // The chain breaks at `at`: a frame whose successor is not where its
    // size says (it was cut short, or stray bytes follow it), or no frame.
    auto again = find_chained(at + 1, n, kind);
    if (f && f->kind == kind && (!again || *again >= at + f->bytes)) {
      keep(at, *f);
      at += f->bytes;  // whole: what follows is out of place
    }
    if (at > from) out.kept.emplace_back(from, at);
    if (!again) {
      // What follows the last frame: tags are at home there, anything else is junk.
      const std::size_t rest = n - at;
      const bool tag = rest == 0 || (rest >= 3 && std::memcmp(b + at, "TAG", 3) == 0) ||
                       (rest >= 8 && std::memcmp(b + at, "APETAGEX", 8) == 0) ||
                       (rest >= 11 && std::memcmp(b + at, "LYRICSBEGIN", 11) == 0) ||
                       (rest >= 3 && std::memcmp(b + at, "ID3", 3) == 0);
      broken = broken || !tag;
      break;
    }
    broken = true;
    // Fewer bytes than a frame's header and side information were put in
    // (stray bytes), not left of a frame: the data before is still whole.
    if (*again - at >= head) {
      reservoir = 0;
      main_end = data_at;
    }
    from = at = *again;
  }
  // The first frame is the one that counts the others.
  const bool cut_short = counted && out.frames > 0 && out.frames - 1 < *counted;
  if ((!broken && !cut_short && !garbled) || out.kept.empty()) return std::nullopt;
  return out;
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
      info_(std::move(o.info_)) {}

FormatReader& FormatReader::operator=(FormatReader&& o) noexcept {
  if (this != &o) {
    if (sf_) sf_close(static_cast<SNDFILE*>(sf_));
    sf_ = std::exchange(o.sf_, nullptr);
    view_ = std::move(o.view_);
    mpeg_ = std::move(o.mpeg_);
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
  if (!sf_) return 0;
  sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(sf_), out, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t FormatReader::read_i16(std::int16_t* out, std::size_t frames) {
  if (frames == 0) return 0;
  if (mpeg_) {
    // Through floats, a stretch at a time.
    const std::size_t ch = static_cast<std::size_t>(mpeg_->channels);
    std::array<float, 4096> buf;
    std::size_t have = 0;
    while (have < frames) {
      const std::size_t got = mpeg_->read(buf.data(), std::min(frames - have, buf.size() / ch));
      for (std::size_t i = 0; i < got * ch; ++i) {
        const float v = std::clamp(buf[i] * 32768.0f, -32768.0f, 32767.0f);
        out[have * ch + i] = static_cast<std::int16_t>(std::lrint(v));
      }
      if (got == 0) break;
      have += got;
    }
    return have;
  }
  if (!sf_) return 0;
  sf_count_t got = sf_readf_short(static_cast<SNDFILE*>(sf_), out, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::string FormatReader::error() const {
  if (mpeg_) return mpeg_->error;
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
