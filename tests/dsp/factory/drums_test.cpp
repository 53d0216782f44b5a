/*
 * Checks the drum voices, fills and effects of the factory against fixed numbers at 48 kHz. The
 * first tests call single voices and helpers with hand-written parameters and compare lengths,
 * repeats and exact samples. The last two take the complete lists from specs(): one renders the
 * entries in parallel and checks their shape, the other compares the finishing settings without
 * rendering. Bar lengths rest on a grid of 90000 samples a bar and 5625 a sixteenth, which is 128
 * BPM.
 */
#include "dsp/factory/drums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "dsp/factory/generate.h"

#include "dsp/factory/fills.h"
#include "dsp/factory/fx.h"
#include "dsp/factory/library.h"

namespace drums_test {

using namespace dsp::factory;
using namespace dsp::factory::drums;

// The values are positional, so they follow the member order of KickParams, and a reordered member
// could change the kick without a compile error. The length checks rest on the 22 and 360 here:
// 382 ms at 48 kHz are 18336 samples.
KickParams club_kick() {
  return {51, 5.5f, 3.2f, 1.3f, 24, 22, 360, 0.55f, 0, 800, 0.35f, 4500, 2.5f, 0.12f, 1600, 0, 0, 19000, 28, 111};
}

// Only the partial set and the decay vary, so two hats made here differ because of one of those
// two values.
HatParams closed_hat(std::uint64_t set, float decay_ms) {
  return {set, 1, 1, 0.45f, 9000, 1, 7000, 16000, decay_ms, 0.1f, 311, false};
}

TEST(FactoryDrumVoices, NumbersTheVoicesPromise) {
  // A kick without drive or low-pass starts at exactly 0; it is one sample
  // longer than its rounded hold plus decay, and tail_ms counts only with a tail.
  const std::vector<float> k = kick(club_kick());
  ASSERT_EQ(k.size(), 18336u + 1u);  // (22 + 360) ms
  EXPECT_EQ(k[0], 0.0f);
  KickParams long_tail = club_kick();
  // With the tail level still 0 these 2000 ms must change nothing. Once tail is 0.5 the longer
  // time counts instead of the 360 ms: 2022 · 48 = 97056, plus the one sample.
  long_tail.tail_ms = 2000;
  EXPECT_EQ(kick(long_tail).size(), k.size());
  long_tail.tail = 0.5f;
  EXPECT_EQ(kick(long_tail).size(), 97056u + 1u);  // (22 + 2000) ms

  // Partial sets repeat every three.
  const std::vector<float> hat0 = hat(closed_hat(0, 45));
  EXPECT_EQ(hat0[0], 0.0f);
  EXPECT_EQ(hat(closed_hat(3, 45)), hat0);
  EXPECT_EQ(hat(closed_hat(6, 45)), hat0);
  // Set 1 has to differ, otherwise the repeats above would also pass if the set were ignored.
  EXPECT_NE(hat(closed_hat(1, 45)), hat0);

  // Open hats render 1.3/1.1 of the closed length plus the same 4 ms; the
  // "Tick Hat" record gives 1354 samples.
  HatParams open = closed_hat(0, 100);
  open.open = true;
  EXPECT_EQ(hat(closed_hat(0, 100)).size(), 5472u);  // (0.110 + 0.004) s
  EXPECT_EQ(hat(open).size(), 6432u);                // (0.130 + 0.004) s
  // 22 ms · 1.1 + 4 ms is 28.2 ms, or 1353.6 samples, so 1354 shows that the length is not simply
  // truncated.
  EXPECT_EQ(hat(HatParams{1, 1.1f, 1, 0.6f, 11000, 1, 7000, 16000, 22, 0.1f, 319, false}).size(), 1354u);

  // No bursts and one burst are the same single burst.
  ClapParams c{0, 9, 1.2f, 2.6f, 200, 1150, 0.9f, 480, 0.4f, 0.2f, 11000, 411};
  // A count of 0 taken literally would leave the clap without a burst, so it has to act as 1. The
  // second argument adds its 5 ms to the 200 ms: 205 · 48 = 9840 samples.
  const std::vector<float> none = clap_ch(c, 5);
  c.bursts = 1;
  EXPECT_EQ(clap_ch(c, 5), none);
  EXPECT_EQ(none.size(), 9840u);  // (200 ms + 5 ms)

  // A one-bar roll: 16 snares a sixteenth apart, the first at 215 Hz and 0.32.
  const std::vector<BuildHit> roll = build_hits(1, 701);
  ASSERT_EQ(roll.size(), 16u);
  for (std::size_t h = 0; h < roll.size(); ++h) {
    // Sixteen steps of 5625 samples make the 90000 of one bar. The seeds lie 13 apart, so hit 2
    // uses 727 and the snares of the roll do not share one seed.
    EXPECT_EQ(roll[h].offset, h * 5625) << h;
    EXPECT_EQ(roll[h].snare.seed, 701u + 13u * h) << h;
  }
  EXPECT_EQ(roll[0].snare.freq, 215.0f);
  EXPECT_EQ(roll[0].gain, 0.32f);
  // The check sees just the totals, 32 hits over two bars and 76 over four, so a hit moved from
  // one section to another would not fail here.
  EXPECT_EQ(build_hits(2, 711).size(), 8u + 8u + 16u);
  EXPECT_EQ(build_hits(4, 721).size(), 4u + 8u + 16u + 16u + 32u);
}

TEST(FactoryDrumVoices, CrushHoldsAndQuantises) {
  // 301 is one more than a multiple of both 2 and 3, so the last held group is cut short and the
  // loop also covers a hold that runs into the end of the buffer.
  std::vector<float> ramp(301);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(0.037f * float(i)) * 0.3f;
  for (std::size_t hold : {2u, 3u}) {
    std::vector<float> x = ramp;
    crush(x, 128, hold);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // i - i % hold is the first index of the group that i belongs to: with a hold of 3, samples
      // 3, 4 and 5 all have to equal sample 3.
      EXPECT_EQ(x[i], x[i - i % hold]) << hold << " " << i;
      // Multiplying by 128 is exact in binary floating point, so no tolerance is needed: a value
      // on the grid, such as 5/128, gives a whole number.
      EXPECT_EQ(x[i] * 128.0f, std::round(x[i] * 128.0f)) << i;
    }
  }
  std::vector<float> silent(10, 0.0f);
  // Zero has to be one of the levels; a grid shifted by half a step would turn silence into a
  // constant offset.
  crush(silent, 128, 2);
  EXPECT_EQ(silent, std::vector<float>(10, 0.0f));
}

