// Subnormal numbers on threads that run devices: flushed to zero on the way
// in and on the way out, and a scoped form that gives the thread its mode
// back. Each check runs on a thread started from the test's own.
#include "base/threads.h"

#include <gtest/gtest.h>

#include <thread>

namespace threads_test {

namespace th = engine::threads;

// 1e-39 is subnormal in 32 bits: read as 0 (denormals-are-zero), and a
// product that would be subnormal comes out 0 (flush-to-zero).
struct Seen {
  bool flushed = false;
  float read = -1.0f, made = -1.0f;
};
Seen look() {
  volatile float tiny = 1e-39f, small = 1e-30f, scale = 1e-9f, one = 1.0f;
  return {th::denormals_flushed(), tiny * one, small * scale};
}

template <class F>
void on_fresh_thread(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

TEST(Denormals, FlushedOnTheCallingThread) {
  on_fresh_thread([] {
    const Seen before = look();
    EXPECT_FALSE(before.flushed);
    EXPECT_GT(before.read, 0.0f);
    th::flush_denormals();
    const Seen after = look();
    EXPECT_TRUE(after.flushed);
    EXPECT_EQ(after.read, 0.0f);
    EXPECT_EQ(after.made, 0.0f);
  });
}

TEST(Denormals, TheScopedFormGivesTheModeBack) {
  on_fresh_thread([] {
    {
      const th::FlushDenormals flushed;
      EXPECT_EQ(look().read, 0.0f);
    }
    EXPECT_FALSE(th::denormals_flushed());
    EXPECT_GT(look().made, 0.0f);
    th::flush_denormals();
    { const th::FlushDenormals again; }
    EXPECT_TRUE(th::denormals_flushed());
  });
}

}  // namespace threads_test
