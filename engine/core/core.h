#pragma once
// The real-time core and what it shares with the control side: the shared
// state it publishes through atomics, the command and retire ring elements,
// file previews, and the core itself.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/device.h"
#include "engine/core/clock.h"
#include "engine/core/launcher.h"
#include "engine/core/meters.h"
#include "engine/core/program.h"
#include "engine/core/record.h"
#include "engine/core/rt.h"

namespace dsp {
struct SampleData;
}

namespace engine::core {

// State shared with the audio thread; written there through atomics and read
// by the control loop, the device side, telemetry and the compiler. A peak
// cell holds the bits of a non-negative float: the audio thread raises it, a
// reader swaps it with 0.
struct Shared {
  static std::shared_ptr<Shared> create();

  std::array<std::array<std::atomic<std::uint32_t>, 2>, 256> insert_peaks{};
  std::array<std::atomic<std::uint32_t>, 1024> channel_peaks{};  // capped at 1.0
  std::array<std::atomic<std::uint32_t>, 4096> fx_latency{};     // frames per effect slot
  std::array<std::atomic<std::uint32_t>, 1024> channel_latency{};
  // Counts the latency moves of sounding effects; release-stored after the
  // slot's fx_latency, so that a compile that read it sees them.
  std::atomic<std::uint64_t> latency_moves{0};
  launcher::LaunchShared launch;
  meters::MeterShared meters;
  std::shared_ptr<record::LiveShared> live = std::make_shared<record::LiveShared>();
  std::shared_ptr<clock::ClockShared> clock = std::make_shared<clock::ClockShared>();

  std::atomic<double> position{0.0};  // ticks
  std::atomic<double> elapsed_sec{0.0};
  std::atomic<double> position_sec{0.0};  // the position's time at the current tempo
  std::atomic<double> bpm{140.0};
  std::atomic<std::uint64_t> applied_version{0};  // release-stored after a batch is installed
  std::atomic<std::uint64_t> callbacks{0};        // +1 per rendered block or period
  std::atomic<std::uint32_t> pattern{0xFFFFFFFFu};  // all ones in song mode or without a pattern
  std::atomic<float> dsp_load{0.0f};
  std::atomic<std::uint32_t> xruns{0};            // never reset
  std::atomic<std::uint32_t> retire_overflow{0};  // objects leaked on a full retire ring
  std::atomic<std::uint32_t> event_overflow{0};   // note events or note-offs dropped
  std::atomic<std::uint32_t> callback_frames{0};
  std::atomic<std::uint32_t> output_latency_us{0};
  std::atomic<std::uint32_t> device_rate{48000};
  std::atomic<bool> playing{false};
  std::atomic<bool> song_mode{false};  // the effective mode
  std::atomic<std::uint8_t> plugin_crashed{0};  // set while rendering has panicked; cleared by a project load
};

// Raises a float-bit cell to `value` (non-negative).
void raise_cell(std::atomic<std::uint32_t>& cell, float value);
// The float a float-bit cell holds.
float cell_value(const std::atomic<std::uint32_t>& cell);

// A file preview played on top of the output.
struct Preview {
  std::shared_ptr<const dsp::SampleData> sample;
  double position = 0.0;  // in source frames
  float gain = 1.0f;
};

// One command for the audio thread: a kind byte, a byte argument, a 32-bit
// argument and a 64-bit payload. Kinds 0 and 9 own a boxed object in the
// payload; the audio thread takes it out, so a command it consumed owns
// nothing when dropped.
class Cmd {
 public:
  enum Kind : std::uint8_t {
    Install = 0,
    Play = 1,
    Stop = 2,
    Pause = 3,
    Toggle = 4,
    Locate = 5,
    NoteOn = 6,
    NoteOff = 7,
    AllNotesOff = 8,
    SetPreview = 9,
    Launcher = 10,
  };

  Cmd() = default;
  Cmd(Cmd&& o) noexcept { *this = std::move(o); }
  Cmd& operator=(Cmd&& o) noexcept;
  ~Cmd() { release(); }

  static Cmd install(std::unique_ptr<program::Batch> batch);
  static Cmd simple(Kind k);
  static Cmd locate(double tick);
  static Cmd note_on(std::uint8_t key, std::uint32_t slot, float velocity);
  static Cmd note_off(std::uint8_t key, std::uint32_t slot);
  static Cmd preview(std::unique_ptr<Preview> p);  // null stops the preview
  // arg: the sub-kind in the low byte, the flag in the next; payload: the slot.
  static Cmd launcher(const launcher::LaunchCmd& cmd);

  Kind kind() const { return static_cast<Kind>(kind_); }
  std::uint8_t arg8() const { return arg8_; }
  std::uint32_t arg32() const { return arg32_; }
  std::uint64_t payload() const { return payload_; }
  double tick() const;
  float velocity() const;
  std::unique_ptr<program::Batch> take_batch();
  std::unique_ptr<Preview> take_preview();

 private:
  void release();
  std::uint8_t kind_ = Stop;
  std::uint8_t arg8_ = 0;
  std::uint32_t arg32_ = 0;
  std::uint64_t payload_ = 0;
};

// An object the audio thread replaced, on its way back to be freed on the
// control thread. Dropping it frees the object.
struct Garbage {
  enum Kind : std::uint8_t { Program = 0, Batch = 1, Instrument = 2, Effect = 3, PreviewBox = 4 };
  Kind kind = Program;
  std::unique_ptr<void, void (*)(void*)> object{nullptr, [](void*) {}};

