// The shared block: its names, the refusal to create one here, and the
// engine's wait for a finished block over an in-process block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pluginclient/shm.h"
#include "tests/pluginclient/test_block.h"

namespace shm_test {

namespace shm = pluginclient::shm;
namespace off = pluginclient::shm::off;
using namespace std::chrono_literals;

TEST(SharedBlock, NamesAndTheRefusalToCreateOne) {
  auto n = shm::names("ZelvoStudioPlug-12-1-3");
  EXPECT_EQ(n.memory, "Local\\ZelvoStudioPlug-12-1-3");
  EXPECT_EQ(n.req, "Local\\ZelvoStudioPlug-12-1-3-req");
  EXPECT_EQ(n.done, "Local\\ZelvoStudioPlug-12-1-3-done");
  auto ch = shm::Channel::create("ZelvoStudioPlug-12-1-3");
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error(), "plugin hosting is only available on Windows");
}

TEST(SharedBlock, InProcessBlockStartsZeroedAtTheAgreedOffsets) {
  auto ch = shm::Channel::in_process();
  for (std::size_t o = 0; o < shm::kBlockBytes; ++o) ASSERT_EQ(ch.base()[o], std::byte{0});
  ch.word(off::status).store(shm::Ok);
  ch.events()[1023].value2 = 2.5;
  ch.samples(off::out_right)[1023] = 1.0f;
  ch.set_f64(off::bpm, 128.0);
  EXPECT_EQ(ch.f64(off::bpm), 128.0);
  EXPECT_EQ(static_cast<const void*>(&ch.events()[1023].value2),
            static_cast<const void*>(ch.base() + off::events + 1023 * 32 + 24));
  EXPECT_EQ(static_cast<const void*>(&ch.samples(off::out_right)[1023]),
            static_cast<const void*>(ch.base() + shm::kBlockBytes - 4));
}

TEST(SharedBlock, WaitDone) {
  auto ch = shm::Channel::in_process();
  // Already there: true at once, the engine-waiting word untouched.
  ch.word(off::done).store(5);
  ch.word(off::engine_waiting).store(7);
  EXPECT_TRUE(ch.wait_done(5, 1s));
  EXPECT_EQ(ch.word(off::engine_waiting).load(), 7u);
  ch.word(off::engine_waiting).store(0);

  // A time-out shorter than the spin phase ends the wait within it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.wait_done(6, 100us));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(ch.word(off::engine_waiting).load(), 0u);

  // A host that finishes late wakes the sleeping engine, which had said so.
  std::atomic<bool> saw_waiting{false};
  std::thread host([&] {
    while (ch.word(off::engine_waiting).load() == 0) std::this_thread::yield();
    saw_waiting = true;
    testblock::host_finish(ch, 6);
  });
  EXPECT_TRUE(ch.wait_done(6, 10s));
  host.join();
  EXPECT_TRUE(saw_waiting);
  EXPECT_EQ(ch.word(off::engine_waiting).load(), 0u);

  // Nobody finishes: false after the time-out, with the word cleared.
  EXPECT_FALSE(ch.wait_done(7, 5ms));
  EXPECT_EQ(ch.word(off::engine_waiting).load(), 0u);
}

}  // namespace shm_test
