// The FLAC reader on streams written byte by byte (frame numbers and damage
// of any kind, checksums right) and on files of every sample width that
// the encoder makes.
#include "dsp/flac_read.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/decode.h"
#include "support/file_bytes.h"
#include "support/flac_bytes.h"
#include "support/proc.h"
#include "support/sh.h"

namespace flac_read_test {

using dsptest::q;
using dsptest::sh;
using Planar = std::vector<std::vector<std::int32_t>>;

constexpr std::size_t kBlock = 4096;

// Block `k` of a stereo tone at `bits`, different in every block.
Planar tone(int bits, std::uint64_t k) {
  Planar p(2, std::vector<std::int32_t>(kBlock));
  const double peak = static_cast<double>((std::int64_t{1} << (bits - 1)) - 1) * 0.8;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const double t = static_cast<double>(k * kBlock + i);
    p[0][i] = static_cast<std::int32_t>(std::lround(peak * std::sin(t * 0.05)));
    p[1][i] = static_cast<std::int32_t>(std::lround(peak * std::sin(t * 0.031)));
  }
  return p;
}

Planar silence() { return Planar(2, std::vector<std::int32_t>(kBlock, 0)); }

float scaled(std::int32_t v, int bits) {
  return static_cast<float>(v) / static_cast<float>(std::uint64_t{1} << (bits - 1));
}

struct Read {
  std::vector<float> interleaved;
  dsp::flac::Damage damage;
};

Read read_all(const std::string& path) {
  Read r;
  auto reader = dsp::decode::open_format(path);
  EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error());
  if (!reader.ok()) return r;
  std::vector<float> buf(16384 * 2);
  while (std::size_t n = reader->read(buf.data(), 16384)) {
    r.interleaved.insert(r.interleaved.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * 2));
    if (r.interleaved.size() > dsp::decode::kMaxFrames * 2) break;
  }
  r.damage = reader->damage();
  return r;
}

// Where the blocks should land: each block's samples (or silence) in order.
void expect_blocks(const std::vector<float>& got, const std::vector<Planar>& blocks, int bits) {
  ASSERT_EQ(got.size(), blocks.size() * kBlock * 2);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(got[(b * kBlock + i) * 2 + c], scaled(blocks[b][c][i], bits)) << "block " << b << " frame " << i;
      }
    }
  }
}

// A frame numbered far beyond what the file holds, with its checksums
// right, is a wrong number and not a gap: it is placed where the audio has
// got to, and nothing stands in for frames never there. Once the reader
// muted the whole gap in one allocation: 2^33 frames crashed the engine
// (std::bad_alloc), and 2^28 took 59 s and 2 GB to analyze.
TEST(FlacRead, AFrameNumberedPastTheFilesExtentIsNoAudio) {
  testsupport::TempDir dir;
  flacbytes::Stream s{.channels = 2, .bits = 16, .total = (std::uint64_t{1} << 36) - 1};
  for (std::uint64_t number : {std::uint64_t{1} << 33, std::uint64_t{1} << 28, (std::uint64_t{1} << 36) - kBlock - 1,
                               std::uint64_t{3} * kBlock, std::uint64_t{44100} * 4}) {
    SCOPED_TRACE(number);
    auto bytes = flacbytes::head(s);
    for (std::uint64_t k = 0; k < 3; ++k) {
      auto f = flacbytes::frame(s, k < 2 ? k * kBlock : number, tone(16, k));
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const std::string path = dir.file("far.flac");
    dsptest::write_bytes(path, bytes);
    const Read r = read_all(path);
    expect_blocks(r.interleaved, {tone(16, 0), tone(16, 1), tone(16, 2)}, 16);
    EXPECT_EQ(r.damage.frames, 0u);
    auto whole = dsp::decode::decode_file(path);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->frames(), 3 * kBlock);
  }
}

