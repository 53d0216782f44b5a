/*
 * Synthesises risers, downlifters, swells, reverse cymbals, whooshes and tape stops, and lists
 * them for the sample library. specs builds the entries, whose generators render on demand. The
 * renderers stack layers of oscillators, seeded noise and drums, sweep filters over them and shape
 * their level by position; those with a bar count work in bars of 90000 samples at 48 kHz.
 * Randomness comes from fixed seeds and stored phases, so a sound repeats as long as the order of
 * the draws is kept. Reversed sounds are rendered forwards with their reverb and then turned
 * round, and tape stops read prepared material with a slowing pointer.
 */
#include "dsp/factory/transitions.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "dsp/blocks/filters.h"
#include "dsp/factory/fx.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::transitions {

namespace {

using library::Spec;

// A member with the finishing every transition shares.
Spec tr_member(std::string path, std::string name, std::string_view kind, std::optional<std::uint32_t> bars,
               std::vector<std::string_view> tags, std::vector<std::string_view> genres, library::Generator generator,
               float fade_in_ms, float fade_out_ms) {
  // Callers add what differs, such as root, high-pass or tail level, to the returned Spec. An
  // empty `bars` marks a member whose length isn't tied to a bar count.
  Spec s = library::spec(path, name, kind, std::move(tags), std::move(genres), std::move(generator));
  s.bars = bars;
  s.fade_in_ms = fade_in_ms;
  s.fade_out_ms = fade_out_ms;
  s.peak_db = -3.0f;
  return s;
}

}  // namespace

std::string bar_text(std::uint32_t bars) { return fmt::format("{} Bar{}", bars, bars > 1 ? "s" : ""); }

namespace {

using fx::Sweep;

constexpr double kTrTwoPi = 2.0 * std::numbers::pi;
constexpr float kTrButter = 0.70710677f;
constexpr std::uint8_t kTrLowPass = 0;

// The correction of a band-limited step, in double precision.
double tr_blep(double p, double d) {
  // p is a phase from 0 to 1 and d the step per sample, above 0 and at most 0.5 so that the two
  // edge zones don't overlap. Within one step after the wrap the result is -(1 - u)², running from
  // -1 to 0.
  if (p < d) {
    const double u = p / d;
    return 2.0 * u - u * u - 1.0;
  }
  // Within one step before the wrap the result is (u + 1)², rising from 0 to 1. The two zones
  // round the jump off over two samples.
  if (p > 1.0 - d) {
    const double u = (p - 1.0) / d;
    return u * u + 2.0 * u + 1.0;
  }
  return 0.0;
}

// Cycles per sample, held below the Nyquist limit: 440 Hz gives about 0.00917, while 30000 Hz
// would be 0.625 and becomes 0.49.
double tr_increment(float hz) { return std::clamp(static_cast<double>(hz) / 48000.0, 0.0, 0.49); }

// Seconds of sample i.
float tr_time(std::size_t i) { return static_cast<float>(i) / kRate; }

void tr_scale(Channels& set, float gain) {
  for (auto& c : set) {
    for (float& v : c) v *= gain;
  }
}

}  // namespace

// Reads the three shapes at the present phase and then advances, so the first sample belongs to
// the start phase. The phase carries over between calls, which keeps the wave continuous while hz
// changes.
Osc::Out Osc::step(float hz) {
  const double inc = tr_increment(hz);
  // The floor keeps tr_blep from dividing by zero when hz is 0.
  const double d = std::clamp(inc, 1e-9, 0.5);
  const double p = phase;
  // The phase half a cycle on, which wraps where the square falls, so it smooths that edge. At p =
  // 0.5, half is 0, its correction is -1 and the square comes out as -1 + 1 = 0, midway through
  // the drop.
  const double half = p + 0.5 - std::floor(p + 0.5);
  Out o{};
  o.sine = static_cast<float>(std::sin(kTrTwoPi * p));
  o.saw = static_cast<float>((2.0 * p - 1.0) - tr_blep(p, d));
  o.square = static_cast<float>((p < 0.5 ? 1.0 : -1.0) + tr_blep(p, d) - tr_blep(half, d));
  phase = p + inc;
  phase -= std::floor(phase);
  return o;
}

// The saw of step without the cost of sine and square. It takes a ready increment, so the caller
// can work out pitch less often than once a sample. It moves the same phase as step, so call one
// of the two per sample, not both.
float Osc::saw(double inc) {
  const double p = phase;
  const float s = static_cast<float>((2.0 * p - 1.0) - tr_blep(p, std::clamp(inc, 1e-9, 0.5)));
  phase = p + inc;
  phase -= std::floor(phase);
  return s;
}

// Note 69 is 440 Hz and 36 about 65.4 Hz. Fractions are allowed: bends, vibrato and detune are
// added to the note before this call.
float note_hz(float note) { return 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f); }

// Runs from 0 up to but not including 1: the last of 4 samples is at 0.75. The max keeps an empty
// buffer from dividing by zero.
float pos(std::size_t i, std::size_t len) {
  return static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(len, 1));
}

// Notes and offsets must be in place first, as their counts set the number of voices. The phases
// are drawn before the jitters; another order would change what a given seed sounds like.
void draw_cluster(Cluster& c, std::uint32_t seed) {
  const std::size_t k = c.notes.size() * c.offsets.size();
  Rng rng(seed);
  c.phases.resize(k);
  c.jitter.resize(k);
  for (double& p : c.phases) p = static_cast<double>(rng.unit());
  for (float& j : c.jitter) j = rng.unit() * 0.12f - 0.06f;
}

// Voice k plays note k / m with offset k % m. Phases or jitters that are missing count as 0. It
// needs at least one note and one offset, because the scale divides by the root of their product,
// and a spread curve, because that is called without a check.
Channels saw_cluster(const Cluster& c, std::size_t n) {
  const std::size_t m = c.offsets.size();
  const std::size_t k_count = c.notes.size() * m;
  std::vector<Osc> saws(k_count);
  std::vector<float> gl(k_count), gr(k_count);
  std::vector<double> inc(k_count, 0.0);
  for (std::size_t k = 0; k < k_count; ++k) {
    saws[k].phase = k < c.phases.size() ? c.phases[k] : 0.0;
    const float o = c.offsets[k % m];
    // Mirrors the pan of every second note, so the sharp voices don't gather on one side. With
    // pan_width 0.45, offset 1 lands at 0.95 on even notes and at 0.05 on odd ones.
    const float q = ((k / m) % 2 == 1 ? -o : o) * c.pan_width + 0.5f;
    gl[k] = std::cos(q * 1.5707964f);
    gr[k] = std::sin(q * 1.5707964f);
  }
  // Voices with unrelated phases add in power, so the sum is divided by the root of their count:
  // about 0.224 for 20.
  const float scale = 1.0f / std::sqrt(static_cast<float>(k_count));
  Channels out(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Pitch is refreshed every 32 samples, which spares a power per voice and sample. Sample 0 is
    // a refresh, so inc is set before its first use.
    if (i % 32 == 0) {
      const float x = pos(i, n);
      const float w = c.spread(x);
      const float b = c.bend ? c.bend(x) : 0.0f;
      for (std::size_t k = 0; k < k_count; ++k) {
        const float j = k < c.jitter.size() ? c.jitter[k] : 0.0f;
        // Adds up in semitones before the conversion. Spread 0.3, offset -1 and jitter 0.05 put a
        // voice 0.3 - 0.015 = 0.285 below its note, apart from the bend.
        inc[k] = tr_increment(note_hz(c.notes[k / m] + b + w * c.offsets[k % m] + w * j));
      }
    }
    float l = 0.0f, r = 0.0f;
    for (std::size_t k = 0; k < k_count; ++k) {
      const float s = saws[k].saw(inc[k]);
      l += gl[k] * s;
      r += gr[k] * s;
    }
    out[0][i] = l * scale;
    out[1][i] = r * scale;
  }
  return out;
}

// Climbs from -depth dB at the start to 0 dB at x = 1. With depth 26 and e 0.9 the middle lies
// near -12 dB; a larger e holds the level down for longer.
float rise(float x, float depth, float e) { return db_gain(depth * std::pow(x, e) - depth); }

// Goes from 0 dB to -depth dB, so it doesn't reach silence. Several downlifters therefore multiply
// it by a power of 1 - x.
float fall(float x, float depth, float e) { return db_gain(-depth * std::pow(x, e)); }

// Moves by equal ratios rather than equal hertz. From 180 to 14000 with e 1.5, x = 0.5 gives 180 ×
// 77.8^0.354, about 839 Hz. f0 must not be 0.
Curve sweep(float f0, float f1, float e) {
  const float ratio = f1 / f0;
  return [f0, ratio, e](float x) { return f0 * std::pow(ratio, std::pow(x, e)); };
}

void fit(Channels& set, std::size_t n) {
  for (auto& c : set) c.resize(n, 0.0f);
}

// x is the position within this very buffer, so its length should be final before shaping: with a
// tail attached, a rise would peak after the bar line.
void shape(std::vector<float>& x, const Curve& curve) {
  const std::size_t len = x.size();
  for (std::size_t i = 0; i < len; ++i) x[i] *= curve(pos(i, len));
}

void shape(Channels& set, const Curve& curve) {
  for (auto& c : set) shape(c, curve);
}

// Segments are fractions of span, while the spacing comes from a bar of 90000 samples. The one-bar
// snare build gets 4 hits at 8 a bar, 4 at 16 and 8 at 32.
std::vector<std::size_t> hit_starts(const std::vector<Segment>& segments, double span) {
  std::vector<std::size_t> out;
  for (const Segment& s : segments) {
    // The half-sample margin keeps rounding from placing a hit on the end of a segment, where the
    // next one starts with its own.
    const double stop = s.to * span - 0.5;
    const double step = 90000.0 / s.per_bar;
    // Rounds the output and not t, so errors don't pile up: a step of 2812.5 from 67500 gives
    // 70313 and then 73125.
    for (double t = s.from * span; t < stop; t += step) out.push_back(count_of(std::round(t)));
  }
  return out;
}

// Risers.

