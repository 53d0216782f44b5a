// Live input on the audio thread: count-in, takes, live notes with the
// sustain pedal and all-notes-off, recorded notes and input monitoring.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/live_edits.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace core_live_test {

using engine::midi::LiveEv;
using engine::record::RecMsg;

std::uint64_t fixed_now() { return 0; }

std::uint32_t word(std::uint8_t kind, std::uint8_t a, std::uint8_t b) {
  return kind | (static_cast<std::uint32_t>(a) << 16) | (static_cast<std::uint32_t>(b) << 24);
}
std::uint64_t ns_of(std::uint64_t frame) { return frame * 1000000000ull / 48000; }

struct Live {
  core_rig::Rig rig;
  probe::Instrument* probe = nullptr;
  engine::record::LiveCtlEnds ctl;
  engine::midi::PortId port = std::make_shared<const std::string>("test");

  // Queues `frames` frames of 0.25 on both sides for the monitor.
  void feed_monitor(std::size_t frames) {
    for (std::size_t i = 0; i < 2 * frames; ++i) {
      float v = 0.25f;
      ASSERT_TRUE(ctl.monitor->try_push(v));
    }
  }

  explicit Live(std::unique_ptr<engine::program::Program> p = core_rig::basic_program(1))
      : rig(core_rig::make_private(48000.0f, false)) {
    auto b = core_rig::batch_of(std::move(p));
    auto inst = std::make_unique<probe::Instrument>(probe::InstrumentOptions{.active = true, .capacity = 65536});
    probe = inst.get();
    b->instruments.emplace_back(0u, std::move(inst));
    rig.core->apply_batch(std::move(b));
    auto ch = engine::record::live_channels(rig.shared->live);
    rig.core->attach_live(std::move(ch.rt));
    ctl = std::move(ch.ctl);
    rig.core->now_ns = &fixed_now;
    shared().target_slot = 0;
  }
  engine::core::Core& core() { return *rig.core; }
  engine::record::LiveShared& shared() { return *rig.shared->live; }
  // Queues an event for the next block, at `frame` into it.
  void midi(std::uint32_t w, std::uint64_t frame = 0) {
    const auto ch = LiveEv::channel_of(w);
    std::vector<std::uint8_t> bytes;
    switch (LiveEv::kind_of(w)) {
      case LiveEv::NoteOn: bytes = {std::uint8_t(0x90 | ch), LiveEv::first_of(w), LiveEv::second_of(w)}; break;
      case LiveEv::NoteOff: bytes = {std::uint8_t(0x80 | ch), LiveEv::first_of(w), 0}; break;
      case LiveEv::Control: bytes = {std::uint8_t(0xB0 | ch), LiveEv::first_of(w), LiveEv::second_of(w)}; break;
      default: {
        const int v = LiveEv::bend_of(w) + 8192;
        bytes = {std::uint8_t(0xE0 | ch), std::uint8_t(v & 0x7f), std::uint8_t(v >> 7)};
      }
    }
    const auto lost = shared().lost.load();
    std::uint8_t running = 0;
    ctl.sink->feed_at(ns_of(frame), port, bytes, running);
    ASSERT_EQ(shared().lost.load(), lost);
  }
  std::vector<RecMsg> records() {
    std::vector<RecMsg> out;
    RecMsg m;
    while (ctl.records->try_pop(m)) out.push_back(m);
    return out;
  }
  std::vector<probe::Call> notes() const {
    std::vector<probe::Call> out;
    for (const auto& c : probe->calls())
      if (c.kind == probe::Call::NoteOn || c.kind == probe::Call::NoteOff) out.push_back(c);
    return out;
  }
};

