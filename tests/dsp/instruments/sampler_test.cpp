// The sampler: exact playback at unity, key tracking, region, reverse and
// loop start points, start offsets, refused samples and note lengths.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/render_support.h"
#include "dsp/instruments/sample_read.h"
#include "dsp/instruments/sampler.h"

namespace sampler_test {

namespace sp = dsp::instruments::sampler;
namespace is = instrument_support;

enum P : std::size_t { kOneShot = 0, kStart = 1, kReverse = 2, kLoop = 3, kKeyTrack = 4, kCutoff = 12, kEnd = 16 };

// A 1 s mono ramp-and-sine at 48 kHz, every frame distinct.
std::shared_ptr<dsp::SampleData> ramp_sample(float rate = 48000.0f, std::size_t n = 48000) {
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(1, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i)
    s->channels[0][i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f) + static_cast<float>(i) / static_cast<float>(2 * n);
  s->sample_rate = rate;
  return s;
}

std::unique_ptr<sp::Sampler> with(std::shared_ptr<const dsp::SampleData> s,
                                  std::vector<std::pair<std::size_t, float>> params = {}) {
  auto m = std::make_unique<sp::Sampler>(1024, 48000.0f);
  for (auto [i, v] : params) m->set_param(i, v);
  m->set_sample(std::move(s));
  return m;
}

const sp::SamplerVoice* sounding(const sp::Sampler& m) {
  for (const auto& v : m.manager().voices)
    if (v.active) return &v;
  return nullptr;
}

TEST(Sampler, UnityPlaybackReproducesTheFrames) {
  const auto s = ramp_sample();
  auto m = with(s);
  is::play(*m, 60, 60.0f);
  const auto out = is::render(*m, 4000);
  for (std::size_t i = 50; i < 4000; ++i) {
    ASSERT_EQ(out.left[i], s->channels[0][i]) << i;
    ASSERT_EQ(out.right[i], s->channels[0][i]) << i;
  }
}

TEST(Sampler, RootKeyAndKeyTracking) {
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(1, std::vector<float>(96000));
  for (std::size_t i = 0; i < s->channels[0].size(); ++i) s->channels[0][i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
  s->sample_rate = 48000.0f;
  s->root_key = 48;
  auto m = with(s);
  is::play(*m, 60, 60.0f);
  EXPECT_NEAR(is::peak_hz(is::render(*m, 40000).left, 48000.0), 880.0, 1.0);

  auto fixed = with(s, {{kKeyTrack, 0.0f}});
  is::play(*fixed, 72, 72.0f);
  EXPECT_NEAR(is::peak_hz(is::render(*fixed, 40000).left, 48000.0), 440.0, 1.0);
}

TEST(Sampler, RegionsStartPointsAndOffsets) {
  const auto s = ramp_sample();
  const double n = 48000.0;
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, float>> params;
    double start_sec;
    bool plays;
    double pos = 0.0;   // the voice's position right after its start
    float ramp = 1.0f;  // its start ramp
  };
  const Row rows[] = {
      {"start = end", {{kStart, 0.5f}, {kEnd, 0.5f}}, 0.0, false},
      {"end before start", {{kStart, 0.8f}, {kEnd, 0.2f}}, 0.0, false},
      {"reverse whole", {{kReverse, 1.0f}}, 0.0, true, n - 1.0, 1.0f},
      {"reverse to the middle", {{kReverse, 1.0f}, {kEnd, 0.5f}}, 0.0, true, 24000.0 - 1.0, 0.0f},
      {"loop from a quarter", {{kLoop, 1.0f}, {kStart, 0.25f}}, 0.0, true, 12000.0, 0.0f},
      {"offset half way", {}, 0.5, true, 24000.0, 0.0f},
      {"offset past the end", {}, 2.0, false},
      {"offset past the end, looped", {{kLoop, 1.0f}}, 1.25, true, 12000.0, 0.0f},
      {"absurd offset, looped", {{kLoop, 1.0f}}, 1e306, false},
      {"infinite offset, looped reverse", {{kLoop, 1.0f}, {kReverse, 1.0f}}, inf, false},
      {"NaN offset counts as 0", {{kLoop, 1.0f}}, std::nan(""), true, 0.0, 1.0f},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = with(s, r.params);
    dsp::NoteMeta meta;
    meta.start_sec = r.start_sec;
    m->note_on(0, 60, meta, 60.0f, 1.0f);
    const auto out = is::render(*m, 1);
    const auto* v = sounding(*m);
    ASSERT_EQ(v != nullptr, r.plays);
    if (!v) {
      EXPECT_EQ(out.left[0], 0.0f);
      continue;
    }
    const double step = r.params.size() && r.params[0].first == kReverse ? -1.0 : 1.0;
    EXPECT_DOUBLE_EQ(v->pos, r.pos + step);
    if (r.ramp == 0.0f) {
      EXPECT_GT(v->ramp, 0.0f);
      EXPECT_LT(v->ramp, 1.0f);
    } else {
      EXPECT_EQ(v->ramp, 1.0f);
    }
  }
}

TEST(Sampler, EndAtStartIsSilentOnShortSamples) {
  // End's frame is rounded, Start's is not: on one or three frames,
  // Start = End = 0.5 leaves half a frame between them.
  for (std::size_t frames : {1u, 3u})
    for (float loop : {0.0f, 1.0f}) {
      SCOPED_TRACE(std::to_string(frames) + (loop > 0.0f ? " frames, looped" : " frames"));
      auto s = std::make_shared<dsp::SampleData>();
      s->channels.assign(1, std::vector<float>(frames, 0.5f));
      s->sample_rate = 48000.0f;
      auto m = with(s, {{kLoop, loop}, {kStart, 0.5f}, {kEnd, 0.5f}});
      is::play(*m, 60, 60.0f);
      const auto out = is::render(*m, 64);
      EXPECT_EQ(sounding(*m), nullptr);
      for (float x : out.left) ASSERT_EQ(x, 0.0f);
    }
}

TEST(Sampler, OneMillisecondFadeInFromAnOffset) {
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(1, std::vector<float>(48000, 0.5f));
  s->sample_rate = 48000.0f;
  auto m = with(s);
  dsp::NoteMeta meta;
  meta.start_sec = 0.25;
  m->note_on(0, 60, meta, 60.0f, 1.0f);
  const auto out = is::render(*m, 100);
  EXPECT_NEAR(out.left[23], 0.5f * 24.0f / 48.0f, 0.02f);
  EXPECT_NEAR(out.left[60], 0.5f, 1e-3f);
}

// A mono line met part-way after a glide up and back reads where the
// glides carried the sample, not where its first note's speed alone would.
TEST(Sampler, AMonoLineMetAfterAGlideReadsWhereTheGlidesCarriedIt) {
  const auto s = ramp_sample(48000.0f, 96000);
  auto whole = with(s, {{kOneShot, 0.0f}});
  whole->set_voice_mode(true, 50.0f);
  is::play(*whole, 60, 60.0f);
  is::render(*whole, 12000);
  whole->note_on(0, 67, dsp::NoteMeta{}, 67.0f, 1.0f);
  is::render(*whole, 12000);
  whole->note_off(0, 67);
  is::render(*whole, 24000);
  auto met = with(s, {{kOneShot, 0.0f}});
  met->set_voice_mode(true, 50.0f);
  dsp::NoteMeta a, b;
  a.start_sec = 1.0;
  b.start_sec = 0.75;
  b.released_sec = 0.25;
  met->note_on(0, 60, a, 60.0f, 1.0f);
  met->note_on(0, 67, b, 67.0f, 1.0f);
  is::render(*whole, 256);
  is::render(*met, 256);
  ASSERT_NE(sounding(*whole), nullptr);
  ASSERT_NE(sounding(*met), nullptr);
  EXPECT_NEAR(sounding(*met)->pos, sounding(*whole)->pos, 2.0);
}

TEST(Sampler, LoopWrapsToTheLoopStart) {
  const auto s = ramp_sample(48000.0f, 1000);
  auto m = with(s, {{kLoop, 1.0f}, {kStart, 0.25f}, {kOneShot, 0.0f}});
  is::play(*m, 60, 60.0f);
  const auto out = is::render(*m, 800);
  // First pass from frame 250, later passes from frame 250 too: End at 1
  // loops over [Start, end), as End just below 1 does.
  EXPECT_EQ(out.left[100], s->channels[0][350]);
  EXPECT_EQ(out.left[760], s->channels[0][260]);
  for (float end : {0.9999f, 1.0f}) {
    auto m2 = with(s, {{kLoop, 1.0f}, {kStart, 0.25f}, {kOneShot, 0.0f}, {kEnd, end}});
    is::play(*m2, 60, 60.0f);
    const auto o = is::render(*m2, 2000);
    EXPECT_EQ(sp::region_of(m2->shared()).loop_start, 250.0) << end;
    for (std::size_t i = 750; i < 2000; ++i) ASSERT_EQ(o.left[i], s->channels[0][250 + (i - 750) % 750]) << end << " " << i;
  }

  auto part = with(s, {{kLoop, 1.0f}, {kStart, 0.25f}, {kEnd, 0.75f}});
  is::play(*part, 60, 60.0f);
  const auto o2 = is::render(*part, 800);
  EXPECT_EQ(o2.left[100], s->channels[0][350]);
  EXPECT_EQ(o2.left[500], s->channels[0][250]);  // 750 wraps to 250
}

TEST(Sampler, InterpolatedLoopsReadTapsPastTheEndFromTheLoopStart) {
  // 0.5 inside the loop [250, 750), silence after it: folded taps keep the
  // level steady through every wrap.
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(1, std::vector<float>(1000, 0.0f));
  std::fill(s->channels[0].begin() + 200, s->channels[0].begin() + 750, 0.5f);
  s->sample_rate = 48000.0f;
  auto m = with(s, {{kLoop, 1.0f}, {kStart, 0.25f}, {kEnd, 0.75f}});
  is::play(*m, 61, 61.0f);  // a semitone up: every read interpolates
  const auto out = is::render(*m, 4000);
  for (std::size_t i = 100; i < 4000; ++i) ASSERT_NEAR(out.left[i], 0.5f, 0.01f) << i;
}

// One NaN or infinite frame in a sample is lost alone: the note's filter
// neither passes it on nor keeps it in its state.
TEST(Sampler, ANonFiniteFrameIsLostAloneThroughTheFilter) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    auto clean = std::make_shared<dsp::SampleData>();
    clean->channels.assign(1, std::vector<float>(48000));
    for (std::size_t i = 0; i < 48000; ++i) clean->channels[0][i] = 0.5f * std::sin(2.0 * M_PI * 441.0 * i / 48000.0);
    clean->sample_rate = 48000.0f;
    auto dirty = std::make_shared<dsp::SampleData>(*clean);
    dirty->channels[0][10000] = bad;
    const std::vector<std::pair<std::size_t, float>> params = {{kCutoff, 5000.0f}};
    auto a = with(clean, params);
    auto b = with(dirty, params);
    is::play(*a, 60, 60.0f);
    is::play(*b, 60, 60.0f);
    const auto ref = is::render(*a, 48000);
    const auto out = is::render(*b, 48000);
    std::size_t lost = 0;
    for (std::size_t i = 0; i < 48000; ++i) {
      if (!std::isfinite(out.left[i]) || (out.left[i] == 0.0f && ref.left[i] != 0.0f)) ++lost;
      if (i < 10000 || i > 10200) {
        ASSERT_NEAR(out.left[i], ref.left[i], 0.02f) << i;
      }
    }
    EXPECT_LE(lost, 1u);
  }
}

