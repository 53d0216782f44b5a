// Edits while playing that switch, take out or swap what sounds: effect
// slots bypassed in a rest or while they sound, racks growing a chain, slots
// and instruments taken out, a delay line going. Each is heard against the
// same song without the edit, or against what the edit must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/live_edits.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace core_transitions_test {

using live_edits::Live;
using nlohmann::json;

constexpr std::size_t kSecond = 48000;
constexpr double kPi = 3.14159265358979323846;

float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

float largest_step(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float s = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i)
    s = std::max(s, std::fabs(x[i] - x[i - 1]));
  return s;
}

double rms_of(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) sum += double(x[i]) * x[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// The largest second difference: a ramp's kinks show in it, where a step
// that spreads over a few frames hides from the first.
float largest_bend(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float s = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 2); i < to && i < x.size(); ++i)
    s = std::max(s, std::fabs(x[i] - 2.0f * x[i - 1] + x[i - 2]));
  return s;
}

// Channel "c" plays sample "s" in audio clips `clips` into insert "i" with
// effect slots `slots`, which goes to the master "m"; 120 BPM, song mode.
json project(const std::string& path, const json& clips, const json& slots) {
  json order = json::array();
  for (const auto& [id, _] : slots.items()) order.push_back(id);
  return {{"transport", {{"bpm", 120}, {"mode", "song"}}},
          {"samples", {{"s", {{"path", path}}}}},
          {"channels",
           {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "i"}}}}},
          {"mixer",
           {{"masterId", "m"},
            {"insertOrder", {"m", "i"}},
            {"inserts",
             {{"m", {{"name", "Master"}}},
              {"i", {{"name", "Track"}, {"routes", {{"m", 1}}}, {"slots", slots}, {"slotOrder", order}}}}}}},
          {"playlist", {{"clips", clips}}}};
}

json clip(double start, double length) {
  return {{"kind", "audio"}, {"channelId", "c"}, {"start", start}, {"length", length}, {"offset", start}};
}

// Plays `live` from the start, applying each edit at its frame; the frames
// played, in one buffer.
std::vector<float> play_with_edits(Live& live, std::size_t frames,
                                   const std::vector<std::pair<std::size_t, std::function<void(json&)>>>& edits) {
  live.build(true);
  live.play(512);  // installs the program
  live.rig.core->play();
  std::vector<float> out;
  std::size_t done = 0;
  for (const auto& [at, edit] : edits) {
    const auto part = live.play(at - done);
    out.insert(out.end(), part.left.begin(), part.left.end());
    done = at;
    edit(live.project);
    live.build(false);
  }
  const auto rest = live.play(frames - done);
  out.insert(out.end(), rest.left.begin(), rest.left.end());
  return out;
}

// A slot switched off in a rest, while its insert sleeps: the next sound
// comes through dry from its first frame (a DC of 0.5 at 3 s after a rest
// from 1 s; the switch at 2 s).
TEST(CoreTransitions, ASlotBypassedWhileItsInsertSleepsLetsTheNextSoundThroughDry) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 6 * kSecond, [](std::size_t) { return 0.5; });
  Live live;
  live.project = project(dc, {{"a", clip(0, 1920)}, {"b", clip(5760, 3840)}},
                         {{"u", {{"type", "zelvo.utility"}, {"params", {{"gain", 12}}}}}});
  const auto x = play_with_edits(live, 4 * kSecond, {{2 * kSecond, [](json& p) {
                                                        p["mixer"]["inserts"]["i"]["slots"]["u"]["enabled"] = false;
                                                      }}});
  EXPECT_GT(peak(x, kSecond / 2, kSecond - 512), 1.9f) << "+12 dB before";
  EXPECT_NEAR(peak(x, 3 * kSecond, 3 * kSecond + 480), 0.5f, 0.01f) << "the first 10 ms after the rest";
}

