// A range render equals the same stretch of the whole song: every stock
// instrument and effect, met by a range in a note's attack, its sustain,
// its release, after its end, on a note-on and inside a fade, with the
// tempo held and on a curve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/catalog.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace render_ranges_test {

using dsp::PluginDescriptor;
using engine::protocol::RangeScope;
using engine::protocol::SongScope;
using nlohmann::json;
using render_support::render_left;
using render_support::write_signal;

constexpr double kRate = 48000.0;
constexpr double kSongTicks = 15360.0;  // 4 bars

// How a range is held to the song.
enum class Match {
  Exact,  // frame by frame, past the range's start ramp
  Level,  // by the level of each 50 ms, where the voices' own phases run free
  Pitch,  // by the pitch of each 50 ms, and its level
};

// The frequency of a steady tone over [from, from + n), by its rising zero
// crossings; 0 for fewer than two.
double frequency(const std::vector<float>& v, std::size_t from, std::size_t n) {
  double first = -1.0, last = -1.0;
  int count = 0;
  for (std::size_t i = from + 1; i < from + n && i < v.size(); ++i)
    if (v[i - 1] < 0.0f && v[i] >= 0.0f) {
      const double at = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
      if (first < 0.0) first = at;
      last = at;
      ++count;
    }
  return count >= 2 ? kRate * (count - 1) / (last - first) : 0.0;
}

struct Row {
  std::string what;
  json device;          // an instrument's generator, or an effect's slot
  bool effect = false;  // an effect on the master over a sine clip
  Match match = Match::Level;
  double settle = 0.0;  // seconds an effect holds of what it was fed before the landing
  bool on_curve = true;  // also under the tempo curve
  json channel = json::object();  // set on the instrument's channel (mono, glide, pitch)
  json notes = nullptr;           // the notes it plays, when not the ones below
  std::vector<double> at = {};    // landings beside the ones below
  json automation = nullptr;      // a target and points automated over the song, beside the fade
};

// A 0.5 sine of 441 Hz: 48000 / 441 frames a period, so a sampler at its
// root key reads it exactly.
double sine(std::size_t i) { return 0.5 * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i) / kRate); }

// The notes every instrument plays: a long note (held over the first
// landings, let go at 2.5 s), a short hit at 1 s, a note at 4 s and a hit at 6 s.
json notes() {
  return {{"a", {{"tick", 0}, {"dur", 4800}, {"key", 60}, {"vel", 1}}},
          {"b", {{"tick", 1920}, {"dur", 240}, {"key", 64}, {"vel", 0.8}}},
          {"c", {{"tick", 7680}, {"dur", 1920}, {"key", 55}, {"vel", 0.9}}},
          {"d", {{"tick", 11520}, {"dur", 120}, {"key", 60}, {"vel", 1}}}};
}

// The long note and the short hit alone, for a pitch one voice at a time
// shows and for mono lines.
json two_notes() {
  json n = notes();
  n.erase("c");
  n.erase("d");
  return n;
}

// The notes without the hit over the long note, one at a time.
json apart() {
  json n = notes();
  n.erase("b");
  return n;
}

// The landings: in the long note's attack, in its sustain, in its release,
// after its end, on a note-on, inside the hit's ring and inside a fade.
const double kLandings[] = {480, 3840, 5280, 7200, 7680, 11760, 12480};

// The SFZ files beside the tone, each a sample of its own name.
const char* const kSfz[] = {"tone", "robin", "release", "hat", "oneshot", "sustain"};

json project(const Row& row, const std::string& tone, bool curve) {
  const std::string folder = tone.substr(0, tone.size() - 8);
  json samples = {{"s", {{"path", tone}}}, {"m", {{"path", folder + "tone.sfz"}}}};
  for (const char* f : kSfz) samples[f] = {{"path", folder + f + ".sfz"}};
  json p = {{"transport", {{"bpm", 120}}},
            {"samples", samples},
            {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
            {"channels", json::object()},
            {"patterns", json::object()},
            {"playlist", {{"clips", json::object()}}}};
  if (row.effect) {
    // A sine clip with fades, a gap, and a second clip; the effect on the master.
    p["channels"]["c"] = {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}};
    p["playlist"]["clips"]["a"] = {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 5760}, {"fadeIn", 960}};
    p["playlist"]["clips"]["b"] = {{"kind", "audio"},   {"channelId", "c"}, {"start", 7680},
                                   {"length", 7680},    {"offset", 7680},   {"fadeOut", 3840}};
    p["mixer"]["inserts"]["m"]["slots"] = {{"x", row.device}};
    p["mixer"]["inserts"]["m"]["slotOrder"] = {"x"};
  } else if (row.device.value("type", "") == "zelvo.audioclip") {
    p["channels"]["k"] = {{"generator", row.device}, {"volume", 1}, {"insertId", "m"}};
    p["playlist"]["clips"]["a"] = {{"kind", "audio"},   {"channelId", "k"}, {"start", 0},
                                   {"length", 7200},    {"fadeIn", 960},    {"fadeOut", 1920}};
    p["playlist"]["clips"]["b"] = {{"kind", "audio"}, {"channelId", "k"}, {"start", 7680}, {"length", 7680}, {"offset", 960}};
  } else {
    p["channels"]["k"] = {{"generator", row.device}, {"volume", 1}, {"insertId", "m"}};
    p["channels"]["k"].update(row.channel);
    p["patterns"]["p"] = {{"length", kSongTicks}, {"notes", {{"k", row.notes.is_null() ? notes() : row.notes}}}};
    p["playlist"]["clips"]["n"] = {{"kind", "pattern"}, {"start", 0}, {"length", kSongTicks}, {"patternId", "p"}};
    // A fade as the channel's volume falls over the last bar.
    p["automations"]["v"] = {{"target", "channel/k/volume"},
                             {"points", {{"a", {{"tick", 11520}, {"value", 0.8}}}, {"b", {{"tick", 15360}, {"value", 0}}}}}};
    p["playlist"]["clips"]["v"] = {{"kind", "automation"}, {"start", 0}, {"length", kSongTicks}, {"automationId", "v"}};
    if (!row.automation.is_null()) {
      p["automations"]["x"] = row.automation;
      p["playlist"]["clips"]["x"] = {{"kind", "automation"}, {"start", 0}, {"length", kSongTicks}, {"automationId", "x"}};
    }
  }
  if (curve) {
    auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
    p["automations"]["t"] = {{"target", "transport/bpm"},
                             {"points",
                              {{"a", {{"tick", 0}, {"value", value(120)}, {"tension", 0.4}}},
                               {"b", {{"tick", kSongTicks}, {"value", value(80)}}}}}};
    p["playlist"]["clips"]["t"] = {{"kind", "automation"}, {"start", 0}, {"length", kSongTicks}, {"automationId", "t"}};
  }
  return p;
}