// Read eight times faster than its rate (three octaves above its root), a
// 4 kHz sample would give 32 kHz, above the output's Nyquist: nothing may
// fold back into the audible band.
TEST(Sampler, ReadingEightTimesFastFoldsNothingBack) {
  auto s = std::make_shared<dsp::SampleData>();
  s->channels.assign(1, std::vector<float>(480000));
  for (std::size_t i = 0; i < s->channels[0].size(); ++i) s->channels[0][i] = 0.5f * std::sin(2.0 * M_PI * 4000.0 * i / 48000.0);
  s->sample_rate = 48000.0f;
  auto m = with(s);
  is::play(*m, 96, 96.0f);
  const auto out = is::render(*m, 40000);
  float peak = 0.0f;
  for (std::size_t i = 2000; i < 40000; ++i) peak = std::max(peak, std::fabs(out.left[i]));
  EXPECT_LT(20.0 * std::log10(peak / 0.5f + 1e-30f), -30.0f);
}

TEST(Sampler, UnusableSamplesAreRefused) {
  std::vector<std::shared_ptr<dsp::SampleData>> bad;
  for (float rate : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) bad.push_back(ramp_sample(rate));
  bad.push_back(std::make_shared<dsp::SampleData>());
  bad.push_back(ramp_sample(48000.0f, 0));
  bad.push_back(nullptr);
  for (const auto& s : bad) {
    auto m = with(s);
    is::play(*m, 60, 60.0f);
    const auto out = is::render(*m, 256);
    EXPECT_FALSE(m->is_active());
    for (float x : out.left) ASSERT_EQ(x, 0.0f);
  }
}

