#pragma once
// The voice framework of the stock polyphonic instruments: a timestamped
// note queue, a fixed voice pool with stealing, mono mode with a note stack,
// glides and slide notes, and the output stage the voices render through.
//
// A voice type V offers: `start(shared, NoteStart)`, `render(shared, left,
// right)` (adds into the spans), `release(shared)`, `fade()` (sets
// `fading`), `kill()`, `glide_to(pitch, seconds)` and the flags `active`
// and `fading`. A voice with a `block_pos` field is told the frame within
// the chunk at which each render call starts. Nothing here allocates after
// construction and prepare.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/blocks/shared.h"
#include "dsp/device.h"
#include "dsp/params.h"

namespace dsp::instruments {

inline constexpr double kTwoPi = 6.283185307179586;

// 440·2^((pitch − 69)/12) Hz, in single precision.
inline float note_hz(float pitch) { return 440.0f * std::exp2((pitch - 69.0f) / 12.0f); }

// clamp(v, 0, 1)^1.6; 0 for a velocity that is not finite.
float velocity_gain(float velocity);

// Equal-power pan with unity gain at the centre: angle (p + 1)·π/4 with p
// limited to -1..1 (the centre when not finite), gains √2·cos and √2·sin.
struct PanGains {
  float left;
  float right;
};
PanGains pan_gains(float pan);

// A 64-bit value hashed to a uniform value in [-1, 1).
float hash_unit(std::uint64_t z);

// One row of a parameter table; step 0 means none, group null means none.
struct SpecRow {
  const char* id;
  const char* name;
  float min;
  float max;
  float default_value;
  const char* unit;
  const char* scale;
  float step;
  const char* group;
};
std::vector<ParamSpec> build_specs(std::span<const SpecRow> rows);
// Sets the choice labels of the parameter with that id.
void set_options(std::vector<ParamSpec>& specs, std::string_view id, std::initializer_list<const char*> labels);

// Seconds to frames: truncated, 0 for negative or NaN, saturating.
std::uint32_t seconds_to_frames(float seconds, float sample_rate);

// The coefficient of a one-pole that covers 1 − 1/e of a step in `frames`
// frames (at least 0.001).
inline float one_pole_coef(float frames) { return 1.0f - std::exp(-1.0f / std::max(frames, 0.001f)); }

// One step of a one-pole toward t that lands on t once within
// (|t| + 1)·1e-5 (tested before the step).
inline void smooth_toward(float& x, float t, float c) {
  if (std::fabs(t - x) <= (std::fabs(t) + 1.0f) * 1e-5f)
    x = t;
  else
    x += (t - x) * c;
}

// m steps of a one-pole at once, then the same snap (tested after).
inline void smooth_over(float& x, float t, float c, float m) {
  x = t + std::pow(1.0f - c, m) * (x - t);
  if (std::fabs(t - x) <= (std::fabs(t) + 1.0f) * 1e-5f) x = t;
}

// smooth_over with the factor (1 − c)^m already taken: `decay` is
// std::pow(1 − c, m) for the same c and m, so the result is the same.
inline void smooth_over_by(float& x, float t, float decay) {
  x = t + decay * (x - t);
  if (std::fabs(t - x) <= (std::fabs(t) + 1.0f) * 1e-5f) x = t;
}

// The voices' multimode state-variable section (64-bit). Output by type:
// 0 low pass, 1 high pass, 2 band pass (k·band when `unity_band`, so the
// peak is at unity gain; else band), 3 notch.
struct VoiceFilter {
  double a1 = 0.5128205128205129;
  double a2 = 0.25641025641025644;
  double a3 = 0.12820512820512822;
  double k = 1.4;
  double ic1eq = 0.0;
  double ic2eq = 0.0;

