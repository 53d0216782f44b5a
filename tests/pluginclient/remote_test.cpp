// The device proxies over an in-process block, with a host thread that
// follows the request counter: what each status plays, notes and parameters
// as events, late blocks, rate changes and activity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "pluginclient/remote.h"
#include "tests/pluginclient/test_block.h"

namespace remote_test {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
namespace off = pluginclient::shm::off;
using pluginclient::remote::Core;
using pluginclient::remote::RemoteEffect;
using pluginclient::remote::RemoteInstrument;

// As an initial parameter value this stands for "nothing to send"; elsewhere it serves as an
// unusable rate or a bad sample.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An instance on a connection whose standard input is a pipe the test reads,
// and a host thread that answers each block with out = 2 x in + bias.
struct Rig {
  int read_fd = -1;
  std::shared_ptr<mgr::Conn> conn;
  std::shared_ptr<mgr::Inst> inst;
  // While this is false the host leaves requests unanswered, which is how a test makes blocks
  // late.
  std::atomic<bool> answer{true};
  std::atomic<float> bias{0.0f};
  std::atomic<bool> stop{false};
  std::thread host;

  explicit Rig(bool live = true) {
    int fds[2];
    // Without O_NONBLOCK, written() would hang as soon as the pipe is empty instead of returning
    // what it has.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_fd = fds[0];
    conn = std::make_shared<mgr::Conn>(mgr::g().next_conn.fetch_add(1), 1, fds[1]);
    inst = std::make_shared<mgr::Inst>("rig", "clap:rig", "Rig", conn, mgr::g().next_inst.fetch_add(1),
                                       shm::Channel::in_process(), live);
    status(shm::Ok);
    // The thread starts last because it uses inst and its channel from its first step.
    host = std::thread([this] {
      const shm::Channel& ch = inst->channel;
      std::uint32_t last = 0;
      while (!stop) {
        // The acquire load pairs with the write that announces a request, so the frame count and
        // the input samples stored before it can be read here.
        const std::uint32_t seq = ch.word(off::request).load(std::memory_order_acquire);
        // A request that is left alone doesn't change last, so it is still new, and gets its
        // answer, once answer is true again.
        if (seq == last || !answer) {
          std::this_thread::yield();
          continue;
        }
        last = seq;
        const std::uint32_t n = ch.word(off::frames).load();
        for (std::uint32_t i = 0; i < n; ++i) {
          ch.samples(off::out_left)[i] = 2 * ch.samples(off::in_left)[i] + bias;
          ch.samples(off::out_right)[i] = 2 * ch.samples(off::in_right)[i] + bias;
        }
        // The block may only be finished after both outputs are written, or the proxy could read
        // samples from before.
        testblock::host_finish(ch, seq);
      }
    });
  }
  ~Rig() {
    stop = true;
    // The thread reads the instance's channel, so it has to end before the members are destroyed.
    host.join();
    conn->alive = false;  // the instance ends without an "unload"
    ::close(read_fd);
  }
  void status(std::uint32_t s) { inst->channel.word(off::status).store(s); }
  // Offline by default: it waits for the host thread as long as a busy
  // machine needs, where the real-time deadline (30 ms) would skip the block.
  // The late-block test asks for the real-time one.
  Core core(std::vector<float> initial = {kNaN, kNaN, kNaN}, bool realtime = false, float rate = 48000.0f) {
    // The numbers differ from the positions 0 to 2, so an event shows whether the position was
    // translated.
    auto numbers = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{70, 71, 72});
    return Core(inst, numbers, std::move(initial), realtime, rate);
  }
  // This copies the events of the latest block. The next block writes over them, so tests call it
  // after each one.
  std::vector<shm::Ev> sent_events() const {
    const auto n = inst->channel.word(off::event_count).load();
    return {inst->channel.events(), inst->channel.events() + n};
  }
  std::string written() {
    std::string out;
    char buf[512];
    // The loop ends when the pipe is empty, because a non-blocking read then returns -1.
    for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

dsp::ProcessCtx ctx(std::size_t frames = 64) {
  dsp::ProcessCtx c;
  c.frames = frames;
  c.sample_rate = 48000.0f;
  c.bpm = 120.0;
  c.playing = true;
  return c;
}

struct Stereo {
  std::vector<float> l, r;
  explicit Stereo(std::size_t n, float v = 0.0f) : l(n, v), r(n, v) {}
  // The result refers to the two vectors, so the Stereo must outlive the call it is passed to.
  dsp::StereoIo io() { return {l, r}; }
};

TEST(RemoteDevices, EachStatusDecidesWhatPlays) {
  // An effect passes its input through while the plug-in is loading, paused or failed, but is
  // silent after a crash or on an unknown word such as 9. An instrument has nothing to pass
  // through and is silent in all of these. The crashed flag outweighs a status word of Ok.
  struct Case {
    std::uint32_t status;
    bool crashed;
    float effect_out;      // input 0.25; the host doubles it
    float instrument_out;  // the host adds 0.5
  } cases[] = {
      {shm::Ok, false, 0.5f, 0.5f},     {shm::Loading, false, 0.25f, 0.0f}, {shm::Paused, false, 0.25f, 0.0f},
      {shm::Failed, false, 0.25f, 0.0f}, {shm::Crashed, false, 0.0f, 0.0f}, {9, false, 0.0f, 0.0f},
      {shm::Ok, true, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << (c.crashed ? " crashed" : ""));
    Rig rig;
    rig.status(c.status);
    rig.inst->crashed = c.crashed;
    RemoteEffect fx(rig.core());
    Stereo buf(64, 0.25f);
    fx.process(ctx(), buf.io(), nullptr);
    EXPECT_EQ(buf.l[63], c.effect_out);
    EXPECT_EQ(buf.r[0], c.effect_out);

    rig.bias = 0.5f;
    // In the Ok case the effect left 0.25 in the input channels. The instrument's 0.5 shows that
    // it sends silence as input: 2 x 0 + 0.5, where the old samples would give 1.
    RemoteInstrument inst(rig.core());
    inst.note_on(0, 60, {}, 60.0f, 0.8f);
    Stereo out(64, 0.0f);
    inst.process(ctx(), out.io());
    EXPECT_EQ(out.l[10], c.instrument_out);
    EXPECT_EQ(inst.core().queued(), 0u);  // sent or discarded, never kept
    EXPECT_EQ(inst.activity(), c.instrument_out);
  }
}

TEST(RemoteDevices, NotesBecomeEvents) {
  Rig rig;
  RemoteInstrument inst(rig.core());
  // The pitch 60.5 is sent as note 61 with an offset of -0.5, and the velocity 1.7 is limited to
  // 1.
  inst.note_on(3, 60, {}, 60.5f, 1.7f);
  inst.note_on(5, 60, {}, 62.0f, 0.5f);  // held: the earlier note ends first
  // Key 200 is held as 127. The pitch -3 becomes note 0 with an offset of -3, and the velocity is
  // raised to 0.
  inst.note_on(6, 200, {}, -3.0f, -1.0f);
  // Note 61 was sent for key 60, but releases go by key, not by the note that was sent.
  inst.note_off(7, 61);                  // not held: nothing
  inst.note_off(8, 60);
  Stereo out(64);
  inst.process(ctx(), out.io());
  auto ev = rig.sent_events();
  ASSERT_EQ(ev.size(), 5u);
  auto is = [](const shm::Ev& e, std::uint32_t kind, std::uint32_t frame, std::uint32_t note, double v, double v2) {
    return e.kind == kind && e.frame == frame && e.note == note && e.param == 0 && e.value == v && e.value2 == v2;
  };
  EXPECT_TRUE(is(ev[0], shm::NoteOn, 3, 61, 1.0, 60.5 - 61));
  EXPECT_TRUE(is(ev[1], shm::NoteOff, 5, 61, 0.5, 0.0));
  EXPECT_TRUE(is(ev[2], shm::NoteOn, 5, 62, 0.5, 0.0));
  EXPECT_TRUE(is(ev[3], shm::NoteOn, 6, 0, 0.0, -3.0));
  // The release of key 60 ends note 62, the note its latest start was sent as.
  EXPECT_TRUE(is(ev[4], shm::NoteOff, 8, 62, 0.5, 0.0));
  EXPECT_TRUE(inst.is_active());  // key 127 is still held
  inst.choke(9);
  inst.all_off();
  inst.process(ctx(), out.io());
  ev = rig.sent_events();
  ASSERT_EQ(ev.size(), 2u);
  // Events keep the order of the calls: the choke at frame 9 stays ahead of the later one at frame
  // 0.
  EXPECT_TRUE(is(ev[0], shm::Choke, 9, 0, 0.0, 0.0));
  EXPECT_TRUE(is(ev[1], shm::AllNotesOff, 0, 0, 0.0, 0.0));
  // The header of the block.
  EXPECT_EQ(rig.inst->channel.word(off::frames).load(), 64u);
  EXPECT_EQ(rig.inst->channel.word(off::flags).load(), shm::kFlagPlaying);
  EXPECT_EQ(rig.inst->channel.f64(off::bpm), 120.0);
  EXPECT_EQ(rig.inst->channel.f64(off::sample_rate), 48000.0);
}

TEST(RemoteDevices, ParametersGoOutWithTheNextBlock) {
  Rig rig;
  // Of the three initial values only the second is a number, so only parameter 71 has something to
  // send.
  RemoteEffect fx(rig.core({kNaN, 0.75f, kNaN}));
  fx.set_param(0, 0.1f);  // before the first block: ignored
  Stereo buf(64);
  fx.process(ctx(), buf.io(), nullptr);
  auto ev = rig.sent_events();
  ASSERT_EQ(ev.size(), 1u);  // the initial value only
  EXPECT_EQ(ev[0].kind, shm::Param);
  EXPECT_EQ(ev[0].param, 71u);
  EXPECT_EQ(ev[0].value, 0.75);
  fx.set_param(2, 0.5f);
  fx.set_param(3, 0.5f);  // beyond the parameters: ignored
  fx.reset();
  fx.process(ctx(), buf.io(), nullptr);
  ev = rig.sent_events();
  ASSERT_EQ(ev.size(), 1u);
  // The initial value isn't sent again; an event goes out only for the parameter changed since the
  // last block.
  EXPECT_EQ(ev[0].param, 72u);
  EXPECT_EQ(rig.inst->channel.word(off::flags).load(), shm::kFlagPlaying | shm::kFlagReset);
  fx.process(ctx(), buf.io(), nullptr);
  // The reset flag belongs to a single block and must be gone from the next.
  EXPECT_EQ(rig.inst->channel.word(off::flags).load(), shm::kFlagPlaying);
  EXPECT_TRUE(rig.sent_events().empty());
}

TEST(RemoteDevices, AFullBlockKeepsParameterValuesForLater) {
  Rig rig;
  RemoteInstrument inst(rig.core({0.1f, 0.2f, 0.3f}));
  // A block holds 1024 events. The 1023 chokes leave room for one of the three initial values, and
  // the other two must not be lost.
  for (int i = 0; i < 1023; ++i) inst.choke(0);
  Stereo out(64);
  inst.process(ctx(), out.io());
  auto ev = rig.sent_events();
  ASSERT_EQ(ev.size(), 1024u);
  EXPECT_EQ(ev[1022].kind, shm::Choke);
  EXPECT_EQ(ev[1023].kind, shm::Param);
  EXPECT_EQ(ev[1023].param, 70u);
  inst.process(ctx(), out.io());
  EXPECT_TRUE(rig.sent_events().empty());  // not dirty: the two wait
  // A new value makes the proxy look through its parameters again, which also sends the two left
  // over. Parameter 70 goes out once more with its new value, so there are three events.
  inst.set_param(0, 0.9f);
  inst.process(ctx(), out.io());
  ev = rig.sent_events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].param, 70u);
  EXPECT_FLOAT_EQ(static_cast<float>(ev[0].value), 0.9f);
  EXPECT_EQ(ev[1].param, 71u);
  EXPECT_EQ(ev[2].param, 72u);
}