  template <class T>
  static Garbage of(Kind k, std::unique_ptr<T> p) {
    Garbage g;
    g.kind = k;
    g.object = std::unique_ptr<void, void (*)(void*)>(p.release(), [](void* q) { delete static_cast<T*>(q); });
    return g;
  }
};

// A note that sounds, and when it is due to be released: the core's record
// of what plays. Its identity (channel, key, and a note's start tick or a
// clip's audio) tells whether the song still plays it after an edit or at a
// clip's end, so that what goes on sounding goes on untouched.
struct PendingOff {
  double tick = 0.0;  // where the note-off goes out
  // An arrangement note: its start tick, unswung. An audio clip: where its file's
  // start lies on the song (start - offset), which continuous audio shares.
  double from = 0.0;
  double end = 0.0;    // an audio clip's end
  double start = 0.0;  // an arrangement note's start tick, swung
  // A note let go: the frame count by which it has surely died away.
  std::uint64_t rings_to = 0;
  std::uint32_t channel = 0;
  std::uint32_t owner = 0xFFFFFFFFu;  // arrangement lane, launcher lane | bit 31, or none
  std::uint32_t tag = 0;              // the note's tag, which this off alone ends
  std::uint32_t sample = 0;           // an audio clip's own copy, or 0
  std::uint8_t key = 0;
  bool clip = false;      // an arrangement audio clip's note
  bool joined = false;    // another clip starts on the channel at `end`: the note stops there, unramped
  bool arranged = false;  // a note of an arrangement pattern clip
};

// A note event of the current sub-block.
struct Ev {
  std::uint8_t kind = 0;  // 0 note off, 1 note on, 2 stop (at once when `velocity` is 1, else a short fade)
  std::uint8_t key = 0;
  std::uint32_t channel = 0;
  float pitch = 0.0f;
  float velocity = 0.0f;
  dsp::NoteMeta meta;
  std::uint32_t offset = 0;  // frame in the sub-block
  std::uint32_t seq = 0;     // creation order
  std::uint8_t order = 2;    // 0 due note-offs, 1 live input, 2 the rest
  // A note met part-way: the tick it began at, from which the song's moves
  // of its device's parameters count.
  double began = std::numeric_limits<double>::quiet_NaN();
};

struct HeldNote {
  std::uint32_t channel = 0;
  std::uint8_t key = 0;
  std::uint32_t tag = 0;  // the note's tag: letting go of the key ends this note alone
};

inline constexpr std::size_t kSubBlock = 32;
using Buf = std::array<float, kSubBlock>;

using program::ClipSound;

// A clip's gain at `position`: its own, faded in from its start and out
// towards its end. A stopped transport holds the fade where it stopped, so
// that the release after a render's end or a pause starts from there.
inline double gain_at(const ClipSound& c, double position) {
  double g = c.gain;
  if (c.fade_in > 0.0) g *= std::clamp((position - c.start) / c.fade_in, 0.0, 1.0);
  if (c.fade_out > 0.0) g *= std::clamp((c.end - position) / c.fade_out, 0.0, 1.0);
  return g;
}

struct ChanState {
  bool clip_on = false;  // an audio clip sounds on this channel
  double clip_start = 0.0;
  double clip_end = 0.0;
  double clip_fade_in = 0.0;
  double clip_fade_out = 0.0;
  float clip_gain = 1.0f;
  float clip_last = 1.0f;      // the clip's gain on the last sub-block
  std::uint32_t clip_tag = 0;  // the gain tag of the clip's notes
  double clip_offset = 0.0;
  std::uint32_t next_tag = 0;
  // While clips overlap, each scales its own notes (by their gain tags) and
  // the channel's gains leave the clips out. Its room comes with the
  // programs (ChannelProg::clip_room).
  std::vector<ClipSound> overlap = std::vector<ClipSound>(program::kClipRoom);
  std::uint32_t overlaps = 0;
  float bed_left = 0.0f;  // the channel's gains without a clip's, last applied
  float bed_right = 0.0f;

