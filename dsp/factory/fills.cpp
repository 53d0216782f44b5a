/*
 * Arranges rendered drum voices into fills of whole bars and lists them as library entries. A fill
 * renders its voices, places them in time through hits that point at the voice buffers, and mixes
 * them into two channels, which the mono fills then fold into one. A swept filter, where used,
 * comes before the reverb, and results are cut to an exact number of bars, so ringing tails end at
 * the bar line. Entries hold callables, so building the lists renders no audio.
 */
#include "dsp/factory/fills.h"

#include <algorithm>
#include <cmath>

#include "dsp/factory/drums.h"
#include "dsp/factory/fx.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::fills {

namespace {

using drums::HatParams;
using drums::KickParams;
using drums::MembraneParams;
using drums::SnareParams;
using Voice = std::vector<float>;

constexpr std::size_t kFillBar = 90000;

// The mode ratios are those of an ideal round drum head; the higher ones are quieter and die
// sooner, so with decay_ms at 380 the second reaches -60 dB after 209 ms. Values are positional
// and must follow the record's field order.
MembraneParams fill_tom(float freq, float sweep, float sweep_ms, float decay_ms, float noise, float noise_hz,
                        float noise_ms, float drive, float lowpass, std::uint32_t seed) {
  return MembraneParams{{{1, 1, 1}, {1.594f, 0.42f, 0.55f}, {2.136f, 0.26f, 0.4f}, {2.653f, 0.15f, 0.3f}},
                        freq, sweep, sweep_ms, decay_ms, noise, noise_hz, noise_ms, drive, lowpass, seed};
}

// The kit snare of the tom and pop fills.
SnareParams fill_kit_snare(std::uint32_t seed) {
  // The tail weight is 0, so the 400 after it has no effect and the 180 ms noise sets the length.
  return {205, 1.62f, 0.8f, 130, 0.4f, 6, 0.85f, 1200, 8000, 180, 0, 400, 0.55f, 3500, 3, 0.3f, 16000, 90, seed};
}

KickParams fill_kit_kick(float freq, float decay_ms, std::uint32_t seed) {
  return {freq, 5, 3.5f, 1.2f, 25, 20, decay_ms, 0.5f, 0, 800, 0.3f, 4500, 2.5f, 0.12f, 1600, 0.3f, 0, 14000, 28, seed};
}

HatParams fill_hat(float decay_ms, std::uint32_t seed) {
  return {0, 1.0f, 1.0f, 0.45f, 9000, 1.0f, 7000, 16000, decay_ms, 0.1f, seed, false};
}

// Hits of one voice at several steps.
void fill_place(std::vector<Hit>& hits, const Voice& v, std::initializer_list<float> steps, float gain,
                float pan = 0.5f) {
  // Stores the voice's address, so the voice must outlive the hits until they are mixed; a
  // temporary would leave them dangling.
  for (float s : steps) hits.push_back({&v, s, gain, pan});
}

// A mono render of steps over voices, centred.
std::vector<float> fill_mono(std::size_t length, const std::vector<Voice>& voices, const std::vector<Step>& steps) {
  std::vector<Hit> hits;
  // Step::voice indexes voices without a bounds check, so a caller must supply a voice for each
  // number it uses.
  for (const Step& s : steps) hits.push_back({&voices[s.voice], s.step, s.gain, 0.5f});
  return synth::mono_sum(mix(length, hits));
}

// The builds' swept low-pass, base × ratio^x.
void fill_sweep(std::vector<float>& x, float base, float ratio) {
  fx::swept(x, fx::Sweep::LowPass, 0.8f,
            [base, ratio](float pos) { return base * std::pow(ratio, std::min(pos, 1.0f)); });
}

std::vector<float> fill_reverb(const std::vector<float>& x, const ReverbParams& p, float mix_level,
                               std::size_t length) {
  std::vector<float> out = synth::reverb_mono(x, p, mix_level, 0.0f);
  out.resize(length, 0.0f);
  return out;
}

}  // namespace

Channels mix(std::size_t length, const std::vector<Hit>& hits) {
  Channels out = {std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)};
  for (const Hit& h : hits) {
    // A step is a sixteenth of a bar, 5625 samples, so step 14.5 starts at 81562.5 before
    // rounding.
    const std::size_t offset = round_count(h.step * 90000.0f * 0.0625f);
    if (offset >= length) continue;
    // Constant-power pan: the squares of the two gains add up to the same total at any position.
    // At 0.5 both are 0.7071 × 1.4142 = 1, and at 0 the first channel gets 1.414 and the second 0.
    const float a = std::clamp(h.pan, 0.0f, 1.0f) * kPi / 2.0f;
    synth::add(out[0], *h.sample, offset, h.gain * std::cos(a) * 1.4142135f);
    synth::add(out[1], *h.sample, offset, h.gain * std::sin(a) * 1.4142135f);
  }
  for (auto& c : out) c.resize(length, 0.0f);
  return out;
}

