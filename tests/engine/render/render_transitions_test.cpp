// Values that move while their object sleeps, and automation on paths that
// carry latency, rendered and compared with the same song without the sleep
// or without the latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/factories.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace render_transitions_test {

using engine::protocol::RenderRequest;
using engine::protocol::SongScope;
using nlohmann::json;
using render_support::Env;
using render_support::render_left;

constexpr double kPi = 3.14159265358979323846;
// The tick positions below follow from this: at 120 BPM a beat lasts 24000 frames, which makes 960
// ticks per beat. Tick 1920 is therefore frame 48000 (1 s), tick 3840 is 2 s and tick 7680 is 4 s.
// A song with another tempo or rate needs another factor.
constexpr std::size_t kFramesPerTick = 25;  // 120 BPM at 48 kHz


// Builds an automation's point map, with keys p0, p1 and so on in the order given. The json object
// sorts its keys as text, so an eleventh point, p10, would be stored ahead of p2; the lists in
// these tests have at most five points.
json points(std::initializer_list<std::pair<double, double>> list) {
  json out = json::object();
  int k = 0;
  for (const auto& [tick, value] : list) out["p" + std::to_string(k++)] = {{"tick", tick}, {"value", value}};
  return out;
}

// Largest absolute sample in the half-open range from..to. The end is cut at the vector's size,
// and an empty range gives 0. A NaN sample does not show here, because std::max keeps p when the
// comparison with NaN is false.
float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// ---- Sleep keeps time ----

