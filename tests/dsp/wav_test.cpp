/*
 * Checks the WAV writer at three levels: the bytes of the header and samples, the files as sox and
 * the program's own decoder read them back, and the behaviour on disk when a write cannot succeed.
 * encode_wav builds the file in memory, while write_wav puts it at a path and creates missing
 * folders. Running through the disk tests is one rule: a failed write leaves the old target as it
 * was and no temporary file beside it.
 */
#include "dsp/wav.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/decode.h"
#include "support/proc.h"
#include "support/sh.h"

namespace wav_test {

using dsp::wav::WavFormat;
using dsptest::q;
namespace fs = std::filesystem;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The top byte is made unsigned before the shift, because a byte of 0x80 or more moved up by 24
// does not fit a signed int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) { return std::int16_t(le16(b, at)); }
// Extends the sign by hand, as there is no 24-bit type: 0xFFFFFF is 16777215, and taking off
// 16777216 gives -1.
std::int32_t s24(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::int32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16;
  return v & 0x800000 ? v - 0x1000000 : v;
}

// Sorted because a directory is listed in no fixed order, and the tests compare whole lists.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(EncodeWav, HeaderAndSampleConversion) {
  const std::vector<std::vector<float>> ch = {
      {1.0f, -1.0f, 0.5f, kNaN, kInf, -kInf, 1.5f, -1.5f, 0.0f},
      {0.25f, 0, 0, 0, 0, 0, 0, 0, 0, 7.0f},  // one longer: cut to 9 frames
  };
  struct Case {
    WavFormat format;
    std::uint16_t tag, bits;
    // Full scale is symmetric, so -1 gives -32767 and never -32768. 0.5 * 32767 = 16383.5 rounds
    // to 16384. Values beyond full scale are clamped, but infinities count as silence like NaN and
    // do not become full scale.
    std::vector<std::int32_t> left;  // expected integer samples (PCM)
  } cases[] = {
      {WavFormat::Pcm16, 1, 16, {32767, -32767, 16384, 0, 0, 0, 32767, -32767, 0}},
      {WavFormat::Pcm24, 1, 24, {8388607, -8388607, 4194304, 0, 0, 0, 8388607, -8388607, 0}},
      {WavFormat::Float32, 3, 32, {}},
  };
  for (const auto& c : cases) {
    auto r = dsp::wav::encode_wav(ch, 48000, c.format);
    ASSERT_TRUE(r.ok());
    const auto& b = *r;
    // Bytes per stereo frame: 4, 6 or 8. With 24 bits, nine frames make 54 bytes of data and a
    // file of 98.
    const std::uint32_t align = 2 * c.bits / 8;
    ASSERT_EQ(b.size(), 44u + 9 * align);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header less 8, plus the
    // data.
    EXPECT_EQ(le32(b, 4), 36 + 9 * align);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), c.tag);
    EXPECT_EQ(le16(b, 22), 2);
    EXPECT_EQ(le32(b, 24), 48000u);
    EXPECT_EQ(le32(b, 28), 48000u * align);
    EXPECT_EQ(le16(b, 32), align);
    EXPECT_EQ(le16(b, 34), c.bits);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(le32(b, 40), 9 * align);
    for (std::size_t i = 0; i < 9; ++i) {
      const std::size_t at = 44 + i * align;
      if (c.format == WavFormat::Pcm16) {
        EXPECT_EQ(s16(b, at), c.left[i]) << i;
      } else if (c.format == WavFormat::Pcm24) {
        EXPECT_EQ(s24(b, at), c.left[i]) << i;
      } else {
        float v;
        // Copied instead of read through a cast pointer, which would break the aliasing rules.
        std::memcpy(&v, &b[at], 4);
        const float x = ch[0][i];
        const float want = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
        EXPECT_EQ(v, want) << i;
      }
    }
  }
  // 16383.5 rounds away from zero; the right channel's first sample follows the left one.
  auto r = dsp::wav::encode_wav(ch, 48000, WavFormat::Pcm16);
  // Byte 46 is the 44-byte header plus one 16-bit left sample.
  EXPECT_EQ(s16(*r, 46), 8192);  // 0.25 * 32767 = 8191.75

  // Two channels of 100 and 90 frames: 90 frames.
  auto two = dsp::wav::encode_wav({std::vector<float>(100), std::vector<float>(90)}, 44100, WavFormat::Pcm16);
  EXPECT_EQ(le32(*two, 40), 90u * 4);

  // Mono float at 48000: byte rate 192000, block align 4.
  auto mono = dsp::wav::encode_wav({std::vector<float>(5)}, 48000, WavFormat::Float32);
  EXPECT_EQ(le32(*mono, 28), 192000u);
  EXPECT_EQ(le16(*mono, 32), 4);

  // No channels: a one-channel header and no data.
  auto none = dsp::wav::encode_wav(std::vector<std::vector<float>>{}, 44100, WavFormat::Pcm24);
  ASSERT_EQ(none->size(), 44u);
  EXPECT_EQ(le16(*none, 22), 1);
  EXPECT_EQ(le32(*none, 40), 0u);
}

