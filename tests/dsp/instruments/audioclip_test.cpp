// The audio-clip player: direct and interpolated paths, offsets, reverse,
// note-off fades, refused samples, the polyphony limit and a new player
// taking over the voices of the one it replaces.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/audioclip.h"
#include "dsp/instruments/render_support.h"

namespace audioclip_test {

namespace ac = dsp::instruments::audioclip;
namespace is = instrument_support;

// Channel c carries (c + 1) times the pitch and an offset of 0.001 * c, so swapped or duplicated
// channels show up in a comparison.
std::shared_ptr<dsp::SampleData> sine(float rate, double hz, std::size_t n, std::size_t channels = 1) {
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(channels, std::vector<float>(n));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i)
      s->channels[c][i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * (c + 1) * i / rate) + 0.001 * c);
  s->sample_rate = rate;
  return s;
}

std::unique_ptr<ac::AudioClip> clip(std::shared_ptr<const dsp::SampleData> s, float reverse = 0.0f) {
  auto m = std::make_unique<ac::AudioClip>(1024, 48000.0f);
  m->set_param(1, reverse);
  m->set_sample(std::move(s));
  return m;
}

// Queues a note at frame 0 of the next block, at full velocity, starting `seconds` into the
// sample. The voice itself starts only when a block is rendered, which is why tests render before
// they look at voices.
void at(ac::AudioClip& m, double seconds, int note = 60) {
  dsp::NoteMeta meta;
  meta.start_sec = seconds;
  m.note_on(0, static_cast<std::uint8_t>(note), meta, static_cast<float>(note), 1.0f);
}

TEST(AudioClip, DirectPathIsBitExactAndTheSincPathKeepsThePitch) {
  const auto s = sine(48000.0f, 440.0, 48000, 2);
  auto m = clip(s);
  m->set_param(2, 12.0f);  // stretch settings are only stored
  m->set_param(6, 2.0f);
  at(*m, 0.0);
  const auto out = is::render(*m, 4096);
  // Sample rate and output rate are equal and the note is at 60, so every frame must be the stored
  // sample itself, with no tolerance.
  for (std::size_t i = 0; i < 4096; ++i) {
    ASSERT_EQ(out.left[i], s->channels[0][i]) << i;
    ASSERT_EQ(out.right[i], s->channels[1][i]) << i;
  }

  auto slow = clip(sine(44100.0f, 1000.0, 88200));
  at(*slow, 0.0);
  is::render(*slow, 1);
  // 44100 / 48000 = 0.91875 source samples per output frame. The 48000 frames rendered next use
  // about 44100 of the 88200 samples, so the tone does not run out while its pitch is measured.
  EXPECT_DOUBLE_EQ(slow->manager().voices[0].rate, 0.91875);
  EXPECT_NEAR(is::peak_hz(is::render(*slow, 48000).left, 48000.0), 1000.0, 0.5);
}

// The sample lasts 96000 / 48000 = 2 s. One frame is rendered before the voice is read, so pos is
// already one step past the start: 1 s gives 48000 + 1, and reverse starts on 95999 and stands at
// 95998. A start inside the sample ramps in over 96 frames, hence 1/96 after one frame, while a
// start at either end has no ramp. An offset at or past the end plays nothing; NaN and negative
// offsets count as 0.
TEST(AudioClip, OffsetsReverseAndRefusedSamples) {
  const auto s = sine(48000.0f, 440.0, 96000);
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double seconds;
    float reverse;
    bool plays;
    double pos;
    float ramp;
  };
  const Row rows[] = {{0.0, 0, true, 1.0, 1.0f},          {1.0, 0, true, 48001.0, 1.0f / 96.0f},
                      {2.0, 0, false, 0, 0},              {1e300, 0, false, 0, 0},
                      {inf, 1, false, 0, 0},              {std::nan(""), 0, true, 1.0, 1.0f},
                      {0.0, 1, true, 96000.0 - 2.0, 1.0f}, {-3.0, 1, true, 96000.0 - 2.0, 1.0f}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.seconds << " reverse " << r.reverse);
    auto m = clip(s, r.reverse);
    at(*m, r.seconds);
    is::render(*m, 1);
    const auto& v = m->manager().voices[0];
    ASSERT_EQ(v.active, r.plays);
    if (!r.plays) continue;
    EXPECT_EQ(v.pos, r.pos);
    EXPECT_FLOAT_EQ(v.attack_ramp, r.ramp);
  }

  // The voice ends with the shorter channel, after 100 frames, although the left one has 96000.
  auto odd = std::make_shared<dsp::SampleData>(*s);
  odd->channels.push_back(std::vector<float>(100, 0.25f));  // shorter right channel
  auto m = clip(odd);
  at(*m, 0.0);
  const auto out = is::render(*m, 256);
  EXPECT_NE(out.right[99], 0.0f);
  EXPECT_EQ(out.right[100], 0.0f);
  EXPECT_FALSE(m->is_active());

  // A sample rate that gives no usable step is refused only when the block is rendered: the note
  // waits in the queue until then, and afterwards no voice is left.
  for (float rate : {0.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
    auto bad = clip(sine(rate, 440.0, 100));
    at(*bad, 0.0);
    EXPECT_TRUE(bad->is_active());  // queued
    is::render(*bad, 64);
    EXPECT_FALSE(bad->is_active());
  }
}

