/*
 * Renders risers, falls, impacts, sweeps, reversed crashes and sub drops as sample buffers, and
 * lists them as library entries whose generators do the rendering when called. Noise effects start
 * from stereo_noise, run it through swept with a cutoff curve over the normalised position 0 to 1,
 * then shape the level in decibels along that same position. Struck effects layer drum voices and
 * a sub_drop into one mono body before any stereo or reverb step. Bar-locked sounds count 90000
 * samples a bar and are fitted back to that length after a reverb. Randomness comes from explicit
 * seeds, so the order of draws is part of the sound.
 */
#include "dsp/factory/fx.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "dsp/blocks/filters.h"
#include "dsp/factory/drums.h"
#include "dsp/factory/library.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::fx {

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;

// Q of 1/√2, which gives a second-order section a flat passband with no peak at the cutoff.
constexpr float kFxButter = 0.70710677f;
constexpr double kFxTwoPi = 2.0 * std::numbers::pi;

// Position of sample i as a fraction of the length. For i below len it stays under 1, so the last
// sample gives (len − 1) / len and terms such as pow(1 − x, 0.3) keep a positive base. The max
// stops an empty buffer from dividing by zero.
float fx_pos(std::size_t i, std::size_t len) {
  return static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(len, 1));
}

// Pink filter of one noise source.
struct FxPink {
  // Three one-pole low-passes with poles at different speeds; their sum with a little direct
  // signal approximates a slope of 3 dB per octave. The memory belongs to one source, so sharing
  // an instance between channels would mix their histories.
  float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f;
  float operator()(float x) {
    p0 = 0.99765f * p0 + 0.0990460f * x;
    p1 = 0.96300f * p1 + 0.2965164f * x;
    p2 = 0.57000f * p2 + 1.0526913f * x;
    return (p0 + p1 + p2 + 0.1848f * x) * 0.22f;
  }
};

// Cuts or zero-pads the channels to exactly n samples, which is how reverb tails are kept from
// running past a bar line.
void fx_fit(Channels& set, std::size_t n) {
  for (auto& c : set) c.resize(n, 0.0f);
}

void fx_pad_to_longest(Channels& set) {
  std::size_t n = 0;
  for (const auto& c : set) n = std::max(n, c.size());
  fx_fit(set, n);
}

// Drum voice into a fixed-length body: grows `body` to `voice` and adds it.
void fx_layer(std::vector<float>& body, const std::vector<float>& voice, float gain) {
  synth::add(body, voice, 0, gain);
}

}  // namespace

void swept(std::vector<float>& x, Sweep mode, float q, const std::function<float(float)>& fc) {
  Svf s;
  // The mode is carried over by number, so the values of Sweep have to stay in step with those of
  // SvfMode.
  const auto m = static_cast<SvfMode>(static_cast<std::uint8_t>(mode));
  const std::size_t len = x.size();
  for (std::size_t i = 0; i < len; ++i) {
    if (i % 16 == 0) {
      // The upper limit keeps the cutoff below half the 48 kHz rate even when a curve overshoots,
      // as the right channel's 1.03 or 1.04 offset can make it do.
      const float f = std::clamp(fc(fx_pos(i, len)), 15.0f, 21600.0f);
      s.set(m, static_cast<double>(f), static_cast<double>(q), 0.0, 48000.0);
    }
    x[i] = static_cast<float>(s.step(static_cast<double>(x[i])));
  }
}

Channels stereo_noise(std::size_t n, bool pink, std::uint32_t seed, float c) {
  // Three separate generators, so the sides differ only through their own sources. Callers that
  // need a second independent bed have to pick a seed that does not land on these offsets.
  Rng shared(seed), left(seed + 101u), right(seed + 202u);
  // The squared weights add up to 1, so loudness stays the same for whatever c is chosen, and c is
  // the correlation between the sides. With c = 0.35 the weights are about 0.59 shared and 0.81
  // own. c has to lie in 0..1, or a square root goes negative.
  const float ws = std::sqrt(c), wo = std::sqrt(1.0f - c);
  FxPink ps, pl, pr;
  std::vector<float> l(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    float s = shared.bipolar(), a = left.bipolar(), b = right.bipolar();
    if (pink) {
      s = ps(s);
      a = pl(a);
      b = pr(b);
    }
    l[i] = ws * s + wo * a;
    r[i] = ws * s + wo * b;
  }
  return {std::move(l), std::move(r)};
}

