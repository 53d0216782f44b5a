/*
 * Plays a stretch of one sample per key: start() turns the note into a slice, works out its
 * bounds, speed and direction in sample frames, and render() walks that stretch until its edge,
 * the envelope or a fade ends the voice. Settings reach voices through shared_, which update()
 * fills from the parameter bank, and note_on() brings it up to date before a note is queued.
 * Voices hold frame positions but no sample, so they are silenced before the sample or the slices
 * are swapped. key_ring_seconds() repeats the bounds and speed arithmetic of start(), so the two
 * must change together.
 */
#include "dsp/instruments/slicer.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/blocks/shared.h"
#include "dsp/instruments/sample_read.h"

namespace dsp::instruments::slicer {
namespace {

using blocks::shared::guard_rate;

// The order of these rows is a contract with update(), which reads the values by index, from v[0]
// for the first key to v[11] for the resonance.
constexpr SpecRow kSpecs[kParams] = {
    {"baseKey", "First key", 0.0f, 127.0f, 60.0f, "", "linear", 1.0f, "Slices"},
    {"trigger", "Trigger", 0.0f, 1.0f, 0.0f, "", "linear", 1.0f, "Slices"},
    {"playTo", "Play to", 0.0f, 1.0f, 0.0f, "", "linear", 1.0f, "Slices"},
    {"cut", "Cut previous", 0.0f, 1.0f, 1.0f, "", "linear", 1.0f, "Slices"},
    {"reverse", "Reverse all", 0.0f, 1.0f, 0.0f, "", "linear", 1.0f, "Slices"},
    {"gain", "Gain", -24.0f, 24.0f, 0.0f, "dB", "linear", 0.0f, "Slices"},
    {"attack", "Attack", 0.1f, 2000.0f, 0.5f, "ms", "log", 0.0f, "Envelope"},
    {"release", "Release", 1.0f, 5000.0f, 30.0f, "ms", "log", 0.0f, "Envelope"},
    {"fade", "End fade", 0.1f, 200.0f, 3.0f, "ms", "log", 0.0f, "Envelope"},
    {"filterType", "Type", 0.0f, 3.0f, 0.0f, "", "linear", 1.0f, "Filter"},
    {"cutoff", "Cutoff", 20.0f, 20000.0f, 20000.0f, "Hz", "log", 0.0f, "Filter"},
    {"reso", "Resonance", 0.0f, 1.0f, 0.0f, "%", "linear", 0.0f, "Filter"},
};

// A double's bits reordered so that unsigned comparison is IEEE total order.
std::uint64_t total_order_key(double x) {
  // Negative numbers have all bits flipped, so larger magnitudes sort lower; the others get the
  // top bit set and land above them. -0.0 comes just before +0.0, and a NaN has a fixed place too,
  // which keeps the sort's comparison consistent.
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  return (b >> 63) ? ~b : (b | 0x8000000000000000ull);
}

// Seconds to a frame within [0, frames]: nearest, halves away from zero.
double frame_at(double seconds, double rate, double frames) {
  // 0.5 s at 44100 gives frame 22050. Infinite times clamp to an edge, but clamp would hand a NaN
  // through, hence the separate test.
  const double f = std::round(seconds * rate);
  return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, frames);
}

}  // namespace

std::vector<ParamSpec> param_specs() {
  auto specs = build_specs(kSpecs);
  set_options(specs, "trigger", {"One-shot", "Gate"});
  set_options(specs, "playTo", {"Slice end", "Sample end"});
  set_options(specs, "cut", {"Off", "On"});
  set_options(specs, "reverse", {"Off", "On"});
  set_options(specs, "filterType", {"Low pass", "High pass", "Band pass", "Notch"});
  return specs;
}

SliceSet::SliceSet(std::vector<Slice> given) : slices(std::move(given)) {
  // start() takes the next entry's start as a slice's end, so neighbours must be in time order.
  std::stable_sort(slices.begin(), slices.end(),
                   [](const Slice& a, const Slice& b) { return total_order_key(a.start) < total_order_key(b.start); });
}

SlicerVoice::SlicerVoice(float rate) : sample_rate(rate) {
  env.sample_rate = rate;
  filter.prepare(rate);
  // A full fade-out lasts 2 ms, 96 frames at 48000.
  fade_out_step = 1.0f / (rate * 0.002f);
}

void SlicerVoice::kill() {
  active = false;
  fading = false;
  env.reset();
}

