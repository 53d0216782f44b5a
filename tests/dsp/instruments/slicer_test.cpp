// The slicer: slice ranges for both "Play to" settings, keys outside the
// slices, direction, offsets, pitch, cut previous and gate.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/render_support.h"
#include "dsp/instruments/slicer.h"

namespace slicer_test {

namespace sl = dsp::instruments::slicer;
namespace is = instrument_support;

// Positions in the slicer's parameter list, passed straight to set_param, so they must keep the
// order the instrument uses.
enum P : std::size_t { kBaseKey = 0, kTrigger = 1, kPlayTo = 2, kCut = 3, kReverse = 4 };

// The left channel holds 96000 frames and the right 96010. The tests below expect slices to end at
// 96000, which shows that the shorter one sets the length.
std::shared_ptr<dsp::SampleData> two_seconds() {
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(2, std::vector<float>(96000, 0.5f));
  s->channels[1].resize(96010, 0.5f);  // the shorter channel counts
  s->sample_rate = 48000.0f;
  return s;
}

// Parameters go in first, then the sample, then the slices. An empty list skips set_slices
// altogether, which is how a test gets an instrument that was never sliced.
std::unique_ptr<sl::Slicer> slicer(std::vector<std::pair<std::size_t, float>> params, std::vector<sl::Slice> slices) {
  auto m = std::make_unique<sl::Slicer>(1024, 48000.0f);
  for (auto [i, v] : params) m->set_param(i, v);
  m->set_sample(two_seconds());
  if (!slices.empty()) m->set_slices(std::make_shared<const sl::SliceSet>(std::move(slices)));
  return m;
}

// The pointers lead into the instrument's own voices, so they show live state and must not outlive
// it. A voice that is fading out is still active and is counted here.
std::vector<const sl::SlicerVoice*> sounding(const sl::Slicer& m) {
  std::vector<const sl::SlicerVoice*> out;
  for (const auto& v : m.manager().voices)
    if (v.active) out.push_back(&v);
  return out;
}

// Out of order on purpose: after sorting, key 36 starts at 0 s, 37 at 0.5 s (frame 24000) and 38
// at 1 s (frame 48000).
const std::vector<sl::Slice> kThree = {{1.0, 0, false, 1}, {0.0, 0, false, 1}, {0.5, 0, false, 1}};

TEST(Slicer, SliceRangesForBothPlayToSettings) {
  struct Row {
    float play_to;
    int note;
    bool plays;
    double from = 0, to = 0;
  };
  // Setting 0 stops key 37 at the next slice, frame 48000, and setting 1 runs on to 96000. The
  // last slice, key 38, has no next one and ends at 96000 either way.
  const Row rows[] = {{0, 37, true, 24000, 48000}, {1, 37, true, 24000, 96000}, {0, 38, true, 48000, 96000},
                      {1, 38, true, 48000, 96000}, {0, 39, false},            {0, 35, false},
                      {0, 36, true, 0, 24000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "note " << r.note << " play to " << r.play_to);
    auto m = slicer({{kBaseKey, 36.0f}, {kPlayTo, r.play_to}}, kThree);
    is::play(*m, r.note, static_cast<float>(r.note));
    // One frame is enough to apply the queued note, and it moves the position on by one.
    is::render(*m, 1);
    const auto v = sounding(*m);
    ASSERT_EQ(v.size(), r.plays ? 1u : 0u);
    if (!r.plays) continue;
    EXPECT_EQ(v[0]->start_frame, r.from);
    EXPECT_EQ(v[0]->end_frame, r.to);
    EXPECT_EQ(v[0]->position, r.from + 1.0);
    // It plays its frames to the end and stops there.
    const auto out = is::render(*m, static_cast<std::size_t>(r.to - r.from) + 100);
    // For a slice of 24000 frames this reads index 23700, still at full level, and then 24010,
    // past the end.
    EXPECT_NEAR(out.left[static_cast<std::size_t>(r.to - r.from) - 300], 0.5f, 1e-3f);
    EXPECT_EQ(out.left[static_cast<std::size_t>(r.to - r.from) + 10], 0.0f);
    EXPECT_TRUE(sounding(*m).empty());
  }
}

TEST(Slicer, WithoutSlicesOnlyTheFirstKeyPlays) {
  auto m = slicer({}, {});
  for (int note : {59, 61, 60}) is::play(*m, note, static_cast<float>(note));
  is::render(*m, 1);
  const auto v = sounding(*m);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]->end_frame, 96000.0);
}