std::vector<float> sub_drop(float f0, float f1, float glide, float length, float drive, float cutoff) {
  // The extra 0.05 s lets the decay run a little past its −60 dB point before the buffer ends.
  const std::size_t n = round_count((length + 0.05f) * kRate);
  const float d = std::max(length, 1e-6f);
  std::vector<float> out(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / kRate;
    // 6.907755 is ln(1000), so the level has fallen to 0.001 at t = length.
    out[i] = std::exp(t * -6.907755f / d) * static_cast<float>(std::sin(kFxTwoPi * phase));
    // The pitch closes in on f1 exponentially: with f0 = 120, f1 = 38 and glide = 0.12 it is near
    // 68 Hz after 0.12 s. A glide of zero would divide by zero here.
    const float f = f1 + (f0 - f1) * std::exp(-t / glide);
    // Summing the increments keeps the sine continuous while the frequency moves; computing sin(f
    // · t) directly would bend the pitch. Wrapping to 0..1 keeps precision over long sounds.
    phase += std::clamp(static_cast<double>(f) / 48000.0, 0.0, 0.49);
    phase -= std::floor(phase);
  }
  // Drive 0 gives a tanh gain of 1 and drive 0.9 gives 6.4.
  const float k = std::max(drive * 6.0f + 1.0f, 0.01f);
  // The 0.05 bias makes the clipping lopsided, which adds even harmonics. Subtracting tanh of the
  // bias alone brings silence back to exactly zero, and dividing by tanh(k) keeps the peaks near 1
  // at different drives.
  const float off = std::tanh(0.05f * k), norm = std::tanh(k);
  for (float& v : out) v = (std::tanh(k * (v + 0.05f)) - off) / norm;
  synth::filt(out, 0, cutoff, kFxButter);
  return out;
}

// Each side is a feedback comb with a gliding delay, then a swept low-pass, then a level curve and
// a slow pan. The direction flag reverses the delay glide and selects the other filter, level and
// pan settings.
Channels jet_sweep(std::uint32_t bars, bool up, std::uint32_t seed) {
  const std::size_t n = static_cast<std::size_t>(bars) * 90000;
  Channels noise = stereo_noise(n, false, seed, 0.5f);
  Channels out(2);
  for (std::size_t j = 0; j < 2; ++j) {
    std::vector<float> y(n);
    // The length is a power of two so that & 1023 wraps an index. It also has to exceed the
    // longest delay, which is clamped to 1000 samples below.
    float line[1024] = {};
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = fx_pos(i, n);
      // Going up, the delay shrinks from 9 ms to 0.25 ms, or 432 to 12 samples, and the comb's
      // resonances spread from about 111 Hz to 4 kHz apart. Going down, it runs the other way.
      float delay = std::pow(1.0f / 36.0f, up ? x : 1.0f - x) * 9.0f;
      // A 7 percent longer delay on the right puts its resonances at other frequencies, which
      // widens the sweep.
      if (j == 1) delay *= 1.07f;
      const float ds = std::clamp(delay * 0.001f * kRate, 1.0f, 1000.0f);
      // Adding 1024 keeps the read position positive when the write index has just wrapped. The
      // delay is at least one sample, so the read does not depend on the slot about to be written.
      const float r = static_cast<float>(w + 1024) - ds;
      const float rr = r - 1024.0f * std::floor(r / 1024.0f);
      const std::size_t h = static_cast<std::size_t>(std::floor(rr)) & 1023;
      const float fr = rr - std::floor(rr);
      // Linear interpolation between two neighbouring slots lets the delay glide without stepping
      // from sample to sample. The output is what goes back into the line, so 0.65 is the feedback
      // gain and has to stay below 1 for the comb to die away.
      y[i] = noise[j][i] + ((1.0f - fr) * line[h] + fr * line[(h + 1) & 1023]) * 0.65f;
      line[w] = y[i];
      w = (w + 1) & 1023;
    }
    if (up) {
      // The cutoff climbs from 600 Hz to 18 kHz; the falling branch below goes from 18 kHz to 500
      // Hz.
      swept(y, Sweep::LowPass, 1.1f, [](float x) { return 600.0f * std::pow(30.0f, std::pow(x, 1.1f)); });
    } else {
      swept(y, Sweep::LowPass, 1.1f,
            [](float x) { return 18000.0f * std::pow(1.0f / 36.0f, std::pow(x, 0.7f)); });
    }
    synth::filt(y, 1, 150.0f, kFxButter);
    out[j] = std::move(y);
  }
  // Pan speed in radians per second: one full cycle per bar of 1.875 s going up, and one per two
  // bars going down.
  const float omega = up ? 3.3510325f : 1.6755162f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = fx_pos(i, n);
    // The rise goes from −30 dB to 0. The fall drops to −36 dB and is multiplied by a power of 1 −
    // x, which pulls the end towards true silence.
    const float level = up ? db_gain(std::pow(x, 0.9f) * 30.0f - 30.0f)
                           : db_gain(std::pow(x, 0.8f) * -36.0f) * std::pow(1.0f - x, 0.3f);
    const float p = std::sin(omega * static_cast<float>(i) / kRate) * 0.35f + 0.5f;
    // p swings between 0.15 and 0.85. The square roots hold the summed power constant, and √2
    // makes the gain 1 when p is 0.5.
    out[0][i] *= level * std::sqrt(1.0f - p) * 1.4142135f;
    out[1][i] *= level * std::sqrt(p) * 1.4142135f;
  }
  return out;
}

