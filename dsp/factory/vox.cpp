/*
 * Builds the list of short vocal samples: sung vowels, shouts, a choir stab, breaths and talking
 * synth chords. specs() pairs each sample's path, tags and root with a generator, a lambda that
 * renders the audio only when called. Shots, shouts and breaths describe pitch, formants, loudness
 * and breath noise as functions of time in seconds and hand them to kit::voice; the talking chords
 * run detuned saws through a moving formant filter instead. Each sample ends in a reverb. Random
 * choices come from fixed seeds, so the order of the draws is part of the sound.
 */
#include "dsp/factory/vox.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dsp/blocks/filters.h"
#include "dsp/factory/drums.h"
#include "dsp/factory/library.h"
#include "dsp/factory/synth.h"
#include "dsp/factory/transitions.h"

namespace dsp::factory::vox {

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;
using kit::Formants;
using kit::VoiceParams;
using library::Spec;

// Shared by the vowel shots, the breaths and the talking voices, so a change here alters them all;
// hey() and the choir bring their own settings.
const ReverbParams kVoxPlate{2.0f, 0.45f, 1.3f, 12.0f, 8000.0f, 250.0f, 0.8f, 1.0f};
// 1/√2, the Q at which a second-order filter has no resonant bump at its cutoff.
constexpr float kVoxButterworth = 0.70710677f;

float vox_unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Rises over [start, start + attack], falls over [fall, fall + release].
float vox_gate(float t, float start, float attack, float fall, float release) {
  // The product of a rise and a fall, so a fall that begins before the attack ends keeps the gate
  // from reaching 1. Both attack and release are divisors and must be above zero. With start 0.05,
  // attack 0.03, fall 0.36 and release 0.1 the gate is fully open from 0.08 to 0.36 s and shut
  // from 0.46 s.
  return smoothstep(vox_unit((t - start) / attack)) * (1.0f - smoothstep(vox_unit((t - fall) / release)));
}

// One high-shelf section over x, as the formant voice's last stage.
void vox_shelf(std::vector<float>& x, double hz, double gain_db) {
  // The filter state starts fresh on each call, so a sound has to pass through in one piece;
  // splitting it would restart the filter at the seam.
  Svf shelf = Svf::design(SvfMode::HighShelf, hz, 0.7, gain_db, 48000.0);
  for (float& v : x) v = static_cast<float>(shelf.step(v));
}

// The vowel of a talking voice at fraction y of its duration.
Formants vox_vowel_at(std::span<const Vowel> table, float y) {
  // Needs a non-empty table sorted by pos. The first pair whose later vowel lies beyond y is
  // blended; before the first position the weight clamps to 0, and past the last the final vowel
  // holds. Halfway between the first two blip vowels (y = 0.175) the weight is 0.5, giving a first
  // formant of √(320 × 760) ≈ 493 Hz and a bandwidth of 70 Hz.
  for (std::size_t k = 0; k + 1 < table.size(); ++k) {
    const Vowel& a = table[k];
    const Vowel& b = table[k + 1];
    if (b.pos <= y) continue;
    // The floor of 0.001 keeps two vowels at the same position from dividing by zero.
    const float w = smoothstep(vox_unit((y - a.pos) / std::max(b.pos - a.pos, 0.001f)));
    Formants f;
    for (std::size_t j = 0; j < 5; ++j) {
      // Frequencies move by ratio, so the glide is even in pitch; bandwidths move linearly.
      // Formant frequencies in a table must therefore be above zero.
      f.freq[j] = a.formants.freq[j] * std::pow(b.formants.freq[j] / a.formants.freq[j], w);
      f.bw[j] = a.formants.bw[j] + (b.formants.bw[j] - a.formants.bw[j]) * w;
    }
    return f;
  }
  return table.back().formants;
}

// One vowel shot. n is in samples, the three envelope times in seconds, f0 in Hz and scoop in
// semitones. The rows in specs() fill the fields by position, so reordering them silently changes
// the sounds. n must outlast release_start + release, or the note is cut off before it has faded.
struct VoxShotRow {
  std::size_t n;
  float f0;
  float scoop;
  Formants formants;
  float attack, release_start, release;
  float breath;
  std::uint32_t seed;
  float mix, tail;
};

Channels vox_render_shot(const VoxShotRow& r) {
  const auto v = kit::voice(shot(r.f0, r.scoop, r.formants, r.attack, r.release_start, r.release, r.breath, r.seed),
                            r.n);
  // A single channel: the vowel shots are mono.
  return {synth::reverb_mono(v, kVoxPlate, r.mix, r.tail)};
}

// A root of nullopt marks a sound without a pitch, as the breaths use.
Spec vox_entry(std::string_view path, std::string_view name, std::vector<std::string_view> tags,
               std::vector<std::string_view> genres, float peak_db, std::optional<std::uint8_t> root,
               library::Generator g) {
  Spec s = library::spec(path, name, "vox", std::move(tags), std::move(genres), std::move(g));
  s.peak_db = peak_db;
  s.root = root;
  return s;
}

Spec vox_shot_entry(std::string_view path, std::string_view name, std::vector<std::string_view> tags,
                    std::vector<std::string_view> genres, std::uint8_t root, const VoxShotRow& row) {
  // The row is captured by value because the generator outlives the temporary row that specs()
  // passes in.
  return vox_entry(path, name, std::move(tags), std::move(genres), -2.0f, root, [row] { return vox_render_shot(row); });
}

// "Talking Synth Blip": oo → ah → ee.
constexpr Vowel kVoxBlipVowels[] = {
    {0.0f, {{320, 800, 2350, 3200, 4000}, {60, 80, 120, 160, 200}}},
    {0.35f, {{760, 1150, 2600, 3400, 4100}, {80, 90, 120, 160, 200}}},
    {0.75f, {{290, 2250, 3000, 3600, 4300}, {60, 100, 140, 180, 220}}},
};

// "Robot Yeah": ee → eh → ah, held.
constexpr Vowel kVoxYeahVowels[] = {
    {0.0f, {{290, 2250, 3000, 3600, 4300}, {60, 100, 140, 180, 220}}},
    {0.2f, {{560, 1800, 2550, 3500, 4200}, {70, 100, 130, 170, 210}}},
    {0.45f, {{760, 1150, 2600, 3400, 4100}, {80, 90, 120, 160, 200}}},
    {1.0f, {{760, 1150, 2600, 3400, 4100}, {80, 90, 120, 160, 200}}},
};

}  // namespace