TEST(WriteWav, ReadBackBySoxAndLibsndfile) {
  testsupport::TempDir dir;
  const std::size_t n = 1000;
  std::vector<std::vector<float>> ch(2, std::vector<float>(n));
  // Peaks stay below full scale, so clamping plays no part, and the channels differ so that a swap
  // would show.
  for (std::size_t i = 0; i < n; ++i) {
    ch[0][i] = 0.8f * std::sin(0.05f * i);
    ch[1][i] = -0.6f * std::cos(0.031f * i);
  }
  struct Case {
    WavFormat format;
    const char* soxi_encoding;
    const char* bits;
    double step;  // one quantisation step as sox and libsndfile scale it
  } cases[] = {
      {WavFormat::Pcm16, "Signed Integer PCM", "16", 1.0 / 32768},
      {WavFormat::Pcm24, "Signed Integer PCM", "24", 1.0 / 8388608},
      {WavFormat::Float32, "Floating Point PCM", "32", 0},
  };
  for (const auto& c : cases) {
    for (std::size_t channels : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.bits) + " bits, " + std::to_string(channels) + " channels");
      std::vector<std::vector<float>> in(ch.begin(), ch.begin() + channels);
      // The folders do not exist before the first write, so this also covers their creation.
      const std::string path = dir.file("sub/folder/out" + std::string(c.bits) + "_" + std::to_string(channels) + ".wav");
      auto st = dsp::wav::write_wav(path, in, 44100, c.format);
      ASSERT_TRUE(st.ok()) << st.error();
      // For 24-bit stereo this is 44 + 1000 * 2 * 3 = 6044 bytes.
      EXPECT_EQ(fs::file_size(path), 44 + n * channels * std::stoi(c.bits) / 8);

      EXPECT_EQ(dsptest::sh_out("soxi -c " + q(path)), std::to_string(channels) + "\n");
      EXPECT_EQ(dsptest::sh_out("soxi -r " + q(path)), "44100\n");
      EXPECT_EQ(dsptest::sh_out("soxi -b " + q(path)), std::string(c.bits) + "\n");
      EXPECT_EQ(dsptest::sh_out("soxi -s " + q(path)), std::to_string(n) + "\n");
      EXPECT_EQ(dsptest::sh_out("soxi -e " + q(path)), std::string(c.soxi_encoding) + "\n");

      // sox's raw float output, interleaved.
      const std::string raw = dsptest::sh_out("sox " + q(path) + " -t f32 -");
      // Asserted before the loop, which copies floats out of this string by offset.
      ASSERT_EQ(raw.size(), n * channels * 4);
      auto decoded = dsp::decode::decode_file(path);
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      ASSERT_EQ(decoded->frames(), n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < channels; ++k) {
          const float x = in[k][i];
          double want = x;
          // The writer scales by 32767 but the readers divide by 32768, so a sample returns
          // slightly smaller: 0.8 becomes 26214 / 32768 = 0.79999.
          if (c.format == WavFormat::Pcm16) want = std::round(x * 32767.0f) / 32768.0;
          // Done in double because a float carries 24 significant bits, too few to hold a product
          // of this size and the fraction that decides the rounding.
          if (c.format == WavFormat::Pcm24) want = std::round(double(x) * 8388607.0) / 8388608.0;
          float from_sox;
          std::memcpy(&from_sox, raw.data() + 4 * (i * channels + k), 4);
          ASSERT_NEAR(from_sox, want, 1e-7) << "frame " << i;
          ASSERT_NEAR(decoded->channels[k][i], want, 1e-7) << "frame " << i;
        }
      }
    }
  }
  // Nothing but the written files is left in the folder.
  EXPECT_EQ(list_dir(dir.file("sub/folder")).size(), 6u);
}

