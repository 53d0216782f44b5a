// What a render holds of an insert that falls asleep: effects that read their
// own history, and effects automated while their track is silent, sound as if
// the insert had never slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/factories.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/file_bytes.h"
#include "support/proc.h"

namespace render_sleep_test {

using engine::protocol::RangeScope;
using engine::protocol::RenderRequest;
using engine::protocol::RenderScope;
using engine::protocol::SongScope;
using nlohmann::json;
using render_support::clip_project;
using render_support::Env;
using render_support::render_left;
using render_support::rms;

constexpr double kPi = 3.14159265358979323846;

// A stereo WAV of `frames` frames: a 440 Hz sine at 0.5 over [from, to).
std::string sine_wav(testsupport::TempDir& dir, const std::string& name, std::size_t frames, std::size_t from,
                     std::size_t to) {
  core_rig::Rendered s;
  s.left.assign(frames, 0.0f);
  for (std::size_t i = from; i < std::min(to, frames); ++i)
    s.left[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(i - from) / 48000.0));
  s.right = s.left;
  const std::string path = dir.file(name);
  core_rig::write_wav(path, s, 48000);
  return path;
}

// A time pattern replays hits from its history seconds after the track fell
// silent: on a track's insert it sounds as the same gate on the master,
// which never sleeps. 50 ms hits over four bars of 4/4.
TEST(RenderSleep, AGateOnATrackInsertSoundsAsOnTheMaster) {
  const struct {
    const char* what;
    float pattern;
    double bpm;
    std::vector<double> hits;  // beats
  } rows[] = {{"Reverse 1/4", 5, 120, {0, 3}},
              {"Half-time", 0, 120, {1.5}},
              {"Reverse 1/4 at 60 BPM", 5, 60, {0, 3}}};
  testsupport::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const double beat = 48000.0 * 60.0 / row.bpm;
    const auto hit = [&](double b) { return static_cast<std::size_t>(beat * b); };
    core_rig::Rendered s;
    s.left.assign(hit(16), 0.0f);
    for (double b : row.hits)
      for (std::size_t i = 0; i < 2400; ++i)
        s.left[hit(b) + i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * double(i) / 48000.0));
    s.right = s.left;
    const std::string path = dir.file(std::to_string(int(row.bpm)) + ".wav");
    core_rig::write_wav(path, s, 48000);
    const json gate = {{"g", {{"type", "zelvo.gate"}, {"params", {{"pattern", row.pattern}}}}}};
    const auto on_track = render_left(clip_project(row.bpm, path, 0, 15360, gate, json::object()));
    const auto on_master = render_left(clip_project(row.bpm, path, 0, 15360, json::object(), gate));
    ASSERT_EQ(on_track.size(), on_master.size());
    ASSERT_GE(on_track.size(), hit(16));
    float largest = 0.0f;
    std::size_t at = 0;
    for (std::size_t i = 0; i < on_track.size(); ++i)
      if (std::fabs(on_track[i] - on_master[i]) > largest) {
        largest = std::fabs(on_track[i] - on_master[i]);
        at = i;
      }
    EXPECT_LE(largest, 1e-6f) << "at beat " << double(at) / beat << ": track " << on_track[at] << ", master "
                              << on_master[at] << "; RMS of the beat there: track "
                              << rms(on_track, at - at % hit(1), at - at % hit(1) + hit(1)) << ", master "
                              << rms(on_master, at - at % hit(1), at - at % hit(1) + hit(1));
    // The replays are there at all: sound after the last hit has ended.
    EXPECT_GT(rms(on_master, hit(row.hits.back()) + 2400, hit(16)), 0.01);
  }
}

