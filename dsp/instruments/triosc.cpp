/*
 * Renders notes from three oscillators, each a pair of detuned copies, through a stereo filter
 * with two envelopes, slow pitch drift and two LFOs. update() turns the parameter bank into the
 * patch that the voices read, while begin_block(), after_chunk() and end_block() keep the LFO
 * phases running across blocks. A voice works in short runs: render_run() first computes the
 * control values frame by frame into a TriRun, then the oscillators read them, then the filter and
 * gains produce the output. Drift and noise draw from one generator per voice, so changing the
 * order or number of draws changes the sound.
 */
#include "dsp/instruments/triosc.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/blocks/osc.h"
#include "dsp/blocks/shared.h"

namespace dsp::instruments::triosc {

namespace {

using dsp::blocks::osc::limit_dt;
using dsp::blocks::shared::guard_rate;
using dsp::blocks::shared::xorshift;
using dsp::blocks::shared::xorshift_seed;
using dsp::blocks::shared::xorshift_unit;

// Quarter-note beats per cycle of each "Rate (sync)" choice.
const double kDivisionBeats[19] = {1.0 / 12, 0.125, 0.1875, 1.0 / 6, 0.25, 0.375, 1.0 / 3, 0.5, 0.75, 2.0 / 3,
                                   1.0,      1.5,   4.0 / 3, 2.0,    3.0,  4.0,   8.0,     16.0, 32.0};



// Puts the seed in both halves: 1 becomes 0x0000000100000001. The halves don't overlap, so nothing
// carries.
std::uint64_t seed64(std::uint32_t s) { return static_cast<std::uint64_t>(s) + (static_cast<std::uint64_t>(s) << 32); }

}  // namespace

// Row order fixes the indices that update() uses: 0 to 17 for the oscillators, six each, 18 to 34
// for the voice, envelopes and filter, and from 35 on eight per LFO. A row added in the middle
// shifts the ones after it.
std::vector<ParamSpec> param_specs() {
  std::vector<SpecRow> rows;
  struct Osc {
    float shape, coarse, fine, level;
  };
  static const Osc kOsc[3] = {{2, 0, 0, 0.8f}, {2, 0, 7, 0.6f}, {3, -12, 0, 0.4f}};
  static const char* kIds[3][6] = {{"osc1Shape", "osc1Coarse", "osc1Fine", "osc1Level", "osc1Pan", "osc1Phase"},
                                   {"osc2Shape", "osc2Coarse", "osc2Fine", "osc2Level", "osc2Pan", "osc2Phase"},
                                   {"osc3Shape", "osc3Coarse", "osc3Fine", "osc3Level", "osc3Pan", "osc3Phase"}};
  static const char* kGroups[3] = {"Osc 1", "Osc 2", "Osc 3"};
  for (int i = 0; i < 3; ++i) {
    const auto& id = kIds[i];
    const char* g = kGroups[i];
    rows.push_back({id[0], "Shape", 0, 5, kOsc[i].shape, "", "linear", 1, g});
    rows.push_back({id[1], "Coarse", -48, 48, kOsc[i].coarse, "st", "linear", 1, g});
    rows.push_back({id[2], "Fine", -100, 100, kOsc[i].fine, "ct", "linear", 0, g});
    rows.push_back({id[3], "Level", 0, 1, kOsc[i].level, "%", "linear", 0, g});
    rows.push_back({id[4], "Pan", -1, 1, 0, "", "linear", 0, g});
    rows.push_back({id[5], "Phase", 0, 1, 0, "%", "linear", 0, g});
  }
  static const SpecRow kMid[] = {
      {"unisonDetune", "Detune spread", 0, 1, 0.1f, "%", "linear", 0, "Voice"},
      {"drift", "Analog drift", 0, 1, 0.1f, "%", "linear", 0, "Voice"},
      {"gain", "Gain", -24, 12, -6, "dB", "linear", 0, "Voice"},
      {"ampAttack", "Attack", 0.1f, 5000, 2, "ms", "log", 0, "Amp envelope"},
      {"ampHold", "Hold", 0.1f, 5000, 0.1f, "ms", "log", 0, "Amp envelope"},
      {"ampDecay", "Decay", 1, 10000, 400, "ms", "log", 0, "Amp envelope"},
      {"ampSustain", "Sustain", 0, 1, 0.7f, "%", "linear", 0, "Amp envelope"},
      {"ampRelease", "Release", 1, 10000, 200, "ms", "log", 0, "Amp envelope"},
      {"filterType", "Type", 0, 3, 0, "", "linear", 1, "Filter"},
      {"cutoff", "Cutoff", 20, 20000, 8000, "Hz", "log", 0, "Filter"},
      {"reso", "Resonance", 0, 1, 0.15f, "%", "linear", 0, "Filter"},
      {"filterEnvAmount", "Amount", -1, 1, 0.3f, "%", "linear", 0, "Filter envelope"},
      {"filterEnvAttack", "Attack", 0.1f, 5000, 1, "ms", "log", 0, "Filter envelope"},
      {"filterEnvDecay", "Decay", 1, 10000, 350, "ms", "log", 0, "Filter envelope"},
      {"filterEnvSustain", "Sustain", 0, 1, 0.2f, "%", "linear", 0, "Filter envelope"},
      {"filterEnvRelease", "Release", 1, 10000, 250, "ms", "log", 0, "Filter envelope"},
      {"filterKeyTrack", "Key tracking", 0, 1, 0.5f, "%", "linear", 0, "Filter envelope"},
  };
  rows.insert(rows.end(), std::begin(kMid), std::end(kMid));
  static const char* kLfoIds[2][8] = {
      {"lfo1Shape", "lfo1Dest", "lfo1Amount", "lfo1Sync", "lfo1Rate", "lfo1Division", "lfo1Retrig", "lfo1Fade"},
      {"lfo2Shape", "lfo2Dest", "lfo2Amount", "lfo2Sync", "lfo2Rate", "lfo2Division", "lfo2Retrig", "lfo2Fade"}};
  static const char* kLfoGroups[2] = {"LFO 1", "LFO 2"};
  for (int i = 0; i < 2; ++i) {
    const auto& id = kLfoIds[i];
    const char* g = kLfoGroups[i];
    rows.push_back({id[0], "Shape", 0, 6, 0, "", "linear", 1, g});
    // LFO 1 defaults to pitch and LFO 2 to the filter cutoff, with no effect until their amounts
    // leave zero.
    rows.push_back({id[1], "Destination", 0, 5, static_cast<float>(i), "", "linear", 1, g});
    rows.push_back({id[2], "Amount", -1, 1, 0, "%", "linear", 0, g});
    rows.push_back({id[3], "Tempo sync", 0, 1, 0, "", "linear", 1, g});
    rows.push_back({id[4], "Rate (free)", 0.02f, 40, 5, "Hz", "log", 0, g});
    rows.push_back({id[5], "Rate (sync)", 0, 18, 10, "", "linear", 1, g});
    rows.push_back({id[6], "Retrigger", 0, 1, 0, "", "linear", 1, g});
    rows.push_back({id[7], "Fade in", 0, 5000, 0, "ms", "linear", 0, g});
  }
  auto specs = build_specs(rows);
  for (const char* id : {"osc1Shape", "osc2Shape", "osc3Shape"})
    set_options(specs, id, {"Sine", "Triangle", "Saw", "Square", "Pulse 25%", "Noise"});
  set_options(specs, "filterType", {"Low pass", "High pass", "Band pass", "Notch"});
  for (const char* id : {"lfo1Shape", "lfo2Shape"})
    set_options(specs, id, {"Sine", "Triangle", "Saw up", "Saw down", "Square", "Sample & hold", "Smooth random"});
  for (const char* id : {"lfo1Dest", "lfo2Dest"})
    set_options(specs, id, {"Pitch", "Filter cutoff", "Amp (tremolo)", "Pan", "Detune spread", "Osc 1/2 mix"});
  for (const char* id : {"lfo1Sync", "lfo2Sync", "lfo1Retrig", "lfo2Retrig"}) set_options(specs, id, {"Off", "On"});
  // These names run parallel to kDivisionBeats: index 10 is "1/4", one beat. From index 15, "1
  // bar", update() marks the division as one that scales with the bar length.
  for (const char* id : {"lfo1Division", "lfo2Division"})
    set_options(specs, id,
                {"1/32T", "1/32", "1/32D", "1/16T", "1/16", "1/16D", "1/8T", "1/8", "1/8D", "1/4T", "1/4", "1/4D",
                 "1/2T", "1/2", "1/2D", "1 bar", "2 bars", "4 bars", "8 bars"});
  return specs;
}

// ---- voice ----

TriVoice::TriVoice(std::uint32_t s, float sr) : seed(s), sample_rate(sr) {
  amp_env.sample_rate = sr;
  filter_env.sample_rate = sr;
  level_coef = one_pole_coef(0.008f * sr);
  cutoff_coef = one_pole_coef(0.008f * sr);
  resonance_coef = one_pole_coef(0.008f * sr);
  lfo_depth_coef = one_pole_coef(0.02f * sr);
  // This filter steps once per LFO tick, eight frames apart, so its 1 ms is counted in ticks: 6 at
  // 48000.
  lfo_coef = one_pole_coef(0.001f * sr / 8.0f);
  // Both ramps cross their full range in 2 ms, 96 frames at 48000.
  ramp_step = fade_step = 1.0f / (0.002f * sr);
  rng = xorshift_seed(s);
  // Cutoff, resonance and LFO depth move once in eight frames; the eighth power is the share of
  // the distance left after eight single-frame steps.
  cutoff_decay8 = std::pow(1.0f - cutoff_coef, 8.0f);
  resonance_decay8 = std::pow(1.0f - resonance_coef, 8.0f);
  lfo_depth_decay8 = std::pow(1.0f - lfo_depth_coef, 8.0f);
}

std::uint32_t TriVoice::draw() { return rng = xorshift(rng); }

void TriVoice::glide_to(float pitch, float seconds) {
  // When the call reports true, the increment is renewed here; render_run() follows the rest of a
  // glide as it advances.
  if (glide.glide_to(pitch, seconds, sample_rate))
    base_inc = static_cast<double>(note_hz(glide.current)) / sample_rate;
}

void TriVoice::update_drift(float d) {
  for (std::size_t k = 0; k < 3; ++k) {
    // Called each 32 frames, 1500 times a second at 48000, odds of 0.0015 give an oscillator a new
    // target about twice a second. The second draw happens just then, so the number of draws
    // varies.
    if (xorshift_unit(draw()) < 0.0015f) drift_target[k] = 2.0f * xorshift_unit(draw()) - 1.0f;
    drift_value[k] += (drift_target[k] - drift_value[k]) * 0.003f;
    // In cents. The note's fixed offset stays within 4 and the wandering part within 6, so full
    // drift moves an oscillator by up to about 10 either way.
    const float q = d * (drift_offset[k] + 6.0f * drift_value[k]);
    drift_ratio[k] = std::exp2(static_cast<double>(q) / 1200.0);
  }
}

void TriVoice::start(const TriPatch& p, const NoteStart& s) {
  attack_ramp = s.retrigger ? 0.0f : 1.0f;
  glide.start(s.pitch);
  velocity = s.velocity;
  vel_gain = velocity_gain(velocity);
  // Kept beside the gains because lfo_tick() adds its pan to the position and then works out new
  // gains.
  note_pan = std::isfinite(s.meta.pan) ? s.meta.pan : 0.0f;
  const PanGains pg = pan_gains(s.meta.pan);
  pan_left = pg.left;
  pan_right = pg.right;
  note_x = s.meta.mod_x;
  note_y = s.meta.mod_y;
  std::uint32_t x[9];
  // Three draws per oscillator, for offset, value and target, are taken whatever the drift amount
  // is, so that setting doesn't change how far the generator moves here.
  for (auto& v : x) v = draw();
  for (std::size_t k = 0; k < 3; ++k) {
    drift_offset[k] = (2.0f * xorshift_unit(x[3 * k]) - 1.0f) * 4.0f;
    drift_value[k] = (2.0f * xorshift_unit(x[3 * k + 1]) - 1.0f) * 0.5f;
    drift_target[k] = 2.0f * xorshift_unit(x[3 * k + 2]) - 1.0f;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    // Level and target start equal, so a new note doesn't slide from the level of the voice's last
    // one.
    level[k] = level_target[k] = p.osc[k].level;
    phase[2 * k] = p.osc[k].start_phase[0];
    phase[2 * k + 1] = p.osc[k].start_phase[1];
  }
  // drift_countdown carries on from the previous note, so the ratios for the new offsets must be
  // worked out here and not left to the next update.
  update_drift(p.drift);
  amp_env.reset();
  filter_env.reset();
  amp_env.trigger(p.amp_env);
  filter_env.trigger(p.filter_env);
  filter_l.reset();
  filter_r.reset();
  cutoff = cutoff_target = p.cutoff;
  resonance = resonance_target = p.resonance;
  // Zero makes the first frame design the filter, which was just reset.
  filter_countdown = 0;
  base_inc = static_cast<double>(note_hz(s.pitch)) / sample_rate;
  fade_gain = 1.0f;
  note_count += 1;
  // Gives each note of a voice its own number, which lfo_tick() mixes into the seed of a
  // retriggered LFO's random shapes.
  note_random = hash_unit(seed64(seed) + note_count);
  age = 0;
  lfo_phase = {0.0, 0.0};
  for (std::size_t i = 0; i < 2; ++i) lfo_depth[i] = lfo_depth_target[i] = p.lfo[i].amount;
  lfo_countdown = 0;
  active = true;
  fading = false;
  lfo_on = false;
  lfo_first = true;
  // Met part-way, the note starts where its envelopes are there (over the
  // voice's short ramp), released if it had been let go, or not at all once
  // it has died away.
  if (const std::uint64_t skip = start_frames(s.meta, sample_rate)) {
    const std::uint64_t held = held_frames(s.meta, sample_rate);
    amp_env.skip(p.amp_env, skip, held);
    filter_env.skip(p.filter_env, skip, held);
    // The jump into a running waveform is hidden by the 2 ms ramp, even without a retrigger.
    attack_ramp = 0.0f;
    if (amp_env.idle()) active = false;
    // Its LFOs and oscillators run on from its start as they have there.
    const double frames = static_cast<double>(skip);
    // A synced one counts the song's beats since the note began.
    for (std::size_t l = 0; l < 2; ++l)
      lfo_phase[l] = p.lfo[l].per_beat > 0.0 && s.meta.start_beats > 0.0 ? s.meta.start_beats * p.lfo[l].per_beat
                                                                          : p.lfo[l].inc * frames;
    age = static_cast<std::uint32_t>(std::min<std::uint64_t>(skip, 0xffffffffu));
    // Phases move on by the base pitch and detune alone, then keep their fraction: 24.3 cycles
    // leave 0.3. base_inc must be set by now. A result that isn't finite leaves the starting phase
    // as it was.
    for (std::size_t k = 0; k < 3; ++k) {
      const double down = phase[2 * k] + base_inc * p.osc[k].ratio_down * frames;
      const double up = phase[2 * k + 1] + base_inc * p.osc[k].ratio_up * frames;
      if (std::isfinite(down)) phase[2 * k] = down - std::floor(down);
      if (std::isfinite(up)) phase[2 * k + 1] = up - std::floor(up);
    }
  }
}

double TriOsc::ring_seconds(float) {
  settle();
  return static_cast<double>(patch.amp_env.release_ms) * 0.001;
}

void TriVoice::release(const TriPatch& p) {
  amp_env.release(p.amp_env.release_ms);
  filter_env.release(p.filter_env.release_ms);
}

// Runs once in eight frames while the LFOs are on. Both LFOs add up their effect per destination,
// and the results go to voice fields: the gains as ramps that reach their target by the next tick,
// pitch, detune and cutoff as plain values.
void TriVoice::lfo_tick(const TriPatch& p) {
  const bool first = lfo_first;
  lfo_first = false;
  float pitch = 0.0f, cut = 0.0f, amp = 1.0f, pan = 0.0f, spread = 0.0f, mix = 0.0f;
  for (std::size_t l = 0; l < 2; ++l) {
    const TriLfo& L = p.lfo[l];
    // An amount that isn't finite leaves the previous target in force.
    if (std::isfinite(L.amount)) lfo_depth_target[l] = L.amount;
    smooth_over_by(lfo_depth[l], lfo_depth_target[l], lfo_depth_decay8);
    double ph;
    std::uint32_t s;
    // A retriggered LFO counts from its note's start and has a seed of its own for each note. A
    // free one takes the patch's phase, so voices at the same frame share its position and random
    // values.
    if (L.retrig) {
      ph = lfo_phase[l];
      s = L.seed ^ std::bit_cast<std::uint32_t>(note_random);
    } else {
      ph = L.phase + L.inc * static_cast<double>(block_pos);
      s = L.seed;
    }
    const std::uint64_t s64 = seed64(s);
    const double fl = std::floor(ph);
    // The whole part numbers the cycle for the random shapes. It goes through a signed integer
    // because converting a negative double straight to unsigned is undefined, and the phase may be
    // negative.
    const std::uint64_t ip = static_cast<std::uint64_t>(static_cast<std::int64_t>(fl));
    const double f = ph - fl;
    float value;
    switch (L.shape) {
      case 0:
        value = std::sin(static_cast<float>(kTwoPi * f));
        break;
      case 1:
        // Runs from -1 at f = 0 through 0 at 0.25 up to 1 at 0.5, then back down.
        value = static_cast<float>(1.0 - 4.0 * std::fabs(f - 0.5));
        break;
      case 2:
        value = static_cast<float>(2.0 * f - 1.0);
        break;
      case 3:
        value = static_cast<float>(1.0 - 2.0 * f);
        break;
      case 4:
        value = static_cast<float>(f) < 0.5f ? 1.0f : -1.0f;
        break;
      case 5:
        // Depends on the cycle number alone, so the value holds for a whole cycle and comes back
        // when the song returns to the same place.
        value = hash_unit(ip + s64);
        break;
      default: {
        const float a = hash_unit(ip + s64);
        const float b = hash_unit(ip + 1 + s64);
        const float ff = static_cast<float>(f);
        // Eases from this cycle's value to the next one's. The next cycle starts from that same
        // value, so there is no jump between them.
        value = a + (b - a) * ff * ff * (3.0f - 2.0f * ff);
        break;
      }
    }
    // Takes the edge off the jumps of the square, saw and held shapes. The first tick has no
    // earlier value to move from.
    if (!first) value = lfo_value[l] + (value - lfo_value[l]) * lfo_coef;
    lfo_value[l] = value;
    if (lfo_depth[l] != 0.0f) {
      float d = lfo_depth[l];
      // With a fade of 48000 frames, a note 24000 frames old gets half the depth. Fades under one
      // frame are skipped, which also avoids dividing by zero.
      if (L.fade_frames >= 1.0f) d *= std::min(static_cast<float>(age) / L.fade_frames, 1.0f);
      const float m = value * d;
      switch (L.dest) {
        case 0:
          pitch += 12.0f * m;
          break;
        case 1:
          cut += 4.0f * m;
          break;
        case 2:
          // Tremolo turns the level down from full, not above it: at depth 0.5 the factor goes
          // from 1 at the shape's top to 0.5 at its bottom. Two LFOs on this destination multiply.
          amp *= 1.0f - 0.5f * (std::fabs(d) - m);
          break;
        case 3:
          pan += m;
          break;
        case 4:
          spread += m;
          break;
        default:
          mix += m;
          break;
      }
    }
  }
  pitch_ratio = pitch == 0.0f ? 1.0 : std::exp2(static_cast<double>(pitch) / 12.0);
  cutoff_octaves = cut;
  if (spread == 0.0f) {
    detune_down = detune_up = 1.0;
  } else {
    // The copies move in opposite directions, 30 cents each at a spread of 1; a negative spread
    // swaps them.
    detune_down = std::exp2(-30.0 * spread / 1200.0);
    detune_up = std::exp2(30.0 * spread / 1200.0);
  }
  float tl = pan_left, tr = pan_right;
  if (pan != 0.0f) {
    const PanGains g = pan_gains(std::clamp(note_pan + pan, -1.0f, 1.0f));
    tl = g.left;
    tr = g.right;
  }
  mix = std::clamp(mix, -1.0f, 1.0f);
  amp = std::clamp(amp, 0.0f, 1.0f);
  const auto aim = [first](Ramp& r, float target) {
    if (first) {
      r.current = target;
      r.step = 0.0f;
    } else {
      // An eighth of the distance per frame arrives after the eight frames between ticks. This
      // must match the countdown in render_run().
      r.step = (target - r.current) * 0.125f;
    }
  };
  aim(amp_mod, amp);
  aim(pan_left_mod, tl);
  aim(pan_right_mod, tr);
  // A positive mix lowers oscillator 1 and a negative one oscillator 2, while the other stays
  // full: 0.5 gives gains of 0.5 and 1. Oscillator 3 is left alone.
  aim(mix1, 1.0f - std::max(mix, 0.0f));
  aim(mix2, 1.0f + std::min(mix, 0.0f));
}

void TriVoice::render(const TriPatch& p, std::span<float> left, std::span<float> right) {
  for (std::size_t k = 0; k < 3; ++k)
    if (std::isfinite(p.osc[k].level)) level_target[k] = p.osc[k].level;
  // Mod X at 0.5 changes nothing; 1 raises the cutoff by two octaves and 0 lowers it by two. A
  // target that isn't finite is dropped and the last one stays.
  const float ct = p.cutoff * std::exp2((note_x - 0.5f) * 4.0f);
  if (std::isfinite(ct)) cutoff_target = ct;
  // Mod Y shifts the resonance by up to 0.25 either way, with 0.5 as its neutral point.
  const float rt = std::clamp(p.resonance + (note_y - 0.5f) * 0.5f, 0.0f, 1.0f);
  if (std::isfinite(rt)) resonance_target = rt;
  // The smoothed depths count too, so an amount turned down to zero fades away before the LFO path
  // switches off.
  const bool on = p.lfo[0].amount != 0.0f || p.lfo[1].amount != 0.0f || lfo_depth[0] != 0.0f || lfo_depth[1] != 0.0f;
  // The ramps are out of date after a time off, so a tick must come on the next frame and set them
  // outright.
  if (on && !lfo_on) {
    lfo_first = true;
    lfo_countdown = 0;
  }
  lfo_on = on;
  const std::size_t n = left.size();
  for (std::size_t from = 0; from < n; from += kRun) {
    const std::size_t m = std::min(kRun, n - from);
    // A false result means the voice has ended, and the rest of the buffer is left as it was.
    if (!render_run(p, left.data() + from, right.data() + from, m)) return;
  }
}

namespace {

// One oscillator's pair of copies over a run, with its shape fixed at
// compile time so that the per-sample switch folds away.
using F2 = float __attribute__((vector_size(8)));

// Held chooses between one level for the whole run and a level per frame; in the held case the
// per-frame levels are not filled in and must not be read.
template <std::uint8_t Shape, bool Held>
void osc_run(const TriOscSet& o, double& ph_down, double& ph_up, const TriRun& r, std::size_t k, std::size_t m,
             F2* sum) {
  // Left and right in the two lanes, each doing the old arithmetic.
  const F2 g_down = {o.gain_left[0], o.gain_right[0]};
  const F2 g_up = {o.gain_left[1], o.gain_right[1]};
  const float* lvs = r.level[k];
  const float held = r.held_level[k];
  for (std::size_t s = 0; s < r.spans; ++s) {
    const double inc_down = r.inc_down[k][s], inc_up = r.inc_up[k][s];
    const double dt_down = r.dt_down[k][s], dt_up = r.dt_up[k][s];
    // Increments are constant within a span. The last span ends at the bound that render_run()
    // stores after the final one.
    const std::size_t end = std::min(r.start[s + 1], m);
    for (std::size_t i = r.start[s]; i < end; ++i) {
      const float lv = Held ? held : lvs[i];
      // A silent oscillator skips its waveform but its phase still moves, so it comes back where
      // it would have been.
      if (lv > 0.0f) {
        float sd, su;
        if constexpr (Shape == 5) {
          // Noise was drawn during the control pass, under the same level test as here; frames
          // that fail the test hold no noise value.
          sd = r.noise_down[k][i];
          su = r.noise_up[k][i];
        } else {
          sd = static_cast<float>(dsp::blocks::osc::blep_wave_limited(Shape, ph_down, dt_down));
          su = static_cast<float>(dsp::blocks::osc::blep_wave_limited(Shape, ph_up, dt_up));
        }
        sum[i] += lv * (sd * g_down + su * g_up);
      }
      // Below 2 the integer part is 1: floor's conversions are not needed.
      ph_down += inc_down;
      if (ph_down >= 1.0) ph_down -= ph_down < 2.0 ? 1.0 : std::floor(ph_down);
      ph_up += inc_up;
      if (ph_up >= 1.0) ph_up -= ph_up < 2.0 ? 1.0 : std::floor(ph_up);
    }
  }
}

template <std::uint8_t Shape>
void osc_run(const TriOscSet& o, double& ph_down, double& ph_up, const TriRun& r, std::size_t k, std::size_t m,
             F2* sum) {
  if (r.levels_held)
    osc_run<Shape, true>(o, ph_down, ph_up, r, k, m, sum);
  else
    osc_run<Shape, false>(o, ph_down, ph_up, r, k, m, sum);
}

}  // namespace

// Renders at most kRun frames, adds them to the output and returns false once the voice has ended.
// The passes are split so that the oscillator loops run without control logic, while everything
// stateful stays in frame order.
bool TriVoice::render_run(const TriPatch& p, float* left, float* right, std::size_t n) {
  // In octaves, 7 at full amount and velocity; a velocity of 0 still gives 55% of that. An amount
  // of 0.3 at full velocity is 2.1 octaves.
  const float env_depth = p.filter_env_amount * 7.0f * (0.55f + 0.45f * velocity);
  const float max_cutoff = 0.45f * sample_rate;
  Ramp* const mixes[2] = {&mix1, &mix2};
  TriRun r;
  // Levels that reached their targets stay there over the run unless the
  // LFO mixes them.
  bool settled = !lfo_on;
  for (std::size_t k = 0; k < 3; ++k) settled = settled && level[k] == level_target[k];
  bool noise = false;
  for (const auto& o : p.osc) noise = noise || o.shape == 5;
  r.levels_held = settled;
  for (std::size_t k = 0; k < 3; ++k) r.held_level[k] = level[k];
  // Forces the first frame to open a span, so a run has at least one, starting at 0.
  bool stale = true;
  r.spans = 0;

  // The control side first, frame by frame in the old order (the noise and
  // drift draws share one generator); it stops at the frame that ends the
  // voice.
  std::size_t m = n;
  bool ended = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (lfo_on) {
      if (lfo_countdown == 0) {
        lfo_tick(p);
        // The tick's own frame plus seven countdown frames make the eight that the ramps are built
        // for.
        lfo_countdown = 7;
        stale = true;
      } else {
        --lfo_countdown;
      }
    }
    if (glide.advance()) {
      base_inc = static_cast<double>(note_hz(glide.current)) / sample_rate;
      stale = true;
    }
    if (drift_countdown == 0) {
      update_drift(p.drift);
      drift_countdown = 32;
      stale = true;
    }
    --drift_countdown;

    // The increments change only with the pitch, drift and LFO: worked out
    // again (by the same products) after any of these moved.
    if (stale) {
      stale = false;
      // A glide may open a new span on each frame, so the span arrays need room for one per frame
      // plus the closing bound.
      const std::size_t sp = r.spans++;
      r.start[sp] = i;
      for (std::size_t k = 0; k < 3; ++k) {
        const TriOscSet& o = p.osc[k];
        double inc_down = base_inc * o.ratio_down * drift_ratio[k];
        double inc_up = base_inc * o.ratio_up * drift_ratio[k];
        if (lfo_on) {
          inc_down *= pitch_ratio * detune_down;
          inc_up *= pitch_ratio * detune_up;
        }
        r.inc_down[k][sp] = inc_down;
        r.inc_up[k][sp] = inc_up;
        // The waveform's step width is held to half a cycle, while the phase moves by the full
        // increment. NaN is replaced first, since std::min would return it here.
        r.dt_down[k][sp] = limit_dt(std::isnan(inc_down) ? 0.5 : std::min(inc_down, 0.5));
        r.dt_up[k][sp] = limit_dt(std::isnan(inc_up) ? 0.5 : std::min(inc_up, 0.5));
      }
    }
    if (!settled) {
      for (std::size_t k = 0; k < 3; ++k) {
        if (level[k] != level_target[k]) smooth_toward(level[k], level_target[k], level_coef);
        float lv = level[k];
        if (k < 2 && lfo_on) {
          // The mix ramp moves even for a level of zero, to stay in step with the LFO ticks.
          mixes[k]->current += mixes[k]->step;
          lv *= mixes[k]->current;
        }
        r.level[k][i] = lv;
      }
    }
    if (noise)
      for (std::size_t k = 0; k < 3; ++k)
        if ((settled ? r.held_level[k] : r.level[k][i]) > 0.0f && p.osc[k].shape == 5) {
          // Two draws per frame for each audible noise oscillator. An oscillator at level zero
          // draws nothing, so it doesn't shift the sequence for the others.
          r.noise_down[k][i] = 2.0f * xorshift_unit(draw()) - 1.0f;
          r.noise_up[k][i] = 2.0f * xorshift_unit(draw()) - 1.0f;
        }

    // Advanced on each frame to keep its timing, though its value is used on one frame in eight.
    const float fe = filter_env.next(p.filter_env);
    r.design[i] = filter_countdown == 0;
    if (filter_countdown == 0) {
      smooth_over_by(cutoff, cutoff_target, cutoff_decay8);
      smooth_over_by(resonance, resonance_target, resonance_decay8);
      // Key tracking counts octaves from note 60: at full tracking, note 72 adds one. It uses the
      // gliding pitch, so the filter follows a slide.
      float oct = env_depth * fe + p.key_track * (glide.current - 60.0f) / 12.0f;
      if (lfo_on) oct += cutoff_octaves;
      oct = std::clamp(oct, -12.0f, 12.0f);
      // The power, the prewarping and the damping are each kept with the input they came from and
      // worked out again when it changes, which saves most of the cost on a steady note.
      if (oct != octave_of) {
        octave_of = oct;
        octave_factor = std::exp2(oct);
      }
      // At 48000 the ceiling is 21600: a cutoff of 8000 raised by two octaves would be 32000 and
      // is held there, below half the sample rate.
      const float fc = std::clamp(cutoff * octave_factor, 20.0f, max_cutoff);
      if (fc != prewarp_of) {
        prewarp_of = fc;
        prewarped = prewarp(fc, sample_rate);
      }
      if (resonance != damping_of) {
        damping_of = resonance;
        damping = resonance_damping(resonance);
      }
      r.prewarped[i] = prewarped;
      r.damping[i] = damping;
      filter_countdown = 7;
    } else {
      --filter_countdown;
    }

    float a = amp_env.next(p.amp_env) * vel_gain * 0.5f;
    float gl = pan_left, gr = pan_right;
    if (lfo_on) {
      amp_mod.current += amp_mod.step;
      pan_left_mod.current += pan_left_mod.step;
      pan_right_mod.current += pan_right_mod.step;
      a *= amp_mod.current;
      gl = pan_left_mod.current;
      gr = pan_right_mod.current;
    }
    if (attack_ramp < 1.0f) {
      attack_ramp = std::min(attack_ramp + ramp_step, 1.0f);
      a *= attack_ramp;
    }
    // The flag is acted on at the end of the frame, so the frame that ends the voice still gets
    // its gains and is heard.
    bool done = amp_env.idle();
    if (fading) {
      fade_gain -= fade_step;
      if (fade_gain <= 0.0f) {
        fade_gain = 0.0f;
        done = true;
      }
      a *= fade_gain;
    }
    r.amp[i] = a;
    r.gain_left[i] = gl;
    r.gain_right[i] = gr;
    // Outside the LFO test on purpose: an LFO turned up in mid-note then stands where it would
    // have been had it run since the start.
    lfo_phase[0] += p.lfo[0].inc;
    lfo_phase[1] += p.lfo[1].inc;
    ++block_pos;
    // Stops at the largest value, as wrapping to 0 would start the LFO fade-in over.
    if (age != 0xffffffffu) ++age;
    if (done) {
      m = i + 1;
      ended = true;
      break;
    }
  }

