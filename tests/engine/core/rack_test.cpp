// The running rack: latency alignment, wet/dry blends, NaN recovery, the flat
// parameter space, note routing, chain sleep and the effect face.
#include "engine/core/rack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "dsp/instruments/multisampler/set.h"
#include "engine/core/program.h"
#include "support/alloc_guard.h"
#include "support/probes.h"

namespace rack_test {

using engine::rack::ChainPlan;
using engine::rack::DevPlan;
using engine::rack::InstPlan;
using engine::rack::RackCore;
using engine::rack::RackPlan;
using engine::rack::TargetPlan;

// Probe devices by type id, with options chosen per test; every probe made
// is remembered so a test can look inside the rack.
struct Made {
  // Keyed by device type id. An id that was never configured gets default options on first lookup.
  std::map<std::string, probe::InstrumentOptions> inst_opts;
  std::map<std::string, probe::EffectOptions> fx_opts;
  // Plain pointers in order of creation. The rack owns the probes, so these are valid only while
  // that rack lives.
  std::vector<probe::Instrument*> insts;
  std::vector<probe::Effect*> fx;
};
// The state is global because the factories are plain functions and have no object to keep it in.
Made& made() {
  static Made m;
  return m;
}
std::unique_ptr<dsp::Instrument> make_inst(std::string_view id, std::size_t, float) {
  auto p = std::make_unique<probe::Instrument>(made().inst_opts[std::string(id)]);
  // The address has to be noted before ownership passes to the rack.
  made().insts.push_back(p.get());
  return p;
}
std::unique_ptr<dsp::Effect> make_fx(std::string_view id, float) {
  // Plays the part of a factory that does not know the id.
  if (id == "missing") return nullptr;
  auto p = std::make_unique<probe::Effect>(made().fx_opts[std::string(id)]);
  made().fx.push_back(p.get());
  return p;
}
engine::DeviceFactories factories() {
  // Clears options and probes from earlier use. Call this before setting options, and not while a
  // test still needs probes made before.
  made() = {};
  return {&make_inst, &make_fx, nullptr};
}

// A chain with no devices and no instrument is valid and passes its input on. Without `root` the
// instrument counts as unrooted.
ChainPlan chain(std::vector<std::string> devices = {}, std::optional<std::string> inst = {},
                std::optional<float> root = {}) {
  ChainPlan c;
  c.id = "c";
  for (auto& d : devices) c.devices.push_back({d, false});
  if (inst) c.instrument = InstPlan{*inst, root, nullptr, nullptr};
  return c;
}

dsp::ParamSpec spec(const char* scale, float min, float max) {
  dsp::ParamSpec s;
  s.id = "p";
  s.scale = scale;
  s.min = min;
  s.max = max;
  return s;
}

// The plan's values as a planner lays them out: macros 0, open zones, every
// device on, each target at `plain` and unmapped.
RackPlan plan_of(std::vector<ChainPlan> chains, std::vector<TargetPlan> targets = {}, std::vector<float> plains = {}) {
  RackPlan p;
  p.chains = std::move(chains);
  p.targets = std::move(targets);
  p.values.assign(8, 0.0f);
  // In order: mute, solo, lowest and highest key, lowest and highest velocity, choke group. Tests
  // reach these fields by offset, so this order has to match the rack's.
  for (std::size_t c = 0; c < p.chains.size(); ++c) p.values.insert(p.values.end(), {0, 0, 0, 127, 0, 1, 0});
  // One switch per device, all chains in a row, between the chain settings and the targets.
  for (const auto& c : p.chains) p.values.insert(p.values.end(), c.devices.size(), 1.0f);
  // Four values per target: plain value, macro number with 0 for unmapped, and the low and high
  // end of the macro's range. Target t therefore starts at 8 + 7 * chains + devices + 4 * t.
  for (std::size_t t = 0; t < p.targets.size(); ++t)
    p.values.insert(p.values.end(), {t < plains.size() ? plains[t] : 0.0f, 0, 0, 1});
  return p;
}

struct Block {
  std::vector<float> l, r;
  // The impulse goes in the first frame of both channels, so the index where it comes out is the
  // delay.
  explicit Block(std::size_t n, float impulse = 0.0f) : l(n, 0.0f), r(n, 0.0f) {
    if (n) l[0] = r[0] = impulse;
  }
  // Refers to the block's own buffers, so processing happens in place and the block must outlive
  // the call.
  dsp::StereoIo io() { return {l, r}; }
  dsp::ProcessCtx ctx() const {
    dsp::ProcessCtx c;
    c.frames = l.size();
    return c;
  }
};

// Skips the 8 macros and then seven values for each earlier chain.
std::size_t chain_index(std::size_t chain, std::size_t field) { return 8 + 7 * chain + field; }

TEST(RackCore, ChainsAreAlignedToTheSlowestChain) {
  auto f = factories();
  made().fx_opts["l100"].latency = 100;
  made().fx_opts["l28"].latency = 28;
  // The first chain delays by 100 + 28 = 128 frames, the empty one by nothing. Lined up, the two
  // impulses meet at frame 128 and add to 2. Without alignment there would be a 1 at frame 0 and
  // another at 128.
  engine::rack::RackEffect rack(
      std::make_unique<RackCore>(plan_of({chain({"l100", "l28"}), chain()}), f, 1024, 48000.0f));
  EXPECT_EQ(rack.latency(), 128u);
  Block b(512, 1.0f);
  rack.process(b.ctx(), b.io(), nullptr);
  for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(b.l[i], i == 128 ? 2.0f : 0.0f) << i;
}

TEST(RackCore, MixBlendsAgainstTheDelayedDryAndMixZeroKeepsTheLatency) {
  auto f = factories();
  made().fx_opts["wet"].latency = 64;
  made().fx_opts["wet"].gain = 2.0f;
  TargetPlan mix{engine::rack::DevMix, 0, 0, spec("linear", 0, 1), 0};
  engine::rack::RackEffect rack(
      std::make_unique<RackCore>(plan_of({chain({"wet"})}, {mix}, {0.25f}), f, 1024, 48000.0f));
  // Index of the first target's plain value, which here is the mix.
  const std::size_t plain = rack.core().target_base();
  Block b(256, 1.0f);
  rack.process(b.ctx(), b.io(), nullptr);
  // The dry part is delayed by the same 64 frames as the device, so both land together: 0.75 * 1 +
  // 0.25 * 2 = 1.25.
  EXPECT_FLOAT_EQ(b.l[64], 0.75f + 0.25f * 2.0f);
  EXPECT_EQ(b.l[0], 0.0f);

  // At mix 0 the device still runs and the chain carries the dry signal
  // alone, as late as at any other mix. The mix glides there over 20 ms.
  rack.set_param(plain, 0.0f);
  EXPECT_EQ(rack.latency(), 64u);
  const std::size_t processed = made().fx[0]->processed_frames();
  // 20 ms are 960 frames at 48 kHz, so this silent block of 1024 lets the glide finish before the
  // exact comparison below.
  Block glide(1024);
  rack.process(glide.ctx(), glide.io(), nullptr);
  Block c(256, 1.0f);
  rack.process(c.ctx(), c.io(), nullptr);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(c.l[i], i == 64 ? 1.0f : 0.0f) << i;
  // The frame count grows by both blocks, which shows that the device was not skipped at mix 0.
  EXPECT_EQ(made().fx[0]->processed_frames(), processed + 1024 + 256);
}

TEST(RackCore, NanZeroesTheChainAndResetsAllItsDevices) {
  auto f = factories();
  made().fx_opts["nan"].emit_nan = true;
  auto p = plan_of({chain({"ok", "nan"})});
  p.values[8 + 7] = 0.0f;  // the first device is switched off: reset all the same
  engine::rack::RackEffect rack(std::make_unique<RackCore>(p, f, 1024, 48000.0f));
  Block b(64, 1.0f);
  // A second nonzero frame, so that silence throughout means the whole block was cleared.
  b.l[10] = b.r[10] = 0.5f;
  rack.process(b.ctx(), b.io(), nullptr);
  for (float v : b.l) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(made().fx[0]->calls_of(probe::Call::Reset).size(), 1u);
  EXPECT_EQ(made().fx[1]->calls_of(probe::Call::Reset).size(), 1u);
}

TEST(RackCore, MacrosOverridesAndForwarding) {
  auto f = factories();
  const auto lin = spec("linear", 0, 10), lg = spec("log", 20, 20000);
  std::vector<TargetPlan> targets{{engine::rack::InstParam, 3, 0, lin, 0},
                                  {engine::rack::DevParam, 0, 2, lg, 0},
                                  {engine::rack::ChainVolume, 0, 0, spec("gain", 0, 2), 0}};
  auto p = plan_of({chain({"fx"}, "inst"), chain(), chain()}, targets, {1.0f, 100.0f, 1.0f});
  // 8 macros, three chains of seven values and one device switch put the first target at 30.
  const std::size_t tb = 8 + 21 + 1;
  for (std::size_t t = 0; t < 2; ++t) {  // both on macro 4 over 0.2..0.6
    // Macro numbers count from 1 here, as 0 means unmapped. Number 4 is therefore the macro at
    // index 3 that is set below.
    p.values[tb + 4 * t + 1] = 4;
    p.values[tb + 4 * t + 2] = 0.2f;
    p.values[tb + 4 * t + 3] = 0.6f;
  }
  RackCore core(p, f, 1024, 48000.0f);
  probe::Instrument& inst = *made().insts[0];
  probe::Effect& fx = *made().fx[0];
  core.set_param(3, 0.7f);
  // The macro position is spread over the range: 0.2 + 0.7 * 0.4 = 0.48. Each target then converts
  // this through its own scale, which gives 4.8 on the linear one from 0 to 10.
  const float x = 0.2f + 0.7f * 0.4f;
  EXPECT_FLOAT_EQ(inst.calls_of(probe::Call::SetParam).back().value, dsp::from_normalized(lin, x));
  // For an instrument target the first number in the plan is the parameter index. For a device
  // parameter it is the second, as the check on the effect shows.
  EXPECT_EQ(inst.calls_of(probe::Call::SetParam).back().index, 3u);
  EXPECT_FLOAT_EQ(fx.calls_of(probe::Call::SetParam).back().value, dsp::from_normalized(lg, x));
  EXPECT_EQ(fx.calls_of(probe::Call::SetParam).back().index, 2u);

  // An override wins until a NaN clears it; then the macro value returns.
  const std::size_t over = engine::program::kRackTargetBase;
  core.set_param(over, 9.0f);
  EXPECT_EQ(inst.calls_of(probe::Call::SetParam).back().value, 9.0f);
  core.set_param(over, std::nanf(""));
  EXPECT_FLOAT_EQ(inst.calls_of(probe::Call::SetParam).back().value, dsp::from_normalized(lin, x));
  core.set_param(over + 99, 1.0f);  // no such target

  // An unchanged plain value is forwarded once.
  core.set_param(tb + 4 * 2, 0.5f);
  // A volume target goes to the chain itself and not to a device.
  EXPECT_EQ(core.chains[0].volume, 0.5f);
  const std::size_t sets = inst.calls_of(probe::Call::SetParam).size();
  core.set_param(tb + 4 * 0 + 1, 0.0f);  // unmapped: back to its plain value 1
  core.set_param(tb + 4 * 0, 1.0f);
  core.set_param(tb + 4 * 0, 1.0f);
  // Only the unmapping changes the effective value, from 4.8 to the plain 1. Setting 1 twice more
  // adds no call.
  EXPECT_EQ(inst.calls_of(probe::Call::SetParam).size(), sets + 1);

  // Chain settings clamp; off-grid indices are ignored.
  core.set_param(chain_index(2, 6), 40.0f);
  EXPECT_EQ(core.chains[2].choke, 32);
  core.set_param(chain_index(2, 0), 0.4f);
  EXPECT_FALSE(core.chains[2].muted);
  // Switches read as on from 0.5 upwards.
  core.set_param(chain_index(2, 0), 0.5f);
  EXPECT_TRUE(core.chains[2].muted);
  core.set_param(chain_index(1, 2), 300.0f);
  EXPECT_EQ(core.chains[1].key_lo, 127);
  core.set_param(chain_index(1, 4), std::nanf(""));
  // A NaN becomes 0, so it cannot get into the velocity comparison.
  EXPECT_EQ(core.chains[1].vel_lo, 0.0f);
  // One past the last of the three targets, which has to be harmless.
  core.set_param(tb + 4 * 3, 1.0f);
  // The device switch sits directly before the first target.
  core.set_param(8 + 21, 0.0f);
  EXPECT_FALSE(core.chains[0].devices[0].enabled);
}

// ---- RackInstrument ----

struct Drum {
  // Runs before the constructor body, so the list of probes is empty when this rack's instruments
  // are made. Building a second Drum makes `inst` of the first one useless.
  engine::DeviceFactories f = factories();
  std::unique_ptr<engine::rack::RackInstrument> rack;