// A delay switched off at 3 s and on again at 5.6 s, clicks at 2.25 and
// 4.25 s: from the end of the switch's glide nothing sounds that the delay
// never switched off does not play there (10 ms windows), so nothing from
// before comes back stale.
TEST(CoreTransitions, ADelaySwitchedBackOnSoundsAsOneThatKeptListening) {
  testsupport::TempDir dir;
  const std::string clicks = core_rig::write_signal(dir.file("clicks.wav"), 10 * kSecond, [](std::size_t i) {
    const bool click = (i >= kSecond * 9 / 4 && i < kSecond * 9 / 4 + 96) || (i >= kSecond * 17 / 4 && i < kSecond * 17 / 4 + 96);
    return click ? 0.8 : 0.0;
  });
  const json delay = {{"type", "zelvo.delay"},
                      {"params", {{"sync", 0}, {"timeMs", 1000}, {"feedback", 0.5}, {"pingPong", 0}, {"modDepth", 0}}}};
  auto run = [&](bool switched) {
    Live live;
    live.project = project(clicks, {{"a", clip(0, 19200)}}, {{"d", delay}});
    std::vector<std::pair<std::size_t, std::function<void(json&)>>> edits;
    if (switched) {
      edits.emplace_back(3 * kSecond, [](json& p) { p["mixer"]["inserts"]["i"]["slots"]["d"]["enabled"] = false; });
      edits.emplace_back(5 * kSecond + kSecond * 3 / 5,
                         [](json& p) { p["mixer"]["inserts"]["i"]["slots"]["d"]["enabled"] = true; });
    }
    return play_with_edits(live, 8 * kSecond, edits);
  };
  const auto kept = run(false), switched = run(true);
  ASSERT_EQ(kept.size(), switched.size());
  ASSERT_GT(peak(kept, 5 * kSecond + 400, 6 * kSecond), 0.05f) << "echoes to hear";
  float worst = 0.0f;
  std::size_t at = 0;
  for (std::size_t i = 5 * kSecond + kSecond * 3 / 5 + 2048; i + 480 <= kept.size(); i += 480) {
    const float extra = peak(switched, i, i + 480) - peak(kept, i, i + 480);
    if (extra > worst) {
      worst = extra;
      at = i;
    }
  }
  EXPECT_LE(worst, 1e-3f) << "louder than the delay left on, at " << double(at) / kSecond << " s";
}

// A slot bypassed and switched on again while a 220 Hz tone of 0.5 plays
// through it, and a device in an effect rack switched off and on: both
// switches as smooth as the tone itself.
TEST(CoreTransitions, SwitchingAnEffectWhileItSoundsIsAsSmoothAsTheTone) {
  testsupport::TempDir dir;
  const std::string tone = core_rig::write_signal(dir.file("tone.wav"), 4 * kSecond, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * kPi * 220.0 * static_cast<double>(i) / 48000.0);
  });
  const json utility = {{"type", "zelvo.utility"}, {"params", {{"gain", -48}}}};
  const json rack = {{"kind", "effect"},
                     {"chains", {{"a", {{"id", "a"}, {"devices", {{"u", utility}}}, {"deviceOrder", {"u"}}}}}}};
  const struct {
    const char* what;
    json slots;
    std::function<void(json&, bool)> set;
    float on_peak;  // the tone's peak through the effect
  } rows[] = {
      {"a Limiter's slot",
       {{"l", {{"type", "zelvo.limiter"}}}},
       [](json& p, bool on) { p["mixer"]["inserts"]["i"]["slots"]["l"]["enabled"] = on; },
       0.5f},
      {"a Utility in an effect rack",
       {{"r", {{"type", "zelvo.fxrack"}, {"rack", rack}}}},
       [](json& p, bool on) { p["mixer"]["inserts"]["i"]["slots"]["r"]["rack"]["chains"]["a"]["devices"]["u"]["enabled"] = on; },
       0.5f * std::pow(10.0f, -48.0f / 20.0f)},
  };
  const float own = static_cast<float>(0.5 * 2.0 * kPi * 220.0 / 48000.0);
  const float own_bend = own * static_cast<float>(2.0 * kPi * 220.0 / 48000.0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Live live;
    live.project = project(tone, {{"a", clip(0, 7680)}}, row.slots);
    const auto x = play_with_edits(live, 3 * kSecond,
                                   {{kSecond, [&](json& p) { row.set(p, false); }},
                                    {2 * kSecond, [&](json& p) { row.set(p, true); }}});
    EXPECT_NEAR(peak(x, kSecond / 2, kSecond), row.on_peak, 0.01f * row.on_peak) << "on";
    EXPECT_NEAR(peak(x, kSecond * 3 / 2, 2 * kSecond), 0.5f, 0.005f) << "off";
    EXPECT_NEAR(peak(x, kSecond * 5 / 2, 3 * kSecond), row.on_peak, 0.01f * row.on_peak) << "on again";
    EXPECT_LE(largest_step(x, kSecond / 2, kSecond * 5 / 2), 1.3f * own) << "the tone's own: " << own;
    // A 20 ms glide bends the tone by at most its own share again.
    EXPECT_LE(largest_bend(x, kSecond / 2, kSecond * 5 / 2), 3.0f * own_bend) << "the tone's own: " << own_bend;
  }
}