  // Closes the last span, at the frame count the voice really reached.
  r.start[r.spans] = m;

  // The oscillators, one at a time over the run, summed per frame in the
  // old order.
  F2 sum[kRun];
  std::fill_n(sum, m, F2{0.0f, 0.0f});
  for (std::size_t k = 0; k < 3; ++k) {
    const TriOscSet& o = p.osc[k];
    double& pd = phase[2 * k];
    double& pu = phase[2 * k + 1];
    switch (o.shape) {
      case 0:
        osc_run<0>(o, pd, pu, r, k, m, sum);
        break;
      case 1:
        osc_run<1>(o, pd, pu, r, k, m, sum);
        break;
      case 2:
        osc_run<2>(o, pd, pu, r, k, m, sum);
        break;
      case 3:
        osc_run<3>(o, pd, pu, r, k, m, sum);
        break;
      case 4:
        osc_run<4>(o, pd, pu, r, k, m, sum);
        break;
      default:
        osc_run<5>(o, pd, pu, r, k, m, sum);
        break;
    }
  }

  // Filter and output.
  for (std::size_t i = 0; i < m; ++i) {
    // One design serves both channels, which keeps their coefficients identical. The filters
    // themselves keep separate states.
    if (r.design[i]) {
      filter_l.design(r.prewarped[i], r.damping[i]);
      filter_r.copy_coefficients(filter_l);
    }
    double fl, fr;
    tick_pair(filter_l, filter_r, sum[i][0], sum[i][1], p.filter_type, true, fl, fr);
    const float yl = static_cast<float>(fl);
    const float yr = static_cast<float>(fr);
    left[i] += r.gain_left[i] * (r.amp[i] * yl);
    right[i] += r.gain_right[i] * (r.amp[i] * yr);
  }
  // The voice is killed after its frames have been mixed, as the passes above still need its
  // phases and filters.
  if (ended) {
    kill();
    return false;
  }
  return true;
}

