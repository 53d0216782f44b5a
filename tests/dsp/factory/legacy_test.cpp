#include "dsp/factory/legacy.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "dsp/blocks/truepeak.h"

namespace legacy_test {

using dsp::factory::Channels;
namespace legacy = dsp::factory::legacy;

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
        ASSERT_LE(std::fabs(c[k]), 0.8912509f * float(len - k) / float(fade) + 1e-6f) << k;
      }
    }
  }
  EXPECT_EQ(legacy::meta().size(), 11u);
}

}  // namespace legacy_test