TEST(CoreLive, OneBarCountInClicksFourBeatsThenTheTakeStarts) {
  Live l;
  l.shared().armed = true;
  l.shared().count_in_bars = 1;
  l.core().play();
  EXPECT_FALSE(l.core().playing);
  EXPECT_EQ(l.core().rec_state, 1);
  EXPECT_EQ(l.shared().count_in.load(), 4u);
  EXPECT_NEAR(l.core().count_in_frames, 96000.0, 1e-6);

  // Beats counted after each stretch, and the loudest click of each beat.
  const std::pair<std::size_t, std::uint32_t> marks[] = {{32, 1}, {24000, 1}, {24032, 2}, {48032, 3}, {72032, 4}};
  std::size_t at = 0;
  std::vector<float> peaks;
  for (auto [until, beats] : marks) {
    const auto r = l.rig.render(until - at, 32);
    float peak = 0.0f;
    for (float v : r.left) peak = std::max(peak, std::fabs(v));
    peaks.push_back(peak);
    at = until;
    EXPECT_EQ(l.core().beat_count, beats) << until;
  }
  EXPECT_GT(peaks[0], peaks[2] * 1.3f);  // the first beat is accented
  EXPECT_EQ(l.shared().count_in.load(), 1u);
  l.rig.render(96000 - at, 32);
  EXPECT_TRUE(l.core().playing);
  EXPECT_EQ(l.core().rec_state, 0);
  EXPECT_TRUE(l.records().empty());
  l.rig.render(32, 32);
  EXPECT_EQ(l.core().rec_state, 2);
  const auto recs = l.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, RecMsg::TakeStart);
  EXPECT_EQ(recs[0].take, 1u);
  EXPECT_EQ(l.shared().state.load(), 2);
}

// A device back at another rate in the count-in: the beats left keep
// their length in time, half a second each at 120 BPM.
TEST(CoreLive, ACountInGoesOnAtTheSongsTempoAfterTheRateChanges) {
  Live l;
  l.shared().armed = true;
  l.shared().count_in_bars = 1;
  l.core().play();
  l.rig.render(24032, 32);
  EXPECT_EQ(l.core().beat_count, 2u);
  l.core().set_sample_rate(44100.0f);
  // 22050 frames a beat from here: the third beat lies 22050 frames after
  // the second's, not 24000.
  l.rig.render(22016, 32);
  EXPECT_EQ(l.core().beat_count, 2u);
  l.rig.render(32, 32);
  EXPECT_EQ(l.core().beat_count, 3u);
  l.rig.render(88200 - 22050 - 22048 - 32, 32);
  EXPECT_EQ(l.core().rec_state, 1);
  l.rig.render(32, 32);
  EXPECT_EQ(l.core().rec_state, 0);
  EXPECT_TRUE(l.core().playing);
}

TEST(CoreLive, CountInIsAtMostFourBars) {
  Live l;
  l.shared().armed = true;
  l.shared().count_in_bars = 6;
  l.core().play();
  EXPECT_NEAR(l.core().count_in_frames, 4 * 96000.0, 1e-6);
  EXPECT_EQ(l.shared().count_in.load(), 16u);
  l.core().stop();  // cancels the count-in
  EXPECT_EQ(l.core().rec_state, 0);
  EXPECT_EQ(l.shared().count_in.load(), 0u);
}

TEST(CoreLive, SameKeyTwiceReleasesTheFirstAndRecordsIt) {
  Live l;
  l.shared().armed = true;
  l.core().play();
  l.rig.render(32, 32);  // the take starts
  l.midi(word(0, 60, 100), 5);
  l.midi(word(0, 60, 90), 5);
  l.rig.render(64, 64);  // placed in this block: frame 5
  l.rig.render(64, 64);  // rendered in this one
  const auto n = l.notes();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].kind, probe::Call::NoteOn);
  EXPECT_EQ(n[1].kind, probe::Call::NoteOff);
  EXPECT_EQ(n[2].kind, probe::Call::NoteOn);
  EXPECT_EQ(n[1].offset, 5u);
  auto recs = l.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].kind, RecMsg::Note);
  EXPECT_EQ(recs[1].key, 60);
  EXPECT_EQ(recs[1].length, 1.0);  // zero length is reported as one tick
  EXPECT_NEAR(recs[1].velocity, 100.0 / 127.0, 1e-6);
  // Stopping ends the take: the open note, then the end.
  l.core().stop();
  recs = l.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, RecMsg::Note);
  EXPECT_EQ(recs[1].kind, RecMsg::TakeEnd);
}

