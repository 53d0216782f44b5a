// The null driver's crash path: a core whose device throws stays in use,
// silent, until a project load brings the sound back.
#include "engine/audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/core.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace audio_test {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits for the cell as the device side does.
engine::core::Core* take(engine::audio::CoreCell& cell) {
  engine::core::Core* c;
  while (!(c = cell.try_lock())) std::this_thread::sleep_for(250us);
  return c;
}

}  // namespace audio_test

TEST(NullDriver, ACrashedCoreStaysInUseUntilAProjectLoad) {
  using audio_test::eventually;
  using engine::core::Cmd;
  auto rig = core_rig::make_rig();
  auto b = core_rig::batch_of(core_rig::basic_program(1));
  b->instruments.emplace_back(0u, std::make_unique<probe::Instrument>(
                                      probe::InstrumentOptions{.active = true, .throw_in_process = true}));
  rig.core->apply_batch(std::move(b));
  auto cell = std::make_shared<engine::audio::CoreCell>(std::move(*rig.core));
  rig.core.reset();
  auto driver = engine::audio::NullDriver::start(cell, 48000);

  ASSERT_TRUE(eventually([&] { return rig.shared->plugin_crashed.load(std::memory_order_acquire) != 0; }));
  // Commands still reach the silent core.
  ASSERT_TRUE(rig.push(Cmd::simple(Cmd::Play)));
  ASSERT_TRUE(eventually([&] { return rig.shared->playing.load(); }));
  {
    engine::core::Core* core = audio_test::take(*cell);
    EXPECT_TRUE(core->silent);
    std::vector<float> l(256, 1.0f), r(256, 1.0f);
    core->process_stereo(l, r);
    cell->unlock();
    for (float v : l) ASSERT_EQ(v, 0.0f);
  }

  // A project load replaces the device and ends the muting.
  auto load = core_rig::batch_of(core_rig::basic_program(1), 2);
  load->reset_transport = true;
  load->instruments.emplace_back(0u, std::make_unique<probe::Instrument>(
                                         probe::InstrumentOptions{.dc = 0.5f, .active = true}));
  ASSERT_TRUE(rig.install(std::move(load)));
  ASSERT_TRUE(eventually([&] { return rig.shared->plugin_crashed.load(std::memory_order_acquire) == 0; }));
  EXPECT_EQ(rig.shared->applied_version.load(), 2u);
  driver.reset();
  engine::core::Core* core = audio_test::take(*cell);
  EXPECT_FALSE(core->silent);
  std::vector<float> l(64), r(64);
  core->process_stereo(l, r);
  EXPECT_FLOAT_EQ(l[10], 0.5f);
  cell->unlock();
  rig.drain_retired();
}
