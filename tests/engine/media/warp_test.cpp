// Warp settings resolved into keys, their time maps and hashes, and the
// offline renders of the five modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dsp/decode.h"
#include "engine/media/warp.h"
#include "engine/model/model_ext.h"
#include "support/proc.h"
#include "support/sh.h"

namespace warp_test {

using engine::model_ext::WarpMap;
using engine::model_ext::WarpMarker;
using namespace engine::warp;

// Pairs are source seconds and beats. The markers share the id "m", so these tests do not depend
// on ids.
WarpMap map_of(std::string mode, std::vector<std::pair<double, double>> markers = {}) {
  WarpMap m;
  m.mode = std::move(mode);
  for (auto [s, b] : markers) m.markers.push_back(WarpMarker{"m", s, b});
  return m;
}

TEST(WarpResolve, TableOfMaps) {
  WarpMap beats_grid = map_of("beats");
  beats_grid.beats_slice = "1/16";
  beats_grid.beats_fade_ms = 500;
  WarpMap texture = map_of("texture");
  texture.beats_slice = "1/8";
  WarpMap odd_slice = map_of("beats");
  odd_slice.beats_slice = "1/3";
  WarpMap too_many = map_of("complex");
  // At 120 BPM each step of 0.1 s in the source takes 0.25 s in the output. The list is therefore
  // in order and not idle, and only its length can get it refused.
  for (int i = 0; i < 2049; ++i) too_many.markers.push_back(WarpMarker{"m", i * 0.1, i * 0.5});
  WarpMap just_enough = too_many;
  just_enough.markers.pop_back();
  struct Case {
    const char* name;
    WarpMap map;
    double tempo;
    Mode mode;
    std::size_t markers;
    // A field that the mode does not use is 0, so settings without effect cannot split equal keys.
    // Tempo is in millionths of a BPM: 5000 is held to 999, and NaN or -5 becomes 140. It stays 0
    // unless live markers or a grid need it. Fade is in hundredths of a millisecond: 2000 is the
    // default 20 ms, and the 500 ms asked for is held to 200 ms.
    std::uint64_t tempo_field, fade, grain, flux;
    // Slices per beat: a 1/16 note is a quarter of a beat, giving 4. Slicing by transients leaves
    // it at 0.
    std::uint8_t per_beat;
    const char* warning;  // empty: none
    double ratio, pitch;  // with ratio 0.5 and pitch 3 given
  } cases[] = {
      {"capital mode", map_of("Beats"), 120, Mode::Complex, 0, 0, 0, 0, 0, 0, "unknown warp mode 'Beats'; using complex",
       0.5, 3},
      {"repitch drops pitch", map_of("repitch"), 120, Mode::Repitch, 0, 0, 0, 0, 0, 0, "", 0.5, 0},
      {"beats grid and fade", beats_grid, 5000, Mode::Beats, 0, 999000000, 20000, 0, 0, 4, "", 0.5, 3},
      {"texture ignores grid", texture, 120, Mode::Texture, 0, 0, 0, 8000, 2000, 0, "", 0.5, 3},
      {"unknown slicing", odd_slice, 120, Mode::Beats, 0, 0, 2000, 0, 0, 0, "unknown beats slicing '1/3'; using transients",
       0.5, 3},
      {"2049 markers", too_many, 120, Mode::Complex, 0, 0, 0, 0, 0, 0,
       "2049 warp markers is more than the 2048 allowed; playing with the Stretch timing", 0.5, 3},
      {"2048 markers", just_enough, 120, Mode::Complex, 2048, 120000000, 0, 0, 0, 0, "", 1.0, 3},
      {"marker past the limit", map_of("complex", {{10'000'000, 1}, {10'000'001, 2}}), 120, Mode::Complex, 0, 0, 0, 0,
       0, 0, "a warp marker has a negative or invalid position; playing with the Stretch timing", 0.5, 3},
      {"negative beat", map_of("complex", {{1, -1}}), 120, Mode::Complex, 0, 0, 0, 0, 0, 0,
       "a warp marker has a negative or invalid position; playing with the Stretch timing", 0.5, 3},
      {"same beat twice", map_of("complex", {{0, 1}, {1, 1}}), 120, Mode::Complex, 0, 0, 0, 0, 0, 0,
       "its warp markers are out of order (each marker needs a later source time AND a later beat than the one "
       "before); playing with the Stretch timing",
       0.5, 3},
      {"idle pair still sets ratio 1", map_of("complex", {{0, 0}, {1, 2}}), 120, Mode::Complex, 0, 0, 0, 0, 0, 0, "",
       1.0, 3},
      {"one idle marker", map_of("complex", {{1.0, 1}}), 120, Mode::Complex, 0, 0, 0, 0, 0, 0, "", 0.5, 3},
      {"two live markers, bad tempo", map_of("tones", {{0, 0}, {1, 4}}), NAN, Mode::Tones, 2, 140000000, 0, 0, 0, 0,
       "", 1.0, 3},
      {"negative tempo", map_of("tones", {{0, 0}, {1, 4}}), -5, Mode::Tones, 2, 140000000, 0, 0, 0, 0, "", 1.0, 3},
  };
  // Refused markers fall back to the given ratio of 0.5, while a usable pair sets it to 1. A pair
  // is idle when it moves nothing: at 120 BPM beat 2 is at 1 s, just where its source is. A lone
  // marker at 1.0 s on beat 1 is idle too, since 1.0 × 0.5 is 0.5 s, but one marker gives no slope
  // and so the ratio stays 0.5.
  for (const auto& c : cases) {
    auto r = resolve(&c.map, 0.5, 3.0, c.tempo);
    ASSERT_TRUE(r.key) << c.name;
    EXPECT_EQ(r.key->mode, c.mode) << c.name;
    EXPECT_EQ(r.key->markers.size(), c.markers) << c.name;
    EXPECT_EQ(r.key->tempo, c.tempo_field) << c.name;
    EXPECT_EQ(r.key->fade, c.fade) << c.name;
    EXPECT_EQ(r.key->grain, c.grain) << c.name;
    EXPECT_EQ(r.key->flux, c.flux) << c.name;
    EXPECT_EQ(r.key->slicing.per_beat, c.per_beat) << c.name;
    EXPECT_EQ(r.warning.value_or(""), c.warning) << c.name;
    EXPECT_EQ(r.ratio, c.ratio) << c.name;
    EXPECT_EQ(r.pitch, c.pitch) << c.name;
  }
  // Without a map there is no key, and ratio and pitch pass through untouched.
  auto none = resolve(nullptr, 0.7, 2.0, 120);
  EXPECT_FALSE(none.key);
  EXPECT_EQ(none.ratio, 0.7);
  EXPECT_EQ(none.pitch, 2.0);
}

TEST(WarpKey, EqualityKnotsAndDescribe) {
  WarpMap a = map_of("beats"), b = map_of("beats");
  a.beats_slice = "1/4";
  b.beats_slice = "1/8";
  EXPECT_FALSE(*resolve(&a, 1, 0, 120).key == *resolve(&b, 1, 0, 120).key);
  // Two separate calls give separate keys, so this compares contents and not pointers.
  EXPECT_TRUE(*resolve(&a, 1, 0, 120).key == *resolve(&a, 1, 0, 120).key);

  auto three = map_of("beats", {{0, 0}, {1, 3}, {2, 5}});
  auto key = resolve(&three, 1, 0, 128).key;
  EXPECT_EQ(key->describe(), "warp beats, 3 markers @ 128.00 bpm");
  // The tempo is shown only along with markers; without them it does not affect the result.
  EXPECT_EQ(resolve(&a, 1, 0, 128).key->describe(), "warp beats");
  // Knots pair a source frame with an output frame, here at 1000 frames per second. Beat 3 at 128
  // BPM is 3 × 60 / 128 = 1.40625 s, so the second knot is (1000, 1406.25).
  auto knots = key->knots(1.0, 1000);
  ASSERT_EQ(knots.size(), 3u);
  EXPECT_DOUBLE_EQ(knots[1].first, 1000);
  EXPECT_DOUBLE_EQ(knots[1].second, 1000 * 3 * 60.0 / 128);
  // Without markers the line is given by two knots one second apart: 100 source frames become 200
  // at ratio 2.
  auto plain = WarpKey{}.knots(2.0, 100);
  EXPECT_EQ(plain, (std::vector<stretch::WarpPoint>{{0, 0}, {100, 200}}));
  auto one = map_of("complex", {{0.5, 2}});
  // A single marker fixes a point and the ratio gives the slope. 0.5 s and beat 2 (1 s) at 10
  // frames per second make (5, 10); one second later the source is at 15 and the output at 10 + 10
  // × 1.5 = 25.
  auto single = resolve(&one, 1.5, 0, 120).key->knots(1.5, 10);
  EXPECT_EQ(single, (std::vector<stretch::WarpPoint>{{5, 10}, {15, 25}}));
}

// Python's own hash of bytes is SipHash-1-3 under the all-zero key when its
// hash seed is 0.
TEST(WarpKey, TimingHashMatchesAnOutsideSipHash) {
  // Checked first, because a Python built with another hash algorithm would make the comparison
  // below meaningless.
  ASSERT_EQ(dsptest::sh_out("PYTHONHASHSEED=0 python3 -c 'import sys; print(sys.hash_info.algorithm)'"), "siphash13\n");
  auto markers = map_of("complex", {{0, 0}, {1.25, 3}, {2.5, 7.5}});
  auto key = resolve(&markers, 1, 0, 133.5).key;
  // The count 3 is written into the Python text below, so a dropped marker has to stop the test
  // here.
  ASSERT_EQ(key->markers.size(), 3u);
  // Rebuilds the hashed bytes: the marker count, then a source and beat pair for each marker, then
  // the tempo, all as little-endian 64-bit integers. A change to the order or width of these in
  // timing_hash() fails here.
  std::string py = "import struct; b = struct.pack('<Q', 3)";
  for (auto [s, b] : key->markers) py += fmt::format(" + struct.pack('<qq', {}, {})", s, b);
  // Python returns a signed number, so the mask brings it back to 64 unsigned bits. Setting the
  // lowest bit makes a hash with markers odd and therefore never 0, which is the value for a key
  // without markers.
  py += fmt::format(" + struct.pack('<Q', {}); print((hash(b) & 0xFFFFFFFFFFFFFFFF) | 1)", key->tempo);
  auto out = dsptest::sh_out("PYTHONHASHSEED=0 python3 -c " + dsptest::q(py));
  EXPECT_EQ(out, std::to_string(key->timing_hash()) + "\n");
  EXPECT_EQ(resolve(&markers, 1, 0, 140).key->timing_hash() % 2, 1u);
  EXPECT_EQ(WarpKey{}.timing_hash(), 0u);
}

Channels sine(double hz, double rate, std::size_t frames, std::size_t channels = 2) {
  Channels c(channels, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i)
    for (auto& ch : c) ch[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return c;
}

// Resolves at pitch 0 and 120 BPM. The map dies on return, so the key has to carry what it needs
// itself.
std::shared_ptr<const WarpKey> key_for(const char* mode, double ratio = 1.0, std::optional<std::string> slice = {}) {
  WarpMap m = map_of(mode);
  m.beats_slice = std::move(slice);
  return resolve(&m, ratio, 0, 120).key;
}

TEST(WarpRender, EveryModeGivesTheMappedLengthAndStartsAtZero) {
  const double rate = 8000;
  auto src = sine(220, rate, 8000);
  std::atomic<bool> cancel{false};
  for (const char* mode : {"complex", "tones", "beats", "texture", "repitch"}) {
    auto key = key_for(mode);
    // The key was resolved at ratio 1, yet 8000 frames become 10,000: without markers the ratio
    // passed to render sets the length. The last argument is the longest result allowed, in
    // seconds.
    auto out = render(src, false, *key, cancel, rate, 1.25, 0.0, 1800);
    ASSERT_TRUE(out) << mode << ": " << out.error().message;
    ASSERT_EQ(out.value().size(), 2u) << mode;
    for (const auto& ch : out.value()) {
      EXPECT_EQ(ch.size(), 10000u) << mode;
      // The source starts at 0, and in the other three modes the first output sample must be
      // exactly 0 as well. Complex and tones are checked for length only.
      if (std::string(mode) != "complex" && std::string(mode) != "tones") {
        EXPECT_EQ(ch[0], 0.0f) << mode;
      }
    }
  }
}

// Markers that change the speed put every burst of a 12 s loop (one every
// 0.5 s) on the beat the map gives it, in every mode, at 120 BPM. Before,
// complex and tones fed the stretcher the input just after a marker (its
// look-ahead) at the slope before it: 4/3 then 2/3 speed put every burst
// after the middle marker 165 ms (complex) and 82 ms (tones) early, 1.0x
// then 1.25x -55 ms, a drift of +-4 % every 2 s 17 ms in every other
// segment; beats and repitch were within 0.1 ms.
TEST(WarpRender, MarkersThatChangeSpeedPutEveryBurstOnItsBeat) {
  // spb is the length of a beat in seconds and must match the 120 BPM given to resolve below.
  const double rate = 48000, spb = 0.5;
  const std::size_t frames = 12 * 48000;
  Channels src(1, std::vector<float>(frames, 0.0f));
  // Bursts of 20 ms, the first at 0.125 s. That puts one 125 ms after each marker at 4 and 8 s,
  // where a change of speed applied late or early would show.
  for (std::size_t at = 6000; at + 960 < frames; at += 24000)
    for (std::size_t i = 0; i < 960; ++i)
      src[0][at + i] = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 1000 * double(i) / rate));
  std::vector<std::pair<double, double>> drift = {{0, 0}};
  // Two source seconds are 4 beats at normal speed. Dividing by 1.04 and 0.96 in turn puts the
  // first markers on beats 3.846 and 8.013.
  for (int k = 1; k <= 5; ++k) drift.push_back({2.0 * k, drift.back().second + 4 / (k % 2 ? 1.04 : 0.96)});
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> markers;
  } maps[] = {{"4/3 then 2/3 speed", {{0, 0}, {4, 6}, {8, 18}}},
              {"1.0x then 1.25x", {{0, 0}, {4, 8}, {8, 14.4}}},
              {"+-4 % every 2 s", drift}};
  std::atomic<bool> cancel{false};
  for (const auto& m : maps) {
    // Where the map puts a source second, in output seconds.
    auto place = [&](double t) {
      // The segment search stops at the last pair, so times past the final marker go on at the
      // last slope.
      const auto& k = m.markers;
      std::size_t i = 0;
      while (i + 2 < k.size() && t > k[i + 1].first) ++i;
      // In the first map a burst at 4.125 s lies in the second segment, at 6 + 0.125 × 12 / 4 =
      // 6.375 beats, so it is expected at 3.1875 s.
      return spb * (k[i].second + (t - k[i].first) * (k[i + 1].second - k[i].second) / (k[i + 1].first - k[i].first));
    };
    for (const char* mode : {"complex", "tones", "beats", "repitch"}) {
      SCOPED_TRACE(std::string(m.name) + ", " + mode);
      WarpMap wm = map_of(mode, m.markers);
      auto resolved = resolve(&wm, 1.0, 0, 120);
      // If the markers were dropped as idle or refused, the render would follow a plain ratio and
      // the timing below would test nothing.
      ASSERT_TRUE(resolved.key && !resolved.key->markers.empty());
      auto out = render(src, false, *resolved.key, cancel, rate, resolved.ratio, 0, 1800);
      ASSERT_TRUE(out) << out.error().message;
      const auto& o = out.value()[0];
      double worst = 0;
      for (std::size_t at = 6000; at + 960 < frames; at += 24000) {
        const double want = place(double(at) / rate);
        // The closest bursts are 0.375 s apart in the output, at 4/3 speed, so 0.18 s to either
        // side cannot reach a neighbour. The first one is expected at 0.094 s in that map, and the
        // bound at 0 keeps a negative time from being cast to an unsigned index.
        const auto from = static_cast<std::size_t>(std::max(0.0, (want - 0.18) * rate));
        const auto to = std::min(o.size(), static_cast<std::size_t>((want + 0.18) * rate));
        // Staying at to means that nothing was found, which the assertion after the search relies
        // on.
        std::size_t onset = to;
        for (std::size_t i = from; i < to; ++i)
          if (std::fabs(o[i]) > 0.25f) {
            onset = i;
            break;
          }
        ASSERT_LT(onset, to) << "no burst near " << want << " s";
        const double err = double(onset) / rate - want;
        // Keeps the sign of the largest error, so the message tells early from late.
        if (std::fabs(err) > std::fabs(worst)) worst = err;
      }
      EXPECT_LT(std::fabs(worst), 0.005) << "worst burst " << worst * 1000 << " ms from its beat";
    }
  }
}