TEST(CoreLive, SustainHoldsUntilPedalUpAndAllNotesOffReleasesEverything) {
  Live l;
  l.midi(word(0, 60, 100));
  l.midi(word(2, 64, 127));
  l.midi(word(1, 60, 0), 2);
  l.midi(word(2, 64, 0), 10);
  l.midi(word(0, 62, 100), 20);
  l.midi(word(0, 64, 100), 20);
  l.rig.render(64, 64);
  l.rig.render(64, 64);
  auto n = l.notes();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[1].kind, probe::Call::NoteOff);
  EXPECT_EQ(n[1].key, 60);
  EXPECT_EQ(n[1].offset % 32, 10u);
  l.midi(word(2, 64, 127));
  l.midi(word(1, 62, 0));
  l.midi(word(2, 123, 0), 3);
  l.rig.render(64, 64);
  l.rig.render(64, 64);
  n = l.notes();
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(n[4].key, 62);
  EXPECT_EQ(n[5].key, 64);
  EXPECT_EQ(n[5].kind, probe::Call::NoteOff);
  EXPECT_EQ(l.core().key_channel[62], engine::program::kNone);
  EXPECT_FALSE(l.core().sustain);
}

TEST(CoreLive, MonitorCutsABacklogAndPrimesAfterRunningDry) {
  Live l;
  l.shared().monitoring = true;
  auto feed = [&](std::size_t frames) { l.feed_monitor(frames); };
  feed(5000);
  auto r = l.rig.render(32, 32);
  EXPECT_FLOAT_EQ(r.left[0], 0.25f);
  EXPECT_EQ(l.core().live.monitor->available(), 1536u - 64u);
  l.rig.render(736, 32);  // the 768 frames run out
  r = l.rig.render(32, 32);
  EXPECT_FLOAT_EQ(r.left[0], 0.0f);
  feed(700);
  r = l.rig.render(32, 32);
  EXPECT_FLOAT_EQ(r.left[0], 0.0f);  // waits for 768 frames
  feed(100);
  r = l.rig.render(32, 32);
  EXPECT_FLOAT_EQ(r.left[0], 0.25f);
  EXPECT_GT(engine::core::cell_value(l.shared().monitor_peak), 0.2f);
}

// The input comes a period at a time: at a long period the monitor plays
// each whole block, with the next one already queued, and cuts only a
// backlog beyond two periods.
TEST(CoreLive, MonitorPlaysWholeBlocksAtALongPeriod) {
  for (const std::size_t period : {4096u, 8192u}) {
    SCOPED_TRACE(period);
    Live l;
    l.shared().monitoring = true;
    auto feed = [&](std::size_t frames) { l.feed_monitor(frames); };
    feed(period + 100);
    auto r = l.rig.render(period, period);
    EXPECT_EQ(std::count(r.left.begin(), r.left.end(), 0.25f), static_cast<std::ptrdiff_t>(period));
    feed(period);
    r = l.rig.render(period, period);
    EXPECT_EQ(std::count(r.left.begin(), r.left.end(), 0.25f), static_cast<std::ptrdiff_t>(period));
    EXPECT_EQ(l.core().live.monitor->available(), 200u);
  }
}

namespace core_live_test {

std::uint64_t clock_ns = 0;
std::uint64_t moving_now() { return clock_ns; }

}  // namespace core_live_test

