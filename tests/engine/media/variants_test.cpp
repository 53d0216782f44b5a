// Clip variant keys, their computation and the byte-budgeted cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "dsp/sample_data.h"
#include "engine/media/variants.h"
#include "engine/media/warp.h"
#include "engine/model/model_ext.h"

namespace variants_test {

using namespace engine::variants;
using engine::model_ext::WarpMap;

// Takes the .first of the pair that warped() returns, so any warning is dropped. No modification
// time and no warp map are given, and the tempo is fixed at 120, which leaves ratio, pitch,
// formants and path as the inputs a test varies.
VariantKey plain(double ratio, double pitch = 0, bool formants = false, const char* path = "/a/loop.wav") {
  return VariantKey::warped(path, std::nullopt, formants, nullptr, ratio, pitch, 120).first;
}

// The ratio is stored in billionths and the pitch in thousandths of a semitone. 100 is held to 16
// (16,000,000,000), 0.01 to 1/16 (62,500,000), and 60 semitones to 48 (48000). NaN becomes the
// neutral value, ratio 1 or pitch 0, since a NaN inside a key would break equality and lookup.
TEST(VariantKey, Quantisation) {
  EXPECT_EQ(plain(100).ratio, 16'000'000'000u);
  EXPECT_EQ(plain(0.01).ratio, 62'500'000u);
  EXPECT_EQ(plain(NAN).ratio, 1'000'000'000u);
  EXPECT_EQ(plain(1, 60).pitch, 48000);
  EXPECT_EQ(plain(1, NAN).pitch, 0);
  EXPECT_TRUE(plain(1, 2, true).formants);
  // Keeping formants means nothing without a pitch shift, so the flag is cleared at pitch 0.
  // Requests that differ only in it then share one key.
  EXPECT_FALSE(plain(1, 0, true).formants);
}

TEST(VariantKey, WhenTheWarpKeyIsKept) {
  WarpMap tones;
  tones.mode = "tones";
  // At ratio 1 and pitch 0 there is nothing to stretch, so the warp key is dropped; the same map
  // at 0.5 keeps it.
  EXPECT_FALSE(VariantKey::warped("/a/x.wav", std::nullopt, false, &tones, 1, 0, 120).first.warp);
  EXPECT_TRUE(VariantKey::warped("/a/x.wav", std::nullopt, false, &tones, 0.5, 0, 120).first.warp);
  WarpMap complex;
  // Complex without markers drops its warp key even when stretching, so it shares a key with a
  // clip that has no warp map.
  EXPECT_FALSE(VariantKey::warped("/a/x.wav", std::nullopt, false, &complex, 0.5, 0, 120).first.warp);
  // At 120 BPM beat 4 falls at 2 s while its source time is 1 s, so these markers really move
  // audio and have to stay in the key.
  complex.markers = {{"a", 0, 0}, {"b", 1, 4}};
  auto [k, warning] = VariantKey::warped("/a/x.wav", std::nullopt, false, &complex, 0.5, 0, 120);
  ASSERT_TRUE(k.warp);
  EXPECT_EQ(k.ratio, kUnitRatio);  // the markers set the timing
  EXPECT_FALSE(warning);
  WarpMap odd;
  odd.mode = "wobble";
  EXPECT_EQ(VariantKey::warped("/a/x.wav", std::nullopt, false, &odd, 1, 0, 120).second,
            "unknown warp mode 'wobble'; using complex");
}

TEST(VariantKey, DescribeAndEquality) {
  EXPECT_EQ(plain(1).describe(), "'loop.wav' ×1.0000");
  WarpMap beats;
  beats.mode = "beats";
  // The pitch of 2 matters here: at ratio 1 it is what keeps both the beats warp key and the
  // formants flag.
  auto k = VariantKey::warped("/a/loop.wav", std::nullopt, true, &beats, 1, 2, 120).first;
  EXPECT_EQ(k.describe(), "'loop.wav' ×1.0000 +2.00 st (formants kept) (warp beats)");
  EXPECT_EQ(plain(0.5, -1.5).describe(), "'loop.wav' ×0.5000 -1.50 st");

  VariantKeyHash h;
  // Equality and hash must agree on respelled paths. If only the hash differed, a hashed lookup
  // could miss a variant that is already there.
  for (const char* same : {"/a//loop.wav", "/a/./loop.wav"}) {
    EXPECT_EQ(plain(2, 0, false, same), plain(2)) << same;
    EXPECT_EQ(h(plain(2, 0, false, same)), h(plain(2))) << same;
  }
  // Both keys describe themselves as 'loop.wav', yet the directory still tells them apart.
  EXPECT_NE(plain(2, 0, false, "/b/loop.wav"), plain(2));
  // The file time is part of the identity, so the same path with another time asks for a new
  // variant.
  auto timed = plain(2);
  timed.mtime = engine::samples::FileTime{5, 1};
  EXPECT_NE(timed, plain(2));
  auto k2 = VariantKey::warped("/a/loop.wav", std::nullopt, true, &beats, 1, 2, 120).first;
  EXPECT_NE(k.warp, k2.warp);
  EXPECT_EQ(k, k2);  // separate but equal warp keys
}

// A mono variant of `frames` samples.
std::shared_ptr<const dsp::SampleData> audio(std::size_t frames) {
  auto d = std::make_shared<dsp::SampleData>();
  d->channels.assign(1, std::vector<float>(frames, 0.25f));
  d->sample_rate = 48000;
  return d;
}

// Serves as a byte count for budgets and as a frame count for audio(). One mono float frame takes
// 4 bytes, so audio(kMB) weighs 4 MB.
constexpr std::size_t kMB = 1048576;

// A 2-bar 750 Hz loop made at 120 BPM, following a song at 90: its variant
// has the loop's exact length at 90 (256,000 frames) and two copies back to
// back join with no dip. The join's level is the quietest 1 ms within 10 ms
// of it against the loop's body. Before: 255,999 frames in the default
// mode; -24.3 dB at the join (default), -11.3 dB (tones), -6.4 dB (repitch).
TEST(VariantJobs, AStretchedLoopHasItsLengthAndJoinsWithoutADip) {
  const double rate = 48000;
  dsp::SampleData loop;
  loop.sample_rate = static_cast<float>(rate);
  // 192,000 frames are 4 s, or 8 beats at 120 BPM. One 750 Hz cycle is 64 samples, so the source
  // holds exactly 3000 cycles and loops without a step of its own.
  loop.channels.assign(2, std::vector<float>(192000));
  for (auto& ch : loop.channels)
    for (std::size_t i = 0; i < ch.size(); ++i)
      ch[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 750 * double(i) / rate));
  auto rms = [](const std::vector<float>& v, std::size_t from, std::size_t n) {
    double s = 0;
    for (std::size_t i = from; i < from + n; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(n));
  };
  std::atomic<bool> cancel{false};
  for (const char* mode : {"default", "tones", "repitch"}) {
    SCOPED_TRACE(mode);
    WarpMap wm;
    wm.mode = mode;
    // "default" passes no map at all, which takes the path of a clip without warp settings. The
    // ratio is kept in billionths: 192,000 × 1.333333333 is 255,999.999936, so the length has to
    // be rounded, not cut, to reach 256,000.
    auto key = VariantKey::warped("/a/loop.wav", std::nullopt, false, std::string(mode) == "default" ? nullptr : &wm,
                                  120.0 / 90.0, 0, 90).first;
    auto made = compute(loop, key, cancel);
    ASSERT_TRUE(made) << made.error().message;
    const auto& v = made.value()->channels[0];
    EXPECT_EQ(v.size(), 256000u);
    std::vector<float> twice(v);
    twice.insert(twice.end(), v.begin(), v.end());
    const std::size_t join = v.size(), ms = 48;
    // The reference is 100 ms from the middle of the first copy, far from both of its ends.
    const double body = rms(twice, join / 2, 4800);
    double lowest = body;
    // The window slides one sample at a time. It holds only 3/4 of a 750 Hz cycle, so even a
    // steady tone reads down to about -1.0 dB depending on phase; the limit of -1.5 dB allows for
    // that.
    for (std::size_t at = join - 10 * ms; at + ms <= join + 10 * ms; ++at) lowest = std::min(lowest, rms(twice, at, ms));
    // The floor of 1e-9 keeps the logarithm finite if the join is fully silent.
    const double db = 20 * std::log10(std::max(lowest, 1e-9) / body);
    EXPECT_GT(db, -1.5) << "the join is " << db << " dB against the body";
  }
}

TEST(VariantCache, EvictsTheLeastRecentlyUsed) {
  // Runs the same inserts twice. A lookup counts as a use, so touching a makes b the oldest entry
  // and changes which one goes.
  for (bool touch_a : {false, true}) {
    VariantCache cache(10 * kMB);
    auto a = plain(1.1), b = plain(1.2), c = plain(1.3);
    // False leaves the entry open to eviction, while the next test passes true and its entries
    // stay even over budget. The audio is a temporary, so no outside reference holds it either.
    cache.insert(a, audio(kMB), false);
    cache.insert(b, audio(kMB), false);
    if (touch_a) {
      EXPECT_FALSE(std::holds_alternative<Missing>(cache.lookup(a)));
    }
    // Two entries take 8 of 10 MB. The third would make 12, so one has to go, and the log gives
    // the size after that: 8 MB.
    cache.insert(c, audio(kMB), false);
    auto logs = cache.drain_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].first, "info");
    const VariantKey& gone = touch_a ? b : a;
    EXPECT_EQ(logs[0].second, "Stretch cache: evicted " + gone.describe() + " (4 MB; cache 8 MB of 10 MB)");
    EXPECT_TRUE(std::holds_alternative<Missing>(cache.lookup(gone)));
    EXPECT_EQ(cache.total_bytes(), 8 * kMB);
  }
}

