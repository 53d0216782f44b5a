// A path with latency equals the same path with a plain delay of that
// length: every stock latent device, on the track's own insert or on a
// neighbour, against the song without it, played live so that loop wraps
// and tempo steps are met as a listener meets them, and tempo-synced
// effects behind it count their beats on its audio's time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/live_edits.h"
#include "engine/core/tempo_map.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace core_latency_test {

using live_edits::Live;
using nlohmann::json;

constexpr std::size_t kSecond = 48000;

json points(std::initializer_list<std::pair<double, double>> list) {
  json out = json::object();
  int k = 0;
  for (const auto& [tick, value] : list) out["p" + std::to_string(k++)] = {{"tick", tick}, {"value", value}};
  return out;
}

double tempo_value(double bpm) { return (bpm - 10.0) / 989.0; }

// The frames where |x| crosses half of `level`, either way.
std::vector<std::size_t> edges(const std::vector<float>& x, float level) {
  std::vector<std::size_t> out;
  bool loud = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool now = std::fabs(x[i]) >= level * 0.5f;
    if (now != loud) out.push_back(i);
    loud = now;
  }
  return out;
}

std::string show(const std::vector<std::size_t>& e) {
  std::string s;
  for (std::size_t v : e) s += std::to_string(v) + " ";
  return s;
}

// A DC of 0.5 on channel "c" into insert "i", which goes to the master.
json song(const std::string& dc) {
  return {{"transport", {{"bpm", 120}, {"mode", "song"}}},
          {"samples", {{"s", {{"path", dc}}}}},
          {"channels",
           {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 0.8}, {"insertId", "i"}}}}},
          {"mixer",
           {{"masterId", "m"},
            {"insertOrder", {"m", "i"}},
            {"inserts", {{"m", {{"name", "Master"}}}, {"i", {{"name", "Track"}, {"routes", {{"m", 1}}}}}}}}},
          {"playlist",
           {{"clips", {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 15360}}}}}}}};
}

void automate(json& p, const std::string& id, const std::string& target, const json& pts, double length = 15360) {
  p["automations"][id] = {{"target", target}, {"points", pts}};
  p["playlist"]["clips"]["z" + id] = {{"kind", "automation"}, {"start", 0}, {"length", length}, {"automationId", id}};
}

std::vector<float> play(const json& project, std::size_t frames) {
  Live live;
  live.project = project;
  live.build(true);
  live.play(512);  // installs the program
  live.rig.core->play();
  return live.play(frames).left;
}