// Blocks timed by our clock alone under an audio take, 256 frames (5.3 ms)
// apart: one that comes late stands for the song standing still only as far
// as the blocks after it keep the later time. One that only woke late is
// followed by one on time, and the take leaves nothing out for it.
TEST(CoreLive, ALateBlockIsTheSongStandingStillOnlyWhenTheNextKeepsItsTime) {
  using namespace core_live_test;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> late_us;  // of blocks 10, 11, ... against the time of the first ten
    std::uint64_t still_us;
  };
  const Case cases[] = {
      {"a block woke late", {4000, 0, 0}, 0},
      {"two blocks woke late", {4000, 3000, 0, 0}, 0},
      {"the song stood still", {100000, 100000, 100000}, 100000},
      {"the song stood still and the block after woke late", {100000, 104000, 100000, 100000}, 100000},
      {"the song stood still twice", {100000, 100000, 150000, 150000}, 150000},
  };
  constexpr std::uint64_t kBlockNs = 256ull * 1000000000ull / 48000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Live l;
    l.core().now_ns = &moving_now;
    l.shared().armed = true;
    l.shared().rec_audio = true;
    l.core().play();
    std::uint64_t k = 0;
    for (; k < 10; ++k) {
      clock_ns = 1000000000ull + k * kBlockNs;
      l.rig.render(256, 256);
    }
    ASSERT_EQ(l.shared().state.load(), 2);
    // Then 100 ms more as late as the last.
    for (std::size_t i = 0; i < c.late_us.size() + 20; ++i) {
      clock_ns = 1000000000ull + k++ * kBlockNs + 1000 * c.late_us[std::min(i, c.late_us.size() - 1)];
      l.rig.render(256, 256);
    }
    std::uint64_t stood = 0;
    engine::record::CapWin w;
    while (l.ctl.windows->try_pop(w))
      if (w.kind == 2) stood += w.until - w.time;
    EXPECT_NEAR(static_cast<double>(stood) / 1000.0, static_cast<double>(c.still_us), 1.0);
  }
}

TEST(CoreLive, TakeNumberWrapsToOneAndAFullRingCountsTheLostRecord) {
  Live l;
  auto [tx, rx] = engine::rt::ring<RecMsg>(1);
  l.core().live.records = std::move(tx);
  l.core().take = std::numeric_limits<std::uint32_t>::max();
  l.shared().armed = true;
  l.core().play();
  l.rig.render(32, 32);
  EXPECT_EQ(l.core().take, 1u);
  l.core().stop();  // the take end finds the ring full
  EXPECT_EQ(l.shared().lost.load(), 1u);
  RecMsg m;
  ASSERT_TRUE(rx.try_pop(m));
  EXPECT_EQ(m.take, 1u);
}

// A note at the very start of a pass, compensated by one block of latency,
// began before the loop start: in the take's first pass it is kept at the
// loop start, after a wrap it belongs near the end of the previous pass.
TEST(CoreLive, CapturedNotesAcrossTheLoopWrap) {
  auto p = core_rig::basic_program(1);
  p->song_mode = true;
  p->loop_enabled = true;
  p->loop_start = 0.0;
  p->loop_end = 3840.0;
  Live l(std::move(p));
  l.shared().armed = true;
  l.core().play();
  auto played = [&](std::uint8_t key) {
    l.midi(word(0, key, 100));
    l.rig.render(64, 64);
    l.midi(word(1, key, 0));
    l.rig.render(64, 64);
    for (const auto& m : l.records())
      if (m.kind == RecMsg::Note && m.key == key) return m;
    ADD_FAILURE() << "no note " << int(key);
    return RecMsg{};
  };
  const double block_ticks = 64 * 0.04;
  const RecMsg first = played(60);
  EXPECT_EQ(first.start, 0.0);
  EXPECT_EQ(first.pass, 0u);
  // Heard a block before the take began and released a block later, it is
  // moved up to the take's start and still ends at its note-off: there.
  EXPECT_NEAR(first.length, 1.0, 1e-9);

  l.rig.render(96000 - 128, 64);  // up to the wrap at 3840
  EXPECT_EQ(l.core().passes, 1u);
  const RecMsg second = played(62);
  EXPECT_NEAR(second.start, 3840.0 - block_ticks, 1e-9);
  EXPECT_EQ(second.pass, 0u);
  const auto recs = l.records();
  EXPECT_TRUE(recs.empty());
}