  void reset() { *this = VoiceFilter{}; }
  // g = tan(π·fc/rate); k = 1/Q.
  void design(double g, double damping) {
    k = damping;
    a1 = 1.0 / (g * (g + k) + 1.0);
    a2 = g * a1;
    a3 = g * a2;
  }
  void copy_coefficients(const VoiceFilter& o) {
    a1 = o.a1;
    a2 = o.a2;
    a3 = o.a3;
    k = o.k;
  }
  double tick(double x, std::size_t type, bool unity_band) {
    const double d = x - ic2eq;
    const double band = a1 * ic1eq + a2 * d;
    const double low = ic2eq + a2 * ic1eq + a3 * d;
    ic1eq = 2.0 * band - ic1eq;
    ic2eq = 2.0 * low - ic2eq;
    if (std::fabs(ic1eq) < 1e-30) ic1eq = 0.0;
    if (std::fabs(ic2eq) < 1e-30) ic2eq = 0.0;
    switch (type) {
      case 0:
        return low;
      case 1:
        return x - k * band - low;
      case 2:
        return unity_band ? k * band : band;
      default:
        return x - k * band;
    }
  }
};

// Two sections with the same coefficients (a stereo pair) ticked at once,
// each lane doing tick()'s arithmetic in its order.
inline void tick_pair(VoiceFilter& l, VoiceFilter& r, double xl, double xr, std::size_t type, bool unity_band,
                      double& yl, double& yr) {
  using V2 = double __attribute__((vector_size(16)));
  using V2i = std::int64_t __attribute__((vector_size(16)));
  const V2 x = {xl, xr};
  V2 ic1 = {l.ic1eq, r.ic1eq};
  V2 ic2 = {l.ic2eq, r.ic2eq};
  const double a1 = l.a1, a2 = l.a2, a3 = l.a3, k = l.k;
  const V2 d = x - ic2;
  const V2 band = a1 * ic1 + a2 * d;
  const V2 low = ic2 + a2 * ic1 + a3 * d;
  ic1 = 2.0 * band - ic1;
  ic2 = 2.0 * low - ic2;
  const V2i abs_mask = {0x7fffffffffffffffll, 0x7fffffffffffffffll};
  const V2 tiny = {1e-30, 1e-30};
  ic1 = reinterpret_cast<V2>(reinterpret_cast<V2i>(ic1) & ~(reinterpret_cast<V2>(reinterpret_cast<V2i>(ic1) & abs_mask) < tiny));
  ic2 = reinterpret_cast<V2>(reinterpret_cast<V2i>(ic2) & ~(reinterpret_cast<V2>(reinterpret_cast<V2i>(ic2) & abs_mask) < tiny));
  l.ic1eq = ic1[0];
  r.ic1eq = ic1[1];
  l.ic2eq = ic2[0];
  r.ic2eq = ic2[1];
  V2 y;
  switch (type) {
    case 0:
      y = low;
      break;
    case 1:
      y = x - k * band - low;
      break;
    case 2:
      y = unity_band ? k * band : band;
      break;
    default:
      y = x - k * band;
      break;
  }
  yl = y[0];
  yr = y[1];
}

// k = 1/(0.7071·2^(5.1·r)) for a resonance r in 0..1 (Q 0.707 to about 24).
inline double resonance_damping(float r) {
  return 1.0 / (0.7071067811865476 * std::exp2(5.1 * static_cast<double>(std::clamp(r, 0.0f, 1.0f))));
}

// tan(π·fc/rate) with fc/rate limited to 1e-6..0.499.
inline double prewarp(double fc, double rate) { return std::tan(M_PI * std::clamp(fc / rate, 1e-6, 0.499)); }

// round(max(x, 0)) with halves away from zero (NaN gives 0), at most hi.
inline std::size_t option_index(float x, std::size_t hi) {
  if (!(x > 0.0f)) return 0;
  const float r = std::round(x);
  return r >= static_cast<float>(hi) ? hi : static_cast<std::size_t>(r);
}

// The glide record most voices keep.
struct Glide {
  float current = 60.0f;
  float target = 60.0f;
  float step = 0.0f;
  std::uint32_t remaining = 0;