TEST(Sampler, NoteLengthsAndTheFilterOffsets) {
  const auto s = ramp_sample();
  auto shot = with(s);
  is::play(*shot, 60, 60.0f);
  is::render(*shot, 64);
  shot->note_off(0, 60);
  is::render(*shot, 4800);
  EXPECT_TRUE(sounding(*shot));  // a one-shot ignores its note-off

  auto gated = with(s, {{kOneShot, 0.0f}});
  is::play(*gated, 60, 60.0f);
  is::render(*gated, 64);
  gated->note_off(0, 60);
  is::render(*gated, 2400);  // 30 ms release, well done after 50 ms
  EXPECT_FALSE(sounding(*gated));

  for (const auto& [mod_x, cutoff] : {std::pair{1.0f, 4000.0f}, std::pair{0.0f, 250.0f}, std::pair{0.5f, 1000.0f}}) {
    auto f = with(s, {{kCutoff, 1000.0f}});
    dsp::NoteMeta meta;
    meta.mod_x = mod_x;
    f->note_on(0, 60, meta, 60.0f, 1.0f);
    is::render(*f, 16);
    ASSERT_TRUE(sounding(*f));
    EXPECT_FLOAT_EQ(sounding(*f)->filter.cutoff_target, cutoff);
  }

  // A new sample silences sounding notes at once.
  is::play(*shot, 62, 62.0f);
  is::render(*shot, 16);
  shot->set_sample(s);
  EXPECT_FALSE(shot->is_active());
}

