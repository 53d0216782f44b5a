#include "dsp/instruments/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/blocks/shared.h"
#include "dsp/instruments/sample_read.h"

namespace dsp::instruments::sampler {
namespace {

using blocks::shared::guard_rate;

constexpr SpecRow kSpecs[kParams] = {
    {"oneShot", "One-shot (ignore note length)", 0.0f, 1.0f, 1.0f, "", "linear", 1.0f, "Playback"},
    {"start", "Start", 0.0f, 1.0f, 0.0f, "%", "linear", 0.0f, "Playback"},
    {"reverse", "Reverse", 0.0f, 1.0f, 0.0f, "", "linear", 1.0f, "Playback"},
    {"loop", "Loop", 0.0f, 1.0f, 0.0f, "", "linear", 1.0f, "Playback"},
    {"keyTrack", "Key tracking", 0.0f, 1.0f, 1.0f, "", "linear", 1.0f, "Playback"},
    {"gain", "Gain", -24.0f, 24.0f, 0.0f, "dB", "linear", 0.0f, "Playback"},
    {"ampAttack", "Attack", 0.1f, 5000.0f, 0.1f, "ms", "log", 0.0f, "Envelope"},
    {"ampHold", "Hold", 0.1f, 5000.0f, 0.1f, "ms", "log", 0.0f, "Envelope"},
    {"ampDecay", "Decay", 1.0f, 10000.0f, 1000.0f, "ms", "log", 0.0f, "Envelope"},
    {"ampSustain", "Sustain", 0.0f, 1.0f, 1.0f, "%", "linear", 0.0f, "Envelope"},
    {"ampRelease", "Release", 1.0f, 10000.0f, 30.0f, "ms", "log", 0.0f, "Envelope"},
    {"filterType", "Type", 0.0f, 3.0f, 0.0f, "", "linear", 1.0f, "Filter"},
    {"cutoff", "Cutoff", 20.0f, 20000.0f, 20000.0f, "Hz", "log", 0.0f, "Filter"},
    {"reso", "Resonance", 0.0f, 1.0f, 0.0f, "%", "linear", 0.0f, "Filter"},
    {"pitchEnvAmount", "Amount", -48.0f, 48.0f, 0.0f, "st", "linear", 0.0f, "Pitch envelope"},
    {"pitchEnvDecay", "Decay", 1.0f, 5000.0f, 100.0f, "ms", "log", 0.0f, "Pitch envelope"},
    {"end", "End", 0.0f, 1.0f, 1.0f, "%", "linear", 0.0f, "Playback"},
};

// A note that an edit of Start or End ends fades over this; a loop that
// an edit moves from under the read crossfades over twice as long.
constexpr float kEditRelease = 0.005f;  // s
constexpr float kEditCrossfade = 0.010f;  // s

bool same_region(const Region& a, const Region& b) {
  return a.n == b.n && a.s_pos == b.s_pos && a.e_pos == b.e_pos && a.loop_start == b.loop_start;
}

// fmod with a result in [0, span).
double wrap(double x, double span) {
  double r = std::fmod(x, span);
  if (r < 0.0) r += std::fabs(span);
  return r;
}

// The key at which the sample plays at its own speed.
float root_of(const SamplerShared& sh) {
  return sh.sample->root_key ? static_cast<float>(*sh.sample->root_key) : 60.0f;
}

// The per-frame fall of the pitch envelope's level, as a voice takes it.
float pitch_env_coef_of(const SamplerShared& sh, float sample_rate) {
  return std::exp(-std::log(1000.0f) / std::max(sh.pitch_env_decay * 0.001f * sample_rate, 1.0f));
}

// How a note reads its sample under the pitch envelope (`amount` semitones
// at its start, its level falling by `coef` a frame), at `step` sample
// frames a frame without it: the sample frames it has read after `frames`
// frames, or, where it reads `limit` frames first, the frames that took.
struct Reading {
  double frames = 0.0;
  double read = 0.0;
};
Reading read_under_envelope(double step, float amount, float coef, double frames, double limit) {
  const double a = static_cast<double>(amount) / 12.0, c = static_cast<double>(coef);
  auto at = [&](double k) { return step * std::exp2(a * std::pow(c, k)); };
  Reading r;
  constexpr double kChunk = 32.0;
  while (r.frames < frames) {
    // Once the envelope no longer moves the pitch, the rest reads at `step`.
    if (std::fabs(a * std::pow(c, r.frames)) < 1e-7 || !(step > 0.0)) {
      const double n = step > 0.0 ? std::min(frames - r.frames, (limit - r.read) / step) : frames - r.frames;
      return {r.frames + std::max(n, 0.0), r.read + std::max(n, 0.0) * step};
    }
    // A chunk's frames summed as the area under the smooth curve; frame by
    // frame where the limit lies.
    double sum = 0.0;
    if (r.frames + kChunk <= frames) {
      const double k = r.frames - 0.5;
      sum = kChunk * (at(k) + 4.0 * at(k + kChunk / 2.0) + at(k + kChunk)) / 6.0;
    }
    if (sum == 0.0 || r.read + sum >= limit) {
      const double end = std::min(r.frames + kChunk, frames);
      for (; r.frames < end; r.frames += 1.0) {
        const double d = at(r.frames);
        if (r.read + d >= limit) return {r.frames + (limit - r.read) / d, limit};
        r.read += d;
      }
      continue;
    }
    r.read += sum;
    r.frames += kChunk;
  }
  return r;
}

// The region of the current sample between Start and End at `start` and `end`.
Region region_at(const SamplerShared& sh, float start, float end) {
  Region r;
  if (!sh.sample) return r;
  r.n = sample_read::frames(*sh.sample);
  const double n = static_cast<double>(r.n);
  r.s_pos = n * static_cast<double>(start);
  // A loop runs from Start's frame to End's, End at 1 included: moving End
  // by a hair never moves the loop's start, and no pass replays what Start
  // trims.
  r.e_pos = end < 1.0f ? std::min(std::round(n * static_cast<double>(end)), n) : n;
  r.loop_start = std::floor(r.s_pos);
  return r;
}

// The parameters that bound the region.
constexpr std::size_t kStartParam = 1, kEndParam = 16;

bool empty_region(const Region& r) { return !(r.e_pos > r.s_pos) || !(r.e_pos > r.loop_start); }

// Where a looped note met `since` seconds into itself reads, at `pitch`,
// where the song moved the loop's bounds meanwhile: the read wrapped at the
// end in force as it went, and a bound moved past it folded it into the
// new loop, as a playing voice follows them. NaN where the bounds stood as
// they are now (the note's offset places it), infinity where a move left
// no loop and ended the note. Where the bounds glide, the read follows
// them step by step as the song moves them, or, over a very long glide, in
// fewer, longer steps.
struct Placed {
  double at = std::numeric_limits<double>::quiet_NaN();
  bool wrapped = false;
};
Placed place_on_path(const SamplerShared& sh, const ParamPath& path, double since, float pitch) {
  // Start and End at `t`.
  struct Bounds {
    float start, end;
  };
  const auto bounds_at = [&](double t) {
    const float s = path.value_at(kStartParam, t), e = path.value_at(kEndParam, t);
    return Bounds{std::isnan(s) ? sh.start : s, std::isnan(e) ? sh.end : e};
  };
  const auto next_move = [&](double t) {
    return std::min(path.next_move(kStartParam, t, since), path.next_move(kEndParam, t, since));
  };
  Bounds b = bounds_at(0.0);
  if (b.start == sh.start && b.end == sh.end && next_move(0.0) >= since) return {};
  Region rg = region_at(sh, b.start, b.end);
  if (empty_region(rg) || !(b.end > b.start)) return {std::numeric_limits<double>::infinity(), false};
  const double rate = static_cast<double>(sh.sample_rate);
  const double speed = sh.key_track ? std::exp2((static_cast<double>(pitch) - root_of(sh)) / 12.0) : 1.0;
  const double step = static_cast<double>(sh.sample->sample_rate) / rate * speed;
  const float coef = pitch_env_coef_of(sh, sh.sample_rate);
  const double dir = sh.reverse ? -1.0 : 1.0;
  constexpr int kSteps = 8192;
  Placed p{sh.reverse ? rg.e_pos - 1.0 : rg.s_pos, false};
  double t = 0.0, done = 0.0;
  for (int steps = 0; t < since; ++steps) {
    double next = next_move(t);
    if (steps >= kSteps || !(next > t)) next = std::max(next, t + since / kSteps);
    next = std::min(next, since);
    // The song moves the bounds on whole frames: a read of whole steps
    // stays on whole frames, as the song's voice reads them.
    const double to = next < since ? std::round(next * rate) : since * rate;
    const double frames = std::max(to - done, 0.0);
    double read = frames * step;
    if (sh.pitch_env_amount != 0.0f) {
      const double level = std::pow(static_cast<double>(coef), done);
      read = read_under_envelope(step, static_cast<float>(sh.pitch_env_amount * level), coef, frames,
                                 std::numeric_limits<double>::infinity())
                 .read;
    }
    p.at += dir * read;
    done += frames;
    if (p.at >= rg.e_pos || p.at < rg.loop_start) {
      p.at = rg.loop_start + wrap(p.at - rg.loop_start, rg.e_pos - rg.loop_start);
      p.wrapped = true;
    }
    t = next;
    if (!(t < since)) break;
    b = bounds_at(t);
    const Region now = region_at(sh, b.start, b.end);
    if (same_region(now, rg)) continue;
    if (empty_region(now)) return {std::numeric_limits<double>::infinity(), false};
    if (!(p.at >= now.loop_start && p.at < now.e_pos)) {
      p.at = now.loop_start + wrap(p.at - now.loop_start, now.e_pos - now.loop_start);
      p.wrapped = true;
    }
    rg = now;
  }
  if (!std::isfinite(p.at)) return {};
  return p;
}

}  // namespace

std::vector<ParamSpec> param_specs() {
  auto specs = build_specs(kSpecs);
  for (const char* id : {"oneShot", "reverse", "loop", "keyTrack"}) set_options(specs, id, {"Off", "On"});
  set_options(specs, "filterType", {"Low pass", "High pass", "Band pass", "Notch"});
  return specs;
}

Region region_of(const SamplerShared& sh) { return region_at(sh, sh.start, sh.end); }

SamplerVoice::SamplerVoice(float rate) : sample_rate(rate) {
  env.sample_rate = rate;
  glide.start(0.0f);
  filter.prepare(rate);
  fade_step = 1.0f / (0.002f * rate);
}

void SamplerVoice::kill() {
  active = false;
  fading = false;
  env.reset();
}

void SamplerVoice::start(const SamplerShared& sh, const NoteStart& s) {
  active = false;
  fading = false;
  const Region rg = region_of(sh);
  if (!sh.sample || rg.n == 0 || !(sh.sample->sample_rate > 0.0f)) return;
  // End <= Start is silent. The settings decide it, not only the region:
  // End's frame is rounded and Start's is not, so on a short sample equal
  // settings can leave half a frame.
  if (rg.e_pos <= rg.s_pos || !(sh.end > sh.start)) return;
  const double start_sec = std::isnan(s.meta.start_sec) ? 0.0 : std::max(s.meta.start_sec, 0.0);
  // The note has read its sample at its own speed up to there.
  root = root_of(sh);
  const double speed = sh.key_track ? std::exp2((static_cast<double>(s.pitch) - root) / 12.0) : 1.0;
  double offset = start_sec * static_cast<double>(sh.sample->sample_rate) * speed;
  // Under a pitch envelope, as far as the envelope has carried it.
  if (sh.pitch_env_amount != 0.0f && offset > 0.0 && std::isfinite(offset))
    offset = read_under_envelope(static_cast<double>(sh.sample->sample_rate) / static_cast<double>(sample_rate) * speed,
                                 sh.pitch_env_amount, pitch_env_coef_of(sh, sample_rate),
                                 start_sec * static_cast<double>(sample_rate), std::numeric_limits<double>::infinity())
                 .read;
  // Glides since it began have carried it further.
  if (sh.key_track) offset += s.read_ahead * static_cast<double>(sh.sample->sample_rate) * speed;
  // An absurd clip offset overflows to infinity: such a note starts nothing,
  // as an offset past the end does.
  if (!std::isfinite(offset)) return;
  double m = 0.0;
  const bool placed = sh.looped && !std::isnan(s.read_at);
  if (placed) {
    // Where the song's read went as the song moved the loop.
    if (!std::isfinite(s.read_at)) return;
    pos = rg.loop_start + wrap(s.read_at - rg.loop_start, rg.e_pos - rg.loop_start);
    dir = sh.reverse ? -1.0 : 1.0;
    m = 1.0;
  } else if (!sh.reverse) {
    pos = std::max(rg.s_pos + offset, 0.0);
    if (pos >= rg.e_pos) {
      if (!sh.looped) return;
      pos = rg.loop_start + std::fmod(pos - rg.loop_start, rg.e_pos - rg.loop_start);
    }
    dir = 1.0;
    m = pos;
  } else {
    if (sh.looped) {
      m = std::fmod(offset, rg.e_pos - rg.loop_start);
      pos = rg.e_pos - 1.0 - m;
    } else {
      m = offset;
      pos = rg.e_pos - 1.0 - offset;
      if (pos <= rg.s_pos - 1.0) return;
    }
    dir = -1.0;
    if (rg.e_pos < static_cast<double>(rg.n)) m = std::max(m, 1.0);
  }
  rate_ratio = static_cast<double>(sh.sample->sample_rate) / static_cast<double>(sample_rate);
  glide.start(s.pitch);
  velocity_gain = instruments::velocity_gain(s.velocity);
  const PanGains pg = pan_gains(s.meta.pan);
  gain_left = pg.left;
  gain_right = pg.right;
  env.reset();
  env.trigger(sh.amp);
  pitch_env_level = 1.0f;
  pitch_env_coef = pitch_env_coef_of(sh, sample_rate);
  // Met part-way, the note starts where its envelopes are there, released
  // if it had been let go (a one-shot plays on), or not at all once it has
  // died away.
  if (const std::uint64_t skip = start_frames(s.meta, sample_rate)) {
    const bool plays_on = sh.one_shot && !sh.looped;
    env.skip(sh.amp, skip, plays_on ? std::numeric_limits<std::uint64_t>::max() : held_frames(s.meta, sample_rate));
    if (env.idle()) return;
    pitch_env_level = static_cast<float>(std::pow(static_cast<double>(pitch_env_coef), static_cast<double>(skip)));
    if (pitch_env_level < 1e-20f) pitch_env_level = 0.0f;
  }
  filter.start(sh.cutoff, sh.reso, s.meta.mod_x, s.meta.mod_y);
  fade_gain = 1.0f;
  fade_step = 1.0f / (0.002f * sample_rate);
  own = rg;
  out_gain = 0.0f;
  wrapped = placed ? s.read_wrapped
                   : sh.looped && (sh.reverse ? offset >= rg.e_pos - rg.loop_start : rg.s_pos + offset >= rg.e_pos);
  if (s.retrigger) {
    ramp = 0.0f;
    ramp_step = 1.0f / (0.002f * sample_rate);
  } else if (m > 0.5) {
    ramp = 0.0f;
    ramp_step = 1.0f / (0.001f * sample_rate);
  } else {
    ramp = 1.0f;
  }
  active = true;
}

// A one-shot plays the rest of its region, at the note's speed; any other
// note its release.
double Sampler::ring_seconds(float pitch) {
  settle();
  const SamplerShared& sh = shared_;
  if (!(sh.one_shot && !sh.looped)) return static_cast<double>(sh.amp.release_ms) * 0.001;
  if (!sh.sample || !(sh.sample->sample_rate > 0.0f)) return 0.0;
  const Region rg = region_of(sh);
  const double lowest = std::isnan(pitch) ? 0.0 : static_cast<double>(pitch);
  const double speed = sh.key_track ? std::exp2((lowest - root_of(sh)) / 12.0) : 1.0;
  const double length = std::max(rg.e_pos - rg.s_pos, 0.0);
  if (sh.pitch_env_amount != 0.0f && std::isfinite(length)) {
    const double rate = static_cast<double>(sh.sample_rate);
    // The envelope's highest reach (a fall) or its lowest (a rise) is the
    // longest the note can take.
    const float amount = std::isnan(pitch) ? -std::fabs(sh.pitch_env_amount) : sh.pitch_env_amount;
    return read_under_envelope(static_cast<double>(sh.sample->sample_rate) / rate * speed, amount,
                               pitch_env_coef_of(sh, sh.sample_rate), std::numeric_limits<double>::infinity(), length)
               .frames /
           rate;
  }
  return length / static_cast<double>(sh.sample->sample_rate) / speed;
}

void SamplerVoice::release(const SamplerShared& sh) {
  if (sh.one_shot && !sh.looped) return;
  env.release(sh.amp.release_ms);
}

void SamplerVoice::end_by_edit() {
  const float release = 1.0f / (kEditRelease * sample_rate);
  if (!(fading && fade_step > release)) fade_step = release;
  fading = true;
}

void SamplerVoice::begin_crossfade(const Region& from) {
  outgoing = from;
  out_pos = pos;
  out_gain = 1.0f;
  out_step = 1.0f / (kEditCrossfade * sample_rate);
}

Region SamplerVoice::follow(const SamplerShared& sh, const Region& now) {
  const bool empty = !(now.e_pos > now.s_pos) || !(now.e_pos > now.loop_start);
  if (!sh.looped) {
    // The step the next frame reads at, and the end fade there under a region.
    const float semis = (sh.key_track ? glide.current - root : 0.0f) + sh.pitch_env_amount * pitch_env_level;
    const double step = rate_ratio * std::exp2(static_cast<double>(semis) / 12.0);
    const auto edge = [&](const Region& r) {
      if (!(sh.reverse ? r.s_pos > 0.0 : r.e_pos < static_cast<double>(r.n))) return 1.0;
      const double d = dir > 0.0 ? r.e_pos - pos : pos - r.s_pos;
      return std::clamp(d / std::max(step * 0.002 * sample_rate, 1e-9), 0.0, 1.0);
    };
    if (!empty && pos < now.e_pos && pos >= now.s_pos - 1.0 && edge(now) == edge(own))
      own = now;
    else
      end_by_edit();
    return own;
  }
  if (pos >= now.loop_start && pos < now.e_pos) {
    own = now;
  } else if (empty) {
    end_by_edit();
  } else if (out_gain <= 0.0f) {
    // One crossfade at a time: a read the loop leaves again meanwhile waits
    // in the region it knows until this one is over.
    begin_crossfade(own);
    pos = now.loop_start + wrap(pos - now.loop_start, now.e_pos - now.loop_start);
    wrapped = true;
    own = now;
  }
  return own;
}

void SamplerVoice::render(const SamplerShared& sh, std::span<float> left, std::span<float> right) {
  if (!sh.sample) {
    kill();
    return;
  }
  const SampleData& smp = *sh.sample;
  // Moved this call, a loop's new end is not yet its own: a read that
  // reaches it before the next call crossfades there too.
  const bool moved = !same_region(region_of(sh), own);
  const Region rg = moved ? follow(sh, region_of(sh)) : own;
  std::int64_t len = static_cast<std::int64_t>(rg.n);
  if (sh.looped) {
    len = std::min(static_cast<std::int64_t>(std::ceil(rg.e_pos)), len);
    if (len == 0) len = 1;
  }
  const std::int64_t fold = sh.looped ? static_cast<std::int64_t>(rg.loop_start) : -1;
  const bool edge_fade = !sh.looped && (sh.reverse ? rg.s_pos > 0.0 : rg.e_pos < static_cast<double>(rg.n));
  const bool filter_on = filter.retarget(sh.cutoff, sh.reso, sh.filter_type);
  const bool fixed_step = sh.pitch_env_amount == 0.0f && glide.remaining == 0;
  double step = 0.0;
  if (fixed_step)
    step = rate_ratio * (sh.key_track ? std::exp2(static_cast<double>(glide.current - root) / 12.0) : 1.0);

  // Runs of frames in three passes: positions and gains, then the reads
  // (four or two at a time where the step holds), then filter and output. The reads
  // feed only the third pass.
  constexpr std::size_t kRun = 64;
  double at[kRun], steps[kRun];
  bool after_wrap[kRun];
  float gains[kRun];
  sample_read::Value vals[kRun];
  // A crossfade's outgoing read and its gain, per frame: where it reads, at
  // what step, in the sample (level 0) or one of its octave copies.
  sample_read::Value out_vals[kRun];
  float out_gains[kRun];
  double out_at[kRun], out_steps[kRun];
  std::size_t out_level[kRun];
  // Where frame i reads: the sample (level 0), one of its octave copies
  // (level k) or a copy of its loop (kLoopCopy + k, at loop_src over
  // [0, loop_len)).
  std::size_t level[kRun];
  const SampleData* loop_src[kRun];
  std::int64_t loop_len[kRun];
  constexpr std::size_t kLoopCopy = 1000;
  const auto loop_start = static_cast<std::size_t>(rg.loop_start);
  const auto loop_end = static_cast<std::size_t>(len);
  const std::size_t n = left.size();
  for (std::size_t base = 0; base < n; base += kRun) {
    const std::size_t run = std::min(kRun, n - base);
    std::size_t count = run;
    bool ended = false;
    for (std::size_t i = 0; i < run; ++i) {
      if (!fixed_step) {
        glide.advance();
        const float lv = pitch_env_level;
        pitch_env_level = lv * pitch_env_coef;
        if (std::fabs(pitch_env_level) < 1e-20f) pitch_env_level = 0.0f;
        const float semis = (sh.key_track ? glide.current - root : 0.0f) + sh.pitch_env_amount * lv;
        step = rate_ratio * std::exp2(static_cast<double>(semis) / 12.0);
      }
      at[i] = pos;
      steps[i] = step;
      after_wrap[i] = wrapped;
      out_gains[i] = out_gain;
      if (out_gain > 0.0f) {
        // The outgoing read goes on through the sample as the note would
        // have, past the loop that no longer holds it; only the sample's
        // own ends send it round its old loop.
        const Region& o = outgoing;
        // Past 4x it reads the sample's octave copy, as a one-shot does,
        // where clear of the sample's ends: a kernel no wider than at 4x.
        double p = out_pos, st = step;
        const std::size_t k = step > 4.0 ? sample_read::octave_for(sh.octaves.get(), p, st) : 0;
        const double reach = std::ldexp(80.0, static_cast<int>(k));
        if (k > 0 && out_pos >= reach && out_pos + reach <= static_cast<double>(o.n)) {
          out_level[i] = k;
          out_at[i] = p;
          out_steps[i] = st;
        } else {
          out_level[i] = 0;
          out_at[i] = out_pos;
          out_steps[i] = step;
        }
        out_pos += step * dir;
        if (out_pos >= static_cast<double>(o.n) || out_pos < 0.0)
          out_pos = o.loop_start + wrap(out_pos - o.loop_start, o.e_pos - o.loop_start);
        out_gain = std::max(out_gain - out_step, 0.0f);
      }
      float edge = 1.0f;
      if (edge_fade) {
        const double d = dir > 0.0 ? rg.e_pos - pos : pos - rg.s_pos;
        edge = static_cast<float>(std::clamp(d / std::max(step * 0.002 * sample_rate, 1e-9), 0.0, 1.0));
      }
      bool ends = false;
      pos += step * dir;
      if (!sh.looped) {
        ends = pos >= rg.e_pos || pos < rg.s_pos - 1.0;
      } else if (pos >= rg.e_pos || pos < rg.loop_start) {
        if (moved && out_gain <= 0.0f) begin_crossfade(rg);
        pos = rg.loop_start + wrap(pos - rg.loop_start, rg.e_pos - rg.loop_start);
        wrapped = true;
      }
      const float a = env.next(sh.amp);
      if (env.idle()) ends = true;
      float gain = a * velocity_gain;
      if (edge_fade) gain *= edge;
      if (ramp < 1.0f) {
        ramp = std::min(ramp + ramp_step, 1.0f);
        gain *= ramp;
      }
      if (fading) {
        fade_gain -= fade_step;
        if (fade_gain <= 0.0f) {
          fade_gain = 0.0f;
          ends = true;
        }
        gain *= fade_gain;
      }
      gains[i] = gain;
      if (ends) {
        count = i + 1;
        ended = true;
        break;
      }
    }
    // Past 4x a frame reads a copy that brings its step to 4 or below, so
    // its kernel is no wider than at 4x. Inside a loop that is the loop's
    // own copy, which wraps as the loop does; on a first pass it waits until
    // the read is clear of the loop's start, whose taps before it are the
    // sample's own then. Elsewhere the sample's octave copy, for a looping
    // voice only clear of the loop's ends, where those copies know nothing
    // of the fold.
    for (std::size_t i = 0; i < count; ++i) {
      level[i] = 0;
      if (!(steps[i] > 4.0)) continue;
      if (sh.looped && at[i] >= rg.loop_start && at[i] < rg.e_pos) {
        double p = at[i], st = steps[i];
        std::int64_t l = 0;
        std::size_t k = 0;
        const SampleData* copy = sh.loop_copies.level_for(loop_start, loop_end, p, st, l, k);
        if (copy &&
            (after_wrap[i] || loop_start == 0 || at[i] >= rg.loop_start + std::ldexp(80.0, static_cast<int>(k)))) {
          level[i] = kLoopCopy + k;
          loop_src[i] = copy;
          loop_len[i] = l;
          at[i] = p;
          steps[i] = st;
          continue;
        }
      }
      if (!sh.octaves) continue;
      double p = at[i], st = steps[i];
      const std::size_t k = sample_read::octave_for(sh.octaves.get(), p, st);
      const double reach = std::ldexp(80.0, static_cast<int>(k));
      if (k == 0 || (sh.looped && (at[i] < reach || at[i] + reach > static_cast<double>(len)))) continue;
      level[i] = k;
      at[i] = p;
      steps[i] = st;
    }
    const auto source = [&](std::size_t i) -> const SampleData& {
      return level[i] >= kLoopCopy ? *loop_src[i] : level[i] ? sh.octaves->levels[level[i] - 1] : smp;
    };
    const auto len_of = [&](std::size_t i) {
      return level[i] >= kLoopCopy ? loop_len[i]
             : level[i]            ? static_cast<std::int64_t>(sample_read::frames(source(i)))
                                   : len;
    };
    const auto fold_of = [&](std::size_t i) { return level[i] ? std::int64_t{-1} : fold; };
    const auto whole = [&](std::size_t i) {
      return at[i] >= 0.0 && at[i] == std::floor(at[i]) && steps[i] == 1.0 && static_cast<std::int64_t>(at[i]) < len;
    };
    const auto alike = [&](std::size_t i, std::size_t j) { return steps[j] == steps[i] && level[j] == level[i]; };
    const auto quad = [&](std::size_t i) {
      // Only widened kernels gain: a narrow one is two rows blended, cheap
      // beside turning its weights.
      if (i + 4 > count || !(steps[i] > 1.0)) return false;
      for (std::size_t j = i; j < i + 4; ++j)
        if (!alike(i, j) || whole(j)) return false;
      const double p[4] = {at[i], at[i + 1], at[i + 2], at[i + 3]};
      sample_read::Value v[4];
      if (!sample_read::sinc_quad(sh.sinc, source(i), p, steps[i], len_of(i), v)) return false;
      for (std::size_t j = 0; j < 4; ++j) vals[i + j] = v[j];
      return true;
    };
    // Four reads a kernel of which reaches past the loop's end (or before
    // its start), folded into it.
    const auto quad_folded = [&](std::size_t i) {
      if (i + 4 > count || !(steps[i] > 1.0) || level[i] != 0 || fold < 0 || len - fold < 1) return false;
      for (std::size_t j = i; j < i + 4; ++j)
        if (!alike(i, j) || whole(j)) return false;
      const double p[4] = {at[i], at[i + 1], at[i + 2], at[i + 3]};
      sample_read::Value v[4];
      sample_read::sinc_quad_folded(sh.sinc, smp, p, steps[i], len, fold, v);
      for (std::size_t j = 0; j < 4; ++j) vals[i + j] = v[j];
      return true;
    };
    for (std::size_t i = 0; i < count;) {
      if (quad(i) || quad_folded(i)) {
        i += 4;
      } else if (whole(i)) {
        vals[i] = sample_read::at(smp, static_cast<std::size_t>(at[i]));
        ++i;
      } else if (i + 1 < count && alike(i, i + 1) && !whole(i + 1)) {
        sample_read::sinc_pair(sh.sinc, source(i), at[i], at[i + 1], steps[i], len_of(i), fold_of(i), vals[i],
                               vals[i + 1]);
        i += 2;
      } else {
        vals[i] = sample_read::sinc(sh.sinc, source(i), at[i], steps[i], len_of(i), fold_of(i));
        ++i;
      }
    }
    // The outgoing reads, four at a time where they read alike.
    const auto out_source = [&](std::size_t i) -> const SampleData& {
      return out_level[i] ? sh.octaves->levels[out_level[i] - 1] : smp;
    };
    const auto out_len = [&](std::size_t i) {
      return static_cast<std::int64_t>(out_level[i] ? sample_read::frames(out_source(i)) : outgoing.n);
    };
    for (std::size_t i = 0; i < count;) {
      if (!(out_gains[i] > 0.0f)) {
        ++i;
        continue;
      }
      if (i + 4 <= count && out_gains[i + 1] > 0.0f && out_gains[i + 2] > 0.0f && out_gains[i + 3] > 0.0f &&
          out_level[i + 3] == out_level[i] &&
          out_steps[i + 1] == out_steps[i] && out_steps[i + 2] == out_steps[i] && out_steps[i + 3] == out_steps[i] &&
          out_level[i + 1] == out_level[i] && out_level[i + 2] == out_level[i]) {
        const double p[4] = {out_at[i], out_at[i + 1], out_at[i + 2], out_at[i + 3]};
        sample_read::Value v[4];
        if (sample_read::sinc_quad(sh.sinc, out_source(i), p, out_steps[i], out_len(i), v)) {
          for (std::size_t j = 0; j < 4; ++j) out_vals[i + j] = v[j];
          i += 4;
          continue;
        }
      }
      out_vals[i] = sample_read::sinc(sh.sinc, out_source(i), out_at[i], out_steps[i], out_len(i));
      ++i;
    }
    for (std::size_t i = 0; i < count; ++i) {
      sample_read::Value v = vals[i];
      if (out_gains[i] > 0.0f) {
        const float g = out_gains[i];
        v = {v.left * (1.0f - g) + out_vals[i].left * g, v.right * (1.0f - g) + out_vals[i].right * g};
      }
      if (filter_on) filter.tick(v.left, v.right, sh.filter_type, sample_rate);
      left[base + i] += v.left * gains[i] * gain_left;
      right[base + i] += v.right * gains[i] * gain_right;
    }
    if (ended) {
      kill();
      return;
    }
  }
}

std::vector<SamplerVoice> Sampler::make_voices(float rate) {
  return std::vector<SamplerVoice>(pool_size(32), SamplerVoice(rate));
}

Sampler::Sampler(std::size_t max_block, float rate)
    : VoiceInstrument(make_voices(guard_rate(rate)), 32, param_specs(), max_block, guard_rate(rate)) {
  shared_.sample_rate = guard_rate(rate);
}

void Sampler::prepare(std::size_t max_block, float rate) {
  const float sr = guard_rate(rate);
  shared_.sample_rate = sr;
  reset_framework(max_block, sr);
  for (auto& v : voices.voices) v = SamplerVoice(sr);
  shared_.loop_copies.restart();
}

void Sampler::all_off() {
  voices.all_off();
  shared_.loop_copies.restart();
}

void Sampler::set_sample(std::shared_ptr<const SampleData> sample) {
  voices.all_off();
  shared_.sample = sample_read::usable(std::move(sample));
  shared_.octaves = sample_read::octaves_of(shared_.sample);
  shared_.loop_copies.reserve(shared_.sample);
}

void Sampler::begin_block(const ProcessCtx&, std::size_t frames) {
  if (!shared_.looped || !shared_.sample) return;
  const Region rg = region_of(shared_);
  const auto end = std::min(static_cast<std::size_t>(std::ceil(rg.e_pos)), rg.n);
  shared_.loop_copies.aim(static_cast<std::size_t>(rg.loop_start), end);
  // A short loop's copies are whole before its first block plays; a long
  // one's take four frames for each frame played besides (the longest,
  // about 8000 frames), at a small part of each block's time.
  shared_.loop_copies.work(256 + 4 * frames);
}

void Sampler::note_on_met(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity,
                          const ParamPath& path) {
  settle();
  const SamplerShared& sh = shared_;
  const double since = meta.start_sec;
  if (!sh.looped || !sh.sample || !(sh.sample->sample_rate > 0.0f) || !(since > 0.0) || !std::isfinite(since)) {
    note_on(offset, note, meta, pitch, velocity);
    return;
  }
  // At the pitch the voice takes it at.
  const float p = std::clamp(std::isfinite(pitch) ? pitch : static_cast<float>(note), -24.0f, 160.0f);
  const Placed placed = place_on_path(sh, path, since, p);
  voices.queue_on(offset, note, meta, pitch, velocity, true, placed.at, placed.wrapped);
}

void Sampler::update() {
  const auto& v = bank.value;
  shared_.one_shot = v[0] >= 0.5f;
  shared_.reverse = v[2] >= 0.5f;
  shared_.looped = v[3] >= 0.5f;
  shared_.key_track = v[4] >= 0.5f;
  shared_.start = v[1];
  shared_.end = v[16];
  shared_.amp = {v[6], v[7], v[8], v[9], v[10]};
  shared_.cutoff = v[12];
  shared_.reso = v[13];
  shared_.pitch_env_amount = v[14];
  shared_.pitch_env_decay = v[15];
  shared_.filter_type = option_index(v[11], 3);
  set_gain_db(v[5]);
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<Sampler>(max_block, sample_rate);
}

}  // namespace dsp::instruments::sampler