// A delay with feedback in one chain of an effect rack rings on through
// the addition of a muted, empty chain, as the same rack left alone does.
TEST(CoreTransitions, AddingAChainToARackKeepsTheOtherChainsPlaying) {
  testsupport::TempDir dir;
  const std::string click = core_rig::write_signal(dir.file("click.wav"), 4 * kSecond, [](std::size_t i) {
    return i >= kSecond / 10 && i < kSecond / 10 + 96 ? 0.8 : 0.0;
  });
  const json delay = {{"type", "zelvo.delay"},
                      {"params", {{"sync", 0}, {"timeMs", 500}, {"feedback", 0.7}, {"pingPong", 0}, {"modDepth", 0}}}};
  const json rack = {{"kind", "effect"},
                     {"chains", {{"a", {{"id", "a"}, {"devices", {{"d", delay}}}, {"deviceOrder", {"d"}}}}}}};
  auto run = [&](bool grown) {
    Live live;
    live.project = project(click, {{"a", clip(0, 7680)}}, {{"r", {{"type", "zelvo.fxrack"}, {"rack", rack}}}});
    std::vector<std::pair<std::size_t, std::function<void(json&)>>> edits;
    if (grown)
      edits.emplace_back(kSecond * 6 / 5, [](json& p) {
        p["mixer"]["inserts"]["i"]["slots"]["r"]["rack"]["chains"]["b"] = {{"id", "b"}, {"mute", true}};
      });
    return play_with_edits(live, 3 * kSecond, edits);
  };
  const auto alone = run(false), grown = run(true);
  ASSERT_EQ(alone.size(), grown.size());
  ASSERT_GT(peak(alone, kSecond * 6 / 5, 2 * kSecond), 0.05f) << "echoes to hear";
  float worst = 0.0f;
  for (std::size_t i = kSecond * 6 / 5; i < alone.size(); ++i) worst = std::max(worst, std::fabs(alone[i] - grown[i]));
  EXPECT_LE(worst, 1e-5f);
}