// Two reads at once equal two single reads, inside the sample, at its edges
// and folded into a loop.
TEST(SampleRead, PairEqualsTwoReads) {
  dsp::SampleData d;
  d.sample_rate = 48000.0f;
  d.channels.assign(2, std::vector<float>(300));
  for (std::size_t i = 0; i < 300; ++i) {
    d.channels[0][i] = std::sin(0.05f * static_cast<float>(i));
    d.channels[1][i] = std::cos(0.013f * static_cast<float>(i)) * 0.5f;
  }
  const dsp::blocks::sinc::SincTable table;
  namespace sr = dsp::instruments::sample_read;
  for (double step : {0.75, 1.5, 3.1}) {
    for (double p : {-3.3, 0.0, 10.25, 150.5, 280.7, 299.9}) {
      for (std::int64_t fold : {std::int64_t{-1}, std::int64_t{100}}) {
        sr::Value a, b;
        sr::sinc_pair(table, d, p, p + step, step, 300, fold, a, b);
        const sr::Value ea = sr::sinc(table, d, p, step, 300, fold);
        const sr::Value eb = sr::sinc(table, d, p + step, step, 300, fold);
        EXPECT_EQ(a.left, ea.left) << step << " " << p;
        EXPECT_EQ(a.right, ea.right) << step << " " << p;
        EXPECT_EQ(b.left, eb.left) << step << " " << p;
        EXPECT_EQ(b.right, eb.right) << step << " " << p;
      }
    }
  }
}

