// The hits family's list: the cinematic impacts and the tuned sub drops,
// which play the drum voices, and the zaps.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "dsp/factory/drums.h"
#include "dsp/factory/hits.h"
#include "dsp/factory/library.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::hits {

namespace {

using drums::KickParams;

// The kick the impacts layer under their bodies: only its body frequency,
// decay, tail, click and drive change.
KickParams hit_list_kick(float freq, float decay_ms, float tail, float tail_ms, float click, float drive,
                         std::uint32_t seed, float tick = 0.12f) {
  // The fields are filled by position, so this list must follow the order of KickParams exactly.
  // The seed and tick vary as well; low_thud passes a tick of 0.
  return {freq, 5, 3.5f, 1.2f, 25, 20, decay_ms, 0.5f, tail, tail_ms, click, 4500, 2.5f, tick, 1600, drive, 0,
          14000, 28, seed};
}

// Extends the shorter channels with silence up to the longest and never cuts one.
void hit_list_pad(Channels& set) {
  std::size_t longest = 0;
  for (const auto& ch : set) longest = std::max(longest, ch.size());
  for (auto& ch : set) ch.resize(longest, 0.0f);
}

// decay is a time constant in samples: 2880 means the noise falls to 1/e after 60 ms at 48 kHz.
// Each further pass cuts more of what lies above the lowpass frequency.
std::vector<float> hit_list_noise(std::size_t n, std::uint32_t seed, float decay, float lowpass, int passes = 1) {
  std::vector<float> x = noise_burst(n, seed, decay);
  for (int p = 0; p < passes; ++p) synth::filt(x, kLowPass, lowpass, kButterworthQ);
  return x;
}

library::Spec hit_list_impact(std::string_view path, std::string_view name, std::vector<std::string_view> tags,
                              std::vector<std::string_view> genres, library::Generator g) {
  return library::spec(path, name, "impact", std::move(tags), std::move(genres), std::move(g));
}

}  // namespace

Channels cinematic_hit() {
  std::vector<float> body = boom(75, 34, 0.25f, 3.4f);
  mix(body, drums::kick(hit_list_kick(48, 700, 0, 800, 0.5f, 0.5f, 4001)), 0.8f);
  mix(body, hit_list_noise(24000, 4002, 2880, 4000), 0.5f);
  Rng rng(4003);
  std::vector<Partial> partials;
  for (int k = 0; k < 18; ++k) {
    const float u1 = rng.unit();
    const float u2 = rng.unit();
    const float u3 = rng.unit();
    // Frequencies spread evenly in pitch from 150 to 3500 Hz; a draw of 0.5 gives about 725 Hz.
    // Each partial uses three draws in a fixed order, so an added draw would change all later
    // partials.
    partials.push_back({150.0f * std::pow(3500.0f / 150.0f, std::min(u1, 1.0f)), 0.3f + 0.7f * u2, 0.4f + u3, 0.0f});
  }
  std::vector<float> ring = synth::modes(partials, 76800);
  // Scaling the ring first makes its share of the mix independent of how the random partials
  // happen to add up.
  normalise(ring, 0.35f);
  mix(body, ring, 1.0f);
  drive(body, 1.6f, 0.0f);
  Channels out = synth::reverb({body}, {1, 1, 4.5f, 12, 5000, 80, 0.8f, 1}, 0.4f, 2.5f);
  for (auto& ch : out) {
    const float len = static_cast<float>(std::max<std::size_t>(ch.size(), 1));
    // The cutoff falls two octaves over the whole tail, reverb included: 12000 Hz at the start,
    // 6000 halfway, about 3000 at the end.
    swept(ch, kLowPass, 0.7f, [len](std::size_t i) {
      return 12000.0f * std::pow(2.0f, -2.0f * std::min(static_cast<float>(i) / len, 1.0f));
    });
  }
  return out;
}