// A Utility at -12 dB on a DC of 0.5, deleted or swapped for another effect
// while it plays: the level glides to 0.5 as a bypass does, never in a step.
TEST(CoreTransitions, ASlotDeletedOrSwappedWhilePlayingGlides) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 4 * kSecond, [](std::size_t) { return 0.5; });
  const struct {
    const char* what;
    std::function<void(json&)> edit;
  } rows[] = {
      {"bypassed", [](json& p) { p["mixer"]["inserts"]["i"]["slots"]["u"]["enabled"] = false; }},
      {"deleted",
       [](json& p) {
         p["mixer"]["inserts"]["i"]["slots"].erase("u");
         p["mixer"]["inserts"]["i"]["slotOrder"] = json::array();
       }},
      {"swapped", [](json& p) { p["mixer"]["inserts"]["i"]["slots"]["u"] = {{"type", "zelvo.eq"}}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Live live;
    live.project = project(dc, {{"a", clip(0, 7680)}}, {{"u", {{"type", "zelvo.utility"}, {"params", {{"gain", -12}}}}}});
    const auto x = play_with_edits(live, 2 * kSecond, {{kSecond, row.edit}});
    EXPECT_NEAR(x[kSecond - 1], 0.126f, 0.001f);
    EXPECT_NEAR(x[kSecond * 3 / 2], 0.5f, 0.001f);
    EXPECT_LE(largest_step(x, kSecond / 2, 2 * kSecond), 0.002f);
  }
}

// A latent effect added to a slot or taken out while a 200 Hz tone of 0.5
// plays through it, and a Utility the same: the path's latency moves with
// no gap and no dip (the tone's peak over each half of its period stays
// within 2% of 0.5) and no step beyond the tone's own; the removal is not faded
// against the tone its latency no longer delays, which cancels it. An add
// undone and made again (undo and redo) is an add like the first, and one
// into an effect rack's chain moves the whole rack as a slot moves.
TEST(CoreTransitions, AddingOrRemovingAnEffectWhileItSoundsLeavesNoGap) {
  testsupport::TempDir dir;
  const std::string tone = core_rig::write_signal(dir.file("tone.wav"), 4 * kSecond, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * kPi * 200.0 * static_cast<double>(i) / 48000.0);
  });
  const json limiter = {{"type", "zelvo.limiter"}};
  const json tune = {{"type", "zelvo.pitch"}, {"params", {{"mix", 0}}}};
  const json utility = {{"type", "zelvo.utility"}};
  // An effect rack whose chains hold `chains` (device lists), each at a
  // volume that sums them to the tone.
  auto rack = [](std::initializer_list<json> chains) {
    json out = {{"kind", "effect"}, {"chains", json::object()}};
    int k = 0;
    for (const json& devices : chains) {
      const std::string id(1, static_cast<char>('a' + k++));
      json chain = {{"id", id}, {"volume", 1.0 / static_cast<double>(chains.size())}, {"devices", json::object()},
                    {"deviceOrder", json::array()}};
      for (const auto& d : devices) {
        chain["devices"][d[0].get<std::string>()] = d[1];
        chain["deviceOrder"].push_back(d[0]);
      }
      out["chains"][id] = chain;
    }
    return json{{"x", {{"type", "zelvo.fxrack"}, {"rack", out}}}};
  };
  const json u = json::array({json::array({"u", utility})});
  const json lu = json::array({json::array({"l", limiter}), json::array({"u", utility})});
  const struct {
    const char* what;
    json before, after;  // the slots
    int times = 1;       // made and undone every quarter second, the last time made
  } rows[] = {
      {"a Limiter added to a rack's chain", rack({u}), rack({lu})},
      {"a Limiter added to one of a rack's two chains", rack({u, u}), rack({lu, u})},
      {"a Limiter taken out of one of a rack's two chains", rack({lu, u}), rack({u, u})},
      {"a Limiter added", json::object(), {{"x", limiter}}},
      {"a Limiter added, taken out and added again, four times", json::object(), {{"x", limiter}}, 4},
      {"a Limiter added before a Utility, taken out and added again", {{"u", utility}}, {{"a", limiter}, {"u", utility}}, 3},
      {"a Limiter taken out", {{"x", limiter}}, json::object()},
      {"a Tune added", json::object(), {{"x", tune}}},
      {"a Tune taken out", {{"x", tune}}, json::object()},
      {"a Limiter swapped for a Tune", {{"x", limiter}}, {{"x", tune}}},
      {"a Limiter added before a Utility", {{"u", utility}}, {{"a", limiter}, {"u", utility}}},
      {"a Limiter taken out before a Utility", {{"a", limiter}, {"u", utility}}, {{"u", utility}}},
      {"a Utility added", json::object(), {{"x", utility}}},
      {"a Utility taken out", {{"x", utility}}, json::object()},
  };
  const float own = static_cast<float>(0.5 * 2.0 * kPi * 200.0 / 48000.0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Live live;
    live.project = project(tone, {{"a", clip(0, 9600)}}, row.before);
    auto to = [](const json& slots) {
      return [slots](json& p) {
        json order = json::array();
        for (const auto& [id, _] : slots.items()) order.push_back(id);
        p["mixer"]["inserts"]["i"]["slots"] = slots;
        p["mixer"]["inserts"]["i"]["slotOrder"] = order;
      };
    };
    std::vector<std::pair<std::size_t, std::function<void(json&)>>> edits;
    for (int k = 0; k < 2 * row.times - 1; ++k)
      edits.emplace_back(kSecond + k * kSecond / 4, to(k % 2 ? row.before : row.after));
    const auto x = play_with_edits(live, edits.back().first + kSecond, edits);
    float lowest = 1.0f;
    std::size_t at = 0;
    for (std::size_t i = kSecond / 2; i + 120 <= x.size(); i += 12) {
      const float p = peak(x, i, i + 120);
      if (p < lowest) {
        lowest = p;
        at = i;
      }
    }
    EXPECT_NEAR(lowest, 0.5f, 0.01f) << "the tone's peak over 120 frames from " << at;
    EXPECT_LE(largest_step(x, kSecond / 2, x.size()), 1.1f * own) << "the tone's own: " << own;
  }
}

