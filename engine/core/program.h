#pragma once
// What passes from the compiler to the audio thread: one compiled update
// (`Batch`) and the render program it may carry. The compiler fills both on
// the control thread; once a batch is pushed only the audio thread touches it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dsp/device.h"
#include "engine/core/launcher.h"

namespace engine::program {

// "None" for a slot, clip, lane or pattern index.
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::size_t kChannelSlots = 1024;
inline constexpr std::size_t kInsertSlots = 256;
inline constexpr std::size_t kEffectSlots = 4096;
// Parameter indices from here on address a rack device's targets.
inline constexpr std::uint64_t kRackTargetBase = 16777216;

// A latency compensation ring: passing audio through it swaps each sample
// with the one stored n frames ago, so the output is the input n frames late.
// When compensation changes, the next program's line takes over the running
// one and glides from its delay to its own length: it reads ever so slightly
// slower or faster (by at least 1/64) until it gets there, so the audio
// neither repeats a stretch nor skips one.
struct DelayLine {
  std::vector<float> left;
  std::vector<float> right;
  std::uint64_t position = 0;
  double delay = 0.0;   // frames the output lags the input
  double target = 0.0;  // where `delay` glides to
  double rate = 0.0;    // frames `delay` moves per frame while it glides

  DelayLine() = default;
  explicit DelayLine(std::size_t frames)
      : left(frames, 0.0f), right(frames, 0.0f), delay(static_cast<double>(frames)), target(delay) {}

  std::size_t length() const { return left.size(); }

  void pass(float* l, float* r, std::size_t n) {
    const std::size_t len = length();
    if (len == 0) return;
    std::size_t pos = static_cast<std::size_t>(position % len);
    if (delay == target && delay == static_cast<double>(len)) {
      for (std::size_t i = 0; i < n; ++i) {
        std::swap(l[i], left[pos]);
        std::swap(r[i], right[pos]);
        if (++pos == len) pos = 0;
      }
      position = pos;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float in_l = l[i], in_r = r[i];
      const double whole = std::floor(delay);
      const auto back = static_cast<std::size_t>(whole);
      const auto frac = static_cast<float>(delay - whole);
      // The frame `k` back: 0 is the input itself, `len` the oldest stored.
      auto at = [&](const std::vector<float>& buf, float now, std::size_t k) {
        return k == 0 ? now : buf[(pos + len - std::min(k, len)) % len];
      };
      const float a_l = at(left, in_l, back), a_r = at(right, in_r, back);
      l[i] = frac > 0.0f ? a_l + (at(left, in_l, back + 1) - a_l) * frac : a_l;
      r[i] = frac > 0.0f ? a_r + (at(right, in_r, back + 1) - a_r) * frac : a_r;
      left[pos] = in_l;
      right[pos] = in_r;
      if (++pos == len) pos = 0;
      if (delay < target) delay = std::min(delay + rate, target);
      else if (delay > target) delay = std::max(delay - rate, target);
    }
    position = pos;
  }

  void clear() {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    position = 0;
    delay = target;
  }

  // Hands the running contents to `other` and takes its contents, without
  // allocating.
  void exchange(DelayLine& other) {
    left.swap(other.left);
    right.swap(other.right);
    std::swap(position, other.position);
    std::swap(delay, other.delay);
    std::swap(target, other.target);
    std::swap(rate, other.rate);
  }

  void glide_to(double frames) {
    target = frames;
    // At most half a second at 48 kHz, however far.
    rate = std::max(1.0 / 64.0, std::fabs(frames - delay) / 24000.0);
  }

  // Takes over `old`, the running line of the same path in the program
  // before, and glides from its delay to this line's length. A longer line
  // takes a copy of what `old` holds; a shorter one takes `old`'s ring
  // itself, since it still has to play what lies beyond its own length.
  // Allocates nothing.
  void take_over(DelayLine& old) {
    const auto frames = static_cast<double>(length());
    if (length() <= old.length()) {
      exchange(old);
    } else {
      const std::size_t had = old.length();
      const std::size_t len = length();
      const std::size_t from = had ? static_cast<std::size_t>(old.position % had) : 0;
      for (std::size_t k = 1; k <= had; ++k) {
        left[len - k] = old.left[(from + had - k) % had];
        right[len - k] = old.right[(from + had - k) % had];
      }
      position = 0;
      delay = old.delay;
    }
    glide_to(frames);
  }