// Plays `key` for one block at the frame the core has reached and returns
// its recorded note.
RecMsg played(Live& l, std::uint8_t key, std::vector<RecMsg>* others = nullptr) {
  l.midi(word(0, key, 100));
  l.rig.render(64, 64);
  l.midi(word(1, key, 0));
  l.rig.render(64, 64);
  RecMsg note;
  bool found = false;
  for (const auto& m : l.records()) {
    if (m.kind == RecMsg::Note && m.key == key) {
      note = m;
      found = true;
    } else if (others) {
      others->push_back(m);
    }
  }
  EXPECT_TRUE(found) << "no note " << int(key);
  return note;
}

// With the loop off, a song-mode take is never cut by the song's end: it
// stays one pass, each note at the tick it was played at. Once disarmed,
// the song goes back to its start at its end.
TEST(CoreLive, ASongTakeWithTheLoopOffRunsPastTheSongsEndInOnePass) {
  auto p = core_rig::basic_program(1);
  p->song_mode = true;
  p->loop_enabled = false;
  p->song_length = 7680.0;  // two bars: 4 s at 120 BPM
  Live l(std::move(p));
  l.shared().armed = true;
  l.core().play();
  const double block_ticks = 64 * 0.04;
  std::vector<RecMsg> others;
  std::size_t at = 0;
  for (const std::size_t sec : {1, 5, 9}) {
    l.rig.render(sec * 48000 - at, 64);
    const RecMsg n = played(l, static_cast<std::uint8_t>(60 + sec), &others);
    at = sec * 48000 + 128;
    EXPECT_NEAR(n.start, 1920.0 * static_cast<double>(sec) - block_ticks, 1e-6) << sec;
    EXPECT_EQ(n.pass, 0u) << sec;
  }
  for (const auto& m : others) EXPECT_NE(m.kind, RecMsg::LoopPass);
  EXPECT_EQ(l.core().passes, 0u);
  EXPECT_NEAR(l.core().position, 0.04 * static_cast<double>(at), 1e-6);

  l.shared().armed = false;
  l.rig.render(64, 64);
  EXPECT_EQ(l.core().rec_state, 0);
  EXPECT_LT(l.core().position, 7680.0);
}

// A take started before the song's loop starts at its own tick, and the
// notes of its lead-in stand where they were played; the loop's wraps still
// count their passes.
TEST(CoreLive, ATakeStartedBeforeTheLoopKeepsItsLeadInWhereItWasPlayed) {
  auto p = core_rig::basic_program(1);
  p->song_mode = true;
  p->loop_enabled = true;
  p->loop_start = 3840.0;
  p->loop_end = 7680.0;
  Live l(std::move(p));
  l.shared().armed = true;
  l.core().play();
  l.rig.render(64, 64);
  auto recs = l.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, RecMsg::TakeStart);
  EXPECT_EQ(recs[0].start, 0.0);

  const double block_ticks = 64 * 0.04;
  const struct {
    std::size_t frame;
    double tick;
    std::uint32_t pass;
  } cases[] = {{48000, 1920.0, 0}, {3 * 48000, 5760.0, 0}, {5 * 48000, 5760.0, 1}};
  std::size_t at = 64;
  for (const auto& c : cases) {
    l.rig.render(c.frame - at, 64);
    const RecMsg n = played(l, static_cast<std::uint8_t>(60 + c.frame / 48000));
    at = c.frame + 128;
    EXPECT_NEAR(n.start, c.tick - block_ticks, 1e-6) << c.frame;
    EXPECT_EQ(n.pass, c.pass) << c.frame;
  }
}