// A setting that moves its effect's latency, switched and switched back
// while a 220 Hz tone of 0.5 plays through it: the path moves with no step
// beyond the largest the effect gives held at either setting.
TEST(CoreTransitions, ASettingThatMovesTheLatencyGlidesWhileItSounds) {
  testsupport::TempDir dir;
  const std::string tone = core_rig::write_signal(dir.file("tone.wav"), 5 * kSecond, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * kPi * 220.0 * static_cast<double>(i) / 48000.0);
  });
  const struct {
    const char* what;
    const char* type;
    const char* param;
    double from, to;
    bool racked = false;  // the device in an effect rack's chain
  } rows[] = {
      {"Clipper oversampling 2x to 4x", "zelvo.clipper", "oversample", 1, 2},
      {"Clipper oversampling 1x to 4x", "zelvo.clipper", "oversample", 0, 2},
      {"Heat oversampling 2x to 4x", "zelvo.heat", "oversample", 1, 2},
      {"Flanger through-zero on", "zelvo.flanger", "throughZero", 0, 1},
      {"Grain mode to spectral", "zelvo.grain", "mode", 0, 1},
      {"Clipper oversampling 1x to 4x in a rack", "zelvo.clipper", "oversample", 0, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto run = [&](double first, double second) {
      Live live;
      const json device = {{"type", row.type}, {"params", {{row.param, first}}}};
      const json slot =
          row.racked ? json{{"type", "zelvo.fxrack"},
                            {"rack", {{"kind", "effect"},
                                      {"chains", {{"a", {{"id", "a"}, {"devices", {{"d", device}}}, {"deviceOrder", {"d"}}}}}}}}}
                     : device;
      live.project = project(tone, {{"a", clip(0, 9600)}}, {{"x", slot}});
      auto set = [&](double v) {
        return [&row, v](json& p) {
          json& x = p["mixer"]["inserts"]["i"]["slots"]["x"];
          (row.racked ? x["rack"]["chains"]["a"]["devices"]["d"] : x)["params"][row.param] = v;
        };
      };
      return play_with_edits(live, 3 * kSecond, {{kSecond, set(second)}, {2 * kSecond, set(first)}});
    };
    const auto held_from = run(row.from, row.from), held_to = run(row.to, row.to);
    const float own = std::max(largest_step(held_from, kSecond / 2, 3 * kSecond), largest_step(held_to, kSecond / 2, 3 * kSecond));
    const auto x = run(row.from, row.to);
    EXPECT_LE(largest_step(x, kSecond / 2, 3 * kSecond), 1.2f * own) << "the effect's own, held: " << own;
  }
}

// A channel gets a compensation line from a latent neighbour (a rack
// instrument with a Limiter). Its clip at gain 0.5 on a DC of 0.5 plays
// 0.25 through the neighbour's deletion and any edit after it; and an
// instrument swapped while it sounds fades over 10 ms through the line, as
// on a channel without one.
TEST(CoreTransitions, AChannelsDelayLineKeepsItsClipGainAndItsInstrumentsFade) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 6 * kSecond, [](std::size_t) { return 0.5; });
  const json late = {
      {"generator",
       {{"type", "zelvo.rack"},
        {"rack",
         {{"kind", "instrument"},
          {"chains",
           {{"a",
             {{"id", "a"}, {"instrument", {{"type", "zelvo.triosc"}}}, {"devices", {{"l", {{"type", "zelvo.limiter"}}}}},
              {"deviceOrder", {"l"}}}}}}}}}},
      {"insertId", "i"}};
  {
    SCOPED_TRACE("clip gain");
    Live live;
    json a = clip(0, 9600);
    a["gain"] = 0.5;
    live.project = project(dc, {{"a", a}}, json::object());
    live.project["channels"]["late"] = late;
    const auto x = play_with_edits(live, 4 * kSecond,
                                   {{kSecond, [](json& p) { p["channels"].erase("late"); }},
                                    {2 * kSecond, [](json& p) { p["mixer"]["inserts"]["i"]["pan"] = 0.0001; }},
                                    {3 * kSecond, [](json& p) { p["mixer"]["inserts"]["i"]["pan"] = 0; }}});
    for (std::size_t at : {kSecond / 2, kSecond * 3 / 2, kSecond * 5 / 2, kSecond * 7 / 2})
      EXPECT_NEAR(x[at], 0.25f, 0.002f) << "at " << double(at) / kSecond << " s";
  }
  for (bool with_line : {false, true}) {
    SCOPED_TRACE(with_line ? "instrument swapped behind a delay line" : "instrument swapped");
    Live live;
    live.project = project(dc, {{"a", clip(0, 9600)}}, json::object());
    if (with_line) live.project["channels"]["late"] = late;
    const auto x = play_with_edits(live, 2 * kSecond, {{kSecond, [](json& p) {
                                                          p["channels"]["c"]["generator"] = {{"type", "zelvo.sampler"},
                                                                                             {"sampleId", "s"}};
                                                        }}});
    EXPECT_NEAR(x[kSecond - 1], 0.5f, 0.001f);
    EXPECT_LE(peak(x, kSecond, 2 * kSecond), 0.505f);
    EXPECT_LE(largest_step(x, kSecond / 2, 2 * kSecond), 0.01f);
  }
}