TEST(VariantCache, WarnsOnceWhileOverBudget) {
  VariantCache cache(6 * kMB);
  auto a = plain(1.1), b = plain(1.2);
  cache.insert(a, audio(kMB), true);
  cache.insert(b, audio(kMB), true);
  // Both calls find the cache still at 8 of 6 MB with nothing to evict, and must not repeat the
  // warning.
  cache.trim();
  cache.set_pins({a, b});
  auto logs = cache.drain_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], (LogLine{"warn", "Stretched audio in use needs 8 MB, over the 6 MB stretch cache; keeping it "
                                      "(nothing unused to evict)"}));
  // Audio held elsewhere is kept too; once it is let go the cache fits
  // again, and the warning can come back later.
  auto held = std::get<std::shared_ptr<const dsp::SampleData>>(cache.lookup(a));
  // With no pins left b can be evicted, which gives the info line. The pointer in held protects a,
  // and 4 MB fits the budget.
  cache.set_pins({});
  logs = cache.drain_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "info");
  EXPECT_FALSE(std::holds_alternative<Missing>(cache.lookup(a)));
  // Back to 8 MB with both entries in use, one held and one inserted as used. The cache had fitted
  // in between, so a second warning is due.
  cache.insert(plain(1.3), audio(kMB), true);
  logs = cache.drain_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "warn");
}