Channels saw_riser(const std::vector<float>& notes, std::uint32_t bars, std::uint32_t seed) {
  const std::size_t n = bars * kBar;
  // The detune opens from 0.08 to 0.30 semitones. Five offsets on a chord of four notes make 20
  // voices.
  Cluster one{notes, {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}, 0.45f, [](float x) { return 0.08f + 0.22f * x; }, {}, {}, {}};
  draw_cluster(one, seed);
  std::vector<float> octave = notes;
  for (float& v : octave) v += 12.0f;
  Cluster two{octave, {-1.0f, 0.0f, 1.0f}, 0.5f, [](float x) { return 0.1f + 0.2f * x; }, {}, {}, {}};
  draw_cluster(two, seed + 1u);
  Channels main = saw_cluster(one, n);
  Channels upper = saw_cluster(two, n);
  // Silent up to x = 0.35, then eases in to 0.6; at 0.675 it is halfway there.
  shape(upper, [](float x) { return smoothstep(std::max((x - 0.35f) / 0.65f, 0.0f)) * 0.6f; });
  synth::add_ch(main, upper, 1.0f);
  for (auto& c : main) {
    // Filters after the octave is mixed in, so both clusters open together. The high-pass climbs
    // from 40 to 260 Hz and thins the low end.
    fx::swept(c, Sweep::LowPass, 1.6f, sweep(180.0f, 14000.0f, 1.5f));
    fx::swept(c, Sweep::HighPass, 0.7f, [](float x) { return 40.0f * std::pow(6.5f, std::min(x * x, 1.0f)); });
  }
  Channels noise = fx::stereo_noise(n, false, seed + 2u, 0.3f);
  for (auto& c : noise) {
    fx::swept(c, Sweep::HighPass, 0.8f, sweep(3000.0f, 9000.0f, 1.0f));
    shape(c, [](float x) { return smoothstep(std::min(1.2f * x, 1.0f)) * 0.06f; });
  }
  synth::add_ch(main, noise, 1.0f);
  // Shapes the mix before it feeds the reverb, so the wet signal swells with it. The wet share
  // then grows from 0.12 to 0.42 on top.
  shape(main, [](float x) { return rise(x, 26.0f, 0.9f); });
  Channels wet = synth::reverb_wet(main, ReverbParams{1, 0.8f, 2.6f, 18, 8000, 300, 0.8f, 1}, 0.0f);
  shape(wet, [](float x) { return 0.12f + 0.3f * x; });
  synth::add_ch(main, wet, 1.0f);
  // Drops the reverb tail, so the riser stops on the bar line.
  fit(main, n);
  return main;
}

// A sine glides up an octave from note 31 under five voices that climb an octave too. b is the
// position from 0 to 1, as two bars last 3.75 s.
Channels tension_sub_riser() {
  constexpr std::size_t n = 2 * kBar;
  std::vector<float> sub(n);
  Osc osc;
  for (std::size_t i = 0; i < n; ++i) {
    const float b = tr_time(i) / 3.75f;
    const Osc::Out o = osc.step(note_hz(31.0f + 12.0f * std::pow(b, 1.3f)));
    sub[i] = smoothstep(std::min(3.0f * b, 1.0f)) * 0.9f * o.sine;
  }
  Channels st = kit::to_stereo({std::move(sub)});
  constexpr float kNotes[5] = {60.0f, 61.0f, 66.0f, 67.0f, 72.5f};
  Rng rng(3011);
  for (std::size_t j = 0; j < 5; ++j) {
    // Four draws per voice in a fixed order: vibrato phase, vibrato rate of 4.5 to 6.5 Hz, tremolo
    // phase and oscillator phase.
    const float phi_v = rng.unit();
    const float rate_v = rng.unit() * 2.0f + 4.5f;
    float phi_t = rng.unit();
    Osc voice_osc{static_cast<double>(rng.unit())};
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float t = tr_time(i);
      const float b = t / 3.75f;
      const float note =
          kNotes[j] + 12.0f * std::pow(b, 1.6f) + 0.15f * std::sin((phi_v + rate_v * t) * 6.2831855f);
      // The tremolo speeds up from 2 to 16 Hz. Its phase is summed step by step, because
      // multiplying a changing rate by the time would make it run ahead.
      phi_t = frac(phi_t + 2.0f * std::pow(2.0f, 3.0f * std::min(b, 1.0f)) / 48000.0f);
      const float tremolo = 1.0f - 0.6f * (0.5f - 0.5f * std::cos(6.2831855f * phi_t));
      const Osc::Out o = voice_osc.step(note_hz(note));
      v[i] = tremolo * (0.7f * o.sine + 0.3f * o.saw);
    }
    synth::filt(v, kTrLowPass, 6000.0f, kTrButter);
    // Places the five voices from 0.15 to 0.85 in steps of 0.175. The factor 1.4142135 gives the
    // middle one unit gain on both sides.
    const float q = std::min(static_cast<float>(j) * 0.7f * 0.25f + 0.15f, 1.0f);
    const float gl = std::cos(q * kPi / 2.0f) * 1.4142135f, gr = std::sin(q * kPi / 2.0f) * 1.4142135f;
    // left copies v before right takes over its storage, so the order of the two matters.
    std::vector<float> left(v), right(std::move(v));
    for (float& s : left) s *= gl;
    for (float& s : right) s *= gr;
    synth::add_ch(st, {std::move(left), std::move(right)}, 0.22f);
  }
  Channels noise = fx::stereo_noise(n, false, 3012, 0.2f);
  for (auto& c : noise) {
    fx::swept(c, Sweep::BandPass, 0.9f, sweep(1200.0f, 10000.0f, 1.0f));
    shape(c, [](float x) { return x * (x * 0.25f); });
  }
  synth::add_ch(st, noise, 1.0f);
  shape(st, [](float x) { return rise(x, 30.0f, 0.8f); });
  Channels out = synth::reverb(st, ReverbParams{1, 0.75f, 2.2f, 15, 8000, 250, 0.8f, 1}, 0.18f, 0.0f);
  fit(out, n);
  return out;
}

// A Shepard tone: eight partials an octave apart glide up under a fixed bell of loudness, so the
// pitch seems to rise without end. Each pass makes one channel, the second with a base 0.4 %
// higher and other phases, for width.
Channels endless_rise() {
  constexpr std::size_t n = 2 * kBar;
  Channels tone;
  for (auto [seed, base] : {std::pair{3031u, 32.7f}, {3062u, 32.830799f}}) {
    Rng rng(seed);
    double phase[8];
    for (double& p : phase) p = static_cast<double>(rng.unit());
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Three octaves over two bars. As a whole number, it brings the partials back to the
      // positions they started from.
      const float f = static_cast<float>(i) / 180000.0f * 3.0f;
      float sum = 0.0f;
      for (std::size_t v = 0; v < 8; ++v) {
        // The position wraps from 8 octaves above the base to 0. The jump is masked because the
        // bell is about 0.0006 at 8 and 0.0001 at 0, against 1 at 4.2, near 600 Hz.
        const float at = std::fmod(f + static_cast<float>(v), 8.0f);
        const float d = (at - 4.2f) / 1.4f;
        const float a = std::exp(-(d * d));
        const double inc = std::min(static_cast<double>(base * std::pow(2.0f, at)) / 48000.0, 0.49);
        const double p = phase[v];
        sum += a * static_cast<float>(std::sin(kTrTwoPi * p) + 0.18 * std::sin(2.0 * kTrTwoPi * p));
        phase[v] = p + inc - std::floor(p + inc);
      }
      y[i] = 0.35f * sum;
    }
    tone.push_back(std::move(y));
  }
  Channels noise = fx::stereo_noise(n, false, 3038, 0.3f);
  for (auto& c : noise) {
    fx::swept(c, Sweep::BandPass, 1.2f, sweep(800.0f, 9000.0f, 1.0f));
    shape(c, [](float x) { return 0.15f * std::pow(x, 1.5f); });
  }
  synth::add_ch(tone, noise, 1.0f);
  shape(tone, [](float x) { return rise(x, 28.0f, 0.85f); });
  Channels out = synth::reverb(tone, ReverbParams{1, 0.8f, 2.4f, 20, 8000, 300, 0.8f, 1}, 0.25f, 0.0f);
  fit(out, n);
  return out;
}

Channels rumble_riser() {
  constexpr std::size_t n = 2 * kBar;
  Rng rng(3041);
  std::vector<float> a(n);
  float c = 0.0f;
  for (float& v : a) {
    // A leaky random walk: the factor 0.996 pulls it back towards zero and the clamp bounds it.
    c = std::clamp(c * 0.996f + rng.bipolar() * 0.06f, -1.0f, 1.0f);
    v = 2.0f * c;
  }
  fx::swept(a, Sweep::BandPass, 2.2f, sweep(60.0f, 900.0f, 1.3f));
  // Fixes the noise level before the tone joins, because the saturation below depends on the level
  // of the sum.
  drums::normalise(a, 0.8f);
  Osc osc;
  for (std::size_t i = 0; i < n; ++i) {
    const float b = tr_time(i) / 3.75f;
    const Osc::Out o = osc.step(note_hz(29.0f + 12.0f * std::pow(b, 1.5f)));
    a[i] += 0.6f * (0.85f * o.sine + 0.15f * o.square * 0.6f);
    const float g = static_cast<float>(i) / 180000.0f;
    // The drive grows from 1 to 6 with the square of the position and is 2.25 in the middle.
    // Dividing by tanh(h) keeps an input of 1 at 1, so the sound gets denser rather than higher in
    // peak.
    const float h = 1.0f + g * (g * 5.0f);
    a[i] = std::tanh(h * a[i]) / std::tanh(h);
  }
  // Follows the saturation to hold back the overtones it makes, then lets them through as the
  // corner rises.
  fx::swept(a, Sweep::LowPass, 0.8f, sweep(400.0f, 6000.0f, 1.0f));
  shape(a, [](float x) { return rise(x, 30.0f, 0.8f); });
  return {std::move(a)};
}

