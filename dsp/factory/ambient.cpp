/*
 * Builds seven noise-based loops and lists each with its name, tags and genres. Every generator
 * starts from fixed seeds, fills buffers kSeam samples longer than the loop, shapes and mixes its
 * layers there, then calls loop_seam so that the end runs into the start. The layers of a
 * generator mostly draw from one Rng in turn, so adding, removing or reordering draws changes the
 * layers that come after. Rain and wind run their chain twice with different seeds and return two
 * channels; the others return one.
 */
#include "dsp/factory/ambient.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "dsp/blocks/filters.h"
#include "dsp/factory/hits.h"
#include "dsp/factory/library.h"
#include "dsp/factory/textures.h"

namespace dsp::factory::ambient {

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;
using textures::kSeam;
using textures::lp;
using textures::hp;
using textures::Modulator;
using textures::Pink;
using textures::Walk;

// At 48000 samples a second this is 3.75 s: eight beats of 22500 samples, or two 4/4 bars at 128
// BPM.
constexpr std::size_t kTwoBars = 180000;
constexpr std::size_t kOneBar = 90000;
constexpr std::size_t kLong = kTwoBars + kSeam;

const Modulator kRadioFade{{{0.37472516f, 0.47062188f}, {0.5872792f, 0.18600471f}, {0.047020018f, 0.403224f}}};

}  // namespace

Channels vinyl_dusty() {
  std::vector<float> x = textures::crackle(kLong, 7001);
  hits::mix(x, textures::crackle(kLong, 7002), 0.6f);
  Rng rng(7003);
  std::vector<float> dust(kLong);
  // The threshold is 1/120, so about 400 specks a second at 48000 samples. The second draw happens
  // on a hit alone, so a new threshold also shifts the sequence that the hiss and rumble below
  // draw from.
  for (float& v : dust) v = rng.unit() < 0.008333334f ? 0.12f * rng.bipolar() : 0.0f;
  hp(dust, 2000.0f);
  hits::mix(x, dust, 1.0f);
  Pink pink;
  std::vector<float> hiss(kLong);
  for (float& v : hiss) v = pink.next(rng.bipolar());
  hp(hiss, 300.0f);
  lp(hiss, 3500.0f);
  hits::mix(x, hiss, 0.09f);
  Walk walk;
  std::vector<float> rumble(kLong);
  for (float& v : rumble) v = 2.0f * walk.next(rng.bipolar());
  lp(rumble, 90.0f);
  hp(rumble, 25.0f);
  hits::mix(x, rumble, 0.04f);
  textures::loop_seam(x, kTwoBars);
  return {std::move(x)};
}

Channels radio_static() {
  const Modulator flutter{{{0.061323404f, 3.8494887f}, {0.15322912f, 5.4340553f}, {0.3186987f, 4.3008747f}}};
  Rng rng = textures::raw_rng(1396803964u);
  std::vector<float> s(kLong);
  for (std::size_t i = 0; i < kLong; ++i) {
    const float t = hits::time_of(i);
    const float x = rng.bipolar();
    s[i] = (flutter.at(t) * 0.15f + 1.0f) * x * (kRadioFade.at(t) * 0.25f + 0.75f);
  }
  hp(s, 350.0f, 0.7f);
  lp(s, 4200.0f, 0.7f);
  lp(s, 4200.0f, 0.7f);
  hits::mix(s, textures::crackle(kLong, 7102), 1.8f);
  const Modulator wander = textures::drawn_modulator(rng, 0.05f, 0.06999999f);
  double psi = 0.0;
  for (std::size_t l = 0; l < kLong; ++l) {
    const float t = hits::time_of(l);
    const float f = 1100.0f * (wander.at(t) * 0.08f + 1.0f);
    const float sine = static_cast<float>(std::sin(2.0 * std::numbers::pi * psi));
    // Reads the same fade curve as the static but 1.3 s ahead, so the tone swells before the noise
    // does. A curve value of -1 mutes it, 0 halves it and 1 gives the full 0.04.
    s[l] += sine * 0.04f * (kRadioFade.at(t + 1.3f) * 0.5f + 0.5f);
    // The phase is summed in cycles, not computed as f times t, so a drifting f bends the pitch
    // without phase jumps. At 1100 Hz each step adds about 0.0229. The clamp keeps a step below
    // half a cycle, and dropping whole cycles keeps psi between 0 and 1 however long the loop is.
    psi += std::clamp(static_cast<double>(f) / 48000.0, 0.0, 0.49);
    psi -= std::floor(psi);
  }
  textures::loop_seam(s, kTwoBars);
  return {std::move(s)};
}