// A stereo sample of two unrelated tones, 1,000 frames.
dsp::SampleData two_tones() {
  dsp::SampleData d;
  d.sample_rate = 48000.0f;
  d.channels.assign(2, std::vector<float>(1000));
  for (std::size_t i = 0; i < 1000; ++i) {
    d.channels[0][i] = std::sin(0.05f * static_cast<float>(i));
    d.channels[1][i] = std::cos(0.013f * static_cast<float>(i)) * 0.5f;
  }
  return d;
}

// Four reads at once equal four single reads, in stereo and mono; a kernel
// reaching outside the sample refuses the four.
TEST(SampleRead, QuadEqualsFourReads) {
  dsp::SampleData d = two_tones();
  dsp::SampleData mono = d;
  mono.channels.resize(1);
  const dsp::blocks::sinc::SincTable table;
  namespace sr = dsp::instruments::sample_read;
  for (const dsp::SampleData* s : {&d, &mono}) {
    for (double step : {0.75, 1.5, 3.1, 5.0}) {
      for (double p : {160.25, 250.5, 299.0, 303.7}) {
        const double at[4] = {p, p + step, p + 2 * step, p + 3 * step};
        sr::Value v[4];
        ASSERT_TRUE(sr::sinc_quad(table, *s, at, step, 1000, v));
        for (std::size_t f = 0; f < 4; ++f) {
          const sr::Value e = sr::sinc(table, *s, at[f], step, 1000);
          EXPECT_EQ(v[f].left, e.left) << step << " " << at[f];
          EXPECT_EQ(v[f].right, e.right) << step << " " << at[f];
        }
      }
      const double edge[4] = {10.0, 20.0, 30.0, 40.0};
      sr::Value v[4];
      EXPECT_FALSE(sr::sinc_quad(table, *s, edge, step, 1000, v));
      const double end[4] = {900.0, 950.0, 980.0, 999.5};
      EXPECT_FALSE(sr::sinc_quad(table, *s, end, step, 1000, v));
    }
  }
}

// Four reads whose kernels reach past a loop's ends equal four single reads
// folded into the loop, in stereo and mono, up to the widest kernel.
TEST(SampleRead, FoldedQuadEqualsFourFoldedReads) {
  dsp::SampleData d = two_tones();
  dsp::SampleData mono = d;
  mono.channels.resize(1);
  const dsp::blocks::sinc::SincTable table;
  namespace sr = dsp::instruments::sample_read;
  for (const dsp::SampleData* s : {&d, &mono}) {
    for (double step : {1.5, 3.1, 5.0, 16.0}) {
      for (double p : {2.5, 120.25, 500.0, 930.7, 990.0, 998.5}) {
        for (std::int64_t fold : {std::int64_t{0}, std::int64_t{100}, std::int64_t{990}}) {
          const double at[4] = {p, p + step, p + 2 * step, p + 3 * step};
          sr::Value v[4];
          sr::sinc_quad_folded(table, *s, at, step, 1000, fold, v);
          for (std::size_t f = 0; f < 4; ++f) {
            const sr::Value e = sr::sinc(table, *s, at[f], step, 1000, fold);
            EXPECT_EQ(v[f].left, e.left) << step << " " << at[f] << " " << fold;
            EXPECT_EQ(v[f].right, e.right) << step << " " << at[f] << " " << fold;
          }
        }
      }
    }
  }
}