VoiceParams shot(float f0, float scoop, const Formants& formants, float attack, float release_start, float release,
                 float breath, std::uint32_t seed) {
  // One envelope drives both tone and breath noise, so the noise fades together with the voice.
  auto env = [attack, release_start, release](float t) { return vox_gate(t, 0.0f, attack, release_start, release); };
  VoiceParams v;
  // The note starts scoop semitones below f0 and slides up to it within 70 ms. With f0 261.63 Hz
  // and a scoop of 1 it starts near 246.9 Hz; a scoop of 0 holds f0 throughout.
  v.pitch = [f0, scoop](float t) {
    return f0 * std::pow(2.0f, -(1.0f - smoothstep(vox_unit(t / 0.07f))) * scoop / 12.0f);
  };
  v.formants = [formants](float) { return formants; };
  v.amp = env;
  v.breath = [env, breath](float t) { return breath * env(t); };
  v.vibrato_depth = 0.3f;
  v.vibrato_rate = 5.5f;
  v.vibrato_onset = 0.3f;
  v.seed = seed;
  return v;
}

Channels hey(std::uint32_t voices, std::uint32_t seed) {
  // With no voices, only silent buffers would reach the normalising step below.
  if (voices == 0) throw std::runtime_error("factory: a shout needs at least one voice");
  // 0.53 s: the 0.5 s voice plus room for the latest entry, 22 ms or 1056 samples.
  std::vector<float> left(25440, 0.0f), right(25440, 0.0f);
  Rng rng(seed);
  for (std::uint32_t i = 0; i < voices; ++i) {
    // Several voices spread up to a quarter semitone around note 55. A lone voice takes no draw
    // here, so its later draws sit at other places in the sequence than a crowd's.
    const float note = voices >= 2 ? 55.0f + rng.unit() * 0.5f - 0.25f : 55.0f;
    const float f0 = transitions::note_hz(note);
    // The first voice starts at once, which keeps the attack at the head of the sample; the others
    // trail it by 4 to 22 ms.
    const std::size_t offset = i == 0 ? 0 : samples(rng.unit() * 0.018f + 0.004f);
    // Scales all five formant frequencies by 0.95 to 1.12, so the singers of a crowd differ in
    // timbre as well as pitch.
    const float k = rng.unit() * 0.17f + 0.95f;

    VoiceParams v;
    v.pitch = [f0](float t) {
      const bool rising = t <= 0.3f;
      const float b = rising ? vox_unit(t / 0.12f) : vox_unit((t - 0.3f) / 0.15f);
      const float a = rising ? 0.3f : -2.5f;
      return f0 * std::pow(2.0f, a * smoothstep(b) / 12.0f);
    };
    // The tone waits 50 ms, leaving the opening to the breath burst.
    v.amp = [](float t) { return vox_gate(t, 0.05f, 0.03f, 0.36f, 0.1f); };
    // Two layers: a loud burst that is gone by 70 ms, forming the "h", then faint noise under the
    // vowel that fades with the tone between 0.36 and 0.46 s.
    v.breath = [](float t) {
      return 1.6f * smoothstep(vox_unit(t / 0.01f)) * (1.0f - smoothstep(vox_unit((t - 0.04f) / 0.03f))) +
             0.12f * smoothstep(vox_unit((t - 0.05f) / 0.03f)) * (1.0f - smoothstep(vox_unit((t - 0.36f) / 0.1f)));
    };
    // Holds the "eh" vowel until 0.2 s, then glides to "ee" by 0.38 s. The powers are end/start
    // ratios: 560 × 0.51785713 = 290 Hz for the first formant, before k.
    v.formants = [k](float t) {
      const float x = smoothstep(vox_unit((t - 0.2f) / 0.18f));
      Formants f;
      f.freq = {560.0f * std::pow(0.51785713f, x) * k, 1800.0f * std::pow(1.25f, x) * k,
                2550.0f * std::pow(1.1764706f, x) * k, 3500.0f * std::pow(1.0285715f, x) * k,
                4200.0f * std::pow(1.0238096f, x) * k};
      f.bw = {70.0f - 10.0f * x, 100.0f, 130.0f + 10.0f * x, 170.0f + 10.0f * x, 210.0f + 10.0f * x};
      return f;
    };
    v.vibrato_depth = 0.1f;
    v.vibrato_rate = 6.0f;
    v.vibrato_onset = 0.2f;
    // Each voice gets its own noise seed, and none reuses the one that drives the draws above.
    v.seed = (seed + 1u) + i;
    const std::vector<float> x = kit::voice(v, 24000);

    // Voices spread evenly from 0.15 to 0.85; four of them land at 0.15, 0.383, 0.617 and 0.85.
    // The separate case for one voice also avoids dividing by voices − 1 = 0.
    const float p = voices == 1
                        ? 0.5f
                        : std::clamp((static_cast<float>(i) / static_cast<float>(voices - 1) * 2.0f - 1.0f) * 0.35f +
                                         0.5f,
                                     0.0f, 1.0f);
    // Equal-power panning. The factor √2 gives a centred voice a gain of 1 in both channels.
    synth::add(left, x, offset, std::cos(p * (kPi / 2.0f)) * 1.4142135f);
    synth::add(right, x, offset, std::sin(p * (kPi / 2.0f)) * 1.4142135f);
  }
  for (std::vector<float>* c : {&left, &right}) {
    drums::normalise(*c, 1.0f);
    // The factor is 1 / tanh(1.8), so a peak of 1 stays at 1 while quieter parts are lifted: 0.5
    // becomes about 0.76. This relies on the normalising just before it.
    for (float& v : *c) v = std::tanh(1.8f * v) * 1.0561824f;
  }
  const ReverbParams room{0.0f, 0.5f, 0.9f, 8.0f, 8000.0f, 250.0f, 0.8f, 1.0f};
  // A lone voice is panned to the centre, so both channels match and one is enough; the result is
  // mono.
  if (voices == 1) return {synth::reverb_mono(left, room, 0.15f, 0.5f)};
  Channels out = synth::reverb({std::move(left), std::move(right)}, room, 0.15f, 0.5f);
  std::size_t longest = 0;
  for (const auto& c : out) longest = std::max(longest, c.size());
  // Both channels must leave with the same length, so the shorter is padded with silence.
  for (auto& c : out) c.resize(longest, 0.0f);
  return out;
}

