// The render's WAV writer: headers, sample rules, and what a failure leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "engine/render/render.h"
#include "support/disk_full.h"
#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/sh.h"

namespace render_wav_test {

namespace fs = std::filesystem;
using dsptest::q;
using dsptest::read_bytes;
using dsptest::u32_at;
using dsptest::sh_out;
using engine::render::write_wav;

// Names directly inside the folder, without descending. They are sorted because directory_iterator
// gives no fixed order, and the tests compare whole lists: a stray temporary file or a leftover
// folder shows up as an extra name.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `header` is the offset of the first sample byte and `block` the bytes of one stereo frame. 44 is
// 12 for RIFF, 8 + 16 for the format chunk and 8 for the data chunk's head; 68 has a format chunk
// of 8 + 40. Tag 0xFFFE marks the extensible form.
struct Case {
  const char* format;
  std::size_t header;
  std::uint16_t tag;
  std::uint16_t block;
  const char* soxi_encoding;
};

TEST(RenderWav, HeadersOfTheThreeFormatsAsSoxiAndTheBytesShowThem) {
  testsupport::TempDir td;
  const fs::path dir = td.path();
  const std::vector<float> left{0.0f, 0.5f, -0.5f}, right{0.25f, -1.0f, 1.0f};
  for (const Case& c : {Case{"wav16", 44, 1, 4, "Signed Integer PCM"}, Case{"wav24", 68, 0xFFFE, 6, "Signed Integer PCM"},
                        Case{"wav32f", 68, 0xFFFE, 8, "Floating Point PCM"}}) {
    SCOPED_TRACE(c.format);
    fs::path p = dir / (std::string(c.format) + ".wav");
    ASSERT_TRUE(write_wav(p, c.format, left, right, 44100));
    auto b = read_bytes(p);
    // For wav24 this is 68 + 3 * 6 = 86 bytes, and the RIFF size field below it then reads 78,
    // because it leaves out its own eight leading bytes.
    ASSERT_EQ(b.size(), c.header + 3 * c.block);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(b[20] | b[21] << 8, c.tag);
    EXPECT_EQ(b[22], 2);
    EXPECT_EQ(u32_at(b, 24), 44100u);
    EXPECT_EQ(u32_at(b, 28), 44100u * c.block);
    EXPECT_EQ(b[32], c.block);
    EXPECT_EQ(std::string(b.begin() + c.header - 8, b.begin() + c.header - 4), "data");
    EXPECT_EQ(u32_at(b, c.header - 4), 3u * c.block);
    // The extensible format chunk is 40 bytes long, of which 22 follow the extension's size field.
    // The real sample type moves into the sub-format at byte 44: 1 for integer PCM, 3 for float.
    if (c.header == 68) {
      EXPECT_EQ(u32_at(b, 16), 40u);
      EXPECT_EQ(b[36] | b[37] << 8, 22);
      EXPECT_EQ(u32_at(b, 40), 3u);  // channel mask
      EXPECT_EQ(b[44], std::string(c.format) == "wav32f" ? 3 : 1);
    }
    // A second opinion from an outside tool, so a mistake shared by the writer and these byte
    // offsets would still show. The soxi command must be installed where the tests run.
    EXPECT_NE(sh_out("soxi " + q(p.string())).find(c.soxi_encoding), std::string::npos);
    EXPECT_EQ(sh_out("soxi -s " + q(p.string())), "3\n");
    EXPECT_EQ(sh_out("soxi -r " + q(p.string())), "44100\n");
  }
}

TEST(RenderWav, IntegerFormatsClampAndZeroNanWhileFloatKeepsEveryValue) {
  testsupport::TempDir td;
  const fs::path dir = td.path();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> left{nan, 2.0f, -3.0f, 0.5f}, right{1.0f, -1.0f, 0.0f, -0.25f};
  ASSERT_TRUE(write_wav(dir / "a.wav", "wav16", left, right, 48000));
  auto b = read_bytes(dir / "a.wav");
  // Samples are interleaved, so even indices are left and odd ones right: s16(2) is the left 2.0
  // clamped to full scale and s16(3) the right -1.0. Scaling by 32767 in both directions is why
  // the lowest value is -32767 and not -32768.
  auto s16 = [&](std::size_t i) { return static_cast<std::int16_t>(b[44 + 2 * i] | b[45 + 2 * i] << 8); };
  EXPECT_EQ(s16(0), 0);
  EXPECT_EQ(s16(1), 32767);
  EXPECT_EQ(s16(2), 32767);
  EXPECT_EQ(s16(3), -32767);
  EXPECT_EQ(s16(4), -32767);
  EXPECT_EQ(s16(6), 16384);  // 0.5 × 32767 = 16383.5, half away from zero

  ASSERT_TRUE(write_wav(dir / "b.wav", "wav24", left, right, 48000));
  b = read_bytes(dir / "b.wav");
  auto s24 = [&](std::size_t i) {
    // Three little-endian bytes, then the sign by hand. Full negative is stored as 01 00 80, read
    // as 0x800001 = 8388609, and taking off 0x1000000 gives -8388607.
    std::int32_t v = b[68 + 3 * i] | b[69 + 3 * i] << 8 | b[70 + 3 * i] << 16;
    return v >= 0x800000 ? v - 0x1000000 : v;
  };
  EXPECT_EQ(s24(0), 0);
  EXPECT_EQ(s24(2), 8388607);
  EXPECT_EQ(s24(4), -8388607);

  ASSERT_TRUE(write_wav(dir / "c.wav", "wav32f", left, right, 48000));
  b = read_bytes(dir / "c.wav");
  std::vector<float> back(8);
  // 32 bytes are four frames of two floats. Copying avoids reading floats through a byte pointer
  // that may not be aligned for them.
  std::memcpy(back.data(), b.data() + 68, 32);
  EXPECT_TRUE(std::isnan(back[0]));
  EXPECT_EQ(back[2], 2.0f);
  EXPECT_EQ(back[4], -3.0f);
  EXPECT_EQ(back[7], -0.25f);
  // sox reads the same samples back.
  EXPECT_EQ(sh_out("sox " + q((dir / "c.wav").string()) + " -t f32 - trim 3s | od -An -tf4 -w8"),
            sh_out("printf '\\000\\000\\000\\077\\000\\000\\200\\276' | od -An -tf4 -w8"));
}

// The folders made on the way go again with the file that failed: once
// "new/deeper/" stayed after "File too large".
TEST(RenderWav, AFailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
  testsupport::TempDir td;
  const fs::path dir = td.path();
  const fs::path p = dir / "mix.wav";
  { std::ofstream(p) << "earlier"; }
  // 65536 frames at 6 bytes come to 393216 bytes, far over the 4096 limit set below, so the
  // failure comes after writing has begun and not at opening.
  const std::vector<float> audio(1 << 16, 0.1f);
  for (const fs::path& path : {p, dir / "new" / "deeper" / "mix.wav"}) {
    SCOPED_TRACE(path);
    // A file size limit makes the data write fail part-way.
    auto st = [&] {
      // The limit lives inside this lambda and ends with it, before the checks and the next round
      // run.
      testsupport::FileSizeLimit full(4096);
      return write_wav(path, "wav24", audio, audio, 48000);
    }();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Cannot write " + path.string() + ": File too large");
    // Checked after both paths. In the second round it also shows that the folders new and deeper
    // are gone, since new would be listed here.
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"mix.wav"});
    EXPECT_EQ(read_bytes(p).size(), 7u);
  }

  // Format names are matched by exact case. The refusal leaves through the same error channel as a
  // failed write.
  auto bad = write_wav(p, "WAV16", audio, audio, 48000);
  EXPECT_EQ(bad.error(), "Unknown WAV format 'WAV16' (use wav16, wav24 or wav32f)");
}