void SlicerVoice::start(const SlicerShared& sh, const NoteStart& s) {
  // Cleared first, so that each early return below leaves the voice silent.
  active = false;
  fading = false;
  if (!sh.sample) return;
  const double rs = sh.sample->sample_rate;
  const double frames = static_cast<double>(sample_read::frames(*sh.sample));
  if (!(rs > 0.0) || frames <= 0.0) return;
  // Tested before the subtraction, as a negative difference would become a huge index.
  if (s.note < sh.first_key) return;
  const std::size_t i = static_cast<std::size_t>(s.note - sh.first_key);
  Slice slice;
  double from = 0.0, to = frames;
  if (!sh.slices || sh.slices->slices.empty()) {
    // Without slices the whole sample sits on the first key and the other keys stay silent.
    if (i != 0) return;
  } else {
    const auto& list = sh.slices->slices;
    if (i >= list.size()) return;
    slice = list[i];
    from = frame_at(slice.start, rs, frames);
    if (!sh.play_to_end && i + 1 < list.size()) to = frame_at(list[i + 1].start, rs, frames);
  }
  // Equal starts, or a start at or past the sample's end, leave an empty stretch that plays
  // nothing.
  if (!(to > from)) return;
  // Works as an exclusive or: with "Reverse all" on, a slice marked as reversed plays forward.
  const bool backward = sh.reverse_all != slice.reverse;
  // Sample frames per output frame. A 44100 sample at 48000 with a slice pitch of 12 gives 0.91875
  // * 2 = 1.8375; the key itself doesn't transpose, since its number is taken off the pitch.
  step = (rs / static_cast<double>(sample_rate)) *
         std::exp2(static_cast<double>(slice.pitch + s.pitch - static_cast<float>(s.note)) / 12.0);
  // Met part-way, it reads where its own speed has brought it.
  const double start_sec = std::isnan(s.meta.start_sec) ? 0.0 : std::max(s.meta.start_sec, 0.0);
  const double offset = start_sec * static_cast<double>(sample_rate) * step;
  // The end is exclusive, so a backward read begins on the frame before it.
  position = backward ? (to - 1.0) - offset : from + offset;
  // Written as a negated range so that a NaN position is refused too. The one frame of slack below
  // matches the end test in render().
  if (!(from - 1.0 <= position && position < to)) return;
  start_frame = from;
  end_frame = to;
  direction = backward ? -1.0 : 1.0;
  amplitude = slice.gain * velocity_gain(s.velocity);
  const PanGains pg = pan_gains(s.meta.pan);
  pan_left = pg.left;
  pan_right = pg.right;
  env.reset();
  env.trigger(sh.env);
  // and stands on its envelope there, released if it had been let go.
  if (const std::uint64_t skip = start_frames(s.meta, sample_rate)) {
    // A one-shot ignores its note-off, so it passes the largest count as its held length.
    env.skip(sh.env, skip, sh.gate ? held_frames(s.meta, sample_rate) : std::numeric_limits<std::uint64_t>::max());
    if (env.idle()) return;
  }
  filter.start(sh.cutoff, sh.reso, s.meta.mod_x, s.meta.mod_y);
  fade_out = 1.0f;
  // A retriggered voice rises over 2 ms and one that enters its slice part-way over 1 ms, as a
  // jump into the middle of a waveform would click. Other notes start at full level and keep their
  // attack.
  if (s.retrigger) {
    fade_in = 0.0f;
    fade_in_step = 1.0f / (sample_rate * 0.002f);
  } else if (offset > 0.5) {
    fade_in = 0.0f;
    fade_in_step = 1.0f / (sample_rate * 0.001f);
  } else {
    fade_in = 1.0f;
  }
  active = true;
}

void SlicerVoice::release(const SlicerShared& sh) {
  // The mode is read at note-off, so switching to gate also affects notes already sounding.
  if (sh.gate) env.release(sh.env.release_ms);
}

void SlicerVoice::render(const SlicerShared& sh, std::span<float> left, std::span<float> right) {
  if (!sh.sample) {
    kill();
    return;
  }
  const SampleData& smp = *sh.sample;
  const std::size_t frames = sample_read::frames(smp);
  const bool filter_on = filter.retarget(sh.cutoff, sh.reso, sh.filter_type);
  // The end fade applies where the slice stops inside the sample; at the sample's own end, or its
  // beginning when read backward, there is none.
  const bool end_fade = direction > 0.0 ? end_frame < static_cast<double>(frames) : start_frame > 0.0;
  // Length in sample frames: 3 ms at 48000 with step 2 is 288, which the read crosses in 144
  // output frames. The floor keeps the division below from having a zero divisor.
  const double fade_len = std::max(step * sample_rate * std::max(sh.fade_ms, 0.1f) / 1000.0, 1e-9);
  for (std::size_t i = 0; i < left.size(); ++i) {
    sample_read::Value v;
    // At unity speed on a whole frame the sample is read directly. The sinc read takes the other
    // cases, including positions up to a frame before the sample's first.
    if (step == 1.0 && position == std::floor(position) && position >= 0.0 &&
        position < static_cast<double>(frames))
      v = sample_read::at(smp, static_cast<std::size_t>(position));
    else
      v = sample_read::sinc(sh.sinc, smp, position, step, static_cast<std::int64_t>(frames));
    float g = env.next(sh.env) * amplitude;
    if (end_fade) {
      const double d = direction > 0.0 ? end_frame - position : position - start_frame;
      g *= static_cast<float>(std::clamp(d / fade_len, 0.0, 1.0));
    }
    position += step * direction;
    // Tested after the read, so the last frame is still mixed in before the voice is killed.
    bool finished = env.idle() || position < start_frame - 1.0 || position >= end_frame;
    if (filter_on) filter.tick(v.left, v.right, sh.filter_type, sample_rate);
    if (fade_in < 1.0f) {
      fade_in = std::min(fade_in + fade_in_step, 1.0f);
      g *= fade_in;
    }
    if (fading) {
      fade_out = std::max(fade_out - fade_out_step, 0.0f);
      g *= fade_out;
      if (fade_out <= 0.0f) finished = true;
    }
    left[i] += v.left * g * pan_left;
    right[i] += v.right * g * pan_right;
    if (finished) {
      kill();
      return;
    }
  }
}

