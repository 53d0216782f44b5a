/*
 * Plays mapped sample sets: note calls are checked and queued, and process() orders the queue by
 * offset, cuts the block into short segments at those offsets and applies each event just before
 * the segment it starts. A note-on picks regions through match(), silences groups through
 * stop_groups() and asks for a voice per region; render_segment() mixes the voices, then runs
 * tone, width and gain and adds the result to the output. Parameters reach the sound through
 * settle(), which has to run before anything that depends on them. Voices refer into the current
 * set, so replacing the set kills them beforehand.
 */
#include "dsp/instruments/multisampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/blocks/shared.h"
#include "dsp/instruments/voice.h"

namespace dsp::instruments::multisampler {
namespace {

using blocks::shared::guard_rate;

// update() reads these rows by position, val[0] to val[9], so the order here is part of the
// parameter interface.
constexpr SpecRow kSpecs[kParams] = {
    {"gain", "Gain", -24.0f, 12.0f, 0.0f, "dB", "linear", 0.0f, "Output"},
    {"attack", "Attack", 0.0f, 2000.0f, 0.0f, "ms", "linear", 0.0f, "Envelope"},
    {"release", "Release", 0.0f, 4.0f, 1.0f, "%", "linear", 0.0f, "Envelope"},
    {"velSens", "Velocity sensitivity", 0.0f, 1.0f, 1.0f, "%", "linear", 0.0f, "Playback"},
    {"tone", "Tone", 200.0f, 20000.0f, 20000.0f, "Hz", "log", 0.0f, "Output"},
    {"tune", "Tune", -24.0f, 24.0f, 0.0f, "st", "linear", 1.0f, "Playback"},
    {"fine", "Fine", -100.0f, 100.0f, 0.0f, "ct", "linear", 0.0f, "Playback"},
    {"releaseSamples", "Release samples", 0.0f, 1.0f, 1.0f, "%", "linear", 0.0f, "Playback"},
    {"width", "Width", 0.0f, 1.0f, 1.0f, "%", "linear", 0.0f, "Output"},
    {"roundRobin", "Round robin", 0.0f, 1.0f, 1.0f, "", "linear", 1.0f, "Playback"},
};

constexpr float kToneOff = 19900.0f;

// Per-sample step of a linear fade over `seconds`.
float fade_step(float rate, float seconds) { return 1.0f / std::max(rate * seconds, 1.0f); }

}  // namespace

std::vector<ParamSpec> param_specs() {
  auto specs = build_specs(kSpecs);
  set_options(specs, "roundRobin", {"Off", "On"});
  return specs;
}

Multisampler::Multisampler(float sample_rate)
    : sample_rate_(guard_rate(sample_rate)), bank_(param_specs()), kernels_(&kernel::bank()) {
  events_.reserve(kQueueCapacity);
  gain_ = {1.0f, 1.0f, 1.0f};
  tone_ = {20000.0f, 20000.0f, 1.0f};
  tune_ = {0.0f, 0.0f, 1.0f};
  width_ = {1.0f, 1.0f, 1.0f};
  prepare(0, sample_rate_);
}

// Drops sounding voices, queued events and held-key counts, because voice ratios, delays and fade
// steps were worked out for the old rate. The smoothers are not moved here: snap_ makes the next
// settle() set them to their targets, after any pending parameter change has been taken in.
void Multisampler::prepare(std::size_t, float sample_rate) {
  sample_rate_ = guard_rate(sample_rate);
  for (auto& v : voices_) {
    v.kill();
    v.env.sample_rate = sample_rate_;
  }
  events_.clear();
  held_.fill(0);
  gain_.coef = one_pole_coef(sample_rate_ * 0.015f);
  tone_.coef = one_pole_coef(sample_rate_ * 0.020f);
  tune_.coef = one_pole_coef(sample_rate_ * 0.010f);
  width_.coef = one_pole_coef(sample_rate_ * 0.020f);
  snap_ = true;
}

void Multisampler::set_sample(std::shared_ptr<const SampleData> sample) {
  if (sample && sample->frames() > 0 && std::isfinite(sample->sample_rate) && sample->sample_rate > 0.0f)
    set_multisample(std::make_shared<const set::MultiSampleSet>(set::MultiSampleSet::from_sample_data("sample", *sample)));
  else
    set_multisample(nullptr);
}

void Multisampler::set_multisample(std::shared_ptr<const set::MultiSampleSet> s) {
  // Voices go first: they keep a sample index, and possibly a loop copy, that belong to the set
  // being replaced.
  for (auto& v : voices_) v.kill();
  events_.clear();
  held_.fill(0);
  rr_counters_.assign(s ? s->regions.size() : 0, 0);
  cuts_ = s && std::any_of(s->regions.begin(), s->regions.end(), [](const set::Region& r) { return r.off_by != 0; });
  set_ = std::move(s);
}

void Multisampler::set_voice_mode(bool mono, float) { mono_ = mono; }

// A full queue drops the newest event. seq records the order of arrival, which process() needs
// because std::sort does not keep equal offsets in order.
void Multisampler::queue(const Event& e) {
  if (events_.size() >= kQueueCapacity) return;
  Event copy = e;
  copy.seq = ++seq_;
  events_.push_back(copy);
}

// Bad input is settled here so the later stages can rely on ranges: a NaN pitch becomes the key's
// own, a NaN velocity 0, a NaN pan the centre. skip and held carry how far into the note playing
// begins and how long the note lasts; apply_on compares them to see whether the note-off has
// already passed.
void Multisampler::note_on(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity) {
  Event e;
  e.kind = 0;
  e.note = std::min<std::uint8_t>(note, 127);
  e.pitch = std::isfinite(pitch) ? std::clamp(pitch, -24.0f, 160.0f) : static_cast<float>(e.note);
  e.velocity = std::isfinite(velocity) ? std::clamp(velocity, 0.0f, 1.0f) : 0.0f;
  e.pan = std::isfinite(meta.pan) ? std::clamp(meta.pan, -1.0f, 1.0f) : 0.0f;
  e.offset = offset;
  e.skip = start_frames(meta, sample_rate_);
  e.held = held_frames(meta, sample_rate_);
  e.tag = meta.gain_tag;
  queue(e);
}

void Multisampler::note_off(std::size_t offset, std::uint8_t note) { note_off_tagged(offset, note, 0); }

void Multisampler::note_off_tagged(std::size_t offset, std::uint8_t note, std::uint32_t tag) {
  Event e;
  e.kind = 1;
  e.note = note;
  e.offset = offset;
  e.tag = tag;
  queue(e);
}

// A stop differs from a note-off in that it reaches released and one-shot voices too and starts no
// release samples; hard cuts at once instead of fading over 2 ms.
void Multisampler::note_stop(std::size_t offset, std::uint8_t note, std::uint32_t tag, bool hard) {
  Event e;
  e.kind = 3;
  e.note = note;
  e.offset = offset;
  e.tag = tag;
  e.hard = hard;
  queue(e);
}

void Multisampler::choke(std::size_t offset) {
  Event e;
  e.kind = 2;
  e.offset = offset;
  queue(e);
}

void Multisampler::clear_notes() {
  for (auto& v : voices_) v.kill();
  events_.clear();
  held_.fill(0);
}

void Multisampler::all_off() { clear_notes(); }

float Multisampler::activity() const { return std::isnan(peak_) ? 1.0f : std::min(peak_, 1.0f); }

// The longest of the key's regions past a note-off (every region's, at its
// lowest key, for a NaN pitch): a one-shot's sample at the note's speed,
// else its release, and a release sample after it.
double Multisampler::ring_seconds(float pitch) {
  const auto key = static_cast<std::uint8_t>(std::isfinite(pitch) ? std::clamp(std::lround(pitch), 0L, 127L) : 0);
  return key_ring_seconds(key, pitch);
}

// A key's regions are its own whatever pitch the note plays at.
double Multisampler::key_ring_seconds(std::uint8_t note, float pitch) {
  settle();
  if (!set_ || std::isinf(pitch)) return 0.0;
  const set::MultiSampleSet& s = *set_;
  const bool any = std::isnan(pitch);
  auto seconds = [&](const set::Region& r) {
    const set::MsSample& smp = s.samples[r.sample];
    const float p = any ? static_cast<float>(r.lokey) : pitch;
    // Uses the tuning's target, not its gliding value. With root 60, full key tracking and no
    // tuning, pitch 72 reads 88200 frames of a 44.1 kHz sample at 88200 per second, so it lasts 1
    // second.
    const double semis = static_cast<double>((p - r.root) * r.keytrack + r.tune + tune_.target);
    const double rate = std::exp2(semis / 12.0) * static_cast<double>(smp.sample_rate);
    return rate > 0.0 ? static_cast<double>(smp.frames) / rate : 0.0;
  };
  double ring = 0.0, release_sample = 0.0;
  const std::uint8_t key = std::min<std::uint8_t>(note, 127);
  for (std::size_t i = 0, n = any ? s.regions.size() : s.regions_for(key).size(); i < n; ++i) {
    const set::Region& r = s.regions[any ? i : s.regions_for(key)[i]];
    if (r.trigger == 1)
      release_sample = std::max(release_sample, seconds(r));
    else if (r.loop_mode == 1)
      ring = std::max(ring, seconds(r));
    else
      ring = std::max(ring, static_cast<double>(std::max(r.release_ms * release_factor_, 5.0f)) * 0.001);
  }
  return std::max(ring, release_samples_ > 0.0f ? release_sample : 0.0);
}

namespace {

// Whether a region plays a note-on of `velocity` (0..1), by its layer alone.
bool in_layer(const set::Region& r, float velocity) {
  const float v = std::isfinite(velocity) ? std::clamp(velocity, 0.0f, 1.0f) : 0.0f;
  // The same rounding as match(): velocity 0.5 becomes 63.5 and so 64, and velocity 0 counts as 1,
  // so a layer starting at 1 still plays it.
  const float mv = std::max(std::round(v * 127.0f), 1.0f);
  return r.trigger == 0 && mv >= static_cast<float>(r.lovel) && mv <= static_cast<float>(r.hivel);
}

}  // namespace

// A note of key `by` silences one of key `note` where each region the note
// plays is in a group one of by's regions turns off; in mono, always.
bool Multisampler::cuts(std::uint8_t note, float velocity, std::uint8_t by, float by_velocity) {
  if (mono_) return true;
  if (!cuts_ || !set_) return false;
  const set::MultiSampleSet& s = *set_;
  bool any = false;
  for (const std::uint32_t i : s.regions_for(std::min<std::uint8_t>(note, 127))) {
    const set::Region& r = s.regions[i];
    if (!in_layer(r, velocity)) continue;
    if (r.off_by == 0) return false;
    const auto by_regions = s.regions_for(std::min<std::uint8_t>(by, 127));
    if (std::none_of(by_regions.begin(), by_regions.end(), [&](std::uint32_t j) {
          return s.regions[j].group == r.off_by && in_layer(s.regions[j], by_velocity);
        }))
      return false;
    any = true;
  }
  return any;
}

// Round robins and random layers take turns from the song's start.
bool Multisampler::follows_notes() {
  settle();
  // With round robin off, match() uses a random value of 0 and sequence position 1, so the choice
  // no longer depends on earlier notes.
  if (!set_ || !round_robin_) return false;
  return std::any_of(set_->regions.begin(), set_->regions.end(), [](const set::Region& r) {
    return r.seq_length >= 2 || r.lorand > 0.0f || r.hirand < 1.0f;
  });
}

// Counters and random state go back together, so the same notes played again from here pick the
// same regions.
void Multisampler::rewind_notes() {
  std::fill(rr_counters_.begin(), rr_counters_.end(), 0u);
  rng_ = kRngSeed;
}

// Calls match() just for its side effects, stepping the random state and the sequence counters as
// a note-on and its note-off would, without starting a voice. The results left in matches_ are
// overwritten by the next match.
void Multisampler::pass_note(std::uint8_t note, float velocity) {
  settle();
  if (!set_) return;
  const std::uint8_t key = std::min<std::uint8_t>(note, 127);
  const float v = std::isfinite(velocity) ? std::clamp(velocity, 0.0f, 1.0f) : 0.0f;
  match(key, 0, v);
  if (release_samples_ > 0.0f) match(key, 1, v);
}

bool Multisampler::is_active() const {
  if (!events_.empty()) return true;
  for (const auto& v : voices_)
    if (v.active) return true;
  return false;
}

void Multisampler::update() {
  const auto& val = bank_.value;
  // A non-finite value leaves the old target in place; once in a smoother, a NaN would stay there.
  const auto keep = [](float& target, float value) {
    if (std::isfinite(value)) target = value;
  };
  keep(gain_.target, std::pow(10.0f, val[0] / 20.0f));
  attack_ms_ = val[1];
  release_factor_ = val[2];
  vel_sens_ = val[3];
  keep(tone_.target, val[4]);
  keep(tune_.target, val[5] + val[6] / 100.0f);
  release_samples_ = val[7];
  keep(width_.target, val[8]);
  round_robin_ = val[9] >= 0.5f;
}

// Sets the speed but leaves fade_out alone. It would slow a faster fade already running, so
// callers skip voices that are fading; fade_within is the one to use where they may be.
void Multisampler::fade(Voice& v, float seconds) {
  v.fading = true;
  v.held = false;
  v.fade_out_step = fade_step(sample_rate_, seconds);
}

void Multisampler::fade_within(Voice& v, float seconds) {
  const float step = fade_step(sample_rate_, seconds);
  if (!(v.fading && v.fade_out_step > step)) v.fade_out_step = step;
  v.fading = true;
  v.held = false;
}

// A sustain loop (mode 3) stops looping here and plays on towards the sample's end, while a
// continuous loop keeps turning under the release. A voice still in its delay has no running
// envelope to release, so it is ended. The release time is worked out again because the Release
// setting may have moved since the voice started, with 5 ms as its floor.
void Multisampler::release_voice(Voice& v) {
  if (v.loop_sustain) {
    v.looping = false;
    v.loop_sustain = false;
  }
  if (v.delay == 0) {
    v.settings.release_ms = std::max(v.region_release_ms * release_factor_, 5.0f);
    v.env.release(v.settings.release_ms);
  } else {
    v.kill();
  }
}

// Fills matches_ with the regions that play this key, trigger and velocity, and returns how many.
// The random value is drawn once per call, before any region is tested, so the sequence advances
// by one step per call whatever matches. With round robin off it stays 0.
std::size_t Multisampler::match(std::uint8_t key, std::uint8_t trigger, float velocity) {
  const set::MultiSampleSet& s = *set_;
  const float vv = std::clamp(velocity * 127.0f, 0.0f, 127.0f);
  const float mv = std::max(std::round(vv), 1.0f);
  float r = 0.0f;
  if (round_robin_) {
    rng_ = blocks::shared::xorshift(rng_);
    r = blocks::shared::xorshift_unit(rng_);
  }
  std::size_t count = 0;
  for (const std::uint32_t idx : s.regions_for(key)) {
    const set::Region& g = s.regions[idx];
    if (g.trigger != trigger) continue;
    if (mv < static_cast<float>(g.lovel) || mv > static_cast<float>(g.hivel)) continue;
    if (!(g.lorand <= r && (r < g.hirand || g.hirand >= 1.0f))) continue;
    if (g.seq_length >= 2) {
      if (!round_robin_) {
        if (g.seq_position != 1) continue;
      } else {
        // The counter steps only after the velocity and random tests pass, so regions sharing
        // those ranges stay in step. With seq_length 3, counts 0, 1, 2, 3 select positions 1, 2,
        // 3, 1.
        const std::uint32_t c = rr_counters_[idx]++;
        if (c % g.seq_length + 1 != g.seq_position) continue;
      }
    }
    float xf = 1.0f;
    // Equal-power crossfade on the unrounded velocity. Where one layer fades in and another out
    // over 40 to 60, velocity 50 gives each √0.5, about 0.707, and the squares add up to 1.
    if (g.xfin_lo < g.xfin_hi) xf = std::sqrt(std::clamp((vv - g.xfin_lo) / (g.xfin_hi - g.xfin_lo), 0.0f, 1.0f));
    if (g.xfout_lo < g.xfout_hi)
      xf *= std::sqrt(std::clamp((g.xfout_hi - vv) / (g.xfout_hi - g.xfout_lo), 0.0f, 1.0f));
    if (!(xf > 0.0f)) continue;
    // Regions past kMaxMatches are dropped, but the loop goes on so their sequence counters still
    // advance.
    if (count < kMaxMatches) matches_[count++] = {idx, xf};
  }
  return count;
}

// Has to run before the matched regions start, or a group that turns itself off would silence the
// note just begun. Group 0 means no group. Voices with fast_off fade over 5 ms and the others take
// their region's release, one-shots included.
void Multisampler::stop_groups(std::size_t matches) {
  for (std::size_t m = 0; m < matches; ++m) {
    const std::int64_t group = set_->regions[matches_[m].region].group;
    if (group == 0) continue;
    for (auto& v : voices_) {
      if (!v.active || v.fading || v.off_by != group) continue;
      if (v.fast_off) {
        fade(v, 0.005f);
      } else {
        v.held = false;
        v.one_shot = false;
        release_voice(v);
      }
    }
  }
}

void Multisampler::start_voice(const set::Region& r, float pitch, float velocity, float pan, float xf_gain,
                               float extra, bool release, bool fade_in, std::uint8_t note, std::uint64_t note_id,
                               std::uint32_t tag, std::uint64_t skip, std::uint64_t held) {
  const set::MultiSampleSet& s = *set_;
  if (r.sample >= s.samples.size()) return;
  const set::MsSample& smp = s.samples[r.sample];
  if (smp.frames == 0 || !(smp.sample_rate > 0.0f)) return;

  // Steal: past 112 sounding voices the oldest released (else oldest) fades.
  std::size_t sounding = 0;
  std::size_t victim = kVoices;
  for (std::size_t i = 0; i < kVoices; ++i) {
    const Voice& v = voices_[i];
    if (!v.active || v.fading) continue;
    ++sounding;
    if (victim == kVoices) {
      victim = i;
    } else {
      const Voice& w = voices_[victim];
      if (v.held != w.held ? !v.held : v.stamp < w.stamp) victim = i;
    }
  }
  if (sounding >= kMaxSounding && victim < kVoices) fade(voices_[victim], 0.005f);

  std::size_t slot = kVoices;
  for (std::size_t i = 0; i < kVoices; ++i)
    if (!voices_[i].active) {
      slot = i;
      break;
    }
  // With no free slot the oldest voice is cut outright, fading ones included.
  if (slot == kVoices) {
    slot = 0;
    for (std::size_t i = 1; i < kVoices; ++i)
      if (voices_[i].stamp < voices_[slot].stamp) slot = i;
  }
  Voice& v = voices_[slot];
  v.kill();
  v.active = true;
  v.stamp = ++stamp_counter_;
  v.note_id = note_id;
  v.tag = tag;
  v.note = note;
  v.sample = r.sample;
  v.off_by = r.off_by;
  v.fast_off = r.off_mode == 0;

  // Key tracking scales the distance from the root, but a pitch off the key counts in full: note
  // 62 at pitch 62.5 with root 60 gives 0.5 + 2 = 2.5 semitones at full tracking and 0.5 at none.
  const double semis = static_cast<double>(pitch - static_cast<float>(note)) +
                       static_cast<double>((static_cast<float>(note) - r.root) * r.keytrack) + r.tune;
  v.ratio = std::exp2(semis / 12.0) * static_cast<double>(smp.sample_rate) / static_cast<double>(sample_rate_);

  const float depth = std::clamp(r.veltrack * vel_sens_, -1.0f, 1.0f);
  const float v2 = velocity * velocity;
  // For velocity 0.5, v2 is 0.25: depth 1 gives gain 0.25, depth 0.5 gives 0.625 and depth -1,
  // where soft notes are louder, gives 0.75.
  const float vel_gain = depth >= 0.0f ? 1.0f - (1.0f - v2) * depth : 1.0f + v2 * depth;
  v.amplitude = extra * xf_gain * r.gain * vel_gain;
  if (!std::isfinite(v.amplitude)) v.amplitude = 0.0f;
  const PanGains pg = pan_gains(pan + r.pan);
  v.pan_left = pg.left;
  v.pan_right = pg.right;

  v.held = !release;
  v.frames = static_cast<double>(smp.frames);
  v.loop_start = static_cast<double>(r.loop_start);
  v.loop_end = static_cast<double>(r.loop_end);
  if (release) {
    v.one_shot = true;
    v.looping = false;
    v.loop_sustain = false;
  } else {
    v.one_shot = r.loop_mode == 1;
    v.looping = (r.loop_mode == 2 || r.loop_mode == 3) && r.loop_end > r.loop_start + 1;
    v.loop_sustain = v.looping && r.loop_mode == 3;
  }
  v.loop_copy = v.looping ? smp.loop_copy(r.loop_start, r.loop_end) : nullptr;
  v.wrapped = false;
  v.position = 0.0;

  v.settings.attack_ms = r.attack_ms + attack_ms_;
  v.settings.hold_ms = r.hold_ms;
  v.settings.decay_ms = std::max(r.decay_ms, 1.0f);
  v.settings.sustain = r.sustain;
  v.region_release_ms = r.release_ms;
  v.settings.release_ms = std::max(r.release_ms * release_factor_, 5.0f);
  v.env.reset();
  v.env.sample_rate = sample_rate_;

  const double delay = static_cast<double>(sample_rate_) * static_cast<double>(r.delay_ms) / 1000.0;
  // Converting a double beyond the 32-bit range would be undefined, so long delays are capped.
  // With no delay the envelope starts now; otherwise render_voice triggers it when the count runs
  // out.
  v.delay = delay >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(delay);
  if (v.delay == 0) v.env.trigger(v.settings);

  v.fade_out = 1.0f;
  v.fading = false;
  if (fade_in) {
    v.fade_in = 0.0f;
    v.fade_in_step = fade_step(sample_rate_, 0.002f);
  } else {
    v.fade_in = 1.0f;
    v.fade_in_step = 0.0f;
  }
  const double f = static_cast<double>(std::max<std::uint64_t>(smp.fade, 1));
  // The last f frames fade to zero so the sample's end does not click: 48000 frames with a fade of
  // 480 begin it at 47520. The minimum of 1 keeps the division defined.
  v.tail_start = std::max(v.frames - f, 0.0);
  v.inv_tail = static_cast<float>(1.0 / f);
  // Met part-way, the voice starts where the note stands there, over a
  // short ramp, or not at all once it has ended.
  if (skip > 0) {
    if (!skip_voice(v, skip, held)) {
      v.kill();
      return;
    }
    v.fade_in = 0.0f;
    v.fade_in_step = fade_step(sample_rate_, 0.002f);
  }
}

// Moves a new voice to where it would stand after `frames` frames, and returns false if it has
// ended by then. Both counts run from the note's start; the envelope gets them with the delay
// taken off.
bool Multisampler::skip_voice(Voice& v, std::uint64_t frames, std::uint64_t held) {
  // Let go before here, the voice goes on released (a one-shot plays on).
  if (frames > held) v.held = false;
  if (v.one_shot) held = std::numeric_limits<std::uint64_t>::max();
  // The read position moves through the delay as render moves it.
  const double rate = v.ratio * static_cast<double>(std::exp2(tune_.current / 12.0f));
  // Folds a position past the loop's end back into the loop and marks the voice as wrapped, which
  // lets render_voice use the loop copy near the loop's start.
  auto fold = [&](double p) {
    if (!(v.looping && v.loop_end > v.loop_start && p >= v.loop_end)) return p;
    v.wrapped = true;
    return v.loop_start + std::fmod(p - v.loop_start, v.loop_end - v.loop_start);
  };
  double p = 0.0;
  if (v.loop_sustain && frames > held) {
    // A sustain loop let go plays on from where its note-off left it.
    p = fold(static_cast<double>(held) * rate) + static_cast<double>(frames - held) * rate;
    // With a loop of 400 to 600 at speed 1, held for 1000 frames and met at 1100: the note-off
    // falls at 400, and 100 frames on the voice is at 500, now heading for the sample's end.
    v.looping = v.loop_sustain = false;
    if (p >= v.frames) return false;
  } else {
    p = fold(static_cast<double>(frames) * rate);
    if (!v.looping && p >= v.frames) return false;
  }
  v.position = p;
  if (v.delay > 0) {
    if (frames < v.delay) {
      v.delay -= static_cast<std::uint32_t>(frames);
      return true;
    }
    frames -= v.delay;
    held = held > v.delay ? held - v.delay : 0;
    v.delay = 0;
    v.env.trigger(v.settings);
  }
  v.env.skip(v.settings, frames, held);
  return !v.env.idle();
}

// Records the key's velocity, pitch and start time before anything can return early, because a
// later note-off uses them for its release samples. In mono, sounding voices fade over 2 ms and
// the new ones fade in as long, giving a short crossfade.
void Multisampler::apply_on(const Event& e) {
  const std::uint8_t key = std::min<std::uint8_t>(e.note, 127);
  // A note met part-way after its note-off has no note-off to come.
  const bool let_go = e.skip > e.held;
  if (held_[key] < 65535 && !let_go) ++held_[key];
  last_velocity_[key] = e.velocity;
  last_pitch_[key] = e.pitch;
  note_time_[key] = clock_;
  const std::uint64_t id = ++note_id_counter_;

  bool faded = false;
  if (mono_)
    for (auto& v : voices_)
      if (v.active && !v.fading) {
        fade(v, 0.002f);
        faded = true;
      }
  if (!set_) return;
  const std::size_t n = match(key, 0, e.velocity);
  stop_groups(n);
  for (std::size_t m = 0; m < n; ++m)
    start_voice(set_->regions[matches_[m].region], e.pitch, e.velocity, e.pan, matches_[m].gain, 1.0f, false, faded,
                key, id, e.tag, e.skip, e.held);
  // Let go before here, its release samples ring on from the note-off.
  if (let_go && release_samples_ > 0.0f) start_release(key, e.pitch, e.velocity, e.tag, e.held, e.skip - e.held);
}

// Velocity and pitch are those of the note-on. rt_decay is in decibels per second held: 6 dB/s
// after 2 seconds is -12 dB, a gain of about 0.25. since is how long ago the note-off was, and
// start_voice skips that far into the sample.
void Multisampler::start_release(std::uint8_t key, float pitch, float velocity, std::uint32_t tag,
                                 std::uint64_t held, std::uint64_t since) {
  const std::size_t n = match(key, 1, velocity);
  stop_groups(n);
  const std::uint64_t id = ++note_id_counter_;
  const double held_seconds = static_cast<double>(held) / static_cast<double>(sample_rate_);
  for (std::size_t m = 0; m < n; ++m) {
    const set::Region& r = set_->regions[matches_[m].region];
    const float extra =
        release_samples_ * static_cast<float>(std::pow(10.0, -static_cast<double>(r.rt_decay) * held_seconds / 20.0));
    start_voice(r, pitch, velocity, 0.0f, matches_[m].gain, extra, true, false, key, id, tag, since);
  }
}

// Layers of one note share a note_id, so the lowest id held on the key is found first and then its
// voices are released together; with the same key struck twice, the first note goes first. Tag 0
// matches any tag. One-shots lose their held mark but play on.
void Multisampler::apply_off(std::uint8_t note, std::uint32_t tag) {
  const std::uint8_t key = std::min<std::uint8_t>(note, 127);
  std::uint64_t oldest = 0;
  std::uint32_t released_tag = tag;
  bool found = false;
  for (const auto& v : voices_)
    if (v.active && v.held && v.note == key && (tag == 0 || v.tag == tag) && (!found || v.note_id < oldest)) {
      oldest = v.note_id;
      released_tag = v.tag;
      found = true;
    }
  if (found)
    for (auto& v : voices_) {
      if (!v.active || !v.held || v.note_id != oldest) continue;
      v.held = false;
      if (!v.one_shot) release_voice(v);
    }

  if (held_[key] > 0) --held_[key];
  if (!(release_samples_ > 0.0f) || !set_) return;
  // The release samples carry the tag of the note that was let go, so a later tagged stop reaches
  // them. Their level depends on the time since the key's latest note-on, in rendered frames.
  start_release(key, last_pitch_[key], last_velocity_[key], released_tag, clock_ - note_time_[key], 0);
}

void Multisampler::apply_stop(std::uint8_t note, std::uint32_t tag, bool hard) {
  const std::uint8_t key = std::min<std::uint8_t>(note, 127);
  bool held = false;
  for (auto& v : voices_) {
    if (!v.active || v.note != key || (tag != 0 && v.tag != tag)) continue;
    // Read before fade_within clears it: a tagged stop lowers the key's count only if one of its
    // voices was still held, since a released note has already been taken off.
    held = held || v.held;
    if (hard) v.kill();
    else fade_within(v, 0.002f);
  }
  if (tag == 0) held_[key] = 0;
  else if (held && held_[key] > 0) --held_[key];
}

void Multisampler::apply(const Event& e) {
  switch (e.kind) {
    case 0:
      apply_on(e);
      break;
    case 1:
      apply_off(e.note, e.tag);
      break;
    case 3:
      apply_stop(e.note, e.tag, e.hard);
      break;
    default:
      for (auto& v : voices_)
        if (v.active) fade_within(v, 0.002f);
      held_.fill(0);
      break;
  }
}

namespace {

// Σ w·x over taps that all lie inside the sample, for kFrames frames at once
// (independent sums overlap), weights blended from two kernel rows on the fly
// (kBlend) or taken from a. Each channel keeps four partial sums, one per tap
// index mod 4, added in tap order and combined as (s0 + s1) + (s2 + s3); taps
// past the last multiple of four go to s0.
//
// The samples enter as x·65536: a 16-bit value placed in the top half of a
// 32-bit lane needs no sign extension, and a left/right pair read as one lane
// splits by a shift and a mask. Scaling by a power of two commutes with every
// rounding here (no sum comes near overflow, no product near underflow), so
// the sums are exactly 65536 times the plain ones.
// 16-bit full scale from 65536 times the sample values: 2^-31.
constexpr float kScaledToUnit = 1.0f / 2147483648.0f;

// The caller guarantees that the taps of every frame lie inside the data; nothing is checked here.
// b is read only with kBlend and may be null otherwise. Mono leaves r at 0 and the caller copies
// l.
template <bool kStereo, bool kBlend, std::size_t kFrames>
void dot_scaled(const std::int16_t* const (&x)[kFrames], const float* const (&a)[kFrames],
                const float* const (&b)[kFrames], const float (&t)[kFrames], std::size_t taps, float (&l)[kFrames],
                float (&r)[kFrames]) {
  using V4 = float __attribute__((vector_size(16)));
  using V4i = std::int32_t __attribute__((vector_size(16)));
  using V8s = std::int16_t __attribute__((vector_size(16)));
  V4 sl[kFrames], sr[kFrames];
  for (std::size_t f = 0; f < kFrames; ++f) sl[f] = sr[f] = V4{0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t k = 0;
  for (; k + 4 <= taps; k += 4) {
    for (std::size_t f = 0; f < kFrames; ++f) {
      V4 w;
      std::memcpy(&w, a[f] + k, sizeof w);
      if constexpr (kBlend) {
        V4 wb;
        std::memcpy(&wb, b[f] + k, sizeof wb);
        w += (wb - w) * t[f];
      }
      if constexpr (kStereo) {
        V4i pair;  // (left | right << 16) per frame
        std::memcpy(&pair, x[f] + 2 * k, sizeof pair);
        // With left 1 and right 2 a pair is 0x00020001: the shift gives 0x00010000, left × 65536,
        // and the mask below gives 0x00020000, right × 65536.
        sl[f] += w * __builtin_convertvector(pair << 16, V4);
        sr[f] += w * __builtin_convertvector(pair & static_cast<std::int32_t>(0xffff0000u), V4);
      } else {
        V8s xs = {};
        std::memcpy(&xs, x[f] + k, 4 * sizeof(std::int16_t));
        const V8s hi = __builtin_shufflevector(V8s{}, xs, 0, 8, 1, 9, 2, 10, 3, 11);
        sl[f] += w * __builtin_convertvector(reinterpret_cast<V4i>(hi), V4);
      }
    }
  }
  for (std::size_t f = 0; f < kFrames; ++f) {
    float l0 = sl[f][0], r0 = sr[f][0];
    for (std::size_t j = k; j < taps; ++j) {
      float w = a[f][j];
      if constexpr (kBlend) w += (b[f][j] - a[f][j]) * t[f];
      if constexpr (kStereo) {
        l0 += w * static_cast<float>(static_cast<std::int32_t>(x[f][2 * j]) * 65536);
        r0 += w * static_cast<float>(static_cast<std::int32_t>(x[f][2 * j + 1]) * 65536);
      } else {
        l0 += w * static_cast<float>(static_cast<std::int32_t>(x[f][j]) * 65536);
      }
    }
    l[f] = (l0 + sl[f][1]) + (sl[f][2] + sl[f][3]);
    r[f] = kStereo ? (r0 + sr[f][1]) + (sr[f][2] + sr[f][3]) : 0.0f;
  }
}

}  // namespace

// Works in two passes over a segment: the first moves the voice's state and stores a position and
// level per frame, the second reads the sample at those positions. Splitting them lets
// neighbouring reads be computed in pairs. The output is added to left and right.
void Multisampler::render_voice(Voice& v, float pitch_factor, float* left, float* right, std::size_t len) {
  const set::MultiSampleSet& s = *set_;
  if (v.sample >= s.samples.size()) {
    v.kill();
    return;
  }
  const set::MsSample& smp = s.samples[v.sample];
  const std::int16_t* data = smp.data.data();
  const std::int64_t frames = static_cast<std::int64_t>(smp.frames);
  const bool stereo = smp.channels == 2;
  // The pitch factor holds for the whole segment, and so does the kernel.
  const double ratio = v.ratio * static_cast<double>(pitch_factor);
  // The bank's bands reach two octaves up; past them the table's kernel,
  // which goes on widening, keeps the top above the output's Nyquist out.
  const bool banded = ratio > 1.0 && 12.0 * std::log2(ratio) <= static_cast<double>(kernel::kBands) + 1e-9;
  // Null when reading at or below the sample's own rate too; table_ then supplies the weights for
  // each read.
  const kernel::Band* band = banded ? &kernels_->band(kernel::band_for(ratio)) : nullptr;
  // The loop points and looping hold for the segment too (they change only
  // between segments).
  const bool wrap = v.looping && v.loop_end > v.loop_start;
  const std::int64_t ls = static_cast<std::int64_t>(v.loop_start);
  const std::int64_t le = static_cast<std::int64_t>(v.loop_end);

  // First pass: positions, envelope and levels; the reads do not feed them.
  double at[kSegment];
  bool after_wrap[kSegment];
  float level_of[kSegment];
  std::size_t count = len;
  bool ended = false;
  for (std::size_t i = 0; i < len; ++i) {
    at[i] = v.position;
    after_wrap[i] = v.wrapped;
    bool done = false;
    v.position += ratio;
    if (wrap && v.position >= v.loop_end) {
      const double span = v.loop_end - v.loop_start;
      // The remainder handles steps longer than the loop: with a loop of 100 to 200, position 455
      // becomes 155.
      double p = std::fmod(v.position - v.loop_start, span);
      if (p < 0.0) p += span;
      v.position = v.loop_start + p;
      v.wrapped = true;
    } else if (!v.looping && v.position >= v.frames) {
      done = true;
    }

    float level = 0.0f;
    if (v.delay > 0) {
      if (--v.delay == 0) {
        v.env.trigger(v.settings);
        if (!v.held && !v.one_shot) v.env.release(v.settings.release_ms);
      }
    } else {
      const float e = v.env.next(v.settings);
      if (v.env.idle()) done = true;
      level = e * v.amplitude;
      // The fade is judged where this frame reads, not where the next one
      // will: the last frame stays heard (a one-frame sample too).
      if (!v.looping && at[i] > v.tail_start)
        level *= std::clamp(static_cast<float>(v.frames - at[i]) * v.inv_tail, 0.0f, 1.0f);
    }
    if (v.fade_in < 1.0f) {
      v.fade_in = std::min(v.fade_in + v.fade_in_step, 1.0f);
      level *= v.fade_in;
    }
    if (v.fading) {
      v.fade_out -= v.fade_out_step;
      if (v.fade_out <= 0.0f) {
        v.fade_out = 0.0f;
        done = true;
      }
      level *= v.fade_out;
    }
    level_of[i] = level;
    if (done) {
      // The frame on which the voice ends is still rendered, hence i + 1.
      count = i + 1;
      ended = true;
      break;
    }
  }

  // Past 4x the voice reads the sample's octave copy that brings its ratio
  // to 4 or below, through that ratio's band, so its kernel is no wider
  // than at 4x. A looping voice does so only clear of the loop's ends,
  // where the copies know nothing of the fold.
  std::size_t level = 0;
  double level_ratio = ratio;
  // Ratio 10 halves to 5 and then 2.5, so level 2 is read at a quarter of the position, clear of
  // the loop's end by 80 × 4 = 320 frames. If the copies run out while the ratio is still too high
  // for a band, level 0 goes back to the sample itself.
  if (!banded && ratio > 4.0) {
    while (level_ratio > 4.0 && level < smp.octaves.size()) {
      level_ratio *= 0.5;
      ++level;
    }
    if (!(12.0 * std::log2(level_ratio) <= static_cast<double>(kernel::kBands) + 1e-9)) level = 0;
  }
  const set::MsSample::Octave* octave = level ? &smp.octaves[level - 1] : nullptr;
  const kernel::Band* octave_band = octave ? &kernels_->band(kernel::band_for(level_ratio)) : nullptr;
  const double octave_scale = std::ldexp(1.0, -static_cast<int>(level));
  const double octave_reach = std::ldexp(80.0, static_cast<int>(level));
  // Inside its loop the voice reads the loop's own copy, which wraps as the
  // loop does; on a first pass it waits until the read is clear of the
  // loop's start, whose taps before it are the sample's own then.
  const set::MsSample::Octave* loop_level = nullptr;
  const kernel::Band* loop_band = nullptr;
  double loop_scale = 1.0, loop_reach = 0.0;
  if (!banded && ratio > 4.0 && wrap && v.loop_copy) {
    const auto m0 = static_cast<std::size_t>(v.loop_end - v.loop_start);
    std::size_t k = 0;
    double r = ratio;
    while (r > 4.0 && k < v.loop_copy->levels.size()) {
      ++k;
      // Measured from the copy's real length rather than by halving, because a copy has a whole
      // number of frames and an odd loop does not halve exactly.
      r = ratio * static_cast<double>(blocks::sinc::loop_frames(m0, k)) / static_cast<double>(m0);
    }
    if (k > 0 && r <= 4.0) {
      loop_level = &v.loop_copy->levels[k - 1];
      loop_band = &kernels_->band(kernel::band_for(r));
      loop_scale = static_cast<double>(loop_level->frames) / static_cast<double>(m0);
      loop_reach = std::ldexp(80.0, static_cast<int>(k));
    }
  }
  // Where frame i reads: the sample, or a copy.
  struct Source {
    const std::int16_t* data;
    std::int64_t frames;
    const kernel::Band* band;
    double x;
    bool wrap;
  };
  // The loop's copy comes first, then an octave copy, then the sample. The copies report no wrap:
  // the loop copy's padding on both sides already holds what lies around the fold, and an octave
  // copy is chosen just where the fold is absent or out of reach.
  const auto source = [&](std::size_t i) {
    if (loop_level && at[i] >= v.loop_start && at[i] < v.loop_end &&
        (after_wrap[i] || ls == 0 || at[i] >= v.loop_start + loop_reach))
      return Source{loop_level->data.data(),
                    static_cast<std::int64_t>(loop_level->frames + 2 * blocks::sinc::kLoopPad), loop_band,
                    (at[i] - v.loop_start) * loop_scale + static_cast<double>(blocks::sinc::kLoopPad), false};
    if (octave && (!wrap || (at[i] >= octave_reach && at[i] + octave_reach <= v.loop_end)))
      return Source{octave->data.data(), static_cast<std::int64_t>(octave->frames), octave_band,
                    at[i] * octave_scale + static_cast<double>(blocks::sinc::kOctavePad), false};
    return Source{data, frames, band, at[i], wrap};
  };

  // Second pass: the reads, two frames at a time where both lie inside the
  // sample with a kernel band (independent sums overlap), else one by one.
  const auto inside = [&](const Source& src, std::int64_t first, std::size_t taps) {
    const std::int64_t last = first + static_cast<std::int64_t>(taps);
    return first >= 0 && last <= src.frames && (!src.wrap || last <= le);
  };
  std::array<float, blocks::sinc::kMaxWeights> sw;
  for (std::size_t i = 0; i < count;) {
    float acc_l = 0.0f, acc_r = 0.0f;
    const Source src = source(i);
    const Source next = i + 1 < count ? source(i + 1) : src;
    // Equal data pointers mean the same copy and so the same band, which is why src.band serves
    // both frames.
    if (src.band && i + 1 < count && next.data == src.data) {
      const float *a0, *b0, *a1, *b1;
      float t0, t1;
      const std::int64_t f0 = src.band->rows(src.x, a0, b0, t0);
      const std::int64_t f1 = src.band->rows(next.x, a1, b1, t1);
      if (inside(src, f0, src.band->taps) && inside(next, f1, src.band->taps)) {
        const std::int16_t* const x[2] = {src.data + (stereo ? 2 * f0 : f0), src.data + (stereo ? 2 * f1 : f1)};
        const float* const ra[2] = {a0, a1};
        const float* const rb[2] = {b0, b1};
        const float rt[2] = {t0, t1};
        float l[2], r[2];
        if (stereo)
          dot_scaled<true, true, 2>(x, ra, rb, rt, src.band->taps, l, r);
        else
          dot_scaled<false, true, 2>(x, ra, rb, rt, src.band->taps, l, r);
        frames_read_ += 2 * src.band->taps;
        for (std::size_t f = 0; f < 2; ++f) {
          l[f] *= kScaledToUnit;
          r[f] = stereo ? r[f] * kScaledToUnit : l[f];
          left[i + f] += l[f] * level_of[i + f] * v.pan_left;
          right[i + f] += r[f] * level_of[i + f] * v.pan_right;
        }
        i += 2;
        continue;
      }
    }
    std::int64_t first = 0;
    std::size_t taps = 0;
    const float* a = nullptr;
    const float* b = nullptr;
    float t = 0.0f;
    if (src.band) {
      first = src.band->rows(src.x, a, b, t);
      taps = src.band->taps;
    } else {
      const auto [f, n] = table_.weights(src.x, ratio, sw);
      first = f;
      taps = n;
      a = sw.data();
    }
    frames_read_ += taps;
    if (inside(src, first, taps)) {
      const std::int16_t* const x[1] = {src.data + (stereo ? 2 * first : first)};
      const float* const ra[1] = {a};
      const float* const rb[1] = {b};
      const float rt[1] = {t};
      float l[1], r[1];
      if (stereo && b)
        dot_scaled<true, true, 1>(x, ra, rb, rt, taps, l, r);
      else if (stereo)
        dot_scaled<true, false, 1>(x, ra, rb, rt, taps, l, r);
      else if (b)
        dot_scaled<false, true, 1>(x, ra, rb, rt, taps, l, r);
      else
        dot_scaled<false, false, 1>(x, ra, rb, rt, taps, l, r);
      acc_l = l[0] * kScaledToUnit;
      acc_r = stereo ? r[0] * kScaledToUnit : acc_l;
    } else {
      for (std::size_t k = 0; k < taps; ++k) {
        std::int64_t idx = first + static_cast<std::int64_t>(k);
        // A loop from the sample's first frame: what precedes it, once the
        // voice has wrapped, is the loop's end (as the sampler reads it).
        if (src.wrap && (idx >= le || idx < 0)) idx = ls + ((idx - ls) % (le - ls) + (le - ls)) % (le - ls);
        if (idx < 0 || idx >= src.frames) continue;
        const float w = b ? a[k] + (b[k] - a[k]) * t : a[k];
        if (stereo) {
          acc_l += w * static_cast<float>(src.data[2 * idx]);
          acc_r += w * static_cast<float>(src.data[2 * idx + 1]);
        } else {
          acc_l += w * static_cast<float>(src.data[idx]);
        }
      }
      // These samples were not scaled by 65536, so the factor is 2^-15 here and not kScaledToUnit.
      acc_l *= 1.0f / 32768.0f;
      acc_r = stereo ? acc_r * (1.0f / 32768.0f) : acc_l;
    }
    left[i] += acc_l * level_of[i] * v.pan_left;
    right[i] += acc_r * level_of[i] * v.pan_right;
    ++i;
  }
  // Left until after the reads, which still use the voice's loop points and pan.
  if (ended) v.kill();
}

void Multisampler::render_segment(StereoIo io, std::size_t from, std::size_t len) {
  // Tuning moves once per segment, as render_voice needs one ratio throughout; the step is scaled
  // to the segment's length so the glide's speed does not depend on how events cut the block.
  smooth_over(tune_.current, tune_.target, tune_.coef, static_cast<float>(len));
  const float pitch_factor = std::exp2(tune_.current / 12.0f);
  float mix_l[kSegment] = {};
  float mix_r[kSegment] = {};
  if (set_)
    for (auto& v : voices_)
      if (v.active) render_voice(v, pitch_factor, mix_l, mix_r, len);

  smooth_over(tone_.current, tone_.target, tone_.coef, static_cast<float>(len));
  // Open, the low-pass still runs on what sounds, unheard, so that turned
  // down it takes over from where the sound is rather than from rest.
  const bool heard = tone_.current < kToneOff;
  {
    const double g = prewarp(static_cast<double>(tone_.current), static_cast<double>(sample_rate_));
    const double k = 2.0;
    const double a1 = 1.0 / (1.0 + g * (g + k));
    const double a2 = g * a1;
    const double a3 = g * a2;
    float* ch[2] = {mix_l, mix_r};
    for (int c = 0; c < 2; ++c) {
      double& s1 = tone_s1_[c];
      double& s2 = tone_s2_[c];
      for (std::size_t i = 0; i < len; ++i) {
        const double hp = static_cast<double>(ch[c][i]) - s2;
        const double bp = a1 * s1 + a2 * hp;
        const double lp = s2 + a2 * s1 + a3 * hp;
        s1 = 2.0 * bp - s1;
        s2 = 2.0 * lp - s2;
        // Clearing tiny state keeps the filter from running on denormals through silence, and the
        // check after the loop stops one bad sample from staying in the feedback.
        if (std::fabs(s1) < 1e-30) s1 = 0.0;
        if (std::fabs(s2) < 1e-30) s2 = 0.0;
        if (heard) ch[c][i] = static_cast<float>(lp);
      }
      if (!std::isfinite(s1) || !std::isfinite(s2)) s1 = s2 = 0.0;
    }
  }

  for (std::size_t i = 0; i < len; ++i) {
    smooth_toward(width_.current, width_.target, width_.coef);
    smooth_toward(gain_.current, gain_.target, gain_.coef);
    const float mid = (mix_l[i] + mix_r[i]) * 0.5f;
    // Width scales the difference of the channels: left 1 and right 0 at width 0.5 give mid 0.5
    // and side 0.25, so 0.75 and 0.25; width 0 is mono.
    const float side = (mix_l[i] - mix_r[i]) * 0.5f * width_.current;
    float l = (mid + side) * gain_.current;
    float r = (mid - side) * gain_.current;
    if (!std::isfinite(l)) l = 0.0f;
    if (!std::isfinite(r)) r = 0.0f;
    io.left[from + i] += l;
    io.right[from + i] += r;
    peak_ = std::max(peak_, std::max(std::fabs(l), std::fabs(r)));
  }
  // The time base for note lengths; it has to advance after the segment so an event applied next
  // sees its own start time.
  clock_ += len;
}

void Multisampler::settle() {
  // Pending parameters are taken in before the snap, so that the snap lands on the new targets.
  if (bank_.dirty) {
    bank_.dirty = false;
    update();
  }
  if (snap_) {
    snap_ = false;
    gain_.current = gain_.target;
    tone_.current = tone_.target;
    tune_.current = tune_.target;
    width_.current = width_.target;
  }
}

// Moves the smoothers over frames that are not rendered, so a setting changed meanwhile has gone
// its way when rendering resumes.
void Multisampler::idle(std::size_t frames) {
  settle();
  if (frames == 0) return;
  for (Smooth* s : {&gain_, &tone_, &tune_, &width_})
    if (s->current != s->target) smooth_over(s->current, s->target, s->coef, static_cast<float>(frames));
}

void Multisampler::process(const ProcessCtx& ctx, StereoIo io) {
  settle();
  const std::size_t n = io.frames(ctx.frames);
  peak_ = 0.0f;
  if (n == 0) return;
  if (events_.size() >= 2)
    std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.seq < b.seq;
    });
  std::size_t applied = 0;
  std::size_t pos = 0;
  // Events due at pos are applied first, so the next one lies beyond pos and each segment has at
  // least one frame. An event at offset 10 ends the running segment at frame 10 and takes effect
  // from there.
  while (pos < n) {
    while (applied < events_.size() && events_[applied].offset <= pos) apply(events_[applied++]);
    std::size_t end = std::min(pos + kSegment, n);
    if (applied < events_.size()) end = std::min<std::size_t>(end, static_cast<std::size_t>(events_[applied].offset));
    render_segment(io, pos, end - pos);
    pos = end;
  }
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(applied));
  // Events beyond this block are kept and re-based: offset 700 after a block of 512 becomes 188 in
  // the next.
  for (auto& e : events_) e.offset = e.offset > n ? e.offset - n : 0;
}

std::unique_ptr<Instrument> make(std::size_t, float sample_rate) { return std::make_unique<Multisampler>(sample_rate); }

}  // namespace dsp::instruments::multisampler