TEST(WarpRender, ChecksAndLimits) {
  auto src = sine(220, 8000, 800);
  std::atomic<bool> cancel{false};
  WarpKey key;
  key.mode = Mode::Repitch;
  // The limit is inclusive: exactly 48 semitones renders and 48.01 is refused.
  EXPECT_TRUE(render(src, false, key, cancel, 8000, 1, 48.0, 1800));
  auto wide = render(src, false, key, cancel, 8000, 1, 48.01, 1800);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "pitch shift 48.01 st is outside ±48");
  auto no_rate = render(src, false, key, cancel, 0, 1, 0, 1800);
  EXPECT_EQ(no_rate.error().message, "cannot warp audio without channels or sample rate");
  // 800 frames at a rate of 1 are 800 s, and times 1e9 that is far past the 1800 s allowed, so the
  // call must answer with an error.
  auto capped = render(src, false, key, cancel, 1, 1e9, 0, 1800);
  EXPECT_EQ(capped.error().message, "the warped result would be longer than 30 minutes; check the warp markers");
  // With the flag raised before the call, each of these modes has to report a cancellation that
  // callers can tell from a real failure.
  cancel = true;
  for (const char* mode : {"beats", "texture", "repitch", "complex"}) {
    auto out = render(src, false, *key_for(mode), cancel, 8000, 1, 0, 1800);
    ASSERT_FALSE(out) << mode;
    EXPECT_TRUE(out.error().is_cancelled()) << mode;
  }
}