  // Chains of (zone key, choke group, root key) with a probe instrument each.
  Drum(bool drum, std::vector<std::tuple<float, float, std::optional<float>>> zones, std::size_t held_notes = 64) {
    std::vector<ChainPlan> chains;
    for (const auto& z : zones) chains.push_back(chain({}, "inst", std::get<2>(z)));
    auto p = plan_of(std::move(chains));
    for (std::size_t c = 0; c < zones.size(); ++c) {
      // Lowest and highest key are the same, so each chain answers to a single key until a test
      // widens it.
      p.values[8 + 7 * c + 2] = p.values[8 + 7 * c + 3] = std::get<0>(zones[c]);
      p.values[8 + 7 * c + 6] = std::get<1>(zones[c]);
    }
    rack = std::make_unique<engine::rack::RackInstrument>(std::make_unique<RackCore>(p, f, 32, 48000.0f), drum,
                                                          held_notes);
  }
  // Works because every chain has exactly one instrument and they are made in chain order.
  probe::Instrument& inst(std::size_t c) { return *made().insts[c]; }
  void note(std::uint8_t key, float vel = 1.0f) { rack->note_on(0, key, dsp::NoteMeta{}, key, vel); }
};

// A drum pad ignores the key's distance: it plays its root, or 60 without one. An instrument rack
// shifts by root - 60, so with root 48 the key 64 sounds at 64 - 12 = 52. Without a root the pitch
// stays the key.
TEST(RackInstrument, PitchOffsetsFollowTheRackKind) {
  struct Case {
    const char* name;
    bool drum;
    float zone;
    std::optional<float> root;
    std::uint8_t key;
    float pitch;
  };
  const Case cases[] = {{"drum_rooted", true, 36, 48.0f, 36, 48},
                        {"drum_unrooted", true, 36, std::nullopt, 36, 60},
                        // A pad without a zone (all keys) plays as recorded on every key.
                        {"drum_rooted_without_a_zone", true, 0, 48.0f, 36, 48},
                        {"drum_unrooted_without_a_zone", true, 0, std::nullopt, 60, 60},
                        {"drum_unrooted_without_a_zone_low", true, 0, std::nullopt, 36, 60},
                        {"instrument_rooted", false, 0, 48.0f, 64, 64 - 12},
                        {"instrument_unrooted", false, 0, std::nullopt, 64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drum d(c.drum, {{c.zone, 0, c.root}});
    // The constructor made zone 0 mean key 0 alone. Raising the highest key to 127 opens the chain
    // to all keys.
    if (!c.drum || c.zone == 0) d.rack->set_param(8 + 3, 127);  // the whole keyboard
    d.note(c.key);
    auto on = d.inst(0).calls_of(probe::Call::NoteOn);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].pitch, c.pitch);
  }
}