void reverse_to_end(Channels& set, std::size_t keep, std::size_t n) {
  fx_pad_to_longest(set);
  for (auto& ch : set) {
    if (ch.size() > keep) ch.resize(keep);
    // Cutting to keep has to come before this, since it drops the end of the decay; after the
    // reversal the same cut would remove the strike.
    std::reverse(ch.begin(), ch.end());
    if (ch.size() < n) {
      ch.insert(ch.begin(), n - ch.size(), 0.0f);
    } else if (ch.size() > n) {
      // The surplus is taken from the front, now the quietest part of the decay, so the strike
      // stays on the last sample.
      ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(ch.size() - n));
    }
    for (std::size_t i = 0; i < ch.size(); ++i) {
      // The ramp reaches 1 a quarter of the way in, sample 22500 of a 90000-sample bar, and hides
      // the abrupt start left by the cut.
      ch[i] *= smoothstep(std::min(4.0f * static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(ch.size(), 1)), 1.0f));
    }
  }
}

namespace {

using drums::KickParams;
using drums::SnareParams;

Channels fx_boom() {
  std::vector<float> body = sub_drop(120, 38, 0.12f, 2.6f, 0.35f, 3000);
  Rng rng(951);
  Svf lp = Svf::design(SvfMode::LowPass, 2500.0, 0.7, 0.0, 48000.0);
  // The noise stops after 0.4 s, ten of its 0.04 s time constants, where its envelope is around
  // 0.00005 and the cut cannot be heard.
  for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 19200); ++i) {
    const float v = static_cast<float>(lp.step(static_cast<double>(rng.bipolar())));
    body[i] += 0.8f * std::exp(-(static_cast<float>(i) / kRate) / 0.04f) * v;
  }
  fx_layer(body,
           drums::kick(KickParams{45, 5, 3.5f, 1.2f, 25, 20, 600, 0.5f, 0, 800, 0.3f, 4500, 2.5f, 0.12f, 1600, 0.5f, 0,
                                  14000, 28, 952}),
           0.8f);
  return synth::reverb({body}, ReverbParams{1, 0.9f, 3, 10, 4000, 90, 0.8f, 1}, 0.35f, 2.0f);
}

// Stays a single channel with no reverb, unlike the other impacts, so the low end remains mono.
Channels fx_sub_impact() {
  std::vector<float> body = sub_drop(62, 34, 0.15f, 2.4f, 0.15f, 1200);
  fx_layer(body,
           drums::kick(KickParams{42, 5, 3.5f, 1.2f, 25, 20, 500, 0.5f, 0.5f, 1500, 0.35f, 4500, 2.5f, 0.12f, 1600,
                                  0.3f, 0, 14000, 28, 961}),
           0.7f);
  return {std::move(body)};
}

Channels fx_reverb_hit() {
  std::vector<float> body = drums::snare(
      SnareParams{190, 1.62f, 0.8f, 130, 0.4f, 6, 1, 1200, 8000, 260, 0, 400, 0.8f, 3500, 3, 0.5f, 16000, 90, 971});
  fx_layer(body,
           drums::kick(KickParams{50, 5, 3.5f, 1.2f, 25, 20, 300, 0.5f, 0, 800, 0.3f, 4500, 2.5f, 0.12f, 1600, 0.4f, 0,
                                  14000, 28, 972}),
           0.7f);
  // The wet signal is made from the mono body before the two dry copies are summed with it, so
  // both sides keep the same full-level hit and the width comes from the reverb.
  const Channels wet = synth::reverb_wet({body}, ReverbParams{1, 1, 3.6f, 25, 7000, 200, 0.8f, 1}, 2.8f);
  Channels out = {body, body};
  synth::add_ch(out, wet, 0.9f);
  return out;
}