TEST(WarpRender, BeatsPlacesSlicesUnstretched) {
  // A click every 0.25 s, the first after 40 ms: transient slices keep
  // their audio at half the time, cut where the next slice begins.
  const double rate = 8000;
  Channels src(1, std::vector<float>(8000, 0.0f));
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 40; ++i) src[0][static_cast<std::size_t>(k * 2000 + 500 + i)] = 0.8f;
  std::atomic<bool> cancel{false};
  auto key = key_for("beats", 0.5);
  auto out = render(src, false, *key, cancel, rate, 0.5, 0, 1800);
  ASSERT_TRUE(out);
  const auto& o = out.value()[0];
  ASSERT_EQ(o.size(), 4000u);
  for (int k = 0; k < 4; ++k) {
    float peak = 0;
    // A click at source sample 2000k + 500 is expected at 1000k + 250. The window stays 40 samples
    // wide because a slice is moved, not squeezed.
    for (int i = 0; i < 40; ++i) peak = std::max(peak, o[static_cast<std::size_t>(k * 1000 + 250 + i)]);
    EXPECT_NEAR(peak, 0.8f, 0.01f) << k;  // the click sits at half its source time
  }

  // Grid 1/4 at 120 BPM: a slice per half second of output.
  auto grid = key_for("beats", 1.0, "1/4");
  ASSERT_TRUE(grid->slicing.grid);
  auto ramp = Channels(1, std::vector<float>(48000));
  // The level is constant, so any dip in the output comes from the fades and not from the source.
  for (std::size_t i = 0; i < ramp[0].size(); ++i) ramp[0][i] = 0.5f;
  auto g = render(ramp, false, *grid, cancel, 48000, 1.0, 0, 1800);
  ASSERT_TRUE(g);
  // Fade-ins of 1 ms at 0 and 24000; a 20 ms fade-out before the cut.
  EXPECT_EQ(g.value()[0][24000], 0.0f);
  // 48 samples are the whole 1 ms fade-in, so the full level must be back by here.
  EXPECT_NEAR(g.value()[0][24000 + 48], 0.5f, 1e-3f);
  EXPECT_LT(g.value()[0][23999], 0.01f);
  // The middle of a slice lies outside both fades and must come through unchanged.
  EXPECT_NEAR(g.value()[0][12000], 0.5f, 1e-6f);
}

