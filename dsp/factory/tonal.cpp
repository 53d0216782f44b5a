/*
 * Renders the pitched one-shots and describes them for the sample library. The list functions
 * build Spec records whose generators are lambdas, so audio is made when a generator is called and
 * not when a list is built. The 808s go through k808 on the 808 instrument and then an optional
 * finishing function. Basses and stabs play a stock synth from a patch table and pass the result
 * through drive, delay, chorus or reverb. Wherever drv is used the signal is normalised before it
 * is saturated, because the colour of a drive depends on its input level.
 */
#include "dsp/factory/tonal.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dsp/factory/hits.h"
#include "dsp/factory/library.h"
#include "dsp/factory/synth.h"
#include "dsp/instruments/kick808.h"

namespace dsp::factory::tonal {

namespace {

using library::Spec;
using synth::Params;

// Scans the list for the id, so k808 does not depend on the order of the instrument's parameters.
// An unknown id throws and ends the render, so a renamed parameter can't go unnoticed.
std::size_t tonal_808_index(const std::vector<ParamSpec>& list, std::string_view id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  throw std::runtime_error(fmt::format("zelvo.kick808 has no param {}", id));
}

// Read by the house organ alone. The other stabs write their ReverbParams in place, so a change
// here leaves them as they are.
const ReverbParams kPlate{2.0f, 0.4f, 0.9f, 10.0f, 8000.0f, 300.0f, 0.8f, 1.0f};

Channels tonal_mono(Channels set) { return {synth::mono_sum(set)}; }

// An empty `then` means the bare instrument is the finished sound. Otherwise it edits the mono
// buffer in place after the render.
Spec tonal_808(std::string_view path, std::string_view name, std::vector<std::string_view> tags,
               std::vector<std::string_view> genres, Recipe808 r, std::function<void(std::vector<float>&)> then) {
  // r and then are captured by copy because the generator runs after this function has returned,
  // when references would dangle.
  Spec s = library::spec(path, name, "808", std::move(tags), std::move(genres), [r, then] {
    std::vector<float> x = k808(r);
    if (then) then(x);
    return Channels{std::move(x)};
  });
  // C2 is about 65.4 Hz, so a corner at 18 Hz leaves the fundamental alone and takes out offset
  // and drift below it.
  s.hpf_hz = 18.0f;
  // Has to agree with the note 36 that k808 plays.
  s.root = 36;
  return s;
}

// The root is the note a file is filed under, which may differ from the one played: the FM pluck
// plays 48 and has root 36.
Spec tonal_entry(std::string_view path, std::string_view name, std::string_view kind, std::uint8_t root,
                 std::vector<std::string_view> tags, std::vector<std::string_view> genres, library::Generator g) {
  Spec s = library::spec(path, name, kind, std::move(tags), std::move(genres), std::move(g));
  s.root = root;
  return s;
}

// Drive then a Butterworth low-pass.
std::function<void(std::vector<float>&)> tonal_drive_lp(float mode, float drive, float tone, float lp) {
  // Captures by value, since the returned function outlives the four arguments.
  return [=](std::vector<float>& x) {
    drv(x, mode, drive, tone);
    // A corner of 0 skips the filter, as the round 808 asks, and keeps 0 Hz out of the filter
    // design.
    if (lp > 0.0f) synth::filt(x, hits::kLowPass, lp, hits::kButterworthQ);
  };
}

// The patch tables are filled during static initialisation and read when a generator runs, so no
// generator may run before that is done. In this one osc1 and osc2 share a shape and differ by 18
// in osc2Fine, so they beat against each other for the moving tone.
const Params kListR = {{"osc1Shape", 2},     {"osc2Shape", 2},   {"osc2Fine", 18},        {"osc2Level", 0.8f},
                       {"osc3Shape", 0},     {"osc3Coarse", -12}, {"osc3Level", 0.45f},   {"unisonDetune", 0.35f},
                       {"drift", 0},         {"gain", 0},        {"ampAttack", 2},        {"ampDecay", 400},
                       {"ampSustain", 0.85f}, {"ampRelease", 150}, {"cutoff", 900},       {"reso", 0.2f},
                       {"filterEnvAmount", 0.1f}};
// Two of the three oscillators are at level 0. The sound comes from the filter: a low cutoff with
// high resonance, opened by an envelope that sustains at 0 and so closes again.
const Params kListA = {{"osc1Shape", 2},   {"osc2Level", 0},  {"osc3Level", 0},      {"unisonDetune", 0},
                       {"drift", 0},       {"gain", 0},       {"ampAttack", 1},      {"ampDecay", 300},
                       {"ampSustain", 0.3f}, {"ampRelease", 80}, {"cutoff", 380},    {"reso", 0.82f},
                       {"filterEnvAmount", 0.75f}, {"filterEnvDecay", 180}, {"filterEnvSustain", 0}};
// An op3Ratio of 0.5 puts that operator an octave under the played note. The pluck plays 48, about
// 130.8 Hz, so op3 runs near 65.4 Hz, the C2 of the file's root.
const Params kListF = {{"algorithm", 4},   {"op1Ratio", 1},    {"op1Level", 0.9f},   {"op1Decay", 500},
                       {"op1Sustain", 0.25f}, {"op1Release", 120}, {"op2Ratio", 1},  {"op2Level", 0.5f},
                       {"op2Decay", 180},  {"op2Sustain", 0},  {"op3Ratio", 0.5f},   {"op3Level", 0.5f},
                       {"op3Decay", 600},  {"op3Sustain", 0.3f}, {"op3Detune", 0},   {"op4Ratio", 1},
                       {"op4Level", 0.2f}, {"op4Decay", 80}};
// Ratios 1, 2, 3 and 8 decay in 380, 340, 300 and 18, so the higher ones fade sooner and the
// highest is a brief tick at the start. With the sustains at 0 the chord dies away even while it
// is held.
const Params kListO = {{"algorithm", 7},  {"op1Ratio", 1},    {"op1Level", 0.8f},  {"op1Decay", 380},
                       {"op1Sustain", 0}, {"op1Release", 90}, {"op2Ratio", 2},     {"op2Level", 0.55f},
                       {"op2Decay", 340}, {"op2Sustain", 0},  {"op2Release", 90},  {"op3Ratio", 3},
                       {"op3Level", 0.4f}, {"op3Decay", 300}, {"op3Sustain", 0},   {"op3Release", 90},
                       {"op3Detune", 0},  {"op4Ratio", 8},    {"op4Level", 0.2f},  {"op4Decay", 18},
                       {"op4Sustain", 0}};
const Params kListS = {{"table", 0},        {"position", 0.667f}, {"unison", 8},        {"detune", 0.35f},
                       {"spread", 0.9f},    {"cutoff", 6000},     {"reso", 0.1f},       {"filterKeyTrack", 0.3f},
                       {"ampAttack", 1},    {"ampDecay", 500},    {"ampSustain", 0},    {"ampRelease", 200},
                       {"modAttack", 0.1f}, {"modDecay", 250},    {"modToCutoff", 0.3f}, {"gain", 0}};
// Sustain is 0 and the decay is short, so the length of the dub chord comes from the delay and the
// reverb that follow.
const Params kListD = {{"osc1Shape", 2},    {"osc2Shape", 3},   {"osc2Fine", 6},       {"osc2Level", 0.5f},
                       {"osc3Level", 0},    {"unisonDetune", 0.15f}, {"drift", 0},     {"gain", 0},
                       {"ampAttack", 1},    {"ampDecay", 250},  {"ampSustain", 0},     {"ampRelease", 100},
                       {"cutoff", 900},     {"reso", 0.3f},     {"filterEnvAmount", 0.4f}, {"filterEnvDecay", 150},
                       {"filterEnvSustain", 0}};
const Params kListU = {{"table", 0},      {"position", 0.667f}, {"unison", 7},       {"detune", 0.4f},
                       {"spread", 1},     {"cutoff", 7000},     {"reso", 0.1f},      {"ampAttack", 8},
                       {"ampDecay", 900}, {"ampSustain", 0.5f}, {"ampRelease", 300}, {"modToCutoff", 0.15f},
                       {"gain", 0}};
// osc1Fine and osc2Fine are -8 and 8, so the pair stays centred on the played pitch. The filter
// attack of 15 is slower than the amplifier's 8, so the tone brightens just after it starts.
const Params kListB = {{"osc1Shape", 2},    {"osc1Fine", -8},     {"osc2Shape", 2},     {"osc2Fine", 8},
                       {"osc2Level", 0.8f}, {"osc3Shape", 2},     {"osc3Coarse", -12},  {"osc3Level", 0.3f},
                       {"unisonDetune", 0.2f}, {"drift", 0},      {"gain", 0},          {"ampAttack", 8},
                       {"ampDecay", 400},   {"ampSustain", 0.5f}, {"ampRelease", 150},  {"cutoff", 700},
                       {"reso", 0.2f},      {"filterEnvAmount", 0.55f}, {"filterEnvAttack", 15},
                       {"filterEnvDecay", 300}, {"filterEnvSustain", 0.3f}};

}  // namespace

// Passes seven values: the six of the recipe and a gain pinned at 0. Indices are looked up on each
// call, so a change in the instrument's parameter order needs no edit here.
std::vector<float> k808(const Recipe808& r) {
  const auto list = instruments::kick808::param_specs();
  const std::pair<std::size_t, float> params[] = {
      {tonal_808_index(list, "decay"), r.decay}, {tonal_808_index(list, "punch"), r.punch},
      {tonal_808_index(list, "punchDecay"), r.punch_decay}, {tonal_808_index(list, "click"), r.click},
      {tonal_808_index(list, "drive"), r.drive}, {tonal_808_index(list, "tone"), r.tone},
      {tonal_808_index(list, "gain"), 0.0f}};
  // The sum is rounded to f32 once: summed in f32 it falls just short of
  // the whole sample count for two of the recipes (1.85 s → 88799).
  const float seconds = static_cast<float>(static_cast<double>(r.decay) / 1000.0 + 0.05);
  // 36.0f is the C2 that tonal_808 records as the root; change the two together.
  return instruments::kick808::Kick808::render_note(params, kRate, 36.0f, seconds);
}

// Edits x in place and leaves it mono. Setting the peak to 0.9 first makes the same `drive` value
// distort equally however loud the source was.
void drv(std::vector<float>& x, float mode, float drive, float tone) {
  hits::normalise(x, 0.9f);
  // The effect takes two channels. The second is a copy of the normalised signal, so it has to be
  // made after that step, and its result is dropped.
  std::vector<float> right = x;
  synth::effect("zelvo.drive", {{"mode", mode}, {"drive", drive}, {"tone", tone}, {"output", 0.0f}}, x, right, 0.0f);
}

// The recipe's first number sets the rendered length: 1800 gives 1.85 s and 3800 gives 3.85 s. A
// nullptr as last argument leaves the instrument's sound unprocessed.
std::vector<Spec> eights() {
  std::vector<Spec> out;
  out.push_back(tonal_808("808/clean.wav", "Clean 808", {"clean", "deep", "long"}, {"trap", "drill", "rnb", "pop"},
                          {1800, 14, 35, 0.05f, 0.15f, 9000}, nullptr));
  out.push_back(tonal_808("808/long.wav", "Long 808", {"long", "deep", "big"}, {"trap", "drill", "phonk"},
                          {3800, 12, 40, 0.06f, 0.3f, 7000}, nullptr));
  out.push_back(tonal_808("808/short-punchy.wav", "Short Punchy 808", {"short", "punchy", "hard"},
                          {"trap", "drill", "pop", "afrobeats"}, {650, 30, 55, 0.35f, 0.55f, 9000}, nullptr));
  out.push_back(tonal_808("808/distorted.wav", "Distorted 808", {"distorted", "aggressive", "dirty", "hard"},
                          {"trap", "phonk", "drill"}, {2000, 22, 45, 0.15f, 0.6f, 9000},
                          tonal_drive_lp(kTube, 20, 6000, 7000)));
  out.push_back(tonal_808("808/gritty.wav", "Gritty 808", {"gritty", "dirty", "distorted"}, {"trap", "phonk", "dubstep"},
                          {1800, 18, 40, 0.1f, 0.4f, 9000}, [](std::vector<float>& x) {
                            // Blends a folded copy under the original. The copy is taken first, so
                            // the original enters the sum without the fold.
                            std::vector<float> d = x;
                            drv(d, kFold, 12, 5000);
                            hits::normalise(x, 0.9f);
                            // Covers an effect that returns another length, so the loop can't read
                            // past the shorter buffer.
                            const std::size_t n = std::min(x.size(), d.size());
                            x.resize(n);
                            // The weights add up to 1.1, so two samples of 0.9 in phase would give
                            // 0.99.
                            for (std::size_t i = 0; i < n; ++i) x[i] = 0.65f * x[i] + 0.45f * d[i];
                            // Comes after the blend, so that the overtones of the fold are rounded
                            // off together with the original.
                            synth::filt(x, hits::kLowPass, 6000, hits::kButterworthQ);
                          }));
  out.push_back(tonal_808("808/round.wav", "Round 808", {"soft", "warm", "clean", "deep"}, {"rnb", "lofi", "pop"},
                          {1600, 8, 30, 0, 0.1f, 1500}, tonal_drive_lp(kTube, 4, 2500, 0)));
  out.push_back(tonal_808("808/drill-punch.wav", "Drill Punch 808", {"punchy", "hard", "long"}, {"drill", "trap"},
                          {2400, 26, 70, 0.25f, 0.5f, 8000}, nullptr));
  out.push_back(tonal_808("808/phonk-blown.wav", "Blown Phonk 808", {"distorted", "aggressive", "lofi", "dirty"},
                          {"phonk"}, {2000, 20, 40, 0.2f, 0.8f, 9000}, tonal_drive_lp(kTape, 24, 4500, 4200)));
  out.push_back(tonal_808("808/boomy.wav", "Boomy 808", {"big", "deep", "warm", "long"},
                          {"trap", "reggaeton", "rnb", "future-bass"}, {2600, 10, 50, 0.05f, 0.35f, 4000},
                          [](std::vector<float>& x) { hits::shelf(x, 5, 90, 0.7f, 3.0f); }));
  out.push_back(tonal_808("808/trap-classic.wav", "Classic Trap 808", {"punchy", "deep", "modern"}, {"trap"},
                          {1500, 24, 40, 0.18f, 0.4f, 7000}, nullptr));
  out.push_back(tonal_808("808/sub-pure.wav", "Pure Sub 808", {"clean", "deep", "soft", "mono"},
                          {"rnb", "pop", "afrobeats", "future-bass", "dubstep"}, {2000, 6, 25, 0, 0, 2000}, nullptr));
  return out;
}

// The reese stays stereo and goes to the drive directly, because drv handles a single buffer. The
// other two are folded to one channel.
std::vector<Spec> basses() {
  std::vector<Spec> out;
  out.push_back(tonal_entry("oneshots/bass/reese.wav", "Reese Bass (C)", "bass-oneshot", 36,
                            {"dark", "detuned", "gritty", "wide"}, {"dnb", "dubstep", "techno"}, [] {
                              Channels c = synth::play("zelvo.triosc", kListR, {36}, 1.0f, 1.3f, 1.6f);
                              // Each channel is brought to 0.9 on its own, so a level difference
                              // between left and right is evened out ahead of the drive.
                              for (auto& ch : c) hits::normalise(ch, 0.9f);
                              synth::effect("zelvo.drive", {{"mode", 0}, {"drive", 8}, {"tone", 5000}}, c[0], c[1],
                                            0.0f);
                              return c;
                            }));
  out.push_back(tonal_entry("oneshots/bass/acid-pluck.wav", "Acid Pluck Bass (C)", "bass-oneshot", 36,
                            {"bright", "short", "gritty", "retro"}, {"techno", "house", "tech-house"}, [] {
                              // Folds to mono before drv, so the level is set after left and right
                              // have added up or cancelled.
                              std::vector<float> m =
                                  synth::mono_sum(synth::play("zelvo.triosc", kListA, {36}, 1.0f, 0.25f, 0.55f));
                              drv(m, kTape, 10, 9000);
                              return Channels{std::move(m)};
                            }));
  // Plays C3 on purpose: projects that map this file rely on its root of C2.
  out.push_back(tonal_entry("oneshots/bass/fm-pluck.wav", "FM Pluck Bass (C)", "bass-oneshot", 36,
                            {"punchy", "clean", "short", "modern"}, {"house", "pop", "future-bass", "afrobeats"},
                            [] { return tonal_mono(synth::play("zelvo.fm", kListF, {48}, 1.0f, 0.4f, 0.75f)); }));
  return out;
}

// The stabs all end in a reverb. Drive, delay or chorus is applied ahead of it, so the tail
// carries the same colour as the chord.
std::vector<Spec> stabs() {
  std::vector<Spec> out;
  out.push_back(tonal_entry("oneshots/stab/house-organ.wav", "House Organ Stab (Cm7)", "stab-oneshot", 60,
                            {"bright", "short", "retro", "punchy"}, {"house", "deep-house", "tech-house"}, [] {
                              std::vector<float> m =
                                  synth::mono_sum(synth::play("zelvo.fm", kListO, {60, 63, 67, 70}, 0.9f, 0.3f, 0.6f));
                              drv(m, kTape, 6, 9000);
                              return synth::reverb({m}, kPlate, 0.18f, 0.8f);
                            }));
  out.push_back(tonal_entry("oneshots/stab/minor-supersaw.wav", "Minor Supersaw Stab (Cm)", "stab-oneshot", 60,
                            {"big", "wide", "bright", "detuned"}, {"edm", "future-bass", "techno", "dubstep"}, [] {
                              // The root is doubled an octave below and above the triad of 60, 63
                              // and 67.
                              const Channels c =
                                  synth::play("zelvo.wavetable", kListS, {48, 60, 63, 67, 72}, 0.9f, 0.35f, 0.9f);
                              return synth::reverb(c, {1, 0.7f, 1.5f, 15, 8000, 300, 0.8f, 1}, 0.2f, 1.1f);
                            }));
  out.push_back(tonal_entry("oneshots/stab/dub-chord.wav", "Dub Chord Stab (Cm9)", "stab-oneshot", 60,
                            {"deep", "dark", "wide", "evolving"}, {"techno", "deep-house", "dubstep"}, [] {
                              Channels c = synth::play("zelvo.triosc", kListD, {60, 63, 67, 70, 74}, 0.9f, 0.2f, 0.4f);
                              // The delay works on a copy, so the dry chord keeps its level and
                              // the delayed signal can be mixed in at half.
                              Channels delayed = c;
                              synth::effect("zelvo.delay",
                                            {{"sync", 1},
                                             {"division", 7},
                                             {"feedback", 0.45f},
                                             {"pingPong", 1},
                                             {"lowCut", 300},
                                             {"highCut", 3500},
                                             {"modDepth", 0.15f}},
                                            delayed[0], delayed[1], 2.0f);
                              synth::add_ch(c, delayed, 0.5f);
                              // Pads the shorter channel with silence, so both enter the reverb at
                              // one length.
                              std::size_t longest = 0;
                              for (const auto& ch : c) longest = std::max(longest, ch.size());
                              for (auto& ch : c) ch.resize(longest, 0.0f);
                              return synth::reverb(c, {1, 0.8f, 1.8f, 20, 5000, 250, 0.8f, 1}, 0.25f, 0.9f);
                            }));
  out.push_back(tonal_entry("oneshots/stab/future-chord.wav", "Future Bass Chord (Cmaj9)", "stab-oneshot", 60,
                            {"wide", "bright", "emotional", "euphoric", "detuned"}, {"future-bass", "edm", "pop"}, [] {
                              Channels c =
                                  synth::play("zelvo.wavetable", kListU, {48, 60, 64, 67, 71, 74}, 0.85f, 0.9f, 1.5f);
                              // Writes into c and needs both channels, so the synth must have
                              // returned stereo.
                              synth::effect("zelvo.chorus", {{"voices", 3}, {"rate", 0.5f}, {"depth", 0.4f}, {"mix", 0.4f}},
                                            c[0], c[1], 0.0f);
                              return synth::reverb(c, {1, 0.75f, 1.8f, 20, 8000, 300, 0.8f, 1}, 0.22f, 1.1f);
                            }));
  out.push_back(tonal_entry("oneshots/stab/synth-brass.wav", "Synth Brass Stab (C)", "stab-oneshot", 60,
                            {"bright", "big", "retro", "punchy"}, {"synthwave", "pop", "edm"}, [] {
                              const Channels c =
                                  synth::play("zelvo.triosc", kListB, {60, 64, 67, 72}, 0.9f, 0.35f, 0.8f);
                              return synth::reverb(c, {2, 0.5f, 1.1f, 12, 8000, 250, 0.8f, 1}, 0.16f, 0.8f);
                            }));
  return out;
}

}  // namespace dsp::factory::tonal