// Read past 4x, a sample plays from its octave copies: a 100 Hz sine comes
// out as the sine a read of the sample itself gives, with nothing added,
// also across a loop's wraps (near its ends the voice reads the sample
// itself), and a 4 kHz partial folds nothing back.
TEST(Sampler, ReadsPastFourTimesPlayTheSameSineAndFoldNothingBack) {
  auto tone = std::make_shared<dsp::SampleData>();
  tone->channels.assign(1, std::vector<float>(480000));
  for (std::size_t i = 0; i < tone->channels[0].size(); ++i)
    tone->channels[0][i] = 0.5f * std::sin(2.0 * M_PI * 100.0 * i / 48000.0);
  tone->sample_rate = 48000.0f;
  for (const bool loop : {false, true})
    for (const float shift : {30.0f, 36.0f, 40.0f, 48.0f}) {
      SCOPED_TRACE((loop ? "looped, +" : "+") + std::to_string(shift));
      auto m = with(tone, loop ? std::vector<std::pair<std::size_t, float>>{{kLoop, 1.0f}, {kEnd, 0.1f}}
                               : std::vector<std::pair<std::size_t, float>>{});
      is::play(*m, 60, 60.0f + shift);
      const auto out = is::render(*m, 12000);
      EXPECT_LT(is::sine_residual(out.left, 100.0 * std::exp2(shift / 12.0), 48000.0, 500, 11500), 1e-3);
    }
  auto high = std::make_shared<dsp::SampleData>();
  high->channels.assign(1, std::vector<float>(480000));
  for (std::size_t i = 0; i < high->channels[0].size(); ++i)
    high->channels[0][i] = 0.5f * std::sin(2.0 * M_PI * 4000.0 * i / 48000.0);
  high->sample_rate = 48000.0f;
  for (const auto& [shift, floor_db] : {std::pair{36.0f, -86.0f}, std::pair{48.0f, -104.0f}, std::pair{60.0f, -59.0f}}) {
    SCOPED_TRACE("4 kHz at +" + std::to_string(shift));
    auto m = with(high);
    is::play(*m, 60, 60.0f + shift);
    const auto out = is::render(*m, 12000);
    float peak = 0.0f;
    for (std::size_t i = 2000; i < 12000; ++i) peak = std::max(peak, std::fabs(out.left[i]));
    EXPECT_LT(20.0 * std::log10(peak / 0.5f + 1e-30f), floor_db);
  }
}

// A loop read past 4x plays from its own copies, which wrap as it does: a
// 200-frame cycle of a 240 Hz sine with its 9th partial, looped whole or
// inside a longer sample, forwards or in reverse, comes out as the sine
// alone at its pitch, nothing added at the wraps and nothing folded back
// from the partial, which lies above the output's Nyquist.
TEST(Sampler, ALoopReadPastFourTimesPlaysItsCycleAndFoldsNothingBack) {
  const auto cycles = [](std::size_t n) {
    auto s = std::make_shared<dsp::SampleData>();
    s->channels.assign(1, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const double t = 2.0 * M_PI * static_cast<double>(i % 200) / 200.0;
      s->channels[0][i] = static_cast<float>(0.5 * std::sin(t) + 0.3 * std::sin(9.0 * t));
    }
    s->sample_rate = 48000.0f;
    return s;
  };
  const auto cycle = cycles(200), inside = cycles(4800);
  const std::vector<std::pair<std::size_t, float>> whole = {{kLoop, 1.0f}};
  const std::vector<std::pair<std::size_t, float>> part = {{kLoop, 1.0f}, {kStart, 0.5f}, {kEnd, 2600.0f / 4800.0f}};
  for (const float shift : {48.0f, 55.0f, 60.0f})
    for (const bool reverse : {false, true})
      for (const bool in_sample : {false, true}) {
        SCOPED_TRACE(std::string(in_sample ? "inside a sample" : "a whole cycle") + (reverse ? ", reverse, +" : ", +") +
                     std::to_string(shift));
        auto params = in_sample ? part : whole;
        params.emplace_back(kReverse, reverse ? 1.0f : 0.0f);
        auto m = with(in_sample ? inside : cycle, params);
        is::play(*m, 60, 60.0f + shift);
        const auto out = is::render(*m, 12000);
        EXPECT_LT(is::sine_residual(out.left, 240.0 * std::exp2(shift / 12.0), 48000.0, 500, 11500), 1e-4);
      }
}

// A 2 s mono sine of 220 Hz at half scale, 48 kHz.
std::shared_ptr<const dsp::SampleData> tone_220() {
  auto tone = std::make_shared<dsp::SampleData>();
  tone->channels.assign(1, std::vector<float>(96000));
  for (std::size_t i = 0; i < tone->channels[0].size(); ++i)
    tone->channels[0][i] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 220.0f * static_cast<float>(i) / 48000.0f);
  tone->sample_rate = 48000.0f;
  return tone;
}

