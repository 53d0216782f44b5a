#include "dsp/blocks/env.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace env_test {

using dsp::blocks::env::Ahdsr;
using dsp::blocks::env::AhdsrParams;
using dsp::blocks::env::AhdsrState;

Ahdsr at(float rate) {
  Ahdsr e;
  e.sample_rate = rate;
  return e;
}

// Samples until the state leaves `s` (the call that changes it counts).
int run_while(Ahdsr& e, const AhdsrParams& p, AhdsrState s, int limit = 1000000) {
  int n = 0;
  while (e.state == s && n < limit) {
    e.next(p);
    ++n;
  }
  return n;
}

TEST(Ahdsr, StagesTakeTheirTimes) {
  const AhdsrParams p{10.0f, 5.0f, 20.0f, 0.5f, 30.0f};
  Ahdsr e = at(48000);
  e.trigger(p);
  EXPECT_EQ(e.state, AhdsrState::Attack);
  EXPECT_NEAR(run_while(e, p, AhdsrState::Attack), 480, 2);
  EXPECT_EQ(e.level, 1.0f);
  ASSERT_EQ(e.state, AhdsrState::Hold);
  EXPECT_NEAR(run_while(e, p, AhdsrState::Hold), 240, 2);
  EXPECT_EQ(e.level, 1.0f);
  ASSERT_EQ(e.state, AhdsrState::Decay);
  EXPECT_NEAR(run_while(e, p, AhdsrState::Decay), 960, 2);
  EXPECT_EQ(e.state, AhdsrState::Sustain);
  EXPECT_EQ(e.level, 0.5f);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(e.next(p), 0.5f);
  e.release(p.release_ms);
  EXPECT_EQ(e.state, AhdsrState::Release);
  EXPECT_NEAR(run_while(e, p, AhdsrState::Release), 1440, 2);
  EXPECT_EQ(e.state, AhdsrState::Idle);
  EXPECT_EQ(e.level, 0.0f);
  EXPECT_EQ(e.next(p), 0.0f);
}

TEST(Ahdsr, EdgeCases) {
  {  // Attack 0: at 1 on the first step, or through rounding the second.
    AhdsrParams p{0, 0, 10, 0.5f, 10};
    Ahdsr e = at(48000);
    e.trigger(p);
    e.next(p);
    if (e.level < 1.0f) e.next(p);
    EXPECT_EQ(e.state, AhdsrState::Decay);
  }
  {  // Sustain 1 and no hold: from the attack straight to Sustain at 1.
    AhdsrParams p{1, 0, 10, 1.0f, 10};
    Ahdsr e = at(48000);
    e.trigger(p);
    run_while(e, p, AhdsrState::Attack);
    EXPECT_EQ(e.state, AhdsrState::Sustain);
    EXPECT_EQ(e.level, 1.0f);
  }
  {  // Sustain 0: the decay ends in Idle.
    AhdsrParams p{1, 0, 5, 0.0f, 10};
    Ahdsr e = at(48000);
    e.trigger(p);
    run_while(e, p, AhdsrState::Attack);
    run_while(e, p, AhdsrState::Decay);
    EXPECT_EQ(e.state, AhdsrState::Idle);
    EXPECT_EQ(e.level, 0.0f);
  }
  {  // A trigger at full level skips the attack.
    AhdsrParams p{50, 2, 10, 0.3f, 10};
    Ahdsr e = at(48000);
    e.level = 0.9995f;
    e.trigger(p);
    EXPECT_EQ(e.state, AhdsrState::Hold);
    EXPECT_EQ(e.level, 1.0f);
    AhdsrParams nohold = p;
    nohold.hold_ms = 0.0f;
    e.trigger(nohold);
    EXPECT_EQ(e.state, AhdsrState::Decay);
  }
  {  // Release from Idle changes nothing; during the attack it starts from the level reached.
    AhdsrParams p{100, 0, 10, 0.5f, 10};
    Ahdsr e = at(48000);
    e.release(10);
    EXPECT_EQ(e.state, AhdsrState::Idle);
    e.trigger(p);
    for (int i = 0; i < 100; ++i) e.next(p);
    const float reached = e.level;
    EXPECT_GT(reached, 0.0f);
    EXPECT_LT(reached, 1.0f);
    e.release(10);
    EXPECT_EQ(e.state, AhdsrState::Release);
    EXPECT_LT(e.next(p), reached);
    e.release(500);  // already releasing: unchanged
    EXPECT_NEAR(run_while(e, p, AhdsrState::Release), 480, 3);
  }
  {  // A retrigger rises from where the voice is.
    AhdsrParams p{10, 0, 10, 0.5f, 10};
    Ahdsr e = at(48000);
    e.level = 0.4f;
    e.trigger(p);
    EXPECT_GT(e.next(p), 0.4f);
  }
}

TEST(Ahdsr, SustainFollowsAChangedSetting) {
  AhdsrParams p{1, 0, 1, 0.8f, 10};
  Ahdsr e = at(48000);
  e.trigger(p);
  run_while(e, p, AhdsrState::Attack);
  run_while(e, p, AhdsrState::Decay);
  ASSERT_EQ(e.state, AhdsrState::Sustain);
  p.sustain = 0.2f;
  const float before = e.level;
  EXPECT_FLOAT_EQ(e.next(p), before + (0.2f - before) * 0.002f);
  // Sustain 0 ends in Idle once the level is below 1e-5.
  p.sustain = 0.0f;
  run_while(e, p, AhdsrState::Sustain);
  EXPECT_EQ(e.state, AhdsrState::Idle);
  EXPECT_EQ(e.level, 0.0f);
}

// A note met part-way after its note-off stands where playing it sample by
// sample, let go after `held`, would have it: in its release, or done.
TEST(Ahdsr, SkipPastTheNoteOffGoesOnInTheRelease) {
  const AhdsrParams p{10.0f, 5.0f, 20.0f, 0.5f, 300.0f};
  struct Case {
    std::uint64_t held, frames;
  };
  // Let go in the attack, the decay and the sustain; met early in the
  // release, late in it and after its end; not let go yet.
  for (const Case c : {Case{100, 5000}, Case{1000, 9000}, Case{20000, 21000}, Case{20000, 33000}, Case{20000, 40000},
                       Case{30000, 20000}}) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", met at " << c.frames);
    Ahdsr want = at(48000);
    want.trigger(p);
    for (std::uint64_t i = 0; i < c.frames; ++i) {
      if (i == c.held) want.release(p.release_ms);
      want.next(p);
    }
    Ahdsr got = at(48000);
    got.trigger(p);
    got.skip(p, c.frames, c.held);
    EXPECT_EQ(got.state, want.state);
    EXPECT_NEAR(got.level, want.level, 1e-4f);
  }
}

}  // namespace env_test