TEST(CoreLatency, APathWithLatencyEqualsThePathWithAPlainDelay) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 12 * kSecond, [](std::size_t) { return 0.5; });
  const std::string tone = core_rig::write_signal(dir.file("tone.wav"), 4 * kSecond, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * 3.14159265358979323846 * 1000.0 * static_cast<double>(i) / 48000.0);
  });
  const struct {
    const char* what;
    json device;
  } devices[] = {
      {"Limiter", {{"type", "zelvo.limiter"}}},
      {"Tune", {{"type", "zelvo.pitch"}}},
      {"Clipper 2x", {{"type", "zelvo.clipper"}, {"params", {{"oversample", 1}}}}},
      {"Clipper 4x", {{"type", "zelvo.clipper"}, {"params", {{"oversample", 2}}}}},
      {"Drive", {{"type", "zelvo.drive"}}},
      {"Heat 2x", {{"type", "zelvo.heat"}, {"params", {{"oversample", 1}}}}},
      {"Heat 4x", {{"type", "zelvo.heat"}, {"params", {{"oversample", 2}}}}},
      {"Flanger through-zero", {{"type", "zelvo.flanger"}, {"params", {{"throughZero", 1}}}}},
      {"Grain spectral", {{"type", "zelvo.grain"}, {"params", {{"mode", 1}}}}},
  };
  // Where the latency is: on the track's own insert (heard at mix 0, all dry
  // but as late as the device), in a silent neighbour's instrument rack
  // whose latency the track is brought to, or (at mix 0 too) in one of two
  // effect-rack chains that a macro crossfades, the other brought to its
  // latency; or first in an effect rack's chain with the synced effect after
  // it in that chain.
  const struct {
    const char* what;
    std::string volume;  // the track's volume target
    std::function<void(json&, const json&)> add;
    bool synced_only = false;  // only for the cases with a tempo-synced effect
  } places[] = {
      {"on the track's insert", "insert/i/volume",
       [](json& p, const json& device) {
         json d = device;
         d["mix"] = 0;
         p["mixer"]["inserts"]["i"]["slots"] = {{"x", d}};
         p["mixer"]["inserts"]["i"]["slotOrder"] = {"x"};
       }},
      {"beside a latent instrument", "channel/c/volume",
       [](json& p, const json& device) {
         const json rack = {{"kind", "instrument"},
                            {"chains",
                             {{"a", {{"id", "a"}, {"instrument", {{"type", "zelvo.triosc"}}}, {"devices", {{"x", device}}},
                                     {"deviceOrder", {"x"}}}}}}};
         p["channels"]["late"] = {{"generator", {{"type", "zelvo.rack"}, {"rack", rack}}}, {"insertId", "i"}};
       }},
      {"in one of two rack chains a macro crossfades at 1 s and back at 1.5 s", "insert/i/volume",
       [](json& p, const json& device) {
         const double unity = std::cbrt(0.5);  // a chain volume of 1, normalised
         json dry = device;
         dry["mix"] = 0;
         auto fade = [](const std::string& chain, double from, double to) {
           return json{{"id", chain},
                       {"target", {{"chainId", chain}, {"kind", "chain"}, {"param", "volume"}}},
                       {"min", from},
                       {"max", to}};
         };
         const json rack = {{"kind", "effect"},
                            {"chains",
                             {{"a", {{"id", "a"}, {"devices", {{"x", dry}}}, {"deviceOrder", {"x"}}}},
                              {"b", {{"id", "b"}, {"volume", 0}}}}},
                            {"macros", json::array({{{"name", "Fade"},
                                                     {"maps", {{"a", fade("a", unity, 0)}, {"b", fade("b", 0, unity)}}}}})}};
         p["mixer"]["inserts"]["i"]["slots"] = {{"x", {{"type", "zelvo.fxrack"}, {"rack", rack}}}};
         p["mixer"]["inserts"]["i"]["slotOrder"] = {"x"};
         automate(p, "fade", "insert/i/slot/x/macro1", points({{0, 0}, {1919.9, 0}, {1920, 1}, {2879.9, 1}, {2880, 0}}),
                  2881);
       }},
      {"first in an effect rack's chain, the synced effect after it in the chain", "insert/i/volume",
       [](json& p, const json& device) {
         json dry = device;
         dry["mix"] = 0;
         auto& master = p["mixer"]["inserts"]["m"];
         const json synced = master["slots"]["s"];
         master.erase("slots");
         master.erase("slotOrder");
         const json rack = {{"kind", "effect"},
                            {"chains", {{"a", {{"id", "a"}, {"devices", {{"x", dry}, {"s", synced}}}, {"deviceOrder", {"x", "s"}}}}}}};
         p["mixer"]["inserts"]["i"]["slots"] = {{"x", {{"type", "zelvo.fxrack"}, {"rack", rack}}}};
         p["mixer"]["inserts"]["i"]["slotOrder"] = {"x"};
       },
       true},
  };
  const double on = 0.8;
  // A tempo-synced effect on the master, behind the path's latency.
  auto on_master = [](json& p, const json& device) {
    p["mixer"]["inserts"]["m"]["slots"] = {{"s", device}};
    p["mixer"]["inserts"]["m"]["slotOrder"] = {"s"};
  };
  const struct {
    const char* what;
    std::function<void(json&, const std::string& volume)> make;
    std::size_t frames;
    bool tone = false;  // a 1 kHz tone instead of the DC, read by its envelope
    bool synced = false;  // a tempo-synced effect on the master
  } cases[] = {
      {"automation: muted over 1-2 s",
       [&](json& p, const std::string& v) { automate(p, "g", v, points({{0, on}, {1919.9, on}, {1920, 0}, {3839.9, 0}, {3840, on}})); },
       3 * kSecond},
      {"clip edges: clips over 0-0.25 s and 0.5-1.5 s",
       [&](json& p, const std::string&) {
         p["playlist"]["clips"]["a"]["length"] = 480;
         p["playlist"]["clips"]["b"] = {{"kind", "audio"}, {"channelId", "c"}, {"start", 960}, {"length", 1920}};
       },
       2 * kSecond},
      {"loop wraps: muted over the looped 1-2 s",
       [&](json& p, const std::string& v) {
         automate(p, "g", v, points({{0, on}, {1919.9, on}, {1920, 0}}));
         p["transport"]["loop"] = {{"enabled", true}, {"start", 1920}, {"end", 3840}};
       },
       4 * kSecond},
      {"loop wraps: muted over 0.25-1 s, before the looped 1-2 s",
       [&](json& p, const std::string& v) {
         automate(p, "g", v, points({{0, on}, {479.9, on}, {480, 0}, {1919.9, 0}, {1920, on}}));
         p["transport"]["loop"] = {{"enabled", true}, {"start", 1920}, {"end", 3840}};
       },
       4 * kSecond},
      {"tempo steps: a mute 10 ticks before a 120 to 60 step",
       [&](json& p, const std::string& v) {
         automate(p, "g", v, points({{0, on}, {3829.9, on}, {3830, 0}, {4799.9, 0}, {4800, on}}));
         automate(p, "t", "transport/bpm", points({{0, tempo_value(120)}, {3840, tempo_value(120)}, {3840, tempo_value(60)}}));
       },
       4 * kSecond},
      {"tempo steps: a mute 20 ticks before a 60 to 120 step",
       [&](json& p, const std::string& v) {
         p["transport"]["bpm"] = 60;
         automate(p, "g", v, points({{0, on}, {1899.9, on}, {1900, 0}, {2879.9, 0}, {2880, on}}));
         automate(p, "t", "transport/bpm", points({{0, tempo_value(60)}, {1920, tempo_value(60)}, {1920, tempo_value(120)}}));
       },
       4 * kSecond},
      // Automation drawn from tick 0, silent (or at a setting that silences
      // the DC) until 1 s and again from 1.5 s: the first frame meets the
      // drawn value, on every kind of target the path's latency lies before.
      {"from tick 0: the track's volume",
       [&](json& p, const std::string& v) { automate(p, "g", v, points({{0, 0}, {1919.9, 0}, {1920, on}, {2879.9, on}, {2880, 0}})); },
       2 * kSecond},
      {"from tick 0: the master volume",
       [&](json& p, const std::string&) {
         automate(p, "g", "transport/masterVolume", points({{0, 0}, {1919.9, 0}, {1920, 1}, {2879.9, 1}, {2880, 0}}));
       },
       2 * kSecond},
      {"from tick 0: the master insert's volume",
       [&](json& p, const std::string&) { automate(p, "g", "insert/m/volume", points({{0, 0}, {1919.9, 0}, {1920, on}, {2879.9, on}, {2880, 0}})); },
       2 * kSecond},
      {"from tick 0: the master insert's pan, hard right until 1 s",
       [&](json& p, const std::string&) { automate(p, "g", "insert/m/pan", points({{0, 1}, {1919.9, 1}, {1920, 0.5}, {2879.9, 0.5}, {2880, 1}})); },
       2 * kSecond},
      {"from tick 0: a send level",
       [&](json& p, const std::string&) {
         p["mixer"]["insertOrder"] = {"m", "x", "i"};
         p["mixer"]["inserts"]["x"] = {{"name", "Aux"}, {"routes", {{"m", 1}}}};
         p["mixer"]["inserts"]["i"]["routes"] = {{"x", 1}};
         automate(p, "g", "insert/i/route/x", points({{0, 0}, {1919.9, 0}, {1920, 1}, {2879.9, 1}, {2880, 0}}));
       },
       2 * kSecond},
      {"from tick 0: a Utility's gain on the master, -48 dB until 1 s",
       [&](json& p, const std::string&) {
         on_master(p, {{"type", "zelvo.utility"}});
         automate(p, "g", "insert/m/slot/s/gain", points({{0, 0}, {1919.9, 0}, {1920, 2.0 / 3.0}, {2879.9, 2.0 / 3.0}, {2880, 0}}));
       },
       2 * kSecond},
      {"from tick 0: a slot's mix on the master, dry until 1 s through a Utility at -48 dB",
       [&](json& p, const std::string&) {
         on_master(p, {{"type", "zelvo.utility"}, {"params", {{"gain", -48}}}});
         automate(p, "g", "insert/m/slot/s/mix", points({{0, 0}, {1919.9, 0}, {1920, 1}, {2879.9, 1}, {2880, 0}}));
       },
       2 * kSecond},
      {"from tick 0: an effect rack's chain volume on the master",
       [&](json& p, const std::string&) {
         const json rack = {{"kind", "effect"},
                            {"chains", {{"a", {{"id", "a"}, {"devices", {{"u", {{"type", "zelvo.utility"}}}}}, {"deviceOrder", {"u"}}}}}}};
         on_master(p, {{"type", "zelvo.fxrack"}, {"rack", rack}});
         automate(p, "g", "insert/m/slot/s/rack/a/volume", points({{0, 0}, {1919.9, 0}, {1920, std::cbrt(0.5)}, {2879.9, std::cbrt(0.5)}, {2880, 0}}));
       },
       2 * kSecond},
      {"synced: the Gate's 1/8 pattern on the master",
       [&](json& p, const std::string&) { on_master(p, {{"type", "zelvo.gate"}, {"params", {{"pattern", 7}}}}); },
       2 * kSecond, false, true},
      {"synced: the tempo-shaped ducker on the master",
       [&](json& p, const std::string&) {
         on_master(p, {{"type", "zelvo.duck"}, {"params", {{"mode", 0}, {"rate", 1}, {"depth", 0.9}}}});
       },
       2 * kSecond, false, true},
      {"synced: a square-wave filter sweep on the master",
       [&](json& p, const std::string&) {
         on_master(p, {{"type", "zelvo.filter"},
                       {"params", {{"type", 1}, {"cutoff", 1000}, {"lfoSync", 1}, {"lfoDivision", 9}, {"lfoDepth", 1},
                                   {"lfoShape", 4}}}});
         p["samples"]["s"]["path"] = p["samples"]["tone"]["path"];
       },
       2 * kSecond, true, true},
  };
  // The envelope of a 1 kHz tone: its peak over the last cycle.
  auto envelope = [](const std::vector<float>& x) {
    std::vector<float> out(x.size(), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i)
      for (std::size_t k = i >= 47 ? i - 47 : 0; k <= i; ++k) out[i] = std::max(out[i], std::fabs(x[k]));
    return out;
  };
  for (const auto& place : places)
    for (const auto& c : cases) {
      if (place.synced_only && !c.synced) continue;
      json plain = song(dc);
      plain["samples"]["tone"] = {{"path", tone}};
      c.make(plain, place.volume);
      auto heard = [&](const json& p) {
        const auto x = play(p, c.frames + kSecond / 10);
        return c.tone ? envelope(x) : x;
      };
      const auto want = heard(plain);
      const float level = 0.5f * static_cast<float>(on);
      const auto want_edges = edges(want, level);
      ASSERT_GE(want_edges.size(), 2u) << place.what << ", " << c.what;
      for (const auto& device : devices) {
        SCOPED_TRACE(std::string(device.what) + " " + place.what + ", " + c.what);
        json late = plain;
        place.add(late, device.device);
        const auto got = heard(late);
        auto got_edges = edges(got, level);
        ASSERT_FALSE(got_edges.empty());
        // The path's latency: how late the song's first sound comes.
        const std::size_t lag = got_edges[0] - want_edges[0];
        for (auto& e : got_edges) e -= lag;
        while (!got_edges.empty() && got_edges.back() + lag >= want.size()) got_edges.pop_back();
        std::vector<std::size_t> w = want_edges;
        while (!w.empty() && w.back() + lag >= want.size()) w.pop_back();
        EXPECT_EQ(got_edges.size(), w.size()) << "latency " << lag << "; edges without it: " << show(w)
                                              << "; with it, less the latency: " << show(got_edges);
        if (got_edges.size() != w.size()) continue;
        for (std::size_t k = 0; k < w.size(); ++k)
          EXPECT_NEAR(double(got_edges[k]), double(w[k]), 32.0) << "edge " << k << " (latency " << lag << ")";
      }
    }
}