TEST(Slicer, DirectionOffsetsAndPitch) {
  // Reverse on the slice and on "Reverse all" cancel out.
  auto both = slicer({{kBaseKey, 36.0f}, {kReverse, 1.0f}}, {{0.0, 0, true, 1}, {0.5, 0, false, 1}});
  is::play(*both, 36, 36.0f);
  is::play(*both, 37, 37.0f);
  is::render(*both, 1);
  auto v = sounding(*both);
  ASSERT_EQ(v.size(), 2u);  // cut previous: the first slice fades out
  for (const auto* voice : v) {
    if (voice->start_frame == 0.0) {
      EXPECT_EQ(voice->direction, 1.0);
      EXPECT_TRUE(voice->fading);
    } else {
      EXPECT_EQ(voice->direction, -1.0);
      // A backward voice starts on its last frame, 95999, and the one rendered frame takes it to
      // 95998.
      EXPECT_EQ(voice->position, 96000.0 - 2.0);  // from end - 1
    }
  }

  auto off = slicer({{kBaseKey, 36.0f}}, kThree);
  dsp::NoteMeta meta;
  meta.start_sec = 0.1;
  off->note_on(0, 37, meta, 39.0f, 0.5f);  // pitch 2 above the key
  is::render(*off, 1);
  v = sounding(*off);
  ASSERT_EQ(v.size(), 1u);
  const double step = std::exp2(2.0 / 12.0);
  EXPECT_DOUBLE_EQ(v[0]->step, step);
  // 0.1 s into the note at its own speed, then one frame on.
  EXPECT_DOUBLE_EQ(v[0]->position, 24000.0 + 4800.0 * step + step);
  // One frame into a fade-in of 48 frames, which is 1 ms at this rate.
  EXPECT_NEAR(v[0]->fade_in, 1.0f / 48.0f, 1e-6f);
  EXPECT_NEAR(v[0]->amplitude, std::pow(0.5f, 1.6f), 1e-6f);

  // 0.6 s is 28800 frames at the slice's own pitch, but the slice holds 24000. No voice starts,
  // yet the earlier one is still cut.
  meta.start_sec = 0.6;  // past the slice
  off->note_on(0, 37, meta, 37.0f, 1.0f);
  is::render(*off, 1);
  for (const auto* voice : sounding(*off)) EXPECT_TRUE(voice->fading);  // only the cut one
}

TEST(Slicer, CutPreviousAndGate) {
  for (float cut : {0.0f, 1.0f}) {
    auto m = slicer({{kBaseKey, 36.0f}, {kCut, cut}}, kThree);
    is::play(*m, 36, 36.0f);
    is::render(*m, 64);
    is::play(*m, 37, 37.0f);
    is::render(*m, 1);
    std::size_t fading = 0;
    for (const auto* v : sounding(*m)) fading += v->fading;
    EXPECT_EQ(fading, cut > 0.5f ? 1u : 0u);
    // 200 more frames outlast the fade, so a cut voice has left the list by now.
    is::render(*m, 200);
    EXPECT_EQ(sounding(*m).size(), cut > 0.5f ? 1u : 2u);
  }
  // With trigger 0 the note-off is ignored and the long sample plays on; with 1 the voice must be
  // gone within 4800 frames, or 100 ms.
  for (float trigger : {0.0f, 1.0f}) {
    auto m = slicer({{kTrigger, trigger}}, {});
    is::play(*m, 60, 60.0f);
    is::render(*m, 64);
    m->note_off(0, 60);
    is::render(*m, 4800);
    EXPECT_EQ(sounding(*m).size(), trigger > 0.5f ? 0u : 1u);
  }
}

TEST(Slicer, SliceSetSortsByStartInTotalOrder) {
  // The pitches 1 to 4 only label the input order. Negative zero comes before zero, and the two
  // slices at 0.5 keep their order, 1 before 4.
  const sl::SliceSet set({{0.5, 1, false, 1}, {-0.0, 2, false, 1}, {0.0, 3, false, 1}, {0.5, 4, false, 1}});
  std::vector<float> pitches;
  for (const auto& s : set.slices) pitches.push_back(s.pitch);
  EXPECT_EQ(pitches, (std::vector<float>{2, 3, 1, 4}));
}

}  // namespace slicer_test