Channels snare_noise_build(std::uint32_t bars, std::uint32_t seed) {
  const std::size_t n = bars * kBar;
  std::vector<float> buf(n, 0.0f);
  const auto starts = hit_starts({{0.0, 0.5, 8}, {0.5, 0.75, 16}, {0.75, 1.0, 32}}, 90000.0);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t idx = starts[k];
    const float at = static_cast<float>(idx) / static_cast<float>(n);
    // Pitch climbs towards 8 semitones up: a hit at 0.5 is tuned to 200 × 2^(1/3), about 252 Hz.
    // The seed moves by 17 per hit, so repeated snares differ in their noise.
    const auto snare = drums::snare(drums::SnareParams{200.0f * std::pow(2.0f, at * 8.0f / 12.0f), 1.62f, 0.6f, 100,
                                                       0.4f, 6, 0.95f, 1800, 12000, 150, 0, 400, 0.6f, 3500, 3, 0.4f,
                                                       16000, 90, seed + 17u * static_cast<std::uint32_t>(k)});
    synth::add(buf, snare, idx, std::pow(at, 1.2f) * 0.7f + 0.3f);
  }
  // Returns to n samples, whatever the last hits added beyond them.
  buf.resize(n);
  fx::swept(buf, Sweep::LowPass, 0.8f, sweep(3000.0f, 16000.0f, 1.0f));
  Channels st = kit::to_stereo({std::move(buf)});
  Channels noise = fx::stereo_noise(n, false, seed + 1u, 0.3f);
  for (auto& c : noise) {
    fx::swept(c, Sweep::BandPass, 1.0f, sweep(400.0f, 12000.0f, 1.2f));
    shape(c, [](float x) { return rise(x, 24.0f, 1.0f) * 0.5f; });
  }
  synth::add_ch(st, noise, 1.0f);
  shape(st, [](float x) { return rise(x, 14.0f, 1.0f); });
  Channels out = synth::reverb(st, ReverbParams{2, 0.55f, 1.4f, 10, 8000, 400, 0.8f, 1}, 0.2f, 0.0f);
  fit(out, n);
  return out;
}

// Plucks climb a minor pentatonic scale, faster and faster, with a ping-pong echo. The four
// segments give 8, 8, 12 and 8 hits.
Channels pluck_climb() {
  constexpr std::size_t n = 2 * kBar;
  constexpr float kSteps[5] = {0, 3, 5, 7, 10};
  std::vector<float> left(n, 0.0f), right(n, 0.0f);
  // Keeps each scale step once it is rendered, as steps repeat. The index is at most 10 + 1, so 12
  // slots are enough.
  std::vector<std::vector<float>> slots(12);
  const auto starts = hit_starts({{0.0, 0.5, 8}, {0.5, 0.75, 16}, {0.75, 0.9375, 32}, {0.9375, 1.0, 64}}, 180000.0);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t idx = starts[k];
    const bool odd = k % 2 == 1;
    const float at = static_cast<float>(idx) / 180000.0f;
    // Odd hits take the next step up, which makes a zigzag. Step 6, for example, is note 60 + 12 +
    // 3 = 75.
    const std::size_t s = static_cast<std::size_t>(std::min(std::floor(at * 10.0f), 10.0f)) + (odd ? 1 : 0);
    if (slots[s].empty()) {
      slots[s] = kit::pluck(3051u + static_cast<std::uint32_t>(s),
                            60.0f + 12.0f * static_cast<float>(s / 5) + kSteps[s % 5], 0.35f, 0.28f, 0.6f);
    }
    const float v = std::pow(at, 1.1f) * 0.65f + 0.35f;
    synth::add(left, slots[s], idx, odd ? 0.55f * v : v);
    synth::add(right, slots[s], idx, odd ? v : 0.55f * v);
  }
  Channels set = {std::move(left), std::move(right)};
  fit(set, std::max(set[0].size(), set[1].size()));
  // The echoes read from a copy, since taking them from set would feed echoes into echoes. The
  // first, three sixteenths of a bar late, crosses to the other side; the second, twice as late,
  // returns to its own.
  const Channels dry = set;
  synth::add(set[1], dry[0], 16875, 0.35f);
  synth::add(set[0], dry[1], 16875, 0.35f);
  synth::add(set[0], dry[0], 33750, 0.15f);
  synth::add(set[1], dry[1], 33750, 0.15f);
  fit(set, std::max(set[0].size(), set[1].size()));
  for (auto& c : set) fx::swept(c, Sweep::LowPass, 0.9f, sweep(1500.0f, 16000.0f, 1.0f));
  // Cuts before the rise, so that it peaks at the bar line and not in the echo tail.
  fit(set, n);
  shape(set, [](float x) { return rise(x, 12.0f, 1.0f); });
  Channels out = synth::reverb(set, ReverbParams{1, 0.7f, 2, 20, 8000, 300, 0.8f, 1}, 0.25f, 0.0f);
  fit(out, n);
  return out;
}

// The noise sits between two rising corners, 300 to 5000 Hz below and 2500 to 18000 Hz above, so
// the band travels upwards and stays open.
Channels noise_wash() {
  Channels noise = fx::stereo_noise(kBar, true, 3061, 0.25f);
  for (auto& c : noise) {
    fx::swept(c, Sweep::HighPass, 0.8f, sweep(300.0f, 5000.0f, 1.2f));
    fx::swept(c, Sweep::LowPass, 0.9f, sweep(2500.0f, 18000.0f, 1.0f));
    shape(c, [](float x) { return rise(x, 36.0f, 1.4f); });
  }
  Channels out = synth::reverb(noise, ReverbParams{1, 0.9f, 3, 10, 8000, 500, 0.8f, 1}, 0.35f, 0.0f);
  // Runs ahead of the trim, so x counts over the reverbed length and the fade-in takes its first
  // fifth.
  shape(out, [](float x) { return smoothstep(std::min(5.0f * x, 1.0f)); });
  fit(out, kBar);
  return out;
}

// Downlifters.

Channels pitch_fall(std::uint32_t bars, std::uint32_t seed) {
  // Three notes of five saws bend down two octaves. The exponent 0.55 puts the drop early: a
  // quarter of the way in, the pitch is already 11 semitones down.
  const std::size_t n = bars * kBar;
  Cluster chord{{67.0f, 74.0f, 79.0f},
                {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f},
                0.45f,
                [](float x) { return 0.15f + 0.2f * x; },
                [](float x) { return -24.0f * std::pow(x, 0.55f); },
                {},
                {}};
  draw_cluster(chord, seed);
  Channels saws = saw_cluster(chord, n);
  for (auto& c : saws) {
    fx::swept(c, Sweep::LowPass, 1.2f, sweep(14000.0f, 350.0f, 0.6f));
    shape(c, [](float x) { return fall(x, 38.0f, 0.8f) * std::pow(1.0f - x, 0.4f); });
  }
  // A noise burst of 0.3 s marks the start. It decays by a factor e every 50 ms, and the linear
  // term brings it to zero so that its end doesn't click.
  Channels burst = fx::stereo_noise(14400, false, seed + 1u, 0.5f);
  for (auto& c : burst) {
    synth::filt(c, kTrLowPass, 10000.0f, kTrButter);
    for (std::size_t j = 0; j < c.size(); ++j) {
      const float fj = static_cast<float>(j);
      c[j] *= std::exp(-fj / 2400.0f) * (1.0f - fj / 14400.0f);
    }
  }
  synth::add_ch(saws, burst, 0.35f);
  Channels out = synth::reverb(saws, ReverbParams{1, 0.8f, 2.4f, 5, 8000, 300, 0.8f, 1}, 0.25f, 0.0f);
  fit(out, n);
  return out;
}

Channels chord_fall() {
  constexpr std::size_t n = 2 * kBar;
  // Start phases as fractions of 16777216, the first about 0.92, in voice order: note by note,
  // four offsets within each. Phases and jitter are both given, so draw_cluster isn't called, and
  // a change to notes or offsets needs lists of the new length.
  constexpr std::uint32_t kPhase[20] = {15432775, 1162114,  6068700,  8907393,  2939205, 9125571,  3868514,
                                        4009672,  6477856,  12320976, 6648633,  4910666, 16039238, 13696471,
                                        2743872,  14309935, 6818236,  11347958, 3062124, 6678321};
  Cluster chord{{48.0f, 55.0f, 60.0f, 63.0f, 67.0f},
                {-1.0f, -0.33333331f, 0.33333337f, 1.0f},
                0.45f,
                [](float) { return 0.15f; },
                {},
                {},
                {0.05752052f, 0.008726101f, -0.05727169f, 0.05027081f, -0.04612721f, -0.03393137f, 0.009474184f,
                 -0.003700711f, 0.005474638f, 0.03382614f, 0.01908755f, 0.03757453f, -0.0517121f, 0.04362628f,
                 -0.0212656f, 0.04105407f, 0.002102796f, -0.04148037f, -0.02209225f, -0.01543843f}};
  for (std::uint32_t m : kPhase) chord.phases.push_back(static_cast<double>(m) / 16777216.0);
  Channels set = saw_cluster(chord, n);
  for (auto& c : set) fx::swept(c, Sweep::LowPass, 1.3f, sweep(14000.0f, 150.0f, 0.7f));
  Channels noise = fx::stereo_noise(n, false, 3112, 0.3f);
  for (auto& c : noise) fx::swept(c, Sweep::BandPass, 1.0f, sweep(9000.0f, 300.0f, 0.6f));
  synth::add_ch(set, noise, 0.25f);
  // Shapes saws and noise together. The kick joins after this line, so it keeps its own decay.
  shape(set, [](float x) { return fall(x, 34.0f, 0.9f) * std::pow(1.0f - x, 0.3f); });
  synth::add_ch(set,
                {drums::kick(drums::KickParams{45, 5, 3.5f, 1.2f, 25, 20, 700, 0.5f, 0, 800, 0.3f, 4500, 2.5f, 0.12f,
                                               1600, 0.4f, 0, 14000, 28, 3113})},
                0.7f);
  Channels out = synth::reverb(set, ReverbParams{1, 0.85f, 2.6f, 5, 8000, 250, 0.8f, 1}, 0.2f, 0.0f);
  fit(out, n);
  return out;
}