  ClipSound clip() const {
    return {clip_start, clip_end, clip_fade_in, clip_fade_out, clip_gain, clip_last, clip_tag, clip_offset};
  }
  Buf left{};
  Buf right{};
  float gain_left = 0.0f;  // applied at the end of the last sub-block
  float gain_right = 0.0f;
  std::uint32_t tail = 0;  // frames still in the channel's delay line
  std::uint32_t rise = 0;  // frames still to fade in: the instrument took over from one fading out
  std::uint32_t fading = 0;  // instruments of this channel fading out through it
  bool by_note = false;    // the clip's notes carry its gain (behind a delay line)
  bool noted = false;      // a note-on arrived since the last render
  bool fresh = true;       // no gain ramp on the next sub-block
};

// An effect an edit took out of its slot, or replaced, while it sounded: it
// plays on at its place in its insert's chain while its share glides out.
// A parameter change that moves its effect's latency, waiting while the
// slot's wet share fades out: the jump in time is made all dry.
struct PendingParam {
  std::size_t index = 0;
  float value = 0.0f;
  bool set = false;
};

struct Leaving {
  std::unique_ptr<dsp::Effect> fx;
  std::uint32_t insert = 0xFFFFFFFFu;  // none until placed in the program
  std::uint32_t anchor = 0xFFFFFFFFu;  // the slot it plays before (after, when it is its own); none: the chain's end
  float wet = 0.0f;                    // its share within its slot
  float share = 1.0f;                  // what is left of it, gliding to 0
  bool placed = false;
};

struct InsertState {
  Buf chan_left{}, chan_right{};    // from channels
  Buf route_left{}, route_right{};  // from other inserts
  Buf work_left{}, work_right{};    // the insert's output
  float gain_left = 0.0f;
  float gain_right = 0.0f;
  std::uint32_t quiet_frames = 0;
  std::uint64_t slept_frames = 0;  // of the sleep going on
  bool fresh = true;
  bool asleep = false;
};

// The audio-thread engine. It installs what the control thread sends,
// renders blocks and hands every replaced object back through the retire
// ring. Every table is allocated in the constructor; nothing on the audio
// thread allocates, frees, locks or formats text.
class Core {
 public:
  static constexpr std::size_t kMaxCommandsPerBlock = 512;
  static constexpr std::size_t kInstrumentSlots = 1024;
  static constexpr std::size_t kEffectSlots = 4096;
  static constexpr std::size_t kInsertSlots = 256;
  static constexpr std::size_t kMaxEvents = 8192;
  static constexpr std::size_t kMaxHeld = 512;
  static constexpr std::size_t kMaxCuts = 64;  // tempo changes one sub-block follows
  static constexpr double kShortestLoop = 1.0;  // ticks
  // The most notes the core tracks on one instrument at once without their
  // note-offs: a note of the song keeps a pending note-off, a command note a
  // held entry, a live key one note.
  static constexpr std::size_t kMaxNotesHeld = kMaxEvents + kMaxHeld + 128;

  // `retire` and `scope` may be empty ends: a private core then drops what it
  // replaces at once and produces no scope samples.
  Core(std::shared_ptr<Shared> shared, rt::Consumer<Cmd> commands, rt::Producer<Garbage> retire,
       rt::Producer<float> scope, float sample_rate);
  ~Core();
  Core(Core&&) noexcept;
  Core& operator=(Core&&) = delete;

  // The live-input and clock ends, attached once where the core is created.
  void attach_live(record::LiveRtEnds ends) { live.attach(std::move(ends)); }
  void attach_clock(clock::ClockRtEnds ends) { clock.attach(std::move(ends), shared_->clock); }

  // Entry points, one call per block. A device's exception (a panic) passes
  // through to the caller, which sets `silent` and keeps calling.
  // `at_ns`: the block's first frame on the device's frame clock
  // (nanoseconds since the MIDI epoch); 0 reads the core's clock instead.
  // `at_ns` and `at_frame`: the block's first frame on the device's clock,
  // when it keeps one.
  void process_interleaved(float* dst, std::size_t len, std::size_t channels, std::uint64_t at_ns = 0,
                           std::optional<std::uint32_t> at_frame = std::nullopt);
  void process_stereo(std::span<float> left, std::span<float> right);
  using TapFn = std::function<void(std::size_t index, std::span<const float> left, std::span<const float> right)>;
  void process_stereo_tapped(std::span<float> left, std::span<float> right, std::span<const std::uint32_t> taps,
                             const TapFn& tap);

  // Transport.
  void play();
  void stop();
  void pause();
  void locate(double tick);
  std::pair<double, double> loop_bounds() const;
  void publish();
  // The song's time at the position (see SongClock).
  double song_seconds();
  // Takes the song's time up to `tick` under the tempo in force, before the
  // tempo changes there.
  void song_clock_take(double tick);
  void set_sample_rate(float rate);
  // How many frames the master's output and each insert's output (insert
  // slot, frames) lag the transport: the slowest path of instruments, delay
  // lines and effects into them. The master's is 0 without a master.
  struct PathLatency {
    std::uint64_t master = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> inserts;
  };
  PathLatency path_latency() const;
  // Gives every automation target the lag of the audio where its value is
  // applied, from the program's delay lines and the devices' latencies.
  void place_targets();
  // (insert slot, frames its stem must be advanced to line up with the mix).
  std::vector<std::pair<std::uint32_t, std::uint64_t>> stem_alignment() const;

  // Control input.
  void drain_commands();
  void apply_batch(std::unique_ptr<program::Batch> batch);

  // Note events and automation of one sub-block.
  void evaluate_automation();
  void gen_events(std::size_t f0, std::size_t n, double from, double to, double p, double tpf);
  void trigger_audio_clip(const program::AudioClipProg& clip, std::uint32_t frame, double tick);
  // Moves what sounds to what the program plays at the playhead, at `frame`
  // of the sub-block: notes and clips the song no longer plays there stop
  // with a short release, those it still plays go on, and those it plays
  // that do not sound start at their own place. Every discontinuity (an
  // edit, a locate, a loop wrap, a range's start, a resume) comes here;
  // where the position `jumped`, the effects learn what the song holds where
  // it landed (dsp::Landing).
  void reconcile(std::uint32_t frame, bool jumped);
  void dispatch_events();