// ---- instrument ----

std::vector<TriVoice> TriOsc::make_voices(float sr) {
  std::vector<TriVoice> v;
  v.reserve(pool_size(32));
  // Voices get seeds spaced apart, 12579, 20498 and so on, so that their drift and noise differ.
  // prepare() uses the same formula, which makes a prepared instrument start from the same random
  // state.
  for (std::uint32_t i = 0; i < pool_size(32); ++i) v.emplace_back(12579u + 7919u * i, sr);
  return v;
}

TriOsc::TriOsc(std::size_t max_block, float rate)
    : VoiceInstrument(make_voices(guard_rate(rate)), 32, param_specs(), max_block, guard_rate(rate)) {
  sample_rate = guard_rate(rate);
  // Different seeds let both LFOs use the same random shape without moving together. update()
  // leaves them alone, so they are set once here.
  patch.lfo[0].seed = 0x5EED0001u;
  patch.lfo[1].seed = 0xBDDA0002u;
  update();
  // The gain starts at its target instead of moving there in the first block.
  out.gain = out.target_gain;
}

void TriOsc::prepare(std::size_t max_block, float rate) {
  sample_rate = guard_rate(rate);
  reset_framework(max_block, sample_rate);
  for (std::uint32_t i = 0; i < voices.voices.size(); ++i) voices.voices[i] = TriVoice(12579u + 7919u * i, sample_rate);
  lfo_clock = {};
  // update() must run again because the LFO fade is stored in frames and depends on the rate.
  // Restoring the flag leaves pending parameter changes marked as they were.
  const bool dirty = bank.dirty;
  update();
  bank.dirty = dirty;
}

