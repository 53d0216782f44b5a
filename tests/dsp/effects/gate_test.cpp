#include "dsp/effects/gate.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace gate_test {

using dsp::effects::gate::Gate;
using dsp::effects::gate::pattern_eval;
using dsp::effects::gate::Steps;

enum P { kPattern, kTrigger, kActive, kDepth, kSmoothing, kMix, kStepDiv, kStepCount, kS1 };

devdrive::Transport playing() {
  devdrive::Transport t;
  t.playing = true;
  return t;
}

// The time patterns read the history at a lag that follows the tempo and
// the depth frame by frame: a ramp of either, delivered block by block,
// moves the read without a step beyond the signal's own.
TEST(Gate, TimePatternsFollowATempoRampAndAMovingDepthWithoutSteps) {
  const float rate = 48000.0f;
  const std::size_t frames = 6 * 48000, block = 32;
  const float own = 0.5f * 2.0f * 3.14159265f * 220.0f / rate;  // the sine's largest step
  enum Move { kTempo, kDepthRamp };
  for (float pattern : {0.0f, 5.0f, 6.0f}) {
    for (Move move : {kTempo, kDepthRamp}) {
      SCOPED_TRACE(::testing::Message() << "pattern " << pattern << (move == kTempo ? " tempo" : " depth"));
      Gate fx(rate);
      fx.set_param(kPattern, pattern);
      fxtest::Audio a{std::vector<float>(frames), std::vector<float>(frames)};
      for (std::size_t i = 0; i < frames; ++i)
        a.l[i] = a.r[i] = 0.5f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / rate);
      double beat = 0.0;
      for (std::size_t first = 0; first < frames; first += block) {
        const double t = static_cast<double>(first) / rate;
        double bpm = 120.0;
        if (move == kTempo) bpm = beat < 4.0 ? 120.0 : beat < 8.0 ? 120.0 - 30.0 * (beat - 4.0) / 4.0 : 90.0;
        if (move == kDepthRamp) fx.set_param(kDepth, static_cast<float>(0.1 + 0.8 * std::clamp((t - 1.6) / 0.25, 0.0, 1.0)));
        dsp::ProcessCtx ctx;
        ctx.bpm = bpm;
        ctx.beat = beat;
        ctx.playing = true;
        ctx.sample_rate = rate;
        ctx.frames = block;
        fx.process(ctx, {std::span<float>(a.l).subspan(first, block), std::span<float>(a.r).subspan(first, block)},
                   nullptr);
        beat += static_cast<double>(block) * bpm / 60.0 / rate;
      }
      EXPECT_LT(fxtest::largest_step(a.l, 12000, frames) / own, 4.0f);
    }
  }
}

TEST(Gate, EighthGateOpensTheFirst125MsOfEvery250) {
  Gate fx(48000.0f);
  fx.set_param(kPattern, 7.0f);
  fxtest::Audio a = fxtest::constant(48000, 1.0f);
  std::vector<float> meters;
  fxtest::run(fx, a, playing(), nullptr, &meters);
  for (std::size_t cycle = 0; cycle < 4; ++cycle) {
    const std::size_t at = cycle * 12000;  // 250 ms
    EXPECT_NEAR(a.l[at + 5500], 1.0f, 1e-4f) << cycle;   // 115 ms
    EXPECT_NEAR(a.l[at + 11500], 0.0f, 1e-4f) << cycle;  // 240 ms
  }
  EXPECT_EQ(*std::max_element(meters.begin(), meters.end()), 120.0f);
}

TEST(Gate, ActiveParamPatternKeepsRunningAfterAJumpBack) {
  // Gate 1/8 switched on while playing at beat 5.1 (120 BPM); the song then
  // jumps back to beat 0, as a locate or a loop wrap does. Before the switch
  // point the pattern must run as well: about half of each beat closed.
  const auto closed_share = [](const fxtest::Audio& a) {
    std::size_t closed = 0;
    for (float x : a.l) closed += std::fabs(x) < 0.1f;
    return double(closed) / double(a.size());
  };
  for (double back_to : {0.0, 2.0}) {
    Gate fx(48000.0f);
    fx.set_param(kPattern, 7.0f);
    fx.set_param(kTrigger, 1.0f);
    devdrive::Transport t = playing();
    fxtest::Audio before = fxtest::constant(122400, 1.0f);  // beats 0 to 5.1
    fxtest::run(fx, before, t);
    fx.set_param(kActive, 1.0f);
    t.start_beat = 5.1;
    fxtest::Audio on = fxtest::constant(48000, 1.0f);
    fxtest::run(fx, on, t);
    EXPECT_NEAR(closed_share(on), 0.47, 0.05);
    t.start_beat = back_to;
    fxtest::Audio after = fxtest::constant(48000, 1.0f);  // 2 beats
    fxtest::run(fx, after, t);
    EXPECT_NEAR(closed_share(after), 0.47, 0.05) << "after a jump back to beat " << back_to;
  }
}

TEST(Gate, TransparentWithTheTransportStopped) {
  Gate fx(48000.0f);
  fx.set_param(kPattern, 5.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 pinknoise");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
  EXPECT_EQ(*fx.meter(), 0.0f);
}

TEST(Gate, PatternValues) {
  // Half-time at depth 0.5: half the lag, full gain.
  EXPECT_DOUBLE_EQ(pattern_eval(0, 2.0, 0.5f).lag, 0.5);
  EXPECT_EQ(pattern_eval(0, 2.0, 0.5f).gain, 1.0f);
  // Tape stop: stopped after two beats of slowing.
  EXPECT_EQ(pattern_eval(4, 1.0, 1.0f).lag, 0.0);
  EXPECT_FLOAT_EQ(pattern_eval(4, 4.0, 1.0f).gain, 0.0f);
  // Gate 3-3-2 in sixteenths.
  const float want[] = {1, 1, 0, 1, 1, 0, 1, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(pattern_eval(9, 0.25 * k + 0.1, 1.0f).gain, want[k]) << k;
}

TEST(Gate, CustomStepsRunsAndCycle) {
  Gate probe(48000.0f);
  std::vector<float> v(40);
  for (std::size_t i = 0; i < 40; ++i) v[i] = probe.bank().value[i];
  v[kStepDiv] = 2.0f;    // 1/8
  v[kStepCount] = 4.0f;
  v[kS1 + 1] = 6.0f;  // steps 2 and 3 reverse: one run
  v[kS1 + 2] = 6.0f;
  v[kS1 + 5] = 6.0f;  // beyond the count: ignored
  const Steps s = Steps::from(v);
  EXPECT_DOUBLE_EQ(s.cycle(), 2.0);
  EXPECT_EQ(s.run_start[2], 1);
  EXPECT_EQ(s.run_length[2], 2);
  EXPECT_EQ(s.run_length[5], 1);
  // The second reverse step continues the first: lag 2 x time into the run.
  EXPECT_DOUBLE_EQ(s.eval(0.5 + 0.7).lag, 2.0 * 0.7);
}

}  // namespace gate_test