TEST(RackInstrument, ChokeGroupsVelocityWindowsAndNoteOffs) {
  // The first two pads share choke group 3. The other two are in group 0, which is no group.
  Drum d(true, {{36, 3, {}}, {38, 3, {}}, {40, 0, {}}, {42, 0, {}}});
  d.note(36);
  EXPECT_EQ(d.inst(1).calls_of(probe::Call::Choke).size(), 1u);
  EXPECT_TRUE(d.inst(0).calls_of(probe::Call::Choke).empty());
  d.note(40);
  // Key 40 has no group, so the counts stay as the first hit left them.
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(d.inst(c).calls_of(probe::Call::Choke).size(), c == 1 ? 1u : 0u);

  // The lowest and highest velocity are both 0.5. Both ends belong to the window, so 0.5 still
  // plays and 0.51 does not.
  d.rack->set_param(8 + 7 * 3 + 4, 0.5f);
  d.rack->set_param(8 + 7 * 3 + 5, 0.5f);
  d.note(42, 0.5f);
  d.note(42, 0.51f);
  EXPECT_EQ(d.inst(3).calls_of(probe::Call::NoteOn).size(), 1u);

  // A note-off reaches the chains its note reached.
  d.rack->note_off(0, 36);
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(d.inst(c).calls_of(probe::Call::NoteOff).size(), c == 0 ? 1u : 0u) << c;
}

