#include "dsp/instruments/audioclip.h"

#include <algorithm>
#include <cmath>

#include "dsp/blocks/shared.h"
#include "dsp/instruments/sample_read.h"

namespace dsp::instruments::audioclip {
namespace {

using blocks::shared::guard_rate;

constexpr std::size_t kPolyphony = 8;  // notes sounding at once, unless the clips need more

constexpr SpecRow kSpecs[kParams] = {
    {"gain", "Gain", -24.0f, 24.0f, 0.0f, "dB", "linear", 0.0f, "Playback"},
    {"reverse", "Reverse", 0.0f, 1.0f, 0.0f, "", "linear", 1.0f, "Playback"},
    {"pitch", "Pitch", -24.0f, 24.0f, 0.0f, "st", "linear", 0.0f, "Stretch"},
    {"formant", "Keep formants", 0.0f, 1.0f, 1.0f, "", "linear", 1.0f, "Stretch"},
    {"tempo_sync", "Follow tempo", 0.0f, 1.0f, 0.0f, "", "linear", 1.0f, "Stretch"},
    {"src_bpm", "Source BPM", 0.0f, 999.0f, 0.0f, "bpm", "linear", 0.0f, "Stretch"},
    {"stretch", "Stretch", 0.25f, 4.0f, 1.0f, "x", "log", 0.0f, "Stretch"},
};

}  // namespace

std::vector<ParamSpec> param_specs() {
  auto specs = build_specs(kSpecs);
  for (const char* id : {"reverse", "formant", "tempo_sync"}) set_options(specs, id, {"Off", "On"});
  // The compiler reads the stretch settings when it builds; they are not
  // automation targets.
  for (auto& p : specs)
    if (p.group == "Stretch") p.automatable = false;
  return specs;
}

void ClipVoice::start(const ClipShared& c, const NoteStart& s) {
  active = false;
  sample = c.sample_of(s.meta.sample);
  if (!sample) return;
  const double frames = static_cast<double>(sample_read::frames(*sample));
  const double sr_in = sample->sample_rate;
  if (frames <= 0.0 || !(sr_in > 0.0)) return;
  const double start_sec = std::isnan(s.meta.start_sec) ? 0.0 : std::max(s.meta.start_sec, 0.0);
  const double p0 = start_sec * sr_in;
  if (p0 >= frames) return;
  rate = sr_in / static_cast<double>(sample_rate);
  dir = c.reverse ? -1.0 : 1.0;
  pos = c.reverse ? frames - 1.0 - p0 : p0;
  vel_gain = velocity_gain(s.velocity);
  const PanGains pg = pan_gains(s.meta.pan);
  pan_left = pg.left;
  pan_right = pg.right;
  fade_gain = 1.0f;
  fade_active = false;
  fading = false;
  tag = s.meta.gain_tag;
  if (p0 > 0.5 || s.retrigger) {
    ramp_step = 1.0f / (0.002f * sample_rate);
    attack_ramp = 0.0f;
  } else {
    attack_ramp = 1.0f;
  }
  active = true;
}

void ClipVoice::release(const ClipShared&) {
  if (fade_active) return;
  fade_active = true;
  fade_step = 1.0f / (0.004f * sample_rate);
}

void ClipVoice::fade() {
  fading = true;
  fade_active = true;
  fade_step = 1.0f / (0.002f * sample_rate);
}

void ClipVoice::render(const ClipShared& c, std::span<float> left, std::span<float> right) {
  if (!sample) {
    kill();
    return;
  }
  const SampleData& smp = *sample;
  const std::size_t frames = sample_read::frames(smp);
  const double end = static_cast<double>(frames);
  const bool direct = rate == 1.0 && pos == std::floor(pos);
  const TagGain* own = c.tag_gain(tag);
  const std::size_t base = c.chunk_base + block_pos;
  const float frames_in_block = static_cast<float>(std::max<std::size_t>(c.block_frames, 1));
  for (std::size_t j = 0; j < left.size(); ++j) {
    sample_read::Value v;
    if (direct) {
      if (pos < 0.0 || pos >= end) {
        kill();
        return;
      }
      v = sample_read::at(smp, static_cast<std::size_t>(pos));
      pos += dir;
    } else {
      if (pos < -1.0 || pos >= end) {
        kill();
        return;
      }
      v = sample_read::sinc(c.table, smp, pos, rate, static_cast<std::int64_t>(frames));
      pos += rate * dir;
    }
    float g = vel_gain;
    if (attack_ramp < 1.0f) {
      attack_ramp = std::min(attack_ramp + ramp_step, 1.0f);
      g = vel_gain * attack_ramp;
    }
    if (fade_active) {
      fade_gain -= fade_step;
      if (fade_gain <= 0.0f) {
        kill();
        return;
      }
      g *= fade_gain;
    }
    if (own) g *= own->from + (own->to - own->from) * static_cast<float>(base + j + 1) / frames_in_block;
    left[j] += pan_left * (v.left * g);
    right[j] += pan_right * (v.right * g);
  }
}

AudioClip::AudioClip(std::size_t max_block, float rate)
    : VoiceInstrument(std::vector<ClipVoice>(pool_size(kPolyphony), ClipVoice(guard_rate(rate))), kPolyphony,
                      param_specs(), max_block, guard_rate(rate)) {
  shared_.tag_gains.assign(voices.voices.size() + kPolyphony, TagGain{});
  set_gain_db(bank.value[0]);
  out.gain = out.target_gain;
}

void AudioClip::prepare(std::size_t max_block, float rate) {
  const float sr = guard_rate(rate);
  reset_framework(max_block, sr);
  for (auto& v : voices.voices) v = ClipVoice(sr);
}

void AudioClip::set_sample(std::shared_ptr<const SampleData> sample) {
  voices.all_off();
  shared_.sample = sample_read::usable(std::move(sample));
}

void AudioClip::set_clip_samples(std::vector<std::shared_ptr<const SampleData>> samples) {
  voices.all_off();
  for (auto& s : samples) s = sample_read::usable(std::move(s));
  shared_.clip_samples = std::move(samples);
}

// A player made for a new set of copies goes on with the voices of the one
// it replaces where it holds every copy they play: a launched clip's next
// passes get their copies while the pass that plays sounds on untouched.
bool AudioClip::take_state(Instrument& old) {
  auto* was = dynamic_cast<AudioClip*>(&old);
  // A player whose file was still loading and that sounds nothing played
  // none of the notes the core holds for it: the new one starts them where
  // they are.
  auto sounds = [](const ClipVoice& v) { return v.active || v.fade_active || v.fading; };
  if (!was ||
      (!was->shared_.sample && shared_.sample &&
       std::none_of(was->voices.voices.begin(), was->voices.voices.end(), sounds)) ||
      was->shared_.tag_gains.size() != shared_.tag_gains.size() ||
      was->voices.voices.size() != voices.voices.size() ||
      (!voices.voices.empty() && was->voices.voices.front().sample_rate != voices.voices.front().sample_rate))
    return false;
  // Each copy a voice plays stays where it was among the copies: the core
  // names a voice's copy by its place.
  auto held = [&](const SampleData* s) {
    if (!s) return true;
    for (std::uint32_t k = 0; k <= was->shared_.clip_samples.size(); ++k)
      if (was->shared_.sample_of(k) == s) return shared_.sample_of(k) == s;
    return false;
  };
  for (const ClipVoice& v : was->voices.voices)
    if (sounds(v) && !held(v.sample)) return false;
  if (!voices.take(was->voices)) return false;
  shared_.tag_gains.swap(was->shared_.tag_gains);
  shared_.block_frames = was->shared_.block_frames;
  shared_.chunk_base = was->shared_.chunk_base;
  out.gain = was->out.gain;
  out.peak = was->out.peak;
  out.snap = false;
  return true;
}

void AudioClip::note_gain(std::uint32_t tag, float from, float to) {
  if (tag == 0) return;
  auto& table = shared_.tag_gains;
  TagGain* slot = nullptr;
  for (TagGain& t : table)
    if (t.tag == tag) slot = &t;
  // A new tag takes a free entry, else one that no sounding note carries
  // and no note of this block is yet to start with. The table holds a tag
  // per voice and one per note a block starts, so one is always left; the
  // first is the last resort.
  auto carried = [&](std::uint32_t t) {
    for (const auto& v : voices.voices)
      if (v.active && v.tag == t) return true;
    return false;
  };
  for (TagGain& t : table)
    if (!slot && t.tag == 0) slot = &t;
  for (TagGain& t : table)
    if (!slot && !t.set_now && !carried(t.tag)) slot = &t;
  if (!slot) slot = &table[0];
  *slot = TagGain{tag, from, to, true};
}

// Room for `clips` clips sounding at once: each may still be in its release
// as the next starts on the frame its end falls on, and pattern notes keep
// the stock polyphony.
void AudioClip::set_clip_room(std::size_t clips) {
  const std::size_t sounding = std::max<std::size_t>(kPolyphony, 2 * clips);
  voices.voices.assign(pool_size(sounding), ClipVoice(voices.voices.front().sample_rate));
  voices.slots.assign(voices.voices.size(), SlotInfo{});
  voices.max_sounding = sounding;
  shared_.tag_gains.assign(voices.voices.size() + sounding, TagGain{});
}

void AudioClip::begin_block(const ProcessCtx&, std::size_t n) {
  shared_.block_frames = n;
  shared_.chunk_base = 0;
}

void AudioClip::end_block() {
  for (TagGain& t : shared_.tag_gains) {
    t.from = t.to;
    t.set_now = false;
  }
  shared_.chunk_base = 0;
}

void AudioClip::update() {
  shared_.reverse = bank.value[1] >= 0.5f;
  set_gain_db(bank.value[0]);
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<AudioClip>(max_block, sample_rate);
}

}  // namespace dsp::instruments::audioclip
