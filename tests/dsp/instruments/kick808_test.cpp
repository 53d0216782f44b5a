#include "dsp/instruments/kick808.h"

#include <algorithm>
#include <cmath>
#include <memory>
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

// Turning Punch decay while a kick rings moves the rest of its pitch sweep
// on from where the pitch stands: a longer sweep never raises the pitch
// again. Pitch here is the length of one cycle, between rising zero
// crossings, just before and just after the change.
TEST(Kick808, PunchDecayTurnedWhileANoteRingsKeepsItsPitch) {
  struct Row {
    float from, to;
    std::size_t at;  // frames into the note
  } rows[] = {{40.0f, 400.0f, 9600}, {40.0f, 400.0f, 24000}, {10.0f, 200.0f, 4800}, {5.0f, 500.0f, 14400}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to) + " at " + std::to_string(r.at));
    Kick808 k(480, 48000.0f);
    k.set_param(index_of("decay"), 2000.0f);
    k.set_param(index_of("click"), 0.0f);
    k.set_param(index_of("drive"), 0.0f);
    k.set_param(index_of("tone"), 20000.0f);
    k.set_param(index_of("punchDecay"), r.from);
    is::play(k, 36, 36.0f);
    auto x = is::render(k, r.at, 480).left;
    k.set_param(index_of("punchDecay"), r.to);
    const auto after = is::render(k, 9600, 480).left;
    x.insert(x.end(), after.begin(), after.end());
    std::vector<double> up;  // rising zero crossings, interpolated
    for (std::size_t i = 1; i < x.size(); ++i)
      if (x[i - 1] < 0.0f && x[i] >= 0.0f) up.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    double before_len = 0.0, after_len = 0.0;
    for (std::size_t i = 1; i < up.size(); ++i) {
      if (up[i] <= static_cast<double>(r.at)) before_len = up[i] - up[i - 1];
      if (up[i - 1] >= static_cast<double>(r.at) && after_len == 0.0) after_len = up[i] - up[i - 1];
    }
    ASSERT_GT(before_len, 0.0);
    ASSERT_GT(after_len, 0.0);
    EXPECT_LE(std::fabs(12.0 * std::log2(before_len / after_len)), 0.25);
  }
}

// Stepping Tone while a kick rings brightens or darkens it without a click:
// after the step, no frame-to-frame step larger than twice the largest of
// the same kick played at the new Tone throughout, over the same frames.
TEST(Kick808, ToneSteppedWhileANoteRingsDoesNotClick) {
  struct Row {
    float from, to;
  } rows[] = {{300.0f, 6000.0f}, {100.0f, 20000.0f}, {20000.0f, 100.0f}};
  const std::size_t span = 4800;
  const auto kick = [](float tone) {
    auto k = std::make_unique<Kick808>(32, 48000.0f);
    k->set_param(index_of("decay"), 2000.0f);
    k->set_param(index_of("tone"), tone);
    is::play(*k, 33, 33.0f);
    return k;
  };
  for (const auto& r : rows) {
    // Where the step lands in the cycle decides the click: several places.
    for (const std::size_t at : {12000u, 12032u, 12160u, 12288u}) {
      SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to) + " at " + std::to_string(at));
      auto stepped = kick(r.from);
      auto x = is::render(*stepped, at, 32).left;
      stepped->set_param(index_of("tone"), r.to);
      const auto after = is::render(*stepped, span, 32).left;
      std::vector<float> moved(x.end() - 1, x.end());
      moved.insert(moved.end(), after.begin(), after.end());
      auto steady = kick(r.to);
      is::render(*steady, at - 1, 32);
      const auto ref = is::render(*steady, span + 1, 32).left;
      EXPECT_LE(is::largest_step(moved), 2.0f * is::largest_step(ref));
    }
  }
}

}  // namespace kick808_test