Channels crash_noise_fall() {
  Channels cym = drums::cymbal(drums::CymbalParams{260, 500, 16000, 0.15f, 1.5f, 0.15f, 1, 3500, 15000, 1.125f, 0,
                                                   700, 2, 0, 5000, 1, 350, 17000, 1.875f, 0.6f, 3121});
  Channels noise = fx::stereo_noise(kBar, false, 3122, 0.35f);
  for (auto& c : noise) {
    fx::swept(c, Sweep::BandPass, 1.1f, sweep(10000.0f, 200.0f, 0.6f));
    shape(c, [](float x) { return fall(x, 36.0f, 0.8f) * std::pow(1.0f - x, 0.3f); });
  }
  // Sets the cymbal's peak to 0.6 first, so the gains of noise and kick relate to a known level.
  // The floor covers a silent buffer.
  tr_scale(cym, 0.6f / std::max(peak_of(cym), 1e-6f));
  synth::add_ch(cym, noise, 0.8f);
  synth::add_ch(cym,
                {drums::kick(drums::KickParams{48, 5, 3.5f, 1.2f, 25, 20, 500, 0.5f, 0, 800, 0.3f, 4500, 2.5f, 0.12f,
                                               1600, 0.5f, 0, 14000, 28, 3123})},
                0.6f);
  Channels out = synth::reverb(cym, ReverbParams{1, 0.8f, 2.2f, 5, 8000, 300, 0.8f, 1}, 0.2f, 0.0f);
  fit(out, kBar);
  return out;
}

Channels deep_fall() {
  std::vector<float> y(kBar);
  Osc osc;
  for (std::size_t i = 0; i < kBar; ++i) {
    const float t = tr_time(i);
    // 0.3111 is 28 / 90, so the tone sinks from 90 to 28 Hz, quickest at the start. The clamp
    // keeps it from going lower.
    const float p = std::clamp(std::pow(t / 1.875f, 0.6f), 0.0f, 1.0f);
    const Osc::Out o = osc.step(90.0f * std::pow(0.31111112f, p));
    // -6.907755 is the natural log of 0.001, so the level falls 60 dB in 2.0625 s and is about
    // 54.5 dB down when the bar ends.
    const float v = std::exp(t * -6.907755f / 2.0625f) * (0.9f * o.sine + 0.1f * o.square * 0.6f);
    // The offset of 0.05 makes the tanh lopsided, which adds even harmonics. 0.124353 is
    // tanh(0.125), taken off so that silence stays at 0, and 1.0135673 is 1 / tanh(2.5).
    y[i] = (std::tanh((v + 0.05f) * 2.5f) - 0.124353f) * 1.0135673f;
  }
  synth::filt(y, kTrLowPass, 1800.0f, kTrButter);
  Rng rng(3131);
  // Noise for the attack, 0.25 s long and decaying by e every 30 ms. It joins after the 1800 Hz
  // low-pass, so its own 900 Hz corner is the one that shapes it.
  auto click = blocks::filters::Svf::design(blocks::filters::SvfMode::LowPass, 900.0, double{0.7f}, 0.0, 48000.0);
  for (std::size_t j = 0; j < 12000; ++j) {
    const float v = static_cast<float>(click.step(static_cast<double>(rng.bipolar())));
    y[j] += std::exp(-static_cast<float>(j) / 1440.0f) * v * 0.6f;
  }
  return {std::move(y)};
}

