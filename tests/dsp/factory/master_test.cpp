/*
 * Runs the mastering step over a table of small inputs, each with its own settings, expected file
 * format and optional closer check. For each row the finished bytes are written to disk and read
 * back by an outside tool and by the project's root key reader, then finished again to prove the
 * result repeatable. Together the rows fix channel folding, trimming, fades, bit depth and the
 * layout of the WAV chunks.
 */
#include "dsp/factory/master.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "dsp/decode.h"
#include "support/proc.h"
#include "tests/dsp/factory/wav_bytes.h"

namespace master_test {

using dsp::factory::Channels;
using dsp::factory::library::Spec;
using dsp::factory::master::Finished;
using factorytest::soxi_expect;
using factorytest::u32_at;

std::vector<float> sine(std::size_t n, float hz, float amp = 0.5f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = amp * std::sin(2.0f * 3.1415927f * hz * float(i) / 48000.0f);
  return x;
}

// The generator returns nothing because the tests hand their audio straight to finish.
Spec base_spec() {
  return dsp::factory::library::spec("fx/test.wav", "Test", "fx", {}, {}, [] { return Channels{}; });
}

// Settings and check may be null and are then skipped.
struct Case {
  std::string name;
  std::function<void(Spec&)> settings;
  Channels input;
  std::string soxi;  // channels, samples, bits, rate
  std::function<void(const Finished&)> check;
};

TEST(FactoryMaster, FinishesEachSoundAsItsSettingsSay) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto no_hpf = [](Spec& s) { s.hpf_hz = 0.0f; };
  auto raw = [](Spec& s) { s.raw = true; };
  // A sine starts at exactly 0, so overwriting sample 0 makes the largest difference between the
  // channels exactly the written value. The two buffers sit on either side of the limit for
  // folding to mono.
  std::vector<float> nudged = sine(1000, 440.0f);
  nudged[0] = 1.0e-7f;
  std::vector<float> pushed = sine(1000, 440.0f);
  pushed[0] = 2.0e-7f;
  std::vector<float> loud_to_99(1000, 0.0f);
  for (int i = 0; i < 100; ++i) loud_to_99[i] = 0.5f;