// Layers started by one hit sound together whatever their group; a hit on
// another pad of the group cuts them all.
TEST(RackInstrument, LayersOfOneHitNeverChokeEachOther) {
  // The first two chains are layers on one key. All three share group 1.
  Drum d(true, {{42, 1, {}}, {42, 1, {}}, {44, 1, {}}});
  d.note(42);
  EXPECT_TRUE(d.inst(0).calls_of(probe::Call::Choke).empty());
  EXPECT_TRUE(d.inst(1).calls_of(probe::Call::Choke).empty());
  // Kept as a baseline, because the number of chokes for one hit on two layers is not pinned down.
  // The check after the next hit needs only that it did not change.
  const std::size_t cut = d.inst(2).calls_of(probe::Call::Choke).size();  // once per layer
  EXPECT_GE(cut, 1u);
  d.note(44);
  EXPECT_EQ(d.inst(0).calls_of(probe::Call::Choke).size(), 1u);
  EXPECT_EQ(d.inst(1).calls_of(probe::Call::Choke).size(), 1u);
  EXPECT_EQ(d.inst(2).calls_of(probe::Call::Choke).size(), cut);
}

// Velocity layers: each note of a key ends at its own note-off, even when a
// later note of the key sounds on the other layer.
TEST(RackInstrument, EachNoteEndsAtItsOwnNoteOffAcrossLayers) {
  Drum d(false, {{0, 0, {}}, {0, 0, {}}});
  for (std::size_t c = 0; c < 2; ++c) {
    d.rack->set_param(8 + 7 * c + 3, 127);
    // The windows meet at 0.5, where both layers would play. The test stays clear of that with 0.3
    // and 0.9.
    d.rack->set_param(8 + 7 * c + 4, c == 0 ? 0.0f : 0.5f);
    d.rack->set_param(8 + 7 * c + 5, c == 0 ? 0.5f : 1.0f);
  }
  const auto offs = [&](std::size_t c) { return d.inst(c).calls_of(probe::Call::NoteOff).size(); };
  d.note(60, 0.3f);
  d.note(60, 0.9f);
  ASSERT_EQ(d.inst(0).calls_of(probe::Call::NoteOn).size(), 1u);
  ASSERT_EQ(d.inst(1).calls_of(probe::Call::NoteOn).size(), 1u);
  // Without a tag the oldest held note of the key is the one that ends.
  d.rack->note_off(0, 60);  // the soft note's
  EXPECT_EQ(offs(0), 1u);
  EXPECT_EQ(offs(1), 0u);
  d.rack->note_off(0, 60);  // the hard note's
  EXPECT_EQ(offs(0), 1u);
  EXPECT_EQ(offs(1), 1u);
  d.rack->note_off(0, 60);  // none held: every chain, as before
  EXPECT_EQ(offs(0), 2u);
  EXPECT_EQ(offs(1), 2u);
}

