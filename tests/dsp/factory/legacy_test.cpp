/*
 * Guards the older drum kit, which has its own finishing and its own reverb helper. The first
 * tests check those two on synthetic buffers, then the rendered kit is checked for peak level,
 * channel count and fade. The last test writes the kit through generate_factory into a temporary
 * folder and compares files, index and report with a fresh render. That comparison goes by
 * position, so the kit, the index and the report must keep one order.
 */
#include "dsp/factory/legacy.h"

#include <ebur128.h>

#include <cmath>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dsp/blocks/truepeak.h"
#include "dsp/decode.h"
#include "dsp/factory/generate.h"
#include "support/proc.h"
#include "tests/dsp/factory/wav_bytes.h"

namespace legacy_test {

using dsp::factory::Channels;
namespace legacy = dsp::factory::legacy;

// True peak in dBTP that libebur128 reads from a 24-bit PCM file.
double ebur_true_peak_db(const std::vector<std::uint8_t>& b) {
  // Reads fixed offsets, so it needs a plain 44-byte header: channel count at byte 22, data size
  // at byte 40, samples from byte 44. Each frame takes 3 bytes per channel.
  const unsigned channels = b[22];
  const std::size_t frames = factorytest::u32_at(b, 40) / (3 * channels);
  std::vector<float> pcm(frames * channels);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const std::uint8_t* p = &b[44 + 3 * i];
    // The three bytes go into the top of a 32-bit word, and the shift back down extends the sign.
    // For example FF FF FF becomes FFFFFF00 and then -1.
    std::int32_t v = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24) >> 8;
    pcm[i] = float(v) / 8388607.0f;
  }
  ebur128_state* st = ebur128_init(channels, 48000, EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(st, pcm.data(), frames);
  double peak = 0.0;
  for (unsigned c = 0; c < channels; ++c) {
    double tp = 0.0;
    ebur128_true_peak(st, c, &tp);
    peak = std::max(peak, tp);
  }
  ebur128_destroy(&st);
  return 20.0 * std::log10(peak);
}

// The target 0.8912509 is -1 dB as a linear gain, 10^(-1/20). The length is 999 + 1 + 240 = 1240
// samples. A silent set has no peak to scale to and keeps its length.
TEST(FactoryLegacy, FinishingScalesTrimsAndFades) {
  Channels set = {std::vector<float>(1000, 0.5f)};
  set[0].resize(6000, 0.0f);
  legacy::finish(set);
  ASSERT_EQ(set[0].size(), 1240u);  // last loud sample 999, then 240 more
  EXPECT_NEAR(dsp::blocks::truepeak::true_peak(set[0]), 0.8912509f, 1e-6f);
  EXPECT_EQ(set[0][1239], 0.0f);
  Channels silent = {std::vector<float>(100, 0.0f)};
  legacy::finish(silent);
  EXPECT_EQ(silent[0].size(), 100u);
}

// The tail argument of 0.1 s adds 4800 samples to the 2400 of the click. An unknown name and a NaN
// value are both ignored, giving exactly the plain result, while the last check shows that a valid
// parameter does change the sound.
TEST(FactoryLegacy, ReverbSkipsUnknownParameters) {
  std::vector<float> click(2400, 0.0f);
  click[0] = 1.0f;
  const Channels plain = legacy::with_reverb({click}, {}, 0.5f, 0.1f);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].size(), 2400u + 4800u);
  EXPECT_EQ(legacy::with_reverb({click}, {{"bogus", 1.0f}, {"size", NAN}}, 0.5f, 0.1f), plain);
  EXPECT_NE(legacy::with_reverb({click}, {{"mode", 2.0f}}, 0.5f, 0.1f), plain);
}

TEST(FactoryLegacy, TheKitIsFinishedToMinusOneDecibelTruePeak) {
  const auto kit = legacy::render_kit();
  ASSERT_EQ(kit.size(), 11u);
  const std::set<std::string> stereo = {"clap.wav", "hat-open.wav", "crash.wav", "snare.wav"};
  for (const auto& [name, set] : kit) {
    SCOPED_TRACE(name);
    EXPECT_EQ(set.size(), stereo.count(name) ? 2u : 1u);
    float tp = 0.0f;
    for (const auto& c : set) tp = std::max(tp, dsp::blocks::truepeak::true_peak(c));
    EXPECT_NEAR(tp, 0.8912509f, 2e-6f);
    for (const auto& c : set) {
      const std::size_t len = c.size(), fade = std::min<std::size_t>(len, 240);
      for (std::size_t k = len - fade; k < len; ++k) {
        // The ceiling falls in a straight line over the last 240 samples: the full peak where the
        // fade starts, half of it 120 samples before the end and 1/240 of it at the last sample.
        ASSERT_LE(std::fabs(c[k]), 0.8912509f * float(len - k) / float(fade) + 1e-6f) << k;
      }
    }
  }
  EXPECT_EQ(legacy::meta().size(), 11u);
}

TEST(FactoryLegacy, TheKitIsWrittenAsTwentyFourBitFilesAndIndexed) {
  testsupport::TempDir dir;
  // The list of specs is empty, so each of the 11 files comes from write_kit.
  auto report = dsp::factory::generate_factory(dir.path(), "test", {}, legacy::write_kit, 2);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->files.size(), 11u);

  const auto kit = legacy::render_kit();
  const std::set<std::string> stereo = {"clap.wav", "hat-open.wav", "crash.wav", "snare.wav"};
  std::ifstream in(dir.file("index.json"));
  const auto index = nlohmann::json::parse(in);
  ASSERT_EQ(index["samples"].size(), 11u);
  for (std::size_t i = 0; i < kit.size(); ++i) {
    const auto& [name, set] = kit[i];
    SCOPED_TRACE(name);
    const std::string file = dir.file("drums/" + name);
    const int channels = stereo.count(name) ? 2 : 1;
    EXPECT_EQ(factorytest::soxi(file), factorytest::soxi_expect(channels, set[0].size(), 24));
    EXPECT_FALSE(dsp::decode::read_wav_root_key(file));
    const auto bytes = factorytest::read_bytes(file);
    EXPECT_EQ(bytes.size(), 44u + set[0].size() * 3 * channels);  // no pad byte, no "smpl"
    // The limit leaves 0.2 dB above the -1 dB target, since libebur128 interpolates with its own
    // filter and need not read the same peak as the project's meter.
    EXPECT_LE(ebur_true_peak_db(bytes), -0.8);

    const auto& e = index["samples"][i];
    EXPECT_EQ(e["path"], "factory:drums/" + name);
    EXPECT_EQ(e["channels"], channels);
    EXPECT_EQ(e["peakDb"], -1);
    // Only the 808 has a root note, and it lives in the index alone: the WAV itself carries no
    // root key, as checked above.
    EXPECT_EQ(e.contains("rootNote"), name == "808.wav");
    if (name == "808.wav") {
      EXPECT_EQ(e["rootNote"], 36);
    }
    EXPECT_EQ(!e["genres"].empty(), name == "808.wav" || name == "kick-2.wav");
    EXPECT_TRUE(report->files[i].legacy);
    EXPECT_EQ(report->files[i].bytes, bytes.size());
  }
  // Entry 10 is the last of the kit, the 808, and it must also be measured as pitched.
  EXPECT_EQ(report->files[10].stat.kind, "808");
  EXPECT_TRUE(report->files[10].stat.f0_hz);
}

}  // namespace legacy_test