TEST(FactoryDrumVoices, CymbalChannelsAndPairing) {
  CymbalParams p{20, 500, 16000, 0.15f, 0.3f, 0.15f, 1, 3500, 15000, 0.3f, 0, 700, 2, 0, 5000, 1, 350, 17000, 0.1f,
                 0.0f, 9};
  const Channels apart = cymbal(p);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].size(), 4800u);
  EXPECT_NE(apart[0], apart[1]);
  // Width 1 has to collapse the pair: both sides come out equal sample for sample, while the
  // setting before it gives two different sides.
  p.width = 1.0f;
  const Channels same = cymbal(p);
  EXPECT_EQ(same[0], same[1]);
}

TEST(FactoryFills, RollSchedulesAndPanLaw) {
  const auto snares = fills::trap_snare_steps();
  ASSERT_EQ(snares.size(), 22u);
  // Positions count in sixteenths, 16 to a bar, so 15.5 is half a step before the bar ends.
  EXPECT_NEAR(snares.back().step, 15.5f, 1e-4f);
  EXPECT_EQ(snares[0].gain, 0.35f);

  const auto hats = fills::trap_hat_steps();
  const float expect_a[] = {0, 2, 6, 7, 8, 9, 12, 13};
  // The second voice plays in three densities: three hits over two steps from 4, half steps from
  // 10 and quarter steps from 14, which makes 3 + 4 + 8 = 15.
  const float expect_b[] = {4, 4 + 2.0f / 3, 4 + 4.0f / 3, 10, 10.5f, 11, 11.5f, 14, 14.25f, 14.5f, 14.75f,
                            15, 15.25f, 15.5f, 15.75f};
  ASSERT_EQ(hats.size(), 23u);
  std::vector<float> a, b;
  for (const auto& h : hats) {
    (h.voice == 0 ? a : b).push_back(h.step);
    if (h.voice == 0) {
      // The accents of voice 0 sit on steps 0, 8 and 12. Comparing steps with == works because
      // whole numbers are exact in float; the thirds of the other voice need the tolerance further
      // down.
      EXPECT_EQ(h.gain, (h.step == 0 || h.step == 8 || h.step == 12) ? 0.8f : 0.6f) << h.step;
    }
  }
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), 15u);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], expect_a[i]);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], expect_b[i], 1e-5f);

  // Centre keeps the gain on both sides, hard left puts gain × √2 left only;
  // a hit at the end is skipped and one running past it is cut.
  const std::vector<float> one = {1.0f, 0.5f};
  // An entry is sample, step, gain and pan. In a buffer of 5626 the hit on step 1 keeps just its
  // first sample, at index 5625, and the one on step 2 would start at 11250, past the end.
  const Channels m = fills::mix(5626, {{&one, 0, 0.8f, 0.5f}, {&one, 1, 0.5f, 0.0f}, {&one, 2, 1.0f, 0.5f}});
  ASSERT_EQ(m[0].size(), 5626u);
  EXPECT_FLOAT_EQ(m[0][0], 0.8f);
  EXPECT_FLOAT_EQ(m[1][1], 0.4f);
  EXPECT_FLOAT_EQ(m[0][5625], 0.5f * 1.4142135f);
  EXPECT_NEAR(m[1][5625], 0.0f, 1e-7f);
  EXPECT_EQ(m[0].size(), m[1].size());
}