  bool song_mode() const;  // the effective mode
  double ticks_per_frame() const;
  double bar_ticks() const;

  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const program::Program& program() const { return *program_; }
  program::Program& program() { return *program_; }
  dsp::Instrument* instrument(std::size_t slot) const;
  dsp::Effect* effect(std::size_t slot) const;
  const ChanState& chan_state(std::size_t slot) const { return chan_state_[slot]; }
  const InsertState& insert_state(std::size_t slot) const { return insert_state_[slot]; }
  std::size_t pending_offs() const { return pending_offs_.size(); }
  std::size_t held_notes() const { return held_.size(); }
  bool has_preview() const { return preview_ != nullptr; }

  // Render range, set by an offline render.
  std::optional<double> stop_after;  // ticks of play after which the transport stops
  // Where those ticks run out: set by play and moved with every jump of the
  // position, so that the range ends on its own tick however the position rounds.
  double stop_tick = std::numeric_limits<double>::infinity();
  bool ended = false;
  std::uint64_t end_frame = 0;

  // Metronome click.
  bool click_pending = false;
  std::uint32_t click_offset = 0;
  float click_phase = 0.0f;
  float click_step = 0.0f;
  std::uint32_t click_left = 0;
  std::uint32_t click_len = 0;
  float click_amp = 0.0f;
  bool click_accent = false;

  clock::ClockRt clock;
  record::LiveRt live;
  launcher::LaunchRt launch;

  // Live input: count-in, takes and live notes.
  struct OpenNote {
    double start = 0.0;        // song or pattern tick
    double start_ticks = 0.0;  // take ticks at the note-on
    std::uint32_t channel = program::kNone;
    std::uint32_t pattern = program::kNone;
    float velocity = 0.0f;
    std::uint32_t pass = 0;
    bool open = false;
  };
  // Nanoseconds since the MIDI epoch; tests set their own clock.
  std::uint64_t (*now_ns)() = &midi::now_ns;
  std::uint8_t rec_state = 0;  // 0 idle, 1 counting in, 2 recording
  bool skip_count_in = false;
  double count_in_frames = 0.0;
  double count_in_done = 0.0;
  double beat_frames = 0.0;
  std::uint32_t beats_per_bar = 4;
  std::uint32_t beat_count = 0;
  std::uint32_t take = 0;
  std::uint64_t take_start_ns = 0;
  // Nanoseconds of the take in which the song stood still: its output was
  // held up or rebuilt. The take's times leave them out, as its audio does.
  std::uint64_t take_still_ns = 0;
  // When the next block would start had the output run on, and had it
  // not stood still; 0 before the first block.
  std::uint64_t live_next_ns = 0;
  std::optional<std::uint32_t> live_next_frame;  // the next block's first frame on the device's clock
  // Blocks timed by our clock that come late, not yet known to have stood
  // still: the least they came late by (0: none), when the song would have
  // been heard had they not, when the first came, and under which take.
  std::uint64_t live_late_ns = 0;
  std::uint64_t live_late_from = 0;
  std::uint64_t live_late_at = 0;
  std::uint32_t live_late_take = 0;
  // Frames of the device's clock a block skipped past, told to the take
  // once the next block does not stand behind them (0: none): its first,
  // their count, and when they would have been heard.
  std::uint32_t live_skip_frame = 0;
  std::uint32_t live_skip_frames = 0;
  std::uint64_t live_skip_from = 0;
  // The output latency the last block was heard at: a stream rebuilt at
  // another buffer size is heard later or sooner by the difference.
  std::uint64_t live_latency_ns = 0;
  // While blocks without a frame clock stand in during a take for a stream
  // that had one: where that clock ended, at which rate, latency and heard
  // time, since when, the frames played meanwhile, the first frame of the
  // stream back, and the stretches timed by our clock meanwhile, held until
  // the clock says whether it went on (then it counts the stretch itself).
  std::optional<std::uint32_t> live_hold_end;
  std::optional<std::uint32_t> live_hold_back;
  float live_hold_rate = 0.0f;
  std::uint64_t live_hold_latency = 0;
  std::uint64_t live_hold_from = 0;
  std::uint64_t live_hold_since = 0;
  std::uint64_t live_hold_played = 0;
  std::array<record::CapWin, 8> live_held{};
  std::size_t live_held_count = 0;
  bool take_song = false;
  bool take_midi = false;
  bool take_audio = false;
  bool wrapped = false;
  std::uint32_t passes = 0;
  double last_position = 0.0;
  double take_ticks = 0.0;
  // The position's jumps back (loop wraps) in the current sub-block: from
  // `frame` on, its frames stand `ticks` earlier than the frames before. So
  // the live step knows the tick each frame was played at.
  struct Jump {
    std::size_t frame = 0;
    double ticks = 0.0;
  };
  std::array<Jump, kSubBlock + 1> jumps{};  // one a frame: wraps on one frame add up
  std::size_t jump_count = 0;
  double sub_start = 0.0;  // the tick of the sub-block's first frame
  double take_from = 0.0;  // the tick the take started at
  // A locate while a take records starts a pass of its own: where the
  // transport left the last one and where the new one begins.
  bool located = false;
  double located_from = 0.0;
  double located_to = 0.0;
  // The current pass began at a locate, at `pass_tick`; the one before it
  // was left at `pass_left_at`.
  bool pass_located = false;
  double pass_tick = 0.0;
  double pass_left_at = 0.0;
  std::array<std::uint32_t, 128> key_channel;
  std::array<float, 128> key_velocity{};  // of each sounding live key
  std::array<std::uint32_t, 128> key_tag{};  // the tag of each sounding live key's note, which its release ends
  std::array<bool, 128> sustained{};
  bool sustain = false;
  bool priming = true;
  std::array<OpenNote, 128> open_notes{};