Channels breath(bool inhale, std::uint32_t seed) {
  const float d = inhale ? 0.65f : 0.85f;
  // Equal to d × 48000, so the vowel glide finishes exactly at the end of the buffer. Change the
  // two together.
  const std::size_t n = inhale ? 31200 : 40800;
  VoiceParams v;
  v.pitch = [](float) { return 97.9988f; };
  v.vibrato_depth = 0.0f;
  v.vibrato_rate = 5.0f;
  v.vibrato_onset = 1.0f;
  v.seed = seed;
  if (inhale) {
    // An inhale opens from an "oh" vowel towards "ah", the first formant rising from 480 to 760
    // Hz.
    v.formants = [d](float t) {
      const float x = vox_unit(t / d);
      return Formants{{480.0f * std::pow(1.5833334f, x), 820.0f * std::pow(1.402439f, x), 2600.0f,
                       3300.0f * std::pow(1.030303f, x), 4000.0f * std::pow(1.025f, x)},
                      {70.0f + 10.0f * x, 80.0f + 10.0f * x, 120.0f, 160.0f, 200.0f}};
    };
    // Swells until 0.5 s, then shuts between 0.55 and 0.61 s, which leaves the last 40 ms of the
    // buffer silent.
    v.breath = [](float t) {
      return std::pow(smoothstep(vox_unit(2.0f * t)), 1.5f) * (1.0f - smoothstep(vox_unit((t - 0.55f) / 0.06f)));
    };
    // No tone at all: an inhale is pure noise, and the pitch set above has no part in it.
    v.amp = [](float) { return 0.0f; };
  } else {
    v.formants = [d](float t) {
      const float x = vox_unit(t / d);
      return Formants{{760.0f * std::pow(0.84210527f, x), 1150.0f * std::pow(1.0434783f, x),
                       2600.0f * std::pow(0.9423077f, x), 3400.0f * std::pow(0.9705882f, x),
                       4100.0f * std::pow(0.9756098f, x)},
                      {80.0f, 90.0f, 120.0f, 160.0f, 200.0f}};
    };
    // −6.907755 is −ln 1000, a decay of 60 dB per 0.9 s, behind a 40 ms fade-in that avoids a
    // click. The buffer ends at 0.85 s, about 57 dB down.
    auto e = [](float t) { return std::exp(t * -6.907755f / 0.9f) * smoothstep(std::min(t / 0.04f, 1.0f)); };
    v.breath = e;
    // A trace of voice under the noise turns the exhale into a sigh.
    v.amp = [e](float t) { return 0.05f * e(t); };
  }
  std::vector<float> buf = kit::voice(v, n);
  synth::filt(buf, 1, 350.0f, kVoxButterworth);
  if (inhale) vox_shelf(buf, 4000.0, 4.0);
  return {synth::reverb_mono(buf, kVoxPlate, 0.08f, 0.3f)};
}