Channels tape_hum() {
  const Modulator wow{{{0.83738303f, 0.4563384f}, {0.8797624f, 0.8007519f}, {0.14718479f, 0.78170365f}}};
  Rng rng = textures::raw_rng(2955573648u);
  Pink pink;
  std::vector<float> y(kLong);
  for (std::size_t i = 0; i < kLong; ++i) {
    // Separate statements fix which draw feeds the white part and which the pink; inside one
    // expression C++ leaves that order open.
    const float w = rng.bipolar();
    const float pk = pink.next(rng.bipolar());
    y[i] = (wow.at(hits::time_of(i)) * 0.06f + 1.0f) * (0.5f * w + 0.9f * pk);
  }
  hp(y, 900.0f);
  lp(y, 9000.0f);
  for (float& v : y) v *= 0.6f;
  textures::loop_seam(y, kTwoBars);
  // This is the step for 60 Hz. The hum is added after the seam because it already loops: 60 Hz
  // over 3.75 s is 225 whole cycles, and its multiples close as well. It also has to come after
  // the 900 Hz high-pass, which would strip it out.
  const double omega = 376.99111843077515 / 48000.0;
  for (std::size_t j = 0; j < kTwoBars; ++j) {
    const double a = omega * static_cast<double>(j);
    const double hum = std::sin(a) + 0.35 * std::sin(2.0 * a) + 0.2 * std::sin(3.0 * a) + 0.08 * std::sin(5.0 * a);
    y[j] += static_cast<float>(0.05 * hum);
  }
  return {std::move(y)};
}

Channels brown_noise() {
  Rng rng(7301);
  Walk walk;
  std::vector<float> x(kOneBar + kSeam);
  for (float& v : x) v = 2.0f * walk.next(rng.bipolar());
  hp(x, 25.0f);
  lp(x, 6000.0f);
  textures::loop_seam(x, kOneBar);
  return {std::move(x)};
}

Channels heavy_rain() {
  const textures::RainDrops drops{0.01875f, 1200.0f, 5.8333335f, 0.0034999999f, 0.0015f, 0.9f, 10.0f, 0.35f, false};
  Channels out;
  for (std::uint32_t c = 0; c < 2; ++c) {
    // Seeds 7401 and 7420 give each side its own swell, noise and drops, so the two channels are
    // unrelated and the rain sounds wide.
    Rng rng(7401 + 19 * c);
    const Modulator m = textures::drawn_modulator(rng, 0.08f, 0.17f);
    Pink pink;
    std::vector<float> bed(kLong);
    for (std::size_t i = 0; i < kLong; ++i) bed[i] = pink.next(rng.bipolar()) * (m.at(hits::time_of(i)) * 0.2f + 1.0f);
    lp(bed, 6500.0f);
    hp(bed, 180.0f);
    std::vector<float> d = textures::rain_drops(rng, kLong, drops);
    hp(d, 800.0f);
    Walk walk;
    std::vector<float> rumble(kLong);
    for (float& v : rumble) v = 2.0f * walk.next(rng.bipolar());
    lp(rumble, 400.0f);
    hp(rumble, 50.0f);
    for (std::size_t i = 0; i < kLong; ++i) bed[i] = 0.5f * bed[i] + 0.7f * d[i] + 0.25f * rumble[i];
    textures::loop_seam(bed, kTwoBars);
    out.push_back(std::move(bed));
  }
  return out;
}