  // Transport.
  double position = 0.0;      // ticks
  double generated_to = 0.0;  // events exist for the ticks before it
  double elapsed_sec = 0.0;
  double elapsed_ticks = 0.0;
  // The song's time handed to the devices at the last block, its frames and
  // the beat the next block stands on if the song plays on: only a jump
  // reads the tempo map again.
  double ctx_seconds = std::numeric_limits<double>::quiet_NaN();
  double ctx_next_beat = std::numeric_limits<double>::quiet_NaN();
  std::size_t ctx_frames = 0;
  std::uint64_t frames_rendered = 0;
  // The song's notes reconciles have looked at: their work, for tests and
  // benchmarks.
  std::uint64_t notes_looked_at = 0;
  // The song's time at `position` as telemetry reads it, worked on from
  // where it was last taken: along the tempo map, or at each tempo for as
  // long as it held; again from the start after a jump back. A new program
  // while the song plays on goes on from the time played.
  struct SongClock {
    double tick = 0.0;  // taken up to here
    double sec = 0.0;   // the time there
    double last = 0.0;  // the position last published
    double bpm = 0.0;   // the tempo since `tick`, off the map
    bool mapped = false;
    bool fresh = true;  // a new program came
    // How far the time played stands from the map's time (a map edited
    // while playing), until a locate, a wrap or a stop.
    double ahead = 0.0;
    double published = 0.0;  // the time last published
    bool located = false;    // a locate since the last publish
    bool held = false;       // a launched scene's tempo held at the last publish
  } song_clock;

  float sample_rate = 48000.0f;
  std::uint32_t pattern = program::kNone;
  std::uint32_t next_pattern = program::kNone;
  float master_gain = 1.0f;
  // The master jumps to its volume on the next sub-block instead of ramping
  // from `master_gain`: nothing has left it yet, so there is nothing to smooth.
  bool master_fresh = true;

  bool playing = false;
  bool relocated = false;
  bool at_wrap = false;  // the jump to reconcile is a loop's wrap
  bool edited = false;  // the program or a channel's instrument changed: reconcile
  bool offline = false;
  bool silent = false;  // render zeros, still drain commands
  std::uint8_t mode = 2;  // 0 pattern, 1 song, 2 follow the program

