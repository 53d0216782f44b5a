// The scripted core session again, in a program built with ThreadSanitizer:
// the control and audio sides must not race.
#include <gtest/gtest.h>

#include "engine/core/core_session.h"

TEST(CoreSessionTsan, ControlAndAudioThreadsDoNotRace) {
  auto out = core_session::run<core_session::NoGuard>(40);
  EXPECT_GT(out.blocks, 20u);
  EXPECT_EQ(out.destroyed_on_control, out.probes);
}