Channels room(const Channels& set, std::size_t length) {
  Channels out = synth::reverb(set, ReverbParams{0, 0.5f, 0.8f, 6, 7000, 200, 0.8f, 1.0f}, 0.18f, 0.0f);
  for (auto& c : out) c.resize(length, 0.0f);
  return out;
}

std::vector<std::vector<float>> toms() {
  // Pitch, decay and seed, from high to low; lower drums ring longer. Seeds are held as floats,
  // which is exact for whole numbers this small.
  constexpr float kTom[4][3] = {{210, 380, 6001}, {160, 450, 6002}, {118, 550, 6003}, {86, 700, 6004}};
  std::vector<std::vector<float>> out;
  for (const auto& t : kTom) {
    out.push_back(drums::membrane(
        fill_tom(t[0], 0.35f, 45, t[1], 0.3f, 3000, 2, 0.15f, 12000, static_cast<std::uint32_t>(t[2]))));
  }
  return out;
}

// Ends with a bar whose second half runs down the toms; bars = 2 puts a kick and snare groove
// before it. bars must be at least 1, because the subtraction below is unsigned.
Channels tom_fill(std::uint32_t bars) {
  const auto t = toms();
  const Voice snare = drums::snare(fill_kit_snare(6011));
  const Voice kick = drums::kick(fill_kit_kick(52, 320, 6012));
  std::vector<Hit> hits;
  if (bars == 2) {
    for (int s = 0; s < 16; ++s) {
      const float f = static_cast<float>(s);
      if (s == 0 || s == 10) hits.push_back({&kick, f, 0.8f, 0.5f});
      if (s == 4 || s == 12) hits.push_back({&snare, f, 0.75f, 0.5f});
      if (s == 7 || s == 9 || s == 15) hits.push_back({&snare, f, 0.2f, 0.5f});
    }
  }
  const float c = static_cast<float>(bars - 1) * 16.0f;
  hits.push_back({&kick, c, 0.8f, 0.5f});
  hits.push_back({&snare, c + 2, 0.5f, 0.5f});
  hits.push_back({&snare, c + 4, 0.8f, 0.5f});
  hits.push_back({&snare, c + 6, 0.55f, 0.5f});
  constexpr float kPan[4] = {0.72f, 0.58f, 0.42f, 0.28f};
  constexpr float kGain[8] = {0.65f, 0.69f, 0.73f, 0.77f, 0.81f, 0.85f, 0.89f, 0.93f};
  // Two hits per tom, moving from the second channel toward the first: k = 5 plays the third tom
  // at step c + 13 with gain 0.85.
  for (int k = 0; k < 8; ++k) hits.push_back({&t[k / 2], c + 8 + static_cast<float>(k), kGain[k], kPan[k / 2]});
  hits.push_back({&kick, c + 15, 0.6f, 0.5f});
  const std::size_t n = bars * kFillBar;
  return room(mix(n, hits), n);
}

// Eight hits on whole steps, six at two thirds of a step, then eight at halves make 22, the last
// at 15.5. A hit's number doubles as its voice index, which trap_snare_roll relies on.
std::vector<Step> trap_snare_steps() {
  std::vector<Step> out;
  float p = 0.0f;
  for (std::size_t k = 0; k < 22; ++k) {
    out.push_back({k, p, std::pow(p / 16.0f, 1.3f) * 0.65f + 0.35f});
    p += p < 8.0f ? 1.0f : (p < 12.0f ? 0.6666667f : 0.5f);
  }
  return out;
}

// Alternates slower and faster stretches. Steps of 1 or more use voice 0, accented on steps
// divisible by 4; faster ones use voice 1 with a rising level.
std::vector<Step> trap_hat_steps() {
  struct Segment {
    float start, end, step;
  };
  constexpr Segment kSegments[] = {{0, 4, 2}, {4, 6, 0.6666667f}, {6, 10, 1}, {10, 12, 0.5f}, {12, 14, 1}, {14, 16, 0.25f}};
  std::vector<Step> out;
  for (const Segment& s : kSegments) {
    // Adding 0.6666667 three times to 4 can land just short of 6; the margin stops that from
    // adding a fourth hit right before the next segment.
    for (float p = s.start; p < s.end - 0.001f; p += s.step) {
      if (s.step >= 1.0f) {
        out.push_back({0, p, static_cast<int>(std::trunc(p)) % 4 == 0 ? 0.8f : 0.6f});
      } else {
        out.push_back({1, p, 0.45f + 0.4f * (p - s.start) / (s.end - s.start)});
      }
    }
  }
  return out;
}