// However many notes of one key are held at once, as many as the rack is
// made for, each note-off reaches the chains its own note went to: untagged
// ones the key's oldest note's, tagged ones their own note's.
TEST(RackInstrument, EveryHeldNoteOfAKeyKeepsItsChains) {
  // More than the 64 held notes that Drum sets up by default, so the number is passed on to the
  // rack.
  constexpr std::size_t kNotes = 200;
  for (const bool tagged : {false, true}) {
    SCOPED_TRACE(tagged ? "tagged" : "untagged");
    Drum d(false, {{0, 0, {}}, {0, 0, {}}}, kNotes);
    for (std::size_t c = 0; c < 2; ++c) {
      d.rack->set_param(8 + 7 * c + 3, 127);
      d.rack->set_param(8 + 7 * c + 4, c == 0 ? 0.0f : 0.5f);
      d.rack->set_param(8 + 7 * c + 5, c == 0 ? 0.5f : 1.0f);
    }
    auto loud = [](std::size_t i) { return i % 5 == 0; };
    for (std::size_t i = 0; i < kNotes; ++i) {
      dsp::NoteMeta meta;
      // 0 means no tag, so the tags start at 1.
      meta.gain_tag = tagged ? static_cast<std::uint32_t>(i + 1) : 0;
      d.rack->note_on(0, 60, meta, 60.0f, loud(i) ? 0.9f : 0.3f);
    }
    // Every fifth note is loud, which makes 40 for the second chain and 160 for the first.
    ASSERT_EQ(d.inst(1).calls_of(probe::Call::NoteOn).size(), kNotes / 5);
    // Tagged notes end newest first, untagged ones oldest first.
    std::size_t want[2] = {0, 0};
    for (std::size_t k = 0; k < kNotes; ++k) {
      // Tagged notes end in reverse, so a rack that ignored the tag and took the oldest would
      // fail: it would pick loud note 0 first, where soft note 199 is due.
      const std::size_t i = tagged ? kNotes - 1 - k : k;
      if (tagged) d.rack->note_off_tagged(0, 60, static_cast<std::uint32_t>(i + 1));
      else d.rack->note_off(0, 60);
      ++want[loud(i) ? 1 : 0];
      // Both chains are checked after every note-off, so one that reaches the wrong chain, or
      // both, fails at once and not merely in the total.
      for (std::size_t c = 0; c < 2; ++c)
        ASSERT_EQ(d.inst(c).calls_of(probe::Call::NoteOff).size(), want[c]) << "note " << i << ", chain " << c;
    }
  }
}

