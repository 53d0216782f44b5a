/*
 * Locates the echoes of impulses and bursts to check a delay's timing, stereo routing, feedback
 * and modulation. Times come either from a note division and the transport's tempo or from
 * milliseconds, and are compared as frame numbers at 48 kHz. Modulation is switched off wherever
 * an echo's exact position matters, because it would move the read point. The later tests cover
 * stability at high feedback and smoothness while a knob moves.
 */
#include "dsp/effects/delay.h"

#include <memory>

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace delay_test {

using dsp::effects::delay::Delay;

enum P { kSync, kDivision, kTimeMs, kFeedback, kPingPong, kLowCut, kHighCut, kModDepth };

// Returns the size when nothing exceeds the level, so a missing echo shows up as a position at the
// end of the buffer.
std::size_t first_above(const std::vector<float>& x, float level, std::size_t from = 0) {
  for (std::size_t i = from; i < x.size(); ++i)
    if (std::fabs(x[i]) > level) return i;
  return x.size();
}

TEST(Delay, QuarterAt120BpmEchoesAnImpulse24001FramesLater) {
  Delay fx(48000.0f);
  fx.set_param(kDivision, 9.0f);
  fx.set_param(kModDepth, 0.0f);
  fx.set_param(kPingPong, 0.0f);
  fxtest::Audio a = fxtest::constant(30000, 0.0f);
  a.l[0] = a.r[0] = 1.0f;
  fxtest::run(fx, a);
  // The quarter lasts 24000 frames and one pass through the line adds a frame. The search starts
  // at frame 0, so an impulse leaking through undelayed would be found there.
  EXPECT_EQ(first_above(a.l, 0.0f), 24001u);
  EXPECT_EQ(first_above(a.r, 0.0f), 24001u);
}

TEST(Delay, TimeTargetFollowsTempoAndClamps) {
  // At 60 BPM four bars are 16 beats, or 768000 frames, which the limit trims to 767992. At 120
  // BPM one bar lasts 2 s, or 96000 frames.
  const struct {
    float sync, division, time_ms;
    double bpm;
    float want;
  } cases[] = {
      {1, 14, 375, 60.0, 16.0f * 48000.0f - 8.0f},  // 4 bars at 60 BPM: 16 s, clamped
      {1, 14, 375, 30.0, 16.0f * 48000.0f - 8.0f},
      {1, 9, 375, 0.0, 24000.0f},                   // unusable tempo: 120
      {1, 9, 375, std::nan(""), 24000.0f},
      {1, 12, 375, 120.0, 96000.0f},                // 1 bar of 4 beats
      {0, 9, 1, 120.0, 48.0f},
  };
  for (const auto& c : cases) {
    Delay fx(48000.0f);
    fx.set_param(kSync, c.sync);
    fx.set_param(kDivision, c.division);
    fx.set_param(kTimeMs, c.time_ms);
    // A single block is enough, because the target is worked out at once and does not wait for the
    // glide.
    fxtest::Audio a = fxtest::constant(32, 0.0f);
    devdrive::Transport t;
    t.bpm = c.bpm;
    fxtest::run(fx, a, t);
    EXPECT_FLOAT_EQ(fx.time_target(), c.want) << c.division << " at " << c.bpm;
  }
}

// Where an impulse's echo lands after `fx` has run `settle` frames of silence.
std::size_t echo_frame(Delay& fx, const devdrive::Transport& t) {
  // The ten seconds of silence let a gliding delay time come to rest before the impulse goes in.
  // The tempo stays the same for both runs, so the target does not move again.
  fxtest::Audio a = fxtest::constant(10 * 48000, 0.0f);
  fxtest::run(fx, a, t);
  fxtest::Audio b = fxtest::constant(4 * 48000, 0.0f);
  b.l[0] = b.r[0] = 1.0f;
  fxtest::run(fx, b, t);
  return first_above(b.l, 0.0f);
}

TEST(Delay, TimeChangedWhilePlayingSettlesWhereTheSameTimeSetBeforeLands) {
  const struct {
    float sync, from_div, to_div, from_ms, to_ms;
    double from_bpm, to_bpm;
  } cases[] = {
      {1, 6, 9, 375, 375, 120, 120},     // 1/8 -> 1/4
      {1, 9, 12, 375, 375, 120, 120},    // 1/4 -> 1 bar
      {1, 9, 13, 375, 375, 120, 120},    // 1/4 -> 2 bars
      {1, 9, 9, 375, 375, 120, 90},      // tempo 120 -> 90
      {0, 9, 9, 375, 1000, 120, 120},    // free time 375 -> 1000 ms
  };
  for (const auto& c : cases) {
    // Both delays are built the same way and differ only in the time they start with. With no
    // feedback or modulation, the first non-zero sample is the echo itself.
    const auto made = [&](float div, float ms) {
      auto fx = std::make_unique<Delay>(48000.0f);
      fx->set_param(kSync, c.sync);
      fx->set_param(kDivision, div);
      fx->set_param(kTimeMs, ms);
      fx->set_param(kFeedback, 0.0f);
      fx->set_param(kModDepth, 0.0f);
      fx->set_param(kPingPong, 0.0f);
      return fx;
    };
    devdrive::Transport before, after;
    before.bpm = c.from_bpm;
    after.bpm = c.to_bpm;
    auto set_before = made(c.to_div, c.to_ms);
    const std::size_t want = echo_frame(*set_before, after);
    auto moved = made(c.from_div, c.from_ms);
    fxtest::Audio a = fxtest::constant(48000, 0.0f);
    // This second of playing makes the old time take effect, so the parameter changes below have
    // to glide instead of being adopted at the start.
    fxtest::run(*moved, a, before);
    moved->set_param(kDivision, c.to_div);
    moved->set_param(kTimeMs, c.to_ms);
    const std::size_t got = echo_frame(*moved, after);
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. One
    // frame is allowed because a tiny fraction left in the read position can shift the first
    // non-zero sample.
    EXPECT_LE(std::max(got, want) - std::min(got, want), 1u)
        << "division " << c.from_div << " -> " << c.to_div << ", " << c.from_ms << " -> " << c.to_ms << " ms, "
        << c.from_bpm << " -> " << c.to_bpm << " BPM: echo at " << got << ", set before playing " << want;
  }
}

TEST(Delay, HighFeedbackStaysBounded) {
  Delay fx(48000.0f);
  fx.set_param(kFeedback, 0.95f);
  fx.set_param(kSync, 0.0f);
  // A short time gives many passes: 20 ms fits 150 times into the three seconds of noise.
  fx.set_param(kTimeMs, 20.0f);
  fx.set_param(kPingPong, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 3 whitenoise vol 0.9");
  fxtest::run(fx, a);
  EXPECT_LE(fxtest::peak(a.l), 1.0f);
  EXPECT_LE(fxtest::peak(a.r), 1.0f);
  // The bound alone would also hold for a silent output, so the last second has to carry real
  // level.
  EXPECT_GT(fxtest::peak(a.l, 96000), 0.3f);
}

TEST(Delay, PingPongAlternatesSides) {
  Delay fx(48000.0f);
  fx.set_param(kSync, 0.0f);
  fx.set_param(kTimeMs, 100.0f);  // 4800 frames
  fx.set_param(kModDepth, 0.0f);
  fx.set_param(kFeedback, 0.5f);
  fx.set_param(kLowCut, 20.0f);
  fx.set_param(kHighCut, 20000.0f);
  // A 10 ms burst of 1 kHz on the left only, inside the filters' pass band.
  fxtest::Audio a = fxtest::sox("synth 0.01 sine 1000 vol 0.8 pad 0 0.5");
  // With the right side empty the mono sum is (0.8 + 0) / 2 = 0.4, the height expected of the
  // first echo.
  std::fill(a.r.begin(), a.r.end(), 0.0f);
  fxtest::run(fx, a);
  // The mono half enters on the left; each pass is one period (4801 frames).
  EXPECT_NEAR(fxtest::peak(a.l, 4801, 9601), 0.4f, 0.02f);
  EXPECT_LT(fxtest::peak(a.r, 0, 9601), 1e-3f);
  // The crossing to the right keeps the height at 0.4. The feedback of 0.5 shows on the return to
  // the left, where the third echo measures 0.2.
  EXPECT_NEAR(fxtest::peak(a.r, 9602, 14402), 0.4f, 0.03f);
  EXPECT_LT(fxtest::peak(a.l, 9602, 14402), 1e-3f);
  EXPECT_NEAR(fxtest::peak(a.l, 14403, 19203), 0.2f, 0.03f);
}

TEST(Delay, SilenceInSilenceOut) {
  Delay fx(48000.0f);
  fxtest::Audio a = fxtest::constant(48000, 0.0f);
  fxtest::run(fx, a);
  EXPECT_EQ(fxtest::peak(a.l), 0.0f);
}

TEST(Delay, SaturatorStepsAtHalf) {
  // Up to and including 0.5 the input passes unchanged. Just above, the result follows tanh, which
  // is 0.462 there, so the curve drops at that point.
  EXPECT_EQ(dsp::effects::delay::saturate(0.5f), 0.5f);
  EXPECT_NEAR(dsp::effects::delay::saturate(0.5001f), 0.462f, 0.001f);
  EXPECT_EQ(dsp::effects::delay::saturate(100.0f), 1.0f);
}

// The Modulation moved while a sine echoes, in one step and in a knob's
// stairs, leaves no step in the echoes beyond the still knob's own.
TEST(Delay, ModulationMovedWhileEchoingLeavesNoStep) {
  const auto echoes = [](auto move) {
    Delay fx(48000.0f);
    fx.set_param(kModDepth, 0.1f);
    fxtest::Audio a = fxtest::mono(fxtest::sox("synth 3 sine 441 vol 0.5"));
    fxtest::run_moving(fx, a, [&](std::size_t first) { move(fx, first); });
    return a.l;
  };
  const float own = fxtest::largest_step(echoes([](Delay&, std::size_t) {}), 48000);
  // A silent output would make the comparison meaningless and the ratio in the failure message a
  // division by zero.
  ASSERT_GT(own, 0.0f);
  const struct {
    const char* what;
    std::size_t blocks;  // the move's length
  } rows[] = {{"one step", 1}, {"24 stairs over 0.4 s", 600}};
  for (const auto& r : rows) {
    const auto out = echoes([&](Delay& fx, std::size_t first) {
      // A multiple of 32, so it coincides with the start of a block.
      const std::size_t at = 109088;  // where the modulation stands near its top
      if (first < at || first >= at + r.blocks * 32) return;
      // Counts from 1 to 24: the 600 blocks span 19200 frames, so a stair lasts 800. The last one
      // reaches 0.1 + 0.8 = 0.9, the same depth as the single step.
      const std::size_t stair = (first - at) * 24 / (r.blocks * 32) + 1;
      fx.set_param(kModDepth, r.blocks == 1 ? 0.9f : 0.1f + 0.8f * static_cast<float>(stair) / 24.0f);
    });
    const float got = fxtest::largest_step(out, 48000);
    EXPECT_LE(got, 2.0f * own) << r.what << ": " << got / own << " times the still knob's";
  }
}

}  // namespace delay_test