std::vector<float> trap_snare_roll() {
  const std::vector<Step> steps = trap_snare_steps();
  std::vector<Voice> voices;
  for (const Step& s : steps) {
    // Each hit gets its own render, with pitch rising toward five semitones up and a new seed, so
    // repeats do not sound identical. Voices are added in step order to match the voice indices.
    voices.push_back(drums::snare(SnareParams{230.0f * std::pow(2.0f, s.step / 16.0f * 5.0f / 12.0f), 1.62f, 0.5f, 90,
                                              0.4f, 6, 0.9f, 1800, 8000, 120, 0, 400, 0.65f, 3500, 3, 0.4f, 16000, 90,
                                              6101u + static_cast<std::uint32_t>(s.voice)}));
  }
  return fill_reverb(fill_mono(kFillBar, voices, steps), ReverbParams{0, 0.35f, 0.5f, 8, 8000, 300, 0.8f, 1.0f},
                     0.1f, kFillBar);
}

std::vector<float> trap_hat_roll() {
  const std::vector<Voice> voices = {drums::hat(fill_hat(45, 6201)), drums::hat(fill_hat(40, 6202))};
  return fill_mono(kFillBar, voices, trap_hat_steps());
}

std::vector<float> clap_build() {
  const std::vector<Voice> voices = {
      drums::clap_ch(drums::ClapParams{4, 9, 1.2f, 2.6f, 200, 1150, 0.9f, 480, 0.4f, 0.2f, 11000, 6301}, 6301)};
  std::vector<Step> steps;
  // Gaps halve from 4 steps to 2, 1 and 0.5 across 32 steps, while the gain climbs from 0.4 to
  // about 0.99.
  for (float s : {0.f, 4.f, 8.f, 12.f, 16.f, 18.f, 20.f, 22.f, 24.f, 25.f, 26.f, 27.f, 28.f, 28.5f, 29.f, 29.5f, 30.f,
                  30.5f, 31.f, 31.5f}) {
    steps.push_back({0, s, 0.4f + 0.6f * std::pow(s / 32.0f, 1.2f)});
  }
  std::vector<float> x = fill_mono(2 * kFillBar, voices, steps);
  fill_sweep(x, 2500.0f, 6.0f);
  return fill_reverb(x, ReverbParams{2, 0.5f, 1.2f, 8, 8000, 350, 0.8f, 1.0f}, 0.2f, 2 * kFillBar);
}

std::vector<float> break_fill() {
  const Voice a = drums::snare(
      SnareParams{240, 1.62f, 0.8f, 130, 0.4f, 6, 0.8f, 1200, 8000, 150, 0, 400, 0.8f, 4200, 3, 0.5f, 16000, 90, 6401});
  // With less noise and snap than a, this one plays the quieter strokes, and at 14.5 it splits the
  // gap between two loud hits.
  const Voice b = drums::snare(
      SnareParams{240, 1.62f, 0.8f, 130, 0.4f, 6, 0.6f, 1200, 8000, 90, 0, 400, 0.3f, 3500, 3, 0.3f, 16000, 90, 6402});
  const Voice kick = drums::kick(
      KickParams{55, 5, 3.5f, 1.2f, 25, 20, 260, 0.5f, 0, 800, 0.4f, 4500, 2.5f, 0.12f, 1600, 0.3f, 0, 14000, 28, 6403});
  const std::vector<Hit> hits = {
      {&kick, 0, 0.9f, 0.5f},  {&b, 2, 0.25f, 0.5f},  {&a, 3, 0.8f, 0.5f},   {&b, 5, 0.3f, 0.5f},
      {&kick, 6, 0.7f, 0.5f},  {&b, 7, 0.3f, 0.5f},   {&a, 8, 0.85f, 0.5f},  {&kick, 10, 0.75f, 0.5f},
      {&a, 11, 0.7f, 0.5f},    {&a, 12, 0.65f, 0.5f}, {&a, 13, 0.75f, 0.5f}, {&a, 14, 0.85f, 0.5f},
      {&b, 14.5f, 0.5f, 0.5f}, {&a, 15, 0.95f, 0.5f},
  };
  return fill_reverb(synth::mono_sum(mix(kFillBar, hits)), ReverbParams{0, 0.3f, 0.45f, 8, 8000, 250, 0.8f, 1.0f},
                     0.12f, kFillBar);
}