TEST(WarpRender, TransientsOfAClickTrack) {
  testsupport::TempDir dir;
  const std::string path = dir.file("clicks.wav");
  // Clicks at 0.1, 0.6, 1.1 and 1.6 s, plus one 20 ms after the second.
  auto make = [&](const char* name, const std::string& effect) {
    return dsptest::sh("sox -n -r 48000 -c 1 -b 16 " + dsptest::q(dir.file(std::string(name) + ".wav")) + " " + effect);
  };
  // Each "c" is a 2 ms click padded to 20 ms. With the 480 ms silence that makes 0.5 s between
  // clicks; the pair at 0.6 and 0.62 s takes 40 ms and is followed by 460 ms to keep the next one
  // at 1.1 s.
  ASSERT_TRUE(make("c", "synth 0.002 square 1000 vol 0.9 pad 0 0.018"));
  ASSERT_TRUE(make("s", "trim 0 0.1"));
  ASSERT_TRUE(make("l48", "trim 0 0.48"));
  ASSERT_TRUE(make("l46", "trim 0 0.46"));
  std::string parts;
  for (const char* p : {"s", "c", "l48", "c", "c", "l46", "c", "l48", "c", "s"})
    parts += dsptest::q(dir.file(std::string(p) + ".wav")) + " ";
  ASSERT_TRUE(dsptest::sh("sox " + parts + dsptest::q(path)));
  auto d = dsp::decode::decode_file(path);
  ASSERT_TRUE(d);
  auto onsets = transients(d->channels, 48000);
  // Sample 0 opens the list even though the file begins with silence, so the first slice has a
  // start. The clicks therefore begin at index 1.
  ASSERT_EQ(onsets.front(), 0u);
  std::vector<double> expect{0.1, 0.6, 1.1, 1.6};
  ASSERT_EQ(onsets.size(), expect.size() + 1) << fmt::format("{}", fmt::join(onsets, ","));
  for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(onsets[i + 1] / 48000.0, expect[i], 0.002) << i;
  // 1920 samples are 40 ms, the least distance between onsets. It is why the click 20 ms after the
  // second one gets no entry.
  for (std::size_t i = 1; i < onsets.size(); ++i) EXPECT_GE(onsets[i] - onsets[i - 1], 1920u);
  // Three samples are too short to search, and the answer is still the single start at 0.
  Channels tiny(1, std::vector<float>(3, 1.0f));
  EXPECT_EQ(transients(tiny, 48000), (std::vector<std::size_t>{0}));
}