// The generators run after this function has returned, so what they capture has to be copied or
// static.
std::vector<library::Spec> specs() {
  std::vector<Spec> out;

  // Risers.
  static const std::vector<float> kRiserChords[3] = {{53, 57, 60, 65}, {57, 60, 64, 69}, {48, 55, 60, 64}};
  // Holds a pointer to a chord, not a copy. The chords are static, so the pointer is still valid
  // when the generator uses it.
  struct SawRow {
    const std::vector<float>* notes;
    std::uint32_t bars;
    std::uint8_t root;
    std::uint32_t seed;
  };
  const SawRow saw_rows[] = {{&kRiserChords[0], 1, 53, 3001}, {&kRiserChords[1], 2, 57, 3002},
                             {&kRiserChords[2], 4, 48, 3003}};
  for (const SawRow& r : saw_rows) {
    Spec s = tr_member(fmt::format("fx/riser/filtered-saw-riser-{}bar.wav", r.bars),
                       fmt::format("Filtered Saw Riser {}", bar_text(r.bars)), "riser", r.bars,
                       {"bright", "big", "wide", "euphoric", "detuned"},
                       {"edm", "house", "future-bass", "pop", "techno", "tech-house"},
                       [notes = r.notes, bars = r.bars, seed = r.seed] { return saw_riser(*notes, bars, seed); }, 5, 3);
    s.root = r.root;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/riser/tension-sub-riser-2bar.wav", "Tension Sub Riser 2 Bars", "riser", 2,
                          {"dark", "deep", "aggressive", "evolving"},
                          {"dubstep", "trap", "drill", "techno", "dnb", "edm"}, tension_sub_riser, 5, 3));
  // The init-captures copy the loop's bindings, which are gone by the time the generator runs.
  for (auto [bars, seed] : {std::pair{1u, 3021u}}) {
    out.push_back(tr_member(fmt::format("fx/riser/snare-noise-build-{}bar.wav", bars),
                            fmt::format("Snare Noise Build {}", bar_text(bars)), "riser", bars,
                            {"bright", "punchy", "big", "aggressive"},
                            {"edm", "house", "future-bass", "dubstep", "pop", "tech-house"},
                            [bars = bars, seed = seed] { return snare_noise_build(bars, seed); }, 2, 3));
  }
  out.push_back(tr_member("fx/riser/endless-rise-2bar.wav", "Endless Rise 2 Bars", "riser", 2,
                          {"evolving", "dreamy", "wide", "clean"},
                          {"edm", "future-bass", "techno", "synthwave", "pop"}, endless_rise, 5, 3));
  out.push_back(tr_member("fx/riser/rumble-riser-2bar.wav", "Rumble Riser 2 Bars", "riser", 2,
                          {"dark", "deep", "dirty", "mono", "aggressive"},
                          {"techno", "dubstep", "dnb", "drill", "trap"}, rumble_riser, 5, 3));
  {
    Spec s = tr_member("fx/riser/pluck-climb-2bar.wav", "Pluck Climb Riser 2 Bars", "riser", 2,
                       {"bright", "euphoric", "wide", "modern"}, {"future-bass", "edm", "pop", "house"}, pluck_climb,
                       5, 3);
    s.root = 60;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/riser/noise-wash-1bar.wav", "Noise Wash Riser 1 Bar", "riser", 1,
                          {"airy", "bright", "wide", "short"},
                          {"edm", "house", "future-bass", "dubstep", "pop", "tech-house", "techno", "dnb"}, noise_wash,
                          5, 3));

  // Downlifters.
  constexpr float kDefaultFadeIn = 0.15f;
  // Downlifters begin at full level, so their fade-in is 0.15 ms, about 7 samples, where the
  // risers take 2 or 5 ms.
  for (auto [bars, seed] : {std::pair{1u, 3101u}, {2u, 3102u}}) {
    out.push_back(tr_member(fmt::format("fx/downlifter/pitch-fall-{}bar.wav", bars),
                            fmt::format("Pitch Fall Downlifter {}", bar_text(bars)), "downlifter", bars,
                            {"big", "wide", "detuned", "dark"},
                            {"edm", "future-bass", "dubstep", "house", "pop", "dnb"},
                            [bars = bars, seed = seed] { return pitch_fall(bars, seed); }, kDefaultFadeIn, 5));
  }
  {
    Spec s = tr_member("fx/downlifter/filtered-chord-fall-2bar.wav", "Filtered Chord Fall 2 Bars", "downlifter", 2,
                       {"warm", "wide", "emotional", "dark"}, {"future-bass", "edm", "pop", "house", "deep-house"},
                       chord_fall, kDefaultFadeIn, 5);
    s.root = 48;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/downlifter/crash-noise-fall-1bar.wav", "Crash Noise Fall 1 Bar", "downlifter", 1,
                          {"bright", "wide", "big", "airy"},
                          {"edm", "house", "future-bass", "dubstep", "pop", "tech-house", "techno", "dnb"},
                          crash_noise_fall, kDefaultFadeIn, 5));
  {
    Spec s = tr_member("fx/downlifter/deep-fall-1bar.wav", "Deep Fall Downlifter 1 Bar", "downlifter", 1,
                       {"deep", "dark", "mono", "clean"}, {"trap", "drill", "dubstep", "techno", "dnb"}, deep_fall,
                       kDefaultFadeIn, 5);
    // The tone ends at 28 Hz, so the high-pass corner has to stay below that.
    s.hpf_hz = 18.0f;
    out.push_back(std::move(s));
  }

  // Swells.
  const std::vector<std::string_view> pad_tags = {"dreamy", "wide", "warm", "soft"};
  const std::vector<std::string_view> pad_genres = {"future-bass", "rnb", "pop", "lofi", "deep-house", "edm",
                                                    "synthwave"};
  const std::vector<std::string_view> vocal_tags = {"dreamy", "airy", "emotional", "wide"};
  const std::vector<std::string_view> vocal_genres = {"future-bass", "pop", "rnb", "edm", "house", "afrobeats"};
  const std::vector<std::string_view> volume_tags = {"warm", "wide", "euphoric", "detuned"};
  const std::vector<std::string_view> volume_genres = {"edm", "future-bass", "house", "pop", "synthwave"};
  // One seed serves three swells: the vocal one adds 10 and the volume one 20 before use, so they
  // draw from different streams.
  for (auto [bars, seed] : {std::pair{1u, 3201u}, {2u, 3202u}}) {
    Spec pad = tr_member(fmt::format("fx/swell/reverse-pad-swell-{}bar.wav", bars),
                         fmt::format("Reverse Pad Swell {}", bar_text(bars)), "swell", bars, pad_tags, pad_genres,
                         [bars = bars, seed = seed] { return reverse_pad_swell(bars, seed); }, 10, 3);
    pad.root = 57;
    out.push_back(std::move(pad));
    Spec vocal = tr_member(fmt::format("fx/swell/reverse-vocal-swell-{}bar.wav", bars),
                           fmt::format("Reverse Vocal Swell {}", bar_text(bars)), "swell", bars, vocal_tags,
                           vocal_genres, [bars = bars, seed = seed] { return reverse_vocal_swell(bars, seed); }, 10, 3);
    vocal.root = 57;
    out.push_back(std::move(vocal));
    Spec volume = tr_member(fmt::format("fx/swell/volume-swell-{}bar.wav", bars),
                            fmt::format("Chord Volume Swell {}", bar_text(bars)), "swell", bars, volume_tags,
                            volume_genres, [bars = bars, seed = seed] { return volume_swell(bars, seed); }, 10, 3);
    volume.root = 48;
    out.push_back(std::move(volume));
  }
  out.push_back(tr_member("fx/swell/metallic-swell-1bar.wav", "Metallic Reverse Swell 1 Bar", "swell", 1,
                          {"metallic", "cold", "wide", "bright"}, {"techno", "dubstep", "dnb", "edm", "drill"},
                          metallic_swell, 10, 3));
  out.push_back(tr_member("fx/swell/reverse-snare-1bar.wav", "Reverse Snare Swell 1 Bar", "swell", 1,
                          {"bright", "big", "airy", "punchy"}, {"edm", "pop", "trap", "future-bass", "house", "rnb"},
                          reverse_snare_swell, 10, 3));

  // Reverse cymbals.
  using drums::CymbalParams;
  // Starting points for the rows below. reverse_cymbal replaces decay_s, wash_s, length_s and
  // seed, so what stands in those fields here has no effect.
  const CymbalParams dark{260, 380, 8500, -0.25f, 2.2f, 0.15f, 1, 2200, 7500, 2, 0, 700, 2, 0, 5000, 1, 350, 8500,
                          2.4f, 0.6f, 0};
  const CymbalParams ride{150, 700, 12000, -0.1f, 2.2f, 0.2f, 0.3f, 5000, 13000, 2, 0.25f, 760, 2.5f, 0.8f, 5200,
                          0.3f, 400, 17000, 2.4f, 0.35f, 0};
  const CymbalParams sizzle{300, 300, 15000, 0.05f, 2.2f, 0.15f, 1.6f, 3000, 14000, 2, 0, 700, 2, 0, 5000, 1.5f, 350,
                            17000, 2.4f, 0.8f, 0};
  // Slugs may repeat because the path adds the bar count, as with the two dark crashes.
  struct CymbalRow {
    const char* slug;
    const char* name;
    std::vector<std::string_view> tags;
    CymbalParams record;
    std::uint32_t bars;
    float wet;
    std::uint32_t seed;
  };
  const CymbalRow cymbal_rows[] = {
      {"dark-reverse-crash", "Dark Reverse Crash", {"dark", "wide", "airy", "warm"}, dark, 1, 0.3f, 3301},
      {"dark-reverse-crash", "Dark Reverse Crash", {"dark", "wide", "airy", "long"}, dark, 2, 0.35f, 3302},
      {"reverse-ride", "Reverse Ride", {"metallic", "bright", "small"}, ride, 1, 0.25f, 3303},
      {"reverse-sizzle", "Reverse Sizzle Cymbal", {"bright", "wide", "dirty", "airy"}, sizzle, 1, 0.3f, 3304},
  };
  for (const CymbalRow& r : cymbal_rows) {
    out.push_back(tr_member(fmt::format("fx/reverse-cymbal/{}-{}bar.wav", r.slug, r.bars),
                            fmt::format("{} {}", r.name, bar_text(r.bars)), "reverse-cymbal", r.bars, r.tags,
                            {"edm", "house", "pop", "future-bass", "dubstep", "trap", "techno", "rnb", "dnb"},
                            [record = r.record, bars = r.bars, wet = r.wet, seed = r.seed] {
                              return reverse_cymbal(record, bars, wet, seed);
                            },
                            5, 2));
  }

  // Whooshes.
  const std::vector<std::string_view> whoosh_genres = {"edm",     "house", "pop",    "future-bass", "dubstep",
                                                       "trap",    "techno", "dnb",   "rnb",         "afrobeats"};
  // The records start with the length in seconds and the peak as a share of it: 0.5 and 0.92 peak
  // at 0.46 s.
  struct WhooshRow {
    const char* slug;
    const char* name;
    std::vector<std::string_view> tags;
    WhooshParams record;
  };
  const WhooshRow whoosh_rows[] = {
      {"short", "Short Whoosh", {"short", "airy", "clean"},
       {0.5f, 0.92f, 0.07f, 1600, 1.2f, 0.25f, 0, 0.5f, 0.5f, 0, 3401, false}},
      {"short-dark", "Short Dark Whoosh", {"short", "dark", "deep"},
       {0.6f, 0.92f, 0.08f, 520, 1, 0.25f, 0, 0.5f, 0.5f, 0, 3402, true}},
      {"short-bright", "Short Bright Whoosh", {"short", "bright", "airy"},
       {0.45f, 0.92f, 0.06f, 4200, 1.4f, 0.25f, 0, 0.5f, 0.5f, 0, 3403, false}},
      {"swish", "Swish", {"short", "bright", "small"},
       {0.3f, 0.85f, 0.035f, 2800, 2, 0.35f, 0.5f, 0.5f, 0.5f, 0, 3404, false}},
      {"pass-left-right", "Pass-By Left to Right", {"wide", "airy"},
       {1, 0.5f, 0.14f, 1300, 1.2f, 0.25f, 0, 0.05f, 0.95f, 0, 3405, false}},
      {"pass-right-left", "Pass-By Right to Left", {"wide", "airy", "warm"},
       {1, 0.5f, 0.14f, 1100, 1.2f, 0.25f, 0, 0.95f, 0.05f, 0, 3406, true}},
      {"long-dark", "Long Dark Whoosh", {"long", "dark", "deep", "big"},
       {1.8f, 0.9f, 0.3f, 450, 0.9f, 0.25f, 0, 0.5f, 0.5f, 0.2f, 3407, true}},
      {"long-airy", "Long Airy Whoosh", {"long", "airy", "bright", "wide"},
       {1.6f, 0.9f, 0.25f, 3000, 1, 0.25f, 0, 0.3f, 0.7f, 0.3f, 3408, false}},
      {"jet", "Jet Whoosh", {"metallic", "big", "wide"},
       {1.2f, 0.92f, 0.16f, 900, 1.6f, 0.4f, 0.6f, 0.15f, 0.85f, 0, 3409, false}},
  };
  for (const WhooshRow& r : whoosh_rows) {
    Spec s = tr_member(fmt::format("fx/whoosh/{}.wav", r.slug), r.name, "whoosh", std::nullopt, r.tags,
                       whoosh_genres, [record = r.record] { return whoosh(record); }, 1, 4);
    // Set for members without a bar count; the short tape stops do the same.
    s.tail_db = -70.0f;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/whoosh/long-pass-by-1bar.wav", "Long Pass-By 1 Bar", "whoosh", 1,
                          {"long", "wide", "airy", "evolving"}, whoosh_genres,
                          [] {
                            // 1.875 s is one bar and has to match the bar count given above.
                            return whoosh(WhooshParams{1.875f, 0.5f, 0.35f, 1200, 1, 0.3f, 0.25f, 0.1f, 0.9f, 0.2f,
                                                       3410, true});
                          },
                          5, 4));

  // Tape stops.
  out.push_back(tr_member("fx/tape-stop/beat-tape-stop-1bar.wav", "Beat Tape Stop 1 Bar", "tape-stop", 1,
                          {"vintage", "warm", "lofi"}, {"lofi", "boom-bap", "trap", "phonk", "rnb", "pop", "house"},
                          beat_tape_stop, 1, 3));
  out.push_back(tr_member("fx/tape-stop/chord-tape-stop-1bar.wav", "Chord Tape Stop 1 Bar", "tape-stop", 1,
                          {"warm", "wide", "vintage"}, {"lofi", "rnb", "pop", "future-bass", "synthwave"},
                          chord_tape_stop, 5, 3));
  out.push_back(tr_member("fx/tape-stop/vinyl-stop-1bar.wav", "Vinyl Stop 1 Bar", "tape-stop", 1,
                          {"vintage", "lofi", "dirty"}, {"lofi", "boom-bap", "phonk", "rnb", "house", "deep-house"},
                          vinyl_stop, 1, 3));
  constexpr std::size_t kShortStop = 45000;
  // The renderers take the length as an argument, so kShortStop, half a bar, sets both the stop
  // and the material made for it.
  struct ShortStop {
    const char* path;
    const char* name;
    std::vector<std::string_view> tags, genres;
    Channels (*render)(std::size_t);
    float hpf_hz;
  };
  const ShortStop short_stops[] = {
      {"fx/tape-stop/beat-stop-short.wav", "Beat Tape Stop Short", {"short", "vintage", "warm"},
       {"trap", "lofi", "boom-bap", "phonk", "pop", "drill"}, beat_stop_short, 12},
      {"fx/tape-stop/808-stop-short.wav", "808 Tape Stop Short", {"short", "deep", "dark"},
       {"trap", "drill", "phonk", "dubstep"}, stop_808_short, 18},
      {"fx/tape-stop/vinyl-brake-short.wav", "Vinyl Brake Short", {"short", "lofi", "vintage", "dirty"},
       {"lofi", "boom-bap", "phonk", "house"}, vinyl_brake_short, 12},
  };
  for (const ShortStop& r : short_stops) {
    Spec s = tr_member(r.path, r.name, "tape-stop", std::nullopt, r.tags, r.genres,
                       [render = r.render] { return render(kShortStop); }, 1, 3);
    s.tail_db = -70.0f;
    s.hpf_hz = r.hpf_hz;
    out.push_back(std::move(s));
  }
  return out;
}

// Swells, reverse cymbals, whooshes and tape stops

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;