// A folder at the path cannot be replaced by a file: it is refused before
// anything is written beside it.
TEST(RenderWav, AFolderAtThePathIsRefusedAndNothingIsLeft) {
  testsupport::TempDir td;
  const fs::path dir = td.path();
  const std::vector<float> audio(16, 0.1f);
  for (const char* name : {"mix.wav", "mix"}) {
    SCOPED_TRACE(name);
    fs::create_directory(dir / name);
    { std::ofstream(dir / name / "inside") << "x"; }
    auto st = write_wav(dir / name, "wav16", audio, audio, 48000);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Cannot write " + (dir / name).string() + ": Is a directory");
    // The folder keeps its contents. Once it is removed below, an empty parent shows that no
    // temporary file was left next to it.
    EXPECT_EQ(files_in(dir / name), std::vector<std::string>{"inside"});
    fs::remove_all(dir / name);
    EXPECT_EQ(files_in(dir), std::vector<std::string>{});
  }
}

// A pending file stays under its temporary name until it is moved; dropped
// before that, or after a move that failed, it is deleted unless kept.
TEST(RenderWav, APendingFileIsDeletedUnlessMovedOrKept) {
  testsupport::TempDir td;
  const fs::path dir = td.path();
  const std::vector<float> audio(16, 0.1f);
  {
    auto dropped = engine::render::write_wav_pending(dir / "a.wav", "wav16", audio, audio, 48000);
    ASSERT_TRUE(dropped) << dropped.error();
    // The temporary file sits in the target's own folder, so the final move can be a rename within
    // one file system. The braces around each case matter: the file is deleted when the object
    // goes out of scope, and the listing after the block relies on that.
    EXPECT_EQ(dropped->temp().parent_path(), dir);
    EXPECT_TRUE(fs::exists(dropped->temp()));
    EXPECT_FALSE(fs::exists(dir / "a.wav"));
  }
  EXPECT_EQ(files_in(dir), std::vector<std::string>{});
  {
    // The folders made for it go with it.
    auto dropped = engine::render::write_wav_pending(dir / "new" / "deeper" / "a.wav", "wav16", audio, audio, 48000);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_TRUE(fs::exists(dropped->temp()));
  }
  EXPECT_EQ(files_in(dir), std::vector<std::string>{});
  {
    auto moved = engine::render::write_wav_pending(dir / "a.wav", "wav16", audio, audio, 48000);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->move_into_place());
  }
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"a.wav"});
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    std::string temp;
    {
      auto blocked = engine::render::write_wav_pending(dir / "b.wav", "wav16", audio, audio, 48000);
      ASSERT_TRUE(blocked);
      // Saved because the object is destroyed at the end of the block, and the check on the
      // temporary file comes after that.
      temp = blocked->temp().filename().string();
      // A folder with something in it cannot be replaced by renaming a file over it, so the move
      // fails although the pending write succeeded.
      fs::create_directories(dir / "b.wav" / "in the way");  // appears while it is pending
      auto st = blocked->move_into_place();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().starts_with("Cannot move render into place at " + (dir / "b.wav").string() + ": "));
      if (keep) blocked->keep();
    }
    EXPECT_EQ(fs::exists(dir / temp), keep);
    fs::remove_all(dir / "b.wav");
  }
}