TEST(FactoryFx, NoiseBedAndSubDrop) {
  const Channels same = fx::stereo_noise(500, false, 7, 1.0f);
  EXPECT_EQ(same[0], same[1]);
  // With these arguments the third value has no effect, 0 and 1 give the same noise. In the next
  // pair, with false and 0.5, it does change the left channel.
  EXPECT_EQ(fx::stereo_noise(500, true, 0, 1.0f), fx::stereo_noise(500, true, 1, 1.0f));
  const Channels half0 = fx::stereo_noise(500, false, 0, 0.5f), half1 = fx::stereo_noise(500, false, 1, 0.5f);
  EXPECT_NE(half0[0], half1[0]);
  EXPECT_NE(half0[0], half0[1]);
  // A length of 0 still returns a second channel, so it can be indexed without a check.
  EXPECT_TRUE(fx::stereo_noise(0, true, 3, 0.4f)[1].empty());

  const struct {
    float f0, f1, glide, length, drive, cutoff;
    // The length plus 50 ms at 48 kHz: 3.05 s are 146400 samples, 1.25 s are 60000 and 2.55 s are
    // 122400.
    std::size_t n;
  } drops[] = {{110, 30, 0.6f, 3.0f, 0.15f, 1500, 146400},
               {100, 35, 0.2f, 1.2f, 0.1f, 1500, 60000},
               {120, 30, 0.45f, 2.5f, 0.9f, 2000, 122400}};
  for (const auto& d : drops) {
    const std::vector<float> x = fx::sub_drop(d.f0, d.f1, d.glide, d.length, d.drive, d.cutoff);
    ASSERT_EQ(x.size(), d.n);
    EXPECT_EQ(x[0], 0.0f);
  }
}

