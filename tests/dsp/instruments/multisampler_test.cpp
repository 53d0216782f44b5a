// The multisampler over sox-made sines: round robin, release triggers,
// exclusive groups, stealing, anti-aliasing, queueing and the output stage.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/multisampler.h"
#include "dsp/wav.h"
#include "dsp/instruments/multisampler/load.h"
#include "dsp/instruments/multisampler/ms_fixtures.h"
#include "dsp/instruments/render_support.h"

namespace multisampler_test {

namespace ms = dsp::instruments::multisampler;
namespace is = instrument_support;

std::shared_ptr<const ms::set::MultiSampleSet> load(const std::string& path) {
  auto r = ms::load::load_set(path, {1u << 30, 0});
  if (!r) {
    ADD_FAILURE() << r.error();
    return nullptr;
  }
  return std::make_shared<const ms::set::MultiSampleSet>(std::move(r).value());
}

// A folder with a.wav (440 Hz) and b.wav (660 Hz), 3 s at 48 kHz, mono.
struct Kit {
  ms_fixtures::Folder f;
  Kit() {
    f.sox("a.wav", "-r 48000 -b 16 -c 1", "3 sine 440 vol 0.5");
    f.sox("b.wav", "-r 48000 -b 16 -c 1", "3 sine 660 vol 0.5");
  }
  std::unique_ptr<ms::Multisampler> play(const std::string& sfz) {
    f.text("k.sfz", sfz);
    auto m = std::make_unique<ms::Multisampler>(48000.0f);
    m->set_multisample(load(f.file("k.sfz")));
    return m;
  }
};

std::vector<const ms::Voice*> active(const ms::Multisampler& m) {
  std::vector<const ms::Voice*> out;
  for (const auto& v : m.voices())
    if (v.active) out.push_back(&v);
  return out;
}

void on(ms::Multisampler& m, int note, float velocity = 1.0f) {
  m.note_on(0, static_cast<std::uint8_t>(note), {}, static_cast<float>(note), velocity);
}

TEST(Multisampler, RoundRobinAlternatesAndRandomLayers) {
  Kit k;
  auto m = k.play(
      "<region> sample=a.wav key=60 seq_length=2 seq_position=1\n<region> sample=b.wav key=60 seq_length=2 "
      "seq_position=2\n<region> sample=a.wav key=62 lorand=0.5\n");
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 4; ++i) {
    on(*m, 60);
    is::render(*m, 64);
    const auto v = active(*m);
    ASSERT_EQ(v.size(), 1u);
    order.push_back(v[0]->sample);
    m->all_off();
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 0, 1}));

  m->set_param(9, 0.0f);  // round robin off: only position 1, no random layers
  for (int i = 0; i < 3; ++i) {
    on(*m, 60);
    on(*m, 62);
    is::render(*m, 64);
    const auto v = active(*m);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->sample, 0u);
    EXPECT_EQ(v[0]->note, 60);
    m->all_off();
  }
}

TEST(Multisampler, LayersCrossfadesAndNoteOffsByNoteOn) {
  Kit k;
  auto m = k.play(
      "<region> sample=a.wav key=60\n<region> sample=b.wav key=60 xfout_lovel=64 xfout_hivel=127\n"
      "<region> sample=a.wav key=61\n<region> sample=b.wav key=61\n");
  on(*m, 60, 1.0f);  // the faded-out layer does not play at full velocity
  is::render(*m, 32);
  EXPECT_EQ(active(*m).size(), 1u);
  m->all_off();

  on(*m, 61);
  is::render(*m, 32);
  on(*m, 61);
  is::render(*m, 32);
  ASSERT_EQ(active(*m).size(), 4u);
  m->note_off(0, 61);
  is::render(*m, 32);
  std::size_t held = 0;
  for (const auto* v : active(*m)) held += v->held;
  EXPECT_EQ(held, 2u);  // only the older pair was released
}