Channels storm_wind() {
  const Modulator centre{{{0.26463437f, 0.26612425f}, {0.6629455f, 0.24795282f}, {0.47231102f, 0.34131444f}}};
  const Modulator gust{{{0.26912922f, 0.33558932f}, {0.32268393f, 0.2915962f}, {0.2939155f, 0.31500313f}}};
  Channels out;
  for (std::uint32_t c = 0; c < 2; ++c) {
    Rng rng(7510 + c);
    Pink pink;
    std::vector<float> y(kLong);
    for (float& v : y) v = pink.next(rng.bipolar());
    Svf a, b;
    Svf low = Svf::design(SvfMode::LowPass, 250.0, 0.7, 0.0, 48000.0);
    const float side = static_cast<float>(c);
    for (std::size_t i = 0; i < kLong; ++i) {
      const float t = hits::time_of(i);
      // The band centres are recomputed every 16 samples, 3000 times a second, which spares a pow
      // and two filter designs on the samples between. Index 0 passes the test, so both filters
      // are set before their first step.
      if (i % 16 == 0) {
        // A curve value of -1 puts u near 264 Hz and a value of 1 near 1600 Hz, with the narrower
        // band following at 2.6 times that. The second channel reads the curve 0.2 s ahead, so the
        // sweep moves across the stereo field.
        const float u = 650.0f * std::pow(2.0f, 1.3f * centre.at(t + 0.2f * side));
        a.set(SvfMode::BandPass, static_cast<double>(2.6f * u), 12.0, 0.0, 48000.0);
        b.set(SvfMode::BandPass, static_cast<double>(u), 4.0, 0.0, 48000.0);
      }
      // Gust values beyond about 0.714 either way hit the clamp. The level below then runs from
      // 0.25 to 1, so the wind drops in a lull but does not stop.
      const float h = std::clamp(gust.at(t + 0.1f * side) * 0.7f + 0.5f, 0.0f, 1.0f);
      const double x = y[i];
      const float l = static_cast<float>(low.step(x));
      const float ba = static_cast<float>(a.step(x));
      const float bb = static_cast<float>(b.step(x));
      y[i] = (smoothstep(h) * 0.75f + 0.25f) * (0.6f * l + 0.35f * ba + bb);
    }
    hp(y, 40.0f);
    textures::loop_seam(y, kTwoBars);
    out.push_back(std::move(y));
  }
  return out;
}

Channels hall_air() {
  Rng rng(7601);
  Walk walk;
  Pink pink;
  std::vector<float> x(kLong);
  for (float& v : x) {
    const float b = walk.next(rng.bipolar());
    v = 1.4f * b + 0.3f * pink.next(rng.bipolar());
  }
  lp(x, 700.0f);
  hp(x, 30.0f);
  std::vector<float> res(kLong);
  for (float& v : res) v = rng.bipolar();
  synth::filt(res, hits::kBandPass, 260.0f, 1.5f);
  hits::mix(x, res, 0.12f);
  std::vector<float> air(kLong);
  for (float& v : air) v = rng.bipolar();
  hp(air, 7000.0f);
  hits::mix(x, air, 0.015f);
  textures::loop_seam(x, kTwoBars);
  return {std::move(x)};
}

std::vector<library::Spec> specs() {
  using textures::entry;
  // The number after the category is the loop length in bars and must match what the generator
  // passes to loop_seam: 1 with kOneBar for brown_noise, 2 with kTwoBars for the rest.
  std::vector<library::Spec> out;
  out.push_back(entry("textures/vinyl-dusty.wav", "Dusty Vinyl", "texture", 2, -6.0f,
                      {"lofi", "vintage", "dirty", "warm", "gritty"}, {"lofi", "boom-bap", "phonk", "rnb"},
                      vinyl_dusty));
  out.push_back(entry("textures/radio-static.wav", "Radio Static", "noise", 2, -9.0f,
                      {"lofi", "dirty", "vintage", "gritty"}, {"lofi", "boom-bap", "phonk", "synthwave", "techno"},
                      radio_static));
  out.push_back(entry("textures/tape-hum.wav", "Tape Hum", "texture", 2, -14.0f, {"lofi", "vintage", "warm", "soft"},
                      {"lofi", "boom-bap", "rnb", "synthwave"}, tape_hum));
  out.push_back(entry("textures/brown-noise-1bar.wav", "Brown Noise Loop", "noise", 1, -9.0f,
                      {"dark", "deep", "soft", "warm"}, {"lofi", "techno", "deep-house", "dubstep"}, brown_noise));
  out.push_back(entry("textures/heavy-rain.wav", "Heavy Rain", "texture", 2, -8.0f,
                      {"organic", "wide", "dark", "evolving"}, {"lofi", "rnb", "deep-house", "future-bass", "drill"},
                      heavy_rain));
  out.push_back(entry("textures/storm-wind.wav", "Storm Wind", "noise", 2, -6.0f,
                      {"dark", "wide", "evolving", "aggressive"}, {"techno", "dubstep", "dnb", "drill", "synthwave"},
                      storm_wind));
  out.push_back(entry("textures/hall-air.wav", "Empty Hall Air", "texture", 2, -14.0f,
                      {"soft", "dark", "big", "organic"}, {"lofi", "rnb", "deep-house", "techno"}, hall_air));
  return out;
}

}  // namespace dsp::factory::ambient