// Automation behind a latent device under a drawn tempo curve: the tick its
// audio stands at is counted back along the song's clock once per latency,
// not once per clip, and a clip that does not play costs no search at all.
TEST(CoreLatency, LaggedAutomationSearchesTheClockOncePerLatency) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 4 * kSecond, [](std::size_t) { return 0.5; });
  // A Limiter first on the track, then `active` utilities whose gain moves
  // over the first two bars and `idle` ones automated only from bar 5; a
  // tempo point on every beat.
  auto make = [&](int active, int idle) {
    json p = song(dc);
    json& ins = p["mixer"]["inserts"]["i"];
    ins["slots"]["lim"] = {{"type", "zelvo.limiter"}};
    ins["slotOrder"] = {"lim"};
    json tempo = json::object();
    for (int beat = 0; beat <= 16; ++beat)
      tempo["p" + std::to_string(beat)] = {{"tick", beat * 960}, {"value", tempo_value(beat % 2 ? 130 : 110)}};
    automate(p, "tempo", "transport/bpm", tempo);
    for (int k = 0; k < active + idle; ++k) {
      const std::string id = "u" + std::to_string(k);
      ins["slots"][id] = {{"type", "zelvo.utility"}};
      ins["slotOrder"].push_back(id);
      const std::string a = "g" + std::to_string(k);
      if (k < active) {
        automate(p, a, "insert/i/slot/" + id + "/gain", points({{0, 0.5}, {7680, 0.6}}), 7680);
      } else {
        automate(p, a, "insert/i/slot/" + id + "/gain", points({{0, 0.5}, {3840, 0.6}}), 3840);
        p["playlist"]["clips"]["z" + a]["start"] = 15360;
      }
    }
    return p;
  };
  auto searches = [&](int active, int idle) {
    Live live;
    live.project = make(active, idle);
    live.build(true);
    live.play(512);
    live.rig.core->play();
    const std::uint64_t before = engine::core::clock_searches();
    live.play(kSecond);
    return engine::core::clock_searches() - before;
  };
  const std::uint64_t one = searches(1, 0);
  EXPECT_LE(searches(32, 0), one + one / 10) << "32 clips behind one latency, against one clip";
  EXPECT_LE(searches(1, 60), one + one / 10) << "60 clips that do not play beside one that does";
}

}  // namespace core_latency_test