// Every member of the three families in one pass: count, order, channels,
// finite samples, bar lengths, kinds and finishing settings.
TEST(FactoryFamilies, DrumsFillsAndFxRenderAsListed) {
  const auto drum_list = drums::specs();
  const auto fill_list = fills::specs();
  const auto fx_list = fx::specs();
  // The sizes are asserted before fixed indices are read. Those indices pin the order, so an entry
  // inserted in a list shifts the ones behind it and the numbers here have to follow.
  ASSERT_EQ(drum_list.size(), 82u);
  ASSERT_EQ(fill_list.size(), 9u);
  ASSERT_EQ(fx_list.size(), 25u);
  EXPECT_EQ(drum_list[0].path, "drums/kick/punchy-club.wav");
  EXPECT_EQ(drum_list[21].path, "drums/snare/tight-house.wav");
  EXPECT_EQ(drum_list[37].path, "drums/clap/classic-house.wav");
  EXPECT_EQ(drum_list[81].path, "drums/fill/snare-build-4bar.wav");
  EXPECT_EQ(fx_list[0].path, "fx/riser/noise-uplifter-2bar.wav");
  EXPECT_EQ(fx_list[17].path, "fx/sweep-up/white-sweep-up-2bar.wav");
  EXPECT_EQ(fx_list[19].path, "fx/sweep-up/white-sweep-up-4bar.wav");
  EXPECT_EQ(fx_list[21].name, "Reverse Crash 2 Bars");
  EXPECT_EQ(fx_list[24].path, "fx/sub-drop/distorted.wav");

  // The two sets name the exceptions to opposite defaults: drums and fills are mono unless listed
  // in stereo, effects are stereo unless listed in fx_mono.
  const std::set<std::string> stereo = {
      "drums/kick/gated-80s.wav", "drums/snare/fat-trap.wav", "drums/snare/big-room.wav",
      "drums/snare/gated-80s.wav", "drums/snare/pop-clean.wav", "drums/snare/dubstep-huge.wav",
      "drums/snare/rnb-soft.wav", "drums/clap/classic-house.wav", "drums/clap/big-room.wav",
      "drums/clap/wide-stereo.wav", "drums/clap/gated-80s.wav", "drums/clap/snappy-pop.wav",
      "drums/clap/roomy-rnb.wav", "drums/clap/layered-edm.wav", "drums/openhat/long.wav", "drums/openhat/sizzle.wav",
      "drums/ride/classic.wav", "drums/ride/dark.wav", "drums/crash/bright.wav", "drums/crash/dark.wav",
      "drums/crash/long-wash.wav", "drums/crash/short-splash.wav", "drums/tom/electronic-80s.wav",
      "drums/fill/tom-fill-1bar.wav", "drums/fill/tom-fill-2bar.wav", "drums/fill/pop-kit-fill-1bar.wav",
      "drums/fill/hand-drum-fill-1bar.wav"};
  const std::set<std::string> fx_mono = {"fx/impact/sub-impact.wav", "fx/riser/sine-tension-riser-2bar.wav",
                                         "fx/sub-drop/long.wav", "fx/sub-drop/short.wav", "fx/sub-drop/distorted.wav"};

  // Holds pointers into the three lists, which therefore have to stay alive and unchanged until
  // the end of the test.
  std::vector<const library::Spec*> all;
  for (const auto* list : {&drum_list, &fill_list, &fx_list}) {
    for (const auto& s : *list) all.push_back(&s);
  }
  // Results come back by job index, so rendered[i] belongs to all[i] whichever of the three
  // threads made it. An exception in a generator arrives as the error of its own result.
  const auto rendered = parallel<Channels>(all.size(), 3, [&](std::size_t i) { return all[i]->generator(); });
  for (std::size_t i = 0; i < all.size(); ++i) {
    const library::Spec& s = *all[i];
    SCOPED_TRACE(s.path);
    ASSERT_TRUE(rendered[i]) << rendered[i].error();
    const Channels& set = *rendered[i];
    const bool is_fx = s.path.rfind("fx/", 0) == 0;
    EXPECT_EQ(set.size(), (is_fx ? !fx_mono.count(s.path) : stereo.count(s.path) > 0) ? 2u : 1u);
    for (const auto& c : set) {
      EXPECT_FALSE(c.empty());
      // ASSERT ends the test at the first NaN or infinity, where EXPECT would report a failure for
      // each bad sample.
      for (float v : c) ASSERT_TRUE(std::isfinite(v));
      if (s.bars) {
        EXPECT_EQ(c.size(), *s.bars * 90000u);
      }
    }
  }
}