Channels fx_short_hit() {
  std::vector<float> kick = drums::kick(KickParams{55, 5, 3.5f, 1.2f, 25, 20, 280, 0.5f, 0, 800, 0.5f, 4500, 2.5f,
                                                   0.12f, 1600, 0.5f, 0, 14000, 28, 981});
  fx_layer(kick,
           drums::snare(SnareParams{210, 1.62f, 0.8f, 130, 0.4f, 6, 0.9f, 1200, 8000, 200, 0, 400, 0.7f, 3500, 3,
                                    0.4f, 16000, 90, 982}),
           0.7f);
  Channels cym = drums::cymbal(drums::CymbalParams{260, 500, 16000, 0.15f, 0.7f, 0.15f, 1, 3500, 15000, 0.5f, 0, 700,
                                                   2, 0, 5000, 1, 350, 17000, 0.9f, 0.6f, 983});
  // Brings the cymbal's peak to 0.35, so its balance against the drums does not depend on how loud
  // its parameters make it. One gain serves the whole set, and the floor avoids dividing by zero
  // on silence.
  const float g = 0.35f / std::max(peak_of(cym), 1e-6f);
  for (auto& c : cym) {
    for (float& v : c) v *= g;
  }
  Channels out = {kick, kick};
  synth::add_ch(out, cym, 1.0f);
  fx_pad_to_longest(out);
  return synth::reverb(out, ReverbParams{0, 0.6f, 0.9f, 8, 8000, 200, 0.8f, 1}, 0.2f, 0.6f);
}

Channels fx_metal_slam() {
  Rng rng(991);
  std::vector<Partial> partials;
  for (int j = 0; j < 24; ++j) {
    // Separate draws in a fixed order. The noise burst below continues the same generator, so
    // changing the number of partials or draws changes the burst as well.
    const float u1 = rng.unit(), u2 = rng.unit(), u3 = rng.unit();
    // An exponent drawn evenly spreads the frequencies evenly by octave, from 180 Hz up to 5 kHz,
    // which avoids crowding the partials at the top.
    partials.push_back({180.0f * std::pow(27.777779f, u1), 0.4f + 0.6f * u2, 0.6f + 1.2f * u3, 0.0f});
  }
  std::vector<float> body = synth::modes(partials, 96000);
  // Levelled before the sub and the click are added, so their gains are relative to a known peak.
  drums::normalise(body, 0.7f);
  fx_layer(body, sub_drop(90, 40, 0.1f, 1.6f, 0.2f, 2000), 0.9f);
  Svf bp = Svf::design(SvfMode::BandPass, 3000.0, 1.0, 0.0, 48000.0);
  // A 50 ms click with a 6 ms time constant marks the moment of impact.
  for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 2400); ++i) {
    const float v = static_cast<float>(bp.step(static_cast<double>(rng.bipolar())));
    body[i] += v * std::exp(-static_cast<float>(i) / 288.0f);
  }
  return synth::reverb({body}, ReverbParams{1, 0.85f, 2.5f, 12, 6000, 150, 0.8f, 1}, 0.3f, 1.6f);
}

Channels fx_gated_hit() {
  std::vector<float> kick = drums::kick(KickParams{50, 5, 3.5f, 1.2f, 25, 20, 400, 0.5f, 0, 800, 0.3f, 4500, 2.5f,
                                                   0.12f, 1600, 0.4f, 0, 14000, 28, 995});
  fx_layer(kick,
           drums::snare(SnareParams{180, 1.62f, 0.8f, 130, 0.4f, 6, 1, 1200, 8000, 300, 0, 400, 0.45f, 3500, 3, 0.4f,
                                    16000, 90, 996}),
           0.9f);
  return synth::gated({kick}, ReverbParams{0, 1, 3, 3, 8000, 120, 0.8f, 1}, 0.9f, 420, 80);
}

// Level of a rise from `floor_db` to 0 dB along x^shape.
float fx_rise(float x, float shape, float floor_db) {
  // floor_db is negative. With shape 0.85 and a floor of −34, the halfway point sits near −15 dB;
  // a shape below 1 does more of its climbing early.
  return db_gain(std::pow(x, shape) * -floor_db + floor_db);
}