// Moving the cutoff across fully open, either way, or turning the
// resonance up at the default cutoff: the filter glides and crossfades in
// and out of the path, with no step beyond 1.5x the tone's own.
TEST(Sampler, TheFilterMovesAcrossFullyOpenWithoutAStep) {
  const auto tone = tone_220();
  const std::size_t at = 9600, span = 4800;
  struct Move {
    std::size_t param;
    float from, to;
  };
  const Move moves[] = {{kCutoff, 200.0f, 20000.0f}, {kCutoff, 20000.0f, 2000.0f}, {kCutoff, 20000.0f, 200.0f},
                        {13, 0.0f, 0.5f}};
  const auto note = [&](std::size_t param, float value) {
    auto m = with(tone, {{param, value}});
    is::play(*m, 60, 60.0f);
    return m;
  };
  for (const auto& mv : moves) {
    SCOPED_TRACE(std::to_string(mv.param) + ": " + std::to_string(mv.from) + " -> " + std::to_string(mv.to));
    auto stepped = note(mv.param, mv.from);
    auto x = is::render(*stepped, at, 480).left;
    stepped->set_param(mv.param, mv.to);
    const auto after = is::render(*stepped, span, 480).left;
    std::vector<float> moved(x.end() - 1, x.end());
    moved.insert(moved.end(), after.begin(), after.end());
    float own = 0.0f;
    for (const float v : {mv.from, mv.to}) {
      auto held = note(mv.param, v);
      is::render(*held, at - 1, 480);
      own = std::max(own, is::largest_step(is::render(*held, span + 1, 480).left));
    }
    EXPECT_LE(is::largest_step(moved), 1.5f * own);
  }
}

// Start and End moved past a playing note: a note read once through ends
// in a short release, a loop crossfades into its new span, with no step
// beyond twice the tone's own. A 220 Hz sine of 2 s, the move 0.75 s in
// (near a crest), at once or a step a block; the new loops hold no whole
// number of cycles, so a jump into them lands elsewhere in the cycle.
TEST(Sampler, StartAndEndMovedPastAPlayingNoteLeaveNoStep) {
  const auto tone = tone_220();
  const std::size_t at = 36064, span = 9600, block = 32;
  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, float>> params;
    std::size_t param;
    float from, to;
    std::size_t ramp;  // blocks the move takes
  };
  const Row rows[] = {
      {"one-shot, End", {}, kEnd, 1.0f, 0.31f, 1},
      {"one-shot, Start", {}, kStart, 0.0f, 0.61f, 1},
      {"reverse, End", {{kReverse, 1.0f}}, kEnd, 1.0f, 0.51f, 1},
      {"loop, End", {{kLoop, 1.0f}}, kEnd, 1.0f, 0.31f, 1},
      {"loop, End ramped", {{kLoop, 1.0f}}, kEnd, 1.0f, 0.31f, 28},
      {"loop, Start", {{kLoop, 1.0f}}, kStart, 0.0f, 0.61f, 1},
  };
  float own = 0.0f;
  {
    auto held = with(tone);
    is::play(*held, 60, 60.0f);
    own = is::largest_step(is::render(*held, 48000, block).left, 100);
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto params = r.params;
    params.emplace_back(r.param, r.from);
    auto m = with(tone, params);
    is::play(*m, 60, 60.0f);
    auto out = is::render(*m, at, block).left;
    for (std::size_t b = 1; b <= r.ramp; ++b) {
      const float t = static_cast<float>(b) / static_cast<float>(r.ramp);
      m->set_param(r.param, r.from + (r.to - r.from) * t);
      const auto part = is::render(*m, block, block).left;
      out.insert(out.end(), part.begin(), part.end());
    }
    const auto rest = is::render(*m, span, block).left;
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_LE(is::largest_step(std::vector<float>(out.begin() + 100, out.end())), 2.0f * own);
  }
}

}  // namespace sampler_test