// An instrument, or a device in a rack chain, whose gain is lowered while it
// is silent: a note at 0, the gain set from bar 2 (2 s), a note at 4 s. The
// note at 4 s sounds as in the song whose gain stood there from the start.
TEST(RenderTransitions, AGainLoweredWhileSilentMeetsTheNextNote) {
  testsupport::TempDir dir;
  // The sample is 96000 frames, 2 s at 48 kHz, so it outlasts the second note, which is 1920 ticks
  // or 1 s long.
  const std::string sine = core_rig::write_signal(dir.file("sine.wav"), 96000, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * kPi * 441.0 * static_cast<double>(i) / 48000.0);
  });
  const json fm = {{"type", "zelvo.fm"}};
  const json utility = {{"type", "zelvo.utility"}};
  // The labels give decibels, the numbers the same gains as 0..1 positions in that device's own
  // range. By its labels the sampler runs from -24 to +24 dB, so 0.25 is -24 + 0.25 * 48 = -12 dB.
  // The Utility runs from -48 to +24 dB, so 0.333 is about -24 dB. Changing a label means
  // recomputing its pair.
  const struct {
    const char* what;
    json generator;
    std::string target;
    double from, to;  // normalised
  } rows[] = {
      {"sampler 0 to -12 dB", {{"type", "zelvo.sampler"}, {"sampleId", "s"}}, "channel/c/gen/gain", 0.5, 0.25},
      {"sampler +24 to -24 dB", {{"type", "zelvo.sampler"}, {"sampleId", "s"}}, "channel/c/gen/gain", 1.0, 0.0},
      {"808 -3 to -15 dB", {{"type", "zelvo.kick808"}}, "channel/c/gen/gain", 0.58, 0.25},
      {"FM -6 to -18 dB", {{"type", "zelvo.fm"}}, "channel/c/gen/gain", 0.5, 0.167},
      {"a rack chain's Utility 0 to -24 dB",
       {{"type", "zelvo.rack"},
        {"rack",
         {{"kind", "instrument"},
          {"chains", {{"a", {{"id", "a"}, {"instrument", fm}, {"devices", {{"u", utility}}}, {"deviceOrder", {"u"}}}}}}}}},
       "channel/c/rack/a/dev/u/gain", 0.667, 0.333},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // `moved_at`: where the automation clip starts; it holds `to` from there.
    auto project = [&](double moved_at) {
      // Note a ends at tick 480, a quarter of a second in, and note b starts at tick 7680. The
      // long gap gives the instrument or rack time to fall silent before the gain moves at tick
      // 3840, and that silence is the state under test.
      json notes = {{"a", {{"tick", 0}, {"dur", 480}, {"key", 60}, {"vel", 1}}},
                    {"b", {{"tick", 7680}, {"dur", 1920}, {"key", 60}, {"vel", 1}}}};
      return json{
          {"transport", {{"bpm", 120}}},
          {"samples", {{"s", {{"path", sine}}}}},
          {"channels", {{"c", {{"generator", row.generator}}}}},
          {"patterns", {{"p", {{"notes", {{"c", notes}}}}}}},
          {"automations", {{"g", {{"target", row.target}, {"points", points({{0, row.to}})}}}}},
          {"playlist",
           {{"tracks", {{"t", json::object()}}},
            {"clips",
             {{"k", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 11520}, {"patternId", "p"}}},
              {"z", {{"kind", "automation"}, {"start", moved_at}, {"length", 7680 - moved_at}, {"automationId", "g"}}}}}}},
          {"mixer", {{"masterId", "m"}, {"insertOrder", {"m"}}, {"inserts", {{"m", {{"name", "Master"}}}}}}}};
    };
    // Start and length are both overwritten below, so this clip spans ticks 0 to 7680 just as the
    // one in project(0) does. The two songs then differ in nothing but the automation's points.
    json moved = project(3840);
    // Before the automation: the knob at `from`.
    moved["automations"]["g"]["points"] = points({{0, row.from}, {3839.9, row.from}, {3840, row.to}});
    moved["playlist"]["clips"]["z"]["start"] = 0;
    moved["playlist"]["clips"]["z"]["length"] = 7680;
    const auto got = render_left(moved);
    const auto want = render_left(project(0));
    // The loop further down indexes both renders without a bounds check. Equal sizes here, and the
    // length check on `want` below, are what keep got[i] and want[i] in range.
    ASSERT_EQ(got.size(), want.size());
    // Frame 192000, where the note at tick 7680 starts: 7680 * 25. The windows that follow are 240
    // frames for 5 ms and 2400 frames for 50 ms.
    const std::size_t at = 4 * 48000;
    ASSERT_GT(want.size(), at + 2400);
    const float want_peak = peak(want, at, at + 240), got_peak = peak(got, at, at + 240);
    // The margin is 2% of the expected peak, plus a small floor for a nearly silent result. A gain
    // still at its old value misses by far: in the 0 to -12 dB row the note would start about four
    // times too loud.
    EXPECT_NEAR(got_peak, want_peak, 0.02f * want_peak + 1e-4f) << "first 5 ms";
    float worst = 0.0f;
    // Comparing frame by frame catches what the peak check may miss, such as a gain still gliding
    // towards its new value after the note has begun, or a note whose phase or start has shifted.
    for (std::size_t i = at; i < at + 2400; ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, 0.02f * peak(want, at, at + 2400) + 1e-4f) << "first 50 ms";
  }
}

// ---- Latency ----

// Where a render crosses half of `level`, going down from `from`, then back up.
std::pair<std::size_t, std::size_t> mute_edges(const std::vector<float>& x, std::size_t from, float level) {
  // Two scans, the second starting where the first stopped. With a level of 0.4 the first stops at
  // the first sample under 0.2 and the second at the next sample that is 0.2 or more. An edge that
  // is not found comes back as x.size(). This suits a constant signal; a sine would trip it at its
  // zero crossings.
  std::size_t down = from;
  while (down < x.size() && std::fabs(x[down]) >= level * 0.5f) ++down;
  std::size_t up = down;
  while (up < x.size() && std::fabs(x[up]) < level * 0.5f) ++up;
  return {down, up};
}