Channels low_thud() {
  std::vector<float> body = boom(95, 42, 0.04f, 0.9f);
  mix(body, drums::kick(hit_list_kick(46, 420, 0, 800, 0.15f, 0.25f, 4011, 0.0f)), 0.8f);
  // Two passes at 600 Hz leave only a dull thump of the 150 ms noise burst.
  mix(body, hit_list_noise(7200, 4012, 960, 600, 2), 0.9f);
  return {synth::reverb_mono(body, {0, 0.35f, 0.5f, 8, 3000, 120, 0.8f, 1}, 0.12f, 0.3f)};
}

Channels clap_impact() {
  Channels clap = drums::clap({5, 11, 1.2f, 2.6f, 380, 1100, 0.9f, 480, 0.4f, 0.35f, 11000, 4021}, 0.5f);
  const auto snare =
      drums::snare({185, 1.62f, 0.8f, 130, 0.4f, 6, 1, 1200, 8000, 280, 0, 400, 0.8f, 3500, 3, 0.4f, 16000, 90, 4022});
  synth::add_ch(clap, {snare}, 0.7f);
  synth::add_ch(clap, {drums::kick(hit_list_kick(50, 450, 0, 800, 0.3f, 0.5f, 4023))}, 0.8f);
  return synth::reverb(clap, {2, 0.9f, 2.8f, 15, 9000, 250, 0.8f, 1}, 0.45f, 2.0f);
}

// Twelve saws, four detuned copies of each of three notes, play for 3.5 seconds while sinking a
// quarter of a semitone. In the voice index k, k / 4 picks the note and k % 4 the detune, so the
// tables must keep that grouping.
Channels low_braam() {
  constexpr std::size_t n = 168000;
  const float base[] = {24, 36, 43};
  const float detune[] = {-0.12f, -0.04f, 0.04f, 0.12f};
  // Left and right gains of a voice have squares that sum to 1, so its power is the same wherever
  // it sits. The middle note runs in the opposite direction to the other two, which balances the
  // detuned copies across the sides.
  const float pan_l[] = {0.9723699f, 0.8241262f, 0.5664062f, 0.2334454f, 0.2334454f, 0.5664062f,
                         0.8241262f, 0.9723699f, 0.9723699f, 0.8241262f, 0.5664062f, 0.2334454f};
  const float pan_r[] = {0.2334454f, 0.5664062f, 0.8241262f, 0.9723699f, 0.9723699f, 0.8241262f,
                         0.5664062f, 0.2334454f, 0.2334454f, 0.5664062f, 0.8241262f, 0.9723699f};
  Rng rng(4031);
  double phase[12];
  float jitter[12];
  // The twelve phases are drawn before the twelve jitters; merging the two loops would give a
  // different sound from the same seed.
  for (double& p : phase) p = rng.unit();
  for (float& j : jitter) j = 0.0072f * (2.0f * rng.unit() - 1.0f);
  double inc[12] = {};
  std::vector<float> left(n), right(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Pitch moves slowly, so the costly pow runs only every 32 samples. The pass at i = 0 sets the
    // steps before their first use.
    if (i % 32 == 0) {
      for (std::size_t k = 0; k < 12; ++k) {
        const float note = base[k / 4] - 0.25f * static_cast<float>(i) / 168000.0f + detune[k % 4] + jitter[k];
        const float f = 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f);
        inc[k] = std::clamp(static_cast<double>(f) / 48000.0, 0.0, 0.49);
      }
    }
    float l = 0.0f, r = 0.0f;
    for (std::size_t k = 0; k < 12; ++k) {
      const float v = static_cast<float>(saw(phase[k], std::clamp(inc[k], 1e-9, 0.5)));
      phase[k] += inc[k];
      phase[k] -= std::floor(phase[k]);
      l += pan_l[k] * v;
      r += pan_r[k] * v;
    }
    // The factor is 1 / sqrt(12), which keeps the level of twelve uncorrelated voices near that of
    // one.
    left[i] = 0.28867513f * l;
    right[i] = 0.28867513f * r;
  }
  Channels out = {std::move(left), std::move(right)};
  for (auto& ch : out) {
    normalise(ch, 1.0f);
    drive(ch, 3.0f, 0.1f);
    // s is the time in seconds. The cutoff opens from 250 to 3200 Hz within 30 ms, closes to 350
    // Hz over the next 2.6 seconds and then stays there.
    swept(ch, kLowPass, 1.5f, [](std::size_t i) {
      const float s = static_cast<float>(i) / 168000.0f * 3.5f;
      if (s < 0.03f) return 250.0f * std::pow(12.8f, std::min(s / 0.03f, 1.0f));
      return 3200.0f * std::pow(0.109375f, std::clamp((s - 0.03f) / 2.6f, 0.0f, 1.0f));
    });
    for (std::size_t i = 0; i < ch.size(); ++i) {
      const float s = static_cast<float>(i) / 168000.0f * 3.5f;
      // 6.907755 is ln 1000, so the envelope would reach -60 dB at 3.6 seconds, just past the end.
      // The 4 ms fade-in avoids a click.
      ch[i] *= std::exp(-6.907755f * s / 3.6f) * smoothstep(std::min(s / 0.004f, 1.0f));
    }
  }
  // Added after the sweep and envelope, so the kick keeps its own attack and decay.
  synth::add_ch(out, {drums::kick(hit_list_kick(42, 600, 0, 800, 0.3f, 0.5f, 4032))}, 0.9f);
  out = synth::reverb(out, {1, 0.95f, 3.5f, 20, 4000, 120, 0.8f, 1}, 0.25f, 1.0f);
  for (auto& ch : out) synth::filt(ch, kHighPass, 25.0f, kButterworthQ);
  return out;
}