// An effect automated over bar 1 on a track that is silent there, a sine of
// 0.5 entering at bar 2: the song's entry sounds as a range render starting
// at the entry, from its first frame.
TEST(RenderSleep, AnEffectAutomatedWhileItsTrackIsSilentEntersOnItsAutomatedValue) {
  const struct {
    const char* what;
    json slot;
    std::string param;
    double from, to;  // normalised
  } rows[] = {
      {"Utility gain +16.8 to -33.6 dB", {{"type", "zelvo.utility"}}, "gain", 0.9, 0.2},
      {"low-pass 20 kHz to 200 Hz", {{"type", "zelvo.filter"}, {"params", {{"lfoDepth", 0}}}}, "cutoff", 1.0,
       1.0 / 3.0},
      // The slot's own mix: the entry plays it from its first frame.
      {"Utility at +12 dB, mix 1 to 0", {{"type", "zelvo.utility"}, {"params", {{"gain", 12}}}}, "mix", 1.0, 0.0},
      {"Utility at +12 dB, mix 0 to 1", {{"type", "zelvo.utility"}, {"params", {{"gain", 12}}}}, "mix", 0.0, 1.0},
  };
  testsupport::TempDir dir;
  const std::string path = sine_wav(dir, "sine.wav", 96000, 0, 96000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json p = clip_project(120, path, 3840, 3840, {{"fx", row.slot}}, json::object());
    p["automations"] = {{"a", {{"target", "insert/i/slot/fx/" + row.param},
                               {"points", {{"a", {{"tick", 0}, {"value", row.from}}},
                                           {"b", {{"tick", 3840}, {"value", row.to}}}}}}}};
    p["playlist"]["clips"]["auto"] = {{"kind", "automation"}, {"start", 0}, {"length", 3840}, {"automationId", "a"}};
    const auto song = render_left(p);
    const auto range = render_left(p, RangeScope{3840.0, 7680.0});
    ASSERT_EQ(song.size(), 192000u);
    ASSERT_EQ(range.size(), 96000u);
    // The first 10 ms and the next 40 ms of the entry.
    for (const auto& [from, to] : {std::pair{0u, 480u}, std::pair{480u, 2400u}}) {
      float song_peak = 0.0f, range_peak = 0.0f;
      for (std::size_t i = from; i < to; ++i) {
        song_peak = std::max(song_peak, std::fabs(song[96000 + i]));
        range_peak = std::max(range_peak, std::fabs(range[i]));
      }
      EXPECT_NEAR(song_peak, range_peak, 0.1 * range_peak) << "frames " << from << " to " << to << " of the entry";
    }
  }
}

// ---- A song with an object asleep equals the same song with it kept awake ----

json points(std::initializer_list<std::pair<double, double>> list) {
  json out = json::object();
  int k = 0;
  for (const auto& [tick, value] : list) out["p" + std::to_string(k++)] = {{"tick", tick}, {"value", value}};
  return out;
}

// An enabled delay at mix 0 keeps what holds it from sleeping and adds nothing.
const json kAwake = {{"type", "zelvo.delay"}, {"mix", 0}};

void add_slot(json& insert, const std::string& id, const json& slot) {
  insert["slots"][id] = slot;
  insert["slotOrder"].push_back(id);
}

void add_device(json& chain, const std::string& id, const json& device) {
  chain["devices"][id] = device;
  chain["deviceOrder"].push_back(id);
}

// Insert `id` to the master with `slots` in order.
json insert_of(const json& slots, const json& order) {
  return {{"name", "Track"}, {"routes", {{"m", 1}}}, {"slots", slots}, {"slotOrder", order}};
}

