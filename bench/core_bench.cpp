// Block cost of the real-time core on hand-built programs with probe devices,
// as a fraction of the block's duration (the real-time budget), and the cost
// of the worst control input one block can carry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/fxmix.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace {

using engine::core::Cmd;
using engine::program::Batch;
using engine::program::DelayLine;
using engine::program::InsertProg;
using engine::program::Program;
using Clock = std::chrono::steady_clock;

// Budgets are worked out from this rate, so it has to be the rate the rig runs at.
constexpr float kRate = 48000.0f;

// Capacity 0 leaves the probe no call log, so logging does not add to the block cost.
std::unique_ptr<probe::Instrument> quiet_probe() {
  return std::make_unique<probe::Instrument>(probe::InstrumentOptions{.sine_hz = 220.0, .amplitude = 0.1f, .capacity = 0});
}

std::unique_ptr<dsp::Effect> effect(std::size_t latency, bool aligned) {
  auto p = std::make_unique<probe::Effect>(probe::EffectOptions{.latency = latency, .gain = 0.9f, .capacity = 0});
  if (aligned) return std::make_unique<engine::fxmix::LatencyAligned>(std::move(p));
  return p;
}

// `channels` channels, one per track insert (cycled), each track insert with
// four effects and sends to four send inserts, which feed the master.
std::unique_ptr<Batch> mixer(std::size_t channels, std::size_t tracks, bool busy) {
  auto b = std::make_unique<Batch>();
  auto p = std::make_unique<Program>();
  p->bpm = 120.0;
  const auto sends = static_cast<std::uint32_t>(tracks);
  // Insert slots run tracks, then four sends, then the master: with 32 tracks the sends are 32 to
  // 35 and the master is 36.
  const std::uint32_t master = sends + 4;
  std::uint32_t fx_slot = 0;
  for (std::uint32_t t = 0; t < tracks; ++t) {
    InsertProg ins;
    ins.slot = t;
    for (int k = 0; k < 4; ++k) {
      // In the busy mixer the second effect reports a latency of 64, and the third and fourth run
      // at half mix, so dry and wet signals both count.
      const bool latent = busy && k == 1;
      const float mix = busy && k >= 2 ? 0.5f : 1.0f;
      ins.fx.push_back({.slot = fx_slot, .mix = mix});
      // The slot is raised only here, after the line above has used it, so the program's entry and
      // the device in the batch carry the same number.
      b->effects.emplace_back(fx_slot++, effect(latent ? 64 : 0, busy));
    }
    for (std::uint32_t s = 0; s < 4; ++s) {
      engine::program::RouteProg r;
      r.target = sends + s;
      r.gain = 0.3f;
      // One of the four sends gets a delay line of 64, the same figure as the latency of the
      // second effect.
      if (busy && s == 0) r.delay = DelayLine(64);
      ins.routes.push_back(std::move(r));
    }
    p->inserts.push_back(std::move(ins));
  }
  // Sends are added after the tracks and before the master, so each insert stands in the list
  // after those that feed it.
  for (std::uint32_t s = 0; s < 4; ++s) {
    InsertProg ins;
    ins.slot = sends + s;
    ins.fx.push_back({.slot = fx_slot});
    b->effects.emplace_back(fx_slot++, effect(0, busy));
    ins.routes.push_back({.target = master});
    p->inserts.push_back(std::move(ins));
  }
  InsertProg m;
  m.slot = master;
  m.to_master = true;
  p->inserts.push_back(std::move(m));
  // An index into the inserts, not a slot; the two agree here because the inserts were added in
  // slot order.
  p->master = p->inserts.size() - 1;
  for (std::uint32_t c = 0; c < channels; ++c) {
    engine::program::ChannelProg ch;
    ch.slot = c;
    // With 64 channels and 32 tracks each track insert gets two channels. The number of tracks
    // must not be zero.
    ch.insert = c % tracks;
    ch.volume = 0.5f;
    if (busy && c % 8 == 0) ch.delay = DelayLine(64);
    // Maps the slot to the position the channel is about to take, so it has to be read before the
    // push.
    p->channel_index[c] = static_cast<std::uint32_t>(p->channels.size());
    p->channels.push_back(std::move(ch));
    b->instruments.emplace_back(c, quiet_probe());
  }
  // A one-bar pattern: chords of four notes on every beat for every channel.
  engine::program::PatternProg pat;
  // Four beats of 960 ticks, so 64 channels give 4 * 64 * 4 = 1024 notes, with all the notes of a
  // beat on the same tick.
  for (int beat = 0; beat < 4; ++beat)
    for (std::uint32_t c = 0; c < channels; ++c)
      for (std::uint8_t k : {60, 64, 67, 71}) {
        engine::program::NoteProg n;
        n.tick = beat * 960.0;
        n.length = 480.0;
        n.channel = c;
        n.key = k;
        pat.notes.push_back(n);
      }
  // Ordered by tick, then channel. The notes of one chord on one channel compare equal, so their
  // keys may come in any order.
  std::sort(pat.notes.begin(), pat.notes.end(), [](const auto& a, const auto& b2) {
    return a.tick != b2.tick ? a.tick < b2.tick : a.channel < b2.channel;
  });
  p->patterns.push_back(std::move(pat));
  p->pattern_slot = 0;
  if (busy) {
    // Target k and clip k are added together, so k serves as the index of both. The targets are
    // inserts 0 to 15, so a busy mixer needs at least sixteen inserts.
    for (std::uint32_t k = 0; k < 16; ++k) {
      engine::program::AutoTarget t;
      t.kind = engine::program::AutoKind::InsertVolume;
      t.index = k;
      p->targets.push_back(std::move(t));
      engine::program::AutoClipProg clip;
      clip.points = {{0.0, 0.2, 0.5}, {1920.0, 1.0, -0.5}, {3840.0, 0.2, 0.0}};
      clip.start = 0.0;
      clip.end = 1e9;
      clip.target = k;
      p->auto_clips.push_back(std::move(clip));
    }
    p->song_mode = true;
    p->song_length = 1e9;
    // One clip holds the pattern for the whole song, and the reach below is set to that clip's
    // length.
    p->pattern_clips.push_back({.start = 0.0, .end = 1e9, .offset = 0.0, .pattern = 0});
    p->pattern_clip_reach = 1e9;
  }
  b->program = std::move(p);
  return b;
}