// Sums a broad and a narrow band of the same noise, both rising, and adds a reverb that grows with
// them.
Channels fx_uplifter(std::uint32_t bars, std::uint32_t seed) {
  const std::size_t n = static_cast<std::size_t>(bars) * 90000;
  Channels noise = stereo_noise(n, false, seed, 0.35f);
  for (std::size_t j = 0; j < 2; ++j) {
    const float m = j == 0 ? 1.0f : 1.03f;
    std::vector<float>& ch = noise[j];
    // The copy has to be taken before the in-place sweeps, because the narrow whistle is cut from
    // the unfiltered noise.
    std::vector<float> copy = ch;
    // The broad band climbs from 250 Hz to 14 kHz while the high-pass after it goes from 120 Hz to
    // 4 kHz, thinning out the lows towards the end. The right side is tuned 3 percent higher.
    swept(ch, Sweep::BandPass, 1.2f, [m](float x) { return m * 250.0f * std::pow(56.0f, std::pow(x, 1.25f)); });
    swept(ch, Sweep::HighPass, 0.7f, [](float x) { return 120.0f * std::pow(33.333332f, std::pow(x, 1.3f)); });
    swept(copy, Sweep::BandPass, 9.0f, [m](float x) { return m * 400.0f * std::pow(22.5f, std::pow(x, 1.3f)); });
    for (std::size_t i = 0; i < ch.size(); ++i) {
      ch[i] = (ch[i] + 0.35f * copy[i]) * fx_rise(fx_pos(i, ch.size()), 0.85f, -34.0f);
    }
  }
  Channels wet = synth::reverb_wet(noise, ReverbParams{1, 0.8f, 2.5f, 20, 8000, 400, 0.8f, 1}, 0.0f);
  for (auto& c : wet) {
    // The reverb return grows from 0.15 to about 0.5, so the space opens up as the riser peaks.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] *= fx_pos(i, c.size()) * 0.35f + 0.15f;
  }
  synth::add_ch(noise, wet, 1.0f);
  fx_fit(noise, n);
  return noise;
}

// Seven detuned voices of two saws each climb three octaves under a gate that doubles its speed
// every quarter of the length; swept noise is then added underneath.
Channels fx_synth_riser(std::uint32_t bars, std::uint32_t seed) {
  Rng rng(seed);
  // Random starting phases keep the saws from lining up at the first sample, which would give a
  // loud, hollow onset.
  double pa[7], pb[7];
  for (double& p : pa) p = static_cast<double>(rng.unit());
  for (double& p : pb) p = static_cast<double>(rng.unit());
  constexpr float kOffset[7] = {-1.0f, -0.6666666f, -0.3333333f, 0.0f, 0.33333337f, 0.6666666f, 1.0f};
  const std::size_t n = static_cast<std::size_t>(bars) * 90000;
  std::vector<float> left(n), right(n);
  float freq[7] = {};
  float gate_phase = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i) / static_cast<float>(n);
    if (i % 32 == 0) {
      // The centre note moves from 48 to 84, about 131 Hz to 1047 Hz, and the outer voices drift
      // from 0.12 to 0.37 semitones away. Updating every 32 samples saves a power per voice per
      // sample.
      const float centre = 48.0f + std::pow(x, 1.4f) * 36.0f;
      const float spread = x * 0.25f + 0.12f;
      for (int v = 0; v < 7; ++v) freq[v] = 440.0f * std::pow(2.0f, (centre + spread * kOffset[v] - 69.0f) / 12.0f);
    }
    float l = 0.0f, r = 0.0f;
    for (int v = 0; v < 7; ++v) {
      const double a = std::clamp(static_cast<double>(freq[v] * 1.0007f) / 48000.0, 0.0, 0.49);
      const double b = std::clamp(static_cast<double>(freq[v] * 0.9993f) / 48000.0, 0.0, 0.49);
      const float qa = static_cast<float>(pa[v]), qb = static_cast<float>(pb[v]);
      // The naive saw jumps once a cycle; subtracting the blep correction around that jump reduces
      // aliasing. The phase is read before it advances, so the correction matches the value used.
      const float saw_a = (2.0f * qa - 1.0f) - blep(qa, std::clamp(static_cast<float>(a), 1e-9f, 0.5f));
      const float saw_b = (2.0f * qb - 1.0f) - blep(qb, std::clamp(static_cast<float>(b), 1e-9f, 0.5f));
      pa[v] += a;
      pa[v] -= std::floor(pa[v]);
      pb[v] += b;
      pb[v] -= std::floor(pb[v]);
      // Voices are spread from 0.05 to 0.95 across the stereo field. Each side leans on a
      // different saw of the pair and takes 0.3 of the other, so the sides differ without drifting
      // apart.
      const float c = kOffset[v] * 0.45f + 0.5f;
      l += (1.0f - c) * saw_a + 0.3f * saw_b;
      r += c * saw_b + 0.3f * saw_a;
    }
    // Stage counts the quarters 0 to 3. The gate runs at 2.13 Hz, one pulse per beat at 128 BPM,
    // then at 4.27, 8.53 and 17.07 Hz.
    const float stage = std::min(std::floor(x * 4.0f), 3.0f);
    // The phase is accumulated, so a change of stage speeds up the gate without a jump in level.
    gate_phase = frac(gate_phase + 2.1333334f * std::pow(2.0f, stage) / kRate);
    // A raised cosine that dips to 0.45 and does not close fully.
    const float gate = 1.0f - 0.55f * (0.5f - 0.5f * std::cos(2.0f * kPi * gate_phase));
    const float level = fx_rise(x, 0.75f, -26.0f);
    left[i] = l * gate * level / 7.0f;
    right[i] = r * gate * level / 7.0f;
  }
  Channels set = {std::move(left), std::move(right)};
  for (auto& c : set) {
    swept(c, Sweep::LowPass, 0.9f, [](float x) { return 500.0f * std::pow(30.0f, std::pow(x, 1.2f)); });
    synth::filt(c, 1, 120.0f, kFxButter);
  }
  // The offset seed gives the noise a stream of its own, apart from the one that set the phases.
  Channels noise = stereo_noise(n, false, seed + 9u, 0.3f);
  for (auto& c : noise) {
    swept(c, Sweep::HighPass, 0.7f, [](float x) { return 2000.0f * std::pow(2.0f, 2.0f * x); });
    for (std::size_t i = 0; i < c.size(); ++i) c[i] *= 0.12f * fx_rise(fx_pos(i, c.size()), 1.2f, -30.0f);
  }
  synth::add_ch(set, noise, 1.0f);
  Channels out = synth::reverb(set, ReverbParams{1, 0.7f, 2, 15, 8000, 300, 0.8f, 1}, 0.22f, 0.0f);
  fx_fit(out, n);
  return out;
}