TEST(RemoteDevices, LateBlocksAreSkippedUntilTheHungLimit) {
  // At 48 kHz, 94 blocks are 96256 frames, the first count past 2 s (96000); 93 blocks are 95232.
  // With a rate that isn't a number the limit must lie above 15360 frames (15 blocks) and no
  // higher than 16384 (16 blocks).
  struct Case {
    float rate;
    int blocks;  // blocks of 1024 frames after which the instance is hung
  } cases[] = {{48000.0f, 94}, {kNaN, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Rig rig;
    rig.answer = false;
    RemoteEffect fx(rig.core({kNaN, kNaN, kNaN}, true, c.rate));
    Stereo buf(1024, 0.25f);
    for (int b = 1; b <= c.blocks; ++b) {
      // The skipped block before has overwritten the input with silence, so it is filled again.
      buf.l.assign(1024, 0.25f);
      fx.process(ctx(1024), buf.io(), nullptr);
      EXPECT_EQ(buf.l[0], 0.0f);
      // The flag must appear at exactly this block, so an earlier one fails the test as well.
      EXPECT_EQ(rig.inst->hung.load(), b == c.blocks) << b;
      if (rig.inst->hung) break;
    }
    // Once the host catches up, blocks flow again.
    rig.answer = true;
    // The host thread first has to finish the request left open, or the next block could find it
    // still busy and be skipped too.
    ASSERT_TRUE(rig.inst->channel.wait_done(1, std::chrono::seconds(5)));
    buf.l.assign(1024, 0.25f);
    fx.process(ctx(1024), buf.io(), nullptr);
    EXPECT_EQ(buf.l[0], 0.5f);
  }
}

TEST(RemoteDevices, PrepareTellsTheHostOfARealRateChange) {
  Rig rig;
  RemoteInstrument inst(rig.core());
  // The change of 0.4 Hz is too small to count, so no command is sent. The id of 1 in the line
  // below confirms that none was used up.
  inst.prepare(1024, 48000.4f);
  EXPECT_EQ(rig.written(), "");
  inst.prepare(1024, 44100.0f);
  EXPECT_EQ(rig.written(), R"({"cmd":"setSampleRate","id":1,"inst":)" + std::to_string(rig.inst->number) +
                               R"(,"sampleRate":44100.0})" + "\n");
  // The rate does change here, but a host that isn't alive gets no command.
  rig.conn->alive = false;
  inst.prepare(1024, 48000.0f);
  EXPECT_EQ(rig.written(), "");
}

TEST(RemoteDevices, OutputActivityAndBadSamples) {
  Rig rig;
  RemoteInstrument inst(rig.core());
  EXPECT_FALSE(inst.is_active());
  Stereo out(1024);
  // This level counts as sound and half of it, used below, doesn't, so the threshold lies between
  // the two.
  rig.bias = 0.00002f;
  inst.process(ctx(1024), out.io());
  EXPECT_TRUE(inst.is_active());
  EXPECT_FLOAT_EQ(inst.activity(), 0.00002f);
  rig.bias = 0.00001f;
  int blocks = 0;
  // The cap of 1000 blocks ends the loop even if the instrument never becomes inactive.
  while (inst.is_active() && blocks < 1000) {
    inst.process(ctx(1024), out.io());
    ++blocks;
  }
  // 141 blocks are 144384 frames, the first count to reach 144000; 140 blocks are 143360.
  EXPECT_EQ(blocks, 141);  // 3 s at 48 kHz: 144000 frames
  // One bad sample spoils the block for both devices: the instrument leaves the caller's 0.125 as
  // it was, and the effect replaces its input with silence.
  for (float bad : {kInf, kNaN}) {
    rig.bias = bad;
    Stereo o(64, 0.125f);
    inst.process(ctx(), o.io());
    EXPECT_EQ(o.l[5], 0.125f);
    RemoteEffect fx(rig.core());
    Stereo b(64, 0.25f);
    fx.process(ctx(), b.io(), nullptr);
    EXPECT_EQ(b.r[5], 0.0f);
  }
  // The latency is read from the block when asked for, so a changed word shows without another
  // process() call.
  rig.inst->channel.word(off::latency).store(128);
  EXPECT_EQ(inst.latency(), 128u);
}

}  // namespace remote_test