Channels pop_fill() {
  const auto t = toms();
  const Voice snare = drums::snare(fill_kit_snare(6501));
  const Voice kick = drums::kick(fill_kit_kick(54, 300, 6502));
  const Voice hat = drums::hat(fill_hat(55, 6503));
  std::vector<Hit> hits;
  fill_place(hits, kick, {0, 6, 8}, 0.85f);
  fill_place(hits, hat, {0, 2, 4, 6, 8, 10}, 0.25f, 0.6f);
  fill_place(hits, snare, {4}, 0.8f);
  fill_place(hits, snare, {8}, 0.5f);
  fill_place(hits, snare, {9}, 0.6f);
  fill_place(hits, snare, {10}, 0.7f);
  fill_place(hits, snare, {11}, 0.8f);
  // The toms fall in pitch over the last four steps, panned from one side to the other, with the
  // kick doubling the lowest.
  fill_place(hits, t[0], {12}, 0.75f, 0.7f);
  fill_place(hits, t[1], {13}, 0.75f, 0.55f);
  fill_place(hits, t[2], {14}, 0.8f, 0.4f);
  fill_place(hits, t[3], {15}, 0.85f, 0.3f);
  fill_place(hits, kick, {15}, 0.6f);
  return room(mix(kFillBar, hits), kFillBar);
}

Channels hand_drum_fill() {
  const Voice h1 = drums::membrane(fill_tom(330, 0.15f, 20, 260, 0.6f, 3500, 2, 0.15f, 12000, 6601));
  const Voice h2 = drums::membrane(fill_tom(240, 0.15f, 25, 320, 0.45f, 3000, 2, 0.15f, 12000, 6602));
  const Voice h3 = drums::membrane(fill_tom(150, 0.2f, 30, 420, 0.3f, 3000, 2, 0.15f, 12000, 6603));
  Voice shaker(2880);
  Rng rng(6604);
  for (std::size_t i = 0; i < shaker.size(); ++i) {
    const float fi = static_cast<float>(i);
    const float fall = 1.0f - fi / 2880.0f;
    // A 60 ms noise burst: a rise of 120 samples, or 2.5 ms, against a squared fall that is nearly
    // 0 at the end, so it stops without a click.
    shaker[i] = std::min(fi / 120.0f, 1.0f) * fall * fall * rng.bipolar();
  }
  synth::filt(shaker, 1, 5000.0f, 0.70710677f);
  std::vector<Hit> hits;
  fill_place(hits, h3, {0, 3, 6, 8, 11, 14}, 0.8f, 0.4f);
  fill_place(hits, h2, {2, 5, 10}, 0.6f, 0.6f);
  // Gains grow by 0.03 per step, from 0.91 at 12 to 1.015 at 15.5. Step 14 is left to h3.
  constexpr float kH1[7][2] = {{12, 0.91f}, {12.5f, 0.925f}, {13, 0.94f}, {13.5f, 0.955f},
                               {14.5f, 0.985f}, {15, 1.0f}, {15.5f, 1.015f}};
  for (const auto& s : kH1) hits.push_back({&h1, s[0], s[1], 0.65f});
  for (int s = 0; s < 16; ++s) hits.push_back({&shaker, static_cast<float>(s), s % 2 == 0 ? 0.25f : 0.15f, 0.35f});
  return room(mix(kFillBar, hits), kFillBar);
}

std::vector<float> triplet_build() {
  std::vector<Voice> voices;
  std::vector<Step> steps;
  float p = 0.0f;
  // The step length shrinks at 12, 24 and 28, giving 5, 8, 6 and 12 hits, 31 in all. The limit
  // sits just under 32 so that rounding cannot add a hit at the end.
  for (std::size_t k = 0; p < 31.999f; ++k) {
    voices.push_back(drums::snare(SnareParams{200.0f * std::pow(2.0f, p / 32.0f * 7.0f / 12.0f), 1.62f, 0.8f, 130,
                                              0.4f, 6, 0.9f, 1200, 8000, 160, 0, 400, 0.6f, 3500, 3, 0.35f, 16000, 90,
                                              6701u + static_cast<std::uint32_t>(k)}));
    steps.push_back({k, p, std::pow(p / 32.0f, 1.2f) * 0.65f + 0.35f});
    p += p < 12.0f ? 2.6666667f : (p < 24.0f ? 1.3333334f : (p < 28.0f ? 0.6666667f : 0.33333334f));
  }
  std::vector<float> x = fill_mono(2 * kFillBar, voices, steps);
  fill_sweep(x, 3000.0f, 5.3333335f);
  return fill_reverb(x, ReverbParams{2, 0.45f, 1.0f, 8, 8000, 350, 0.8f, 1.0f}, 0.15f, 2 * kFillBar);
}