// Voices of a detuned-saw chord: voice k plays notes[k / 4] with detune slot
// k % 4, spread across the field (mirrored on every second note). Stereo,
// n samples, the sums scaled by `gain`.
Channels tr_pad_voices(const std::vector<float>& notes, const std::vector<double>& phases,
                       const std::vector<float>& offsets, std::size_t n, float gain) {
  // phases sets the number of voices; offsets must hold as many, and notes one entry per four.
  // Voice 5 is slot 1 of the second note: detune -1/3, mirrored to 1/3, puts it at 0.633 in the
  // field.
  constexpr float kDetune[4] = {-1.0f, -1.0f / 3.0f, 1.0f / 3.0f, 1.0f};
  const std::size_t voices = phases.size();
  std::vector<Osc> osc(voices);
  std::vector<double> inc(voices);
  std::vector<float> gl(voices), gr(voices);
  for (std::size_t k = 0; k < voices; ++k) {
    const float d = kDetune[k % 4];
    const float q = (k / 4) % 2 == 1 ? -d : d;
    const float p = q * 0.4f + 0.5f;
    gl[k] = std::cos(p * (kPi / 2.0f));
    gr[k] = std::sin(p * (kPi / 2.0f));
    osc[k].phase = phases[k];
    // The pitch is fixed for the whole render, so the increment is worked out once.
    inc[k] = tr_increment(note_hz(notes[k / 4] + d * 0.12f + offsets[k] * 0.12f));
  }
  std::vector<float> left(n), right(n);
  for (std::size_t i = 0; i < n; ++i) {
    float l = 0.0f, r = 0.0f;
    for (std::size_t k = 0; k < voices; ++k) {
      const float saw = osc[k].saw(inc[k]);
      l += gl[k] * saw;
      r += gr[k] * saw;
    }
    left[i] = l * gain;
    right[i] = r * gain;
  }
  return {std::move(left), std::move(right)};
}

// Every sample i of every channel times s(min(parts × i / N, 1)).
void tr_fade_in(Channels& set, float parts) {
  // The level is full after 1 / parts of the buffer, so parts of 3 fades in over the first third.
  for (auto& c : set) {
    const float len = static_cast<float>(std::max<std::size_t>(c.size(), 1));
    for (std::size_t i = 0; i < c.size(); ++i) {
      c[i] *= smoothstep(std::min(parts * static_cast<float>(i) / len, 1.0f));
    }
  }
}

// Every sample i of every channel times (1 − i / N)^1.5.
void tr_fade_out(std::vector<float>& c) {
  const float len = static_cast<float>(std::max<std::size_t>(c.size(), 1));
  for (std::size_t i = 0; i < c.size(); ++i) c[i] *= std::pow(1.0f - static_cast<float>(i) / len, 1.5f);
}

double tr_frac(double x) { return x - std::floor(x); }

}  // namespace

Channels pad_stab(const std::vector<float>& notes, std::uint32_t seed, float length) {
  const std::size_t n = samples(length);
  // Four voices per note. The phases are drawn before the offsets, and that order decides what a
  // seed sounds like.
  const std::size_t voices = 4 * notes.size();
  Rng rng(seed);
  std::vector<double> phases(voices);
  for (double& p : phases) p = static_cast<double>(rng.unit());
  std::vector<float> offsets(voices);
  for (float& r : offsets) r = rng.unit() * 0.12f - 0.06f;
  Channels out =
      tr_pad_voices(notes, phases, offsets, n, 1.0f / std::sqrt(static_cast<float>(std::max<std::size_t>(voices, 1))));
  const float len = static_cast<float>(std::max<std::size_t>(n, 1));
  for (auto& c : out) {
    synth::filt(c, 0, 3500.0f, 0.7f);
    for (std::size_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(i) / len;
      // Decays to nothing over the full length, with an attack over the first twentieth: 35 ms for
      // a stab of 0.7 s.
      c[i] = c[i] * std::pow(1.0f - x, 1.5f) * smoothstep(std::min(20.0f * static_cast<float>(i) / len, 1.0f));
    }
  }
  return out;
}

// Nine sung voices, three to a note. The detunes of -0.08 and 0.09 are unequal, so the outer two
// beat against the middle one at different rates.
Channels choir(const std::array<float, 3>& notes, const kit::Formants& formants, std::uint32_t seed, float length) {
  constexpr float kDetune[3] = {-0.08f, 0.0f, 0.09f};
  constexpr float kPan[3] = {-1.0f, 0.2f, 1.0f};
  const std::size_t l = samples(length);
  std::vector<float> left(l, 0.0f), right(l, 0.0f);
  for (std::size_t j = 0; j < 3; ++j) {
    const float m = notes[j];
    kit::Formants scaled = formants;
    // Notes from 60 up get formants 12 % higher, as for a smaller voice. The copy is made afresh
    // for each note, so the scaling doesn't build up.
    const float scale = m >= 60.0f ? 1.12f : 1.0f;
    for (float& f : scaled.freq) f *= scale;
    for (std::size_t v = 0; v < 3; ++v) {
      const std::uint32_t k = static_cast<std::uint32_t>(3 * j + v);
      const kit::VoiceParams params =
          kit::sung(note_hz(m + kDetune[v]), scaled, 0.08f, length - 0.25f, 0.2f, static_cast<float>(l) / kRate, 0.25f,
                    0.25f, 5.3f, 0.35f, seed + 13u * k);
      const std::vector<float> x = kit::voice(params, l);
      float q = kPan[v] * 0.35f;
      // Mirrors and narrows the second note: its first voice moves from -0.35 to 0.245, which is
      // 0.745 in the field.
      if (j % 2 == 1) q *= -0.7f;
      const float p = std::clamp(q + 0.5f, 0.0f, 1.0f);
      const float gl = std::cos(p * (kPi / 2.0f)) * 1.4142135f;
      const float gr = std::sin(p * (kPi / 2.0f)) * 1.4142135f;
      for (std::size_t i = 0; i < l; ++i) {
        left[i] += gl * x[i];
        right[i] += gr * x[i];
      }
    }
  }
  return {std::move(left), std::move(right)};
}

Channels reverse_pad_swell(std::uint32_t bars, std::uint32_t seed) {
  const Channels pad = pad_stab({57, 60, 64, 67, 71}, seed, 0.7f);
  // Turns the stab and its long reverb into a swell of whole bars. The fade-in that follows makes
  // the reversed tail start from silence.
  Channels out = kit::reverse_swell(pad, ReverbParams{1, 0.95f, 7, 0.5f, 6000, 180, 0.8f, 1}, bars * kBar, 0.45f);
  tr_fade_in(out, 3.0f);
  return out;
}

Channels reverse_vocal_swell(std::uint32_t bars, std::uint32_t seed) {
  const kit::Formants ah{{760, 1150, 2600, 3400, 4100}, {80, 90, 120, 160, 200}};
  Channels voices = choir({57, 60, 64}, ah, seed + 10u, 0.9f);
  // Takes the end of the choir down to silence, because the reversal makes that end part of the
  // build-up.
  for (auto& c : voices) tr_fade_out(c);
  Channels out = kit::reverse_swell(voices, ReverbParams{1, 0.95f, 6.5f, 0.5f, 7000, 200, 0.8f, 1}, bars * kBar, 0.5f);
  tr_fade_in(out, 3.0f);
  return out;
}

// Nothing is reversed here: the low-pass opens from 400 to 9000 Hz while the level rises by 40 dB.
Channels volume_swell(std::uint32_t bars, std::uint32_t seed) {
  const std::size_t n = bars * kBar;
  Cluster c;
  c.notes = {48, 55, 60, 64, 67};
  c.offsets = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
  c.pan_width = 0.45f;
  c.spread = [](float x) { return x * 0.08f + 0.1f; };
  draw_cluster(c, seed + 20u);
  Channels set = saw_cluster(c, n);
  for (auto& ch : set) {
    fx::swept(ch, fx::Sweep::LowPass, 0.9f,
              [](float x) { return 400.0f * std::pow(22.5f, std::clamp(std::pow(x, 1.3f), 0.0f, 1.0f)); });
  }
  for (auto& ch : set) synth::filt(ch, 1, 90.0f, 0.7f);
  shape(set, [](float x) { return rise(x, 40.0f, 0.7f); });
  Channels out = synth::reverb(set, ReverbParams{1, 0.85f, 3, 20, 8000, 250, 0.8f, 1}, 0.3f, 0.0f);
  // Pads short channels but, unlike fit, doesn't cut long ones.
  for (auto& ch : out) {
    if (ch.size() < n) ch.resize(n, 0.0f);
  }
  return out;
}

Channels metallic_swell() {
  // The first number of a partial is its frequency and the last its phase in turns. In row k, from
  // 0, the second is 1 / (1 + 0.4k) and the third 2.5 / (1 + 0.25k): 0.556 and 1.667 for row 2.
  const std::vector<Partial> partials = {
      {329.52655f, 1.0f, 2.5f, 0.299635649f},         {664.50293f, 0.714285731f, 2.0f, 0.444248438f},
      {909.388489f, 0.555555582f, 1.66666663f, 0.393682599f}, {1161.46594f, 0.454545438f, 1.42857146f, 0.465148509f},
      {1376.90747f, 0.384615391f, 1.25f, 0.19115454f},  {1794.44055f, 0.333333343f, 1.11111116f, 0.155882239f},
      {2242.87402f, 0.29411763f, 1.0f, 0.743908167f},   {2709.10986f, 0.263157904f, 0.909090936f, 0.706119597f},
      {3169.75342f, 0.238095254f, 0.833333313f, 0.52138859f}, {3736.07617f, 0.217391282f, 0.769230783f, 0.921168387f},
  };
  // The second set is 0.3 % sharp and a quarter turn on, so the channels drift apart: 329.5 Hz
  // against 330.5 Hz shifts by about one cycle a second.
  std::vector<Partial> shifted = partials;
  for (Partial& p : shifted) {
    p.freq *= 1.003f;
    p.phase = frac(p.phase + 0.25f);
  }
  const Channels set = synth::stereo_pair(synth::modes(partials, 120000), synth::modes(shifted, 120000), 0.6f);
  Channels out = kit::reverse_swell(set, ReverbParams{2, 0.95f, 6, 0.5f, 9000, 300, 0.8f, 1}, kBar, 0.5f);
  tr_fade_in(out, 3.0f);
  return out;
}