json master_only(const json& master_slots = json::object()) {
  // An explicit array, so that a master without slots gets an empty list and not the null a
  // default json holds.
  json order = json::array();
  // Slot order is the order in which the json object lists its keys, which is alphabetical, not
  // the order they were written in. A caller that needs two slots in a given order must name them
  // to sort that way.
  for (const auto& [id, _] : master_slots.items()) order.push_back(id);
  return {{"masterId", "m"},
          {"insertOrder", {"m"}},
          {"inserts", {{"m", {{"name", "Master"}, {"slots", master_slots}, {"slotOrder", order}}}}}};
}

// A DC of 0.5 muted by automation over ticks 1920-3840 (one point steps the
// value down, one back up), against the same song without the latency: the
// mute lands on the same frames, within one automation step (32 frames),
// where it landed the path's latency early.
TEST(RenderTransitions, AutomationOnAPathWithLatencyLandsOnItsFrames) {
  testsupport::TempDir dir;
  // 300000 frames of a constant 0.5, 6.25 s at 48 kHz, longer than the 4 s clip. With a constant
  // source, a fall or rise in the render comes from the automation and not from the waveform.
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 300000, [](std::size_t) { return 0.5; });
  const json limiter = {{"type", "zelvo.limiter"}};
  const json pitch = {{"type", "zelvo.pitch"}};
  // Makes a second channel that shares the master with channel c. No pattern gives it a note, so
  // it brings its device's latency to the mix without adding sound that would upset the level
  // comparison.
  auto latent_channel = [](const json& device) {
    const json rack = {{"kind", "instrument"},
                       {"chains",
                        {{"a",
                          {{"id", "a"}, {"instrument", {{"type", "zelvo.triosc"}}}, {"devices", {{"d", device}}},
                           {"deviceOrder", {"d"}}}}}}};
    return json{{"generator", {{"type", "zelvo.rack"}, {"rack", rack}}}, {"insertId", "m"}};
  };
  // The paired points 0.1 tick apart turn each change into a step of about 2.5 frames; a single
  // point per edge would give a ramp across a whole second. For pan, `on` is 0.5 and `off` is 1:
  // the tests read the left side, so panning fully to the other side counts as a mute.
  auto muted = [](double on, double off) {
    return points({{0, on}, {1919.9, on}, {1920, off}, {3839.9, off}, {3840, on}});
  };
  // The song both variants start from: the DC as an audio clip on channel c, straight into the
  // master, with one automation clip over the same 4 s. The rows then replace parts by key, so the
  // ids c, g, a, z and m must stay as they are.
  auto base = [&](const std::string& target, const json& pts) {
    return json{{"transport", {{"bpm", 120}}},
                {"samples", {{"s", {{"path", dc}}}}},
                {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"insertId", "m"}}}}},
                {"automations", {{"g", {{"target", target}, {"points", pts}}}}},
                {"playlist",
                 {{"clips",
                   {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 7680}}},
                    {"z", {{"kind", "automation"}, {"start", 0}, {"length", 7680}, {"automationId", "g"}}}}}}},
                {"mixer", master_only()}};
  };
  // Chain a has no devices and carries the signal. When a latent device is given, a muted chain b
  // holds it, so the rack gains latency without a second copy of the DC. Passing nullptr becomes a
  // json null and leaves b out, which is the song without latency.
  auto effect_rack = [](const json& latent_device) {
    json chains = {{"a", {{"id", "a"}}}};
    if (!latent_device.is_null())
      chains["b"] = {{"id", "b"}, {"mute", true}, {"devices", {{"d", latent_device}}}, {"deviceOrder", {"d"}}};
    json rack = {{"kind", "effect"}, {"chains", chains}};
    const json target = {{"chainId", "a"}, {"kind", "chain"}, {"param", "volume"}};
    json macro = {{"name", "Level"}};
    // The mapping spans 0 to 1, the full normalised range of the volume, so a macro automated down
    // to 0 takes the chain's volume to 0 and the macro row can expect the same edges as the volume
    // rows.
    macro["maps"]["v"] = {{"id", "v"}, {"target", target}, {"min", 0}, {"max", 1}};
    rack["macros"] = json::array({macro});
    return json{{"r", {{"type", "zelvo.fxrack"}, {"rack", rack}, {"params", {{"macro1", 0.5}}}}}};
  };
  // The DC played as a sample by a note, in place of the audio clip. playing_rack and the drum
  // rows share it, so the pad that is heard is the same in the plain and latent songs.
  const json drum_pad = {{"id", "a"}, {"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"ampRelease", 1}}}}}};
  const json utility = {{"type", "zelvo.utility"}};
  // Chain "a" of an effect rack holding `devices` in order (ids d, u).
  auto chain_rack = [](const json& devices) {
    json chain = {{"id", "a"}, {"devices", json::object()}, {"deviceOrder", json::array()}};
    for (const auto& [id, dev] : devices.items()) {
      chain["devices"][id] = dev;
      chain["deviceOrder"].push_back(id);
    }
    return json{{"r", {{"type", "zelvo.fxrack"}, {"rack", {{"kind", "effect"}, {"chains", {{"a", chain}}}}}}}};
  };
  // Channel "c" as a rack of `kind` whose pad or chain "a" plays the DC as a
  // sample through `devices`, one note over the song.
  auto playing_rack = [&](const std::string& kind, const json& devices) {
    // Captures by copy on purpose: `kind` and `devices` are references to arguments that are gone
    // by the time the row's function runs in the loop below. Capturing by reference here would
    // leave them dangling.
    return [=](json& p) {
      json chain = drum_pad;
      // Set as an empty object and an empty array first, so that a call without devices still
      // yields {} and [] and not missing fields.
      chain["devices"] = json::object();
      chain["deviceOrder"] = json::array();
      for (const auto& [id, dev] : devices.items()) {
        chain["devices"][id] = dev;
        chain["deviceOrder"].push_back(id);
      }
      p["channels"]["c"]["generator"] = {{"type", kind == "drum" ? "zelvo.drumrack" : "zelvo.rack"},
                                         {"rack", {{"kind", kind}, {"chains", {{"a", chain}}}}}};
      p["patterns"] = {{"p", {{"notes", {{"c", {{"n", {{"tick", 0}, {"dur", 7680}, {"key", 60}, {"vel", 1}}}}}}}}}};
      p["playlist"]["tracks"] = {{"t", json::object()}};
      // Replaces the audio clip stored under the same key, so the DC is not heard twice. The
      // automation clip z stays as base() made it.
      p["playlist"]["clips"]["a"] = {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 7680},
                                     {"patternId", "p"}};
    };
  };
  // Devices in order: "d" the latent one, then "u" the utility.
  auto in_order = [](const json& first, const json& second) {
    // Order comes from the ids, not from the calls: a json object lists its keys alphabetically,
    // so d is read before u and the latent device sits ahead of the Utility. An id that sorted
    // after u would put it behind, and the rows would no longer test a gain that follows latency.
    json d = json::object();
    if (!first.is_null()) d["d"] = first;
    if (!second.is_null()) d["u"] = second;
    return d;
  };
  // The range runs from -48 to +24 dB, 72 dB in all, so 0 dB lies at 48 / 72 = 0.667. Automating
  // down to 0 gives -48 dB, which is not silence but is about 0.4% of the level and far under the
  // half that mute_edges looks for.
  const double unity = 48.0 / 72.0;  // a Utility's gain at 0 dB, normalised
  const struct {
    const char* what;
    std::function<void(json&)> plain;  // the song without latency
    std::function<void(json&)> latent;
    std::string target;
    json pts;
  } rows[] = {
      {"channel volume beside a latent instrument (Limiter, 120 frames)", [](json&) {},
       [&](json& p) { p["channels"]["late"] = latent_channel(limiter); }, "channel/c/volume", muted(0.8, 0)},
      {"channel volume beside a latent instrument (Tune, 728 frames)", [](json&) {},
       [&](json& p) { p["channels"]["late"] = latent_channel(pitch); }, "channel/c/volume", muted(0.8, 0)},
      {"channel pan beside a latent instrument", [](json&) {},
       [&](json& p) { p["channels"]["late"] = latent_channel(limiter); }, "channel/c/pan", muted(0.5, 1)},
      {"insert volume after a Limiter",
       [](json& p) {
         // Channel c goes through insert i, which is routed on to the master, so that the volume
         // being automated sits directly after the Limiter. The plain song takes the same route
         // with no slot in it.
         p["channels"]["c"]["insertId"] = "i";
         p["mixer"]["insertOrder"] = {"m", "i"};
         p["mixer"]["inserts"]["i"] = {{"name", "Track"}, {"routes", {{"m", 1}}}};
       },
       [](json& p) {
         p["channels"]["c"]["insertId"] = "i";
         p["mixer"]["insertOrder"] = {"m", "i"};
         p["mixer"]["inserts"]["i"] = {{"name", "Track"}, {"routes", {{"m", 1}}},
                                       {"slots", {{"l", {{"type", "zelvo.limiter"}}}}}, {"slotOrder", {"l"}}};
       },
       "insert/i/volume", muted(0.8, 0)},
      {"master volume after a Limiter", [](json&) {}, [&](json& p) { p["mixer"] = master_only({{"l", limiter}}); },
       "transport/masterVolume", muted(0.8, 0)},
      {"a rack chain's volume beside a Limiter chain", [&](json& p) { p["mixer"] = master_only(effect_rack(nullptr)); },
       [&](json& p) { p["mixer"] = master_only(effect_rack(limiter)); }, "insert/m/slot/r/rack/a/volume",
       muted(0.8, 0)},
      {"a rack chain's volume beside a Tune chain", [&](json& p) { p["mixer"] = master_only(effect_rack(nullptr)); },
       [&](json& p) { p["mixer"] = master_only(effect_rack(pitch)); }, "insert/m/slot/r/rack/a/volume",
       muted(0.8, 0)},
      {"a rack chain's pan beside a Limiter chain", [&](json& p) { p["mixer"] = master_only(effect_rack(nullptr)); },
       [&](json& p) { p["mixer"] = master_only(effect_rack(limiter)); }, "insert/m/slot/r/rack/a/pan", muted(0.5, 1)},
      {"a macro on a rack chain's volume beside a Limiter chain",
       [&](json& p) { p["mixer"] = master_only(effect_rack(nullptr)); },
       [&](json& p) { p["mixer"] = master_only(effect_rack(limiter)); }, "insert/m/slot/r/macro1", muted(0.8, 0)},
      {"a drum pad's volume beside a pad holding Tune",
       [&](json& p) {
         p["channels"]["c"]["generator"] = {{"type", "zelvo.drumrack"},
                                            {"rack", {{"kind", "drum"}, {"chains", {{"a", drum_pad}}}}}};
         p["patterns"] = {{"p", {{"notes", {{"c", {{"n", {{"tick", 0}, {"dur", 7680}, {"key", 60}, {"vel", 1}}}}}}}}}};
         p["playlist"]["tracks"] = {{"t", json::object()}};
         p["playlist"]["clips"]["a"] = {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 7680},
                                        {"patternId", "p"}};
       },
       [&](json& p) {
         // This pad adds Tune's latency and no sound: it is muted, and its zone covers key 40
         // alone while the pattern plays key 60.
         const json other = {{"id", "b"}, {"mute", true}, {"instrument", {{"type", "zelvo.triosc"}}},
                             {"zone", {{"keyLo", 40}, {"keyHi", 40}}}, {"devices", {{"d", pitch}}},
                             {"deviceOrder", {"d"}}};
         p["channels"]["c"]["generator"] = {{"type", "zelvo.drumrack"},
                                            {"rack", {{"kind", "drum"}, {"chains", {{"a", drum_pad}, {"b", other}}}}}};
         p["patterns"] = {{"p", {{"notes", {{"c", {{"n", {{"tick", 0}, {"dur", 7680}, {"key", 60}, {"vel", 1}}}}}}}}}};
         p["playlist"]["tracks"] = {{"t", json::object()}};
         p["playlist"]["clips"]["a"] = {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 7680},
                                        {"patternId", "p"}};
       },
       "channel/c/rack/a/volume", muted(0.8, 0)},
      // Behind a latent device in the same chain.
      {"an effect rack chain's volume behind a Limiter in it",
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(nullptr, utility))); },
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(limiter, utility))); }, "insert/m/slot/r/rack/a/volume",
       muted(0.8, 0)},
      {"an effect rack chain's volume behind Tune in it",
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(nullptr, utility))); },
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(pitch, utility))); }, "insert/m/slot/r/rack/a/volume",
       muted(0.8, 0)},
      {"a Utility's gain behind a Limiter in an effect rack chain",
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(nullptr, utility))); },
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(limiter, utility))); },
       "insert/m/slot/r/rack/a/dev/u/gain", muted(unity, 0)},
      {"a Utility's gain behind Tune in an effect rack chain",
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(nullptr, utility))); },
       [&](json& p) { p["mixer"] = master_only(chain_rack(in_order(pitch, utility))); },
       "insert/m/slot/r/rack/a/dev/u/gain", muted(unity, 0)},
      {"a Utility's gain behind a Limiter in an instrument rack chain",
       playing_rack("instrument", in_order(nullptr, utility)), playing_rack("instrument", in_order(limiter, utility)),
       "channel/c/rack/a/dev/u/gain", muted(unity, 0)},
      {"a Utility's gain behind Tune in an instrument rack chain",
       playing_rack("instrument", in_order(nullptr, utility)), playing_rack("instrument", in_order(pitch, utility)),
       "channel/c/rack/a/dev/u/gain", muted(unity, 0)},
      {"a drum pad's volume behind a Limiter in its chain", playing_rack("drum", in_order(nullptr, nullptr)),
       playing_rack("drum", in_order(limiter, nullptr)), "channel/c/rack/a/volume", muted(0.8, 0)},
      {"a drum pad's volume behind Tune in its chain", playing_rack("drum", in_order(nullptr, nullptr)),
       playing_rack("drum", in_order(pitch, nullptr)), "channel/c/rack/a/volume", muted(0.8, 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json plain = base(row.target, row.pts), late = plain;
    row.plain(plain);
    // The latent song gets the plain edits first and its own on top. In rows whose latent edit
    // touches a single key, anything the plain edit set up is thereby present in both songs.
    row.plain(late);
    row.latent(late);
    const auto want = render_left(plain), got = render_left(late);
    ASSERT_GE(want.size(), 5000 * kFramesPerTick);
    ASSERT_GE(got.size(), 5000 * kFramesPerTick);
    // Read at tick 1000, frame 25000, halfway to the mute at frame 48000. It must be clearly above
    // zero: with a level of 0 the half-level threshold would be 0 too, and mute_edges would run to
    // the end without finding an edge.
    const float level = std::fabs(want[1000 * kFramesPerTick]);
    ASSERT_GT(level, 0.05f);
    // Both renders are searched with the plain song's level, so they must agree before the mute; a
    // latent song at another loudness would shift the crossing for a reason other than timing.
    EXPECT_NEAR(std::fabs(got[1000 * kFramesPerTick]), level, 0.01f);
    const auto [want_down, want_up] = mute_edges(want, 1000 * kFramesPerTick, level);
    const auto [got_down, got_up] = mute_edges(got, 1000 * kFramesPerTick, level);
    // A device's gain glides where the mixer's steps.
    const double glide = row.target.find("/dev/") == std::string::npos ? 32.0 : 480.0;
    // The plain song is held to absolute frames, 48000 and 96000, before it serves as the
    // reference. Otherwise two renders that were wrong by the same amount would agree with each
    // other.
    EXPECT_NEAR(double(want_down), 1920.0 * kFramesPerTick, glide);
    EXPECT_NEAR(double(want_up), 3840.0 * kFramesPerTick, glide);
    // Tight enough to tell compensation from none: automation that landed early by the Limiter's
    // 120 frames or Tune's 728 would miss the 32 frames allowed.
    EXPECT_NEAR(double(got_down), double(want_down), 32.0) << "the mute's start, frames";
    EXPECT_NEAR(double(got_up), double(want_up), 32.0) << "the mute's end, frames";
  }
}