void TriOsc::update() {
  const auto& v = bank.value;
  const float s = v[18];
  // The two copies sit 30 cents below and above at full detune, 3 cents at 0.1.
  const double down = std::exp2(-30.0 * s / 1200.0), up = std::exp2(30.0 * s / 1200.0);
  // Without detune the copies coincide and add up in amplitude, so each gets 0.5. Once spread
  // apart they add more like power, and from a detune of 0.2 on each gets 0.707.
  const float g = 0.5f + 0.207f * std::min(5.0f * s, 1.0f);
  const float spread = 0.8f * s;
  // Shifts the upper copy's start by up to 0.37 of a cycle, reached at a detune of 0.1; at zero
  // the two start together.
  const double offset = 0.37f * std::min(10.0f * s, 1.0f);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t b = 6 * k;
    TriOscSet& o = patch.osc[k];
    o.shape = static_cast<std::uint8_t>(option_index(v[b], 5));
    o.level = v[b + 3];
    // Coarse is in semitones and fine in cents: -12 and 0 give 0.5, an octave down.
    const double base = std::exp2((v[b + 2] / 100.0 + v[b + 1]) / 12.0);
    o.ratio_down = down * base;
    o.ratio_up = up * base;
    const float pan = v[b + 4];
    // The lower copy moves left and the upper one right by the same amount, up to the edges of the
    // pan range.
    const PanGains pd = pan_gains(std::clamp(pan - spread, -1.0f, 1.0f));
    const PanGains pu = pan_gains(std::clamp(pan + spread, -1.0f, 1.0f));
    o.gain_left = {pd.left * g, pu.left * g};
    o.gain_right = {pd.right * g, pu.right * g};
    const double ph = v[b + 5];
    const double upph = offset + ph;
    o.start_phase = {ph, upph - std::floor(upph)};
  }
  for (std::size_t l = 0; l < 2; ++l) {
    const std::size_t b = 35 + 8 * l;
    TriLfo& L = patch.lfo[l];
    L.shape = option_index(v[b], 6);
    L.dest = option_index(v[b + 1], 5);
    L.amount = v[b + 2];
    L.retrig = v[b + 6] >= 0.5f;
    L.fade_frames = v[b + 7] * 0.001f * sample_rate;
    // The wide limit plus the later cap at 18 keeps the table lookup in range. Indices above 14
    // are the bar lengths.
    const std::size_t d = option_index(v[b + 5], 1000);
    lfo_timing[l].division_beats = kDivisionBeats[std::min<std::size_t>(d, 18)];
    lfo_timing[l].rate_hz = v[b + 4];
    lfo_timing[l].sync = v[b + 3] >= 0.5f;
    lfo_timing[l].bar_division = d > 14;
  }
  patch.drift = v[19];
  patch.amp_env = {v[21], v[22], v[23], v[24], v[25]};
  patch.filter_env = {v[30], 0.0f, v[31], v[32], v[33]};
  patch.filter_type = option_index(v[26], 3);
  patch.cutoff = v[27];
  patch.resonance = v[28];
  patch.filter_env_amount = v[29];
  patch.key_track = v[34];
  set_gain_db(v[20]);
}