Channels dirty_boom() {
  std::vector<float> body = boom(130, 38, 0.18f, 2.4f);
  mix(body, drums::kick(hit_list_kick(45, 500, 0, 800, 0.6f, 0.7f, 4041)), 0.9f);
  mix(body, hit_list_noise(14400, 4042, 1680, 6000), 0.4f);
  normalise(body, 1.0f);
  // Normalising first fixes how hard the curve is driven. The bias makes it lopsided: an input of
  // 1 comes out near 0.28 and -1 near -1.72, which adds even harmonics. The lowpass then trims the
  // harsh top.
  drive(body, 6.0f, 0.15f);
  synth::filt(body, kLowPass, 3500.0f, kButterworthQ);
  return {synth::reverb_mono(body, {0, 0.6f, 1.2f, 8, 4000, 150, 0.8f, 1}, 0.15f, 0.8f)};
}

Channels tom_impact() {
  std::vector<float> a = drums::membrane(
      {1, 1, 1, 1.594f, 0.42f, 0.55f, 2.136f, 0.26f, 0.4f, 2.653f, 0.15f, 0.3f, 68, 0.6f, 80, 1600, 0.6f, 2000, 2,
       0.4f, 12000, 4051});
  // Both membranes share their first twelve values; the second differs in the rest and sits at
  // half level.
  mix(a,
      drums::membrane({1, 1, 1, 1.594f, 0.42f, 0.55f, 2.136f, 0.26f, 0.4f, 2.653f, 0.15f, 0.3f, 102, 0.5f, 60, 1100,
                       0.4f, 3000, 2, 0.3f, 12000, 4052}),
      0.5f);
  Channels out = synth::reverb({a}, {1, 0.9f, 2.6f, 10, 5000, 100, 0.8f, 1}, 0.35f, 1.5f);
  for (auto& ch : out) synth::filt(ch, kHighPass, 30.0f, kButterworthQ);
  return out;
}