// A rack chain [reverb with a 6 s decay, utility] fed a 0.1 s burst, in an
// effect rack or on a drum pad: an EQ added after the reverb at 1 s, the
// utility moved before it, taken out or swapped for an EQ, and the tail
// rings on as in the rack left alone (each 50 ms window of the next second
// within 1% of it).
TEST(CoreTransitions, EditingARackChainKeepsTheDevicesThatStayRinging) {
  testsupport::TempDir dir;
  const std::string burst = core_rig::write_signal(dir.file("burst.wav"), 4 * kSecond, [](std::size_t i) {
    return i < kSecond / 10 ? 0.5 * std::sin(2.0 * kPi * 330.0 * static_cast<double>(i) / 48000.0) : 0.0;
  });
  const json reverb = {{"type", "zelvo.reverb"}, {"params", {{"decay", 6}}}};
  const json chain = {{"id", "a"}, {"devices", {{"r", reverb}, {"u", {{"type", "zelvo.utility"}}}}}, {"deviceOrder", {"r", "u"}}};
  const struct {
    const char* what;
    std::function<void(json&)> make;
    std::function<json&(json&)> chain_of;
  } places[] = {
      {"an effect rack",
       [&](json& p) {
         p["mixer"]["inserts"]["i"]["slots"] = {
             {"x", {{"type", "zelvo.fxrack"}, {"rack", {{"kind", "effect"}, {"chains", {{"a", chain}}}}}, {"mix", 1}}}};
         p["mixer"]["inserts"]["i"]["slotOrder"] = {"x"};
       },
       [](json& p) -> json& { return p["mixer"]["inserts"]["i"]["slots"]["x"]["rack"]["chains"]["a"]; }},
      {"a drum pad",
       [&](json& p) {
         json pad = chain;
         pad["instrument"] = {{"type", "zelvo.triosc"}, {"params", {{"release", 0.01}}}};
         p["channels"]["c"]["generator"] = {{"type", "zelvo.drumrack"}, {"rack", {{"kind", "drum"}, {"chains", {{"a", pad}}}}}};
         p["patterns"] = {{"p", {{"notes", {{"c", {{"n", {{"tick", 0}, {"dur", 192}, {"key", 60}, {"vel", 1}}}}}}}}}};
         p["playlist"]["tracks"] = {{"t", json::object()}};
         p["playlist"]["clips"] = {{"k", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 7680}, {"patternId", "p"}}}};
       },
       [](json& p) -> json& { return p["channels"]["c"]["generator"]["rack"]["chains"]["a"]; }},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    const auto& chain_of = place.chain_of;
    const struct {
      const char* what;
      std::function<void(json&)> edit;
    } rows[] = {
        {"an EQ added after the reverb",
         [&](json& p) {
           chain_of(p)["devices"]["e"] = {{"type", "zelvo.eq"}};
           chain_of(p)["deviceOrder"] = {"r", "e", "u"};
         }},
        {"the utility moved before the reverb", [&](json& p) { chain_of(p)["deviceOrder"] = {"u", "r"}; }},
        {"the utility taken out",
         [&](json& p) {
           chain_of(p)["devices"].erase("u");
           chain_of(p)["deviceOrder"] = {"r"};
         }},
        {"the utility swapped for an EQ", [&](json& p) { chain_of(p)["devices"]["u"] = {{"type", "zelvo.eq"}}; }},
    };
    auto run = [&](const std::function<void(json&)>* edit) {
      Live live;
      live.project = project(burst, {{"a", clip(0, 7680)}}, json::object());
      place.make(live.project);
      std::vector<std::pair<std::size_t, std::function<void(json&)>>> edits;
      if (edit) edits.emplace_back(kSecond, *edit);
      return play_with_edits(live, 2 * kSecond + kSecond / 10, edits);
    };
    const auto alone = run(nullptr);
    ASSERT_GT(peak(alone, 2 * kSecond - 2400, 2 * kSecond), 0.01f) << "a tail to hear";
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      const auto edited = run(&row.edit);
      ASSERT_EQ(edited.size(), alone.size());
      double worst = 1.0;
      std::size_t at = 0;
      for (std::size_t i = kSecond; i + 2400 <= 2 * kSecond; i += 2400) {
        const double ratio = rms_of(edited, i, i + 2400) / rms_of(alone, i, i + 2400);
        if (std::fabs(ratio - 1.0) > std::fabs(worst - 1.0) || at == 0) {
          worst = ratio;
          at = i;
        }
      }
      EXPECT_NEAR(worst, 1.0, 0.01) << "RMS against the rack left alone, 50 ms from " << double(at) / kSecond << " s";
    }
  }
}