TEST(Multisampler, ReleaseTriggerStartsLowerTheLongerTheKeyWasHeld) {
  Kit k;
  auto m = k.play("<region> sample=a.wav key=60 loop_mode=loop_continuous\n"
                  "<region> sample=b.wav key=60 trigger=release rt_decay=3\n");
  const auto release_amp = [&](std::size_t held_frames) {
    m->all_off();
    on(*m, 60);
    is::render(*m, held_frames);
    m->note_off(0, 60);
    is::render(*m, 32);
    for (const auto* v : active(*m))
      if (v->sample == 1) return v->amplitude;
    ADD_FAILURE() << "no release voice";
    return 0.0f;
  };
  const float quick = release_amp(32);
  const float late = release_amp(96000);
  EXPECT_NEAR(20.0f * std::log10(late / quick), -6.0f, 0.01f);

  m->set_param(7, 0.0f);  // release samples off
  m->all_off();
  on(*m, 60);
  is::render(*m, 64);
  m->note_off(0, 60);
  is::render(*m, 32);
  for (const auto* v : active(*m)) EXPECT_NE(v->sample, 1u);
}

TEST(Multisampler, ExclusiveGroupsInBothOffModes) {
  for (const char* mode : {"fast", "normal"}) {
    SCOPED_TRACE(mode);
    Kit k;
    auto m = k.play(std::string("<region> sample=a.wav key=60 group=1\n<region> sample=b.wav key=62 off_by=1 "
                                "loop_mode=loop_continuous off_mode=") +
                    mode + "\n");
    on(*m, 62);
    is::render(*m, 256);
    on(*m, 60);
    is::render(*m, 1);
    const ms::Voice* hat = nullptr;
    for (const auto* v : active(*m))
      if (v->sample == 1) hat = v;
    ASSERT_NE(hat, nullptr);
    EXPECT_FALSE(hat->held);
    if (std::string(mode) == "fast") {
      EXPECT_TRUE(hat->fading);
      EXPECT_FLOAT_EQ(hat->fade_out_step, 1.0f / 240.0f);
      is::render(*m, 256);
      for (const auto* v : active(*m)) EXPECT_NE(v->sample, 1u);
    } else {
      EXPECT_FALSE(hat->fading);
      EXPECT_EQ(hat->env.state, dsp::blocks::env::AhdsrState::Release);
    }
  }
}

TEST(Multisampler, TheVoiceOverTheLimitFadesAReleasedVoiceFirst) {
  Kit k;
  auto m = k.play("<region> sample=a.wav loop_mode=loop_continuous ampeg_release=30\n");
  for (int i = 0; i < 112; ++i) {
    m->note_on(0, static_cast<std::uint8_t>(i), {}, 60.0f, 1.0f);
    is::render(*m, 1);
  }
  m->note_off(0, 50);
  is::render(*m, 1);
  const std::uint8_t released = 50;
  for (const auto* v : active(*m)) EXPECT_FALSE(v->fading);
  m->note_on(0, 120, {}, 60.0f, 1.0f);
  is::render(*m, 1);
  std::size_t fading = 0;
  for (const auto* v : active(*m))
    if (v->fading) {
      ++fading;
      EXPECT_EQ(v->note, released);
      EXPECT_FLOAT_EQ(v->fade_out_step, 1.0f / 240.0f);
    }
  EXPECT_EQ(fading, 1u);
  EXPECT_EQ(active(*m).size(), 113u);
}

// At full polyphony a chord steals as many voices as it starts, and every
// one of them fades out: none is cut off in one frame.
TEST(Multisampler, AChordAtFullPolyphonyFadesEveryVoiceItSteals) {
  Kit k;
  std::string layers;
  for (int i = 0; i < 4; ++i) layers += "<region> sample=a.wav loop_mode=loop_continuous\n";
  auto m = k.play(layers);
  for (int n = 0; n < 28; ++n) on(*m, 30 + n);
  is::render(*m, 256);
  ASSERT_EQ(active(*m).size(), 112u);
  std::vector<std::uint64_t> held;
  for (const auto* v : active(*m)) held.push_back(v->stamp);
  for (const int chord : {5, 8}) {
    SCOPED_TRACE(chord);
    for (int n = 0; n < chord; ++n) on(*m, 80 + n);
    is::render(*m, 1);
    std::size_t fading = 0;
    for (const auto* v : active(*m)) fading += v->fading;
    EXPECT_EQ(fading, 4u * chord);
    // Every voice that sounded is still there, sounding or on its way out.
    for (std::uint64_t stamp : held)
      EXPECT_TRUE(std::any_of(m->voices().begin(), m->voices().end(),
                              [&](const ms::Voice& v) { return v.active && v.stamp == stamp; }))
          << stamp;
    is::render(*m, 4800);
    held.clear();
    for (const auto* v : active(*m)) held.push_back(v->stamp);
    ASSERT_EQ(held.size(), 112u);
  }
}