namespace {

// Marks the entry as a fill with its bar count. The 3 ms fade-out softens the cut at the bar line,
// where late hits can still be ringing.
library::Spec fill_spec(std::string_view path, std::string_view name, std::uint32_t bars,
                        std::vector<std::string_view> tags, std::vector<std::string_view> genres,
                        library::Generator g) {
  library::Spec s = library::spec(path, name, "fill", std::move(tags), std::move(genres), std::move(g));
  s.bars = bars;
  s.fade_out_ms = 3.0f;
  return s;
}

Channels fill_one(std::vector<float> x) { return {std::move(x)}; }

}  // namespace

// The bar count given must match what the generator renders, since the two are separate values.
// Entries tagged mono return one channel, the others here two.
std::vector<library::Spec> specs() {
  return {
      fill_spec("drums/fill/tom-fill-1bar.wav", "Tom Fill 1 Bar", 1, {"organic", "punchy", "wide"},
                {"pop", "rnb", "afrobeats", "synthwave", "house"}, [] { return tom_fill(1); }),
      fill_spec("drums/fill/tom-fill-2bar.wav", "Tom Fill 2 Bars", 2, {"organic", "punchy", "wide", "long"},
                {"pop", "rnb", "afrobeats", "synthwave"}, [] { return tom_fill(2); }),
      fill_spec("drums/fill/trap-snare-roll-1bar.wav", "Trap Snare Roll 1 Bar", 1,
                {"punchy", "hard", "bright", "mono"}, {"trap", "drill", "phonk"},
                [] { return fill_one(trap_snare_roll()); }),
      fill_spec("drums/fill/trap-hat-roll-1bar.wav", "Trap Hat Roll 1 Bar", 1, {"bright", "short", "mono"},
                {"trap", "drill", "phonk", "rnb"}, [] { return fill_one(trap_hat_roll()); }),
      fill_spec("drums/fill/clap-build-2bar.wav", "Clap Build 2 Bars", 2, {"bright", "big", "mono"},
                {"house", "tech-house", "edm", "deep-house", "pop"}, [] { return fill_one(clap_build()); }),
      fill_spec("drums/fill/break-fill-1bar.wav", "Breakbeat Fill 1 Bar", 1, {"punchy", "gritty", "mono"},
                {"dnb", "boom-bap", "lofi"}, [] { return fill_one(break_fill()); }),
      fill_spec("drums/fill/pop-kit-fill-1bar.wav", "Pop Kit Fill 1 Bar", 1, {"organic", "punchy", "warm"},
                {"pop", "rnb", "synthwave", "afrobeats"}, pop_fill),
      fill_spec("drums/fill/hand-drum-fill-1bar.wav", "Hand Drum Fill 1 Bar", 1, {"organic", "warm", "wide"},
                {"afrobeats", "reggaeton", "house", "deep-house"}, hand_drum_fill),
      fill_spec("drums/fill/triplet-snare-build-2bar.wav", "Triplet Snare Build 2 Bars", 2,
                {"bright", "big", "punchy", "mono"}, {"edm", "future-bass", "dubstep", "pop", "trap"},
                [] { return fill_one(triplet_build()); }),
  };
}

// The three entries share tags and genres and differ in bars and seed; build_hits chooses the hit
// layout from the bar count.
std::vector<library::Spec> snare_rolls() {
  const std::vector<std::string_view> tags = {"bright", "punchy", "big"};
  const std::vector<std::string_view> genres = {"edm", "house", "future-bass", "dubstep", "pop", "techno"};
  return {
      fill_spec("drums/fill/snare-roll-1bar.wav", "Snare Roll 1 Bar", 1, tags, genres,
                [] { return drums::snare_build(1, 701); }),
      fill_spec("drums/fill/snare-build-2bar.wav", "Snare Build 2 Bars", 2, tags, genres,
                [] { return drums::snare_build(2, 711); }),
      fill_spec("drums/fill/snare-build-4bar.wav", "Snare Build 4 Bars", 4, tags, genres,
                [] { return drums::snare_build(4, 721); }),
  };
}

}  // namespace dsp::factory::fills