  void start(float pitch) {
    current = target = pitch;
    remaining = 0;
  }
  // Returns true when the pitch was set at once (no frames to glide over).
  bool glide_to(float pitch, float seconds, float sample_rate) {
    const std::uint32_t frames = seconds_to_frames(seconds, sample_rate);
    if (frames > 0) {
      step = (pitch - current) / static_cast<float>(frames);
      target = pitch;
      remaining = frames;
      return false;
    }
    current = target = pitch;
    remaining = 0;
    return true;
  }
  // One output frame; true when the pitch moved.
  bool advance() {
    if (remaining == 0) return false;
    --remaining;
    if (remaining == 0)
      current = target;
    else
      current += step;
    return true;
  }
};

// The frames into itself a note starts at (a note met part-way, by a range
// or a loop), from its meta's start offset; 0 for none.
inline std::uint64_t start_frames(const NoteMeta& meta, float sample_rate) {
  const double f = meta.start_sec * static_cast<double>(sample_rate);
  return f >= 1.0 && f < 1e15 ? static_cast<std::uint64_t>(f) : 0;
}

// Whether a note met part-way had already been let go where it starts.
inline bool let_go(const NoteMeta& meta) { return meta.released_sec < meta.start_sec; }

// The frames a note met part-way was held before its note-off; all of them
// for a note still held.
inline std::uint64_t held_frames(const NoteMeta& meta, float sample_rate) {
  if (!let_go(meta)) return std::numeric_limits<std::uint64_t>::max();
  const double f = meta.released_sec * static_cast<double>(sample_rate);
  return f >= 1.0 ? static_cast<std::uint64_t>(f) : 0;
}

enum class EventKind : std::uint8_t { On, Off, Choke, Stop };

struct NoteStart {
  NoteMeta meta;
  float pitch = 60.0f;
  float velocity = 0.0f;
  std::uint8_t note = 60;
  bool retrigger = false;
  // Met part-way after glides: how much further, in seconds at the note's
  // own speed, the glides carried what a voice reads (a sample).
  double read_ahead = 0.0;
  // Met part-way where the song moved what a voice reads since the note
  // began (a loop's bounds): where the read stands there, in sample frames,
  // and whether it had wrapped; NaN where its start offset places it, and
  // infinity for a note the moves ended.
  double read_at = std::numeric_limits<double>::quiet_NaN();
  bool read_wrapped = false;
};

// How much further than at a steady speed a read goes over `len` seconds
// whose pitch glides linearly from `a` to `b` semitones off the note's own
// over `glide` seconds and stays at `b` after, in seconds at the note's
// own speed.
inline double glide_read_ahead(double a, double b, double glide, double len) {
  if (!(len > 0.0)) return 0.0;
  const double in_glide = glide > 0.0 ? std::min(len, glide) : 0.0;
  double read = (len - in_glide) * std::exp2(b / 12.0);
  if (in_glide > 0.0) {
    const double end = a + (b - a) * in_glide / glide;
    read += std::fabs(b - a) > 1e-9 ? glide * 12.0 / ((b - a) * std::numbers::ln2) * (std::exp2(end / 12.0) - std::exp2(a / 12.0))
                                    : in_glide * std::exp2(a / 12.0);
  }
  return read - len;
}

struct Event {
  std::uint64_t offset = 0;
  EventKind kind = EventKind::On;
  NoteStart on;  // On: the note; Off: on.note names the key
  std::uint32_t seq = 0;
};

struct SlotInfo {
  std::uint64_t stamp = 0;
  std::uint32_t tag = 0;  // the note's tag (NoteMeta::gain_tag), which a tagged note-off alone ends
  std::uint8_t note = 0;
  bool held = false;
  std::uint64_t started = 0;  // the frame the voice began at
  NoteStart first;            // the note it began with
};

// The voices a pool holds for `max_sounding` at once: as many again, so that
// every voice a chord steals can fade out beside the note that takes its
// place, however many notes arrive at once.
inline constexpr std::size_t pool_size(std::size_t max_sounding) { return 2 * max_sounding; }

struct MonoEntry {
  std::uint8_t note = 0;
  float pitch = 0.0f;
  std::uint32_t tag = 0;  // the note's gain tag, so that its own note-off finds the voice it glides back to
};

// Two scratch buffers the voices add into, then added gain-smoothed and
// cleaned of non-finite samples to the caller's buffer.
class OutStage {
 public:
  std::vector<float> scratch_left;
  std::vector<float> scratch_right;
  float gain = 1.0f;
  float target_gain = 1.0f;
  float coef = 0.01f;
  float peak = 0.0f;
  bool snap = false;