Channels fx_sine_tension() {
  constexpr std::size_t n = 180000;
  std::vector<float> out(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i) / static_cast<float>(n);
    // The rate multiplies elapsed time, so the vibrato actually heard speeds up from 4 Hz to about
    // 16 Hz, faster than the 4 to 10 in the formula suggests.
    const float v = std::sin(static_cast<float>(i) / kRate * ((6.0f * x + 4.0f) * 2.0f * kPi));
    // The note climbs from 55 to 96, slowly at first, while the vibrato depth grows from 0.02 to
    // 0.27 semitones.
    const float note = std::pow(x, 1.5f) * 41.0f + 55.0f + (x * 0.25f + 0.02f) * v;
    const float f = std::pow(2.0f, (note - 69.0f) / 12.0f) * 440.0f;
    // The third harmonic is derived from the same wrapped phase; three times a whole cycle is
    // still whole, so wrapping causes no click.
    const float tone = static_cast<float>(std::sin(kFxTwoPi * phase)) +
                       0.15f * static_cast<float>(std::sin(3.0 * kFxTwoPi * phase));
    out[i] = tone * fx_rise(x, 0.8f, -30.0f);
    phase += std::min(static_cast<double>(f) / 48000.0, 0.49);
    phase -= std::floor(phase);
  }
  return {std::move(out)};
}

Channels fx_downlifter(std::uint32_t bars, std::uint32_t seed) {
  const std::size_t n = static_cast<std::size_t>(bars) * 90000;
  Channels noise = stereo_noise(n, false, seed, 0.35f);
  for (std::size_t j = 0; j < 2; ++j) {
    const float m = j == 0 ? 1.0f : 1.04f;
    std::vector<float>& ch = noise[j];
    std::vector<float> copy = ch;
    // The exponent of 0.6 makes the fall steep at first: from 12 kHz it is already near 670 Hz
    // halfway and ends around 150 Hz. The narrow band follows from 8 kHz to 250 Hz.
    swept(ch, Sweep::BandPass, 1.0f, [m](float x) { return m * 12000.0f * std::pow(0.0125f, std::pow(x, 0.6f)); });
    swept(copy, Sweep::BandPass, 8.0f,
          [m](float x) { return m * 8000.0f * std::pow(2.0f, -5.0f * std::pow(x, 0.6f)); });
    for (std::size_t i = 0; i < ch.size(); ++i) {
      const float x = fx_pos(i, ch.size());
      ch[i] = (ch[i] + 0.3f * copy[i]) * db_gain(std::pow(x, 0.8f) * -40.0f) * std::pow(1.0f - x, 0.3f);
    }
  }
  // A quarter-second burst marks the downbeat. Its decay is multiplied by a straight line to zero,
  // so it ends without a step.
  Channels burst = stereo_noise(12000, false, seed + 5u, 0.6f);
  for (auto& c : burst) {
    synth::filt(c, 0, 9000.0f, kFxButter);
    for (std::size_t j = 0; j < c.size(); ++j) {
      const float fj = static_cast<float>(j);
      c[j] *= std::exp(-fj / 1920.0f) * (1.0f - fj / 12000.0f);
    }
  }
  synth::add_ch(noise, burst, 0.6f);
  Channels out = synth::reverb(noise, ReverbParams{1, 0.8f, 2.2f, 10, 8000, 300, 0.8f, 1}, 0.25f, 0.0f);
  fx_fit(out, n);
  return out;
}