 private:
  template <class Out>
  void run_block(std::size_t frames, Out&& out, std::uint64_t at_ns = 0,
                 std::optional<std::uint32_t> at_frame = std::nullopt);
  void run_sub(std::size_t n);
  void run_segments(std::size_t n);
  // Automation: the clips at one tick (or only the tempo's), the tick they
  // are read at, and the next tempo step in (from, to).
  void evaluate_clips(double at, bool tempo_only);
  void evaluate_tempo(double at);
  void seek_automation(double at);
  // The pitch the song gives channel `ch` at tick `at`, where its notes
  // that begin there take it.
  float channel_pitch_at(const program::ChannelProg& ch, double at) const;
  // The tick whose audio a target lagging the transport meets at `at`:
  // counted back along the song's clock, and across the last loop wrap.
  double lagged_tick(double at, std::uint64_t lag) const;
  // The tick an automated value is read at for that audio: never before
  // the last play or locate.
  double lagged_value_tick(double at, std::uint64_t lag) const;
  // The block context of audio `lag` frames behind the transport: its beat
  // and tempo where that audio was made, never before the last jump.
  dsp::ProcessCtx lagged_ctx(const dsp::ProcessCtx& ctx, std::uint64_t lag) const;
  // Answers a rack's chain for the audio behind its latent devices.
  struct LaggedClock final : dsp::LateClock {
    const Core* core = nullptr;
    dsp::ProcessCtx base;  // the sub-block's, on the transport's time
    dsp::ProcessCtx behind(const dsp::ProcessCtx& ctx, std::uint64_t frames) const override;
  };
  LaggedClock lagged_clock_;
  double tick_before(double at, double seconds) const;
  double lag_reach(std::uint64_t lag) const;
  bool lag_may_wrap(double at, std::uint64_t lag) const;
  // The last loop wrap, to `lag_wrap_start` from `lag_wrap_span` ticks on;
  // a span of 0 after a locate, a play or a stop.
  double lag_wrap_start = 0.0;
  double lag_wrap_span = 0.0;
  // Where the audio heard began at the last play or locate (none after a
  // wrap): what a path's latency holds from before it was made before it.
  double lag_floor = 0.0;
  double automation_tick(double tpf) const;
  std::optional<double> next_tempo_step(double from, double to) const;
  double tempo_floor = -std::numeric_limits<double>::infinity();  // the last tempo step taken inside a sub-block
  void mix(std::size_t n, double beat, bool played);
  void mix_channels(const dsp::ProcessCtx& ctx, std::size_t n);
  // Voices an edit ends fade out over a short release instead of stopping
  // on one sample.
  std::uint32_t fade_frames() const;
  float fade_gain(std::uint32_t frame) const;  // the fade-out's gain at its frame `frame` (from 1)
  // Starts the fade of the instrument `batch` took out of `slot`, held in
  // its `index`-th fade; false when it is silent.
  bool fade_out(program::Batch& batch, std::size_t index, std::uint32_t slot, std::unique_ptr<dsp::Instrument> old,
                bool replaced);
  void mix_fading(const dsp::ProcessCtx& ctx, std::size_t n);
  // Adds the channel's fading instruments into its buffers, before its
  // delay line and gains, as its own instrument's sound goes.
  void fade_into_channel(std::uint32_t channel, const dsp::ProcessCtx& ctx, std::size_t n);
  // Plays one fading instrument's next n frames, faded, into dst; retires it when done.
  void play_fading(program::InstrumentFade& f, const dsp::ProcessCtx& ctx, std::size_t n, Buf& dst_l, Buf& dst_r, float gl, float gr);
  void drop_fading();
  void mix_inserts(const dsp::ProcessCtx& ctx, std::size_t n);
  static float slot_wet(const program::FxProg& fx);
  // Keeps an effect the batch takes out of `slot` playing while it fades.
  void leave(std::uint32_t slot, std::unique_ptr<dsp::Effect> old);
  // Finds each leaving effect's place in the program, as `before` had it.
  void place_leaving(const program::Program& before);
  // Plays the leaving effect of `slot` over work (its share of n frames);
  // `own`: it left the slot that now processes work, whose input `leave_*`
  // holds and whose dry path `dry` (null: none) carries the latency it left.
  void play_leaving(std::uint32_t slot, InsertState& t, const dsp::ProcessCtx& ctx, std::size_t n, bool own,
                    const Buf* dry_l = nullptr, const Buf* dry_r = nullptr);
  // The leaving effect still plays: its share, or the glide of the latency it takes away.
  bool leaving_plays(const Leaving& l) const;
  void mix_leaving_at(std::uint32_t insert, std::uint32_t anchor, InsertState& t, const dsp::ProcessCtx& ctx,
                      std::size_t n);
  void retire_leaving(std::size_t k);
  void finish_master(std::size_t n);
  void note_on_cmd(std::uint32_t channel, std::uint8_t key, float velocity);
  void note_off_cmd(std::uint32_t channel, std::uint8_t key);
  void install_program(std::unique_ptr<program::Program> next);
  // The pattern note the program plays on `off`'s channel and key from its
  // start tick, if any: `off` takes its note-off tick.
  bool arranged_note_kept(PendingOff& off) const;
  program::PatternClipProg pattern_pass_;  // pattern mode's one clip, set by reconcile
  // Whether a note the song started at tick `from` on the note's channel
  // has been cut before tick `t`: by a note of a channel whose cut group
  // cuts it, or by one its own instrument chokes it with.
  bool cut_before(const program::NoteProg& note, double from, double t) const;
  // At a jump to tick `t`, the instruments whose notes take turns count
  // them again from the song's start, up to what sounds at `t`.
  void pass_notes(double t);
  // The pattern clips the transport plays and how far back the longest
  // reaches: the arrangement's in song mode; in pattern mode the pattern
  // alone, as one clip over a pass of it.
  std::span<const program::PatternClipProg> played_clips() const;
  double played_reach() const;
  // Seconds between two ticks as the transport plays them: by the song's
  // tempo map, or in pattern mode at the tempo.
  double played_seconds(double from, double to) const;
  // Whether the arrangement plays `clip` (on a channel that is not muted, on
  // a lane the launcher leaves to it).
  bool arrangement_plays(std::int32_t lane, std::uint32_t channel) const;
  // Where an arrangement clip's note-off goes: at its end where another clip
  // starts on its channel, else its short release ending on its end.
  void place_clip_end(PendingOff& off, const program::AudioClipProg& clip) const;
  void stop_voice(const PendingOff& off, std::uint32_t frame, bool hard);
  // How long a note of the channel's key (any key: none) can sound past its
  // note-off.
  double ring_of(std::uint32_t channel, std::optional<std::uint8_t> key) const;
  // Keeps the record of an arrangement note let go at `frame` while it may
  // still sound, `since` seconds after its note-off.
  void keep_ringing(PendingOff off, std::uint32_t frame, double since = 0.0);
  // Ends every note let go that may still sound: stopped over a short
  // release at `offset`, or at once when `now`.
  void stop_ringing(std::uint32_t offset, bool now);
  std::uint32_t new_tag(std::uint32_t channel);  // a tag no note of the channel carries
  void retire(Garbage g);
  template <class T>
  void retire(Garbage::Kind kind, std::unique_ptr<T> object) {
    if (object) retire(Garbage::of(kind, std::move(object)));
  }
  void release_pending_now();
  // `carry`: the launcher's notes and voices go on, moved with the song by
  // that many ticks (a locate).
  void release_pending_jump(std::uint32_t offset, bool now, std::optional<double> carry = std::nullopt);
  void release_pending_at(std::uint32_t offset);
  void release_pending_at_wrap(std::uint32_t offset, double span);
  void switch_pattern();
  void note_jump(std::size_t frame, double ticks, double to);
  void clear_delay_lines();
  void write_builtin(program::Program& prog, const program::AutoTarget& target, float value);
  static float read_builtin(const program::Program& prog, const program::AutoTarget& target);
  // Sets a device target's value on its device, whatever it was sent before.
  void send_device(const program::AutoTarget& target, float value);
  // Sets an effect's parameter; one that moves the latency of an effect
  // that sounds waits for the slot to fade to dry (apply_pending).
  void set_effect_param(std::uint32_t slot, std::size_t index, float value);
  // Makes a waiting change; `glide`: the dry path glides to the new latency
  // and the effect waits to catch up with it before it fades in again.
  void apply_pending(std::uint32_t slot, bool glide);
  // The dry path of a slot that waited for its compensation glides now.
  void end_wait(std::uint32_t slot);
  void write_target(program::AutoTarget& target, float value);
  std::uint32_t frame_of(double tick, std::size_t f0, std::size_t n, double p, double tpf) const;
  bool push_note_on(Ev ev, const PendingOff& off);
  bool push_note_off(Ev ev);
  bool push_event(Ev ev);
  void gen_pattern_clips(std::size_t f0, std::size_t n, double from, double to, double p, double tpf);
  void gen_pattern_mode(std::size_t f0, std::size_t n, double from, double to, double p, double tpf);
  void gen_click(std::size_t f0, std::size_t n, double from, double to, double p, double tpf);
  double note_swing(const program::NoteProg& note) const;
  // The song's tempo at a tick, and the seconds between two ticks, by the
  // tempo automation the song plays.
  double tempo_at(double tick) const;
  double seconds_between(double from, double to) const;
  // Where in its file an arrangement clip is at song tick `tick`, in seconds.
  double clip_start_sec(const program::AudioClipProg& clip, double tick) const;
  // Where a clip's note is let go so that its release ends on its end.
  double clip_release_tick(double start, double end) const;
  // The copy of a channel's sample a launched clip plays at the tempo now,
  // and the tempo it was made for (0: the channel's own, at the tempo now).
  std::pair<std::uint32_t, double> tempo_copy(const program::ChannelProg& ch) const;
  // The copy made for a launched clip's pass, where the tempo moves under
  // it (none: the tempo's copy).
  const program::LaunchCopy* launch_copy(const program::ChannelProg& ch, const program::AudioClipProg& clip) const;
  Ev off_event(const PendingOff& off, std::uint32_t offset) const;