// A mix automated from 0 to 1 over a beat on a rack chain's device (a
// Utility at -48 dB on a DC of 0.5) glides as a slot's mix does: no step
// beyond what the ramp itself gives.
TEST(RenderTransitions, ARackDevicesMixGlidesAsASlotsDoes) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 300000, [](std::size_t) { return 0.5; });
  // At -48 dB the fully wet signal is about 0.4% of the dry one, so moving the mix from 0 to 1 is
  // heard as a fall from full level to almost nothing, and a jump in the mix shows as a jump in
  // the samples.
  const json utility = {{"type", "zelvo.utility"}, {"params", {{"gain", -48}}}, {"mix", 0}};
  const json rack = {{"kind", "effect"},
                     {"chains", {{"a", {{"id", "a"}, {"devices", {{"u", utility}}}, {"deviceOrder", {"u"}}}}}}};
  const json slot_utility = {{"type", "zelvo.utility"}, {"params", {{"gain", -48}}}, {"mix", 0}};
  // The same device with the same settings sits once inside a rack chain and once directly in a
  // master slot. Both rows are held to the same limits, which is how the rack is tied to the
  // slot's behaviour.
  const struct {
    const char* what;
    json slots;
    std::string target;
  } rows[] = {{"rack device", {{"r", {{"type", "zelvo.fxrack"}, {"rack", rack}}}}, "insert/m/slot/r/rack/a/dev/u/mix"},
              {"slot", {{"u", slot_utility}}, "insert/m/slot/u/mix"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The points go from 0 at tick 1920 to 1 at tick 1921, which is 25 frames. Followed directly,
    // that would move the output by about 4% of its level per frame, eight times the limit checked
    // below, so the test passes only if the mix is smoothed.
    const json p = {{"transport", {{"bpm", 120}}},
                    {"samples", {{"s", {{"path", dc}}}}},
                    {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"insertId", "m"}}}}},
                    {"automations", {{"g", {{"target", row.target}, {"points", points({{0, 0}, {1920, 0}, {1921, 1}})}}}}},
                    {"playlist",
                     {{"clips",
                       {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 3840}}},
                        {"z", {{"kind", "automation"}, {"start", 0}, {"length", 3840}, {"automationId", "g"}}}}}}},
                    {"mixer", master_only(row.slots)}};
    const auto x = render_left(p);
    ASSERT_GE(x.size(), 3000 * kFramesPerTick);
    const float level = x[1000 * kFramesPerTick];
    ASSERT_GT(level, 0.1f);
    // Tick 2500 is 580 ticks, about 0.3 s, after the change. This shows that the mix really
    // arrived at its end: a mix that did not move at all would pass the step check with ease.
    EXPECT_LT(x[2500 * kFramesPerTick], 0.01f * level);
    float step = 0.0f;
    // Runs over the start of the render as well as the change. Beginning at 1 means that a jump
    // from silence into frame 0 is not counted.
    for (std::size_t i = 1; i < 3000 * kFramesPerTick; ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
    // With at most 0.5% of the level per frame, falling to under 1% takes at least 198 frames,
    // about 4 ms.
    EXPECT_LE(step, 0.005f * level) << "largest step of the render";
  }
}

}  // namespace render_transitions_test