TEST(AudioClip, NoteOffFadesOver192Frames) {
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(1, std::vector<float>(48000, 0.5f));
  s->sample_rate = 48000.0f;
  auto m = clip(s);
  at(*m, 0.0);
  is::render(*m, 64);
  m->note_off(0, 60);
  // The second note-off must not restart or hasten the fade that the first one began; the levels
  // below are those of a single fade.
  m->note_off(0, 60);
  const auto out = is::render(*m, 256);
  // The gain drops by 1/192 before each frame is output: frame 0 has 191/192, frame 95 has 96/192
  // = 0.5 and frame 190 still has 1/192.
  EXPECT_NEAR(out.left[0], 0.5f * (1.0f - 1.0f / 192.0f), 1e-6f);
  EXPECT_NEAR(out.left[95], 0.5f * 0.5f, 1e-4f);
  EXPECT_GT(out.left[190], 0.0f);
  EXPECT_EQ(out.left[192], 0.0f);
  EXPECT_FALSE(m->is_active());
}

TEST(AudioClip, TheNinthNoteFadesTheOldest) {
  auto m = clip(sine(48000.0f, 440.0, 96000));
  for (int i = 0; i < 9; ++i) {
    at(*m, 0.0, 60 + i);
    // A short render after each note lets its voice start before the next arrives, so voice 0 is
    // the oldest.
    is::render(*m, 8);
  }
  std::size_t active = 0, fading = 0;
  for (const auto& v : m->manager().voices) {
    active += v.active;
    fading += v.active && v.fading;
  }
  // Eight voices sound in full and the ninth active one is on its way out. Its fade takes 96
  // frames, half of a note-off's 192, and only 8 have passed, so it still counts as active.
  EXPECT_EQ(active, 9u);
  EXPECT_EQ(fading, 1u);
  EXPECT_TRUE(m->manager().voices[0].fading);
  EXPECT_FLOAT_EQ(m->manager().voices[0].fade_step, 1.0f / 96.0f);
}

// A player made for a new set of copies takes over the voices of the one it
// replaces, as they sound, only where each copy they play keeps its place.
TEST(AudioClip, ANewPlayerTakesOverTheVoicesWhereTheirCopiesKeepTheirPlaces) {
  using Copies = std::vector<std::shared_ptr<const dsp::SampleData>>;
  // Four different pitches, so a voice that goes on with the wrong copy cannot match the expected
  // audio.
  const auto own = sine(48000.0f, 440.0, 48000), a = sine(48000.0f, 550.0, 48000), b = sine(48000.0f, 660.0, 48000),
             c = sine(48000.0f, 770.0, 48000);
  auto playing = [&](Copies copies) {
    auto m = clip(own);
    m->set_clip_samples(std::move(copies));
    dsp::NoteMeta meta;
    meta.sample = 2;  // b
    m->note_on(0, 60, meta, 60.0f, 1.0f);
    is::render(*m, 1000);
    return m;
  };
  // The reference is one player left undisturbed: its second 1000 frames. A player that takes over
  // after the first 1000 must produce exactly these.
  const auto want = is::render(*playing({a, b}), 1000);
  struct Case {
    const char* what;
    Copies copies;
    bool taken;
  };
  // The sounding note plays b, second in {a, b}. {c, b} keeps b second, so the voice is taken
  // although a is gone; {b, c} still holds b but in first place, and {a, c} lacks it, so both are
  // refused.
  for (const Case& row : {Case{"the other copy replaced", {c, b}, true}, Case{"its copy moved", {b, c}, false},
                          Case{"its copy gone", {a, c}, false}}) {
    SCOPED_TRACE(row.what);
    auto was = playing({a, b});
    auto now = clip(own);
    now->set_clip_samples(row.copies);
    ASSERT_EQ(now->take_state(*was), row.taken);
    if (!row.taken) continue;
    const auto got = is::render(*now, 1000);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(got.left[i], want.left[i]) << i;
  }
}

}  // namespace audioclip_test
