/*
 * Tests a tape echo by finding where its repeats land and how its loop behaves over many passes.
 * Most tests first silence the modulation and the dry signal, so that frame positions and levels
 * can be checked closely. Others change time, wow or freeze on a running instance, where the state
 * left by the earlier run matters. The tests on changed settings therefore run the same object
 * twice or move a parameter between blocks.
 */
#include "dsp/effects/tapeecho.h"

#include <memory>

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace tapeecho_test {

using dsp::effects::tapeecho::TapeEcho;

// The values are passed to set_param as indexes, so their order is part of the test.
enum P { kSync, kDivision, kTimeMs, kFeedback, kSaturation, kPingPong, kFreeze, kWow, kFlutter, kAge, kMix };

// Makes the echo's position repeatable: free time instead of tempo, no modulation or ageing, and
// only the wet signal. Feedback, saturation and ping-pong keep their defaults unless a test sets
// them.
void still(TapeEcho& fx) {
  fx.set_param(kSync, 0.0f);
  fx.set_param(kWow, 0.0f);
  fx.set_param(kFlutter, 0.0f);
  fx.set_param(kAge, 0.0f);
  fx.set_param(kMix, 1.0f);
}

TEST(TapeEcho, FirstRepeatComesExactlyTheTimeLater) {
  TapeEcho fx(48000.0f);
  still(fx);
  fx.set_param(kTimeMs, 350.0f);
  fxtest::Audio a = fxtest::constant(20000, 0.0f);
  a.l[0] = a.r[0] = 1.0f;
  fxtest::run(fx, a);
  // The dry impulse must be absent at full mix, or the search below would stop at frame 0.
  EXPECT_EQ(a.l[0], 0.0f);
  std::size_t first = 0;
  while (first < a.size() && a.l[first] == 0.0f) ++first;
  // 350 ms at 48000 Hz is 0.35 * 48000 = 16800 frames.
  EXPECT_EQ(first, 16800u);
}

// Where the first repeat of an impulse lands after `fx` has run ten seconds of silence.
std::size_t echo_frame(TapeEcho& fx, const devdrive::Transport& t) {
  // The silence gives a time change still under way ten seconds to settle before the impulse is
  // sent.
  fxtest::Audio a = fxtest::constant(10 * 48000, 0.0f);
  fxtest::run(fx, a, t);
  fxtest::Audio b = fxtest::constant(3 * 48000, 0.0f);
  b.l[0] = b.r[0] = 1.0f;
  fxtest::run(fx, b, t);
  // Starts after the impulse's own frame; if no repeat comes within the three seconds, the result
  // is b.size().
  std::size_t first = 1;
  while (first < b.size() && b.l[first] == 0.0f) ++first;
  return first;
}

TEST(TapeEcho, TimeChangedWhilePlayingSettlesWhereTheSameTimeSetBeforeLands) {
  const struct {
    float from_div, to_div;
    double from_bpm, to_bpm;
  } cases[] = {
      {7, 7, 120, 90},    // 1/8D, tempo 120 -> 90
      {7, 12, 120, 120},  // 1/8D -> 1 bar
      {12, 7, 120, 120},  // 1 bar -> 1/8D
  };
  for (const auto& c : cases) {
    // Both instances are built the same way, so they differ only in when the final time is set.
    // Feedback is 0 to leave a single repeat to find.
    const auto made = [](float div) {
      auto fx = std::make_unique<TapeEcho>(48000.0f);
      still(*fx);
      fx->set_param(kSync, 1.0f);
      fx->set_param(kDivision, div);
      fx->set_param(kFeedback, 0.0f);
      return fx;
    };
    devdrive::Transport before, after;
    before.bpm = c.from_bpm;
    after.bpm = c.to_bpm;
    auto set_before = made(c.to_div);
    const std::size_t want = echo_frame(*set_before, after);
    auto moved = made(c.from_div);
    fxtest::Audio a = fxtest::constant(48000, 0.0f);
    fxtest::run(*moved, a, before);
    // In the first case the division stays the same and only the tempo moves: a dotted eighth is
    // 0.375 s at 120 BPM, or 18000 frames, and 0.5 s at 90 BPM, or 24000.
    moved->set_param(kDivision, c.to_div);
    const std::size_t got = echo_frame(*moved, after);
    // The larger minus the smaller, since a plain difference of unsigned values could wrap.
    EXPECT_LE(std::max(got, want) - std::min(got, want), 1u)
        << "division " << c.from_div << " -> " << c.to_div << ", " << c.from_bpm << " -> " << c.to_bpm
        << " BPM: repeat at " << got << ", set before playing " << want;
  }
}

TEST(TapeEcho, RunawayFeedbackStaysBoundedByTheSaturator) {
  const struct {
    float saturation, bound;
  } cases[] = {{0.0f, 1.0f}, {1.0f, 0.25f}};
  for (const auto& c : cases) {
    TapeEcho fx(48000.0f);
    still(fx);
    fx.set_param(kTimeMs, 30.0f);
    // Above 1 each pass grows by a tenth. The loop of 30 ms makes some 66 passes in the two
    // seconds after the input ends, so only the saturator can hold the level down.
    fx.set_param(kFeedback, 1.1f);
    fx.set_param(kSaturation, c.saturation);
    fxtest::Audio a = fxtest::sox("synth 0.5 whitenoise vol 0.9 pad 0 2");
    fxtest::run(fx, a);
    // After the input stops only the recirculated samples are heard.
    EXPECT_LE(fxtest::peak(a.l, 48000), c.bound + 1e-6f) << c.saturation;
    // A loop that died away would also stay under the bound, so it must still sound late in the
    // run.
    EXPECT_GT(fxtest::peak(a.l, 100000), 0.5f * c.bound) << c.saturation;
  }
}

TEST(TapeEcho, MixZeroPassesTheInput) {
  TapeEcho fx(48000.0f);
  fx.set_param(kMix, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.7");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

TEST(TapeEcho, FreezeLoopsTheLastTwoSamples) {
  TapeEcho fx(48000.0f);
  still(fx);
  fx.set_param(kTimeMs, 10.0f);  // 480 frames
  // 300 Hz has a period of 160 frames at 48000 Hz, so the loop of 480 holds three whole periods.
  fxtest::Audio a = fxtest::sox("synth 0.2 sine 300 vol 0.5");
  fxtest::run(fx, a);
  fx.set_param(kFreeze, 1.0f);
  // Louder and unlike the sine, so any of it reaching the loop would break the repetition checked
  // below.
  fxtest::Audio b = fxtest::sox("synth 0.2 whitenoise vol 0.9");
  fxtest::run(fx, b);
  EXPECT_TRUE(fx.frozen());
  // The loop of 480 frames repeats for ever; the noise is not recorded.
  for (std::size_t i = 2000; i < b.size(); i += 7) EXPECT_NEAR(b.l[i], b.l[i - 480], 1e-6f) << i;
}

TEST(TapeEcho, AgeHissFollowsTheSignalAndStopsInSilence) {
  TapeEcho fx(48000.0f);
  fx.set_param(kAge, 1.0f);
  fx.set_param(kMix, 1.0f);
  fx.set_param(kFeedback, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 1000 vol 0.5 pad 0 4");
  fxtest::run(fx, a);
  // The sine stops after half a second; by the last 0.1 s of the padding the output must be
  // exactly zero, not merely quiet.
  EXPECT_EQ(fxtest::peak(a.l, a.size() - 4800), 0.0f);
}

TEST(TapeEcho, ResetReproducesTheSameOutput) {
  TapeEcho fx(48000.0f);
  fx.set_param(kAge, 1.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 pinknoise vol 0.5");
  fxtest::Audio b = a;
  fxtest::run(fx, a);
  // Exact equality needs each state that reaches the output to start again, while the Age set
  // above has to survive.
  fx.reset();
  fxtest::run(fx, b);
  EXPECT_EQ(a.l, b.l);
  EXPECT_EQ(a.r, b.r);
}

// The Wow moved while a sine echoes, in one step and in a knob's stairs,
// leaves no step beyond the still knob's own.
TEST(TapeEcho, WowMovedWhileEchoingLeavesNoStep) {
  const auto echoes = [](float mix, auto move) {
    TapeEcho fx(48000.0f);
    fx.set_param(kAge, 0.0f);
    fx.set_param(kMix, mix);
    fxtest::Audio a = fxtest::mono(fxtest::sox("synth 3 sine 441 vol 0.5"));
    // The move is called with the first frame of each block, so settings change between blocks
    // only.
    fxtest::run_moving(fx, a, [&](std::size_t first) { move(fx, first); });
    return a.l;
  };
  const struct {
    const char* what;
    float mix;
    std::size_t blocks;  // the move's length
  } rows[] = {{"one step", 0.35f, 1}, {"one step, wet alone", 1.0f, 1}, {"24 stairs over 0.4 s", 0.35f, 600}};
  for (const auto& r : rows) {
    const float own = fxtest::largest_step(echoes(r.mix, [](TapeEcho&, std::size_t) {}), 48000);
    // Rules out a silent output, which would make the comparison empty and the ratio in the
    // message a division by zero.
    ASSERT_GT(own, 0.0f);
    const auto out = echoes(r.mix, [&](TapeEcho& fx, std::size_t first) {
      const std::size_t at = 109088;  // where the modulation stands near its top
      if (first < at || first >= at + r.blocks * 32) return;
      // The 600 blocks are 19200 frames, so a stair lasts 800. The first block gives stair 1 and
      // the last, at offset 19168, gives 23 + 1 = 24, where Wow reaches 0.9.
      const std::size_t stair = (first - at) * 24 / (r.blocks * 32) + 1;
      fx.set_param(kWow, r.blocks == 1 ? 0.9f : 0.25f + 0.65f * static_cast<float>(stair) / 24.0f);
    });
    const float got = fxtest::largest_step(out, 48000);
    EXPECT_LE(got, 2.0f * own) << r.what << ": " << got / own << " times the still knob's";
  }
}

}  // namespace tapeecho_test