  // The launcher runtime.
  bool lane_overrides(std::int32_t lane) const;
  // A launched scene's tempo stands in for the song's, its curve included.
  bool scene_tempo_holds() const { return !offline && launch.held_bpm > 0.0; }
  bool launcher_recording() const { return launch.armed; }
  // Returns the tick generated to: `to`, or where a scene's tempo came in.
  double launcher_segment(std::size_t f0, std::size_t n, double from, double to, double p, double tpf);
  void launcher_command(const Cmd& cmd);
  void launcher_on_play();
  void launcher_on_stop();
  void launcher_restart(std::uint32_t frame);
  bool launch_plays(std::uint32_t lane) const;
  bool launch_voice_kept(PendingOff& off, double t);
  void launcher_after_batch(bool reset);
  void launcher_publish();
  void launch_start(std::uint32_t lane, std::uint32_t clip, std::uint32_t frame, bool record, double tick);
  void launch_stop_track(std::uint32_t lane, std::uint32_t frame, double tick);
  void launch_close_span(std::uint32_t lane, double tick);
  void launch_flush_record();
  void launch_release_notes(std::uint32_t lane, std::uint32_t frame);
  // `launched_only`: the arrangement's notes on the lane sound on.
  void launch_release_now(std::uint32_t lane, bool launched_only = false);
  void launch_set_tempo(double bpm);
  void launch_release(std::uint32_t lane, std::uint32_t frame, bool now, bool launched_only);
  // The pass of the clip a lane plays that holds song tick `t`, [start,
  // end), where the same clip arranged there would lie; none when the lane
  // plays nothing there.
  std::optional<std::pair<double, double>> launch_pass(std::uint32_t lane, double t) const;
  // Whether the lane's clip still plays the launched pattern note `off` at
  // `t`; `off` takes the note-off tick the clip now gives it.
  bool launch_note_kept(PendingOff& off, double t) const;
  // Moves the notes and voices the launcher plays on across a jump of the
  // song by `ticks`, as the lanes' clips play on; false for any other note.
  bool launch_carry(PendingOff& off, double ticks);
  void launch_follow_tempo(std::uint32_t frame);
  std::uint32_t* lane_offs(std::uint32_t owner);  // the owner's count of pending note-offs, if a lane
  void launch_reset_lane(std::uint32_t lane, bool keep_plays);
  double launch_tick(const launcher::LaunchLane& lane, double a, bool song, std::pair<double, double> loop) const;
  void launch_act(std::uint32_t lane, std::uint32_t frame, double b, bool song);
  void launch_play_lanes(std::size_t f0, std::size_t n, double a, double b, double p, double tpf);
  const launcher::LaunchClipProg* launch_clip(std::uint32_t id) const;
  const launcher::LaneProg* launch_lane(std::uint32_t lane) const;
  void gen_clip_notes(const program::PatternProg& pat, double s0, double e0, double k0, std::uint32_t owner,
                      std::size_t f0, std::size_t n, double from, double to, double p, double tpf);
  // The external clock follower and clock out.
  void live_begin_block(std::size_t frames, std::uint64_t now, std::optional<std::uint32_t> frame);
  bool live_holds_play();  // a count-in starts (or runs) instead of playing
  void live_on_stop();     // cancels a count-in, ends a take
  void live_step(std::size_t n);
  // `tick`: where the transport stood at the end point.
  void live_end_take(std::size_t offset, double tick);
  void live_close_note(std::uint8_t key, double ticks);
  void live_open_note(std::uint8_t key, std::uint32_t channel, float velocity, std::size_t f, std::size_t n, double tpf);
  void live_release(std::uint8_t key, std::size_t f, double tpf);
  // The tick of frame f of an n-frame sub-block, and how many of its jumps
  // came after that frame.
  std::pair<double, std::uint32_t> live_tick_of(std::size_t f, std::size_t n, double tpf) const;
  // Ticks between a note played and its handling here: one block and the
  // output's latency.
  double live_delay_ticks(double tpf) const;
  // Seconds from the take's start to output time `at`.
  double live_take_sec(std::uint64_t at) const;
  void live_midi(std::size_t n, double tpf);
  void live_monitor(std::size_t n);
  void live_push(record::RecMsg m);
  std::uint64_t live_out_time(std::size_t frame) const;
  // `exact`: `now` is on a frame clock, to be taken as it is.
  void clock_block(std::size_t frames, std::uint64_t now, bool exact);
  void clock_tempo_step();
  void clock_output(std::size_t n);
  void clock_send(std::uint8_t what);  // 0 play, 1 stop or pause, 2 locate
  // The transport wrapped at `frame` of this sub-block to tick `to`.
  void clock_note_wrap(std::size_t frame, double to);
  void clock_push(double ns, std::uint8_t status, std::uint8_t length = 1, std::uint16_t value = 0);
  void clock_reset_follower();
  double clock_now() const;