  OutStage(std::size_t max_block, float sample_rate) { prepare(max_block, sample_rate); }

  // Scratch of max(max_block, 1) zeroed samples; 15 ms gain smoothing;
  // the gain jumps to its target at the next block.
  void prepare(std::size_t max_block, float sample_rate);
  // Adds scratch[0..len) into io at start; returns the peak added.
  float emit(StereoIo io, std::size_t start, std::size_t len);
  // Moves the gain as `frames` frames of emit would.
  void pass(std::size_t frames);
};

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kMonoStack = 32;

template <class V>
class VoiceManager {
 public:
  std::vector<V> voices;
  std::vector<SlotInfo> slots;
  std::vector<Event> events;
  std::size_t max_sounding;
  std::array<MonoEntry, kMonoStack> mono_stack{};
  std::size_t mono_len = 0;
  std::uint64_t stamp_counter = 0;
  std::uint64_t clock = 0;  // frames rendered
  float glide_ms = 0.0f;
  std::uint32_t seq_counter = 0;
  bool mono = false;

  VoiceManager(std::vector<V> pool, std::size_t max_sound)
      : voices(std::move(pool)), slots(voices.size()), max_sounding(max_sound) {
    events.reserve(kQueueCapacity);
  }

  // --- queueing (the instrument's note entry points) ---

  void queue_on(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity,
                bool allow_slide, double read_at = std::numeric_limits<double>::quiet_NaN(),
                bool read_wrapped = false) {
    if (!std::isfinite(pitch)) pitch = static_cast<float>(note);
    pitch = std::clamp(pitch, -24.0f, 160.0f);
    velocity = std::isfinite(velocity) ? std::clamp(velocity, 0.0f, 1.0f) : 0.0f;
    Event e;
    e.offset = offset;
    e.kind = EventKind::On;
    e.on.meta = meta;
    if (!allow_slide) e.on.meta.slide = false;
    e.on.pitch = pitch;
    e.on.velocity = velocity;
    e.on.note = note;
    e.on.retrigger = false;
    e.on.read_at = read_at;
    e.on.read_wrapped = read_wrapped;
    push(e);
  }
  // A tag other than 0 releases only the voice started with that gain tag.
  void queue_off(std::size_t offset, std::uint8_t note, std::uint32_t tag = 0) {
    Event e;
    e.offset = offset;
    e.kind = EventKind::Off;
    e.on.note = note;
    e.on.meta.gain_tag = tag;
    push(e);
  }
  // Ends the voices of key `note` (of gain tag `tag` when not 0), held or
  // released: killed when `hard`, else faded.
  void queue_stop(std::size_t offset, std::uint8_t note, std::uint32_t tag, bool hard) {
    Event e;
    e.offset = offset;
    e.kind = EventKind::Stop;
    e.on.note = note;
    e.on.meta.gain_tag = tag;
    e.on.retrigger = hard;
    push(e);
  }
  void queue_choke(std::size_t offset) {
    Event e;
    e.offset = offset;
    e.kind = EventKind::Choke;
    push(e);
  }

  void set_voice_mode(bool mono_on, float glide) {
    mono = mono_on;
    glide_ms = std::isfinite(glide) ? std::clamp(glide, 0.0f, 10000.0f) : 0.0f;
  }

  // Empty queue, every voice killed, nothing held, empty stack.
  void all_off() {
    events.clear();
    for (auto& v : voices) v.kill();
    for (auto& s : slots) s.held = false;
    mono_len = 0;
  }