double window_rms(const std::vector<float>& v, std::size_t from, std::size_t n) {
  return render_support::rms(v, from, from + n);
}

// Where the range differs from the song's stretch from frame `offset` on,
// past `skip` frames: a sentence, or empty where it holds. Under a tempo
// curve the range's frames fall between the song's, so it is held by level.
std::string compare(Match match, const std::vector<float>& song, const std::vector<float>& range, std::size_t offset,
                    std::size_t skip) {
  char text[200];
  const std::size_t n = std::min(range.size(), song.size() - std::min(song.size(), offset));
  if (match == Match::Exact) {
    float worst = 0.0f;
    std::size_t at = 0;
    for (std::size_t i = skip; i < n; ++i)
      if (const float d = std::fabs(range[i] - song[offset + i]); d > worst) {
        worst = d;
        at = i;
      }
    if (worst <= 1e-3f) return {};
    std::snprintf(text, sizeof text, "off the song by %.4f at %.3f s into the range", worst, at / kRate);
    return text;
  }
  if (match == Match::Pitch) {
    double worst = 0.0, at = 0.0;
    for (std::size_t w = skip; w + 2400 <= n; w += 2400) {
      // Below -50 dBFS, where a tail dies away, its level is what counts.
      if (window_rms(range, w, 2400) < 0.003 || window_rms(song, offset + w, 2400) < 0.003) continue;
      const double a = frequency(range, w, 2400), b = frequency(song, offset + w, 2400);
      if (!(a > 0.0 && b > 0.0)) continue;
      if (const double cents = std::fabs(1200.0 * std::log2(a / b)); cents > worst) worst = cents, at = w / kRate;
    }
    if (worst > 5.0) {
      std::snprintf(text, sizeof text, "%.1f cents off the song at %.3f s into the range", worst, at);
      return text;
    }
    return compare(Match::Level, song, range, offset, skip);
  }
  // 50 ms: notes of free phases beat a few times in it. Below -50 dBFS a
  // window counts as silence.
  constexpr std::size_t kWindow = 2400;
  constexpr double kFloor = 0.003;
  double worst = 0.0, at = 0.0, got = 0.0, want = 0.0;
  for (std::size_t w = skip; w + kWindow <= n; w += kWindow) {
    const double a = window_rms(range, w, kWindow), b = window_rms(song, offset + w, kWindow);
    const double db = std::fabs(20.0 * std::log10(std::max(a, kFloor) / std::max(b, kFloor)));
    if (db > worst) worst = db, at = w / kRate, got = a, want = b;
  }
  if (worst <= 1.5) return {};
  std::snprintf(text, sizeof text, "%.2f dB off the song at %.3f s into the range (rms %.4f where the song has %.4f)",
                worst, at, got, want);
  return text;
}

json params(const char* type, json values = json::object()) { return {{"type", type}, {"params", values}}; }