// One value stepped over 1.5-2 s while its object sleeps, the sound back at
// 3 s (or at 2.5 s for a sidechain's key): the whole song equals the song
// with the object kept awake. Objects: a track's insert, an aux fed by a
// send or voiced by a sidechain, an effect rack's chain, an instrument and
// an instrument rack's chain; they wake by a clip, a note, a send and a
// sidechain.
TEST(RenderSleep, ASongWithAnObjectAsleepEqualsItKeptAwake) {
  testsupport::TempDir dir;
  // A 441 Hz sine of 0.5 over 0-0.5 s and from 3 s.
  const std::string sine = core_rig::write_signal(dir.file("sine.wav"), 5 * 48000, [](std::size_t i) {
    return i < 24000 || i >= 144000 ? 0.5 * std::sin(2.0 * kPi * 441.0 * static_cast<double>(i) / 48000.0) : 0.0;
  });
  // A key: 60 ms bursts of a 220 Hz sine ending on every half second, over
  // 0-1 s and from 2.5 s: the pad comes back just after a kick.
  const std::string key = core_rig::write_signal(dir.file("key.wav"), 5 * 48000, [](std::size_t i) {
    const bool on = (i < 48000 || i >= 120000) && (i + 2880) % 24000 < 2880;
    return on ? 0.8 * std::sin(2.0 * kPi * 220.0 * static_cast<double>(i) / 48000.0) : 0.0;
  });
  // A key that falls silent for good at 1 s.
  const std::string key_once = core_rig::write_signal(dir.file("key_once.wav"), 5 * 48000, [](std::size_t i) {
    const bool on = i < 48000 && (i + 2880) % 24000 < 2880;
    return on ? 0.8 * std::sin(2.0 * kPi * 220.0 * static_cast<double>(i) / 48000.0) : 0.0;
  });
  // A voice for the vocoder: a saw-rich 150 Hz buzz from 2.5 s.
  const std::string voice = core_rig::write_signal(dir.file("voice.wav"), 5 * 48000, [](std::size_t i) {
    if (i < 120000) return 0.0;
    const double ph = std::fmod(150.0 * static_cast<double>(i) / 48000.0, 1.0);
    return 0.4 * (2.0 * ph - 1.0);
  });
  const json utility = {{"type", "zelvo.utility"}, {"params", {{"gain", 6}}}};
  const json filter = {{"type", "zelvo.filter"}, {"params", {{"cutoff", 4000}, {"lfoDepth", 0}}}};
  const json fm = {{"type", "zelvo.fm"}};
  const json sampler = {{"type", "zelvo.sampler"}, {"sampleId", "tone"}};
  // The base song: channel "c" plays the sine as audio clips into insert
  // "i" with a utility and a filter; 120 BPM, 7680 ticks a 4 s song.
  auto base = [&] {
    json slots = {{"u", utility}, {"f", filter}};
    return json{{"transport", {{"bpm", 120}}},
                {"samples", {{"s", {{"path", sine}}}, {"k", {{"path", key}}}, {"v", {{"path", voice}}}, {"k1", {{"path", key_once}}},
                             {"tone", {{"path", sine}}}}},
                {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"insertId", "i"}}}}},
                {"mixer",
                 {{"masterId", "m"},
                  {"insertOrder", {"m", "i"}},
                  {"inserts", {{"m", {{"name", "Master"}}}, {"i", insert_of(slots, {"u", "f"})}}}}},
                {"playlist",
                 {{"tracks", {{"t", json::object()}}},
                  {"clips", {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 9600}}}}}}}};
  };
  // The sound of "c" comes from notes of `generator` at 0 and 3 s instead.
  auto by_notes = [](json& p, const json& generator) {
    p["channels"]["c"]["generator"] = generator;
    p["patterns"] = {{"p", {{"notes", {{"c", {{"a", {{"tick", 0}, {"dur", 480}, {"key", 69}, {"vel", 1}}},
                                                {"b", {{"tick", 5760}, {"dur", 1920}, {"key", 69}, {"vel", 1}}}}}}}}}};
    p["playlist"]["clips"]["a"] = {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 7680}, {"patternId", "p"}};
  };
  // An aux "x" to the master, fed by a send from "i" at 0.7 instead of the
  // master's direct route.
  auto by_send = [](json& p, const json& aux_slots, const json& order) {
    p["mixer"]["insertOrder"] = {"m", "x", "i"};
    p["mixer"]["inserts"]["x"] = insert_of(aux_slots, order);
    p["mixer"]["inserts"]["i"]["routes"] = {{"x", 0.7}};
  };
  // A key channel "k" playing file `sample` into insert "kk" to the master;
  // the slot `slot` of insert `to` hears it as its sidechain.
  auto keyed = [](json& p, const std::string& sample, const std::string& to, const std::string& slot) {
    p["channels"]["k"] = {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", sample}}}, {"insertId", "kk"}};
    p["mixer"]["insertOrder"].push_back("kk");
    p["mixer"]["inserts"]["kk"] = insert_of(json::object(), json::array());
    p["mixer"]["inserts"][to]["slots"][slot]["sidechainFrom"] = "kk";
    p["playlist"]["clips"]["k"] = {{"kind", "audio"}, {"channelId", "k"}, {"start", 0}, {"length", 9600}};
  };
  const json rack_fx = {{"type", "zelvo.fxrack"},
                        {"params", {{"macro1", 0.8}}},
                        {"rack",
                         {{"kind", "effect"},
                          {"chains", {{"a", {{"id", "a"}, {"devices", {{"u", utility}}}, {"deviceOrder", {"u"}}}}}},
                          {"macros", json::array({{{"name", "Level"},
                                                   {"maps", {{"v", {{"id", "v"},
                                                                    {"target", {{"chainId", "a"}, {"kind", "chain"}, {"param", "volume"}}},
                                                                    {"min", 0}, {"max", 1}}}}}}})}}}};
  const json rack_inst = {{"type", "zelvo.rack"},
                          {"params", {{"macro1", 0.8}}},
                          {"rack",
                           {{"kind", "instrument"},
                            {"chains", {{"a", {{"id", "a"}, {"instrument", fm}, {"devices", {{"u", utility}}}, {"deviceOrder", {"u"}}}}}},
                            {"macros", json::array({{{"name", "Level"},
                                                     {"maps", {{"v", {{"id", "v"},
                                                                      {"target", {{"chainId", "a"}, {"kind", "chain"}, {"param", "volume"}}},
                                                                      {"min", 0}, {"max", 1}}}}}}})}}}};
  using Edit = std::function<void(json&)>;
  const Edit none = [](json&) {};
  // What keeps each object awake.
  const Edit insert_awake = [](json& p) { add_slot(p["mixer"]["inserts"]["i"], "awake", kAwake); };
  const Edit aux_awake = [](json& p) { add_slot(p["mixer"]["inserts"]["x"], "awake", kAwake); };
  const Edit fx_chain_awake = [&](json& p) {
    insert_awake(p);
    add_device(p["mixer"]["inserts"]["i"]["slots"]["r"]["rack"]["chains"]["a"], "awake", kAwake);
  };
  const Edit inst_chain_awake = [&](json& p) {
    insert_awake(p);
    add_device(p["channels"]["c"]["generator"]["rack"]["chains"]["a"], "awake", kAwake);
  };
  struct Row {
    std::string what;
    Edit setup;
    Edit awake;
    std::string target;
    double from, to;  // normalised
    // A free-running oscillator's phase is not kept while it sleeps: such a
    // row is held to the song's level in quarter seconds.
    bool by_level = false;
  };
  std::vector<Row> rows = {
      // A track's insert, woken by a clip.
      {"insert volume; a clip", none, insert_awake, "insert/i/volume", 0.5, 0.35},
      {"insert pan; a clip", none, insert_awake, "insert/i/pan", 0.5, 0.9},
      {"insert separation; a clip", none, insert_awake, "insert/i/stereoSep", 0.5, 0.1},
      {"slot mix; a clip", none, insert_awake, "insert/i/slot/u/mix", 1.0, 0.3},
      {"slot parameter (utility gain); a clip", none, insert_awake, "insert/i/slot/u/gain", 0.75, 0.6},
      {"slot parameter (filter cutoff); a clip", none, insert_awake, "insert/i/slot/f/cutoff", 0.8, 0.4},
      {"channel volume; a clip", none, insert_awake, "channel/c/volume", 0.8, 0.3},
      {"channel pan; a clip", none, insert_awake, "channel/c/pan", 0.5, 0.1},
      // A track's insert, woken by a note.
      {"sampler gain; a note", [&](json& p) { by_notes(p, sampler); }, insert_awake, "channel/c/gen/gain", 0.5, 0.25},
      {"sampler cutoff; a note", [&](json& p) { by_notes(p, sampler); }, insert_awake, "channel/c/gen/cutoff", 1.0, 0.4},
      {"utility gain; a note", [&](json& p) { by_notes(p, fm); }, insert_awake, "insert/i/slot/u/gain", 0.75, 0.6},
      // An aux woken by a send.
      {"send level; a send", [&](json& p) { by_send(p, {{"f", filter}}, {"f"}); }, aux_awake, "insert/i/route/x", 0.7, 0.3},
      {"return parameter; a send", [&](json& p) { by_send(p, {{"f", filter}}, {"f"}); }, aux_awake, "insert/x/slot/f/cutoff", 0.8, 0.4},
      {"return volume; a send", [&](json& p) { by_send(p, {{"f", filter}}, {"f"}); }, aux_awake, "insert/x/volume", 0.5, 0.35},
      // An aux voiced only by its sidechain: a vocoder on its internal saw.
      {"vocoder output; a sidechain",
       [&](json& p) {
         by_send(p, {{"vc", {{"type", "zelvo.vocoder"}, {"params", {{"carrier", 2}}}}}}, {"vc"});
         p["mixer"]["inserts"]["i"]["routes"] = {{"m", 1}};
         keyed(p, "v", "x", "vc");
       },
       aux_awake, "insert/x/slot/vc/output", 0.5, 0.6, true},
      // A pad under a ducker keyed from a kick, silent from 0.5 s to 3 s.
      {"ducker depth; a sidechain",
       [&](json& p) {
         add_slot(p["mixer"]["inserts"]["i"], "d", {{"type", "zelvo.duck"}, {"params", {{"mode", 1}, {"depth", 0.8}}}});
         keyed(p, "k", "i", "d");
       },
       insert_awake, "insert/i/slot/d/depth", 0.8, 0.6},
      // A compressor that falls asleep holding gain reduction: the silence
      // it sleeps through releases it as it would have awake.
      {"compressor, release 300 ms, across a pause; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "c", {{"type", "zelvo.comp"}, {"params", {{"release", 300}}}}); },
       insert_awake, "insert/i/volume", 0.5, 0.5},
      {"compressor, release 1000 ms, across a pause; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "c", {{"type", "zelvo.comp"}, {"params", {{"release", 1000}}}}); },
       insert_awake, "insert/i/volume", 0.5, 0.5},
      {"compressor across a pause; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "c", {{"type", "zelvo.comp"}}); }, insert_awake,
       "insert/i/volume", 0.5, 0.5},
      {"bus compressor across a pause; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "c", {{"type", "zelvo.glue"}}); }, insert_awake,
       "insert/i/volume", 0.5, 0.5},
      {"multiband compressor across a pause; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "c", {{"type", "zelvo.squash"}}); }, insert_awake,
       "insert/i/volume", 0.5, 0.5},
      {"compressor on a return across a pause; a send",
       [&](json& p) { by_send(p, {{"c", {{"type", "zelvo.comp"}, {"params", {{"release", 1000}}}}}}, {"c"}); }, aux_awake,
       "insert/x/volume", 0.5, 0.5},
      {"compressor in an effect rack across a pause; a clip",
       [&](json& p) {
         json rack = rack_fx;
         add_device(rack["rack"]["chains"]["a"], "c", {{"type", "zelvo.comp"}, {"params", {{"release", 1000}}}});
         add_slot(p["mixer"]["inserts"]["i"], "r", rack);
       },
       fx_chain_awake, "insert/i/volume", 0.5, 0.5},
      // An effect rack's chain.
      {"effect rack chain volume; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "r", rack_fx); }, fx_chain_awake, "insert/i/slot/r/rack/a/volume", 0.8, 0.5},
      {"effect rack device; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "r", rack_fx); }, fx_chain_awake, "insert/i/slot/r/rack/a/dev/u/gain", 0.75, 0.6},
      {"effect rack macro; a clip",
       [&](json& p) { add_slot(p["mixer"]["inserts"]["i"], "r", rack_fx); }, fx_chain_awake, "insert/i/slot/r/macro1", 0.8, 0.5},
      // An instrument rack's chain, woken by a note.
      {"instrument rack chain volume; a note", [&](json& p) { by_notes(p, rack_inst); }, inst_chain_awake,
       "channel/c/rack/a/volume", 0.8, 0.5},
      {"instrument rack device; a note", [&](json& p) { by_notes(p, rack_inst); }, inst_chain_awake,
       "channel/c/rack/a/dev/u/gain", 0.75, 0.6},
      {"instrument rack macro; a note", [&](json& p) { by_notes(p, rack_inst); }, inst_chain_awake,
       "channel/c/gen/macro1", 0.8, 0.5},
  };
  // Every stock effect that holds a detector, an envelope or a follower,
  // on an insert, a return, in an effect rack's chain and in an instrument
  // rack's chain: a loud phrase, a pause it sleeps through, and a quiet
  // phrase (the level into it stepped down while it sleeps), which meets
  // the detector released as awake.
  const struct {
    const char* what;
    json device;
  } detectors[] = {
      {"Limiter, +12 dB in, release 1000 ms", {{"type", "zelvo.limiter"}, {"params", {{"inputGain", 12}, {"release", 1000}}}}},
      {"Limiter, +12 dB in, release 300 ms", {{"type", "zelvo.limiter"}, {"params", {{"inputGain", 12}, {"release", 300}}}}},
      {"compressor, release 1000 ms", {{"type", "zelvo.comp"}, {"params", {{"release", 1000}}}}},
      {"bus compressor", {{"type", "zelvo.glue"}}},
      {"multiband compressor", {{"type", "zelvo.squash"}}},
      {"transient shaper, sustain +100 %, window 1000 ms",
       {{"type", "zelvo.transient"}, {"params", {{"sustain", 1}, {"sustainWindow", 1000}}}}},
      {"de-esser at 4 kHz, threshold -60 dB", {{"type", "zelvo.deesser"}, {"params", {{"frequency", 4000}, {"threshold", -60}}}}},
  };
  for (const auto& d : detectors) {
    const json device = d.device;
    const std::string what = d.what;
    rows.push_back({what + " across a pause; on an insert",
                    [device](json& p) { add_slot(p["mixer"]["inserts"]["i"], "d", device); }, insert_awake,
                    "insert/i/slot/u/gain", 0.75, 0.55});
    rows.push_back({what + " across a pause; on a return",
                    [&, device](json& p) { by_send(p, {{"d", device}}, {"d"}); }, aux_awake, "insert/i/route/x", 0.7, 0.4});
    rows.push_back({what + " across a pause; in an effect rack's chain",
                    [&, device](json& p) {
                      json rack = rack_fx;
                      add_device(rack["rack"]["chains"]["a"], "d", device);
                      add_slot(p["mixer"]["inserts"]["i"], "r", rack);
                    },
                    fx_chain_awake, "insert/i/slot/r/rack/a/dev/u/gain", 0.75, 0.55});
    rows.push_back({what + " across a pause; in an instrument rack's chain",
                    [&, device](json& p) {
                      json rack = rack_inst;
                      add_device(rack["rack"]["chains"]["a"], "d", device);
                      by_notes(p, rack);
                    },
                    inst_chain_awake, "channel/c/rack/a/dev/u/gain", 0.75, 0.55});
  }
  // The ducker follows its sidechain's level: a kick into an insert and a
  // return that stops at 1 s, the ducker asleep through the pause after it.
  for (const double release : {2000.0, 1000.0}) {
    const json duck = {{"type", "zelvo.duck"}, {"params", {{"mode", 1}, {"depth", 0.8}, {"release", release}}}};
    const std::string what = "ducker following its sidechain, release " + std::to_string(int(release)) + " ms";
    rows.push_back({what + " across a pause; on an insert",
                    [&, duck](json& p) {
                      add_slot(p["mixer"]["inserts"]["i"], "d", duck);
                      keyed(p, "k1", "i", "d");
                    },
                    insert_awake, "insert/i/slot/u/gain", 0.75, 0.55});
    rows.push_back({what + " across a pause; on a return",
                    [&, duck](json& p) {
                      by_send(p, {{"d", duck}}, {"d"});
                      keyed(p, "k1", "x", "d");
                    },
                    aux_awake, "insert/i/route/x", 0.7, 0.4});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json asleep = base();
    row.setup(asleep);
    asleep["automations"]["g"] = {{"target", row.target},
                                  {"points", points({{0, row.from}, {2880, row.from}, {3840, row.to}})}};
    asleep["playlist"]["clips"]["g"] = {{"kind", "automation"}, {"start", 0}, {"length", 7680}, {"automationId", "g"}};
    json awake = asleep;
    row.awake(awake);
    const auto got = render_left(asleep), want = render_left(awake);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GE(want.size(), 4u * 48000u);
    const double loud = rms(want, 3 * 48000 + 2400, 4 * 48000);
    EXPECT_GT(loud, 0.01) << "sound to hear after the wake";
    double worst = 0.0;
    std::size_t at = 0;
    if (row.by_level) {
      for (std::size_t i = 0; i + 12000 <= want.size(); i += 12000)
        if (std::fabs(rms(got, i, i + 12000) - rms(want, i, i + 12000)) > worst) {
          worst = std::fabs(rms(got, i, i + 12000) - rms(want, i, i + 12000));
          at = i;
        }
      EXPECT_LE(worst, 0.15 * loud) << "at " << double(at) / 48000.0 << " s: RMS of 0.25 s asleep "
                                    << rms(got, at, at + 12000) << ", awake " << rms(want, at, at + 12000);
      continue;
    }
    for (std::size_t i = 0; i < want.size(); ++i)
      if (std::fabs(got[i] - want[i]) > worst) {
        worst = std::fabs(got[i] - want[i]);
        at = i;
      }
    EXPECT_LE(worst, 1e-3 * loud) << "at " << double(at) / 48000.0 << " s: asleep " << got[at] << ", awake " << want[at]
                                  << "; RMS of the next 100 ms asleep " << rms(got, at, at + 4800) << ", awake "
                                  << rms(want, at, at + 4800);
  }
}

}  // namespace render_sleep_test