  // Takes over `other`'s voices, notes and queue as they stand, without
  // allocating: only from a pool of the same room.
  bool take(VoiceManager& other) {
    if (other.voices.size() != voices.size() || other.max_sounding != max_sounding) return false;
    voices.swap(other.voices);
    slots.swap(other.slots);
    events.swap(other.events);
    mono_stack = other.mono_stack;
    mono_len = other.mono_len;
    stamp_counter = other.stamp_counter;
    clock = other.clock;
    seq_counter = other.seq_counter;
    event_pos = other.event_pos;
    return true;
  }

  bool any_active() const {
    if (!events.empty()) return true;
    for (const auto& v : voices)
      if (v.active) return true;
    return false;
  }

  // --- the block ---

  // Plays n frames (n >= 1) of queued events and voices through `out` into
  // io; after_chunk(chunk) runs after every chunk.
  template <class S, class AfterChunk>
  void render(S& shared, OutStage& out, std::size_t n, StereoIo io, AfterChunk&& after_chunk) {
    std::size_t done = 0;
    float block_peak = 0.0f;
    while (done < n) {
      const std::size_t chunk = std::min(out.scratch_left.size(), n - done);
      std::fill_n(out.scratch_left.begin(), chunk, 0.0f);
      std::fill_n(out.scratch_right.begin(), chunk, 0.0f);
      if (events.size() >= 2)
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
          return a.offset != b.offset ? a.offset < b.offset : a.seq < b.seq;
        });
      std::size_t pos = 0;
      std::size_t applied = 0;
      while (applied < events.size() && events[applied].offset < chunk) {
        const Event& e = events[applied];
        const std::size_t at = static_cast<std::size_t>(e.offset);
        if (at > pos) {
          render_voices(shared, out, pos, at);
          pos = at;
        }
        event_pos = pos;
        apply(shared, e);
        ++applied;
      }
      render_voices(shared, out, pos, chunk);
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(applied));
      for (auto& e : events) e.offset = e.offset > chunk ? e.offset - chunk : 0;
      event_pos = 0;
      after_chunk(chunk);
      block_peak = std::max(block_peak, out.emit(io, done, chunk));
      done += chunk;
      clock += chunk;
    }
    out.peak = block_peak;
  }

  // The frame within the current chunk at which the event being applied
  // lies, 0 between chunks (for instruments that log what happens when).
  std::size_t event_pos = 0;

  // The slot for a new note: the lowest idle one, else a fading voice that
  // began at this very frame (stolen by a later note of the same chord, it
  // has not been heard, so it stops silently), else the oldest stamp. Its
  // voice is killed first.
  std::size_t free_slot() {
    std::size_t pick = voices.size();
    for (std::size_t i = 0; i < voices.size(); ++i)
      if (!voices[i].active) {
        pick = i;
        break;
      }
    for (std::size_t i = 0; i < voices.size() && pick == voices.size(); ++i)
      if (voices[i].fading && slots[i].started == clock + event_pos) pick = i;
    if (pick == voices.size()) {
      pick = 0;
      for (std::size_t i = 1; i < voices.size(); ++i)
        if (slots[i].stamp < slots[pick].stamp) pick = i;
    }
    voices[pick].kill();
    return pick;
  }

 private:
  void push(const Event& e) {
    if (events.size() >= kQueueCapacity) return;
    Event copy = e;
    copy.seq = ++seq_counter;
    events.push_back(copy);
  }

  template <class S>
  void render_voices(S& shared, OutStage& out, std::size_t from, std::size_t to) {
    if (to <= from) return;
    std::span<float> l(out.scratch_left.data() + from, to - from);
    std::span<float> r(out.scratch_right.data() + from, to - from);
    for (auto& v : voices) {
      if (!v.active) continue;
      if constexpr (requires { v.block_pos; }) v.block_pos = from;
      v.render(static_cast<const S&>(shared), l, r);
    }
  }

  // The newest voice that is active and not fading, or none.
  std::size_t newest_sounding() const {
    std::size_t best = voices.size();
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (!voices[i].active || voices[i].fading) continue;
      if (best == voices.size() || slots[i].stamp > slots[best].stamp) best = i;
    }
    return best;
  }

  void take(std::size_t i, std::uint8_t note, std::uint32_t tag) {
    slots[i].stamp = ++stamp_counter;
    slots[i].tag = tag;
    slots[i].note = note;
    slots[i].held = true;
  }
  template <class S>
  void start_in(const S& sh, std::size_t i, const NoteStart& s) {
    voices[i].start(sh, s);
    take(i, s.note, s.meta.gain_tag);
    slots[i].held = !let_go(s.meta);
    slots[i].started = clock + event_pos;
    slots[i].first = s;
  }

  // Whether voice i began at this frame with a note met part-way (at a
  // landing, where the notes that sound there all start at once).
  bool met_here(std::size_t i) const {
    return slots[i].started == clock + event_pos && slots[i].first.meta.start_sec > 0.0;
  }

  // A note met part-way that the song played on the voice of another note
  // met here (a glide, a slide) takes that voice as the song has it there:
  // on the envelope of the voice's first note, held or let go as the song
  // holds the voice, at the pitch the song has reached, with what is left
  // of its glide. False where it does not apply.
  template <class S>
  bool take_met(const S& sh, std::size_t i, const NoteStart& s, float glide_s) {
    if (!(s.meta.start_sec > 0.0) || !met_here(i)) return false;
    const NoteStart first = slots[i].first;
    const double age = first.meta.start_sec;
    const double took = age - s.meta.start_sec;  // the voice's own time at which s took it
    if (!(took >= 0.0)) return false;
    const double first_off = let_go(first.meta) ? first.meta.released_sec : std::numeric_limits<double>::infinity();
    const double s_off = let_go(s.meta) ? took + s.meta.released_sec : std::numeric_limits<double>::infinity();
    // Let go while its first note still held, a glide goes back to it.
    const bool back = s_off < first_off && mono && glide_ms > 0.0f && !(first_off < took);
    const double off = first_off < took || back ? first_off : s_off;
    float from = first.pitch, to = s.pitch;
    double since = s.meta.start_sec;
    if (back) {
      // The glide back starts where the glide up had got to.
      const double up = glide_s > 0.0f ? std::min(s.meta.released_sec / glide_s, 1.0) : 1.0;
      from = first.pitch + (s.pitch - first.pitch) * static_cast<float>(up);
      to = first.pitch;
      since = age - s_off;
    }
    // A voice that reads a sample has read it faster or slower since s
    // took it.
    double ahead = 0.0;
    if constexpr (requires { V::kReadsAhead; }) {
      const double f = first.pitch, p = s.pitch;
      if (back)
        ahead = glide_read_ahead(0.0, p - f, glide_s, s.meta.released_sec) +
                glide_read_ahead(from - f, 0.0, glide_s, age - s_off);
      else
        ahead = glide_read_ahead(0.0, p - f, glide_s, s.meta.start_sec);
      if (!std::isfinite(ahead)) ahead = 0.0;
    }
    if (off != first_off || ahead != 0.0) {
      NoteStart again = first;
      again.meta.released_sec = off;
      again.read_ahead = ahead;
      voices[i].kill();
      voices[i].start(sh, again);
      if (!voices[i].active) return true;
    }
    const double left = static_cast<double>(glide_s) - since;
    if (left > 0.0 && glide_s > 0.0f) {
      voices[i].glide_to(from + (to - from) * static_cast<float>(since / glide_s), 0.0f);
      voices[i].glide_to(to, static_cast<float>(left));
    } else {
      voices[i].glide_to(to, 0.0f);
    }
    if (back)
      take(i, first.note, first.meta.gain_tag);
    else
      take(i, s.note, s.meta.gain_tag);
    slots[i].held = !(off < age);
    return true;
  }

  void stack_remove(std::uint8_t note) {
    for (std::size_t i = 0; i < mono_len; ++i)
      if (mono_stack[i].note == note) {
        for (std::size_t j = i + 1; j < mono_len; ++j) mono_stack[j - 1] = mono_stack[j];
        --mono_len;
        return;
      }
  }

  template <class S>
  void apply(S& shared, const Event& e) {
    const S& sh = shared;
    switch (e.kind) {
      case EventKind::On:
        apply_on(sh, e.on);
        // A note met part-way after its note-off sounds as a released one.
        if (let_go(e.on.meta)) stack_remove(e.on.note);
        break;
      case EventKind::Off:
        apply_off(sh, e.on.note, e.on.meta.gain_tag);
        break;
      case EventKind::Stop:
        apply_stop(e.on.note, e.on.meta.gain_tag, e.on.retrigger);
        break;
      case EventKind::Choke:
        for (auto& v : voices)
          if (v.active) v.fade();
        for (auto& s : slots) s.held = false;
        mono_len = 0;
        break;
    }
  }

  template <class S>
  void apply_on(const S& sh, const NoteStart& s) {
    const bool was_empty = mono_len == 0;
    stack_remove(s.note);
    if (mono_len == kMonoStack) {
      for (std::size_t j = 1; j < mono_len; ++j) mono_stack[j - 1] = mono_stack[j];
      --mono_len;
    }
    mono_stack[mono_len++] = MonoEntry{s.note, s.pitch, s.meta.gain_tag};

    if (s.meta.slide) {
      const std::size_t i = newest_sounding();
      if (i < voices.size()) {
        const float g = glide_ms > 0.0f ? glide_ms * 0.001f : 0.07f;
        if (take_met(sh, i, s, g)) return;
        voices[i].glide_to(s.pitch, g);
        take(i, s.note, s.meta.gain_tag);
        return;
      }
    }
    if (mono) {
      const std::size_t i = newest_sounding();
      // At a landing, the voice's note, let go before here, may still have
      // been held where this one began: the song glided there.
      bool held_then = !was_empty;
      if (!held_then && i < voices.size() && s.meta.start_sec > 0.0 && met_here(i)) {
        const NoteMeta& m = slots[i].first.meta;
        const double took = m.start_sec - s.meta.start_sec;
        held_then = took >= 0.0 && !(m.released_sec < took);
      }
      if (held_then && glide_ms > 0.0f && i < voices.size()) {
        if (take_met(sh, i, s, glide_ms * 0.001f)) return;
        voices[i].glide_to(s.pitch, glide_ms * 0.001f);
        take(i, s.note, s.meta.gain_tag);
        return;
      }
      bool any = false;
      for (auto& v : voices)
        if (v.active) {
          v.fade();
          any = true;
        }
      const std::size_t slot = free_slot();
      NoteStart start = s;
      start.retrigger = any;
      start_in(sh, slot, start);
      return;
    }
    for (;;) {
      std::size_t count = 0;
      std::size_t victim = voices.size();
      for (std::size_t i = 0; i < voices.size(); ++i) {
        if (!voices[i].active || voices[i].fading) continue;
        ++count;
        if (victim == voices.size()) {
          victim = i;
          continue;
        }
        const bool vh = slots[victim].held, ih = slots[i].held;
        if (vh != ih) {
          if (!ih) victim = i;
        } else if (slots[i].stamp < slots[victim].stamp) {
          victim = i;
        }
      }
      if (count < max_sounding || victim == voices.size()) break;
      voices[victim].fade();
    }
    start_in(sh, free_slot(), s);
  }

  void apply_stop(std::uint8_t note, std::uint32_t tag, bool hard) {
    stack_remove(note);
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (!voices[i].active || slots[i].note != note || (tag != 0 && slots[i].tag != tag)) continue;
      slots[i].held = false;
      if (hard) voices[i].kill();
      else if (!voices[i].fading) voices[i].fade();
    }
  }

  template <class S>
  void apply_off(const S& sh, std::uint8_t note, std::uint32_t tag) {
    stack_remove(note);
    std::size_t pick = voices.size();
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (!voices[i].active || !slots[i].held || slots[i].note != note) continue;
      if (tag != 0 && slots[i].tag != tag) continue;
      if (pick == voices.size() || slots[i].stamp < slots[pick].stamp) pick = i;
    }
    if (pick == voices.size()) return;
    if (mono_len > 0 && mono && glide_ms > 0.0f) {
      const MonoEntry& top = mono_stack[mono_len - 1];
      voices[pick].glide_to(top.pitch, glide_ms * 0.001f);
      slots[pick].note = top.note;
      slots[pick].tag = top.tag;
      return;
    }
    slots[pick].held = false;
    voices[pick].release(sh);
  }
};