TEST(RenderRanges, ARangeHoldsTheSongsStretchForEveryDeviceAndLanding) {
  testsupport::TempDir dir;
  const std::string tone = write_signal(dir, "tone.wav", 240000, sine);
  std::ofstream(dir.file("tone.sfz")) << "<region> sample=tone.wav pitch_keycenter=60 ampeg_release=0.8\n";
  const json sampler = {{"type", "zelvo.sampler"}, {"sampleId", "s"}};
  json held_sampler = sampler;
  held_sampler["params"] = {{"oneShot", 0}, {"ampAttack", 800}, {"ampRelease", 1500}};
  const json multi = {{"type", "zelvo.multisampler"}, {"sampleId", "m"}};
  auto slot = [](const char* type, json values = json::object()) {
    return json{{"type", type}, {"params", values}};
  };
  auto chain = [](const char* id, const json& instrument, json extra = json::object()) {
    json c = {{"id", id}, {"instrument", instrument}};
    c.update(extra);
    return c;
  };
  std::ofstream(dir.file("robin.sfz")) << "<group> pitch_keycenter=60 loop_mode=one_shot seq_length=2\n"
                                          "<region> sample=tone.wav seq_position=1\n"
                                          "<region> sample=tone.wav seq_position=2 volume=-9\n";
  std::ofstream(dir.file("release.sfz")) << "<region> sample=tone.wav pitch_keycenter=60 ampeg_release=0.05\n"
                                            "<region> sample=tone.wav pitch_keycenter=60 trigger=release end=96000\n";
  // An open hat on key 60 that the closed hat on key 64 cuts.
  std::ofstream(dir.file("hat.sfz")) << "<region> sample=tone.wav key=60 group=1 off_by=2 loop_mode=one_shot\n"
                                        "<region> sample=tone.wav key=64 pitch_keycenter=60 group=2 "
                                        "loop_mode=one_shot end=9600\n";
  std::ofstream(dir.file("oneshot.sfz")) << "<region> sample=tone.wav key=60 loop_mode=one_shot end=96000\n";
  // A loop over 0.25-0.75 s while the key is held; let go, the sample plays
  // on past the loop's end through a long release.
  std::ofstream(dir.file("sustain.sfz")) << "<region> sample=tone.wav pitch_keycenter=60 loop_mode=loop_sustain "
                                            "loop_start=12000 loop_end=36000 ampeg_release=1.5\n";
  const json steady = {{"drift", 0}, {"unisonDetune", 0}};
  json slow = steady;
  slow.update({{"ampAttack", 800}, {"ampRelease", 1500}});
  // One sine oscillator, whose pitch its zero crossings show.
  json tri_sine = steady;
  tri_sine.update({{"osc1Shape", 0}, {"osc2Level", 0}, {"osc3Level", 0}});
  json tremolo = steady;
  tremolo.update({{"lfo1Dest", 2}, {"lfo1Amount", 1}, {"lfo1Sync", 1}, {"lfo1Division", 10}, {"lfo1Retrig", 1}});
  json free_tremolo = steady;
  free_tremolo.update({{"lfo1Dest", 2}, {"lfo1Amount", 1}, {"lfo1Rate", 3}});
  // FM's first operator alone, held.
  auto fm_sine = [](const json& more) {
    json v = {{"algorithm", 7}, {"op2Level", 0}, {"op3Level", 0}, {"op4Level", 0}, {"op1Sustain", 1}};
    v.update(more);
    return params("zelvo.fm", v);
  };
  const json mono_glide = {{"poly", {{"mono", true}, {"glideMs", 50}}}};
  const json mono_long_glide = {{"poly", {{"mono", true}, {"glideMs", 300}}}};
  const json mono = {{"poly", {{"mono", true}}}};
  // A low one-shot let go, then a high one that starts the line afresh and
  // is over at 3.5 s while the low one would ring to 10 s.
  const json after_let_go = {{"a", {{"tick", 0}, {"dur", 960}, {"key", 48}, {"vel", 1}}},
                             {"b", {{"tick", 1920}, {"dur", 960}, {"key", 72}, {"vel", 1}}}};
  // A slide held from 1 s to 3 s out of a note let go at 1.875 s.
  const json slide = {{"a", {{"tick", 0}, {"dur", 3600}, {"key", 48}, {"vel", 1}}},
                      {"b", {{"tick", 1920}, {"dur", 3840}, {"key", 55}, {"vel", 1}, {"slide", true}}}};
  // Ten slices of half a second from key 55 on.
  json slices = json::array();
  for (int k = 0; k < 10; ++k) slices.push_back({{"id", "s" + std::to_string(k)}, {"sec", 0.5 * k}});
  auto slicer = [&](json values, json list) {
    return json{{"type", "zelvo.slicer"}, {"sampleId", "s"}, {"slices", list}, {"params", values}};
  };
  json pitched_slices = slices;
  pitched_slices[5]["pitch"] = 12;
  // The channel's pitch moved from 0 to +12 at 1 s, in a step or a ramp
  // over half a second, under the long note: the note keeps the pitch it
  // began at, the notes after take the new one.
  auto channel_pitch = [](double to) {
    return json{{"target", "channel/k/pitch"},
                {"points", {{"a", {{"tick", 0}, {"value", 0.5}}}, {"b", {{"tick", 1920}, {"value", 0.5}}},
                            {"c", {{"tick", to}, {"value", 0.75}}}, {"d", {{"tick", kSongTicks}, {"value", 0.75}}}}}};
  };
  // A looped sampler on a 2 s loop held over the song, whose end the song
  // moves to 1.2 s after the note wrapped, in a step at 2.5 s or over the
  // second after: met later, the note reads where the song's read went as
  // the end moved.
  json looped_sampler = sampler;
  looped_sampler["params"] = {{"oneShot", 0}, {"loop", 1}, {"end", 0.4}};
  const json held_over_song = {{"a", {{"tick", 0}, {"dur", 15000}, {"key", 60}, {"vel", 1}}}};
  auto loop_end = [](double from, double to) {
    return json{{"target", "channel/k/gen/end"},
                {"points", {{"a", {{"tick", 0}, {"value", 0.4}}}, {"b", {{"tick", from}, {"value", 0.4}}},
                            {"c", {{"tick", to}, {"value", 0.24}}}, {"d", {{"tick", kSongTicks}, {"value", 0.24}}}}}};
  };
  std::vector<Row> rows = {
      // Instruments: the notes above on their stock patches, and on patches
      // that give each landing an attack and a release to meet.
      {"a one-shot sampler", sampler, false, Match::Exact},
      {"a held sampler with an attack and a release", held_sampler, false, Match::Exact},
      {"a multisampler", multi, false, Match::Exact},
      {"an instrument rack's sampler",
       {{"type", "zelvo.rack"}, {"rack", {{"kind", "instrument"}, {"chains", {{"a", chain("a", held_sampler)}}}}}},
       false,
       Match::Exact},
      // A clip after a clip faded out comes in over the channel's gain ramp.
      {"an audio clip", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}, false, Match::Level, 0.0, false},
      // The synths without their random drift, which is each voice's own.
      {"TriOsc", params("zelvo.triosc", steady)},
      {"TriOsc with a slow attack and a long release", params("zelvo.triosc", slow)},
      {"Wave", params("zelvo.wavetable", {{"unison", 1}})},
      {"Wave's unison", params("zelvo.wavetable")},
      {"the 808", params("zelvo.kick808", {{"decay", 1500}})},
      {"the 808 gated", params("zelvo.kick808", {{"decay", 3000}, {"gate", 1}})},
      {"DrumSynth", params("zelvo.drumsynth", {{"voice", 8}, {"decay", 3000}})},
      {"FM", params("zelvo.fm")},
      {"FM's vibrato", fm_sine({{"vibrato", 50}, {"vibratoRate", 5}}), false, Match::Pitch, 0.0, true, json::object(),
       apart(), {2112, 2400}},
      {"FM's slow vibrato", fm_sine({{"vibrato", 100}, {"vibratoRate", 0.7}}), false, Match::Pitch, 0.0, true,
       json::object(), apart()},
      {"TriOsc's synced, retriggered tremolo", params("zelvo.triosc", tremolo)},
      {"TriOsc's free tremolo", params("zelvo.triosc", free_tremolo)},
      // Mono lines: the long note under a short one, met just after the
      // short one was let go too.
      {"TriOsc mono", params("zelvo.triosc", tri_sine), false, Match::Pitch, 0.0, true, mono, two_notes(), {2400}},
      {"TriOsc mono with a glide", params("zelvo.triosc", tri_sine), false, Match::Pitch, 0.0, true, mono_glide,
       two_notes(), {2400}},
      {"TriOsc mono with a long glide", params("zelvo.triosc", tri_sine), false, Match::Pitch, 0.0, true,
       mono_long_glide, two_notes(), {2040, 2400}},
      {"FM mono with a glide", fm_sine(json::object()), false, Match::Pitch, 0.0, true, mono_glide, two_notes(), {2400}},
      {"Wave mono with a glide", params("zelvo.wavetable", {{"unison", 1}}), false, Match::Level, 0.0, true,
       mono_glide, two_notes(), {2400}},
      {"a sampler mono with a glide", held_sampler, false, Match::Pitch, 0.0, true, mono_glide, two_notes(), {2400}},
      {"a one-shot sampler mono with a glide, a note after the line was let go", sampler, false, Match::Exact, 0.0,
       true, mono_glide, after_let_go, {8640}},
      {"a TriOsc slide", params("zelvo.triosc", tri_sine), false, Match::Pitch, 0.0, true, json::object(), slide},
      // SFZ features: round robins, release samples, a group cut by
      // another (alone and in a drum-rack pad), a one-shot on a channel
      // pitched down.
      {"a multisampler's round robin", {{"type", "zelvo.multisampler"}, {"sampleId", "robin"}}, false, Match::Exact},
      {"a multisampler's release samples", {{"type", "zelvo.multisampler"}, {"sampleId", "release"}}, false,
       Match::Exact, 0.0, true, json::object(), nullptr, {2400, 2880}},
      {"a multisampler's open hat cut by its closed hat", {{"type", "zelvo.multisampler"}, {"sampleId", "hat"}},
       false, Match::Exact},
      {"a drum-rack pad's hats",
       {{"type", "zelvo.drumrack"},
        {"rack", {{"kind", "drum"},
                  {"chains", {{"a", chain("a", {{"type", "zelvo.multisampler"}, {"sampleId", "hat"}},
                                          {{"zone", {{"keyLo", 55}, {"keyHi", 64}}}})}}}}}},
       false, Match::Exact},
      {"a multisampler one-shot on a channel pitched down", {{"type", "zelvo.multisampler"}, {"sampleId", "oneshot"}},
       false, Match::Exact, 0.0, true, {{"pitch", -24}}, nullptr, {15000}},
      // Met in the hit's release, and just after the long note was let go.
      {"a multisampler's sustain loop let go", {{"type", "zelvo.multisampler"}, {"sampleId", "sustain"}}, false,
       Match::Exact, 0.0, true, json::object(), nullptr, {2400, 4812, 4900}},
      // Channel pitch moved under a held note.
      {"TriOsc under a channel pitch step", params("zelvo.triosc", tri_sine), false, Match::Pitch, 0.0, true,
       json::object(), apart(), {2400}, channel_pitch(1920)},
      {"TriOsc under a channel pitch ramp", params("zelvo.triosc", tri_sine), false, Match::Pitch, 0.0, true,
       json::object(), apart(), {2400}, channel_pitch(2880)},
      {"a held sampler under a channel pitch step", held_sampler, false, Match::Exact, 0.0, true, json::object(),
       apart(), {2400}, channel_pitch(1920)},
      // A loop's end moved under a note that had wrapped.
      {"a looped sampler whose end moved after it wrapped", looped_sampler, false, Match::Exact, 0.0, true,
       json::object(), held_over_song, {5760, 6720}, loop_end(4800, 4801)},
      {"a looped sampler whose end ramped after it wrapped", looped_sampler, false, Match::Exact, 0.0, true,
       json::object(), held_over_song, {5760, 6720}, loop_end(4800, 6720)},
      // The Slicer: slices that play on past their notes, held slices
      // with an attack and a release, a slice of its own pitch.
      {"the Slicer", slicer({{"baseKey", 55}, {"playTo", 1}}, slices), false, Match::Exact},
      {"the Slicer gated", slicer({{"baseKey", 55}, {"trigger", 1}, {"attack", 400}, {"release", 1500}}, slices),
       false, Match::Exact},
      {"the Slicer's pitched slice", slicer({{"baseKey", 55}, {"playTo", 1}}, pitched_slices), false, Match::Exact},
      {"a drum rack",
       {{"type", "zelvo.drumrack"},
        {"rack", {{"kind", "drum"}, {"chains", {{"a", chain("a", sampler, {{"zone", {{"keyLo", 60}, {"keyHi", 60}}}})},
                                                {"b", chain("b", sampler, {{"zone", {{"keyLo", 64}, {"keyHi", 64}}}})},
                                                {"c", chain("c", sampler, {{"zone", {{"keyLo", 55}, {"keyHi", 55}}}})}}}}}},
       false,
       Match::Exact,
       0.0,
       false},
      // Effects on the master over a sine clip: past what each holds of
      // its input (an echo's, a reverb's tail), as the song.
      {"EQ", slot("zelvo.eq"), true, Match::Exact, 0.05},
      // Auto makeup follows the level of the last seconds, as a tail does.
      {"Comp", slot("zelvo.comp", {{"autoMakeup", 0}}), true, Match::Level, 0.5},
      {"Limiter", slot("zelvo.limiter"), true, Match::Level, 0.5},
      {"Clipper", slot("zelvo.clipper"), true, Match::Exact, 0.05},
      {"Delay", slot("zelvo.delay"), true, Match::Level, 6.0},
      {"Drive", slot("zelvo.drive"), true, Match::Exact, 0.05},
      {"Filter", slot("zelvo.filter"), true, Match::Level, 0.05},
      {"Duck", slot("zelvo.duck"), true, Match::Level, 0.5},
      {"Utility", slot("zelvo.utility"), true, Match::Exact, 0.05},
      {"Analyzer", slot("zelvo.analyzer"), true, Match::Exact, 0.0},
      {"Gate/Time", slot("zelvo.gate"), true, Match::Level, 0.05},
      {"Transient", slot("zelvo.transient"), true, Match::Level, 0.5},
      {"Squash", slot("zelvo.squash"), true, Match::Level, 0.5, false},
      {"Imager", slot("zelvo.imager"), true, Match::Exact, 0.05},
      {"Tune", slot("zelvo.pitch"), true, Match::Level, 0.2},
      {"Heat", slot("zelvo.heat"), true, Match::Level, 0.05},
      {"Grain", slot("zelvo.grain"), true, Match::Level, 6.0},
      {"Glue", slot("zelvo.glue"), true, Match::Level, 0.5},
      {"De-Esser", slot("zelvo.deesser"), true, Match::Level, 0.5},
      // Free-running modulation at its defaults, where the song has it.
      {"Chorus", slot("zelvo.chorus"), true, Match::Level, 0.1},
      {"Phaser", slot("zelvo.phaser"), true, Match::Level, 0.1},
      {"Flanger", slot("zelvo.flanger"), true, Match::Level, 0.1},
      {"Tape Echo", slot("zelvo.tapeecho"), true, Match::Level, 6.0},
      {"Reverb", slot("zelvo.reverb"), true, Match::Level, 6.0},
      {"Filter's free LFO", slot("zelvo.filter", {{"lfoSync", 0}, {"lfoDepth", 0.5}, {"lfoRate", 3}}), true,
       Match::Level, 0.05},
  };
  // Every mono line again inside a one-chain instrument rack.
  for (std::size_t i = 0, plain = rows.size(); i < plain; ++i) {
    if (!rows[i].channel.contains("poly")) continue;
    Row racked = rows[i];
    racked.what += ", inside a rack";
    racked.device = {{"type", "zelvo.rack"},
                     {"rack", {{"kind", "instrument"}, {"chains", {{"a", chain("a", rows[i].device)}}}}}};
    rows.push_back(racked);
  }
  // Every stock instrument has its rows, so that one left out shows here.
  for (const PluginDescriptor& d : dsp::catalog::descriptors())
    if (d.kind == dsp::DeviceKind::Instrument)
      EXPECT_TRUE(std::any_of(std::begin(rows), std::end(rows),
                              [&](const Row& r) { return !r.effect && r.device.value("type", "") == d.id; }))
          << d.id << " has no row";
  for (const Row& row : rows) {
    for (const bool curve : {false, true}) {
      if (curve && !row.on_curve) continue;
      const json p = project(row, tone, curve);
      const auto song = render_left(p, SongScope{}, 0.0);
      ASSERT_FALSE(song.empty());
      EXPECT_GT(*std::max_element(song.begin(), song.end()), 0.05f) << "the song sounds";
      std::vector<double> landings(std::begin(kLandings), std::end(kLandings));
      landings.insert(landings.end(), row.at.begin(), row.at.end());
      for (const double from : landings) {
        const auto range = render_left(p, RangeScope{from, kSongTicks}, 0.0);
        // The range's first frame in the song: the song's frames to its tick.
        std::size_t offset = 0;
        {
          const auto head = render_left(p, RangeScope{0, from}, 0.0);
          offset = head.size();
        }
        ASSERT_LE(offset + range.size(), song.size() + 1) << "from tick " << from;
        // A note met part-way starts over the voice's short ramp.
        const auto skip = static_cast<std::size_t>((0.005 + row.settle) * kRate);
        const std::string off = compare(curve ? Match::Level : row.match, song, range, offset, skip);
        EXPECT_TRUE(off.empty()) << row.what << (curve ? ", on a tempo curve" : "") << ", a range from tick "
                                 << from << ": " << off;
      }
    }
  }
}