// A multisample picks its regions by the key itself: on a pad it plays as on
// its own channel, where a sample is shifted so that the pad plays its root.
TEST(RackInstrument, AMultisampleOnAPadKeepsItsKey) {
  engine::DeviceFactories f = factories();
  dsp::SampleData one;
  one.channels.assign(1, std::vector<float>(4, 0.5f));
  one.sample_rate = 48000.0f;
  auto set = std::make_shared<const dsp::instruments::multisampler::set::MultiSampleSet>(
      dsp::instruments::multisampler::set::MultiSampleSet::from_sample_data("s", one));
  std::vector<ChainPlan> chains{chain({}, "inst"), chain({}, "inst")};
  // Only the first chain gets the set. The second is a plain pad on the same key for comparison.
  chains[0].instrument->multisample = set;
  auto p = plan_of(std::move(chains));
  for (std::size_t c = 0; c < 2; ++c) p.values[8 + 7 * c + 2] = p.values[8 + 7 * c + 3] = 38;
  engine::rack::RackInstrument rack(std::make_unique<RackCore>(p, f, 32, 48000.0f), true, 64);
  rack.note_on(0, 38, dsp::NoteMeta{}, 38.0f, 1.0f);
  auto keyed = made().insts[0]->calls_of(probe::Call::NoteOn);
  auto plain = made().insts[1]->calls_of(probe::Call::NoteOn);
  ASSERT_EQ(keyed.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(keyed[0].key, 38);
  EXPECT_EQ(keyed[0].pitch, 38.0f);
  // The pad without a set and without a root plays at 60, whatever its key.
  EXPECT_EQ(plain[0].pitch, 60.0f);
}

TEST(RackInstrument, SoloSilencesTheOthersWhileTheyKeepRendering) {
  auto f = factories();
  made().inst_opts["one"].dc = 1.0f;
  // No note is played in this test, so the probes are made active to have their chains rendered.
  made().inst_opts["one"].active = true;
  made().inst_opts["ten"].dc = 10.0f;
  made().inst_opts["ten"].active = true;
  auto p = plan_of({chain({}, "one"), chain({}, "ten")});
  p.values[8 + 1] = 1.0f;  // chain 0 soloed
  engine::rack::RackInstrument rack(std::make_unique<RackCore>(p, f, 32, 48000.0f), false, 64);
  Block b(64);
  rack.process(b.ctx(), b.io());
  // With both chains audible this would be 11.
  EXPECT_EQ(b.l[0], 1.0f);
  EXPECT_EQ(b.l[63], 1.0f);
  // The rack was built for 32 frames, so 64 are rendered in two passes. The silenced chain gets
  // both, which keeps its state moving for when solo is lifted.
  EXPECT_EQ(made().insts[1]->calls_of(probe::Call::Process).size(), 2u);
  EXPECT_EQ(rack.activity(), 1.0f);
}

TEST(RackInstrument, AChainSleepsAfterTheHoldAndWakesOnANote) {
  auto f = factories();
  auto rack = engine::rack::RackInstrument(
      std::make_unique<RackCore>(plan_of({chain({"fx"}, "inst")}), f, 32, 48000.0f), false, 64);
  rack.set_param(8 + 3, 127);
  probe::Instrument& inst = *made().insts[0];
  auto render = [&] {
    Block b(32);
    rack.process(b.ctx(), b.io());
    return b;
  };
  render();
  EXPECT_TRUE(inst.calls_of(probe::Call::Process).empty());  // starts asleep
  EXPECT_FALSE(rack.is_active());
  rack.note_on(0, 60, dsp::NoteMeta{}, 60, 1.0f);
  EXPECT_TRUE(rack.is_active());
  EXPECT_EQ(render().l[0], 1.0f);
  // More than the 750 blocks of the hold, so the last 50 must not reach the instrument.
  for (int i = 0; i < 800; ++i) render();
  // 24000 quiet frames at 48 kHz are 750 blocks of 32 after the sounding one.
  EXPECT_EQ(inst.calls_of(probe::Call::Process).size(), 751u);
  EXPECT_FALSE(rack.is_active());
  rack.note_on(0, 60, dsp::NoteMeta{}, 60, 1.0f);
  render();
  // One more than before: the note woke the chain for this block.
  EXPECT_EQ(inst.calls_of(probe::Call::Process).size(), 752u);
}

TEST(RackEffect, CleansWithoutChainsAndAChainWithoutDevicesCarriesTheDry) {
  auto f = factories();
  engine::rack::RackEffect empty(std::make_unique<RackCore>(plan_of({}), f, 1024, 48000.0f));
  Block b(4);
  // NaN, infinity and vanishingly small values become 0. Each channel is cleaned by itself, and
  // 2.0 passes, so nothing is clipped.
  b.l = {0.5f, std::nanf(""), 1e-35f, INFINITY};
  b.r = {-0.5f, 1e-31f, 2.0f, 0.0f};
  empty.process(b.ctx(), b.io(), nullptr);
  EXPECT_EQ(b.l, (std::vector<float>{0.5f, 0, 0, 0}));
  EXPECT_EQ(b.r, (std::vector<float>{-0.5f, 0, 2.0f, 0}));

  engine::rack::RackEffect dry(std::make_unique<RackCore>(plan_of({chain()}), f, 16, 48000.0f));
  Block c(40);
  // The rack takes 16 frames at a time, so 40 are cut into 16, 16 and 8. On a rising ramp a slice
  // that is lost, repeated or misplaced changes the result.
  for (std::size_t i = 0; i < 40; ++i) c.l[i] = c.r[i] = 0.01f * static_cast<float>(i);
  const auto in = c.l;
  dry.process(c.ctx(), c.io(), nullptr);
  EXPECT_EQ(c.l, in);
}

TEST(RackEffect, DevicesTheFactoryCannotMakePassAudio) {
  auto f = factories();
  engine::rack::RackEffect rack(std::make_unique<RackCore>(plan_of({chain({"missing"})}), f, 64, 48000.0f));
  Block b(8, 0.5f);
  rack.process(b.ctx(), b.io(), nullptr);
  // The impulse comes through unchanged, as if the device were not in the chain.
  EXPECT_EQ(b.l[0], 0.5f);
}

TEST(RackDevices, PlayingAndParametersAllocateNothing) {
  auto f = factories();
  made().fx_opts["slow"].latency = 40;
  std::vector<TargetPlan> targets{{engine::rack::ChainVolume, 0, 0, spec("gain", 0, 2), 0},
                                  {engine::rack::DevMix, 0, 0, spec("linear", 0, 1), 1}};
  // Unequal latencies, a mapped target and a mix are all included, so the delay lines and blends
  // run under the allocation check too.
  auto p = plan_of({chain({"slow"}, "inst"), chain({"fast", "slow"}, "inst")}, targets, {1.0f, 0.5f});
  p.values[8 + 3] = p.values[8 + 7 + 3] = 127;
  // 8 macros, two chains of seven and three device switches come before the targets. The extra 1
  // selects the target's macro number.
  p.values[8 + 14 + 3 + 1] = 1;  // the first target on macro 1
  engine::rack::RackInstrument inst(std::make_unique<RackCore>(p, f, 64, 48000.0f), true, 64);
  engine::rack::RackEffect fx(std::make_unique<RackCore>(p, f, 64, 48000.0f));
  Block b(300);
  // Counting starts here. Racks and buffers are built above because construction is allowed to
  // allocate, while everything after this line acts as the audio thread.
  alloc_guard::Scope audio;
  for (int round = 0; round < 4; ++round) {
    inst.note_on(3, 60, dsp::NoteMeta{}, 60, 0.8f);
    inst.set_param(0, 0.25f * static_cast<float>(round));
    // Sets an override on the mix in odd rounds and clears it in even ones, so both directions are
    // covered.
    inst.set_param(engine::program::kRackTargetBase + 1, round % 2 ? 0.3f : std::nanf(""));
    fx.set_param(8 + 1, round % 2 ? 1.0f : 0.0f);
    // 300 frames exceed the 64 the racks were built for, so the splitting into slices is checked
    // as well.
    inst.process(b.ctx(), b.io());
    fx.process(b.ctx(), b.io(), nullptr);
    inst.note_off(0, 60);
    (void)inst.is_active();
    (void)inst.latency();
  }
  inst.all_off();
  fx.reset();
  EXPECT_EQ(audio.allocations(), 0u);
  EXPECT_EQ(audio.frees(), 0u);
}

}  // namespace rack_test