TEST(WarpRender, TextureIsRepeatable) {
  auto src = sine(330, 8000, 4000);
  std::atomic<bool> cancel{false};
  auto key = key_for("texture", 1.5);
  auto a = render(src, false, *key, cancel, 8000, 1.5, 2.0, 1800);
  auto b = render(src, false, *key, cancel, 8000, 1.5, 2.0, 1800);
  ASSERT_TRUE(a && b);
  // Samples are compared exactly, so any variation between grains has to come out the same for the
  // same input.
  EXPECT_EQ(a.value(), b.value());
  // Two silent renders would also be equal; this makes sure there is sound.
  float energy = 0;
  for (float v : a.value()[0]) energy += v * v;
  EXPECT_GT(energy, 10.0f);
}

// Zero crossings of the middle of a channel, per second.
double crossings(const std::vector<float>& ch, double rate) {
  // Uses the middle half only, which keeps edge effects out of the count. A sine crosses zero
  // twice per cycle, so 1000 Hz reads as about 2000.
  std::size_t lo = ch.size() / 4, hi = 3 * ch.size() / 4, n = 0;
  for (std::size_t i = lo + 1; i < hi; ++i) n += (ch[i - 1] < 0) != (ch[i] < 0);
  return static_cast<double>(n) / (static_cast<double>(hi - lo) / rate);
}

