/*
 * Checks which bitrates are accepted, which rate the encoder is given, and how write_mp3 fails.
 * The tests expect the refusal given where Media Foundation is absent, so they describe a build
 * outside Windows. A bad bitrate must be refused before the disk is touched, whereas the missing
 * encoder is reported after the folder has been made.
 */
#include "dsp/mp3.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc.h"

namespace mp3_test {

namespace fs = std::filesystem;

TEST(Mp3, ParseKbps) {
  using dsp::mp3::parse_kbps;
  EXPECT_EQ(*parse_kbps(std::nullopt), 320u);
  for (double v : {128.0, 192.0, 256.0, 320.0}) EXPECT_EQ(*parse_kbps(v), std::uint32_t(v));
  // The message shows the number in plain decimal, without an exponent, however small or large it
  // is.
  struct Case {
    double v;
    const char* shown;
  } cases[] = {{100, "100"}, {128.5, "128.5"}, {0, "0"}, {-64, "-64"}, {1e-5, "0.00001"}, {1e20, "100000000000000000000"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& c : cases) {
    auto r = parse_kbps(c.v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("MP3 bitrate ") + c.shown + " kbps is not supported: use 128, 192, 256 or 320");
  }
}

TEST(Mp3, EncoderRate) {
  using dsp::mp3::encoder_rate;
  EXPECT_EQ(encoder_rate(44100), 44100u);
  EXPECT_EQ(encoder_rate(48000), 48000u);
  EXPECT_EQ(encoder_rate(32000), 32000u);
  // Rates the encoder lacks move to a related one: 22050 and 88200 are a half and a double of
  // 44100, and 96000 is twice 48000. 16000 goes to 48000, three times its rate.
  EXPECT_EQ(encoder_rate(22050), 44100u);
  EXPECT_EQ(encoder_rate(88200), 44100u);
  EXPECT_EQ(encoder_rate(96000), 48000u);
  EXPECT_EQ(encoder_rate(16000), 48000u);
}

TEST(Mp3, WriteChecksThenRefuses) {
  testsupport::TempDir dir;
  std::vector<float> l(4410, 0.1f), r(4000, -0.1f);
  const std::string path = dir.file("out/song.mp3");

  auto bad = dsp::mp3::write_mp3(path, l, r, 44100, 160);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "MP3 bitrate 160 kbps is not supported: use 128, 192, 256 or 320");
  EXPECT_FALSE(fs::exists(dir.file("out")));  // before touching the disk

  auto norate = dsp::mp3::write_mp3(path, l, r, 0, 320);
  EXPECT_EQ(norate.error(), "Cannot encode MP3: the audio has no sample rate");

  // A plain file stands where a folder is needed. Only the start of the message is compared, since
  // the system's own reason follows it.
  std::ofstream(dir.file("blocker")) << "x";
  auto nofolder = dsp::mp3::write_mp3(dir.file("blocker/x/a.mp3"), l, r, 44100, 320);
  EXPECT_EQ(nofolder.error().rfind("Cannot create folder " + dir.file("blocker/x") + ": ", 0), 0u) << nofolder.error();

  for (std::uint32_t rate : {22050u, 44100u, 96000u}) {
    auto res = dsp::mp3::write_mp3(path, l, r, rate, 192);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), "MP3 export needs Windows' MP3 encoder (Media Foundation), which only Windows has");
  }
  EXPECT_TRUE(fs::is_directory(dir.file("out")));

  // Leftovers of an earlier export are removed; a link there is removed, not followed.
  std::ofstream(dir.file("out/song.mp3.part")) << "old";
  std::ofstream(dir.file("keep.txt")) << "keep";
  fs::create_symlink(dir.file("keep.txt"), dir.file("out/song.mp3.enc.part"));
  // The result is ignored, as the encoder refuses again; what counts is the clean-up.
  dsp::mp3::write_mp3(path, l, r, 48000, 320);
  EXPECT_FALSE(fs::exists(dir.file("out/song.mp3.part")));
  // is_symlink looks at the link itself, so a link left behind would be seen even if its target
  // were gone.
  EXPECT_FALSE(fs::is_symlink(dir.file("out/song.mp3.enc.part")));
  EXPECT_TRUE(fs::exists(dir.file("keep.txt")));
  EXPECT_TRUE(fs::is_empty(dir.file("out")));
}

}  // namespace mp3_test
