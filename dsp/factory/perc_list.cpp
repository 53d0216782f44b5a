// The percussion list: 27 entries in library order.
#include <utility>

#include "dsp/factory/drums.h"
#include "dsp/factory/hits.h"
#include "dsp/factory/library.h"
#include "dsp/factory/perc.h"
#include "dsp/factory/synth.h"
#include "dsp/instruments/drums.h"

namespace dsp::factory::perc {

namespace {

using library::Spec;
namespace voices = dsp::instruments::drums;

// Shared by the trap click, the finger snap and the sidestick, so a change here alters all three.
// The generators can read it without a capture because it has static storage, and being const it
// can be read from several worker threads at once.
const ReverbParams kRoom{0, 0.3f, 0.45f, 8, 8000, 300, 0.8f, 1};

// A membrane with the shared four modes.
std::vector<float> perc_list_membrane(float freq, float sweep, float sweep_ms, float decay_ms, float noise,
                                      float noise_hz, float noise_ms, float drive, float lowpass, std::uint32_t seed) {
  // The twelve leading numbers are four triples, led by 1, 1.594, 2.136 and 2.653, close to the
  // overtone ratios of an ideal round drumhead. The rest follow in parameter order; the list is
  // positional, so two swapped numbers would still compile.
  return drums::membrane({1, 1, 1, 1.594f, 0.42f, 0.55f, 2.136f, 0.26f, 0.4f, 2.653f, 0.15f, 0.3f, freq, sweep,
                          sweep_ms, decay_ms, noise, noise_hz, noise_ms, drive, lowpass, seed});
}

// Takes both lists by value and moves them on, so a caller passing a named list keeps its own
// copy.
Spec perc_list_entry(std::string_view path, std::string_view name, std::string_view kind,
                     std::vector<std::string_view> tags, std::vector<std::string_view> genres, library::Generator g) {
  return library::spec(path, name, kind, std::move(tags), std::move(genres), std::move(g));
}

// Makes a one-channel set of a single buffer, the form a generator has to return.
Channels perc_list_mono(std::vector<float> x) { return {std::move(x)}; }

}  // namespace

// Renders nothing itself: each entry only stores a generator that is called later. The order of
// the push_back calls is the library order, so inserting an entry in the middle shifts those after
// it. Seeds are written into the generators, which makes each run repeat the same noise; a new
// seed gives a different sound under the same path.
std::vector<Spec> specs() {
  // Used by six entries, the congas, bongos and agogos. It is copied into each one, so it is still
  // full for the next.
  const std::vector<std::string_view> latin = {"afrobeats", "reggaeton", "house"};
  std::vector<Spec> out;
  out.push_back(perc_list_entry("drums/rim/tight.wav", "Tight Rim", "rim", {"short", "bright", "clean"},
                                {"house", "tech-house", "afrobeats", "reggaeton"}, [] {
                                  // Each mode is frequency in Hz, level and milliseconds to -60
                                  // dB. The buffer is 120 ms, 5760 samples, by which time the
                                  // slowest mode, 60 ms, is 120 dB down.
                                  auto x = modal_hit({{1720, 1, 35}, {470, 0.5f, 60}, {2650, 0.35f, 20}}, 801, 0.6f,
                                                     4000, 120);
                                  // Comes before the drive so that the amount of distortion
                                  // doesn't depend on how the modes and the click happen to add
                                  // up.
                                  hits::normalise(x, 1.0f);
                                  hits::drive(x, 2.0f, 0.0f);
                                  synth::filt(x, hits::kHighPass, 300, hits::kButterworthQ);
                                  return perc_list_mono(std::move(x));
                                }));
  out.push_back(perc_list_entry("drums/rim/woody.wav", "Woody Rim", "rim", {"warm", "organic", "short"},
                                {"lofi", "boom-bap", "rnb", "afrobeats"}, [] {
                                  // Lower modes with longer decays than the tight rim, a softer
                                  // click and no drive.
                                  auto x = modal_hit({{820, 1, 60}, {1260, 0.6f, 45}, {2300, 0.3f, 30}}, 802, 0.4f,
                                                     2500, 160);
                                  synth::filt(x, hits::kHighPass, 200, hits::kButterworthQ);
                                  return perc_list_mono(std::move(x));
                                }));
  out.push_back(perc_list_entry("drums/rim/trap-click.wav", "Trap Click Rim", "rim", {"bright", "short", "hard"},
                                {"trap", "drill", "phonk"}, [] {
                                  auto x = modal_hit({{2100, 1, 25}, {5200, 0.4f, 12}, {640, 0.3f, 40}}, 803, 0.8f,
                                                     6000, 90);
                                  synth::filt(x, hits::kHighPass, 400, hits::kButterworthQ);
                                  // This reverb returns a whole channel set, so the result needs
                                  // no wrapping.
                                  return synth::reverb({x}, kRoom, 0.1f, 0.3f);
                                }));
  // The shaker settings are positional: attack and decay in ms, band centre and Q, high-pass,
  // low-pass, grain, seed.
  out.push_back(perc_list_entry("drums/shaker/short.wav", "Short Shaker", "shaker", {"short", "bright", "organic"},
                                {"afrobeats", "reggaeton", "house", "pop"},
                                [] { return perc_list_mono(shaker({6, 60, 7000, 0.9f, 4000, 14000, 0.5f, 811})); }));
  // Lasts 25 + 1.1 × 140 + 5 = 184 ms, or 8832 samples, against 3696 for the short one. The 25 ms
  // attack rises as a square, so the sound swells in.
  out.push_back(perc_list_entry("drums/shaker/long.wav", "Long Shaker", "shaker", {"long", "organic", "airy"},
                                {"afrobeats", "deep-house", "house", "rnb"},
                                [] { return perc_list_mono(shaker({25, 140, 6500, 0.8f, 3500, 13000, 0.6f, 812})); }));
  // The 9000 Hz low-pass is the lowest of the four shakers and takes the edge off the noise.
  out.push_back(perc_list_entry("drums/shaker/soft.wav", "Soft Shaker", "shaker", {"soft", "warm", "organic"},
                                {"lofi", "rnb", "afrobeats"},
                                [] { return perc_list_mono(shaker({15, 90, 5500, 0.7f, 3000, 9000, 0.4f, 813})); }));
  out.push_back(perc_list_entry("drums/snap/finger.wav", "Finger Snap", "snap", {"short", "organic", "bright"},
                                {"trap", "rnb", "pop", "drill"},
                                [] { return synth::reverb({snap(821, 2300, 60)}, kRoom, 0.12f, 0.3f); }));
  // Has reverb settings of its own instead of the shared room. The dry snap is 45 + 10 = 55 ms,
  // 2640 samples.
  out.push_back(perc_list_entry("drums/snap/tight-room.wav", "Tight Room Snap", "snap", {"short", "bright", "wide"},
                                {"pop", "trap", "future-bass"}, [] {
                                  return synth::reverb({snap(822, 2800, 45)}, {2, 0.4f, 0.8f, 6, 8000, 400, 0.8f, 1},
                                                       0.22f, 0.6f);
                                }));
  // A plain function converts directly to the generator type, so the recipes without arguments
  // need no lambda.
  out.push_back(perc_list_entry("drums/perc/tambourine.wav", "Tambourine", "perc", {"bright", "organic", "metallic"},
                                {"pop", "rnb", "house", "afrobeats"}, tambourine));
  // The mono reverb takes and returns one buffer, which is why the result is wrapped here, unlike
  // the snaps above.
  out.push_back(perc_list_entry("drums/perc/conga-high.wav", "High Conga", "perc", {"organic", "warm"}, latin, [] {
    return perc_list_mono(synth::reverb_mono(perc_list_membrane(330, 0.08f, 20, 300, 0.5f, 2500, 2, 0.1f, 9000, 832),
                                             {0, 0.3f, 0.5f, 8, 8000, 250, 0.8f, 1}, 0.08f, 0.3f));
  }));
  out.push_back(perc_list_entry("drums/perc/conga-low.wav", "Low Conga", "perc", {"organic", "warm", "deep"}, latin, [] {
    return perc_list_mono(synth::reverb_mono(perc_list_membrane(225, 0.08f, 20, 380, 0.4f, 2200, 2, 0.1f, 8000, 833),
                                             {0, 0.3f, 0.5f, 8, 8000, 200, 0.8f, 1}, 0.08f, 0.3f));
  }));
  // The bongos skip the reverb and decay faster than the congas, 170 and 200 ms against 300 and
  // 380. At 520 and 390 Hz the pair is a fourth apart, a ratio of 4:3.
  out.push_back(perc_list_entry("drums/perc/bongo-high.wav", "High Bongo", "perc", {"organic", "bright", "short"}, latin,
                                [] {
                                  return perc_list_mono(
                                      perc_list_membrane(520, 0.06f, 15, 170, 0.6f, 3500, 2, 0.1f, 11000, 834));
                                }));
  out.push_back(perc_list_entry("drums/perc/bongo-low.wav", "Low Bongo", "perc", {"organic", "short"}, latin, [] {
    return perc_list_mono(perc_list_membrane(390, 0.06f, 15, 200, 0.5f, 3000, 2, 0.1f, 10000, 835));
  }));
  // Comes from the stock drum renderer, which is given the factory sample rate so that its output
  // fits the 48000 Hz channel sets.
  out.push_back(perc_list_entry("drums/perc/cowbell-classic.wav", "Classic Cowbell", "perc",
                                {"metallic", "retro", "bright"}, {"house", "techno", "reggaeton"}, [] {
                                  return perc_list_mono(
                                      voices::render(voices::DrumKind::Cowbell, {0, 320, 0.5f, 0.5f, 0.2f}, 836, kRate));
                                }));
  Spec phonk = perc_list_entry("drums/perc/cowbell-phonk.wav", "Phonk Cowbell (C)", "perc",
                               {"distorted", "metallic", "dirty", "aggressive"}, {"phonk", "drill", "trap"},
                               phonk_cowbell);
  // The root is not an argument of the helper, so it is set before the entry is moved into the
  // list. Note 72 is 440 × 2^(3/12) ≈ 523.25 Hz, the recipe's lower oscillator; with a root set,
  // the master chain adds a "smpl" chunk.
  phonk.root = 72;
  out.push_back(std::move(phonk));
  out.push_back(perc_list_entry("drums/perc/clave.wav", "Clave", "perc", {"bright", "short", "organic"},
                                {"reggaeton", "afrobeats", "house"}, [] {
    // The second mode lies exactly an octave above the first at only 0.08 of its level, so the
    // tone stays nearly pure.
    return perc_list_mono(modal_hit({{2500, 1, 110}, {5000, 0.08f, 50}}, 838, 0.3f, 5000, 160));
  }));
  out.push_back(perc_list_entry("drums/perc/woodblock.wav", "Woodblock", "perc", {"organic", "short", "warm"},
                                {"lofi", "afrobeats", "house"}, [] {
                                  return perc_list_mono(modal_hit({{1050, 1, 70}, {2730, 0.35f, 40}, {4100, 0.12f, 25}},
                                                                  839, 0.4f, 3000, 140));
                                }));
  Spec log = perc_list_entry("drums/perc/log-drum.wav", "Log Drum (C)", "perc", {"deep", "warm", "punchy", "organic"},
                             {"afrobeats", "deep-house"}, log_drum);
  // Note 48 is about 130.81 Hz, the pitch the log drum settles on after its initial drop; the two
  // must change together.
  log.root = 48;
  out.push_back(std::move(log));
  out.push_back(perc_list_entry("drums/perc/agogo-high.wav", "High Agogo", "perc", {"metallic", "bright", "organic"},
                                latin, [] {
                                  // Cut at 600 ms, when the slowest mode, 500 ms to -60 dB, has
                                  // fallen 72 dB.
                                  return perc_list_mono(modal_hit(
                                      {{920, 1, 500}, {2475, 0.4f, 250}, {3790, 0.2f, 150}, {5150, 0.1f, 90}}, 842, 0.3f,
                                      4000, 600));
                                }));
  out.push_back(perc_list_entry("drums/perc/agogo-low.wav", "Low Agogo", "perc", {"metallic", "warm", "organic"}, latin,
                                [] {
                                  // Each mode is about 0.707 times its partner in the high agogo,
                                  // for example 650 / 920 and 1750 / 2475, so the bell sounds six
                                  // semitones lower with the same character.
                                  return perc_list_mono(modal_hit(
                                      {{650, 1, 550}, {1750, 0.4f, 280}, {2680, 0.2f, 160}, {3640, 0.1f, 100}}, 843,
                                      0.3f, 3500, 650));
                                }));
  out.push_back(perc_list_entry("drums/perc/timbale.wav", "Timbale", "perc", {"bright", "metallic", "organic"},
                                {"reggaeton", "afrobeats", "house"}, [] {
                                  auto a = perc_list_membrane(420, 0.05f, 15, 450, 0.7f, 3500, 2, 0.1f, 12000, 844);
                                  // These are partials, not hit modes: the third number is in
                                  // seconds, so 0.3 means 300 ms, the same length as the 14400
                                  // samples rendered. They lay a metallic ring over the membrane.
                                  hits::mix(a, synth::modes({{1900, 0.25f, 0.3f, 0}, {3100, 0.15f, 0.2f, 0}}, 14400),
                                            1.0f);
                                  return perc_list_mono(std::move(a));
                                }));
  out.push_back(perc_list_entry("drums/perc/guiro.wav", "Guiro Scrape", "perc", {"organic", "short"},
                                {"reggaeton", "afrobeats", "lofi"}, guiro));
  out.push_back(perc_list_entry("drums/perc/water-drop.wav", "Water Drop", "perc", {"bright", "short", "clean", "dreamy"},
                                {"future-bass", "lofi", "pop", "trap"}, water_drop));
  // Position in this list, not the folder in the path, sets the order, so a rim may follow a water
  // drop.
  out.push_back(perc_list_entry("drums/rim/sidestick.wav", "Sidestick", "rim", {"warm", "organic", "short"},
                                {"rnb", "pop", "lofi", "boom-bap"}, [] {
                                  return perc_list_mono(synth::reverb_mono(
                                      modal_hit({{1400, 1, 45}, {380, 0.6f, 70}, {2400, 0.3f, 25}}, 846, 0.5f, 3000, 130),
                                      kRoom, 0.1f, 0.25f));
                                }));
  out.push_back(perc_list_entry("drums/snap/dry.wav", "Dry Snap", "snap", {"short", "clean", "small"},
                                {"trap", "pop", "rnb"}, [] { return perc_list_mono(snap(847, 2500, 50)); }));
  // The shortest shaker: 4 + 49.5 + 5 = 58.5 ms, 2808 samples. Its grain of 0.35 is the lowest of
  // the four, so the noise is steadier and single collisions stand out less.
  out.push_back(perc_list_entry("drums/shaker/egg.wav", "Egg Shaker", "shaker", {"short", "small", "bright"},
                                {"pop", "afrobeats", "house"},
                                [] { return perc_list_mono(shaker({4, 45, 8000, 1, 5000, 15000, 0.35f, 848})); }));
  // Also from the stock renderer, with its own drum kind and settings.
  out.push_back(perc_list_entry("drums/perc/fm-blip.wav", "FM Blip", "perc", {"short", "bright", "metallic"},
                                {"tech-house", "techno", "house"}, [] {
                                  return perc_list_mono(
                                      voices::render(voices::DrumKind::Perc, {3, 180, 0.8f, 0.6f, 0.15f}, 841, kRate));
                                }));
  return out;
}

}  // namespace dsp::factory::perc