Channels crash_impact() {
  Channels cym = drums::cymbal({260, 500, 16000, 0.15f, 2.4f, 0.15f, 1, 3500, 15000, 1.8f, 0, 700, 2, 0, 5000, 1.4f,
                                350, 17000, 2.6f, 0.7f, 4061});
  float peak = 0.0f;
  for (const auto& ch : cym) {
    for (float v : ch) peak = std::max(peak, std::fabs(v));
  }
  // One factor for the whole set keeps the balance between its channels; a peak of 1.1 gives 0.5.
  // The floor prevents division by zero when the cymbal is silent.
  const float scale = 0.55f / std::max(peak, 1e-6f);
  for (auto& ch : cym) {
    for (float& v : ch) v *= scale;
  }
  synth::add_ch(cym, {drums::kick(hit_list_kick(50, 450, 0, 800, 0.3f, 0.5f, 4062))}, 0.9f);
  synth::add_ch(cym,
                {drums::snare({200, 1.62f, 0.8f, 130, 0.4f, 6, 1, 1200, 8000, 200, 0, 400, 0.8f, 3500, 3, 0.4f, 16000,
                               90, 4063})},
                0.6f);
  synth::add_ch(cym, {hit_list_noise(12000, 4064, 1440, 12000)}, 0.4f);
  hit_list_pad(cym);
  return synth::reverb(cym, {1, 0.85f, 2.5f, 10, 8000, 200, 0.8f, 1}, 0.2f, 1.0f);
}

Channels hall_kick() {
  const std::vector<float> kick = drums::kick(hit_list_kick(47, 650, 0.3f, 1200, 0.45f, 0.55f, 4071));
  const Channels wet = synth::reverb_wet({kick}, {1, 1, 3.8f, 30, 6000, 180, 0.8f, 1}, 3.0f);
  // The dry kick goes unchanged to both sides and only the reverb is scaled, so the attack stays
  // centred at full level. Padding then evens out the channel lengths.
  Channels out = {kick, kick};
  synth::add_ch(out, wet, 0.55f);
  hit_list_pad(out);
  return out;
}

// The pitch glides in semitones along a squared curve, fast at first and gentle on landing. From
// 43 to 29, halfway through the glide it is at 29 + 14 × 0.25 = 32.5. glide must be above zero,
// because the first sample would otherwise compute 0 / 0. The decay reaches -60 dB at length, and
// 50 ms more are rendered.
Channels sub_drop(const DropParams& r) {
  const std::size_t n = samples(r.length + 0.05f);
  std::vector<float> out(n);
  Osc osc{0.0, r.square};
  for (std::size_t i = 0; i < n; ++i) {
    const float t = time_of(i);
    const float p = std::min(t / r.glide, 1.0f);
    const float note = r.target + (r.start - r.target) * (1.0f - p) * (1.0f - p);
    const float f = 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f);
    out[i] = std::exp(-6.907755f * t / std::max(r.length, 1e-6f)) * smoothstep(std::min(t / 0.002f, 1.0f)) * osc.next(f);
  }
  if (r.drive > 0.0f) {
    normalise(out, 1.0f);
    // A drive of 0.15 gives a factor of 1.9 and 0.9 gives 6.4; at zero the block is skipped and
    // the tone stays as it is.
    drive(out, std::max(1.0f + 6.0f * r.drive, 0.01f), 0.05f);
    synth::filt(out, kLowPass, 2500.0f, kButterworthQ);
  }
  if (r.click > 0.0f) {
    // Tunes the click's kick to the landing note, 65.4 Hz for note 36, but not below 40 Hz. It is
    // mixed in after the drive, so the distortion does not touch it.
    const float body = std::max(440.0f * std::pow(2.0f, (r.target - 69.0f) / 12.0f), 40.0f);
    KickParams k = hit_list_kick(body, 220, 0, 800, r.click, 0.3f, 4101 + r.index);
    mix(out, drums::kick(k), 0.6f);
  }
  return {std::move(out)};
}