TEST(FactoryFamilies, KindsAndFinishingAsListed) {
  std::map<std::string, const library::Spec*> by_path;
  const auto drum_list = drums::specs();
  const auto fill_list = fills::specs();
  const auto fx_list = fx::specs();
  for (const auto* list : {&drum_list, &fill_list, &fx_list}) {
    // emplace returns false for a path that is already there, so this also proves that no path
    // occurs twice across the three lists.
    for (const auto& s : *list) EXPECT_TRUE(by_path.emplace(s.path, &s).second) << s.path;
  }
  const struct {
    const char* path;
    const char* kind;
    std::optional<std::uint32_t> bars;
    float fade_in, fade_out, hpf, peak;
  } rows[] = {
      {"drums/kick/punchy-club.wav", "kick", {}, 0.15f, 8, 12, -1},
      {"drums/snare/brushed.wav", "snare", {}, 0.15f, 8, 12, -1},
      {"drums/clap/afro-light.wav", "clap", {}, 0.15f, 8, 12, -1},
      {"drums/hat/tick.wav", "hat", {}, 0.15f, 8, 12, -1},
      {"drums/openhat/lofi.wav", "openhat", {}, 0.15f, 8, 12, -1},
      {"drums/ride/bell.wav", "ride", {}, 0.15f, 8, 12, -1},
      {"drums/crash/short-splash.wav", "crash", {}, 0.15f, 8, 12, -1},
      {"drums/tom/low.wav", "tom", {}, 0.15f, 8, 12, -1},
      {"drums/fill/snare-build-2bar.wav", "fill", 2, 0.15f, 3, 12, -1},
      {"drums/fill/clap-build-2bar.wav", "fill", 2, 0.15f, 3, 12, -1},
      {"drums/fill/hand-drum-fill-1bar.wav", "fill", 1, 0.15f, 3, 12, -1},
      {"fx/riser/noise-uplifter-8bar.wav", "riser", 8, 5, 3, 12, -3},
      {"fx/riser/sine-tension-riser-2bar.wav", "riser", 2, 5, 3, 12, -4},
      {"fx/downlifter/noise-downlifter-1bar.wav", "downlifter", 1, 0.15f, 5, 12, -3},
      {"fx/impact/sub-impact.wav", "impact", {}, 0.15f, 8, 20, -1},
      {"fx/impact/gated-hit.wav", "impact", {}, 0.15f, 8, 12, -1},
      {"fx/sweep-down/white-sweep-down-2bar.wav", "sweep-down", 2, 0.15f, 5, 12, -4},
      {"fx/sweep-up/white-sweep-up-1bar.wav", "sweep-up", 1, 5, 3, 12, -4},
      {"fx/reverse-cymbal/reverse-crash-1bar.wav", "reverse-cymbal", 1, 5, 2, 12, -3},
      {"fx/sub-drop/short.wav", "sub-drop", {}, 0.15f, 8, 18, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // operator[] would insert a null pointer for an unknown path and the reference below would be
    // taken through it, so presence is asserted first.
    ASSERT_TRUE(by_path.count(r.path));
    const library::Spec& s = *by_path[r.path];
    EXPECT_EQ(s.kind, r.kind);
    EXPECT_EQ(s.bars, r.bars);
    EXPECT_EQ(s.fade_in_ms, r.fade_in);
    EXPECT_EQ(s.fade_out_ms, r.fade_out);
    EXPECT_EQ(s.hpf_hz, r.hpf);
    EXPECT_EQ(s.peak_db, r.peak);
    EXPECT_EQ(s.tail_db, -60.0f);
    EXPECT_FALSE(s.raw);
    EXPECT_FALSE(s.root);
  }
  // Only the snare rolls of the drum list change a finishing default.
  for (std::size_t i = 0; i < 79; ++i) {
    // The bound of 79 leaves out the last three of the 82 entries, indices 79 to 81. A drum added
    // before them moves the bound.
    EXPECT_EQ(drum_list[i].fade_out_ms, 8.0f) << drum_list[i].path;
    EXPECT_FALSE(drum_list[i].bars) << drum_list[i].path;
  }
}

}  // namespace drums_test