// An effect's free-running modulation stands where the song's time puts it,
// not where it stood when the effect was made: a range landing in the
// silence before a sine plays it through each effect, at its defaults, as
// the song does there.
TEST(RenderRanges, AnEffectsFreeModulationStandsWhereTheSongHasIt) {
  testsupport::TempDir dir;
  const std::string tone = write_signal(dir, "tone.wav", 240000, sine);
  const struct {
    const char* what;
    json slot;
  } rows[] = {
      {"Delay", params("zelvo.delay")},
      {"Chorus", params("zelvo.chorus")},
      {"Phaser", params("zelvo.phaser")},
      {"Flanger", params("zelvo.flanger")},
      {"Tape Echo", params("zelvo.tapeecho")},
      {"Reverb", params("zelvo.reverb")},
      {"Reverb's plate", params("zelvo.reverb", {{"mode", 2}})},
      {"Filter's free LFO", params("zelvo.filter", {{"cutoff", 1500}, {"lfoSync", 0}, {"lfoDepth", 0.5}, {"lfoRate", 3}})},
  };
  // A second of the sine, then 11 s of silence, then two seconds more; the
  // range lands at 11 s.
  constexpr double kFrom = 21120, kTo = 26880;
  for (const auto& row : rows) {
    json p = {{"transport", {{"bpm", 120}}},
              {"samples", {{"s", {{"path", tone}}}}},
              {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1},
                                    {"insertId", "m"}}}}},
              {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}, {"slots", {{"x", row.slot}}},
                                                                 {"slotOrder", {"x"}}}}}}}},
              {"playlist", {{"clips",
                             {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 1920}}},
                              {"b", {{"kind", "audio"}, {"channelId", "c"}, {"start", 23040}, {"length", 3840},
                                     {"offset", 960}}}}}}}};
    const auto song = render_left(p, SongScope{}, 0.0);
    const auto range = render_left(p, RangeScope{kFrom, kTo}, 0.0);
    const auto offset = static_cast<std::size_t>(kFrom * 25.0);
    ASSERT_GE(song.size(), offset + range.size()) << row.what;
    float worst = 0.0f;
    std::size_t at = 0;
    for (std::size_t i = 0; i < range.size(); ++i)
      if (const float d = std::fabs(range[i] - song[offset + i]); d > worst) worst = d, at = i;
    EXPECT_LE(worst, 1e-3f) << row.what << ": off the song by " << worst << " at " << at / kRate
                            << " s into the range";
    EXPECT_GT(render_support::rms(song, offset + 48000, offset + 144000), 0.05) << row.what << " sounds";
  }
}

