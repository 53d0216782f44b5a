// The drum section of the factory library: kicks, snares, claps, hats, open
// hats, rides, crashes and toms, then the snare rolls. One row per member;
// every row is one voice and what follows it.

#include <cmath>
#include <functional>
#include <utility>

#include "dsp/factory/drums.h"
#include "dsp/factory/fills.h"
#include "dsp/factory/library.h"
#include "dsp/factory/synth.h"
#include "dsp/instruments/drums.h"

namespace dsp::factory::drums {

namespace {

using After = std::function<Channels(Channels)>;
using Words = std::vector<std::string_view>;

// This is 1/√2, the quality factor at which a single second-order filter is Butterworth: flat up
// to its corner, with no resonant peak.
constexpr float kListButter = 0.70710677f;

// One kick as plain data. The pointers and string views refer to literals, which outlive the local
// table in list_kicks; the parameters and the after step do not, so they are copied out when the
// generator is made.
struct KickRow {
  const char* path;
  const char* name;
  Words tags, genres;
  // Filled by position in the tables, so the numbers must follow the field order of KickParams; a
  // field inserted in the middle would shift the meaning of those after it.
  KickParams p;
  After after;
};

struct SnareRow {
  const char* path;
  const char* name;
  Words tags, genres;
  SnareParams p;
  After after;
};

// width < 0: one channel from clap_ch with the record's seed.
struct ClapRow {
  const char* path;
  const char* name;
  Words tags, genres;
  ClapParams p;
  // Picks the builder in list_claps: a negative width gives one channel, while 0 or more goes to
  // the stereo clap. The after step has to suit the resulting channel count.
  float width;
  After after;
};

// width < 0: a single hat; 0 also, but open hats mark it so.
struct HatRow {
  const char* path;
  const char* name;
  Words tags, genres;
  HatParams p;
  float width;
  After after;
};

struct CymbalRow {
  const char* path;
  const char* name;
  // The category is held per row because this table mixes rides and crashes; the other tables pass
  // a fixed one or, for hats, derive it from the open flag.
  const char* kind;
  Words tags, genres;
  CymbalParams p;
  bool mono;
};

struct TomRow {
  const char* path;
  const char* name;
  Words tags, genres;
  MembraneParams p;
  After after;
};

// Hands the set back untouched and serves as the step for rows that need nothing more. It does not
// fold channels: the long open hat comes through it with both sides intact.
Channels list_mono(Channels x) { return x; }

// Reads channel 0 alone and returns a single channel, so a stereo set would lose its other side
// here; it belongs after one-channel voices. The closure copies r, mix and tail because it runs
// after this call has returned.
After list_reverb_mono(ReverbParams r, float mix, float tail) {
  return [=](Channels x) { return Channels{synth::reverb_mono(x[0], r, mix, tail)}; };
}

After list_reverb(ReverbParams r, float mix, float tail) {
  return [=](Channels x) { return synth::reverb(x, r, mix, tail); };
}

After list_gated(ReverbParams r, float mix, float hold, float release) {
  return [=](Channels x) { return synth::gated(x, r, mix, hold, release); };
}

// crush(L, H) and a low-pass on a mono set, then `next`.
After list_crushed(float levels, std::size_t hold, float lowpass, After next = list_mono) {
  return [=](Channels x) {
    // Crushing comes first: the steps it cuts into the wave add harsh overtones, and the low-pass
    // then trims them. Filtering first would leave those overtones in the result. Channel 0 is the
    // one treated.
    crush(x[0], levels, hold);
    synth::filt(x[0], 0, lowpass, kListButter);
    // x is the closure's own value, edited in place and then given away. With the default next it
    // comes back as it is; the dusty kick passes a mono reverb instead, which makes the order
    // crush, low-pass, room.
    return next(std::move(x));
  };
}

// Runs first, then second on its result. The layered EDM clap relies on that order: its extra
// layers must be in the set before the reverb so that they share the same space.
After list_then(After first, After second) {
  return [=](Channels x) { return second(first(std::move(x))); };
}

// x → tanh(a x) / tanh(a).
void list_saturate(std::vector<float>& x, float a) {
  // Dividing by tanh(a) keeps an input of 1 at 1 while lower values are lifted: with a = 3.5, an
  // input of 0.5 comes out near 0.943. The effect depends on the input level, so callers normalise
  // to 1 beforehand. a must not be 0, which would divide zero by zero.
  const float norm = std::tanh(a);
  for (float& v : x) v = std::tanh(a * v) / norm;
}

// Puts a low, sustained tail under the kick. The kick is turned into reverb alone, folded to one
// channel, cut down to the low end, distorted, faded in behind the hit and mixed back. k stays a
// reference to set[0], so the final add changes the set that is returned.
Channels list_rumble(Channels set) {
  std::vector<float>& k = set[0];
  std::vector<float> r =
      synth::mono_sum(synth::reverb_wet({k}, ReverbParams{1, 0.85f, 2, 15, 2500, 25, 0.8f, 0}, 1.1f));
  // The two quality factors are the pair for a fourth-order Butterworth low-pass. Their product is
  // about 0.7071, so the cascade is 3 dB down at 160 Hz and falls at 24 dB per octave. Changing
  // just one of them brings a bump or a sag near the corner.
  synth::filt(r, 0, 160.0f, 0.5411961f);
  synth::filt(r, 0, 160.0f, 1.306563f);
  // Levelling the tail here makes 3.5 mean the same amount of distortion however quiet the reverb
  // came out.
  normalise(r, 1.0f);
  list_saturate(r, 3.5f);
  // Distortion creates new overtones above the first cut, so a second low-pass at 256 Hz holds
  // them back, while the high-pass at 32 Hz clears out what lies below the bass.
  synth::filt(r, 0, 256.0f, kListButter);
  synth::filt(r, 1, 32.0f, kListButter);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Time in seconds drives the fade: nothing until 0.05 s, half way along at 0.12 s, full from
    // 0.19 s on, so the attack of the kick stays free of the tail. Without the clamp, times
    // outside that span would feed smoothstep values below 0 or above 1.
    r[i] *= smoothstep(std::clamp((static_cast<float>(i) / kRate - 0.05f) / 0.14f, 0.0f, 1.0f));
  }
  // Comes after the filters and the fade, since both change the peak, and before the add, since k
  // must still be the bare kick when it is measured. A kick peaking at 0.9 gets a tail peaking at
  // 0.495.
  normalise(r, 0.55f * peak_of(k));
  synth::add(k, r, 0, 1.0f);
  return set;
}

// Brings the kick to a peak of 1 first, because a drive reacts to level and should meet the same
// input whatever the voice delivered, then runs one fixed setting over it.
Channels list_stock_drive(Channels set) {
  std::vector<float> k = std::move(set[0]);
  normalise(k, 1.0f);
  // The effect takes a left and a right buffer, so the mono kick is doubled. The copy must follow
  // the normalise to match the left side, and it is dropped afterwards.
  std::vector<float> right = k;
  synth::effect("zelvo.drive", {{"mode", 0.0f}, {"drive", 12.0f}, {"tone", 7000.0f}, {"output", -6.0f}}, k, right,
                0.0f);
  return {std::move(k)};
}

// Distorts with the tanh curve alone: at a = 4, an input of 0.5 rises to about 0.965. The filters
// follow so that the low-pass can dull the added overtones and the high-pass can remove any offset
// that an uneven wave picks up in the curve. They can also move the peak away from 1.
Channels list_blown(Channels set) {
  std::vector<float> k = std::move(set[0]);
  normalise(k, 1.0f);
  list_saturate(k, 4.0f);
  synth::filt(k, 0, 5500.0f, kListButter);
  synth::filt(k, 1, 30.0f, kListButter);
  return {std::move(k)};
}

std::vector<library::Spec> list_kicks() {
  // Row order is also the order in the finished list, since the loop below walks the table from
  // top to bottom. The last number of each parameter list runs from 111 to 131 without repeats.
  const KickRow rows[] = {
      {"drums/kick/punchy-club.wav", "Punchy Club Kick", {"punchy", "clean", "modern"}, {"house", "tech-house", "edm", "pop"},
       {51, 5.5f, 3.2f, 1.3f, 24, 22, 360, 0.55f, 0, 800, 0.35f, 4500, 2.5f, 0.12f, 1600, 0.4f, 0, 14000, 28, 111}, list_mono},
      {"drums/kick/big-room-long.wav", "Big Room Long Kick", {"big", "long", "distorted", "hard"}, {"edm"},
       {47, 7, 3, 2.2f, 38, 70, 720, 0.85f, 0, 800, 0.5f, 3500, 2.5f, 0.25f, 2000, 0.85f, 0.12f, 8500, 32, 112}, list_mono},
      {"drums/kick/rumble-techno.wav", "Rumble Techno Kick", {"dark", "deep", "long", "distorted"}, {"techno"},
       {49, 5, 3, 1.4f, 22, 18, 300, 0.5f, 0, 800, 0.4f, 4500, 2.5f, 0.12f, 1600, 0.5f, 0, 14000, 28, 113}, list_rumble},
      {"drums/kick/deep-house-soft.wav", "Soft Deep House Kick", {"soft", "deep", "warm"}, {"deep-house", "house"},
       {52, 3.5f, 4, 0.8f, 30, 15, 420, 0.5f, 0, 800, 0.12f, 3000, 2.5f, 0.05f, 1600, 0.15f, 0, 7000, 28, 114}, list_mono},
      {"drums/kick/trap-thump.wav", "Trap Thump Kick", {"punchy", "short", "hard"}, {"trap", "drill", "phonk"},
       {56, 4.5f, 3, 1.4f, 22, 10, 280, 0.4f, 0, 800, 0.45f, 5000, 2.5f, 0.12f, 1600, 0.45f, 0, 14000, 28, 115}, list_mono},
      {"drums/kick/boom-bap-dusty.wav", "Dusty Boom Bap Kick", {"lofi", "vintage", "dirty", "warm"}, {"boom-bap", "lofi"},
       {58, 3.5f, 5, 1, 35, 10, 320, 0.45f, 0, 800, 0.3f, 2500, 2.5f, 0.12f, 1600, 0.55f, 0.1f, 6000, 28, 116},
       list_crushed(2048, 2, 5200, list_reverb_mono({0, 0.25f, 0.45f, 8, 4500, 150, 0.8f, 1}, 0.12f, 0.3f))},
      {"drums/kick/lofi-soft.wav", "Lo-fi Soft Kick", {"lofi", "soft", "warm", "vintage"}, {"lofi", "boom-bap", "rnb"},
       {55, 3, 5, 0.6f, 30, 8, 300, 0.4f, 0, 800, 0.1f, 2000, 2.5f, 0.03f, 1600, 0.3f, 0, 3000, 28, 117},
       list_crushed(512, 1, 2600, list_reverb_mono({0, 0.3f, 0.5f, 8, 3000, 150, 0.8f, 1}, 0.1f, 0.3f))},
      {"drums/kick/dnb-tight.wav", "Tight DnB Kick", {"punchy", "short", "bright", "hard"}, {"dnb", "dubstep"},
       {60, 6, 2.5f, 1.5f, 18, 8, 230, 0.3f, 0, 800, 0.55f, 5500, 2.5f, 0.2f, 2200, 0.5f, 0, 15000, 35, 118}, list_mono},
      {"drums/kick/hard-distorted.wav", "Hard Distorted Kick", {"distorted", "hard", "aggressive", "dirty"}, {"techno", "edm", "phonk"},
       {52, 8, 3, 2.5f, 30, 40, 520, 0.8f, 0, 800, 0.5f, 4500, 2.5f, 0.12f, 1600, 0.9f, 0.06f, 9000, 30, 119}, list_stock_drive},
      {"drums/kick/clicky.wav", "Clicky Kick", {"bright", "short", "punchy"}, {"tech-house", "techno", "house"},
       {54, 5, 3, 1, 20, 12, 260, 0.4f, 0, 800, 0.9f, 6000, 1.5f, 0.4f, 3000, 0.3f, 0, 18000, 28, 120}, list_mono},
      {"drums/kick/sub-heavy.wav", "Sub Heavy Kick", {"deep", "big", "long"}, {"trap", "rnb", "future-bass", "reggaeton"},
       {45, 4, 3.5f, 1, 28, 20, 340, 0.5f, 0.6f, 900, 0.25f, 4500, 2.5f, 0.12f, 1600, 0.25f, 0, 14000, 28, 121}, list_mono},
      {"drums/kick/tight-pop.wav", "Tight Pop Kick", {"punchy", "clean", "modern"}, {"pop", "rnb", "future-bass"},
       {57, 4.5f, 3, 1.2f, 22, 12, 300, 0.45f, 0, 800, 0.35f, 4800, 2.5f, 0.12f, 1600, 0.3f, 0, 14000, 28, 122}, list_mono},
      {"drums/kick/afro-warm.wav", "Warm Afro Kick", {"warm", "soft", "organic"}, {"afrobeats", "reggaeton", "deep-house"},
       {52, 3, 6, 0.9f, 30, 15, 380, 0.5f, 0, 800, 0.15f, 2000, 2.5f, 0.06f, 900, 0.25f, 0, 6000, 28, 123}, list_mono},
      {"drums/kick/reggaeton-thick.wav", "Thick Reggaeton Kick", {"punchy", "big", "warm"}, {"reggaeton", "afrobeats", "pop"},
       {54, 4.5f, 3.5f, 1.3f, 26, 18, 340, 0.5f, 0, 800, 0.35f, 4500, 2.5f, 0.12f, 1600, 0.6f, 0.05f, 10000, 28, 124}, list_mono},
      {"drums/kick/phonk-blown.wav", "Blown Phonk Kick", {"distorted", "dirty", "aggressive", "lofi"}, {"phonk", "trap"},
       {50, 6, 3, 1.8f, 28, 25, 420, 0.6f, 0, 800, 0.4f, 4500, 2.5f, 0.12f, 1600, 1, 0.08f, 12000, 28, 125}, list_blown},
      {"drums/kick/gated-80s.wav", "Gated 80s Kick", {"retro", "big", "vintage", "wide"}, {"synthwave", "pop"},
       {53, 4, 4, 1, 25, 10, 260, 0.4f, 0, 800, 0.3f, 4500, 2.5f, 0.12f, 1600, 0.3f, 0, 14000, 28, 126},
       list_gated({0, 0.8f, 1.6f, 4, 6000, 120, 0.8f, 1}, 0.35f, 200, 40)},
      {"drums/kick/dubstep-punch.wav", "Dubstep Punch Kick", {"punchy", "hard", "bright"}, {"dubstep", "future-bass", "dnb"},
       {56, 6, 2.8f, 1.6f, 20, 10, 280, 0.4f, 0, 800, 0.6f, 5000, 2.5f, 0.25f, 2500, 0.6f, 0, 14000, 32, 127}, list_mono},
      {"drums/kick/classic-house.wav", "Classic House Kick", {"punchy", "warm", "vintage"}, {"house", "deep-house", "tech-house"},
       {50, 5, 3, 1.5f, 30, 15, 340, 0.5f, 0, 800, 0.45f, 3800, 2.5f, 0.2f, 1800, 0.55f, 0.05f, 11000, 28, 128}, list_mono},
      {"drums/kick/techno-punch.wav", "Techno Punch Kick", {"hard", "punchy", "dark", "short"}, {"techno", "tech-house"},
       {51, 7, 2.5f, 2, 18, 10, 260, 0.35f, 0, 800, 0.6f, 4500, 2.5f, 0.12f, 1600, 0.75f, 0.1f, 10000, 35, 129}, list_mono},
      {"drums/kick/long-boom.wav", "Long Boom Kick", {"long", "deep", "big"}, {"trap", "drill", "reggaeton", "future-bass"},
       {46, 5, 3.5f, 1.2f, 28, 30, 650, 0.6f, 0.4f, 900, 0.35f, 4500, 2.5f, 0.12f, 1600, 0.35f, 0, 14000, 28, 130}, list_mono},
      {"drums/kick/soft-round.wav", "Soft Round Kick", {"soft", "warm", "clean"}, {"rnb", "lofi", "pop", "afrobeats"},
       {54, 2.5f, 6, 0.5f, 30, 10, 300, 0.45f, 0, 800, 0.05f, 4500, 2.5f, 0, 1600, 0.1f, 0, 4000, 28, 131}, list_mono},
  };
  std::vector<library::Spec> out;
  for (const KickRow& r : rows) {
    // The closure copies p and after because rows is destroyed when this function returns, while
    // the generator can run later. kick(p) gives one buffer, and the braces wrap it as a
    // one-channel set for the after step. The other tables below follow the same rule.
    out.push_back(library::spec(r.path, r.name, "kick", r.tags, r.genres,
                                [p = r.p, after = r.after] { return after({kick(p)}); }));
  }
  return out;
}

// Lays a clap over the big room snare. The clap is added at 0.6 before the set goes to the reverb,
// so both sound in the same room; s refers into set and must not be used after the move. Its seed,
// 217, is the number the snare table skips between 216 and 218.
After list_clap_layer() {
  return [](Channels set) {
    std::vector<float>& s = set[0];
    synth::add(s, clap_ch(ClapParams{4, 9, 1.2f, 2.6f, 250, 1150, 0.9f, 480, 0.4f, 0.2f, 11000, 217}, 217), 0, 0.6f);
    return list_reverb({1, 0.75f, 1.7f, 15, 9000, 300, 0.8f, 1}, 0.3f, 1.5f)(std::move(set));
  };
}

// Adds a ring of two high partials, at 1650 and 2900, that starts together with the snare, then
// puts a light mono reverb over the sum so that the layer and the snare blend.
After list_rim_layer() {
  return [](Channels set) {
    std::vector<float>& s = set[0];
    synth::add(s, synth::modes({{1650, 0.5f, 0.04f, 0}, {2900, 0.3f, 0.025f, 0}}, 3840), 0, 1.0f);
    return list_reverb_mono({0, 0.3f, 0.5f, 8, 8000, 300, 0.8f, 1}, 0.1f, 0.3f)(std::move(set));
  };
}

After list_brushed() {
  return [](Channels set) {
    std::vector<float>& s = set[0];
    // A straight fade-in over 384 samples, 8 ms at 48000: the factor is 0 at the first sample, 0.5
    // at 192 and 383/384 at the last. It takes the hard edge off the hit, and running before the
    // reverb keeps that edge out of the room too. The min stops at the end of a shorter buffer.
    for (std::size_t i = 0; i < std::min<std::size_t>(s.size(), 384); ++i) s[i] *= static_cast<float>(i) / 384.0f;
    return list_reverb_mono({0, 0.4f, 0.6f, 8, 5000, 250, 0.8f, 1}, 0.12f, 0.3f)(std::move(set));
  };
}

std::vector<library::Spec> list_snares() {
  // Snare voices start in one channel, and the mono reverb, crush, rim, brushed and list_mono
  // steps keep them there. Any width has to come from list_reverb, list_gated or list_clap_layer.
  const SnareRow rows[] = {
      {"drums/snare/tight-house.wav", "Tight House Snare", {"short", "bright", "clean"}, {"house", "tech-house", "deep-house"},
       {205, 1.62f, 0.8f, 110, 0.4f, 6, 0.75f, 1200, 8000, 170, 0, 400, 0.4f, 3500, 3, 0.3f, 16000, 90, 211},
       list_reverb_mono({2, 0.3f, 0.7f, 6, 8000, 300, 0.8f, 1}, 0.12f, 0.4f)},
      {"drums/snare/fat-trap.wav", "Fat Trap Snare", {"big", "punchy", "wide"}, {"trap", "drill", "phonk"},
       {185, 1.7f, 0.9f, 160, 0.4f, 6, 0.8f, 1000, 9000, 260, 0.3f, 480, 0.5f, 3500, 3, 0.4f, 16000, 90, 212},
       list_reverb({2, 0.45f, 1.2f, 10, 8000, 250, 0.8f, 1}, 0.18f, 0.9f)},
      {"drums/snare/boom-bap-crack.wav", "Boom Bap Crack Snare", {"vintage", "dirty", "punchy"}, {"boom-bap", "lofi"},
       {210, 1.55f, 1, 140, 0.4f, 6, 0.8f, 1200, 7000, 220, 0, 400, 0.6f, 3000, 3, 0.6f, 8000, 90, 213},
       list_crushed(2048, 2, 7500, list_reverb_mono({0, 0.35f, 0.6f, 8, 5000, 250, 0.8f, 1}, 0.2f, 0.4f))},
      {"drums/snare/lofi-soft.wav", "Lo-fi Soft Snare", {"lofi", "soft", "warm"}, {"lofi", "boom-bap", "rnb"},
       {190, 1.62f, 0.9f, 130, 0.4f, 6, 0.5f, 900, 4500, 200, 0, 400, 0.2f, 2500, 3, 0.3f, 4500, 90, 214},
       list_crushed(1024, 1, 4200, list_reverb_mono({0, 0.4f, 0.7f, 8, 3500, 200, 0.8f, 1}, 0.15f, 0.4f))},
      {"drums/snare/dnb-crack.wav", "DnB Crack Snare", {"bright", "punchy", "hard"}, {"dnb", "dubstep"},
       {250, 1.65f, 0.9f, 110, 0.6f, 6, 0.9f, 2000, 12000, 170, 0, 400, 0.8f, 4500, 3, 0.5f, 16000, 90, 215},
       list_reverb_mono({0, 0.3f, 0.5f, 8, 8000, 400, 0.8f, 1}, 0.1f, 0.3f)},
      {"drums/snare/big-room.wav", "Big Room Snare", {"big", "wide", "bright", "long"}, {"edm", "future-bass"},
       {220, 1.62f, 0.8f, 130, 0.4f, 6, 0.9f, 1200, 8000, 300, 0, 400, 0.6f, 3500, 3, 0.45f, 16000, 90, 216},
       list_clap_layer()},
      {"drums/snare/gated-80s.wav", "Gated 80s Snare", {"retro", "big", "wide", "vintage"}, {"synthwave", "pop"},
       {180, 1.62f, 0.9f, 130, 0.4f, 6, 0.9f, 1200, 8000, 250, 0, 400, 0.5f, 3500, 3, 0.35f, 16000, 90, 218},
       list_gated({0, 0.9f, 2.2f, 3, 8000, 200, 0.8f, 1}, 0.7f, 280, 50)},
      {"drums/snare/drill-sharp.wav", "Sharp Drill Snare", {"bright", "short", "hard"}, {"drill", "trap"},
       {260, 1.5f, 0.6f, 90, 0.5f, 6, 1, 2500, 14000, 160, 0, 400, 0.9f, 5000, 3, 0.4f, 16000, 150, 219},
       list_reverb_mono({2, 0.25f, 0.5f, 8, 8000, 500, 0.8f, 1}, 0.08f, 0.3f)},
      {"drums/snare/pop-clean.wav", "Clean Pop Snare", {"clean", "punchy", "modern"}, {"pop", "rnb", "future-bass"},
       {205, 1.62f, 0.8f, 130, 0.4f, 6, 0.75f, 1200, 8000, 200, 0, 400, 0.5f, 3500, 3, 0.25f, 16000, 90, 220},
       list_reverb({2, 0.4f, 1, 12, 8000, 300, 0.8f, 1}, 0.15f, 0.8f)},
      {"drums/snare/techno-noise.wav", "Noisy Techno Snare", {"dirty", "short", "distorted"}, {"techno", "tech-house"},
       {230, 1.62f, 0.4f, 80, 0.4f, 6, 1, 1800, 9000, 150, 0, 400, 0.6f, 3500, 3, 0.7f, 16000, 90, 221}, list_mono},
      {"drums/snare/dubstep-huge.wav", "Huge Dubstep Snare", {"big", "aggressive", "distorted", "wide"}, {"dubstep", "future-bass", "edm"},
       {190, 1.62f, 1, 180, 0.4f, 6, 0.9f, 1200, 8000, 280, 0.25f, 450, 0.7f, 3500, 3, 0.8f, 16000, 90, 222},
       list_reverb({1, 0.7f, 1.6f, 12, 8000, 350, 0.8f, 1}, 0.25f, 1.6f)},
      {"drums/snare/rnb-soft.wav", "Soft R&B Snare", {"soft", "warm", "organic"}, {"rnb", "pop", "lofi"},
       {195, 1.62f, 0.7f, 120, 0.4f, 6, 0.55f, 1000, 7000, 220, 0, 400, 0.25f, 2800, 3, 0.2f, 9000, 90, 223},
       list_reverb({0, 0.5f, 0.9f, 8, 6000, 250, 0.8f, 1}, 0.18f, 0.7f)},
      {"drums/snare/dembow-tight.wav", "Tight Dembow Snare", {"short", "bright", "punchy"}, {"reggaeton", "afrobeats"},
       {230, 1.62f, 0.75f, 100, 0.4f, 6, 0.8f, 1600, 11000, 140, 0, 400, 0.6f, 3500, 3, 0.35f, 16000, 90, 224},
       list_reverb_mono({0, 0.25f, 0.4f, 8, 8000, 400, 0.8f, 1}, 0.08f, 0.3f)},
      {"drums/snare/rimshot.wav", "Rimshot Snare", {"bright", "punchy", "hard"}, {"boom-bap", "dnb", "rnb", "pop"},
       {240, 1.62f, 0.9f, 100, 0.4f, 6, 0.6f, 1200, 8000, 160, 0, 400, 0.9f, 2800, 4, 0.4f, 16000, 90, 225},
       list_rim_layer()},
      {"drums/snare/brushed.wav", "Brushed Snare", {"soft", "warm", "organic", "lofi"}, {"lofi", "rnb", "boom-bap"},
       {190, 1.62f, 0.3f, 90, 0.4f, 6, 0.9f, 800, 6000, 240, 0, 400, 0, 3500, 3, 0, 16000, 90, 226}, list_brushed()},
      {"drums/snare/phonk-dirty.wav", "Dirty Phonk Snare", {"dirty", "distorted", "lofi", "aggressive"}, {"phonk", "trap"},
       {200, 1.62f, 1, 130, 0.4f, 6, 0.9f, 1200, 8000, 200, 0, 400, 0.7f, 3500, 3, 0.9f, 16000, 90, 227},
       list_crushed(128, 3, 6000)},
  };
  std::vector<library::Spec> out;
  for (const SnareRow& r : rows) {
    out.push_back(library::spec(r.path, r.name, "snare", r.tags, r.genres,
                                [p = r.p, after = r.after] { return after({snare(p)}); }));
  }
  return out;
}

// The layers of the big EDM clap before its reverb.
Channels list_edm_layers(Channels c) {
  const std::vector<float> d = instruments::drums::render(instruments::drums::DrumKind::Clap,
                                                          instruments::drums::DrumParams{2, 200, 0.7f, 0.8f, 0.3f},
                                                          421, 48000.0f);
  const std::vector<float> s =
      snare(SnareParams{210, 1.62f, 1, 90, 0.4f, 6, 0.2f, 1200, 8000, 80, 0, 400, 0.3f, 3500, 3, 0.3f, 16000, 90, 422});
  // Each layer goes into both channels at equal gain, so it sits in the centre while the clap
  // underneath keeps its width. Writing c[1] requires two channels: the row that uses this step
  // has width 0.8, and a negative width would deliver one channel and put c[1] out of range.
  synth::add(c[0], d, 0, 0.5f);
  synth::add(c[1], d, 0, 0.5f);
  synth::add(c[0], s, 0, 0.35f);
  synth::add(c[1], s, 0, 0.35f);
  return c;
}

std::vector<library::Spec> list_claps() {
  // Width and after step go together. Rows with -1 produce one channel and use list_mono,
  // list_reverb_mono or list_crushed; rows from 0.3 to 1 use list_reverb, list_gated or list_then.
  // Pairing a positive width with list_reverb_mono would drop everything but channel 0.
  const ClapRow rows[] = {
      {"drums/clap/classic-house.wav", "House Clap", {"bright", "wide"}, {"house", "deep-house", "tech-house"},
       {4, 9, 1.2f, 2.6f, 200, 1150, 0.9f, 480, 0.4f, 0.2f, 11000, 411}, 0.4f,
       list_reverb({2, 0.35f, 0.9f, 8, 8000, 300, 0.8f, 1}, 0.16f, 0.7f)},
      {"drums/clap/tight-trap.wav", "Tight Trap Clap", {"short", "punchy"}, {"trap", "drill", "phonk"},
       {3, 7, 1.2f, 2, 140, 1300, 0.9f, 480, 0.55f, 0.3f, 11000, 412}, -1,
       list_reverb_mono({0, 0.3f, 0.5f, 8, 8000, 400, 0.8f, 1}, 0.1f, 0.3f)},
      {"drums/clap/big-room.wav", "Big Room Clap", {"big", "wide", "long", "bright"}, {"edm", "future-bass"},
       {5, 10, 1.2f, 2.6f, 260, 1150, 0.9f, 480, 0.5f, 0.3f, 11000, 413}, 0.7f,
       list_reverb({1, 0.75f, 1.8f, 18, 9000, 350, 0.8f, 1}, 0.32f, 1.5f)},
      {"drums/clap/dry-short.wav", "Dry Short Clap", {"short", "clean", "mono", "small"}, {"tech-house", "techno", "pop"},
       {3, 6, 1.2f, 2.2f, 90, 1250, 0.9f, 480, 0.4f, 0.15f, 11000, 414}, -1, list_mono},
      {"drums/clap/wide-stereo.wav", "Wide Stereo Clap", {"wide", "bright", "modern"}, {"pop", "future-bass", "edm"},
       {4, 8.5f, 1.2f, 2.6f, 190, 1350, 0.9f, 480, 0.6f, 0.2f, 11000, 415}, 1,
       list_reverb({2, 0.5f, 1.2f, 10, 8000, 300, 0.8f, 1}, 0.2f, 1)},
      {"drums/clap/lofi-dusty.wav", "Dusty Lo-fi Clap", {"lofi", "vintage", "dirty", "soft"}, {"lofi", "boom-bap"},
       {4, 9, 1.2f, 2.6f, 200, 950, 0.9f, 480, 0.2f, 0.35f, 5000, 416}, -1,
       list_crushed(1024, 2, 4800, list_reverb_mono({0, 0.4f, 0.7f, 8, 4000, 250, 0.8f, 1}, 0.18f, 0.4f))},
      {"drums/clap/gated-80s.wav", "Gated 80s Clap", {"retro", "big", "vintage"}, {"synthwave", "pop"},
       {4, 9, 1.2f, 2.6f, 180, 1150, 0.9f, 480, 0.4f, 0.2f, 11000, 417}, 0.3f,
       list_gated({0, 0.9f, 2, 8, 7000, 250, 0.8f, 1}, 0.6f, 260, 45)},
      {"drums/clap/snappy-pop.wav", "Snappy Pop Clap", {"bright", "punchy", "clean"}, {"pop", "rnb", "afrobeats", "reggaeton"},
       {4, 8, 1.2f, 2.6f, 160, 1400, 0.9f, 480, 0.7f, 0.25f, 11000, 418}, 0.35f,
       list_reverb({2, 0.3f, 0.8f, 6, 8000, 350, 0.8f, 1}, 0.12f, 0.6f)},
      {"drums/clap/roomy-rnb.wav", "Roomy R&B Clap", {"soft", "warm", "wide", "organic"}, {"rnb", "lofi", "pop"},
       {4, 9, 1.2f, 2.6f, 220, 1050, 0.9f, 480, 0.25f, 0.1f, 9000, 419}, 0.5f,
       list_reverb({0, 0.6f, 1.1f, 8, 6000, 250, 0.8f, 1}, 0.3f, 0.9f)},
      {"drums/clap/layered-edm.wav", "Layered EDM Clap", {"big", "bright", "wide", "hard"}, {"edm", "dubstep", "future-bass"},
       {4, 9.5f, 1.2f, 2.6f, 230, 1250, 0.9f, 480, 0.6f, 0.4f, 11000, 420}, 0.8f,
       list_then(list_edm_layers, list_reverb({1, 0.65f, 1.5f, 14, 8000, 350, 0.8f, 1}, 0.22f, 1.4f))},
      {"drums/clap/phonk-crushed.wav", "Crushed Phonk Clap", {"dirty", "distorted", "lofi"}, {"phonk", "trap", "drill"},
       {4, 9, 1.2f, 2.6f, 200, 1150, 0.9f, 480, 0.4f, 0.6f, 11000, 423}, -1,
       list_crushed(128, 3, 6000,
                    [](Channels x) {
                      // Here the crush chain ends in a high-pass at 300 Hz instead of a reverb,
                      // which leaves a thin, dry clap between about 300 and 6000 Hz.
                      synth::filt(x[0], 1, 300.0f, kListButter);
                      return x;
                    })},
      {"drums/clap/afro-light.wav", "Light Afro Clap", {"soft", "short", "organic", "small"}, {"afrobeats", "reggaeton", "house", "pop"},
       {3, 7, 1.2f, 2, 120, 1500, 0.9f, 480, 0.3f, 0.1f, 11000, 424}, -1,
       list_reverb_mono({0, 0.3f, 0.5f, 8, 8000, 350, 0.8f, 1}, 0.1f, 0.3f)},
  };
  std::vector<library::Spec> out;
  for (const ClapRow& r : rows) {
    library::Generator g = [p = r.p, w = r.width, after = r.after] {
      // The test is strictly below zero, so a width of 0 still takes the stereo builder, unlike in
      // list_hats. The one-channel builder takes its seed as a separate argument and is given the
      // record's own.
      return after(w < 0.0f ? Channels{clap_ch(p, p.seed)} : clap(p, w));
    };
    out.push_back(library::spec(r.path, r.name, "clap", r.tags, r.genres, std::move(g)));
  }
  return out;
}

std::vector<library::Spec> list_hats() {
  // Closed and open hats share the table. The flag at the end of each parameter list tells them
  // apart and sets the category below, so it has to agree with the folder in the path.
  const HatRow rows[] = {
      {"drums/hat/tight.wav", "Tight Closed Hat", {"short", "clean", "bright"}, {},
       {0, 1, 1, 0.45f, 9000, 1, 7000, 16000, 45, 0.1f, 311, false}, 0, list_mono},
      {"drums/hat/crisp.wav", "Crisp Closed Hat", {"bright", "short", "modern"}, {"house", "pop", "edm"},
       {1, 1, 1, 0.6f, 10000, 1, 7000, 16000, 60, 0.1f, 312, false}, 0, list_mono},
      {"drums/hat/soft.wav", "Soft Closed Hat", {"soft", "warm"}, {"rnb", "deep-house", "lofi"},
       {0, 0.9f, 0.7f, 0.3f, 8000, 1, 7000, 10000, 70, 0, 313, false}, 0, list_mono},
      {"drums/hat/dusty.wav", "Dusty Closed Hat", {"lofi", "vintage", "dirty"}, {"lofi", "boom-bap"},
       {2, 1, 1, 0.45f, 8000, 1, 7000, 9000, 55, 0.3f, 314, false}, 0, list_crushed(512, 2, 7500)},
      {"drums/hat/trap-sharp.wav", "Sharp Trap Hat", {"bright", "short", "hard"}, {"trap", "drill", "phonk"},
       {1, 1.15f, 1, 0.7f, 11000, 1, 7000, 16000, 35, 0.25f, 315, false}, 0, list_mono},
      {"drums/hat/bright-house.wav", "Bright House Hat", {"bright", "airy"}, {"house", "tech-house", "techno"},
       {0, 1.05f, 1, 0.5f, 10000, 1, 7000, 18000, 80, 0.1f, 316, false}, 0, list_mono},
      {"drums/hat/metallic.wav", "Metallic Closed Hat", {"metallic", "bright"}, {"techno", "tech-house"},
       {2, 1.2f, 1.4f, 0.2f, 8500, 1.4f, 7000, 16000, 70, 0.1f, 317, false}, 0, list_mono},
      {"drums/hat/noisy.wav", "Noisy Closed Hat", {"dirty", "short"}, {"dnb", "dubstep", "techno"},
       {0, 1, 0.2f, 1, 9000, 1, 8000, 16000, 60, 0.3f, 318, false}, 0, list_mono},
      {"drums/hat/tick.wav", "Tick Hat", {"short", "small", "clean"}, {"trap", "tech-house", "pop"},
       {1, 1.1f, 1, 0.6f, 11000, 1, 7000, 16000, 22, 0.1f, 319, false}, 0, list_mono},
      {"drums/hat/dark.wav", "Dark Closed Hat", {"dark", "soft", "warm"}, {"deep-house", "rnb", "afrobeats"},
       {0, 0.8f, 1, 0.35f, 6500, 1, 5500, 7500, 70, 0.1f, 320, false}, 0, list_mono},
      {"drums/hat/pedal.wav", "Pedal Hat", {"soft", "short", "small"}, {"house", "rnb", "lofi", "boom-bap"},
       {0, 0.85f, 0.8f, 0.3f, 7000, 1, 5000, 11000, 35, 0, 321, false}, 0, list_mono},
      {"drums/hat/house-shuffle.wav", "Shuffle House Hat", {"bright", "airy"}, {"house", "tech-house", "deep-house"},
       {1, 1, 1, 0.55f, 9500, 1, 7000, 16000, 110, 0.1f, 322, false}, 0, list_mono},
      {"drums/hat/phonk-dirty.wav", "Dirty Phonk Hat", {"dirty", "lofi", "gritty"}, {"phonk", "trap", "drill"},
       {2, 1, 1, 0.7f, 9000, 1, 7000, 8000, 50, 0.6f, 323, false}, 0, list_crushed(128, 2, 9000)},
      {"drums/openhat/classic.wav", "Classic Open Hat", {"bright", "metallic"}, {"house", "techno", "edm"},
       {0, 1, 1, 0.5f, 9000, 1, 7000, 16000, 450, 0.1f, 331, true}, 0, list_mono},
      {"drums/openhat/long.wav", "Long Open Hat", {"long", "bright", "airy"}, {"edm", "trap", "future-bass"},
       {1, 1, 1, 0.6f, 9000, 1, 7000, 16000, 900, 0.1f, 332, true}, 0.3f, list_mono},
      {"drums/openhat/short-offbeat.wav", "Short Offbeat Open Hat", {"short", "bright", "punchy"}, {"house", "tech-house", "edm"},
       {0, 1.05f, 1, 0.5f, 10000, 1, 7000, 16000, 220, 0.1f, 333, true}, 0, list_mono},
      {"drums/openhat/dark.wav", "Dark Open Hat", {"dark", "warm"}, {"deep-house", "techno", "rnb"},
       {0, 0.82f, 1, 0.5f, 6500, 1, 5500, 8000, 520, 0.1f, 334, true}, 0, list_mono},
      {"drums/openhat/sizzle.wav", "Sizzle Open Hat", {"bright", "airy", "dirty"}, {"trap", "dubstep", "dnb"},
       {1, 1, 0.6f, 1, 9000, 1, 8000, 18000, 600, 0.3f, 335, true}, 0.4f, list_mono},
      {"drums/openhat/lofi.wav", "Lo-fi Open Hat", {"lofi", "vintage", "soft"}, {"lofi", "boom-bap"},
       {2, 1, 1, 0.4f, 7500, 1, 7000, 8000, 380, 0.2f, 336, true}, 0, list_crushed(512, 2, 7000)},
  };
  std::vector<library::Spec> out;
  for (const HatRow& r : rows) {
    library::Generator g = [p = r.p, w = r.width, after = r.after] {
      // The negated comparison sends zero, negative and not-a-number widths alike to the single
      // hat.
      if (!(w > 0.0f)) return after({hat(p)});
      HatParams second = p;
      // The other side is the same hat with another seed, for example 332 and 5332. With equal
      // seeds both sides would be identical and the pair would have no width to spread. The offset
      // lies far above every seed written in these tables, so the partner does not repeat another
      // row.
      second.seed = p.seed + 5000u;
      return after(synth::stereo_pair(hat(p), hat(second), w));
    };
    out.push_back(library::spec(r.path, r.name, r.p.open ? "openhat" : "hat", r.tags, r.genres, std::move(g)));
  }
  return out;
}

std::vector<library::Spec> list_cymbals() {
  const CymbalRow rows[] = {
      {"drums/ride/classic.wav", "Classic Ride", "ride", {"metallic", "bright", "long"}, {"house", "techno", "dnb"},
       {150, 700, 12000, -0.1f, 2.8f, 0.2f, 0.3f, 5000, 13000, 1.2f, 0.25f, 760, 2.5f, 0.8f, 5200, 0.3f, 400, 17000, 2.4f, 0.35f, 511}, false},
      {"drums/ride/dark.wav", "Dark Ride", "ride", {"dark", "warm", "long"}, {"deep-house", "lofi", "rnb"},
       {150, 700, 8000, -0.4f, 2.8f, 0.2f, 0.2f, 5000, 8000, 1.2f, 0.15f, 640, 2.5f, 0.5f, 4000, 0.3f, 400, 9000, 2.4f, 0.35f, 512}, false},
      {"drums/ride/bell.wav", "Ride Bell", "ride", {"metallic", "bright"}, {"house", "afrobeats", "reggaeton", "tech-house"},
       {60, 700, 12000, -0.1f, 1.6f, 0.2f, 0.15f, 5000, 13000, 1.2f, 1, 820, 1.6f, 1, 5200, 0.3f, 400, 17000, 1.9f, 0.35f, 513}, true},
      {"drums/crash/bright.wav", "Bright Crash", "crash", {"bright", "big", "long"}, {"edm", "pop", "dubstep"},
       {260, 500, 16000, 0.15f, 2.2f, 0.15f, 1, 3500, 15000, 2, 0, 700, 2, 0, 5000, 1, 350, 17000, 2.4f, 0.6f, 521}, false},
      {"drums/crash/dark.wav", "Dark Crash", "crash", {"dark", "warm", "long"}, {"rnb", "lofi", "deep-house"},
       {260, 400, 9000, -0.2f, 2.4f, 0.15f, 1, 2500, 8000, 2, 0, 700, 2, 0, 5000, 1, 350, 9000, 2.4f, 0.6f, 522}, false},
      {"drums/crash/long-wash.wav", "Long Wash Crash", "crash", {"long", "wide", "big", "airy"}, {"edm", "future-bass", "synthwave"},
       {260, 500, 16000, 0.15f, 3, 0.15f, 1, 3500, 15000, 2.6f, 0, 700, 2, 0, 5000, 0.6f, 350, 17000, 2.9f, 0.85f, 523}, false},
      {"drums/crash/short-splash.wav", "Short Splash", "crash", {"short", "bright", "small"}, {"dnb", "pop", "trap"},
       {260, 900, 16000, 0.15f, 0.9f, 0.15f, 1, 3500, 15000, 0.8f, 0, 700, 2, 0, 5000, 1.4f, 350, 17000, 1.4f, 0.5f, 524}, false},
  };
  std::vector<library::Spec> out;
  for (const CymbalRow& r : rows) {
    out.push_back(library::spec(r.path, r.name, r.kind, r.tags, r.genres, [p = r.p, mono = r.mono] {
      Channels c = cymbal(p);
      // The ride bell row alone sets mono and is summed to one channel; the other cymbals go out
      // with the channels they were built with.
      return mono ? Channels{synth::mono_sum(c)} : c;
    }));
  }
  return out;
}

// The acoustic toms' shared modes and shell.
MembraneParams list_tom(float freq, float decay_ms, std::uint32_t seed) {
  return MembraneParams{{{1, 1, 1}, {1.594f, 0.42f, 0.55f}, {2.136f, 0.26f, 0.4f}, {2.653f, 0.15f, 0.3f}},
                        freq, 0.35f, 45, decay_ms, 0.3f, 3000, 2, 0.15f, 12000, seed};
}

std::vector<library::Spec> list_toms() {
  // One reverb step is copied into three rows, so the acoustic toms share a room; the electronic
  // tom has its own gated step.
  const After room = list_reverb_mono({0, 0.45f, 0.8f, 8, 7000, 150, 0.8f, 1}, 0.12f, 0.4f);
  const TomRow rows[] = {
      {"drums/tom/low.wav", "Low Tom", {"deep", "warm", "organic"}, {}, list_tom(92, 650, 611), room},
      {"drums/tom/mid.wav", "Mid Tom", {"warm", "organic"}, {}, list_tom(132, 520, 612), room},
      {"drums/tom/high.wav", "High Tom", {"bright", "organic"}, {}, list_tom(185, 420, 613), room},
      {"drums/tom/electronic-80s.wav", "Electronic 80s Tom", {"retro", "vintage", "big"}, {"synthwave", "pop"},
       {{{1, 1, 1}, {2, 0.08f, 0.3f}, {0, 0, 1}, {0, 0, 1}}, 110, 1, 120, 600, 0.5f, 2000, 2, 0.3f, 12000, 614},
       list_gated({0, 0.85f, 1.8f, 8, 7000, 150, 0.8f, 1}, 0.35f, 300, 60)},
  };
  std::vector<library::Spec> out;
  for (const TomRow& r : rows) {
    out.push_back(library::spec(r.path, r.name, "tom", r.tags, r.genres,
                                [p = r.p, after = r.after] { return after({membrane(p)}); }));
  }
  return out;
}

}  // namespace

std::vector<library::Spec> specs() {
  std::vector<library::Spec> out;
  // auto deduces one function pointer type for the whole braced list, so every part must take no
  // arguments and return a vector of Spec; any other signature stops the build. The order here is
  // the order callers receive.
  for (auto part : {list_kicks, list_snares, list_claps, list_hats, list_cymbals, list_toms, fills::snare_rolls}) {
    // The vector returned by part() lives until this inner loop ends, so its entries can be moved
    // out through a non-const reference instead of being copied.
    for (library::Spec& s : part()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace dsp::factory::drums