// Frames lost to damage are stood in for by silence of their length, and
// only they are counted: the digital silence that follows is the file's
// own. Once one lost frame before 8 s of silence was reported as 344064
// frames muted.
TEST(FlacRead, OnlyTheFramesLostAreCountedAsDamage) {
  testsupport::TempDir dir;
  const struct {
    const char* what;
    bool variable;
    std::size_t lost;     // frames lost from block 1 on
    std::size_t flip_at;  // byte of the first lost frame that is damaged
  } rows[] = {
      {"a failed checksum", true, 1, 200},
      {"a damaged header", true, 1, 4},
      {"a failed checksum, numbered by frame", false, 1, 200},
      {"a damaged header, numbered by frame", false, 1, 3},
      {"a run longer than the decoder's own stand-in", true, 60, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    flacbytes::Stream s{.channels = 2, .bits = 16, .variable = row.variable};
    // A tone, the lost frames, 8 s of digital silence, a tone again.
    std::vector<Planar> blocks{tone(16, 0)};
    for (std::size_t k = 0; k < row.lost; ++k) blocks.push_back(tone(16, 1 + k));
    for (int k = 0; k < 86; ++k) blocks.push_back(silence());
    blocks.push_back(tone(16, 200));
    s.total = blocks.size() * kBlock;
    auto bytes = flacbytes::head(s);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      auto f = flacbytes::frame(s, row.variable ? k * kBlock : k, blocks[k]);
      if (k >= 1 && k <= row.lost) {
        if (k == 1) f[row.flip_at] ^= 0x5A;
        if (k > 1) f[200] ^= 0x5A;
      }
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const std::string path = dir.file("lost.flac");
    dsptest::write_bytes(path, bytes);
    const Read r = read_all(path);
    std::vector<Planar> expected = blocks;
    for (std::size_t k = 1; k <= row.lost; ++k) expected[k] = silence();
    expect_blocks(r.interleaved, expected, 16);
    EXPECT_EQ(r.damage.frames, row.lost * kBlock);
    EXPECT_EQ(r.damage.places, 1u);
  }
}

// A little-endian WAV (WAVE_FORMAT_EXTENSIBLE) whose samples of `bits`
// valid bits sit in containers of `container` bits, as the encoder takes
// widths that are not whole bytes.
std::vector<std::uint8_t> extensible_wav(const std::vector<Planar>& blocks, int bits, int container) {
  std::vector<std::uint8_t> data;
  for (const auto& b : blocks)
    for (std::size_t i = 0; i < kBlock; ++i)
      for (const auto& ch : b) {
        // 8-bit WAV samples are unsigned.
        const auto v = (static_cast<std::uint32_t>(ch[i]) << (container - bits)) + (container == 8 ? 128u : 0u);
        for (int k = 0; k < container / 8; ++k) data.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
      }
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  auto tag = [&out](const char* t) { out.insert(out.end(), t, t + 4); };
  const int frame = 2 * container / 8;
  tag("RIFF"), put(4 + 8 + 40 + 8 + data.size(), 4), tag("WAVE");
  tag("fmt "), put(40, 4), put(0xFFFE, 2), put(2, 2), put(44100, 4), put(44100 * frame, 4), put(frame, 2),
      put(container, 2), put(22, 2), put(bits, 2), put(3, 4);
  const std::uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  out.insert(out.end(), pcm, pcm + 16);
  tag("data"), put(data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Every width the format has is read, exactly: the encoder's files of 12,
// 20 and 32 bits as well as 8, 16 and 24, and streams written by hand. Once
// those of 12, 20 and 32 bits were refused ("File contains data in an
// unimplemented format").
TEST(FlacRead, EveryWidthIsRead) {
  testsupport::TempDir dir;
  for (int bits : {8, 12, 16, 20, 24, 32}) {
    SCOPED_TRACE(bits);
    const std::vector<Planar> blocks{tone(bits, 0), tone(bits, 1), silence(), tone(bits, 3)};
    const int container = (bits + 7) / 8 * 8;
    const std::string wav = dir.file("w.wav"), encoded = dir.file("encoded.flac");
    dsptest::write_bytes(wav, extensible_wav(blocks, bits, container));
    ASSERT_TRUE(sh("flac -s -f -o " + q(encoded) + " " + q(wav)));
    ASSERT_EQ(dsptest::sh_out("metaflac --show-bps " + q(encoded)), std::to_string(bits) + "\n");
    flacbytes::Stream s{.channels = 2, .bits = bits, .total = blocks.size() * kBlock};
    auto bytes = flacbytes::head(s);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      auto f = flacbytes::frame(s, k * kBlock, blocks[k]);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const std::string by_hand = dir.file("by_hand.flac");
    dsptest::write_bytes(by_hand, bytes);
    for (const std::string& path : {encoded, by_hand}) {
      SCOPED_TRACE(path);
      auto probe = dsp::decode::open_format(path);
      ASSERT_TRUE(probe.ok()) << probe.error();
      EXPECT_EQ(probe->track().container, "FLAC");
      EXPECT_EQ(probe->track().codec, "PCM " + std::to_string(bits) + "-bit");
      EXPECT_EQ(probe->track().sample_rate, 44100);
      EXPECT_EQ(probe->track().frames, std::optional<std::int64_t>(blocks.size() * kBlock));
      const Read r = read_all(path);
      expect_blocks(r.interleaved, blocks, bits);
      EXPECT_EQ(r.damage.frames, 0u);
      auto whole = dsp::decode::decode_file(path);
      ASSERT_TRUE(whole.ok()) << whole.error();
      EXPECT_EQ(whole->frames(), blocks.size() * kBlock);
    }
  }
}

}  // namespace flac_read_test
