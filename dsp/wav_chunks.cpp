// The WAV chunk walk behind audio of no length.
//
// A WAV "data" chunk normally says how many bytes of audio it holds. Two
// writers leave no such length: a streaming writer puts 0xFFFFFFFF there,
// and a recorder that never finished its header leaves 0 with the audio
// after it. The sound-file library would then read 4 GB or nothing, so the
// decoder decides the length itself: the audio runs in whole frames from the
// chunk's body to the end of the file, or up to the metadata a recorder
// appends without patching the size ("LIST", "id3 ", "bext", ...).
//
// Telling that metadata from audio is the one judgement here, and it is made
// on the shape of chunks alone, never on the values of samples: audio ends at
// the first frame boundary from which only a chain of whole chunks with ids
// in text runs exactly to the end of the file, or such a chain whose last
// chunk, cut short by the end of the file, is of a kind this walk knows and
// has that kind's form. Samples of every format can spell a chunk id and a
// size (a float fading through 1e-14 reads "qbB("), so an id alone, or a
// sample that looks unlikely, ends nothing.

#include "dsp/wav_chunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "dsp/file_read.h"

namespace dsp::decode {
namespace {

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

}  // namespace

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

}  // namespace dsp::decode