// The frames where `x` rises through 0.2 after at least `gap` frames
// below it: a click's echoes, each to a fraction of a frame by its centre
// of energy.
std::vector<double> clicks(const std::vector<float>& x, std::size_t from, std::size_t gap = 4800) {
  std::vector<double> at;
  std::size_t last = 0;
  for (std::size_t i = from; i < x.size(); ++i) {
    if (!(std::fabs(x[i]) > 0.2f) || (!at.empty() && i < last + gap)) continue;
    double sum = 0.0, weight = 0.0;
    for (std::size_t j = i > 64 ? i - 64 : 0; j < std::min(i + 64, x.size()); ++j) {
      const double e = static_cast<double>(x[j]) * x[j];
      sum += e * static_cast<double>(j);
      weight += e;
    }
    at.push_back(sum / weight);
    last = i;
  }
  return at;
}

// A tempo-synced echo, its modulation at its defaults, comes as long after
// its click in a range as in the song, the tempo held or on a curve.
TEST(RenderRanges, ASyncedEchoFallsWhereTheSongsDoes) {
  testsupport::TempDir dir;
  // A click every 0.75 s, apart from its echo (an eighth: at most 0.375 s).
  const std::string path = write_signal(dir, "clicks.wav", 16 * 48000, [](std::size_t i) {
    return i % 36000 == 100 ? 0.9 : 0.0;
  });
  const struct {
    const char* what;
    json slot;
  } rows[] = {
      {"Delay", params("zelvo.delay", {{"feedback", 0}, {"pingPong", 0}, {"lowCut", 20}, {"highCut", 20000}})},
      {"Tape Echo", params("zelvo.tapeecho", {{"feedback", 0}, {"age", 0}, {"mix", 1}, {"saturation", 0}})},
  };
  const auto project = [&](const json& slot, bool curve) {
    json p = {{"transport", {{"bpm", 120}}},
              {"samples", {{"s", {{"path", path}}}}},
              {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1},
                                    {"insertId", "m"}}}}},
              {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
              {"playlist", {{"clips", {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 23040}}}}}}}};
    if (!slot.is_null()) {
      p["mixer"]["inserts"]["m"]["slots"] = {{"x", slot}};
      p["mixer"]["inserts"]["m"]["slotOrder"] = {"x"};
    }
    if (curve) {
      auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
      p["automations"]["t"] = {{"target", "transport/bpm"},
                               {"points",
                                {{"a", {{"tick", 0}, {"value", value(120)}, {"tension", 0.4}}},
                                 {"b", {{"tick", 23040}, {"value", value(80)}}}}}};
      p["playlist"]["clips"]["t"] = {{"kind", "automation"}, {"start", 0}, {"length", 23040}, {"automationId", "t"}};
    }
    return p;
  };
  // Each echo's lag behind the click before it, past the first second (and
  // the echoes of clicks before a range).
  const auto lags = [](const std::vector<float>& echoes, const std::vector<float>& dry, std::size_t from) {
    const auto e = clicks(echoes, from);
    const auto d = clicks(dry, from > 36000 ? from - 36000 : 0);
    std::vector<double> out;
    for (const double at : e) {
      const auto it = std::upper_bound(d.begin(), d.end(), at);
      if (it != d.begin()) out.push_back(at - *std::prev(it));
    }
    return out;
  };
  for (const bool curve : {false, true}) {
    const json dry = project(nullptr, curve);
    const auto dry_song = render_left(dry, SongScope{}, 0.0);
    for (const auto& row : rows) {
      const json p = project(row.slot, curve);
      const auto song = render_left(p, SongScope{}, 0.0);
      for (const double from : {3840.0, 7680.0}) {
        const std::size_t offset = render_left(p, RangeScope{0, from}, 0.0).size();
        const auto got = lags(render_left(p, RangeScope{from, 23040}, 0.0),
                              render_left(dry, RangeScope{from, 23040}, 0.0), 48000);
        const auto want = lags(song, dry_song, offset + 48000);
        ASSERT_GE(got.size(), 8u) << row.what;
        ASSERT_GE(want.size(), got.size()) << row.what;
        double worst = 0.0;
        for (std::size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::fabs(got[k] - want[k]));
        EXPECT_LE(worst, 4.0) << row.what << (curve ? " on a tempo curve" : "") << ", a range from tick " << from
                              << ": an echo " << worst << " frames off the song's";
      }
    }
  }
}