// The list order becomes the job order of a run that uses it. Each path must be unique, since
// generate_factory refuses a list that repeats one.
std::vector<library::Spec> specs() {
  const std::vector<std::string_view> big = {"edm", "dubstep", "future-bass", "trap", "techno", "pop", "dnb", "drill"};
  std::vector<library::Spec> out;
  out.push_back(hit_list_impact("fx/impact/cinematic-hit.wav", "Cinematic Hit", {"big", "dark", "deep", "wide", "long"},
                                big, cinematic_hit));
  library::Spec thud = hit_list_impact("fx/impact/thud.wav", "Low Thud", {"deep", "short", "dark", "mono", "soft"},
                                       {"trap", "drill", "lofi", "rnb", "pop", "boom-bap"}, low_thud);
  thud.hpf_hz = 20.0f;
  out.push_back(std::move(thud));
  out.push_back(hit_list_impact("fx/impact/clap-impact.wav", "Clap Impact", {"big", "bright", "wide", "punchy"},
                                {"edm", "house", "pop", "future-bass", "tech-house"}, clap_impact));
  library::Spec braam =
      hit_list_impact("fx/impact/low-braam.wav", "Low Braam", {"big", "dark", "distorted", "aggressive", "long"},
                      {"dubstep", "edm", "trap", "drill", "techno"}, low_braam);
  // The chord's middle note, 24, 36 and 43 being the three; generate_entry passes it on as the
  // index's root note.
  braam.root = 36;
  out.push_back(std::move(braam));
  library::Spec dirty =
      hit_list_impact("fx/impact/dirty-boom.wav", "Dirty Boom", {"distorted", "dirty", "deep", "aggressive", "mono"},
                      {"dubstep", "phonk", "trap", "drill", "dnb"}, dirty_boom);
  dirty.hpf_hz = 20.0f;
  out.push_back(std::move(dirty));
  out.push_back(hit_list_impact("fx/impact/tom-impact.wav", "Big Tom Impact", {"big", "organic", "deep", "wide"},
                                {"pop", "edm", "afrobeats", "trap", "future-bass"}, tom_impact));
  out.push_back(hit_list_impact("fx/impact/crash-impact.wav", "Crash Impact", {"bright", "big", "wide", "hard"},
                                {"edm", "house", "pop", "dnb", "dubstep", "tech-house"}, crash_impact));
  out.push_back(hit_list_impact("fx/impact/hall-kick.wav", "Hall Kick Impact", {"big", "deep", "long", "wide"},
                                {"edm", "techno", "house", "future-bass", "pop"}, hall_kick));

  struct DropRow {
    std::string_view stem;
    std::string_view name;
    std::vector<std::string_view> tags;
    DropParams params;
  };
  const DropRow drops[] = {
      {"drop-to-f1-long", "Sub Drop to F1 Long", {"deep", "long", "clean", "mono"}, {0, 43, 29, 1.6f, 3.5f, 0, 0, 0}},
      {"drop-to-g1-short", "Sub Drop to G1 Short", {"deep", "short", "clean", "mono"}, {1, 45, 31, 0.35f, 1.1f, 0, 0, 0}},
      {"drop-to-a1", "Sub Drop to A1", {"deep", "warm", "mono"}, {2, 47, 33, 0.9f, 2.2f, 0.1f, 0.15f, 0}},
      {"drop-to-c2-punchy", "Punchy Sub Drop to C2", {"punchy", "short", "deep", "mono"},
       {3, 52, 36, 0.22f, 1.0f, 0.1f, 0.1f, 0.4f}},
      {"drop-to-e1-distorted", "Distorted Sub Drop to E1", {"distorted", "dirty", "aggressive", "deep"},
       {4, 50, 28, 1.3f, 2.6f, 0.2f, 0.9f, 0}},
      {"glide-drop-to-c2", "Glide Drop to C2", {"glide", "deep", "warm"}, {5, 48, 36, 0.8f, 2.0f, 0.2f, 0.4f, 0.25f}},
  };
  for (const DropRow& row : drops) {
    // The generator runs after this function has returned, so the lambda must hold its own copy of
    // the parameters instead of a reference into the local table.
    const DropParams r = row.params;
    library::Spec s = library::spec("fx/sub-drop/" + std::string(row.stem) + ".wav", row.name, "sub-drop", row.tags,
                                    {"trap", "drill", "edm", "dubstep", "future-bass", "phonk", "dnb"},
                                    [r] { return sub_drop(r); });
    s.hpf_hz = 18.0f;
    // The cap at 255 keeps the conversion within the range of an 8-bit note number.
    s.root = static_cast<std::uint8_t>(std::min(std::trunc(r.target), 255.0f));
    out.push_back(std::move(s));
  }
  for (library::Spec& z : zaps()) out.push_back(std::move(z));
  return out;
}

}  // namespace dsp::factory::hits