  // A path that ran without a line until now: no delay yet.
  void start_undelayed() {
    delay = 0.0;
    glide_to(static_cast<double>(length()));
  }
};

// Carries a path's running line into the next program; the path existed in
// the program before (`prev` empty: without a line).
inline void carry_line(std::optional<DelayLine>& next, std::optional<DelayLine>& prev) {
  if (!prev) {
    if (next) next->start_undelayed();
    return;
  }
  if (next) {
    next->take_over(*prev);
    return;
  }
  if (prev->delay == 0.0 && prev->target == 0.0) return;
  // Compensation gone: the old ring plays out what it holds while it glides to none.
  next.emplace(std::move(*prev));
  next->glide_to(0.0);
}

// An audio clip sounding on a channel at the same time as others.
struct ClipSound {
  double start = 0.0;
  double end = 0.0;
  double fade_in = 0.0;
  double fade_out = 0.0;
  float gain = 1.0f;
  float last = 1.0f;      // the gain its notes reached on the last sub-block
  std::uint32_t tag = 0;  // its notes' gain tag
  double offset = 0.0;    // ticks into its file at its start
  bool gone = false;      // no longer played: gives way at the next clip's start
};

// A clip's copy still being made: the clip sounds nothing until it is, and
// then starts at its place in it, as a clip met part-way does; never at
// another tempo meanwhile.
inline constexpr std::uint32_t kCopyMaking = kNone;

// The clips a channel keeps room for until a program asks for more.
inline constexpr std::size_t kClipRoom = 8;

// A copy for a launched clip's pass: from `start` (ticks), `length` long,
// `offset` into the file; `from`: seconds where the copy begins on the
// pass's time line.
struct LaunchCopy {
  double start = 0.0;
  double length = 0.0;
  double offset = 0.0;
  std::uint32_t copy = 0;  // 1-based among the instrument's clip samples
  double from = 0.0;
};

struct ChannelProg {
  std::vector<std::uint32_t> chokes;  // instrument slots of the same cut group
  std::optional<DelayLine> delay;
  std::uint64_t latency = 0;  // the instrument's latency the delays were sized from
  std::uint32_t slot = kNone;
  std::uint32_t insert = kNone;
  float volume = 1.0f;
  float pan = 0.0f;
  float pitch = 0.0f;      // semitones
  float transpose = 0.0f;  // semitones
  float swing = 0.0f;      // this channel's share of the global swing
  bool silenced = false;
  // A tempo-followed audio-clip channel's copies for the tempos its launched
  // clips may play at (a scene's, or one the tempo automation holds): (BPM,
  // 1-based copy among the instrument's clip samples; 0 the channel's own;
  // kCopyMaking while it is made).
  std::vector<std::pair<double, std::uint32_t>> tempo_samples;
  // Where the automation ramps under a launched clip that may start
  // anywhere, copies this ratio of tempo apart were made along it: a tempo
  // within half of it of one plays that one (0: none).
  double tempo_step = 0.0;
  // A launched clip's pass that starts where the tempo moves plays the copy
  // made for it there, as the same clip arranged there plays; by start.
  std::vector<LaunchCopy> launch_copies;
  // Room for the clips that can sound at once on the channel, where it
  // needs more than kClipRoom: the core takes it over for the one it holds,
  // which then leaves with this program.
  std::vector<ClipSound> clip_room;
};

struct NoteProg {
  double tick = 0.0;  // from the pattern start
  double length = 0.0;
  std::uint32_t channel = kNone;
  float velocity = 0.8f;
  float pan = 0.0f;
  float release = 0.5f;
  float fine = 0.0f;  // cents
  float mod_x = 0.5f;
  float mod_y = 0.5f;
  std::uint8_t key = 60;
  bool slide = false;
};

struct PatternProg {
  std::vector<NoteProg> notes;  // by tick, channel slot, key
  double length = 3840.0;
  // The longest note, in ticks (at least 1), so that a jump looks back no
  // further than a note can still sound; unknown until the compiler sets it.
  double longest_note = std::numeric_limits<double>::infinity();
};

struct PatternClipProg {
  double start = 0.0;
  double end = 0.0;
  double offset = 0.0;
  std::uint32_t pattern = kNone;
  std::int32_t lane = -1;
};

struct AudioClipProg {
  double start = 0.0;
  double end = 0.0;
  double offset = 0.0;
  double fade_in = 0.0;
  double fade_out = 0.0;
  std::uint32_t channel = kNone;
  float gain = 1.0f;
  std::int32_t lane = -1;
  std::uint8_t key = 60;
  // 0, or the channel's stretched copy of its own that this clip plays
  // (a tempo-followed clip under tempo changes; kCopyMaking while it is
  // made); see NoteMeta::sample.
  std::uint32_t sample = 0;
  // Where that copy begins on the clip's time line, in seconds: a copy is
  // made of what the clip plays, not of its whole file.
  double sample_from = 0.0;
};

struct AutoPoint {
  double tick = 0.0;  // relative to the clip
  double value = 0.0;  // 0..1
  double tension = 0.0;
};

struct AutoClipProg {
  std::vector<AutoPoint> points;
  double start = 0.0;
  double end = 0.0;
  double offset = 0.0;
  std::uint64_t target = 0;  // position in Program::targets
  bool active = false;       // run time: wrote a value on its last evaluation
};

// What an automation target writes into.
enum class AutoKind : std::int32_t {
  Tempo = 0,
  Swing = 1,
  MasterVolume = 2,
  ChannelVolume = 3,
  ChannelPan = 4,
  ChannelPitch = 5,
  InstrumentParam = 6,
  InsertVolume = 7,
  InsertPan = 8,
  InsertSeparation = 9,
  EffectMix = 10,
  EffectParam = 11,
  RouteLevel = 12,
  RackInstrument = 13,
  RackEffect = 14,
};

struct AutoTarget {
  std::optional<std::uint64_t> previous;  // the same target's position in the previous program
  dsp::ParamSpec spec;
  std::uint32_t written = 0;  // run time
  float last = 0.0f;          // run time: the plain value written last
  AutoKind kind = AutoKind::Tempo;
  std::uint32_t slot = kNone;
  std::uint64_t index = 0;
  std::uint64_t sub_index = 0;
  float base = 0.0f;  // the compiled value; carry-over needs it unchanged
  // Run time: what the target plays while no clip has given it a value (the
  // program's own value; for a rack target, none, which clears its override).
  float home = 0.0f;
  // Run time: how many frames the audio lags the transport where the value
  // is applied; the target reads its curve that much earlier.
  std::uint64_t lag = 0;
  // An effect's choice parameter: the ticks where the song changes its
  // value, in order, so that a jump can tell the effect since when the song
  // has held the value where it lands.
  std::vector<double> changes;
};

struct FxProg {
  std::uint32_t slot = kNone;
  float mix = 1.0f;
  std::uint32_t sidechain = kNone;  // insert slot; 256 or more = none
  bool enabled = true;
};

struct RouteProg {
  std::optional<DelayLine> delay;
  std::uint32_t target = kNone;
  float gain = 1.0f;
};

struct InsertProg {
  std::vector<FxProg> fx;
  std::vector<RouteProg> routes;
  std::optional<DelayLine> input_delay;
  std::uint64_t input_latency = 0;
  std::uint32_t slot = kNone;
  float volume = 1.0f;
  float pan = 0.0f;
  float stereo_sep = 0.0f;
  std::uint32_t sleep_frames = 0;  // 0 = never sleeps
  bool muted = false;
  bool phase_invert = false;
  bool swap_lr = false;
  bool to_master = false;
};

// Where the tempo bends, its curve between two automation points, in song
// ticks: the normalised value v0 + ((tick - from) / span)^power * dv, read
// through the tempo target's range.
struct ClockCurve {
  double from = 0.0;
  double span = 1.0;
  double v0 = 0.0;
  double dv = 0.0;
  double power = 1.0;
  double min = 10.0;  // the tempo target's range and scale
  double max = 999.0;
  std::int32_t scale = 0;  // 0 linear, 1 log, 2 gain
  std::uint32_t clip = kNone;  // the automation clip the curve is drawn in
};

// From `tick` to the next knot the song plays at a steady `bpm`, or along
// curve `curve` where bpm is 0; `sec` is the time from tick 0 to `tick`.
struct ClockKnot {
  double tick = 0.0;
  double sec = 0.0;
  double bpm = 0.0;
  std::uint32_t curve = kNone;
};

// The song's clock under tempo automation, made once per program off the
// audio thread so that ticks turn into seconds and back in logarithmic time.
// Unbuilt, the tempo map integrates the automation itself (slowly).
struct TempoClock {
  std::vector<ClockKnot> knots;  // by tick; the first where the tempo may first change
  std::vector<ClockCurve> curves;
  double before_bpm = 140.0;  // the steady tempo before the first knot
  bool built = false;
  bool automated = false;  // the tempo follows automation; else the program's own tempo plays
};

// The render program. Lists sorted by start are in ascending start tick.
struct Program {
  std::optional<std::uint64_t> master;  // position of the master insert in `inserts`
  std::vector<ChannelProg> channels;
  std::vector<std::uint32_t> channel_index = std::vector<std::uint32_t>(kChannelSlots, kNone);
  std::vector<std::optional<PatternProg>> patterns;  // by pattern slot
  std::vector<PatternClipProg> pattern_clips;
  std::vector<AudioClipProg> audio_clips;
  std::vector<AutoClipProg> auto_clips;
  std::vector<AutoTarget> targets;
  std::vector<InsertProg> inserts;  // every insert after all its sources
  launcher::LauncherProg launcher;
  double bpm = 140.0;
  double swing = 0.0;
  double time_sig_num = 4.0;
  double time_sig_den = 4.0;
  double loop_start = 0.0;
  double loop_end = 0.0;
  float master_volume = 1.0f;
  std::uint32_t pattern_slot = kNone;
  bool song_mode = false;
  bool loop_enabled = false;
  bool metronome = false;
  double song_length = 3840.0;
  double pattern_clip_reach = 0.0;
  double audio_clip_reach = 0.0;
  TempoClock clock;