Channels fx_reverse_crash(std::uint32_t bars, std::uint32_t seed) {
  const std::size_t c = static_cast<std::size_t>(bars) * 90000;
  // The cymbal is made 0.4 s longer than its slot. For one bar that is 2.275 s, and reverse_to_end
  // then drops the faint excess from the front, so the swell begins with some level already there.
  const float d = static_cast<float>(c) / kRate + 0.4f;
  Channels cym = drums::cymbal(drums::CymbalParams{260, 500, 16000, 0.15f, d * 0.9f, 0.15f, 1, 3500, 15000, d * 0.8f,
                                                   0, 700, 2, 0, 5000, 0.8f, 350, 17000, d, 0.7f, seed});
  // Reverb is added before the reversal, so it swells into the strike along with the cymbal.
  const Channels wet = synth::reverb_wet(cym, ReverbParams{1, 0.85f, 3, 5, 8000, 500, 0.8f, 1}, 0.0f);
  synth::add_ch(cym, wet, 0.35f);
  reverse_to_end(cym, samples(d), c);
  return cym;
}

std::string fx_bars_name(std::string_view word, std::uint32_t bars) {
  return fmt::format("{} {} Bar{}", word, bars, bars > 1 ? "s" : "");
}

library::Spec fx_bar_member(std::string path, std::string name, std::string_view kind, std::uint32_t bars,
                            std::vector<std::string_view> tags, std::vector<std::string_view> genres,
                            library::Generator generator, float fade_in_ms, float fade_out_ms, float peak_db) {
  library::Spec s = library::spec(path, name, kind, std::move(tags), std::move(genres), std::move(generator));
  s.bars = bars;
  // A negative fade-in keeps the value that spec already set. The falls pass −1 because they begin
  // at full level, where a longer fade would blunt the start.
  if (fade_in_ms >= 0.0f) s.fade_in_ms = fade_in_ms;
  s.fade_out_ms = fade_out_ms;
  s.peak_db = peak_db;
  return s;
}

}  // namespace