// Plays one batch on a fresh rig and times each block with its own clock. Cost is time over the
// block's duration: 128 frames last 2.67 ms, so a block that takes 0.0267 ms costs 0.01.
void run_blocks(benchmark::State& state, std::unique_ptr<Batch> batch) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto rig = core_rig::make_rig();
  rig.core->apply_batch(std::move(batch));
  rig.core->play();
  std::vector<float> l(frames), r(frames);
  std::vector<double> costs;
  const double budget = static_cast<double>(frames) / kRate;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.core->process_stereo(l, r);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    costs.push_back(s / budget);
    benchmark::DoNotOptimize(l.data());
  }
  // Sorted so that the percentile can be read by index: of 1000 blocks, p99 is entry 990.
  std::sort(costs.begin(), costs.end());
  double mean = 0.0;
  for (double c : costs) mean += c;
  mean /= static_cast<double>(costs.size());
  state.counters["budget_mean"] = mean;
  state.counters["budget_p99"] = costs[std::min(costs.size() - 1, costs.size() * 99 / 100)];
  // The reciprocal of the mean cost: 0.02 of the budget is 50 times real time.
  state.counters["realtime_factor"] = 1.0 / mean;
  rig.drain_retired();
}

void BM_SixteenTracks(benchmark::State& state) { run_blocks(state, mixer(16, 16, false)); }
// 64 channels, 37 inserts and 32 * 4 + 4 = 132 effects.
void BM_Busy(benchmark::State& state) { run_blocks(state, mixer(64, 32, true)); }

// 512 note commands and a batch that replaces every instrument and effect,
// all handled at the start of one 128-frame block.
void BM_WorstControlInput(benchmark::State& state) {
  constexpr std::size_t kFrames = 128;
  auto rig = core_rig::make_rig();
  rig.core->apply_batch(mixer(16, 16, false));
  std::vector<float> l(kFrames), r(kFrames);
  std::vector<double> costs;
  for (auto _ : state) {
    // Making the devices and queueing the input stay out of the time; only the block that takes
    // them in is measured.
    state.PauseTiming();
    rig.drain_retired();
    auto b = std::make_unique<Batch>();
    // This batch has no program, only devices, with slots well past the 16 instruments and 68
    // effects of the mixer applied above.
    for (std::uint32_t s = 0; s < 1024; ++s) b->instruments.emplace_back(s, quiet_probe());
    for (std::uint32_t s = 0; s < 4096; ++s) b->effects.emplace_back(s, effect(0, false));
    // As 16 divides 128, a key always meets the same channel: there are 128 different pairs, each
    // sent four times.
    for (int i = 0; i < 512; ++i) rig.push(Cmd::note_on(static_cast<std::uint8_t>(i % 128), i % 16, 0.8f));
    rig.install(std::move(b));
    state.ResumeTiming();
    const auto t0 = Clock::now();
    rig.core->process_stereo(l, r);
    costs.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / (kFrames / kRate));
  }
  std::sort(costs.begin(), costs.end());
  state.counters["budget_median"] = costs[costs.size() / 2];
  state.counters["budget_max"] = costs.back();
  rig.drain_retired();
}