// A loop far shorter than a block wraps many times in one sub-block: the
// take still starts where the transport stood, never before the song.
TEST(CoreLive, ATakeOnALoopShorterThanABlockStartsAtItsOwnTick) {
  auto p = core_rig::basic_program(1);
  p->song_mode = true;
  p->bpm = 999.0;
  p->loop_enabled = true;
  p->loop_start = 0.0;
  p->loop_end = 1.5;
  Live l(std::move(p));
  l.shared().armed = true;
  l.core().play();
  l.rig.render(256, 256);
  const auto recs = l.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].kind, RecMsg::TakeStart);
  EXPECT_EQ(recs[0].start, 0.0);
}

// A key played along with the song on the key its note holds, from a
// keyboard or by "audition", pressed at 0.5 s and let go at 1 s inside the
// song's 2 s note: letting go ends the note the key started, and the song's
// note plays on to its own end as if no key had been played.
TEST(CoreLive, AKeyPlayedAlongWithTheSongsNoteOnItsKeyEndsItsOwnNote) {
  using nlohmann::json;
  const json tone = {{"type", "zelvo.triosc"},
                     {"params",
                      {{"osc1Shape", 0}, {"osc2Level", 0}, {"osc3Level", 0}, {"drift", 0}, {"unisonDetune", 0},
                       {"ampRelease", 50}}}};
  const json project = {
      {"transport", {{"bpm", 120}, {"mode", "song"}}},
      {"samples", json::object()},
      {"channels", {{"k", {{"generator", tone}, {"volume", 1}, {"insertId", "m"}}}}},
      {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
      {"patterns", {{"p", {{"length", 15360}, {"notes", {{"k", {{"n", {{"tick", 0}, {"dur", 3840}, {"key", 60}, {"vel", 1}}}}}}}}}}},
      {"playlist", {{"clips", {{"n", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}}}}}}};
  constexpr std::size_t kSecond = 48000;
  auto rms = [](const std::vector<float>& v, std::size_t from, std::size_t to) {
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * v[i];
    return std::sqrt(e / static_cast<double>(to - from));
  };
  // From 1 s on, with the key played as `how` (none: the song alone).
  auto play = [&](const char* how) {
    live_edits::Live live;
    live.project = project;
    live.build(true);
    auto ch = engine::record::live_channels(live.rig.shared->live);
    live.rig.core->attach_live(std::move(ch.rt));
    live.rig.core->now_ns = &fixed_now;
    const std::uint32_t slot = live.session.channel_slots.get("k").value();
    live.rig.shared->live->target_slot = slot;
    const engine::midi::PortId port = std::make_shared<const std::string>("keys");
    auto key = [&](bool down) {
      const std::string h = how;
      if (h == "audition") {
        EXPECT_TRUE(live.rig.push(down ? engine::core::Cmd::note_on(60, slot, 1.0f)
                                       : engine::core::Cmd::note_off(60, slot)));
      } else if (h == "keyboard") {
        const std::vector<std::uint8_t> bytes = {std::uint8_t(down ? 0x90 : 0x80), 60, std::uint8_t(down ? 127 : 0)};
        std::uint8_t running = 0;
        ch.ctl.sink->feed_at(0, port, bytes, running);
      }
    };
    live.play(512);
    live.rig.core->play();
    live.play(kSecond / 2);
    key(true);
    live.play(kSecond / 2);
    key(false);
    return live.play(3 * kSecond).left;
  };
  const auto alone = play("");
  ASSERT_GT(rms(alone, kSecond / 5, 9 * kSecond / 10), 0.05) << "the song's note sounds to 2 s";
  for (const char* how : {"audition", "keyboard"}) {
    SCOPED_TRACE(how);
    const auto out = play(how);
    // Past the key's release, the song's note as without the key, and
    // nothing after its end.
    EXPECT_NEAR(20.0 * std::log10(rms(out, kSecond / 5, 9 * kSecond / 10) / rms(alone, kSecond / 5, 9 * kSecond / 10)),
                0.0, 1.0)
        << "dB off the song's note alone";
    EXPECT_LT(rms(out, 13 * kSecond / 10, 3 * kSecond), 1e-3) << "the played note ends when its key is let go";
  }
}

}  // namespace core_live_test