  std::shared_ptr<Shared> shared_;
  rt::Consumer<Cmd> commands_;
  rt::Producer<Garbage> retire_;
  rt::Producer<float> scope_;
  std::optional<rt::Producer<launcher::LaunchRecMsg>> launch_events_;
  std::unique_ptr<program::Program> program_;
  std::unique_ptr<Preview> preview_;
  std::vector<std::unique_ptr<dsp::Instrument>> instruments_;
  std::vector<std::unique_ptr<dsp::Effect>> effects_;
  // Per effect slot: the wet share the slot plays (its mix, 0 while
  // bypassed), gliding to a new setting rather than stepping; the effect it
  // was last played with (a new one starts on its setting); and whether a
  // parameter moved since the slot's insert last ran, which wakes a sleeping
  // insert so that its effects follow.
  std::vector<float> fx_wet_;
  std::vector<const dsp::Effect*> fx_played_;
  std::vector<std::uint8_t> fx_moved_;
  // How many frames the audio an effect slot takes in lags the transport.
  std::vector<std::uint64_t> fx_lag_;
  // An effect that came into a sounding slot waits, all dry, until its dry
  // path has glided to its latency and its own output has caught up.
  std::vector<std::uint8_t> fx_hold_;
  std::vector<PendingParam> fx_pending_;
  // A sounding slot whose latency moved live holds its dry path where it
  // was until a program compensating the move comes (the move's number;
  // 0: none), so that the other paths glide from the same frame; the frames
  // it has waited.
  std::vector<std::uint64_t> fx_wait_;
  std::vector<std::uint32_t> fx_waited_;
  std::uint64_t latency_moves_ = 0;
  std::vector<ChanState> chan_state_;
  std::unique_ptr<program::Batch> fading_;  // batches whose replaced instruments still fade
  std::vector<InsertState> insert_state_;
  std::vector<PendingOff> pending_offs_;
  // Arrangement notes let go that may still sound (a release, a one-shot's
  // sample, a drum's decay): a jump stops them as it stops held notes, an
  // edit keeps those the song still plays, and a jump into one starts it
  // where it rings.
  std::vector<PendingOff> ringing_;
  // One went unrecorded since the last jump: an edit starts none.
  bool ringing_lost_ = false;
  // Per channel, the most ticks a note let go may ring.
  std::array<double, kInstrumentSlots> ring_back_{};
  std::vector<std::uint32_t> lane_offs_;  // pending note-offs per lane, launcher or arrangement
  std::vector<Ev> events_;
  std::uint32_t event_seq_ = 0;
  std::vector<HeldNote> held_;
  Buf master_left_{}, master_right_{};
  Buf dry_left_{}, dry_right_{};
  Buf side_left_{}, side_right_{};
  // By effect slot; `leaving_slots_` lists those in use (room for every slot).
  std::vector<Leaving> leaving_;
  std::vector<std::uint32_t> leaving_slots_;
  Buf leave_left_{}, leave_right_{};
};

}  // namespace engine::core