TEST(VariantCache, ClearsFailuresAfter256) {
  VariantCache cache(kMB);
  // Ratios 1.000 to 1.255 give 256 distinct keys, which is as many failures as the cache keeps.
  for (int i = 0; i < 256; ++i) cache.insert_failed(plain(1 + i / 1000.0), "no");
  EXPECT_TRUE(std::holds_alternative<Failed>(cache.lookup(plain(1))));
  // The 257th failure drops the old ones before it is recorded, so plain(1) is Missing and could
  // be tried again while plain(3) is found.
  cache.insert_failed(plain(3), "later");
  EXPECT_TRUE(std::holds_alternative<Missing>(cache.lookup(plain(1))));
  EXPECT_EQ(std::get<Failed>(cache.lookup(plain(3))).message, "later");
}

std::shared_ptr<const dsp::SampleData> tone(std::size_t frames) {
  auto d = std::make_shared<dsp::SampleData>();
  d->channels.assign(2, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i)
    d->channels[0][i] = d->channels[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * i / 8000.0));
  d->sample_rate = 8000;
  // An unusual root key, so a test can see that fields other than the samples reach the variant.
  d->root_key = 64;
  return d;
}

TEST(VariantJobs, RunJobOutcomes) {
  VariantCache cache(64 * kMB);
  // The flag starts raised. A cancelled job must leave its key Missing, not Failed, or the variant
  // would be refused later.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto key = plain(1.5);
  EXPECT_TRUE(std::holds_alternative<Skipped>(run_job(cache, VariantJob{key, tone(8000), cancel})));
  EXPECT_TRUE(std::holds_alternative<Missing>(cache.lookup(key)));

  cancel->store(false);
  auto done = run_job(cache, VariantJob{key, tone(8000), cancel});
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  auto got = std::get<std::shared_ptr<const dsp::SampleData>>(cache.lookup(key));
  EXPECT_EQ(got->frames(), 12000u);
  EXPECT_EQ(got->root_key, 64);
  // The second run finds the variant in the cache, and exactly 0.0 seconds shows that no rendering
  // took place.
  EXPECT_EQ(std::get<Done>(run_job(cache, VariantJob{key, tone(8000), cancel})).seconds, 0.0);

  // A job without audio must end as a Failed result, with the same message stored in the cache for
  // later lookups.
  auto crash = run_job(cache, VariantJob{plain(2), nullptr, cancel});
  EXPECT_EQ(std::get<Failed>(crash).message, "Time-stretch crashed on 'loop.wav' ×2.0000");
  EXPECT_EQ(std::get<Failed>(cache.lookup(plain(2))).message, "Time-stretch crashed on 'loop.wav' ×2.0000");

  auto long_key = plain(16);
  auto huge = std::make_shared<dsp::SampleData>();
  // 120 s of audio at ratio 16 would last 1920 s, or 32 minutes, just over the limit of 30.
  huge->channels.assign(1, std::vector<float>(8000 * 120));
  huge->sample_rate = 8000;
  auto failed = run_job(cache, VariantJob{long_key, huge, cancel});
  EXPECT_EQ(std::get<Failed>(failed).message,
            "Could not time-stretch 'loop.wav' ×16.0000: the result would be longer than 30 minutes; shorten the "
            "sample or lower the stretch");
}

TEST(VariantJobs, ComputeAllMakesEveryVariant) {
  VariantCache cache(64 * kMB);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<VariantKey, std::shared_ptr<const dsp::SampleData>>> jobs;
  for (double r : {0.5, 0.75, 1.25, 1.5}) jobs.emplace_back(plain(r), tone(4000));
  // One job without audio among four good ones: it must add a single message and not stop the
  // others.
  jobs.emplace_back(plain(3), nullptr);
  auto failures = compute_all(cache, jobs, flag);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Time-stretch crashed on 'loop.wav' ×3.0000");
  // The lookups follow straight after the call, so the results must be in the cache when
  // compute_all returns.
  for (double r : {0.5, 0.75, 1.25, 1.5})
    EXPECT_EQ(std::get<std::shared_ptr<const dsp::SampleData>>(cache.lookup(plain(r)))->frames(),
              static_cast<std::size_t>(4000 * r));
  EXPECT_TRUE(compute_all(cache, {}, flag).empty());
}

}  // namespace variants_test
