// The sample cache's race once more, in a program built with ThreadSanitizer.
#include <gtest/gtest.h>

#include "engine/media/samples_race.h"
#include "support/proc.h"
#include "support/sh.h"

TEST(SampleCacheTsan, ThreadsRacingOnOnePathDoNotRace) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("race.wav");
  ASSERT_TRUE(dsptest::sh("sox -n -r 48000 -c 2 " + dsptest::q(wav) + " synth 0.5 sine 440"));
  for (std::size_t f : samples_race::race(wav, 6)) EXPECT_EQ(f, 24000u);
}