double rms(const std::vector<float>& x, std::size_t from) {
  double s = 0.0;
  for (std::size_t i = from; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(x.size() - from));
}

TEST(Multisampler, UpwardShiftsAreAntiAliased) {
  ms_fixtures::Folder f;
  f.sox("hi.wav", "-r 48000 -b 16 -c 1", "1 sine 16000 vol 0.5");
  f.sox("lo.wav", "-r 48000 -b 16 -c 1", "1 sine 4000 vol 0.5");
  const auto level = [&](const char* name) {
    ms::Multisampler m(48000.0f);
    m.set_multisample(load(f.file(name)));
    on(m, 72);  // root 60: an octave up
    return rms(is::render(m, 16000).left, 2000);
  };
  const double hi = level("hi.wav");
  const double lo = level("lo.wav");
  EXPECT_GT(lo, 0.1);
  EXPECT_LE(20.0 * std::log10(hi / lo), -50.0) << hi << " " << lo;

  // At its own pitch the sample comes out at its own frequency.
  ms::Multisampler m(48000.0f);
  m.set_multisample(load(f.file("lo.wav")));
  on(m, 60);
  EXPECT_NEAR(is::peak_hz(is::render(m, 40000).left, 48000.0), 4000.0, 1.0);
}

TEST(Multisampler, QueueWidthToneAndChoke) {
  Kit k;
  auto m = k.play("<region> sample=a.wav pan=100\n");
  m->note_on(300, 60, {}, 60.0f, 1.0f);
  is::render(*m, 256, 256);
  EXPECT_TRUE(m->is_active());
  EXPECT_TRUE(active(*m).empty());  // still queued, 44 frames into the next block
  auto s = is::render(*m, 256, 256);
  EXPECT_EQ(s.right[43], 0.0f);
  EXPECT_NE(s.right[45], 0.0f);
  EXPECT_NEAR(s.left[100], 0.0f, 1e-6f);  // panned hard right

  m->set_param(8, 0.0f);  // width 0: both sides carry the mid
  s = is::render(*m, 24000);
  EXPECT_NEAR(s.left[20000], s.right[20000], 1e-6f);
  EXPECT_NE(s.left[20000], 0.0f);

  m->choke(0);
  is::render(*m, 128);
  is::render(*m, 32);
  EXPECT_FALSE(m->is_active());
  EXPECT_EQ(m->activity(), 0.0f);
}

// Tone turned down from fully open while a note sounds, at once, over a
// tick and over a knob's half second: the low-pass takes over what sounded
// without a step beyond the sine's own.
TEST(Multisampler, ToneTurnedDownFromOpenLeavesNoStep) {
  ms_fixtures::Folder f;
  f.sox("low.wav", "-r 48000 -b 16 -c 1", "3 sine 110 vol 0.5");
  constexpr std::size_t kTone = 4, kBlock = 64, kAt = 12000;
  const auto sounding = [&] {
    auto m = std::make_unique<ms::Multisampler>(48000.0f);
    m->set_multisample(load(f.file("low.wav")));
    on(*m, 60);
    return m;
  };
  const float own = is::largest_step(is::render(*sounding(), 48000, kBlock).left, 100);
  ASSERT_GT(own, 0.0f);
  struct Row {
    float to;
    std::size_t blocks;  // the move's length
  };
  for (const Row r : {Row{4000.0f, 1}, Row{19000.0f, 1}, Row{4000.0f, 38}, Row{4000.0f, 375}}) {
    SCOPED_TRACE(testing::Message() << "to " << r.to << " Hz over " << r.blocks << " blocks");
    auto m = sounding();
    auto out = is::render(*m, kAt, kBlock).left;
    for (std::size_t b = 1; b <= r.blocks; ++b) {
      const double t = static_cast<double>(b) / static_cast<double>(r.blocks);
      m->set_param(kTone, static_cast<float>(20000.0 * std::pow(r.to / 20000.0, t)));
      const auto part = is::render(*m, kBlock, kBlock).left;
      out.insert(out.end(), part.begin(), part.end());
    }
    const auto rest = is::render(*m, 12000, kBlock).left;
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_LE(is::largest_step(out, 100), 2.0f * own);
  }
}