  // Lengths are in samples at 48 kHz. Two bars are 3.75 s, which is eight beats at 128 BPM. The
  // tail row keeps 99 + 1 + 384 = 484 samples, where 384 is the default 8 ms fade-out. Silence
  // comes out as if sample 0 were the last loud one, so 385. Bit depth drops from 24 to 16
  // somewhere between 1.9 s and 2.1 s.
  const Case cases[] = {
      {"three channels keep the first two", {}, {sine(1000, 440.0f), sine(1000, 550.0f), sine(1000, 660.0f)},
       soxi_expect(2, 1000, 24), nullptr},
      {"no channel is an empty mono file", {}, {}, soxi_expect(1, 0, 24),
       [](const Finished& f) { EXPECT_EQ(f.bytes.size(), 44u); }},
      {"channels 1e-7 apart fold to mono", {}, {sine(1000, 440.0f), nudged}, soxi_expect(1, 1000, 24), nullptr},
      {"channels 2e-7 apart stay stereo", {}, {sine(1000, 440.0f), pushed}, soxi_expect(2, 1000, 24), nullptr},
      {"NaN and infinity become 0", raw, {{nan, 0.5f, inf, -0.5f}}, soxi_expect(1, 4, 24),
       [](const Finished& f) {
         EXPECT_EQ(f.channels[0][0], 0.0f);
         EXPECT_EQ(f.channels[0][2], 0.0f);
       }},
      {"two bars are exactly 180000 frames of 16 bits", [](Spec& s) { s.bars = 2; }, {sine(1000, 440.0f)},
       soxi_expect(1, 180000, 16), nullptr},
      {"the tail ends 384 samples after the last loud one", no_hpf, {loud_to_99}, soxi_expect(1, 484, 24),
       [](const Finished& f) { EXPECT_EQ(f.channels[0][483], 0.0f); }},
      {"silence is cut to 385 samples and left unscaled", {}, {std::vector<float>(1000, 0.0f)},
       soxi_expect(1, 385, 24),
       [](const Finished& f) {
         for (float x : f.channels[0]) ASSERT_EQ(x, 0.0f);
       }},
      {"1.9 s is 24-bit", {}, {sine(91200, 1000.0f)}, soxi_expect(1, 91200, 24), nullptr},
      {"2.1 s is 16-bit", {}, {sine(100800, 1000.0f)}, soxi_expect(1, 100800, 16), nullptr},
      {"raw skips the high-pass and the fades", raw, {std::vector<float>(100, 0.5f)}, soxi_expect(1, 100, 24),
       [](const Finished& f) {
         for (float x : f.channels[0]) ASSERT_EQ(x, f.channels[0][0]);
         // Raw still applies the peak gain, so the level rises above the input's 0.5.
         EXPECT_GT(f.channels[0][0], 0.5f);
       }},
      {"the defaults fade in over 7 samples and out over 384", no_hpf, {std::vector<float>(2000, 1.0f)},
       soxi_expect(1, 2000, 24),
       [](const Finished& f) {
         const auto& x = f.channels[0];
         const float top = x[1000];
         // The 0.15 ms fade-in is 7.2 samples, cut to 7, so sample 7 is the first at full level.
         // The fade-out begins at sample 2000 - 384 = 1616.
         EXPECT_EQ(x[0], 0.0f);
         EXPECT_LT(x[6], top);
         EXPECT_EQ(x[7], top);
         EXPECT_EQ(x[2000 - 385], top);
         EXPECT_LT(x[2000 - 384], top);
         EXPECT_EQ(x[1999], 0.0f);
       }},
      {"root 36 appends the smpl chunk", [](Spec& s) { s.root = 36; }, {sine(1000, 440.0f)},
       soxi_expect(1, 1000, 24),
       [](const Finished& f) {
         const auto& b = f.bytes;
         // 1000 mono frames of 3 bytes follow the 44-byte header, so the smpl chunk starts at
         // 3044: 8 bytes of chunk header and 36 of body.
         ASSERT_EQ(b.size(), 44u + 3000u + 44u);
         EXPECT_EQ(std::string(b.begin() + 3044, b.begin() + 3048), "smpl");
         EXPECT_EQ(u32_at(b, 3048), 36u);
         // The sample period in nanoseconds, 1e9 / 48000 = 20833; the next field holds the root
         // note.
         EXPECT_EQ(u32_at(b, 3052 + 8), 20833u);
         EXPECT_EQ(u32_at(b, 3052 + 12), 36u);
         EXPECT_EQ(u32_at(b, 4), b.size() - 8);
       }},
      {"an odd 24-bit mono file gains a pad byte", raw, {{0.1f, 0.2f, 0.3f}}, soxi_expect(1, 3, 24),
       [](const Finished& f) {
         // 44 + 9 data bytes + 1 pad = 54. The RIFF size counts the pad, 54 - 8 = 46, but the data
         // chunk's own size stays 9.
         ASSERT_EQ(f.bytes.size(), 54u);
         EXPECT_EQ(f.bytes[53], 0);
         EXPECT_EQ(u32_at(f.bytes, 4), 46u);
         EXPECT_EQ(u32_at(f.bytes, 40), 9u);
       }},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = base_spec();
    if (c.settings) c.settings(s);
    const Finished f = dsp::factory::master::finish(s, c.input);
    EXPECT_EQ(f.channel_count, f.channels.size());
    // Reads the first channel without a check, so finish must return at least one channel even for
    // an input with none.
    EXPECT_EQ(f.length, f.channels[0].size());
    const std::string file = dir.file("out.wav");
    factorytest::write_bytes(file, f.bytes);
    EXPECT_EQ(factorytest::soxi(file), c.soxi);
    EXPECT_EQ(dsp::decode::read_wav_root_key(file), s.root);
    if (c.check) c.check(f);
    // The same input always gives the same bytes.
    EXPECT_EQ(dsp::factory::master::finish(s, c.input).bytes, f.bytes);
  }
}

}  // namespace master_test