Channels reverse_snare_swell() {
  const std::vector<float> snare = drums::snare(
      drums::SnareParams{195, 1.62f, 0.8f, 130, 0.4f, 6, 1, 1200, 8000, 240, 0, 400, 0.7f, 3500, 3, 0.4f, 16000, 90,
                         3241});
  Channels out = kit::reverse_swell({snare}, ReverbParams{2, 0.9f, 3.2f, 0.5f, 9000, 250, 0.8f, 1}, kBar, 0.6f);
  tr_fade_in(out, 4.0f);
  return out;
}

Channels reverse_cymbal(const drums::CymbalParams& record, std::uint32_t bars, float wet, std::uint32_t seed) {
  const std::size_t c = bars * kBar;
  // Renders 0.4 s more than the file holds: one bar gives 2.275 s, with a decay of 2.05 s and a
  // wash of 1.82 s.
  const float t = static_cast<float>(c) / kRate + 0.4f;
  drums::CymbalParams r = record;
  r.decay_s = t * 0.9f;
  r.wash_s = t * 0.8f;
  r.length_s = t;
  r.seed = seed;
  Channels cym = drums::cymbal(r);
  // The reverb is computed from the dry cymbal before the sum changes it. It joins ahead of the
  // reversal, so its tail is turned round too and leads up to the hit.
  synth::add_ch(cym, synth::reverb_wet(cym, ReverbParams{1, 0.85f, 3.2f, 4, 8000, 500, 0.8f, 1}, 0.0f), wet);
  fx::reverse_to_end(cym, samples(t), c);
  return cym;
}

// Noise through a band that behaves like an object passing by. tp is the closest moment;
// brightness, level and pan depend on the time from it in units of width, which must be above 0.
Channels whoosh(const WhooshParams& p) {
  const std::size_t n = samples(p.length);
  Channels bed = fx::stereo_noise(n, p.pink, p.seed + 1u, 0.55f);
  const float tp = p.length * p.peak;
  Rng rng(p.seed);
  // Three flutter sines: even entries are their phases, odd ones their rates, from 9 to 23 Hz.
  float u[6];
  for (float& v : u) v = rng.unit();
  const float rate[3] = {9.0f + 14.0f * u[1], 9.0f + 14.0f * u[3], 9.0f + 14.0f * u[5]};
  // The band centre at position x of the pass.
  const auto centre = [&p, tp](float x) {
    // h is 1 at the peak and falls towards 0 on either side. The band sits at cutoff for z = 0 and
    // tends to 0.55 of it far away, shifted up before the pass and down after it. Cutoff 1600 with
    // doppler 0.25 heads from 1100 Hz through 1600 to 660.
    const float z = (p.length * x - tp) / p.width;
    const float h = 1.0f / std::sqrt(z * z + 1.0f);
    return (h * 0.45f + 0.55f) * p.cutoff * (1.0f - p.doppler * z * h);
  };
  for (std::size_t c = 0; c < bed.size(); ++c) {
    std::vector<float>& ch = bed[c];
    const float m = c == 0 ? 0.985f : 1.015f;
    // Copied before the band-pass, as the air layer needs the raw noise. At Q 14 and 2.1 times the
    // centre it adds a whistle over the band.
    std::vector<float> copy = ch;
    fx::swept(ch, fx::Sweep::BandPass, p.q, [&](float x) { return m * centre(x); });
    fx::swept(ch, fx::Sweep::LowPass, 0.7f, [&](float x) { return std::min(centre(x) * 4.0f, 18000.0f); });
    if (p.air > 0.0f) {
      fx::swept(copy, fx::Sweep::BandPass, 14.0f, [&](float x) { return m * centre(x) * 2.1f; });
      for (std::size_t i = 0; i < ch.size(); ++i) ch[i] += p.air * copy[i];
    }
    for (std::size_t i = 0; i < ch.size(); ++i) {
      const float t = static_cast<float>(i) / kRate;
      // The right channel's flutter runs 13 ms ahead of the left's, so the two don't pulse
      // together.
      const float tau = t + 0.013f * static_cast<float>(c);
      const float f = (std::sin(2.0f * kPi * (u[0] + rate[0] * tau)) + std::sin(2.0f * kPi * (u[2] + rate[1] * tau)) +
                       std::sin(2.0f * kPi * (u[4] + rate[2] * tau))) /
                      3.0f;
      const float dt = t - tp;
      // A bell with long skirts: one width from the peak it is 2^-0.8, about 0.57.
      float e = 1.0f / std::pow(dt * dt / (p.width * p.width) + 1.0f, 0.8f);
      // The bell is still open at the end of the buffer, so a second factor closes it after the
      // peak. The floor of 0.02 s avoids dividing by zero when the peak is at the very end.
      if (t > tp) e *= std::pow(1.0f - std::clamp(dt / std::max(p.length - tp, 0.02f), 0.0f, 1.0f), 1.5f);
      ch[i] = ch[i] * (f * 0.18f + 1.0f) * e;
    }
  }
  // With a fixed pan the noise keeps its full width. The loop reads both channels into mid and
  // side before it writes either.
  if (std::fabs(p.pan_to - p.pan_from) > 0.001f) {
    std::vector<float>& l = bed[0];
    std::vector<float>& r = bed[1];
    for (std::size_t d = 0; d < n; ++d) {
      // The angle to a source passing at constant speed: near 0 long before tp, 0.5 at tp and near
      // 1 long after. A pan from 0.05 to 0.95 is thus in the middle at the peak.
      const float a = std::atan((static_cast<float>(d) / kRate - tp) / p.width) / kPi + 0.5f;
      const float w = std::clamp(p.pan_from + (p.pan_to - p.pan_from) * a, 0.0f, 1.0f);
      const float mid = (l[d] + r[d]) * 0.5f;
      const float side = (l[d] - r[d]) * 0.5f * 0.5f;
      l[d] = std::cos(w * (kPi / 2.0f)) * 1.4142135f * mid + side;
      r[d] = std::sin(w * (kPi / 2.0f)) * 1.4142135f * mid - side;
    }
  }
  if (p.reverb <= 0.0f) return bed;
  Channels out = synth::reverb(bed, ReverbParams{0, 0.5f, 0.8f, 5, 8000, 300, 0.8f, 1}, p.reverb, 0.0f);
  for (auto& ch : out) {
    if (ch.size() < n) ch.resize(n, 0.0f);
  }
  return out;
}

// Plays source at a speed falling from 1 to 0 along (1 - y / n)^p, with wobble, a closing filter
// and a sinking level. It reads about n / (p + 1) samples: some 42900 for 90000 at p 1.1. A larger
// p slows down sooner.
Channels stop(const Channels& source, std::size_t n, bool vinyl, std::uint32_t seed, float p) {
  Channels out(source.size(), std::vector<float>(n, 0.0f));
  Rng rng(1);
  // Sets the generator's state directly, in 32-bit arithmetic that wraps. The last bit is forced
  // on, so the state can't be 0.
  rng.state = (seed * 0x9E3779B9u) | 1u;
  const float phi = rng.unit();
  struct Pair {
    Svf a, b;
  };
  std::vector<Pair> filters(source.size());
  const float nf = static_cast<float>(n);
  // Gives 0 beyond either end, so the interpolation may look one sample back and two ahead, and a
  // source that runs out plays as silence.
  const auto at = [](const std::vector<float>& x, std::int64_t k) {
    return k >= 0 && static_cast<std::size_t>(k) < x.size() ? static_cast<double>(x[static_cast<std::size_t>(k)])
                                                            : 0.0;
  };
  double read = 0.0;
  for (std::size_t y = 0; y < n; ++y) {
    const float yf = static_cast<float>(y);
    const float t = (yf / nf) * (nf / kRate);
    const float r = std::pow(std::max(1.0f - yf / nf, 0.0f), p);
    // Vinyl wobbles at about 0.55 Hz, slowing with the platter down to a fifth of that. Tape has a
    // flutter of 4.5 Hz and 0.4 % over a drift of 0.9 Hz and 0.2 %, at rates that stay put.
    const float w = vinyl ? std::sin(2.0f * kPi * (phi + t * 0.55f * std::max(r, 0.2f))) * 0.006f
                          : std::sin(2.0f * kPi * (phi + 4.5f * t)) * 0.004f + std::sin(5.6548667f * t) * 0.002f;
    // Held at 0 or above, so the read position can't run backwards.
    const float v = std::max(r * (1.0f + w), 0.0f);
    // Refreshed every 16 samples, first at y = 0, before the filters are used. The corner is 17250
    // Hz at full speed, about 7150 at half speed and 250 at rest.
    if (y % 16 == 0) {
      const float fc = std::min(250.0f + std::pow(v, 1.3f) * 17000.0f, 18000.0f);
      for (Pair& f : filters) {
        f.a.set(SvfMode::LowPass, static_cast<double>(fc), 0.7, 0.0, 48000.0);
        f.b.set(SvfMode::LowPass, static_cast<double>(fc), 0.7, 0.0, 48000.0);
      }
    }
    const double jf = std::floor(read);
    const auto j = static_cast<std::int64_t>(jf);
    const double a = read - jf;
    // The level drops more slowly than the speed: at half speed it is still 0.73.
    const float level = std::pow(v, 0.45f);
    for (std::size_t c = 0; c < source.size(); ++c) {
      const std::vector<float>& x = source[c];
      const double xm = at(x, j - 1), x0 = at(x, j), x1 = at(x, j + 1), x2 = at(x, j + 2);
      // Catmull-Rom through the four neighbours of the read position.
      const double y0 =
          x0 + a * (0.5 * (x1 - xm) + a * (xm - 2.5 * x0 + 2.0 * x1 - 0.5 * x2 + a * (1.5 * (x0 - x1) + 0.5 * (x2 - xm))));
      // Two low-passes in a row give a steeper slope. Each channel has its own pair, so their
      // states don't mix.
      const float first = static_cast<float>(filters[c].a.nodes(y0).lp);
      const float second = static_cast<float>(filters[c].b.nodes(first).lp);
      out[c][y] = level * second;
    }
    // Moves on after all channels have read, so they stay aligned.
    read += static_cast<double>(v);
  }
  if (!vinyl) return out;

  std::vector<float> crackle(n, 0.0f);
  for (std::size_t y = 0; y < n; ++y) {
    const float z = std::pow(1.0f - static_cast<float>(y) / nf, p);
    // About 30 clicks a second at full speed and fewer as z falls; one bar at p 0.85 comes to
    // roughly 30. The inner draws happen only on a click, so each click shifts the sequence for
    // the samples after it.
    if (rng.unit() < z * 30.0f / kRate) {
      const float a = rng.bipolar();
      const float b = rng.unit();
      // The fourth power favours small clicks: b = 0.5 gives 0.25, and b has to come near 1 for
      // full size.
      crackle[y] = z * a * (0.2f + 0.8f * (b * b * b * b));
    }
  }
  synth::filt(crackle, 1, 800.0f, kTrButter);
  fx::swept(crackle, fx::Sweep::LowPass, 0.7f,
            [](float x) { return 7000.0f * std::pow(0.08571429f, std::min(x, 1.0f)); });
  // Puts the loudest click at 12 % of the stop's own peak, whatever the filters left of it. Both
  // floors guard against silence.
  const float level = std::max(peak_of(out), 1e-6f) * 0.12f;
  const float crackle_peak = std::max(peak_of(crackle), 1e-6f);
  synth::add_ch(out, {std::move(crackle)}, level / crackle_peak);
  return out;
}