void TriOsc::begin_block(const ProcessCtx& ctx, std::size_t n) {
  // A tempo below 1 or not finite falls back to 120, which keeps the divisions by bpm below away
  // from zero.
  const double bpm = (std::isfinite(ctx.bpm) && ctx.bpm >= 1.0) ? std::min(ctx.bpm, 999.0) : 120.0;
  const double beats_per_frame = bpm / 60.0 / sample_rate;
  const double pos = ctx.beat;
  const bool playing = std::isfinite(pos) && ctx.playing;
  const bool bar_ok = std::isfinite(ctx.bar_beats) && ctx.bar_beats > 0.0;
  for (std::size_t l = 0; l < 2; ++l) {
    const LfoTiming& t = lfo_timing[l];
    LfoClock& c = lfo_clock[l];
    // Bar divisions are listed for bars of four beats and rescaled here: "2 bars" is 8 in the
    // table, and 3 beats to the bar give 3 * 8 / 4 = 6.
    const double cycle = (bar_ok && t.bar_division) ? ctx.bar_beats * t.division_beats / 4.0 : t.division_beats;
    const double inc = t.sync ? beats_per_frame / cycle : static_cast<double>(t.rate_hz) / sample_rate;
    double phase;
    // A synced LFO takes its phase from the song position. A free one carries on if the song
    // stands where the last block predicted, so rate changes don't make it jump; after a start or
    // a move it is placed by song time, so a passage sounds the same each time.
    if (playing) {
      if (t.sync)
        phase = pos / cycle;
      else if (c.has_expected && std::fabs(pos - c.expected_pos) <= 0.001)
        phase = c.carry_phase;
      else
        phase = (std::isfinite(ctx.seconds) ? ctx.seconds : pos * 60.0 / bpm) * t.rate_hz;
      c.expected_pos = pos + beats_per_frame * static_cast<double>(n);
      c.has_expected = true;
    } else {
      phase = c.carry_phase;
      // Forgotten while stopped, so the next start places the free LFO by song time again.
      c.has_expected = false;
    }
    if (!std::isfinite(phase)) phase = 0.0;
    patch.lfo[l].inc = inc;
    patch.lfo[l].phase = phase;
    // Zero marks an unsynced LFO; TriVoice::start() tests for it before counting in beats.
    patch.lfo[l].per_beat = t.sync ? 1.0 / cycle : 0.0;
  }
}

void TriOsc::after_chunk(std::size_t chunk) {
  // Moves the patch's phase past the frames just rendered, ready for the next chunk.
  for (auto& L : patch.lfo) L.phase += L.inc * static_cast<double>(chunk);
}

void TriOsc::end_block() {
  // Must follow the last after_chunk() of the block, since begin_block() takes this phase as the
  // point to go on from.
  for (std::size_t l = 0; l < 2; ++l) lfo_clock[l].carry_phase = patch.lfo[l].phase;
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<TriOsc>(max_block, sample_rate);
}

}  // namespace dsp::instruments::triosc