// `lanes` launcher lanes, each playing a looping one-bar clip of 16 notes
// with a follow action on every beat; every eighth lane holds a repeat clip
// with a one-tick quantum instead. No instruments: what is measured is the
// launcher and the note events it makes.
std::unique_ptr<Batch> launcher_lanes(std::size_t lanes, bool launched) {
  namespace launcher = engine::launcher;
  auto b = std::make_unique<Batch>();
  auto p = std::make_unique<Program>();
  p->bpm = 120.0;
  p->song_mode = true;
  p->song_length = 1e9;
  engine::program::PatternProg pat;
  // Sixteen notes 240 ticks apart fill 3840 ticks, one bar, with each note on a channel of its
  // own.
  for (int i = 0; i < 16; ++i) pat.notes.push_back({.tick = 240.0 * i, .length = 120.0, .channel = static_cast<std::uint32_t>(i % 16)});
  p->patterns.push_back(std::move(pat));
  // The channels exist so that the notes have somewhere to go; the batch carries no instruments
  // for them.
  for (std::uint32_t c = 0; c < 16; ++c) {
    engine::program::ChannelProg ch;
    ch.slot = c;
    ch.insert = 0;
    p->channel_index[c] = c;
    p->channels.push_back(std::move(ch));
  }
  InsertProg m;
  m.slot = 0;
  m.to_master = true;
  p->inserts.push_back(std::move(m));
  p->master = 0;
  auto& l = p->launcher;
  l.lane_index.assign(lanes, engine::program::kNone);
  for (std::uint32_t lane = 0; lane < lanes; ++lane) {
    // Two clips per lane, so a follow action has another clip to move to. Lane 3 owns clip slots 6
    // and 7.
    for (std::uint32_t k = 0; k < 2; ++k) {
      launcher::LaunchClipProg c;
      c.slot = lane * 2 + k;
      c.track_slot = lane;
      c.scene_index = k;
      c.pattern_slot = 0;
      c.quantize = lane % 8 == 7 ? 1.0 : 0.0;
      c.mode = lane % 8 == 7 ? 3 : 0;
      c.action = launcher::FollowAction::Next;
      c.other = static_cast<std::uint8_t>(launcher::FollowAction::Any);
      c.chance = 0.7;
      c.after = 960.0;
      // Clips are added in slot order, so here each slot maps to the same position.
      l.clip_index.push_back(static_cast<std::uint32_t>(l.clips.size()));
      l.clips.push_back(c);
    }
    l.lane_index[lane] = lane;
    l.lanes.push_back({.clips = {lane * 2, lane * 2 + 1}, .track_slot = lane});
  }
  b->program = std::move(p);
  // Cleared only after everything else is built, so both variants share the same pattern, channels
  // and mixer.
  if (!launched) b->program->launcher = {};
  return b;
}

// The block cost at 128 frames with the lanes playing; the same program
// without launcher clips gives the rest of the block's cost.
void BM_LauncherLanes(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  const bool launched = state.range(1) != 0;
  auto rig = core_rig::make_rig();
  rig.core->apply_batch(launcher_lanes(lanes, launched));
  // Starts the first clip of every lane; lane 5 launches clip slot 10.
  if (launched)
    for (std::uint32_t lane = 0; lane < lanes; ++lane)
      rig.push(Cmd::launcher(engine::launcher::ClipLaunch{lane * 2, false}));
  std::vector<float> l(128), r(128);
  rig.core->process_stereo(l, r);  // takes the launches; the transport starts
  std::vector<double> costs;
  const double budget = 128.0 / kRate;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.core->process_stereo(l, r);
    costs.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / budget);
  }
  std::sort(costs.begin(), costs.end());
  double mean = 0.0;
  for (double c : costs) mean += c;
  state.counters["budget_mean"] = mean / static_cast<double>(costs.size());
  state.counters["budget_p99"] = costs[std::min(costs.size() - 1, costs.size() * 99 / 100)];
  // Shown beside the costs, because block times with overflowed events do not compare with those
  // without.
  state.counters["event_overflow"] = rig.shared->event_overflow.load();
  rig.drain_retired();
}

}  // namespace

// The second argument switches the launcher on or off, so each lane count has its own baseline.
BENCHMARK(BM_LauncherLanes)->Args({64, 1})->Args({64, 0})->Args({1024, 1})->Args({1024, 0});
BENCHMARK(BM_SixteenTracks)->Arg(64)->Arg(128)->Arg(256)->Arg(512);
BENCHMARK(BM_Busy)->Arg(64)->Arg(128)->Arg(256)->Arg(512);
// A fixed count, as every pass builds 5120 probes; the median is then entry 10 of the sorted
// costs.
BENCHMARK(BM_WorstControlInput)->Iterations(20);
BENCHMARK_MAIN();