TEST(Multisampler, MonoFadesEarlierVoicesAndFadesItsOwnIn) {
  Kit k;
  auto m = k.play("<region> sample=a.wav\n");
  m->set_voice_mode(true, 100.0f);
  on(*m, 60);
  is::render(*m, 64);
  on(*m, 64);
  is::render(*m, 1);
  const auto v = active(*m);
  ASSERT_EQ(v.size(), 2u);
  std::size_t fading = 0;
  for (const auto* x : v) {
    fading += x->fading;
    if (!x->fading) {
      EXPECT_LT(x->fade_in, 0.02f);
    }
  }
  EXPECT_EQ(fading, 1u);
}

TEST(Multisampler, PlainSampleAndNoSet) {
  auto data = std::make_shared<dsp::SampleData>();
  data->channels = {std::vector<float>(4800, 0.25f)};
  data->sample_rate = 48000.0f;
  ms::Multisampler m(48000.0f);
  m.set_sample(data);
  on(m, 60);
  const auto s = is::render(m, 2400);
  EXPECT_NEAR(s.left[1000], 0.25f, 1e-3f);
  EXPECT_NEAR(s.right[1000], 0.25f, 1e-3f);

  m.set_sample(nullptr);  // no set: events are consumed, nothing sounds
  on(m, 60);
  const auto quiet = is::render(m, 256);
  for (float x : quiet.left) ASSERT_EQ(x, 0.0f);
  EXPECT_FALSE(m.is_active());
}

// A stereo sample plays each channel as a mono sample of that channel
// would, shifted up through the kernel bands and down through the sinc
// table: the interleaved and the mono reads agree.
TEST(Multisampler, StereoChannelsReadAsTheirMonoSamples) {
  const auto sample = [](std::vector<std::vector<float>> channels) {
    auto d = std::make_shared<dsp::SampleData>();
    d->channels = std::move(channels);
    d->sample_rate = 48000.0f;
    return d;
  };
  std::vector<float> x(9000), y(9000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.6f * std::sin(0.031f * static_cast<float>(i)) + 0.2f * std::sin(0.9f * static_cast<float>(i));
    y[i] = -0.5f * std::cos(0.017f * static_cast<float>(i)) + 0.3f * std::sin(2.1f * static_cast<float>(i));
  }
  for (float pitch : {84.0f, 67.3f, 55.0f}) {
    const auto play = [&](std::shared_ptr<dsp::SampleData> d) {
      ms::Multisampler m(48000.0f);
      m.set_sample(d);
      m.note_on(0, 60, {}, pitch, 1.0f);
      return is::render(m, 2000, 100);
    };
    const auto both = play(sample({x, y}));
    const auto left = play(sample({x}));
    const auto right = play(sample({y}));
    double peak = 0.0;
    for (std::size_t i = 0; i < both.left.size(); ++i) {
      ASSERT_NEAR(both.left[i], left.left[i], 1e-5f) << pitch << " " << i;
      ASSERT_NEAR(both.right[i], right.right[i], 1e-5f) << pitch << " " << i;
      peak = std::max(peak, static_cast<double>(std::fabs(both.right[i])));
    }
    EXPECT_GT(peak, 0.2) << pitch;
  }
}

// Every frame of a sample is heard, its last one too: a one-frame sample
// is not silent.
TEST(Multisampler, EveryFrameOfAShortSampleIsHeard) {
  for (std::size_t frames : {1u, 2u, 3u, 64u}) {
    SCOPED_TRACE(frames);
    dsp::SampleData d;
    d.channels.assign(1, std::vector<float>(frames, 0.5f));
    d.sample_rate = 48000.0f;
    ms::Multisampler m(48000.0f);
    m.set_sample(std::make_shared<const dsp::SampleData>(d));
    on(m, 60);
    const auto out = is::render(m, 256);
    // Past the tail fade's start (a quarter of a short sample) the level
    // falls to 1/F of it at the last frame, never to 0.
    const std::size_t full = frames < 4 ? frames : frames - frames / 4;
    for (std::size_t i = 0; i < full; ++i) EXPECT_GT(out.left[i], 0.2f) << i;
    EXPECT_GT(out.left[frames - 1], 0.5f / static_cast<float>(frames / 4 + 1) * 0.5f);
  }
}