// ---- Notes and effects met part-way, one fixture each ----

// One channel "k" of `generator` playing `notes` (one pattern over the
// song) into the master, whose slots are `master`.
json song(double ticks, const json& generator, const json& notes, const json& master = json::object()) {
  json order = json::array();
  for (const auto& [id, _] : master.items()) order.push_back(id);
  return {{"transport", {{"bpm", 120}}},
          {"samples", json::object()},
          {"channels", {{"k", {{"generator", generator}, {"volume", 1}, {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}, {"slots", master}, {"slotOrder", order}}}}}}},
          {"patterns", {{"p", {{"length", ticks}, {"notes", {{"k", notes}}}}}}},
          {"playlist", {{"clips", {{"n", {{"kind", "pattern"}, {"start", 0}, {"length", ticks}, {"patternId", "p"}}}}}}}};
}

json note(double tick, double dur, int key, double vel = 1.0) {
  return {{"tick", tick}, {"dur", dur}, {"key", key}, {"vel", vel}};
}

// A mono line: C3 held 0-4 s, G3 played 1-2 s over it with a glide. After
// the glide back C3's own note-off ends the voice, in the whole song.
TEST(RenderRanges, AMonoNoteAGlideHandedBackToEndsAtItsNoteOff) {
  testsupport::TempDir dir;
  const std::string tone = write_signal(dir, "tone.wav", 768000, sine);
  for (const double release : {200.0, 1500.0}) {
    const json synth = {{"ampRelease", release}, {"drift", 0}, {"unisonDetune", 0}};
    const json devices[] = {
        params("zelvo.triosc", synth),
        params("zelvo.wavetable", {{"ampRelease", release}}),
        {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", 0}, {"ampRelease", release}}}},
    };
    for (const json& device : devices) {
      json p = song(30720, device, {{"a", note(0, 7680, 48)}, {"b", note(1920, 1920, 55)}});
      p["samples"]["s"] = {{"path", tone}};
      p["channels"]["k"]["poly"] = {{"mono", true}, {"glideMs", 50}};
      const auto whole = render_left(p, SongScope{}, 0.0);
      ASSERT_GE(whole.size(), static_cast<std::size_t>(15 * kRate));
      const std::string what = device["type"].get<std::string>() + " with a release of " + std::to_string(release);
      EXPECT_GT(window_rms(whole, static_cast<std::size_t>(3 * kRate), 24000), 0.01) << what << ": C3 sounds";
      const auto after = static_cast<std::size_t>((4.0 + release / 1000.0 + 0.1) * kRate);
      EXPECT_LT(window_rms(whole, after, whole.size() - after), 1e-4) << what << ": C3 ends after its note-off";
    }
  }
}

TEST(RenderRanges, NotesAndEffectsMetPartWayHoldTheSong) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 96000, [](std::size_t) { return 0.5; });
  write_signal(dir, "quarter.wav", 96000, [](std::size_t) { return 0.25; });
  write_signal(dir, "ramp.wav", 480000, [](std::size_t i) { return 0.5 * static_cast<double>(i) / 480000.0; });
  write_signal(dir, "sine.wav", 480000, sine);
  std::ofstream(dir.file("crash.sfz")) << "<region> sample=dc.wav key=49 loop_mode=one_shot\n";
  std::ofstream(dir.file("robin.sfz")) << "<group> key=60 loop_mode=one_shot seq_length=2\n"
                                          "<region> sample=dc.wav seq_position=1\n"
                                          "<region> sample=quarter.wav seq_position=2\n";
  auto sampler = [&](const char* file, json params = json::object()) {
    return json{{"type", "zelvo.sampler"}, {"sampleId", file}, {"params", params}};
  };
  auto with_samples = [&](json p) {
    for (const char* f : {"dc", "quarter", "ramp", "sine", "crash", "robin"})
      p["samples"][f] = {{"path", dir.file(std::string(f) + (std::string(f) == "crash" || std::string(f) == "robin" ? ".sfz" : ".wav"))}};
    return p;
  };
  auto drum_rack = [&](json chains) {
    return json{{"type", "zelvo.drumrack"}, {"rack", {{"kind", "drum"}, {"chains", chains}}}};
  };
  auto pad = [&](const char* id, int key, const json& instrument, int choke = 0) {
    json c = {{"id", id}, {"instrument", instrument}, {"zone", {{"keyLo", key}, {"keyHi", key}}}};
    if (choke > 0) c["choke"] = choke;
    return c;
  };
  // An open hat (a 2 s one-shot) at 0 cut at 0.5 s by a closed hat, on two
  // channels of one cut group, and on two pads of a choke group, where the
  // closed one still rings.
  json cut = with_samples(song(7680, sampler("dc"), {{"o", note(0, 120, 60)}}));
  cut["channels"]["k"]["poly"] = {{"cutBy", 1}};
  cut["channels"]["c"] = {{"generator", sampler("quarter", {{"end", 0.01}})}, {"volume", 1}, {"insertId", "m"},
                          {"poly", {{"cutGroup", 1}}}};
  cut["patterns"]["p"]["notes"]["c"] = {{"c", note(960, 120, 60)}};
  const json choke = with_samples(song(7680, drum_rack({{"o", pad("o", 46, sampler("dc"), 1)},
                                                        {"c", pad("c", 42, sampler("quarter"), 1)}}),
                                       {{"o", note(0, 120, 46)}, {"c", note(960, 120, 42)}}));
  // An 808 in Gate mode let go at 1 s.
  const json gated = song(7680, params("zelvo.kick808", {{"decay", 3000}, {"gate", 1}}), {{"n", note(0, 1920, 48)}});
  // A gate's tape stop switched on at 2 s by its Active param, in a rack
  // and in a plain slot, over a sine.
  const json tape = {{"type", "zelvo.gate"}, {"params", {{"pattern", 4}, {"trigger", 1}}}};
  auto switched = [&](const std::string& target, const json& slot) {
    json p = with_samples(song(15360, sampler("sine", {{"oneShot", 0}}), {{"n", note(0, 15360, 60)}}, {{"g", slot}}));
    p["automations"]["a"] = {{"target", target},
                             {"points", {{"a", {{"tick", 0}, {"value", 0}}}, {"b", {{"tick", 3840}, {"value", 0}}},
                                         {"c", {{"tick", 3840}, {"value", 1}}}}}};
    p["playlist"]["clips"]["a"] = {{"kind", "automation"}, {"start", 0}, {"length", 15360}, {"automationId", "a"}};
    return p;
  };
  const json racked = {{"type", "zelvo.fxrack"},
                       {"rack", {{"kind", "effect"},
                                 {"chains", {{"a", {{"id", "a"}, {"devices", {{"d", tape}}}, {"deviceOrder", {"d"}}}}}}}}};
  // A gate's time pattern on the master over a held sine.
  auto pattern = [&](int which) {
    return with_samples(song(15360, sampler("sine", {{"oneShot", 0}}), {{"n", note(0, 15360, 60)}},
                             {{"g", {{"type", "zelvo.gate"}, {"params", {{"pattern", which}}}}}}));
  };
  // Mono with a glide: a note taking over one held, let go while it is held.
  json mono = song(15360, params("zelvo.triosc", {{"osc2Level", 0}, {"osc3Level", 0}, {"drift", 0}, {"unisonDetune", 0}}),
                   {{"a", note(0, 7680, 48)}, {"b", note(1920, 1920, 55)}});
  mono["channels"]["k"]["poly"] = {{"mono", true}, {"glideMs", 50}};
  json legato = mono;
  legato["channels"]["k"]["poly"] = {{"mono", true}};
  legato["channels"]["k"]["generator"]["params"].update({{"ampRelease", 1500}});
  struct Case {
    const char* what;
    json project;
    double from;  // the range's start tick
    Match match;
    double skip = 0.005;  // seconds past the range's start ramp
  };
  const Case cases[] = {
      {"a cut open hat, from 0.75 s", cut, 1440, Match::Exact},
      {"a cut open hat, from 1.5 s", cut, 2880, Match::Exact},
      // Past the closed hat's 1 ms ramp in.
      {"a choked drum-rack hat, from 0.75 s", choke, 1440, Match::Exact, 0.0011},
      {"a choked drum-rack hat, from 1.5 s", choke, 2880, Match::Exact, 0.0011},
      {"an 808 let go in Gate mode 2 ms before", gated, 1920 + 4, Match::Level},
      {"an 808 let go in Gate mode 50 ms before", gated, 1920 + 96, Match::Level},
      {"a multisampler region on its own key",
       with_samples(song(7680, {{"type", "zelvo.multisampler"}, {"sampleId", "crash"}}, {{"n", note(0, 120, 49)}})),
       1920, Match::Exact},
      {"a drum-rack pad on key 84",
       with_samples(song(7680, drum_rack({{"a", pad("a", 84, sampler("dc"))}}), {{"n", note(0, 120, 84)}})), 1920,
       Match::Exact},
      {"a sampler under a rising pitch envelope",
       with_samples(song(15360, sampler("ramp", {{"oneShot", 0}, {"pitchEnvAmount", 24}, {"pitchEnvDecay", 3000}}),
                         {{"n", note(0, 15360, 60)}})),
       7680, Match::Exact},
      {"a sampler under a short pitch envelope",
       with_samples(song(15360, sampler("ramp", {{"oneShot", 0}, {"pitchEnvAmount", 12}, {"pitchEnvDecay", 1000}}),
                         {{"n", note(0, 15360, 60)}})),
       7680, Match::Exact},
      {"a one-shot slowed by its pitch envelope",
       with_samples(song(7680, sampler("dc", {{"end", 0.5}, {"pitchEnvAmount", -24}, {"pitchEnvDecay", 2000}}),
                         {{"n", note(0, 120, 60)}})),
       2400, Match::Exact},
      {"Wave vibrato",
       song(15360, params("zelvo.wavetable", {{"unison", 1}, {"lfoRate", 0.7}, {"lfoToPitch", 100}}),
            {{"n", note(0, 15360, 60)}}),
       7680, Match::Pitch},
      {"TriOsc's retriggered tremolo",
       song(15360, params("zelvo.triosc", {{"osc2Level", 0}, {"osc3Level", 0}, {"drift", 0}, {"unisonDetune", 0},
                                           {"lfo1Dest", 2}, {"lfo1Amount", 1}, {"lfo1Rate", 0.7}, {"lfo1Retrig", 1}}),
            {{"n", note(0, 15360, 60)}}),
       7680, Match::Level},
      {"a mono TriOsc note let go after gliding over a held one", mono, 3840 + 240, Match::Level},
      {"a mono TriOsc note let go after taking over a held one", legato, 3840 + 240, Match::Level},
      {"a gate's Active param in a rack", switched("insert/m/slot/g/rack/a/dev/d/active", racked), 7680, Match::Exact, 0.0},
      {"a gate's Active param in a slot", switched("insert/m/slot/g/active", tape), 7680, Match::Exact, 0.0},
      {"a multisampler's round robin",
       with_samples(song(7680, {{"type", "zelvo.multisampler"}, {"sampleId", "robin"}},
                         {{"a", note(0, 240, 60)}, {"b", note(960, 240, 60)}, {"c", note(1920, 240, 60)},
                          {"d", note(2880, 240, 60)}, {"e", note(3840, 240, 60)}, {"f", note(4800, 240, 60)}})),
       1500, Match::Exact},
      {"the gate's Half-time", pattern(0), 4800, Match::Exact},
      {"the gate's Stutter 1/8", pattern(1), 3840, Match::Exact},
      {"the gate's Triplet chops", pattern(3), 4800, Match::Level},
      {"the gate's Tape stop", pattern(4), 3840, Match::Exact},
      {"the gate's Reverse 1/4", pattern(5), 4800, Match::Exact},
      {"the gate's Scratch", pattern(6), 3840, Match::Exact},
  };
  for (const Case& c : cases) {
    const auto whole = render_left(c.project, SongScope{}, 0.0);
    const double end = c.project["playlist"]["clips"]["n"]["length"];
    const auto range = render_left(c.project, RangeScope{c.from, end}, 0.0);
    const std::size_t offset = render_left(c.project, RangeScope{0, c.from}, 0.0).size();
    ASSERT_FALSE(whole.empty()) << c.what;
    EXPECT_GT(*std::max_element(whole.begin(), whole.end()), 0.1f) << c.what << ": the song sounds";
    const std::string off = compare(c.match, whole, range, offset, static_cast<std::size_t>(c.skip * kRate));
    EXPECT_TRUE(off.empty()) << c.what << ", a range from tick " << c.from << ": " << off;
  }
}

}  // namespace render_ranges_test