TEST(WriteWav, ReplacesAnExistingFileAndIgnoresAPlantedLink) {
  testsupport::TempDir dir;
  const std::string path = dir.file("kick.wav");
  const std::string victim = dir.file("victim.txt");
  std::ofstream(victim) << "precious";
  // The old predictable temporary name, planted as a link to another file.
  fs::create_symlink(victim, dir.file("kick.wav.tmp"));
  std::ofstream(path) << "old";

  ASSERT_TRUE(dsp::wav::write_wav(path, {std::vector<float>(10, 0.5f)}, 48000, WavFormat::Pcm16).ok());
  // Writing through the link would have changed this file.
  EXPECT_EQ(read_file(victim), "precious");
  // Ten mono 16-bit frames are 20 bytes, so the old text was replaced and not added to.
  EXPECT_EQ(fs::file_size(path), 44u + 20);
  // The link is still listed: it was neither used as the temporary file nor cleared away.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"kick.wav", "kick.wav.tmp", "victim.txt"}));
}

TEST(WriteWav, FailedWriteLeavesTargetAndNoTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("pad.wav");
  std::ofstream(path) << "the good take";

  // A file-size limit makes the write fail part-way, as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered. The hard one is kept, since an ordinary process could not
  // raise it again afterwards.
  rlimit lim = old;
  // The file needs 44 + 48000 * 4 = 192044 bytes, so the limit is hit early in the data.
  lim.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto st = dsp::wav::write_wav(path, {std::vector<float>(48000, 0.1f)}, 48000, WavFormat::Float32);
  // Restored before any assertion, because a failing ASSERT leaves the function and would keep the
  // limit in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Cannot write " + path + ": File too large");
  EXPECT_EQ(read_file(path), "the good take");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"pad.wav"});

  // A folder that cannot be created (a file is in its way).
  std::ofstream(dir.file("blocker")) << "x";
  auto st2 = dsp::wav::write_wav(dir.file("blocker/a/b.wav"), {std::vector<float>(4)}, 48000, WavFormat::Pcm16);
  ASSERT_FALSE(st2.ok());
  // Matches the start only, as the system's reason comes after the colon.
  EXPECT_EQ(st2.error().rfind("Cannot create folder " + dir.file("blocker/a") + ": ", 0), 0u) << st2.error();
}

TEST(WriteWav, DataBeyondTheSizeFieldsFailsWithASentence) {
  testsupport::TempDir dir;
  const std::string path = dir.file("long.wav");
  std::ofstream(path) << "keep me";
  // 2^30 + 1 stereo frames of 16-bit need 4 GiB + 4 bytes. The memory is
  // reserved but never touched: the size is refused before any sample is read.
  const std::size_t n = (std::size_t(1) << 30) + 1;
  void* mem = mmap(nullptr, n * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::span<const float> big(static_cast<const float*>(mem), n);
  // Both channels view the same mapping, so one reservation serves for two.
  std::span<const float> both[2] = {big, big};
  auto st = dsp::wav::write_wav(path, dsp::wav::Channels(both), 48000, WavFormat::Pcm16);
  // Released before the assertions, so that a failing one cannot leave the mapping behind.
  munmap(mem, n * sizeof(float));
  // The data would be 1073741825 * 4 = 4294967300 bytes, just over the 4294967295 that a 32-bit
  // size can hold.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "The audio is too long for a WAV file: 1073741825 frames of 2 channels need more than the 4 GiB its size "
            "fields can hold");
  // The refusal must also come before the existing file is replaced.
  EXPECT_EQ(read_file(path), "keep me");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"long.wav"});
}

}  // namespace wav_test