std::vector<library::Spec> specs() {
  using library::spec;
  std::vector<library::Spec> out;
  const std::vector<std::string_view> wide_genres = {"edm",         "house", "techno",     "future-bass",
                                                     "dubstep",     "pop",   "tech-house", "dnb"};
  for (auto [bars, seed] : {std::pair{2u, 901u}, {4u, 902u}, {8u, 903u}}) {
    // The generators own copies of bars and seed, because the loop's bindings are gone by the time
    // a sound is rendered.
    out.push_back(fx_bar_member(fmt::format("fx/riser/noise-uplifter-{}bar.wav", bars),
                                fx_bars_name("Noise Uplifter", bars), "riser", bars,
                                {"bright", "airy", "big", "euphoric"}, wide_genres,
                                [bars = bars, seed = seed] { return fx_uplifter(bars, seed); }, 5, 3, -3));
  }
  for (auto [bars, seed] : {std::pair{4u, 911u}, {8u, 912u}}) {
    out.push_back(fx_bar_member(fmt::format("fx/riser/synth-pitch-riser-{}bar.wav", bars),
                                fx_bars_name("Synth Pitch Riser", bars), "riser", bars,
                                {"bright", "big", "euphoric", "detuned", "wide"},
                                {"edm", "future-bass", "dubstep", "pop", "house"},
                                [bars = bars, seed = seed] { return fx_synth_riser(bars, seed); }, 5, 3, -3));
  }
  out.push_back(fx_bar_member("fx/riser/sine-tension-riser-2bar.wav", "Sine Tension Riser 2 Bars", "riser", 2,
                              {"clean", "dark", "mono"}, {"techno", "dnb", "dubstep", "trap", "drill"},
                              fx_sine_tension, 5, 3, -4));
  for (auto [bars, seed] : {std::pair{1u, 931u}, {2u, 932u}, {4u, 933u}}) {
    out.push_back(fx_bar_member(fmt::format("fx/downlifter/noise-downlifter-{}bar.wav", bars),
                                fx_bars_name("Noise Downlifter", bars), "downlifter", bars, {"airy", "wide", "dark"},
                                wide_genres, [bars = bars, seed = seed] { return fx_downlifter(bars, seed); }, -1, 5, -3));
  }

  // Captures the list by reference, so it is only usable inside this function. An hpf of 0 leaves
  // the entry's own high-pass setting untouched.
  auto impact = [&out](std::string_view path, std::string_view name, std::vector<std::string_view> tags,
                       std::vector<std::string_view> genres, library::Generator g, float hpf) {
    library::Spec s = spec(path, name, "impact", std::move(tags), std::move(genres), std::move(g));
    if (hpf > 0.0f) s.hpf_hz = hpf;
    out.push_back(std::move(s));
  };
  impact("fx/impact/boom.wav", "Boom Impact", {"big", "deep", "dark", "wide"},
         {"edm", "dubstep", "future-bass", "trap", "techno"}, fx_boom, 0);
  impact("fx/impact/sub-impact.wav", "Sub Impact", {"deep", "clean", "mono", "big"},
         {"edm", "dubstep", "trap", "drill", "future-bass", "dnb"}, fx_sub_impact, 20);
  impact("fx/impact/reverb-hit.wav", "Reverb Hit", {"big", "wide", "long", "bright"},
         {"edm", "pop", "future-bass", "synthwave", "house"}, fx_reverb_hit, 0);
  impact("fx/impact/short-hit.wav", "Short Hit", {"short", "punchy", "hard"},
         {"edm", "pop", "trap", "dubstep", "dnb"}, fx_short_hit, 0);
  impact("fx/impact/metal-slam.wav", "Metal Slam Impact", {"metallic", "big", "dark", "aggressive"},
         {"dubstep", "techno", "dnb", "drill"}, fx_metal_slam, 0);
  impact("fx/impact/gated-hit.wav", "Gated 80s Hit", {"retro", "big", "vintage"}, {"synthwave", "pop"},
         fx_gated_hit, 0);

  const std::vector<std::string_view> sweep_genres = {"edm",         "house", "tech-house", "techno",
                                                      "future-bass", "pop",   "dnb"};
  for (auto [bars, seed] : {std::pair{1u, 1001u}, {2u, 1002u}, {4u, 1003u}}) {
    out.push_back(fx_bar_member(fmt::format("fx/sweep-up/white-sweep-up-{}bar.wav", bars),
                                fx_bars_name("White Sweep Up", bars), "sweep-up", bars, {"airy", "bright", "wide"},
                                sweep_genres, [bars = bars, seed = seed] { return jet_sweep(bars, true, seed); }, 5, 3, -4));
    // The falling sweep exists for one and two bars only. Its seed is shifted by 50 so that it
    // does not reuse the noise of the rising sweep.
    if (bars == 4) continue;
    out.push_back(fx_bar_member(fmt::format("fx/sweep-down/white-sweep-down-{}bar.wav", bars),
                                fx_bars_name("White Sweep Down", bars), "sweep-down", bars, {"airy", "wide", "dark"},
                                sweep_genres, [bars = bars, seed = seed] { return jet_sweep(bars, false, seed + 50u); }, -1, 5,
                                -4));
  }
  for (auto [bars, seed] : {std::pair{1u, 1101u}, {2u, 1102u}}) {
    out.push_back(fx_bar_member(fmt::format("fx/reverse-cymbal/{}-{}bar.wav", "reverse-crash", bars),
                                fx_bars_name("Reverse Crash", bars), "reverse-cymbal", bars,
                                {"bright", "wide", "airy"},
                                {"edm", "house", "pop", "future-bass", "dubstep", "trap", "techno", "rnb"},
                                [bars = bars, seed = seed] { return fx_reverse_crash(bars, seed); }, 5, 2, -3));
  }

  struct Drop {
    const char* path;
    const char* name;
    std::vector<std::string_view> tags, genres;
    float f0, f1, glide, length, drive, cutoff;
  };
  const Drop drops[] = {
      {"fx/sub-drop/long.wav", "Long Sub Drop", {"deep", "long", "clean", "mono"},
       {"edm", "trap", "dubstep", "future-bass", "drill"}, 110, 30, 0.6f, 3.0f, 0.15f, 1500},
      {"fx/sub-drop/short.wav", "Short Sub Drop", {"deep", "short", "punchy", "mono"},
       {"trap", "drill", "edm", "dnb"}, 100, 35, 0.2f, 1.2f, 0.1f, 1500},
      {"fx/sub-drop/distorted.wav", "Distorted Sub Drop", {"distorted", "aggressive", "dirty", "deep"},
       {"dubstep", "phonk", "trap", "edm"}, 120, 30, 0.45f, 2.5f, 0.9f, 2000},
  };
  for (const Drop& d : drops) {
    // Captures the whole Drop by value, since the array is local and the generator outlives this
    // call.
    library::Spec s = spec(d.path, d.name, "sub-drop", d.tags, d.genres, [d] {
      return Channels{sub_drop(d.f0, d.f1, d.glide, d.length, d.drive, d.cutoff)};
    });
    // Sits below the 30 Hz that the deepest glides settle towards, so the high-pass leaves most of
    // the drop's fundamental in place.
    s.hpf_hz = 18.0f;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace dsp::factory::fx