// Past two octaves up the bank's last band would let the top fold back:
// read eight times fast, a 4 kHz sample (32 kHz, above the Nyquist) gives
// nothing audible.
TEST(Multisampler, ReadingEightTimesFastFoldsNothingBack) {
  dsp::SampleData d;
  d.channels.assign(1, std::vector<float>(480000));
  for (std::size_t i = 0; i < d.channels[0].size(); ++i) d.channels[0][i] = 0.5f * std::sin(2.0 * M_PI * 4000.0 * i / 48000.0);
  d.sample_rate = 48000.0f;
  ms::Multisampler m(48000.0f);
  m.set_sample(std::make_shared<const dsp::SampleData>(d));
  on(m, 96);
  const auto out = is::render(m, 40000);
  float peak = 0.0f;
  for (std::size_t i = 2000; i < 40000; ++i) peak = std::max(peak, std::fabs(out.left[i]));
  EXPECT_LT(20.0 * std::log10(peak / 0.5f + 1e-30f), -30.0f);
}

// Read past 4x, a sample plays from its octave copies: a 100 Hz sine comes
// out as the sine, with nothing added, and a 4 kHz partial folds nothing
// back.
TEST(Multisampler, ReadsPastFourTimesPlayTheSameSineAndFoldNothingBack) {
  const auto sample = [](double hz) {
    dsp::SampleData d;
    d.channels.assign(1, std::vector<float>(480000));
    for (std::size_t i = 0; i < d.channels[0].size(); ++i) d.channels[0][i] = 0.5f * std::sin(2.0 * M_PI * hz * i / 48000.0);
    d.sample_rate = 48000.0f;
    return std::make_shared<const dsp::SampleData>(d);
  };
  const auto tone = sample(100.0);
  for (const int shift : {30, 36, 40, 48}) {
    SCOPED_TRACE("+" + std::to_string(shift));
    ms::Multisampler m(48000.0f);
    m.set_sample(tone);
    on(m, 60 + shift);
    const auto out = is::render(m, 12000);
    EXPECT_LT(is::sine_residual(out.left, 100.0 * std::exp2(shift / 12.0), 48000.0, 500, 11500), 1e-3);
  }
  const auto high = sample(4000.0);
  for (const auto& [shift, floor_db] : {std::pair{36, -86.0f}, std::pair{48, -104.0f}, std::pair{60, -59.0f}}) {
    SCOPED_TRACE("4 kHz at +" + std::to_string(shift));
    ms::Multisampler m(48000.0f);
    m.set_sample(high);
    on(m, 60 + shift);
    const auto out = is::render(m, 12000);
    float peak = 0.0f;
    for (std::size_t i = 2000; i < 12000; ++i) peak = std::max(peak, std::fabs(out.left[i]));
    EXPECT_LT(20.0 * std::log10(peak / 0.5f + 1e-30f), floor_db);
  }
}

// A looped voice read above its root joins its passes as the sampler's
// does: a loop of whole cycles of a sine plays the sine, nothing added at
// the wraps, wherever the loop starts (a single cycle from the first frame
// too).
TEST(Multisampler, ALoopReadAboveItsRootJoinsItsPasses) {
  ms_fixtures::Folder f;
  std::vector<float> x(48000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 480.0 * i / 48000.0));
  ASSERT_TRUE(dsp::wav::write_wav(f.file("s.wav"), std::vector<std::vector<float>>{x}, 48000, dsp::wav::WavFormat::Float32));
  const char* loops[] = {"loop_start=4800 loop_end=9599", "loop_start=0 loop_end=99"};
  for (const auto& [loop, shift] : {std::pair{loops[0], 12}, std::pair{loops[0], 30}, std::pair{loops[1], 0},
                                    std::pair{loops[1], 12}, std::pair{loops[1], 30}}) {
    SCOPED_TRACE(std::string(loop) + " +" + std::to_string(shift));
    f.text("l.sfz", std::string("<region> sample=s.wav pitch_keycenter=60 loop_mode=loop_continuous ") + loop + "\n");
    ms::Multisampler m(48000.0f);
    m.set_multisample(load(f.file("l.sfz")));
    on(m, 60 + shift);
    const auto out = is::render(m, 24000);
    // From well into the loop's passes: many wraps lie inside.
    EXPECT_LT(is::sine_residual(out.left, 480.0 * std::exp2(shift / 12.0), 48000.0, 12000, 23500), 1e-4);
  }
}