Channels talk(const std::array<float, 4>& notes, std::span<const Vowel> table, float duration, float glide,
              float bits, std::uint32_t seed) {
  // vox_vowel_at reads the last entry of the table, which an empty one does not have.
  if (table.empty()) throw std::runtime_error("factory: a talking voice needs at least one vowel");
  Rng rng(seed);
  std::array<transitions::Osc, 8> osc;
  // All eight phases are drawn before the detunes; swapping the loops would change the sound for a
  // given seed.
  for (auto& o : osc) o.phase = static_cast<double>(rng.unit());
  std::array<float, 8> detune{};
  for (float& d : detune) d = (rng.unit() * 0.12f - 0.06f) * 0.08f;

  const std::size_t n = samples(duration);
  std::vector<float> buf(n);
  std::array<double, 8> inc{};
  std::array<Svf, 5> bank{};
  for (std::size_t i = 0; i < n; ++i) {
    // Pitch and formants are refreshed every 32 samples, 1500 times a second, which spares the
    // power functions on every sample.
    if (i % 32 == 0) {
      const float x = static_cast<float>(i) / static_cast<float>(n);
      // The glide, in semitones, happens in the last 30 % of the sound.
      const float g = glide * smoothstep(vox_unit((x - 0.7f) / 0.3f));
      for (std::size_t k = 0; k < 8; ++k) {
        // Two saws per note, 0.08 semitone either side of it, beat against each other; the random
        // detune adds less than 0.005 semitone.
        const float offset = k % 2 == 0 ? -0.08f : 0.08f;
        const float hz = transitions::note_hz(notes[k / 2] + g + offset + detune[k]);
        inc[k] = std::clamp(static_cast<double>(hz) / 48000.0, 0.0, 0.49);
      }
      const Formants f = vox_vowel_at(table, (static_cast<float>(i) / kRate) / duration);
      for (std::size_t j = 0; j < 5; ++j) {
        // Each formant is a resonant low-pass with Q = centre / bandwidth, for instance 800 / 80 =
        // 10. The limits keep the cutoff below half the sample rate and the divisor above zero.
        bank[j].set(SvfMode::LowPass, std::min(f.freq[j], 21600.0f), f.freq[j] / std::max(f.bw[j], 20.0f), 0.0,
                    48000.0);
      }
    }
    float sum = 0.0f;
    for (std::size_t k = 0; k < 8; ++k) sum += 0.70710677f * osc[k].saw(inc[k]);
    // Together with the 0.707 per saw this scales each of the eight by 0.25.
    float y = 0.35355338f * sum;
    // The five filters run in series, each fed by the one before.
    for (Svf& s : bank) y = static_cast<float>(s.step(y));
    buf[i] = y;
  }
  synth::filt(buf, 1, 70.0f, kVoxButterworth);
  vox_shelf(buf, 2800.0, 5.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / kRate;
    // Fades in over 5 ms and out over 70 ms, ending 10 ms before duration. It comes after the
    // filters so that their ringing is faded too.
    buf[i] = buf[i] * smoothstep(std::min(t / 0.005f, 1.0f)) *
             (1.0f - smoothstep(vox_unit((t - (duration - 0.08f)) / 0.07f)));
  }
  if (bits > 0.0f) {
    // Brings the level to a known height first, because the coarseness of the rounding below
    // depends on it.
    drums::normalise(buf, 0.9f);
    const float q = std::pow(2.0f, bits - 1.0f);
    // Rounds to steps of 1/q and holds each even sample for one more, halving the effective sample
    // rate. With 7 bits q is 64, so 0.53 becomes 34/64 = 0.53125. Working forwards in place
    // matters: buf[i - 1] is already rounded when it is copied.
    for (std::size_t i = 0; i < n; ++i) buf[i] = i % 2 == 0 ? std::round(buf[i] * q) / q : buf[i - 1];
    synth::filt(buf, 0, 10000.0f, kVoxButterworth);
  }
  return {synth::reverb_mono(buf, kVoxPlate, 0.12f, 0.4f)};
}