// An effect rack of two chains, [utility] and [reverb with a 6 s decay], fed
// a 0.1 s burst: a latent device added to the utility's chain at 1 s, or one
// taken out of it, moves the rack's latency, and the reverb rings on as in
// the rack left alone, only as much later as the glide to the new latency
// has come (each 50 ms window of the next second within 3% of it: a window
// read a few frames off its glide differs by about 2%); so does the reverb
// when the latent device goes after it in its own chain.
TEST(CoreTransitions, ALatentDeviceEditedInOneRackChainLeavesTheOthersRinging) {
  testsupport::TempDir dir;
  const std::string burst = core_rig::write_signal(dir.file("burst.wav"), 4 * kSecond, [](std::size_t i) {
    return i < kSecond / 10 ? 0.5 * std::sin(2.0 * kPi * 330.0 * static_cast<double>(i) / 48000.0) : 0.0;
  });
  const json reverb = {{"type", "zelvo.reverb"}, {"params", {{"decay", 6}}}};
  const json utility = {{"type", "zelvo.utility"}};
  const json limiter = {{"type", "zelvo.limiter"}};
  // Chain "a" holds `a` (id, device pairs in order), chain "b" [reverb].
  auto slots = [&](std::initializer_list<std::pair<const char*, json>> a, bool limited_reverb = false) {
    json chain_a = {{"id", "a"}, {"volume", 0.5}, {"devices", json::object()}, {"deviceOrder", json::array()}};
    for (const auto& [id, d] : a) {
      chain_a["devices"][id] = d;
      chain_a["deviceOrder"].push_back(id);
    }
    json chain_b = {{"id", "b"}, {"devices", {{"r", reverb}}}, {"deviceOrder", {"r"}}};
    if (limited_reverb) {
      chain_b["devices"]["l"] = limiter;
      chain_b["deviceOrder"].push_back("l");
    }
    return json{{"x", {{"type", "zelvo.fxrack"}, {"rack", {{"kind", "effect"}, {"chains", {{"a", chain_a}, {"b", chain_b}}}}}}}};
  };
  const json plain = slots({{"u", utility}});
  const struct {
    const char* what;
    json before, after;
  } rows[] = {
      {"a Limiter added to the other chain", plain, slots({{"l", limiter}, {"u", utility}})},
      {"a Tune added to the other chain", plain, slots({{"t", {{"type", "zelvo.pitch"}}}, {"u", utility}})},
      {"a Clipper 4x added to the other chain", plain,
       slots({{"c", {{"type", "zelvo.clipper"}, {"params", {{"oversample", 2}}}}}, {"u", utility}})},
      {"a Limiter taken out of the other chain", slots({{"l", limiter}, {"u", utility}}), plain},
      {"a Limiter added after the reverb", plain, slots({{"u", utility}}, true)},
  };
  auto run = [&](const json& before, const json* after) {
    Live live;
    live.project = project(burst, {{"a", clip(0, 7680)}}, before);
    std::vector<std::pair<std::size_t, std::function<void(json&)>>> edits;
    if (after)
      edits.emplace_back(kSecond, [after](json& p) { p["mixer"]["inserts"]["i"]["slots"] = *after; });
    return play_with_edits(live, 2 * kSecond + kSecond / 10, edits);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto alone = run(row.before, nullptr);
    ASSERT_GT(peak(alone, 2 * kSecond - 2400, 2 * kSecond), 0.01f) << "a tail to hear";
    const auto edited = run(row.before, &row.after);
    ASSERT_EQ(edited.size(), alone.size());
    // The rack's latency moves: the tail rings on that much later (or
    // sooner), found where it matches the rack left alone best.
    long lag = 0;
    double best = -1.0;
    for (long k = -2048; k <= 2048; ++k) {
      double sum = 0.0;
      for (std::size_t i = 3 * kSecond / 2; i < 2 * kSecond; ++i) sum += double(edited[i]) * alone[std::size_t(long(i) - k)];
      if (sum > best) best = sum, lag = k;
    }
    // It glides there at the compensation lines' pace.
    const double glide = std::min(64.0 * std::fabs(double(lag)), 24000.0);
    double worst = 1.0;
    std::size_t at = 0;
    for (std::size_t i = kSecond; i + 2400 <= 2 * kSecond; i += 2400) {
      const double done = std::clamp((double(i) + 1200.0 - double(kSecond)) / std::max(glide, 1.0), 0.0, 1.0);
      const auto j = std::size_t(std::lround(double(i) - done * double(lag)));
      const double ratio = rms_of(edited, i, i + 2400) / rms_of(alone, j, j + 2400);
      if (std::fabs(ratio - 1.0) > std::fabs(worst - 1.0) || at == 0) {
        worst = ratio;
        at = i;
      }
    }
    EXPECT_NEAR(worst, 1.0, 0.03) << "RMS against the rack left alone, 50 ms from " << double(at) / kSecond
                                  << " s (the tail " << lag << " frames later)";
  }
}

