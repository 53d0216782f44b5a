// What the core sounds like from outside: previews and metronome clicks
// rendered through the render helper's WAV and measured with outside tools,
// and the engine process running the core on the null driver.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include <nlohmann/json.hpp>

#include "dsp/decode.h"
#include "dsp/sample_data.h"
#include "support/core_rig.h"
#include "support/proc.h"
#include "support/sh.h"

namespace core_output_test {

using engine::core::Cmd;
using engine::core::Garbage;
using namespace std::chrono_literals;

// Magnitude of the signal's component at `hz`.
double dft_mag(const std::vector<float>& x, std::size_t from, std::size_t n, double hz, double rate) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += x[from + i] * std::cos(ph);
    im -= x[from + i] * std::sin(ph);
  }
  return std::hypot(re, im);
}

// The strongest frequency between lo and hi Hz, in 1 Hz steps.
double peak_hz(const std::vector<float>& x, std::size_t from, std::size_t n, double rate, double lo, double hi) {
  double best = lo, best_mag = -1.0;
  for (double f = lo; f <= hi; f += 1.0) {
    const double m = dft_mag(x, from, n, f, rate);
    if (m > best_mag) {
      best_mag = m;
      best = f;
    }
  }
  return best;
}

std::shared_ptr<const dsp::SampleData> decode(const std::filesystem::path& p) {
  auto r = dsp::decode::decode_file(p);
  if (!r) return nullptr;
  return std::make_shared<const dsp::SampleData>(std::move(*r));
}


TEST(CoreOutput, APreviewKeepsItsPitchAndLengthAtTheDeviceRate) {
  testsupport::TempDir dir;
  const std::string src = dir.path() + "/sine.wav";
  ASSERT_TRUE(dsptest::sh("sox -n -r 44100 -c 1 -b 16 " + dsptest::q(src) + " synth 0.5 sine 1000 vol 0.5"));
  auto smp = decode(src);
  ASSERT_TRUE(smp);
  ASSERT_EQ(smp->frames(), 22050u);

  // Played as the engine plays it: a core with a retire ring, not offline.
  auto rig = core_rig::make_rig();
  auto pv = std::make_unique<engine::core::Preview>();
  pv->sample = smp;
  rig.push(Cmd::preview(std::move(pv)));
  auto out = rig.render(30000);
  EXPECT_FALSE(rig.core->has_preview());
  auto kinds = rig.drain_retired();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Garbage::PreviewBox), 1);

  std::size_t len = out.left.size();
  while (len > 0 && out.left[len - 1] == 0.0f) --len;
  out.left.resize(len);
  out.right.resize(len);
  const std::string rendered = dir.path() + "/preview.wav";
  core_rig::write_wav(rendered, out, 48000);
  const std::string samples = dsptest::sh_out("sox --i -s " + dsptest::q(rendered));
  EXPECT_NEAR(std::stod(samples), 22050.0 * 48000.0 / 44100.0, 2.0);
  auto back = decode(rendered);
  ASSERT_TRUE(back);
  EXPECT_EQ(peak_hz(back->channels[0], 1000, 9600, 48000.0, 900.0, 1200.0), 1000.0);
}

TEST(CoreOutput, AOneFramePreviewIsRetiredAtOnce) {
  auto rig = core_rig::make_rig();
  auto smp = std::make_shared<dsp::SampleData>();
  smp->channels = {std::vector<float>{0.9f}};
  smp->sample_rate = 48000.0f;
  auto pv = std::make_unique<engine::core::Preview>();
  pv->sample = smp;
  rig.push(Cmd::preview(std::move(pv)));
  auto out = rig.render(32);
  EXPECT_FALSE(rig.core->has_preview());
  EXPECT_EQ(rig.drain_retired(), std::vector<Garbage::Kind>{Garbage::PreviewBox});
  for (float v : out.left) EXPECT_EQ(v, 0.0f);
}