// The note entry points, parameter bank and block algorithm shared by the
// framework instruments. Derived supplies: `update()` (derived values from
// the bank), `shared()` (what the voices read), and may hide
// `begin_block(ctx, n)`, `after_chunk(chunk)` and `end_block()`.
template <class Derived, class V, std::size_t NParams, bool Slides = true>
class VoiceInstrument : public Instrument {
 public:
  void set_param(std::size_t index, float value) override { bank.set(index, value); }
  void set_voice_mode(bool mono_on, float glide) override { voices.set_voice_mode(mono_on, glide); }
  void note_on(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity) override {
    voices.queue_on(offset, note, meta, pitch, velocity, Slides);
  }
  void note_off(std::size_t offset, std::uint8_t note) override { voices.queue_off(offset, note); }
  void note_off_tagged(std::size_t offset, std::uint8_t note, std::uint32_t tag) override {
    voices.queue_off(offset, note, tag);
  }
  void note_stop(std::size_t offset, std::uint8_t note, std::uint32_t tag, bool hard) override {
    voices.queue_stop(offset, note, tag, hard);
  }
  void choke(std::size_t offset) override { voices.queue_choke(offset); }
  // Mono without a glide, each note ends the one before it for good.
  bool cuts(std::uint8_t, float, std::uint8_t, float) override { return VoiceInstrument::cuts_itself(); }
  bool cuts_itself() override { return voices.mono && !(voices.glide_ms > 0.0f); }
  bool ends_let_go() override { return voices.mono; }
  void all_off() override { voices.all_off(); }
  float activity() const override {
    if (std::isnan(out.peak)) return 1.0f;
    return std::min(out.peak, 1.0f);
  }
  bool is_active() const override { return voices.any_active(); }