TEST(WarpRender, RepitchFollowsSpeed) {
  const double rate = 16000;
  auto src = sine(1000, rate, 16000, 1);
  std::atomic<bool> cancel{false};
  WarpKey key;
  key.mode = Mode::Repitch;
  // Ratio 2 plays at half speed: twice the frames and an octave down, so about 1000 crossings per
  // second. Ratio 0.5 goes the other way, to about 4000.
  auto down = render(src, false, key, cancel, rate, 2.0, 0, 1800);
  auto up = render(src, false, key, cancel, rate, 0.5, 0, 1800);
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down.value()[0].size(), 32000u);
  EXPECT_NEAR(crossings(src[0], rate), 2000, 10);
  EXPECT_NEAR(crossings(down.value()[0], rate), 1000, 10);
  EXPECT_NEAR(crossings(up.value()[0], rate), 4000, 20);
}

TEST(WarpRender, ZerosOrASentence) {
  auto ok = zeros(2, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), Channels(2, std::vector<float>(5, 0.0f)));
  // That many floats need more bytes than a size_t can count, so the allocation cannot succeed,
  // and zeros has to return an error instead of letting an exception out.
  auto huge = zeros(2, SIZE_MAX / 2);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "not enough memory for the warped audio");
}

}  // namespace warp_test