// An instrument swapped while a DC of 0.5 sounds through a channel's
// compensation line, at any block size and anywhere in a block, to an
// instrument that plays on or one that does not: the old one fades over
// 10 ms, its largest step what the fade gives (0.0017 at most).
TEST(CoreTransitions, AnInstrumentSwappedBehindADelayLineFadesAtAnyBlockSize) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 6 * kSecond, [](std::size_t) { return 0.5; });
  const json late = {{"generator",
                      {{"type", "zelvo.rack"},
                       {"rack",
                        {{"kind", "instrument"},
                         {"chains",
                          {{"a", {{"id", "a"}, {"instrument", {{"type", "zelvo.triosc"}}},
                                  {"devices", {{"l", {{"type", "zelvo.limiter"}}}}}, {"deviceOrder", {"l"}}}}}}}}}},
                     {"insertId", "i"}};
  const json to[] = {{{"type", "zelvo.fm"}}, {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", {{"gain", 0.9}}}}};
  for (std::size_t block : {64u, 1024u})
    for (std::size_t off : {0u, 300u})
      for (const json& generator : to) {
        SCOPED_TRACE(std::to_string(block) + "-frame blocks, the swap " + std::to_string(off) + " frames on, to " +
                     generator["type"].get<std::string>());
        Live live;
        live.project = project(dc, {{"a", clip(0, 9600)}}, json::object());
        live.project["channels"]["late"] = late;
        live.build(true);
        live.rig.render(512, block);
        live.rig.core->play();
        auto x = live.rig.render(kSecond + off, block).left;
        live.project["channels"]["c"]["generator"] = generator;
        live.build(false);
        const auto rest = live.rig.render(kSecond, block).left;
        x.insert(x.end(), rest.begin(), rest.end());
        EXPECT_NEAR(x[kSecond - 1], 0.5f, 0.001f);
        EXPECT_LE(largest_step(x, kSecond / 2, x.size()), 0.0025f);
      }
}

// A silent track whose effects are automated sleeps through the ramp, in
// slots or in an effect rack alike: EQ, compressor and chorus with the
// compressor's threshold ramped over the song. Counted in sub-blocks the
// track spends asleep over 2 s.
TEST(CoreTransitions, ASilentTrackSleepsThroughAutomationInsideARack) {
  const json eq = {{"type", "zelvo.eq"}}, comp = {{"type", "zelvo.comp"}}, chorus = {{"type", "zelvo.chorus"}};
  const json rack = {{"kind", "effect"},
                     {"chains",
                      {{"a", {{"id", "a"}, {"devices", {{"e", eq}, {"c", comp}, {"h", chorus}}}, {"deviceOrder", {"e", "c", "h"}}}}}}};
  const struct {
    const char* what;
    json slots;
    std::string target;
  } rows[] = {
      {"in slots", {{"e", eq}, {"c", comp}, {"h", chorus}}, "insert/i/slot/c/threshold"},
      {"in an effect rack", {{"r", {{"type", "zelvo.fxrack"}, {"rack", rack}}}}, "insert/i/slot/r/rack/a/dev/c/threshold"},
  };
  testsupport::TempDir dir;
  const std::string silence = core_rig::write_signal(dir.file("silence.wav"), kSecond, [](std::size_t) { return 0.0; });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Live live;
    live.project = project(silence, json::object(), row.slots);
    live.project["automations"]["g"] = {{"target", row.target},
                                        {"points", {{"a", {{"tick", 0}, {"value", 0.9}}}, {"b", {{"tick", 7680}, {"value", 0.2}}}}}};
    live.project["playlist"]["clips"]["g"] = {{"kind", "automation"}, {"start", 0}, {"length", 7680}, {"automationId", "g"}};
    live.build(true);
    live.play(512);
    live.rig.core->play();
    const engine::program::Program& p = live.rig.core->program();
    std::uint32_t track = engine::program::kNone;
    for (const auto& ins : p.inserts)
      if (!ins.to_master) track = ins.slot;
    ASSERT_NE(track, engine::program::kNone);
    std::size_t asleep = 0;
    for (std::size_t block = 0; block < 2 * kSecond / 32; ++block) {
      live.play(32);
      if (live.rig.core->insert_state(track).asleep) ++asleep;
    }
    // Awake for its first half second of silence, asleep after.
    EXPECT_GE(asleep, 3 * kSecond / 2 / 32 - 2);
  }
}

}  // namespace core_transitions_test