// A loop read past 4x plays from its own copies, which wrap as it does: a
// 200-frame cycle of a 240 Hz sine with its 9th partial, looped whole or
// inside a longer sample, comes out as the sine alone at its pitch, nothing
// added at the wraps and nothing folded back from the partial, which lies
// above the output's Nyquist. The copies count in what the set holds.
TEST(Multisampler, ALoopReadPastFourTimesPlaysItsCycleAndFoldsNothingBack) {
  ms_fixtures::Folder f;
  std::vector<float> x(4800);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = 2.0 * M_PI * static_cast<double>(i % 200) / 200.0;
    x[i] = static_cast<float>(0.5 * std::sin(t) + 0.3 * std::sin(9.0 * t));
  }
  ASSERT_TRUE(dsp::wav::write_wav(f.file("s.wav"), std::vector<std::vector<float>>{x}, 48000, dsp::wav::WavFormat::Float32));
  for (const char* loop : {"loop_start=0 loop_end=199", "loop_start=2400 loop_end=2599"}) {
    f.text("l.sfz", std::string("<region> sample=s.wav pitch_keycenter=60 loop_mode=loop_continuous ") + loop + "\n");
    const auto set = load(f.file("l.sfz"));
    ASSERT_TRUE(set);
    ASSERT_EQ(set->samples[0].loops.size(), 1u);
    std::uint64_t copies = 0;
    for (const auto& o : set->samples[0].loops[0].levels) copies += o.data.size() * 2;
    EXPECT_GT(copies, 0u);
    EXPECT_EQ(set->bytes(), set->samples[0].data.size() * 2 + copies + [&] {
      std::uint64_t b = 0;
      for (const auto& o : set->samples[0].octaves) b += o.data.size() * 2;
      return b;
    }());
    for (const int shift : {48, 55, 60}) {
      SCOPED_TRACE(std::string(loop) + " +" + std::to_string(shift));
      ms::Multisampler m(48000.0f);
      m.set_multisample(set);
      on(m, 60 + shift);
      const auto out = is::render(m, 12000);
      EXPECT_LT(is::sine_residual(out.left, 240.0 * std::exp2(shift / 12.0), 48000.0, 500, 11500), 1e-4);
    }
  }
}

// A loop sent above its region's keys by the instrument's Tune reads what
// the same pitch reads inside a region mapped over every key: the loop's own
// copies, frame for frame, never the loop itself through a kernel wider than
// it. 32 voices of a 200-frame cycle, keys 48-72 from root 60, Tune +24.
TEST(Multisampler, ALoopTunedAboveItsKeysReadsWhatItReadsInsideThem) {
  const auto cycle_set = [](std::uint8_t lokey, std::uint8_t hikey) {
    std::vector<std::vector<float>> planar(2, std::vector<float>(200));
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < 200; ++i)
        for (int h = 1; h <= 8; ++h)
          planar[c][i] += static_cast<float>(0.3 / h * std::sin(2.0 * M_PI * h * (static_cast<double>(i) / 200.0 + 0.1 * c)));
    std::vector<ms::set::MsSample> samples{ms::set::MsSample::from_planar(planar, std::nullopt, false, 48000.0f)};
    ms::set::Region r;
    r.lovel = 0;
    r.lokey = lokey;
    r.hikey = hikey;
    r.loop_mode = 2;
    r.loop_end = 200;
    return std::make_shared<const ms::set::MultiSampleSet>("cycle", std::move(samples), std::vector<ms::set::Region>{r});
  };
  const auto play = [](std::shared_ptr<const ms::set::MultiSampleSet> set) {
    auto m = std::make_unique<ms::Multisampler>(48000.0f);
    m->set_param(5, 24.0f);
    m->set_multisample(std::move(set));
    for (int k = 0; k < 32; ++k) on(*m, 48 + (k * 24) / 31);
    return m;
  };
  auto mapped = play(cycle_set(48, 72));
  auto everywhere = play(cycle_set(0, 127));
  const auto a = is::render(*mapped, 9600);
  const auto b = is::render(*everywhere, 9600);
  EXPECT_EQ(mapped->frames_read(), everywhere->frames_read());
  float most = 0.0f;
  for (std::size_t i = 0; i < a.left.size(); ++i)
    most = std::max({most, std::fabs(a.left[i] - b.left[i]), std::fabs(a.right[i] - b.right[i])});
  EXPECT_EQ(most, 0.0f);
}

}  // namespace multisampler_test