  void process(const ProcessCtx& ctx, StereoIo io) override {
    auto& self = static_cast<Derived&>(*this);
    settle();
    const std::size_t n = io.frames(ctx.frames);
    self.begin_block(ctx, n);
    if (n == 0) {
      out.peak = 0.0f;
      self.end_block();
      return;
    }
    voices.render(self.shared(), out, n, io, [&](std::size_t chunk) { self.after_chunk(chunk); });
    self.end_block();
  }

  void idle(std::size_t frames) override {
    settle();
    out.pass(frames);
  }

  const VoiceManager<V>& manager() const { return voices; }
  const OutStage& out_stage() const { return out; }

 protected:
  VoiceInstrument(std::vector<V> pool, std::size_t max_sounding, std::span<const ParamSpec> specs,
                  std::size_t max_block, float sample_rate)
      : voices(std::move(pool), max_sounding), out(max_block, sample_rate), bank(specs) {}

  // Takes the parameters set since the last block; a fresh output stage
  // starts on its gain.
  void settle() {
    if (bank.dirty) {
      bank.dirty = false;
      static_cast<Derived&>(*this).update();
    }
    if (out.snap) {
      out.snap = false;
      out.gain = out.target_gain;
    }
  }

  // The framework part of every prepare.
  void reset_framework(std::size_t max_block, float sample_rate) {
    voices.all_off();
    out.prepare(max_block, sample_rate);
  }

  // out's target gain from a gain parameter in dB, unchanged when not finite.
  void set_gain_db(float db) { out.target_gain = dsp::blocks::shared::db_to_gain(db, out.target_gain); }

  void begin_block(const ProcessCtx&, std::size_t) {}
  void after_chunk(std::size_t) {}
  void end_block() {}

  VoiceManager<V> voices;
  OutStage out;
  params::ParamBank<NParams> bank;
};

}  // namespace dsp::instruments
