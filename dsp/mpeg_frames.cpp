// The MPEG frame walk.
//
// The sound-file library decodes MP3 through libmpg123 but stops where a
// length estimated from the first frame's bitrate says, and it feeds the
// decoder whatever bytes the file holds. Two decisions are therefore made
// here, on the frame headers and side information alone:
// - whether the stream counts its own frames (a Xing, Info or VBRI frame
//   opens it): then its length is the encoder's count; otherwise it is read
//   to its last frame, as a VBR file outlasts the estimate;
// - in a damaged file (a frame cut short, stray bytes, junk after the last
//   frame, a counted stream that holds fewer frames), the stretches that
//   still hold the frames in one chain, and the frames whose side
//   information no encoder writes: those are muted, not decoded, since
//   damage read as main data bursts at full scale.
// The chain is taken up again only where two frames of the stream's kind
// follow each other, so a sync word inside audio data starts nothing.

#include "dsp/mpeg_frames.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "dsp/file_read.h"

namespace dsp::decode {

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

namespace {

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

}  // namespace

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

}  // namespace dsp::decode