// A link waits at out.wav.part and points to another file. Writing through it would overwrite the
// victim, so the test expects the victim's four bytes and the link itself to be unchanged after a
// successful write.
TEST(RenderWav, ALinkAtTheOldNameIsNotFollowed) {

  testsupport::TempDir td2;
  const fs::path dir2 = td2.path();
  const std::vector<float> audio(16, 0.1f);
  { std::ofstream(dir2 / "victim") << "keep"; }
  fs::create_symlink(dir2 / "victim", dir2 / "out.wav.part");
  ASSERT_TRUE(write_wav(dir2 / "out.wav", "wav16", audio, audio, 48000));
  EXPECT_EQ(read_bytes(dir2 / "victim").size(), 4u);
  EXPECT_TRUE(fs::is_symlink(dir2 / "out.wav.part"));
  // The parent folder is made when missing.
  ASSERT_TRUE(write_wav(dir2 / "new" / "deeper" / "x.wav", "wav32f", audio, audio, 48000));
}

TEST(RenderWav, TheSizeFieldsRefuseAudioOverFourGibibytes) {
  struct Row {
    const char* format;
    std::uint64_t frames;
    bool fits;
  };
  // The RIFF field counts the file less 8 bytes, hence 36 and 60 on top of the samples. For wav16,
  // 1073741814 frames still fit; one more gives 1073741815 * 4 + 36 = 4294967296, one past the
  // 32-bit maximum. The last row guards the arithmetic: 2^62 frames of 8 bytes wrap to 0 in 64
  // bits and would seem to fit.
  for (const Row& r : {Row{"wav16", (0xFFFFFFFFull - 36) / 4, true}, Row{"wav16", (0xFFFFFFFFull - 36) / 4 + 1, false},
                       Row{"wav24", (0xFFFFFFFFull - 60) / 6, true}, Row{"wav24", (0xFFFFFFFFull - 60) / 6 + 1, false},
                       Row{"wav32f", (0xFFFFFFFFull - 60) / 8, true}, Row{"wav32f", 96000ull * 7200, false},
                       Row{"wav32f", 1ull << 62, false}}) {
    SCOPED_TRACE(std::string(r.format) + " " + std::to_string(r.frames));
    EXPECT_EQ(engine::render::wav_fits(*engine::render::wav_spec(r.format), r.frames), r.fits);
  }
}

TEST(RenderWav, PeakInDecibels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // -120 is the floor for silence, for empty channels and for anything quieter, such as 1e-9 at
  // -180 dB, so no caller gets minus infinity from log10(0).
  EXPECT_EQ(engine::render::peak_db(std::vector<float>{0.0f}, std::vector<float>{0.0f}), -120.0);
  EXPECT_EQ(engine::render::peak_db(std::vector<float>{}, std::vector<float>{}), -120.0);
  EXPECT_EQ(engine::render::peak_db(std::vector<float>{1e-9f}, std::vector<float>{}), -120.0);
  // NaN and infinity are left out of the peak, and both channels count: the largest finite
  // magnitude is 0.5 on the right, and 20 * log10(0.5) is -6.0206.
  EXPECT_NEAR(engine::render::peak_db(std::vector<float>{0.25f, nan}, std::vector<float>{-0.5f, inf}), -6.0206, 1e-4);
}

}  // namespace render_wav_test