  const ChannelProg* channel(std::uint32_t slot) const {
    if (slot >= channel_index.size() || channel_index[slot] >= channels.size()) return nullptr;
    return &channels[channel_index[slot]];
  }
  ChannelProg* channel(std::uint32_t slot) {
    return const_cast<ChannelProg*>(static_cast<const Program*>(this)->channel(slot));
  }
  const PatternProg* pattern(std::uint32_t slot) const {
    if (slot >= patterns.size() || !patterns[slot]) return nullptr;
    return &*patterns[slot];
  }
};

struct DeviceParam {
  std::uint64_t index = 0;
  std::uint32_t slot = kNone;
  float value = 0.0f;
};

struct VoiceMode {
  std::uint32_t slot = kNone;
  std::uint8_t mono = 0;
  float glide_ms = 0.0f;
};

// An instrument a batch replaced or removed while it sounded: it plays on
// into its channel's insert, at the channel's last gains, fading out.
struct InstrumentFade {
  std::unique_ptr<dsp::Instrument> inst;
  std::uint32_t channel = kNone;  // while the program holds it, the fade goes through its path
  std::uint32_t insert = kNone;
  float clip = 1.0f;  // the clip gain the channel applied to it, which the channel no longer applies
  float gain_left = 0.0f;
  float gain_right = 0.0f;
  std::uint32_t done = 0;  // frames of the fade played
};

// One compiled update for the audio thread, stamped with the project version
// it was built from. A batch without a program keeps the running program.
struct Batch {
  // An entry without a device empties its slot.
  std::vector<std::pair<std::uint32_t, std::unique_ptr<dsp::Instrument>>> instruments;
  std::vector<std::pair<std::uint32_t, std::unique_ptr<dsp::Effect>>> effects;
  std::vector<DeviceParam> instrument_params;
  std::vector<DeviceParam> effect_params;
  std::vector<VoiceMode> voice_modes;
  std::vector<std::uint32_t> reset_channels;  // channels whose audio clips restart
  std::uint64_t version = 0;
  // The latency moves the compile followed (Shared::latency_moves).
  std::uint64_t latency_moves = 0;
  std::unique_ptr<Program> program;
  bool reset_transport = false;  // a whole new project: stop, rewind, end a crash's muting
  // Room for a fade of every instrument the batch replaces, made before the
  // batch reaches the audio thread; the core keeps the batch, linked through
  // `next_fading`, until they have faded.
  std::vector<InstrumentFade> fades;
  std::unique_ptr<Batch> next_fading;
  void make_fade_room() { fades.resize(instruments.size()); }
};

}  // namespace engine::program