// A slice plays to its end past its note-off at the note's speed; in gate
// mode its release follows the note-off.
double Slicer::key_ring_seconds(std::uint8_t note, float pitch) {
  settle();
  const SlicerShared& sh = shared_;
  if (sh.gate) return static_cast<double>(sh.env.release_ms) * 0.001;
  if (!sh.sample || std::isinf(pitch)) return 0.0;
  const double rs = sh.sample->sample_rate;
  const double frames = static_cast<double>(sample_read::frames(*sh.sample));
  if (!(rs > 0.0) || frames <= 0.0) return 0.0;
  // A NaN pitch asks for the longest ring among the slices, each at its own pitch.
  const bool any = std::isnan(pitch);
  const float shift = any ? 0.0f : pitch - static_cast<float>(note);
  const bool listed = sh.slices && !sh.slices->slices.empty();
  const std::size_t count = listed ? sh.slices->slices.size() : 1;
  double ring = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!any && static_cast<std::size_t>(note) != sh.first_key + i) continue;
    double from = 0.0, to = frames;
    float semis = shift;
    if (listed) {
      const auto& list = sh.slices->slices;
      from = frame_at(list[i].start, rs, frames);
      if (!sh.play_to_end && i + 1 < list.size()) to = frame_at(list[i + 1].start, rs, frames);
      semis += list[i].pitch;
    }
    const double speed = std::exp2(static_cast<double>(semis) / 12.0);
    // 44100 frames at a rate of 44100, an octave up, last 0.5 s. The speed test guards against an
    // exponent so low that the power comes out as zero.
    if (to > from && speed > 0.0) ring = std::max(ring, (to - from) / rs / speed);
  }
  return ring;
}

bool Slicer::cuts_itself() {
  settle();
  return shared_.cut;
}

double Slicer::ring_seconds(float pitch) {
  // The key chosen for a NaN doesn't matter, as key_ring_seconds() then looks at each slice.
  const auto key = static_cast<std::uint8_t>(std::isfinite(pitch) ? std::clamp(std::lround(pitch), 0L, 127L) : 0);
  return key_ring_seconds(key, pitch);
}

std::vector<SlicerVoice> Slicer::make_voices(float rate) {
  return std::vector<SlicerVoice>(pool_size(32), SlicerVoice(rate));
}

Slicer::Slicer(std::size_t max_block, float rate)
    : VoiceInstrument(make_voices(guard_rate(rate)), 32, param_specs(), max_block, guard_rate(rate)) {
  bank.dirty = false;
  update();
  out.gain = out.target_gain;
}

void Slicer::prepare(std::size_t max_block, float rate) {
  const float sr = guard_rate(rate);
  reset_framework(max_block, sr);
  // Voices are rebuilt because their fade steps and envelopes depend on the rate; shared_ holds
  // times in ms and can stay.
  for (auto& v : voices.voices) v = SlicerVoice(sr);
}

void Slicer::set_sample(std::shared_ptr<const SampleData> sample) {
  voices.all_off();
  shared_.sample = sample_read::usable(std::move(sample));
}

void Slicer::set_slices(std::shared_ptr<const SliceSet> slices) {
  voices.all_off();
  shared_.slices = std::move(slices);
}

void Slicer::note_on(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity) {
  if (bank.dirty) {
    bank.dirty = false;
    update();
  }
  // Queued ahead of the note at the same offset, so the choke is meant for the slices before it.
  if (shared_.cut) voices.queue_choke(offset);
  // Always polyphonic: a slide flag takes over no voice.
  voices.queue_on(offset, note, meta, pitch, velocity, false);
}

void Slicer::update() {
  const auto& v = bank.value;
  shared_.first_key = static_cast<std::uint8_t>(std::clamp(std::round(v[0]), 0.0f, 127.0f));
  shared_.gate = option_index(v[1], 1) == 1;
  shared_.play_to_end = option_index(v[2], 1) == 1;
  shared_.cut = v[3] >= 0.5f;
  shared_.reverse_all = v[4] >= 0.5f;
  set_gain_db(v[5]);
  // No hold and a sustain of 1 leave the decay nothing to fall to: the level stays full until the
  // release.
  shared_.env = {v[6], 0.0f, 1000.0f, 1.0f, v[7]};
  shared_.fade_ms = v[8];
  shared_.filter_type = option_index(v[9], 3);
  shared_.cutoff = v[10];
  shared_.reso = v[11];
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<Slicer>(max_block, sample_rate);
}

}  // namespace dsp::instruments::slicer