std::vector<Spec> specs() {
  const std::vector<std::string_view> shot_genres = {"house", "tech-house", "edm",       "future-bass",
                                                     "pop",   "afrobeats",  "reggaeton", "deep-house"};
  const std::vector<std::string_view> hey_genres = {"house", "tech-house", "edm", "pop", "afrobeats", "reggaeton",
                                                    "trap"};
  const std::vector<std::string_view> breath_genres = {"pop", "rnb", "lofi", "future-bass", "trap"};
  const Formants choir_ooh{{320, 800, 2350, 3200, 4000}, {60, 80, 120, 160, 200}};

  std::vector<Spec> out;
  // The root has to agree with f0: note 60 is 261.63 Hz. The formants are the "ah" of the talking
  // tables raised by 1.15, and the envelope ends at 0.85 s inside 0.9 s of samples.
  out.push_back(vox_shot_entry("oneshots/vox/ah-shot.wav", "Ah Vox Shot", {"airy", "soft", "dreamy", "emotional"},
                               shot_genres, 60,
                               {43200, 261.62555f, 1.0f, {{874, 1322.5f, 2990, 3910, 4715}, {80, 90, 120, 160, 200}},
                                0.04f, 0.6f, 0.25f, 0.2f, 5001, 0.18f, 0.6f}));
  out.push_back(vox_shot_entry("oneshots/vox/oh-shot.wav", "Oh Vox Shot", {"warm", "deep", "soft"}, shot_genres, 48,
                               {45600, 130.81277f, 0.8f, {{480, 820, 2600, 3300, 4000}, {70, 80, 120, 160, 200}},
                                0.05f, 0.65f, 0.25f, 0.15f, 5011, 0.15f, 0.6f}));
  out.push_back(vox_entry("oneshots/vox/hey-shot.wav", "Hey Shout", {"punchy", "short", "hard"}, hey_genres, -2.0f,
                          55, [] { return hey(1, 5021); }));
  // Four voices make this stereo, unlike the single shout above. Root 55 matches the note fixed
  // inside hey().
  out.push_back(vox_entry("oneshots/vox/hey-crowd.wav", "Hey Crowd Shout", {"big", "wide", "punchy", "hard"},
                          hey_genres, -2.0f, 55, [] { return hey(4, 5031); }));
  out.push_back(vox_entry("oneshots/vox/ooh-choir.wav", "Ooh Choir Stab", {"wide", "dreamy", "warm", "emotional"},
                          {"future-bass", "pop", "rnb", "deep-house", "house", "lofi"}, -2.0f, 60, [choir_ooh] {
                            const Channels set = transitions::choir({60, 63, 67}, choir_ooh, 5041, 1.4f);
                            return synth::reverb(set, ReverbParams{1, 0.8f, 2.2f, 15, 8000, 250, 0.8f, 1}, 0.25f,
                                                 1.0f);
                          }));
  // The "ee" formants of the talking tables times 1.2, with no scoop because the note is over in
  // 0.21 s.
  out.push_back(vox_shot_entry("oneshots/vox/ee-chop.wav", "Ee Vox Chop", {"short", "bright", "small"}, shot_genres,
                               72,
                               {11520, 523.2511f, 0.0f, {{348, 2700, 3600.0002f, 4320, 5160}, {60, 100, 140, 180, 220}},
                                0.008f, 0.14f, 0.07f, 0.12f, 5051, 0.1f, 0.25f}));
  out.push_back(vox_shot_entry("oneshots/vox/uh-chop-low.wav", "Low Uh Vox Chop", {"short", "deep", "dark"},
                               {"house", "tech-house", "techno", "trap", "phonk", "drill"}, 48,
                               {15360, 130.81277f, 0.0f, {{550.4f, 1032, 2107, 2838, 3440}, {80, 90, 120, 160, 200}},
                                0.01f, 0.2f, 0.09f, 0.1f, 5061, 0.1f, 0.25f}));
  out.push_back(vox_entry("oneshots/vox/breath-in.wav", "Breath In", {"airy", "soft", "organic", "short"},
                          breath_genres, -4.0f, std::nullopt, [] { return breath(true, 5071); }));
  out.push_back(vox_entry("oneshots/vox/breath-out.wav", "Breath Out Sigh", {"airy", "soft", "organic", "warm"},
                          breath_genres, -4.0f, std::nullopt, [] { return breath(false, 5081); }));
  out.push_back(vox_entry("oneshots/vox/talk-blip.wav", "Talking Synth Blip", {"retro", "modern", "short", "bright"},
                          {"future-bass", "edm", "house", "synthwave", "dubstep"}, -2.0f, 60,
                          [] { return talk({60, 64, 67, 71}, kVoxBlipVowels, 0.38f, 0.0f, 0.0f, 5091); }));
  // Falls towards two semitones lower at the end and is crushed to 7 bits; the blip above passes 0
  // for both and skips those effects.
  out.push_back(vox_entry("oneshots/vox/robot-yeah.wav", "Robot Yeah", {"retro", "gritty", "lofi"},
                          {"future-bass", "edm", "house", "dubstep", "synthwave", "phonk"}, -2.0f, 48,
                          [] { return talk({48, 55, 60, 63}, kVoxYeahVowels, 0.55f, -2.0f, 7.0f, 5101); }));
  return out;
}

}  // namespace dsp::factory::vox
