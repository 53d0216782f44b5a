#include "dsp/instruments/kick808.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/render_support.h"

namespace kick808_test {

using dsp::instruments::kick808::Kick808;
namespace is = instrument_support;

std::size_t index_of(const char* id) { return is::index_of(dsp::instruments::kick808::param_specs(), id); }

std::size_t last_nonzero(const std::vector<float>& x) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != 0.0f) last = i;
  return last;
}

TEST(Kick808, DefaultNoteLasts43200FramesAndFreesItsSlot) {
  const auto x = Kick808::render_note({}, 48000.0f, 36.0f, 1.2f);
  ASSERT_EQ(x.size(), 57600u);
  EXPECT_EQ(last_nonzero(x), 43199u);
  Kick808 k(256, 48000.0f);
  is::play(k, 36, 36.0f);
  is::render(k, 43200);
  EXPECT_TRUE(k.is_active());
  is::render(k, 1);  // the next frame finds the note over
  EXPECT_FALSE(k.is_active());
}

TEST(Kick808, RenderNoteLengthAndGateWithoutNoteOff) {
  EXPECT_TRUE(Kick808::render_note({}, 48000.0f, 36.0f, 0.0f).empty());
  EXPECT_TRUE(Kick808::render_note({}, 48000.0f, 36.0f, -1.0f).empty());
  const std::vector<std::pair<std::size_t, float>> gate = {{8, 1.0f}};
  EXPECT_EQ(Kick808::render_note(gate, 48000.0f, 36.0f, 0.5f), Kick808::render_note({}, 48000.0f, 36.0f, 0.5f));
  // Out-of-range indices and non-finite values are ignored.
  const std::vector<std::pair<std::size_t, float>> junk = {{9, 1.0f}, {1, std::nanf("")}};
  EXPECT_EQ(Kick808::render_note(junk, 48000.0f, 36.0f, 0.5f), Kick808::render_note({}, 48000.0f, 36.0f, 0.5f));
}

TEST(Kick808, GateModeFadesAbout110MsAfterTheNoteOff) {
  Kick808 k(256, 48000.0f);
  k.set_param(index_of("gate"), 1.0f);
  k.set_param(index_of("decay"), 8000.0f);
  is::play(k, 36, 36.0f);
  is::render(k, 4800);
  k.note_off(0, 36);
  is::render(k, 5200);
  EXPECT_TRUE(k.is_active());
  is::render(k, 200);
  EXPECT_FALSE(k.is_active());
}

TEST(Kick808, Note72SoundsAnOctaveAboveNote60) {
  const std::vector<std::pair<std::size_t, float>> clean = {
      {index_of("click"), 0.0f}, {index_of("drive"), 0.0f}, {index_of("tone"), 20000.0f}, {index_of("decay"), 8000.0f}};
  const auto tail = [&](float pitch) {
    auto x = Kick808::render_note(clean, 48000.0f, pitch, 2.0f);
    return std::vector<float>(x.begin() + 24000, x.end());
  };
  const double low = is::peak_hz(tail(60.0f), 48000.0);
  const double high = is::peak_hz(tail(72.0f), 48000.0);
  EXPECT_NEAR(low, 261.63, 0.5);
  EXPECT_NEAR(high / low, 2.0, 0.005);
}

TEST(Kick808, PrepareReplaysTheSameAudio) {
  Kick808 k(256, 48000.0f);
  const auto run = [&k] {
    for (int n = 0; n < 3; ++n) k.note_on(300 * n, 36, dsp::NoteMeta{}, 36.0f + n, 1.0f);
    return is::render(k, 9600).left;
  };
  const auto first = run();
  is::render(k, 48000);
  k.prepare(256, 48000.0f);
  EXPECT_EQ(run(), first);
}

TEST(Kick808, ToneAboveTheLimitStaysStableAtALowRate) {
  Kick808 k(256, 8000.0f);
  k.set_param(index_of("tone"), 20000.0f);
  is::play(k, 36, 36.0f);
  const auto s = is::render(k, 800, 256, 8000.0f);
  for (float x : s.left) ASSERT_TRUE(std::isfinite(x));
}

// Turning Decay while a kick rings moves the rest of its fall, never its
// level: no swell back up from a longer Decay, no cut from a shorter one.
TEST(Kick808, DecayTurnedWhileANoteRingsKeepsItsLevel) {
  struct Row {
    float from, to;
  } rows[] = {{300.0f, 2000.0f}, {2000.0f, 300.0f}, {900.0f, 20.0f}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
    Kick808 k(480, 48000.0f);
    k.set_param(index_of("decay"), r.from);
    k.set_param(index_of("click"), 0.0f);
    is::play(k, 36, 36.0f);
    const auto before = is::render(k, 12000, 480);  // 0.25 s
    k.set_param(index_of("decay"), r.to);
    const auto after = is::render(k, 4800, 480);
    const auto peak = [](const std::vector<float>& x, std::size_t from, std::size_t to) {
      float p = 0.0f;
      for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
      return p;
    };
    // One cycle of the settled 65 Hz sine is about 740 frames.
    const float last = peak(before.left, 12000 - 1480, 12000);
    const float next = peak(after.left, 0, 1480);
    EXPECT_LE(next, last * 1.05f);
    if (r.to < r.from && r.to >= 300.0f) {  // a shorter fall, not a cut
      EXPECT_GE(next, last * 0.5f);
    }
    float later = peak(after.left, 1480, 2960);
    EXPECT_LE(later, next * 1.05f);
  }
}

}  // namespace kick808_test