TEST(CoreOutput, MetronomeClicksFallOnTheBeats) {
  testsupport::TempDir dir;
  auto p = core_rig::basic_program(0);
  p->metronome = true;  // pattern mode without a pattern: one bar of 4/4 at 120 BPM
  auto out = core_rig::render(core_rig::batch_of(std::move(p)), 200000, {.offline = false});
  const std::string path = dir.path() + "/clicks.wav";
  core_rig::write_wav(path, out, 48000);
  auto back = decode(path);
  ASSERT_TRUE(back);
  const auto& x = back->channels[0];
  // Click onsets: the first sound after a silence.
  std::vector<std::size_t> onsets;
  std::size_t quiet = 100000;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != 0.0f && quiet > 1000) onsets.push_back(i);
    quiet = x[i] == 0.0f ? quiet + 1 : 0;
  }
  // A click starts at phase 0, so its first non-zero sample is one frame in.
  std::vector<std::size_t> beats;
  for (std::size_t b = 0; b * 24000 < 200000; ++b) beats.push_back(b * 24000 + 1);
  ASSERT_EQ(onsets, beats);
  for (std::size_t b = 0; b < beats.size(); ++b) {
    SCOPED_TRACE(b);
    const double hz = peak_hz(x, beats[b], 1200, 48000.0, 1200.0, 1900.0);
    EXPECT_NEAR(hz, b % 4 == 0 ? 1760.0 : 1320.0, 20.0);
  }
}

// The master's meter and the scope read the output as it leaves the engine:
// a file preview or a metronome click shows there, at the master volume.
TEST(CoreOutput, TheMasterMeterAndScopeReadWhatLeavesTheEngine) {
  for (const bool click : {false, true}) {
    SCOPED_TRACE(click ? "metronome" : "preview");
    auto rig = core_rig::make_rig();
    auto p = core_rig::basic_program(0);
    p->master_volume = 0.5f;
    p->metronome = click;
    rig.core->apply_batch(core_rig::batch_of(std::move(p)));
    if (click) {
      rig.core->play();
    } else {
      auto smp = std::make_shared<dsp::SampleData>();
      smp->channels = {std::vector<float>(48000, 0.4f)};
      smp->sample_rate = 48000.0f;
      auto pv = std::make_unique<engine::core::Preview>();
      pv->sample = smp;
      rig.push(Cmd::preview(std::move(pv)));
    }
    auto out = rig.render(2048);
    float out_peak = 0.0f;
    for (float v : out.left) out_peak = std::max(out_peak, std::fabs(v));
    ASSERT_GT(out_peak, 0.1f);
    std::uint32_t bits = rig.shared->insert_peaks[0][0].load();
    float meter = 0.0f;
    std::memcpy(&meter, &bits, sizeof meter);
    EXPECT_EQ(meter, out_peak);
    float scope_peak = 0.0f;
    std::size_t scoped = 0;
    for (float v; rig.scope.try_pop(v); ++scoped) scope_peak = std::max(scope_peak, std::fabs(v));
    EXPECT_EQ(scoped, out.left.size());
    EXPECT_EQ(scope_peak, out_peak);
  }
}

TEST(CoreOutput, TheEnginePlaysAPreviewOnTheNullDriver) {
  testsupport::TempDir dir;
  const std::string src = dir.path() + "/tone.wav";
  ASSERT_TRUE(dsptest::sh("sox -n -r 44100 -c 2 -b 16 " + dsptest::q(src) + " synth 0.3 sine 440 vol 0.3"));
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  auto r = p.request({{"id", 1}, {"cmd", "previewFile"}, {"path", src}}, 10000ms);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_NEAR((*r)["data"]["durationSec"].get<double>(), 0.3, 1e-9);
  // The preview plays out and comes back to be freed; the engine stays responsive.
  std::this_thread::sleep_for(500ms);
  auto ping = p.request({{"id", 2}, {"cmd", "ping"}}, 10000ms);
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["ok"], true);
  auto stop = p.request({{"id", 3}, {"cmd", "stopPreview"}}, 10000ms);
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["ok"], true);
}

}  // namespace core_output_test