// x is a length in bars and may be a fraction: 0.6476 gives 58285 samples and 10 whole sixteenths.
// The sounds take their seeds from a upwards, so a alone fixes the material.
Channels beat_material(std::uint32_t a, float x) {
  const std::size_t u = trunc_count(x * 90000.0f);
  const std::size_t count = trunc_count(x * 16.0f);
  constexpr std::size_t kStep = 5625;
  std::vector<float> left(u, 0.0f), right(u, 0.0f);
  const std::vector<float> kick = drums::kick(drums::KickParams{50, 5, 3.5f, 1.2f, 25, 20, 350, 0.5f, 0, 800, 0.3f,
                                                                4500, 2.5f, 0.12f, 1600, 0.4f, 0, 14000, 28, a});
  const std::vector<float> snare = drums::snare(drums::SnareParams{
      200, 1.62f, 0.8f, 130, 0.4f, 6, 0.75f, 1200, 8000, 200, 0, 400, 0.45f, 3500, 3, 0.3f, 16000, 90, a + 1u});
  const std::vector<float> hat =
      drums::hat(drums::HatParams{0, 1, 1, 0.45f, 9000, 1, 7000, 16000, 55, 0.1f, a + 2u, false});
  for (std::size_t i = 0; i < count; ++i) {
    // Counts within a bar of 16, so material longer than a bar repeats the pattern.
    const std::size_t k = i % 16;
    const std::size_t at = i * kStep;
    if (k == 0 || k == 10) {
      synth::add(left, kick, at, 0.9f);
      synth::add(right, kick, at, 0.9f);
    }
    if (k == 4 || k == 12) {
      synth::add(left, snare, at, 0.6f);
      synth::add(right, snare, at, 0.6f);
    }
    if (i % 2 == 0) {
      // Hats between the beats are louder, 0.3 against 0.18, and all lean a little to the right.
      const float g = i % 4 == 2 ? 0.3f : 0.18f;
      synth::add(left, hat, at, 0.8f * g);
      synth::add(right, hat, at, g);
    }
  }
  // An eighth-note bass, on note 36 in the first half of a bar and 39 in the second. Adding v
  // gives each note its own seed.
  for (std::size_t v = 0; v < count; v += 2) {
    std::vector<float> bass =
        kit::pluck(a + static_cast<std::uint32_t>(v) + 50u, v % 16 >= 8 ? 39.0f : 36.0f, 0.22f, 0.18f, 0.15f);
    synth::filt(bass, 0, 900.0f, kTrButter);
    synth::add(left, bass, v * kStep, 0.45f);
    synth::add(right, bass, v * kStep, 0.45f);
  }
  const Channels stab = pad_stab({60, 63, 67, 70}, a + 3u, 0.5f);
  // Places over two bars. Those past the end are skipped: with 10 steps, 0, 3 and 6 remain.
  for (std::size_t s : {0, 3, 6, 10, 14, 16, 19, 22, 26, 30}) {
    if (s >= count) continue;
    synth::add(left, stab[0], s * kStep, 0.55f);
    synth::add(right, stab[1], s * kStep, 0.55f);
  }
  // Cuts what rings past the end, so the length is the one asked for.
  left.resize(u, 0.0f);
  right.resize(u, 0.0f);
  return {std::move(left), std::move(right)};
}

namespace {

// Source length in bars for a stop of n samples along curve p: what it
// reads, 15 % and a tenth of a bar more.
float tr_material_bars(std::size_t n, float p) {
  // The margin covers the wobble, up to 0.6 % over the curve, and the samples the interpolation
  // looks ahead. 45000 samples at p 1 read a quarter of a bar and get 0.25 × 1.15 + 0.1 = 0.3875
  // bars.
  return (static_cast<float>(n) / (p + 1.0f)) / 90000.0f * 1.15f + 0.1f;
}

}  // namespace

Channels beat_tape_stop() {
  // 0.64761907 is what tr_material_bars gives for one bar at 1.1, so change it together with the
  // curve passed to stop.
  return {synth::mono_sum(stop(beat_material(3501, 0.64761907f), kBar, false, 3502, 1.1f))};
}

Channels chord_tape_stop() {
  const std::vector<double> phases = {
      0.8667431473731995, 0.7238232493400574, 0.9471862316131592, 0.8404118418693542, 0.48107290267944336,
      0.5572364330291748, 0.5383353233337402, 0.8483940958976746, 0.6018812656402588, 0.8295695781707764,
      0.220228374004364,  0.6482218503952026, 0.3532142639160156, 0.6204952001571655, 0.2769733667373657,
      0.5200859904289246, 0.7791512608528137, 0.1980190873146057, 0.7995018362998962, 0.2613219618797302};
  const std::vector<float> offsets = {
      -0.016330339f, -0.0584983639f, 0.0028928332f, -0.0270262882f, 0.0152187608f, 0.0168995298f, -0.0508712828f,
      0.0215785541f, -0.0148836635f, 0.0234676488f, -0.0449357927f, -0.0595362484f, 0.0156044774f, -0.0242843106f,
      0.0472625233f, 0.0117541216f,  0.00980659947f, 0.0173681714f,  0.0561740063f,  0.0434564389f};
  // 0.2236068 is 1 / √20, for 20 voices. The 54000 samples follow the rule of tr_material_bars:
  // 90000 / 2.3 × 1.15 + 9000.
  Channels chord = tr_pad_voices({60, 63, 67, 70, 74}, phases, offsets, 54000, 0.2236068f);
  for (auto& c : chord) synth::filt(c, 0, 5000.0f, 0.8f);
  return stop(chord, kBar, false, 3512, 1.3f);
}

Channels vinyl_stop() {
  // A curve of 0.85 stays fast for longer and reads more: 1 / 1.85 × 1.15 + 0.1 = 0.7216 bars.
  return {synth::mono_sum(stop(beat_material(3521, 0.72162163f), kBar, true, 3522, 0.85f))};
}

Channels beat_stop_short(std::size_t n) {
  return {synth::mono_sum(stop(beat_material(3531, tr_material_bars(n, 1.0f)), n, false, 3532, 1.0f))};
}

Channels stop_808_short(std::size_t n) {
  // As long as the stop will read, like the beat material.
  const float seconds = tr_material_bars(n, 1.2f) * 90000.0f / 48000.0f;
  const std::size_t m = samples(seconds);
  constexpr double kStepC2 = 0.0013626330693562825;  // 65.406 Hz
  std::vector<float> tone(m);
  double phase = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const float t = static_cast<float>(i) / kRate;
    const float square = static_cast<float>((phase < 0.5 ? 1.0 : -1.0) + tr_blep(phase, kStepC2) -
                                            tr_blep(tr_frac(phase + 0.5), kStepC2));
    const float sine = static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
    // The rise of 3 ms avoids a click. The level then settles from 1 to 0.6 and holds there, since
    // stop does the fading.
    tone[i] = smoothstep(std::min(t / 0.003f, 1.0f)) * (0.4f * std::exp(-6.907755f * t / 0.4f) + 0.6f) *
              (0.75f * sine + 0.25f * 0.6f * square);
    phase = tr_frac(phase + kStepC2);
  }
  // Soft clipping pushed off centre by 0.08, for even harmonics. 0.1586485 is tanh(0.16), which
  // brings silence back to 0, and 1.0373148 is 1 / tanh(2).
  for (float& v : tone) v = (std::tanh((v + 0.08f) * 2.0f) - 0.1586485f) * 1.0373148f;
  const std::vector<float> kick = drums::kick(drums::KickParams{55, 5, 3.5f, 1.2f, 25, 20, 250, 0.5f, 0, 800, 0.3f,
                                                                4500, 2.5f, 0.12f, 1600, 0.4f, 0, 14000, 28, 3541});
  // Joins after the clipping, so the kick stays undistorted, but ahead of stop, so it slows down
  // with the tone.
  synth::add(tone, kick, 0, 0.6f);
  return stop({tone}, n, false, 3542, 1.2f);
}

// At 0.6 the platter keeps its speed longest of the three short stops and needs the most material:
// 0.459 bars for 45000 samples. The same curve value goes to both calls.
Channels vinyl_brake_short(std::size_t n) {
  return {synth::mono_sum(stop(beat_material(3551, tr_material_bars(n, 0.6f)), n, true, 3552, 0.6f))};
}

}  // namespace dsp::factory::transitions
