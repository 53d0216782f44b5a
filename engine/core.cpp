/*
 * Turns an installed program into audio, block by block, each cut into sub-blocks of at most
 * kSubBlock frames. Commands come in through a ring and are applied before the first sub-block.
 * Each sub-block then moves the transport, gathers note events in events_, sorts them, hands them
 * to the instruments and mixes channels through inserts into the master buffers. Event makers work
 * on half-open tick ranges, and generated_to marks where the next range begins. Replaced objects
 * leave through the retire ring when there is one, and state for other threads goes out through
 * atomics.
 */
#include "engine/core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "dsp/sample_data.h"
#include "engine/midi.h"

namespace engine::core {

std::shared_ptr<Shared> Shared::create() { return std::make_shared<Shared>(); }

// Lifts a shared peak cell to value if that is higher, without a lock. Zero, negative and NaN
// values fail the first test and change nothing. When another thread gets in first, the exchange
// reloads cur, so the loop ends once the cell holds at least this value.
void raise_cell(std::atomic<std::uint32_t>& cell, float value) {
  if (!(value > 0.0f)) return;
  // Non-negative floats order like their bit patterns.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t cur = cell.load(std::memory_order_relaxed);
  while (cur < bits && !cell.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}

float cell_value(const std::atomic<std::uint32_t>& cell) {
  return std::bit_cast<float>(cell.load(std::memory_order_relaxed));
}

// ---- Cmd ----

Cmd& Cmd::operator=(Cmd&& o) noexcept {
  // The old payload may own a batch or a preview, so release() deletes it before the new one moves
  // in. Without the self test a self-move would delete the very payload it should keep.
  if (this != &o) {
    release();
    kind_ = o.kind_;
    arg8_ = o.arg8_;
    arg32_ = o.arg32_;
    payload_ = o.payload_;
    // Clearing the source leaves a single owner; otherwise both commands would delete the same
    // object.
    o.payload_ = 0;
  }
  return *this;
}

// payload_ is a pointer only for Install and SetPreview; for other kinds it holds plain bits and
// is just cleared. drain_commands takes both pointer kinds out of a popped command, so nothing is
// left there for these deletes.
void Cmd::release() {
  if (!payload_) return;
  if (kind_ == Install) delete reinterpret_cast<program::Batch*>(payload_);
  if (kind_ == SetPreview) delete reinterpret_cast<Preview*>(payload_);
  payload_ = 0;
}

// The unique_ptr gives up the batch and the integer payload becomes its owner, until take_batch()
// or release() turns it back into a pointer.
Cmd Cmd::install(std::unique_ptr<program::Batch> batch) {
  Cmd c;
  c.kind_ = Install;
  c.payload_ = reinterpret_cast<std::uint64_t>(batch.release());
  return c;
}

Cmd Cmd::simple(Kind k) {
  Cmd c;
  c.kind_ = k;
  return c;
}

Cmd Cmd::locate(double tick) {
  Cmd c;
  c.kind_ = Locate;
  // All 64 bits of the double travel unchanged. Tick 0.0 has the same bits as an empty payload,
  // which does no harm: tick() still reads 0.0 and there is nothing to delete.
  c.payload_ = std::bit_cast<std::uint64_t>(tick);
  return c;
}

Cmd Cmd::note_on(std::uint8_t key, std::uint32_t slot, float velocity) {
  Cmd c;
  c.kind_ = NoteOn;
  c.arg8_ = key;
  c.arg32_ = slot;
  // Only the low 32 bits are used; velocity() narrows the payload to them before casting back to
  // float.
  c.payload_ = std::bit_cast<std::uint32_t>(velocity);
  return c;
}

Cmd Cmd::note_off(std::uint8_t key, std::uint32_t slot) {
  Cmd c;
  c.kind_ = NoteOff;
  c.arg8_ = key;
  c.arg32_ = slot;
  return c;
}

Cmd Cmd::preview(std::unique_ptr<Preview> p) {
  Cmd c;
  c.kind_ = SetPreview;
  c.payload_ = reinterpret_cast<std::uint64_t>(p.release());
  return c;
}

Cmd Cmd::launcher(const launcher::LaunchCmd& cmd) {
  const launcher::LaunchWire w = launcher::to_wire(cmd);
  Cmd c;
  c.kind_ = Launcher;
  // The sub-kind takes bits 0 to 7 and the flag bits 8 to 15, the layout launcher_command unpacks:
  // sub-kind 2 with flag 1 becomes 2 + 256 = 258.
  c.arg32_ = static_cast<std::uint32_t>(w.sub_kind) | static_cast<std::uint32_t>(w.flag) << 8;
  c.payload_ = w.id;
  return c;
}

double Cmd::tick() const { return std::bit_cast<double>(payload_); }
float Cmd::velocity() const { return std::bit_cast<float>(static_cast<std::uint32_t>(payload_)); }

// Gives the batch away once: the payload is cleared, so a second call returns null, as does a call
// on another kind of command.
std::unique_ptr<program::Batch> Cmd::take_batch() {
  if (kind_ != Install) return nullptr;
  auto* b = reinterpret_cast<program::Batch*>(payload_);
  payload_ = 0;
  return std::unique_ptr<program::Batch>(b);
}

std::unique_ptr<Preview> Cmd::take_preview() {
  if (kind_ != SetPreview) return nullptr;
  auto* p = reinterpret_cast<Preview*>(payload_);
  payload_ = 0;
  return std::unique_ptr<Preview>(p);
}


// ---- Core: set-up, blocks and sub-blocks ----

namespace {

using program::kNone;
// Marks a launcher lane among the owners of pending note-offs.
constexpr std::uint32_t kLaneBit = 0x80000000u;
// About -140 dB relative to full scale; all_quiet counts samples below it as silence.
constexpr float kSilence = 1e-7f;
constexpr double kSwingUnit = 240.0;  // a sixteenth
constexpr double kLookBack = 120.0;   // the most swing can delay a note

double round_half_away(double x) { return std::round(x); }

bool finite(float x) { return std::isfinite(x); }

// The metre of a program: (beat ticks, beats per bar), 4/4 when unusable.
std::pair<double, double> metre(const program::Program& p) {
  const double num = round_half_away(p.time_sig_num);
  const double den = round_half_away(p.time_sig_den);
  const double beats = std::isfinite(num) && num >= 1.0 ? num : 4.0;
  // A whole note is 3840 ticks, so 6/8 gives beats of 3840 / 8 = 480 ticks, six to the bar, and a
  // bar of 2880 ticks.
  const double beat = std::isfinite(den) && den >= 1.0 ? 3840.0 / den : 960.0;
  return {beat, beats};
}

double clamped_bpm(double bpm) {
  // A tempo that is not a number plays at 140. The lower limit keeps the tick rate above zero,
  // since callers divide by it or by the tempo itself.
  if (!std::isfinite(bpm)) return 140.0;
  return std::clamp(bpm, 10.0, 999.0);
}

// First element of a start- or tick-sorted list whose key is at least `t`.
template <class T, class Key>
std::size_t lower_index(const std::vector<T>& v, double t, Key key) {
  // A binary search, so the list must be sorted by key. When every key lies below t the result is
  // v.size(), and the callers' loops end at once.
  auto it = std::partition_point(v.begin(), v.end(), [&](const T& e) { return key(e) < t; });
  return static_cast<std::size_t>(it - v.begin());
}

// Neutral settings for notes that no pattern note describes: commands, live keys and audio clips.
// trigger_audio_clip then overwrites start_sec to begin inside the sample.
dsp::NoteMeta command_meta() {
  dsp::NoteMeta m;
  m.start_sec = 0.0;
  m.pan = 0.0f;
  m.fine = 0.0f;
  m.mod_x = 0.5f;
  m.mod_y = 0.5f;
  m.release = 0.5f;
  m.slide = false;
  return m;
}

dsp::StereoIo io_of(Buf& l, Buf& r, std::size_t n) { return {std::span<float>(l.data(), n), std::span<float>(r.data(), n)}; }

// The tests are negated so that NaN counts as loud; an insert that produces it is therefore not
// put to sleep by mix_inserts.
bool all_quiet(const Buf& l, const Buf& r, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::fabs(l[i]) < kSilence) || !(std::fabs(r[i]) < kSilence)) return false;
  return true;
}

}  // namespace

// Tables get their full length and lists reserve their limits here, so that pushing on the audio
// thread does not allocate; the push sites test against the same limits. program_ starts as an
// empty program, so it can be dereferenced before the first install.
Core::Core(std::shared_ptr<Shared> shared, rt::Consumer<Cmd> commands, rt::Producer<Garbage> retire,
           rt::Producer<float> scope, float rate)
    : sample_rate(rate),
      shared_(std::move(shared)),
      commands_(std::move(commands)),
      retire_(std::move(retire)),
      scope_(std::move(scope)),
      program_(std::make_unique<program::Program>()),
      instruments_(kInstrumentSlots),
      effects_(kEffectSlots),
      chan_state_(kInstrumentSlots),
      insert_state_(kInsertSlots) {
  launch_events_ = shared_->launch.take_producer();
  pending_offs_.reserve(kMaxEvents);
  lane_offs_.assign(launcher::LaunchRt::kLanes, 0);
  key_channel.fill(kNone);
  events_.reserve(kMaxEvents);
  held_.reserve(kMaxHeld);
  // One bar of 4/4 as the launch quantum until a real program brings its own.
  program_->launcher.quantize = 3840.0;
}

Core::~Core() = default;
Core::Core(Core&&) noexcept = default;

// Null for an empty slot and for a number past the table, so callers can pass a slot from a
// program or an event without testing it first.
dsp::Instrument* Core::instrument(std::size_t slot) const {
  return slot < instruments_.size() ? instruments_[slot].get() : nullptr;
}

dsp::Effect* Core::effect(std::size_t slot) const { return slot < effects_.size() ? effects_[slot].get() : nullptr; }

// Mode 0 forces pattern mode and 1 forces song mode; any other value follows the program's own
// flag. launcher_command sets 1 to make launches run in song mode, and launcher_on_stop goes back
// to 2.
bool Core::song_mode() const { return mode == 0 ? false : mode == 1 ? true : program_->song_mode; }

double Core::ticks_per_frame() const {
  // At 120 BPM and 48000 Hz this is 120 * 960 / (48000 * 60) = 0.04 ticks per frame.
  return clamped_bpm(program_->bpm) * 960.0 / (static_cast<double>(sample_rate) * 60.0);
}

double Core::bar_ticks() const {
  auto [beat, beats] = metre(*program_);
  return beat * beats;
}

// The common body of the three process calls. Block times are taken before anything reads them,
// and commands are applied before the first sub-block, so they take effect at frame 0. out runs
// after each sub-block while the master buffers still hold it, because the next one overwrites
// them.
template <class Out>
void Core::run_block(std::size_t frames, Out&& out) {
  live_begin_block(frames);
  clock_block(frames);
  drain_commands();
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kSubBlock, frames - done);
    run_sub(n);
    out(done, n);
    done += n;
  }
  publish();
}

// len counts samples, not frames. A channel count of 0 is treated as 1, mono output is the average
// of both sides, and channels past the second are silent.
void Core::process_interleaved(float* dst, std::size_t len, std::size_t channels) {
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  const std::size_t frames = len / ch;
  run_block(frames, [&](std::size_t done, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      float* f = dst + (done + i) * ch;
      if (ch == 1) {
        f[0] = (master_left_[i] + master_right_[i]) * 0.5f;
        continue;
      }
      f[0] = master_left_[i];
      f[1] = master_right_[i];
      std::fill(f + 2, f + ch, 0.0f);
    }
  });
  // Samples that do not fill a whole frame are silenced too: 1025 samples in 2 channels make 512
  // frames and leave one to clear.
  std::fill(dst + frames * ch, dst + len, 0.0f);
}

void Core::process_stereo(std::span<float> left, std::span<float> right) {
  // The shorter span sets the length; the rest of a longer one is left untouched.
  const std::size_t frames = std::min(left.size(), right.size());
  run_block(frames, [&](std::size_t done, std::size_t n) {
    std::copy_n(master_left_.begin(), n, left.begin() + static_cast<std::ptrdiff_t>(done));
    std::copy_n(master_right_.begin(), n, right.begin() + static_cast<std::ptrdiff_t>(done));
  });
}

// Renders like process_stereo and also hands out the signal of chosen inserts. The tap reads the
// work buffers after mixing, so it gets each insert's sound behind its volume, pan and mute.
void Core::process_stereo_tapped(std::span<float> left, std::span<float> right, std::span<const std::uint32_t> taps,
                                 const TapFn& tap) {
  static constexpr Buf kZeros{};
  const std::size_t frames = std::min(left.size(), right.size());
  run_block(frames, [&](std::size_t done, std::size_t n) {
    std::copy_n(master_left_.begin(), n, left.begin() + static_cast<std::ptrdiff_t>(done));
    std::copy_n(master_right_.begin(), n, right.begin() + static_cast<std::ptrdiff_t>(done));
    for (std::size_t i = 0; i < taps.size(); ++i) {
      // run_sub returns early while silent and leaves old sound in the work buffers, so zeros are
      // handed out instead. The same goes for a tap number past the insert table.
      const bool zeros = taps[i] >= kInsertSlots || silent;
      const Buf& l = zeros ? kZeros : insert_state_[taps[i]].work_left;
      const Buf& r = zeros ? kZeros : insert_state_[taps[i]].work_right;
      tap(i, std::span<const float>(l.data(), n), std::span<const float>(r.data(), n));
    }
  });
}

void Core::run_sub(std::size_t n) {
  // While silent the whole engine stands still: neither the position nor frames_rendered moves. A
  // batch with reset_transport ends this state.
  if (silent) {
    master_left_.fill(0.0f);
    master_right_.fill(0.0f);
    return;
  }
  // Channels and routes add into these four buses, so each sub-block has to start them at zero.
  for (const auto& ins : program_->inserts) {
    if (ins.slot >= kInsertSlots) continue;
    InsertState& t = insert_state_[ins.slot];
    std::fill_n(t.chan_left.begin(), n, 0.0f);
    std::fill_n(t.chan_right.begin(), n, 0.0f);
    std::fill_n(t.route_left.begin(), n, 0.0f);
    std::fill_n(t.route_right.begin(), n, 0.0f);
  }
  master_left_.fill(0.0f);
  master_right_.fill(0.0f);
  events_.clear();
  event_seq_ = 0;

  // Read before the transport moves, so that devices get the beat of the sub-block's first frame.
  const double beat = position / 960.0;
  // Curves are read once per sub-block, at its first tick. The gain ramps in the mixer smooth the
  // steps this makes in volume and pan.
  if (playing && song_mode()) evaluate_automation();
  // Placed after automation so that a followed external clock wins over a tempo curve, and before
  // run_segments, which advances at the tempo set here.
  clock_tempo_step();
  if (n > 0) {
    run_segments(n);
    elapsed_sec += static_cast<double>(n) / sample_rate;
  }
  // Both calls depend on run_segments: clock_output measures the ticks just played and live_step
  // takes position as the end of the sub-block. Live notes also have to be in events_ before
  // dispatch_events sorts it.
  clock_output(n);
  if (n > 0) live_step(n);
  dispatch_events();
  mix(n, beat);
  frames_rendered += n;
}

// ---- transport ----

void Core::run_segments(std::size_t n) {
  // Cuts the sub-block at loop ends and at the stop point and makes events for each piece. The
  // count of wraps is limited so that a tiny loop cannot keep the audio thread here; frames left
  // over after that get no new events.
  const double tpf = ticks_per_frame();
  std::size_t done = 0;
  std::size_t wraps = 0;
  while (playing && wraps < kMaxWraps) {
    // Read again on every pass, since switch_pattern can change the length of the loop.
    const auto [start, end] = loop_bounds();
    // The position can already lie past the end, for instance after a loop or pattern became
    // shorter. The jump back then uses up no frames.
    if (end <= position) {
      release_pending_at(static_cast<std::uint32_t>(std::min(done, n - 1)));
      switch_pattern();
      position = generated_to = start;
      relocated = true;
      ++wraps;
      continue;
    }
    // After a jump, audio clips that began before the new position must be started part-way,
    // because gen_events triggers a clip only when its start lies in the range.
    if (relocated) {
      relocated = false;
      restart_audio_clips(static_cast<std::uint32_t>(done), false);
      if (!offline) launcher_restart(static_cast<std::uint32_t>(done));
    } else if (clips_restart) {
      restart_audio_clips(static_cast<std::uint32_t>(done), true);
    }

    std::size_t remaining = n - done;
    const double free_end = position + tpf * static_cast<double>(remaining);
    const double seg_end = std::min(free_end, end);
    bool boundary = false;
    bool at_stop = false;
    double b = 0.0;
    if (!stop_after) {
      if (free_end >= end) {
        boundary = true;
        b = end;
      }
    } else {
      // stop_after counts ticks since play(), not song position. With stop_after 3840 and 3830
      // ticks played, the stop lies 10 ticks past the current position.
      const double stop_tick = position + std::max(*stop_after - elapsed_ticks, 0.0);
      if (free_end >= end || stop_tick <= seg_end) {
        boundary = true;
        b = std::min(seg_end, stop_tick);
        at_stop = stop_tick <= seg_end;
      }
    }
    double gen_to;
    if (boundary) {
      // The boundary is rounded to a whole frame: 1 tick ahead at 0.04 ticks per frame is 25
      // frames. It may not exceed the frames still left in the sub-block.
      const double k = std::max(round_half_away((b - position) / tpf), 0.0);
      remaining = std::min(remaining, static_cast<std::size_t>(k));
      // Exactly the boundary tick, which the half-open range leaves out; an event there belongs to
      // the next pass.
      gen_to = b;
    } else {
      // frame_of rounds to the nearest frame, so an event in that half frame would land on frame
      // n, which this sub-block does not have.
      gen_to = seg_end - tpf / 2.0;  // the last half frame belongs to the next sub-block
    }
    // If events were already made past gen_to, the range becomes empty instead of running
    // backwards.
    const double gen_from = std::min(generated_to, gen_to);
    // launcher_segment calls gen_events itself, after cutting the range where clips are launched.
    // An offline render has no launcher and goes there directly.
    if (!offline) launcher_segment(done, n, gen_from, gen_to, position, tpf);
    else gen_events(done, n, gen_from, gen_to, position, tpf);
    generated_to = gen_to;
    elapsed_ticks += boundary ? b - position : tpf * static_cast<double>(remaining);

    if (!boundary) {
      position += tpf * static_cast<double>(remaining);
      return;
    }
    // The boundary may fall on frame n, one past the end, so the note-offs are held to the last
    // frame.
    const auto off_at = static_cast<std::uint32_t>(std::min(done + remaining, n - 1));
    if (at_stop) {
      position = b;
      release_pending_at(off_at);
      playing = false;
      ended = true;
      // frames_rendered is raised only at the end of run_sub, so it still counts the frames before
      // this sub-block and the sum is an absolute frame.
      end_frame = frames_rendered + std::min(done + remaining, n);
      return;
    }
    release_pending_at(off_at);
    switch_pattern();
    // Carries the rounding error over the wrap so that the loop keeps time. From 3839.49 with the
    // end at 3840 and 0.04 ticks per frame, 0.51 ticks round to 13 frames or 0.52 ticks, and the
    // new pass begins at start + 0.01.
    position = start + (position + tpf * static_cast<double>(remaining) - end);
    // Set to start itself, not to the position, which may lie a fraction past it; an event on the
    // first tick would otherwise be skipped.
    generated_to = start;
    relocated = true;
    done += remaining;
    ++wraps;
    if (done >= n) return;
  }
}

void Core::switch_pattern() {
  // Takes over the pattern that install_program queued during playback. Nothing happens in song
  // mode or when none is queued.
  if (song_mode() || next_pattern == kNone) return;
  pattern = next_pattern;
  next_pattern = kNone;
}

std::pair<double, double> Core::loop_bounds() const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const program::Program& p = *program_;
  // A pattern loops over its own length, or over one bar when it is absent or shorter than a tick.
  if (!song_mode()) {
    const program::PatternProg* pat = p.pattern(pattern);
    if (pat && pat->length >= 1.0) return {0.0, pat->length};
    return {0.0, bar_ticks()};
  }
  if (offline) return {0.0, kInf};
  // A loop region of one tick or less is ignored. Without a usable one, launcher recording runs on
  // without end, and otherwise the song wraps at its length, but never sooner than after one bar.
  if (p.loop_enabled && p.loop_end > p.loop_start + 1.0) return {std::max(p.loop_start, 0.0), p.loop_end};
  if (launcher_recording()) return {0.0, kInf};
  return {0.0, std::max(p.song_length, bar_ticks())};
}

void Core::play() {
  if (playing) return;
  // With recording armed this may start a count-in instead. live_step calls play() again when it
  // is over, with skip_count_in set so that it is not held a second time.
  if (!offline && live_holds_play()) return;
  playing = true;
  // Makes run_segments start the audio clips that already lie under the position.
  relocated = true;
  elapsed_ticks = 0.0;
  elapsed_sec = 0.0;
  generated_to = position;
  if (!offline) launcher_on_play();
  // A queued pattern goes first; with none queued and none chosen yet, the program's own is taken.
  if (!song_mode()) {
    if (next_pattern != kNone) {
      pattern = next_pattern;
      next_pattern = kNone;
    } else if (pattern == kNone) {
      pattern = program_->pattern_slot;
    }
  }
  // Has to come after playing is set, since clock_send sends no start while it is false.
  clock_send(0);
}

void Core::stop() {
  // Clock, take and launcher are ended first, while the position and their counters still describe
  // the moment of the stop. Only then are notes, effects and delay lines cleared and the transport
  // put back to tick 0.
  clock_send(1);
  live_on_stop();
  if (!offline) launcher_on_stop();
  release_pending_now();
  for (auto& inst : instruments_)
    if (inst) inst->all_off();
  for (auto& fx : effects_)
    if (fx) fx->reset();
  clear_delay_lines();
  // An active clip writes its last value once it is left, so clearing the flag keeps that write
  // from happening after the stop.
  for (auto& clip : program_->auto_clips) clip.active = false;
  for (const auto& ch : program_->channels)
    if (ch.slot < kInstrumentSlots) chan_state_[ch.slot].clip_on = false;
  held_.clear();
  click_pending = false;
  click_left = 0;
  playing = false;
  position = generated_to = 0.0;
  elapsed_sec = elapsed_ticks = 0.0;
  pattern = program_->pattern_slot;
  next_pattern = kNone;
}

void Core::pause() {
  // Comes before the playing test because a count-in runs while playing is false and has to be
  // cancelled too.
  live_on_stop();
  if (!playing) return;
  if (!offline) {
    launch_flush_record();
    launch.generated = false;
  }
  clock_send(1);
  release_pending_now();
  playing = false;
  click_pending = false;
  click_left = 0;
}

void Core::locate(double tick) {
  // An unusable tick leaves everything as it is, sounding notes included.
  if (!std::isfinite(tick)) return;
  release_pending_now();
  position = generated_to = tick;
  relocated = true;
  // A jump out of an automation clip must not write that clip's last value, as playing past its
  // end would.
  for (auto& clip : program_->auto_clips) clip.active = false;
  // Reads the new position to tell the external clock, so it has to follow the assignment.
  clock_send(2);
}

void Core::publish() {
  // Each value is a separate relaxed store, so a reader may see some from this block and some from
  // the one before.
  Shared& s = *shared_;
  s.playing.store(playing, std::memory_order_relaxed);
  s.position.store(position, std::memory_order_relaxed);
  s.elapsed_sec.store(elapsed_sec, std::memory_order_relaxed);
  s.bpm.store(program_->bpm, std::memory_order_relaxed);
  const bool song = song_mode();
  s.song_mode.store(song, std::memory_order_relaxed);
  s.pattern.store(song ? kNone : pattern, std::memory_order_relaxed);
  launcher_publish();
}

void Core::set_sample_rate(float rate) {
  // Half a hertz of tolerance: being told the same rate again must not prepare every device afresh
  // and cut off their sound.
  if (std::fabs(rate - sample_rate) < 0.5f) return;
  sample_rate = rate;
  for (auto& inst : instruments_)
    if (inst) inst->prepare(1024, rate);
  for (auto& fx : effects_)
    if (fx) fx->prepare(rate);
  clear_delay_lines();
  retire(Garbage::PreviewBox, std::move(preview_));
}

void Core::clear_delay_lines() {
  for (auto& ch : program_->channels)
    if (ch.delay) ch.delay->clear();
  for (auto& ins : program_->inserts) {
    if (ins.input_delay) ins.input_delay->clear();
    for (auto& r : ins.routes)
      if (r.delay) r.delay->clear();
  }
  // With the delay lines empty there is nothing left to drain, so mix_channels may skip an idle
  // channel at once.
  for (auto& c : chan_state_) c.tail = 0;
}

// Tells how many frames each insert's sound is ahead of the master, the delay a stem needs to line
// up with the mix. Latencies are summed in list order, so a route's target has to come after its
// source. Insert A with 64 frames feeding a master with 128 gives A 192 - 64 = 128 and the master
// 0.
std::vector<std::pair<std::uint32_t, std::uint64_t>> Core::stem_alignment() const {
  std::array<std::uint64_t, kInsertSlots> arrival{};
  std::array<std::uint64_t, kInsertSlots> total{};
  const program::Program& p = *program_;
  for (const auto& ins : p.inserts) {
    if (ins.slot >= kInsertSlots) continue;
    std::uint64_t own = 0;
    for (const auto& fx : ins.fx)
      if (fx.enabled)
        if (const dsp::Effect* e = effect(fx.slot)) own += e->latency();
    // An insert waits for its latest input, so the largest arrival counts, not the sum.
    arrival[ins.slot] = std::max<std::uint64_t>(arrival[ins.slot], ins.input_latency);
    total[ins.slot] = arrival[ins.slot] + own;
    for (const auto& r : ins.routes)
      if (r.target < kInsertSlots) arrival[r.target] = std::max(arrival[r.target], total[ins.slot]);
  }
  std::uint64_t master = 0;
  if (p.master && *p.master < p.inserts.size() && p.inserts[*p.master].slot < kInsertSlots)
    master = total[p.inserts[*p.master].slot];
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  // Gives 0 when the insert is not ahead of the master or no usable master is set.
  for (const auto& ins : p.inserts)
    if (ins.slot < kInsertSlots) out.emplace_back(ins.slot, master > total[ins.slot] ? master - total[ins.slot] : 0);
  return out;
}

// ---- seams ----

// ---- control input ----

void Core::retire(Garbage g) {
  // An empty slot's former content or an absent preview takes up no entry in the ring.
  if (!g.object) return;
  if (!retire_) {
    g.object.reset();  // a private core frees on its own thread
    return;
  }
  if (!retire_.try_push(g)) {
    // Freeing here would break the audio thread's rules: leak and count it.
    (void)g.object.release();
    shared_->retire_overflow.fetch_add(1, std::memory_order_relaxed);
  }
}

void Core::drain_commands() {
  if (!commands_) return;
  Cmd c;
  // The limit bounds the work done in one block; commands beyond it stay in the ring, in order,
  // for the next.
  for (std::size_t handled = 0; handled < kMaxCommandsPerBlock && commands_.try_pop(c); ++handled) {
    switch (c.kind()) {
      case Cmd::Install: apply_batch(c.take_batch()); break;
      case Cmd::Play: play(); break;
      case Cmd::Stop: stop(); break;
      case Cmd::Pause: pause(); break;
      case Cmd::Toggle:
        if (playing) stop();
        else play();
        break;
      case Cmd::Locate: locate(c.tick()); break;
      case Cmd::NoteOn: note_on_cmd(c.arg32(), c.arg8(), c.velocity()); break;
      case Cmd::NoteOff: note_off_cmd(c.arg32(), c.arg8()); break;
      case Cmd::AllNotesOff:
        // Covers only notes started by NoteOn commands. Sequenced notes and live keys are tracked
        // elsewhere and keep sounding.
        while (!held_.empty()) {
          const HeldNote h = held_.back();
          held_.pop_back();
          if (dsp::Instrument* inst = instrument(h.channel)) inst->note_off(0, h.key);
        }
        break;
      case Cmd::SetPreview: {
        // A null preview stops the one that is playing. The old box goes to retire() because it
        // may not be freed on this thread.
        auto old = std::exchange(preview_, c.take_preview());
        retire(Garbage::PreviewBox, std::move(old));
        break;
      }
      case Cmd::Launcher:
        if (!offline) launcher_command(c);
        break;
    }
  }
}

// Starts a note directly on the instrument at frame 0 of the coming sub-block, without passing
// through events_. The choke group is cut first, so the new note is not cut along with it.
void Core::note_on_cmd(std::uint32_t channel, std::uint8_t key, float velocity) {
  const program::ChannelProg* ch = program_->channel(channel);
  if (!ch || ch->silenced) return;
  for (std::uint32_t s : ch->chokes)
    if (dsp::Instrument* other = instrument(s)) other->choke(0);
  dsp::Instrument* inst = instrument(channel);
  if (!inst) return;
  const float pitch = static_cast<float>(key) + ch->transpose + ch->pitch;
  inst->note_on(0, key, command_meta(), pitch, std::clamp(velocity, 0.0f, 1.0f));
  // Makes mix_channels run the instrument at least once, even if it does not yet report itself
  // active.
  chan_state_[channel].noted = true;
  // When the list is full the note still sounds, but AllNotesOff will not know of it.
  if (held_.size() < kMaxHeld) held_.push_back({channel, key});
}

void Core::note_off_cmd(std::uint32_t channel, std::uint8_t key) {
  if (dsp::Instrument* inst = instrument(channel)) inst->note_off(0, key);
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].channel == channel && held_[i].key == key) {
      // Order in held_ does not matter, so the last entry fills the gap. One entry goes per
      // note-off; a key that was started twice keeps its other one.
      held_[i] = held_.back();
      held_.pop_back();
      break;
    }
  }
}

void Core::release_pending_now() {
  // Releases every sequenced note at once, for jumps, pauses and stops. The whole list is emptied,
  // so the per-lane counts go to zero together instead of one by one.
  std::fill(lane_offs_.begin(), lane_offs_.end(), 0u);
  while (!pending_offs_.empty()) {
    const PendingOff off = pending_offs_.back();
    pending_offs_.pop_back();
    if (dsp::Instrument* inst = instrument(off.channel)) inst->note_off(0, off.key);
  }
}

void Core::release_pending_at(std::uint32_t offset) {
  // Like release_pending_now, but as events at a frame inside the sub-block, so that a loop end is
  // placed exactly.
  std::fill(lane_offs_.begin(), lane_offs_.end(), 0u);
  while (!pending_offs_.empty()) {
    const PendingOff off = pending_offs_.back();
    pending_offs_.pop_back();
    Ev ev;
    ev.kind = 0;
    ev.key = off.key;
    ev.channel = off.channel;
    ev.offset = offset;
    // Order 0 sorts before note-ons at the same frame, so a note repeated at the loop start is not
    // ended by the release of its former pass.
    ev.order = 0;
    push_note_off(ev);
  }
}

void Core::apply_batch(std::unique_ptr<program::Batch> batch) {
  // Devices go in first, then their parameter values, then the program that refers to their slots.
  // Latencies are read from the devices after that, and the version number is published only when
  // everything is in place.
  if (!batch) return;
  const bool new_instruments = !batch->instruments.empty() || !batch->instrument_params.empty();
  const bool new_effects = !batch->effects.empty() || !batch->effect_params.empty();

  for (auto& [slot, inst] : batch->instruments) {
    // An instrument for a slot past the table cannot be used, but it must still be freed
    // elsewhere, not here.
    if (slot >= kInstrumentSlots) {
      retire(Garbage::Instrument, std::move(inst));
      continue;
    }
    retire(Garbage::Instrument, std::exchange(instruments_[slot], std::move(inst)));
    ChanState& cs = chan_state_[slot];
    // The fades of a clip played by the old instrument must not act on the new one, and fresh
    // makes its gain start at the target instead of ramping from an old value.
    cs.clip_on = false;
    cs.noted = false;
    cs.fresh = true;
  }
  for (std::uint32_t slot : batch->reset_channels) {
    if (slot >= kInstrumentSlots) continue;
    // Only a request: run_segments restarts the clips on these channels in its next piece, where
    // the frame and tick are known.
    chan_state_[slot].restart_clips = true;
    clips_restart = true;
  }
  for (auto& [slot, fx] : batch->effects) {
    if (slot >= kEffectSlots) {
      retire(Garbage::Effect, std::move(fx));
      continue;
    }
    retire(Garbage::Effect, std::exchange(effects_[slot], std::move(fx)));
  }
  for (const auto& p : batch->instrument_params)
    if (dsp::Instrument* inst = instrument(p.slot)) inst->set_param(p.index, p.value);
  for (const auto& p : batch->effect_params)
    if (dsp::Effect* fx = effect(p.slot)) fx->set_param(p.index, p.value);
  for (const auto& v : batch->voice_modes)
    if (dsp::Instrument* inst = instrument(v.slot)) inst->set_voice_mode(v.mono != 0, v.glide_ms);

  if (batch->program) install_program(std::move(batch->program));

  if (new_instruments)
    for (const auto& ch : program_->channels)
      if (const dsp::Instrument* inst = instrument(ch.slot))
        shared_->channel_latency[ch.slot].store(static_cast<std::uint32_t>(inst->latency()),
                                                std::memory_order_relaxed);
  if (new_effects)
    for (const auto& ins : program_->inserts)
      for (const auto& fx : ins.fx)
        if (const dsp::Effect* e = effect(fx.slot))
          shared_->fx_latency[fx.slot].store(static_cast<std::uint32_t>(e->latency()), std::memory_order_relaxed);

  if (batch->reset_transport) {
    // Runs after the new program is in, so stop() returns to that program's pattern.
    stop();
    silent = false;
    shared_->plugin_crashed.store(0, std::memory_order_release);
  }
  if (!offline) launcher_after_batch(batch->reset_transport);
  // Release order: a thread that reads this version with acquire also sees the latencies stored
  // above.
  shared_->applied_version.store(batch->version, std::memory_order_release);
  // The batch still owns its lists, so even when emptied of devices it is handed over instead of
  // being destroyed here.
  retire(Garbage::Batch, std::move(batch));
}

// Swaps the program while it may be playing. What is running in the old one, such as automation
// values, delay contents and active clips, is moved over first; after the swap the transport is
// brought into line. The old program is read to the very end, so it is retired last.
void Core::install_program(std::unique_ptr<program::Program> next) {
  using program::AutoKind;
  program::Program& nw = *next;
  program::Program& old = *program_;

  // Automation values written under the old program carry over while the
  // compiled value they replace is unchanged.
  for (auto& t : nw.targets) {
    if (!t.previous || *t.previous >= old.targets.size()) continue;
    const program::AutoTarget& o = old.targets[*t.previous];
    // A different base means that the compiled value was changed, and the new value then wins over
    // what automation had written.
    if (!o.written || o.base != t.base) continue;
    t.written = 1;
    t.last = o.last;
    // The first four kinds live in devices, not in the program, so there is nothing to write into
    // nw; the rack kinds are sent again further down.
    switch (t.kind) {
      case AutoKind::InstrumentParam:
      case AutoKind::EffectParam:
      case AutoKind::RackInstrument:
      case AutoKind::RackEffect: break;
      default: write_builtin(nw, t, t.last);
    }
  }

  // Running delay lines move into the new program by exchange.
  for (auto& ch : nw.channels) {
    if (!ch.delay) continue;
    program::ChannelProg* o = old.channel(ch.slot);
    // Only lines of equal length are exchanged, since old contents in a line of another length
    // would come out at the wrong time.
    if (o && o->delay && o->delay->length() == ch.delay->length()) ch.delay->exchange(*o->delay);
  }
  // Maps an insert slot to its place in the old list, so that the loops below need no search for
  // each insert.
  std::array<std::uint32_t, kInsertSlots> old_insert;
  old_insert.fill(kNone);
  for (std::size_t i = 0; i < old.inserts.size(); ++i)
    if (old.inserts[i].slot < kInsertSlots) old_insert[old.inserts[i].slot] = static_cast<std::uint32_t>(i);
  for (auto& ins : nw.inserts) {
    if (ins.slot >= kInsertSlots || old_insert[ins.slot] == kNone) continue;
    program::InsertProg& o = old.inserts[old_insert[ins.slot]];
    if (ins.input_delay && o.input_delay && ins.input_delay->length() == o.input_delay->length())
      ins.input_delay->exchange(*o.input_delay);
    for (auto& r : ins.routes) {
      if (!r.delay) continue;
      for (auto& orr : o.routes) {
        if (orr.target == r.target && orr.delay && orr.delay->length() == r.delay->length()) {
          r.delay->exchange(*orr.delay);
          break;
        }
      }
    }
  }

  for (auto& clip : nw.auto_clips) {
    for (const auto& oc : old.auto_clips) {
      // Clips have no identity here, so one with the same times and number of points is taken to
      // be the same. Its active flag must survive, or leaving it would not write its last value.
      if (oc.points.size() == clip.points.size() && oc.start == clip.start && oc.end == clip.end &&
          oc.offset == clip.offset) {
        clip.active = oc.active;
        break;
      }
    }
  }

  // Only the owners change; nw and old still refer to the same two objects. From here on program_
  // and song_mode() mean the new program.
  std::unique_ptr<program::Program> prev = std::exchange(program_, std::move(next));

  if (!offline) {
    // Switching between pattern and song changes what a position means, so playback starts over at
    // tick 0.
    if (mode == 2 && nw.song_mode != old.song_mode) {
      release_pending_now();
      position = generated_to = 0.0;
      relocated = true;
      pattern = nw.pattern_slot;
      next_pattern = kNone;
    } else {
      if (!song_mode()) {
        const std::uint32_t p = nw.pattern_slot;
        // While stopped, the new pattern is taken at once. While playing, it is queued for the
        // next loop, unless the current pattern no longer exists; then its notes are released and
        // the new one begins at tick 0. Choosing the current pattern again cancels a queued one.
        if (!playing) {
          pattern = p;
          next_pattern = kNone;
        } else if (p != pattern) {
          if (pattern == kNone || !nw.pattern(pattern)) {
            release_pending_now();
            pattern = p;
            next_pattern = kNone;
            position = generated_to = 0.0;
          } else {
            next_pattern = p;  // switches at the next loop of the pattern
          }
        } else {
          next_pattern = kNone;
        }
      }
      for (const auto& ch : old.channels)
        if (ch.slot < kInstrumentSlots && !nw.channel(ch.slot)) chan_state_[ch.slot].clip_on = false;
    }
  }

  for (const auto& ch : nw.channels)
    if (ch.slot < kInstrumentSlots && !old.channel(ch.slot)) chan_state_[ch.slot].fresh = true;
  for (const auto& ins : nw.inserts)
    if (ins.slot < kInsertSlots && old_insert[ins.slot] == kNone) insert_state_[ins.slot].fresh = true;

  // Rack-target overrides: clear those no longer automated, resend the rest.
  auto rack_device = [&](const program::AutoTarget& t, float value) {
    const std::uint64_t index = program::kRackTargetBase + t.index;
    if (t.kind == AutoKind::RackInstrument) {
      if (dsp::Instrument* inst = instrument(t.slot)) inst->set_param(index, value);
    } else if (dsp::Effect* fx = effect(t.slot)) {
      fx->set_param(index, value);
    }
  };
  for (std::size_t j = 0; j < old.targets.size(); ++j) {
    const program::AutoTarget& o = old.targets[j];
    if ((o.kind != AutoKind::RackInstrument && o.kind != AutoKind::RackEffect) || !o.written) continue;
    bool kept = false;
    for (const auto& t : nw.targets)
      if (t.previous == j && t.kind == o.kind && t.slot == o.slot && t.index == o.index) kept = true;
    // NaN is the value that tells a rack target its override has ended.
    if (!kept) rack_device(o, std::numeric_limits<float>::quiet_NaN());
  }
  for (const auto& t : nw.targets)
    if ((t.kind == AutoKind::RackInstrument || t.kind == AutoKind::RackEffect) && t.written) rack_device(t, t.last);

  retire(Garbage::Program, std::move(prev));
}

// ---- note events and automation ----

namespace {

// The normalised value of an automation curve at clip time t.
double curve_value(const std::vector<program::AutoPoint>& pts, double t) {
  // Before the first point and after the last, the curve holds their values. In between, the
  // search narrows to two neighbouring points with lo at or before t and hi after it, so where
  // several points share a tick the last one counts.
  if (pts.empty()) return 0.0;
  if (t <= pts.front().tick) return pts.front().value;
  if (t >= pts.back().tick) return pts.back().value;
  std::size_t lo = 0, hi = pts.size() - 1;
  while (hi - lo >= 2) {
    const std::size_t mid = (lo + hi) / 2;
    if (t >= pts[mid].tick) lo = mid;
    else hi = mid;
  }
  const double d = pts[hi].tick - pts[lo].tick;
  if (d <= 0.0) return pts[hi].value;
  double x = (t - pts[lo].tick) / d;
  // Tension bends the line through a power of x. Tension 0 stays straight; 1 gives the exponent
  // 2^-3 = 0.125, which lifts the middle from 0.5 to about 0.92; -1 gives 8 and lowers it to about
  // 0.004.
  if (pts[lo].tension != 0.0) x = std::pow(x, std::exp2(-3.0 * pts[lo].tension));
  return pts[lo].value + x * (pts[hi].value - pts[lo].value);
}

}  // namespace

// Writes an automated value into fields of the program p, which install_program calls before p is
// in use. index is a position in p's channel or insert list, not a slot, and sub_index is one in
// that insert's effects or routes; positions past the end are ignored.
void Core::write_builtin(program::Program& p, const program::AutoTarget& t, float w) {
  using program::AutoKind;
  const auto idx = static_cast<std::size_t>(t.index);
  const auto sub = static_cast<std::size_t>(t.sub_index);
  switch (t.kind) {
    case AutoKind::Tempo: p.bpm = w; break;
    case AutoKind::Swing: p.swing = w; break;
    case AutoKind::MasterVolume: p.master_volume = w; break;
    case AutoKind::ChannelVolume:
      if (idx < p.channels.size()) p.channels[idx].volume = w;
      break;
    case AutoKind::ChannelPan:
      if (idx < p.channels.size()) p.channels[idx].pan = w;
      break;
    case AutoKind::ChannelPitch:
      if (idx < p.channels.size()) p.channels[idx].pitch = w;
      break;
    case AutoKind::InsertVolume:
      if (idx < p.inserts.size()) p.inserts[idx].volume = w;
      break;
    case AutoKind::InsertPan:
      if (idx < p.inserts.size()) p.inserts[idx].pan = w;
      break;
    case AutoKind::InsertSeparation:
      if (idx < p.inserts.size()) p.inserts[idx].stereo_sep = w;
      break;
    case AutoKind::EffectMix:
      if (idx < p.inserts.size() && sub < p.inserts[idx].fx.size()) p.inserts[idx].fx[sub].mix = w;
      break;
    case AutoKind::RouteLevel:
      if (idx < p.inserts.size() && sub < p.inserts[idx].routes.size()) p.inserts[idx].routes[sub].gain = w;
      break;
    default: break;
  }
}

void Core::write_target(program::AutoTarget& t, float w) {
  using program::AutoKind;
  // An unchanged value is not sent again, so a flat stretch of a curve costs nothing. written and
  // last are also what install_program carries into the next program.
  if (t.written && w == t.last) return;
  t.written = 1;
  t.last = w;
  switch (t.kind) {
    case AutoKind::RackInstrument:
      if (dsp::Instrument* inst = instrument(t.slot)) inst->set_param(program::kRackTargetBase + t.index, w);
      break;
    case AutoKind::RackEffect:
      if (dsp::Effect* fx = effect(t.slot)) fx->set_param(program::kRackTargetBase + t.index, w);
      break;
    case AutoKind::InstrumentParam:
      if (dsp::Instrument* inst = instrument(t.slot)) inst->set_param(t.index, w);
      break;
    case AutoKind::EffectParam:
      if (dsp::Effect* fx = effect(t.slot)) fx->set_param(t.index, w);
      break;
    default: write_builtin(*program_, t, w);
  }
}

void Core::evaluate_automation() {
  program::Program& p = *program_;
  const double at = position;
  // Clips are taken in list order, so when two of them drive one target at the same time the later
  // one has the last word.
  for (auto& clip : p.auto_clips) {
    double t;
    // The end tick is not part of the clip, so of two clips that touch only the second is inside
    // at the seam.
    if (clip.start <= at && at < clip.end) {
      t = clip.offset + (at - clip.start);
      clip.active = true;
    } else {
      if (!clip.active) continue;
      t = clip.offset + (clip.end - clip.start);  // leaving a clip writes its last value once
      clip.active = false;
    }
    if (clip.target >= p.targets.size()) continue;
    program::AutoTarget& target = p.targets[clip.target];
    const float v = static_cast<float>(curve_value(clip.points, t));
    write_target(target, dsp::from_normalized(target.spec, v));
  }
}

// Turns a tick into a frame, with p the tick at frame f0: tick 1001 with p 1000 and 0.04 ticks per
// frame lies 25 frames after f0. Ticks before p give f0, and the result never passes n - 1, so n
// has to be at least 1.
std::uint32_t Core::frame_of(double tick, std::size_t f0, std::size_t n, double p, double tpf) const {
  const double f = static_cast<double>(f0) + round_half_away((tick - p) / tpf);
  const double hi = static_cast<double>(n - 1);
  if (!(f > static_cast<double>(f0))) return static_cast<std::uint32_t>(f0);
  return static_cast<std::uint32_t>(std::min(f, hi));
}

bool Core::push_note_on(Ev ev, const PendingOff& off) {
  // The note-on and its note-off are stored together or not at all; a note-on alone would sound
  // without end.
  if (events_.size() >= kMaxEvents || pending_offs_.size() >= kMaxEvents) {
    shared_->event_overflow.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Numbers the events as they are made, which settles their order in dispatch_events when frame
  // and order are equal.
  ev.seq = ++event_seq_;
  events_.push_back(ev);
  pending_offs_.push_back(off);
  if (std::uint32_t* c = lane_offs(off.owner)) ++*c;
  return true;
}

bool Core::push_note_off(Ev ev) {
  if (events_.size() >= kMaxEvents) {
    shared_->event_overflow.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ev.seq = ++event_seq_;
  events_.push_back(ev);
  return true;
}

double Core::note_swing(const program::NoteProg& note) const {
  const auto sixteenth = static_cast<long long>(std::floor(note.tick / kSwingUnit));
  // Only every second sixteenth is delayed. At full global and channel swing a note at tick 240
  // moves by 120 ticks to 360; with one of the two at 0.5 it moves by 60.
  if (sixteenth % 2 == 0) return 0.0;
  const program::ChannelProg* ch = program_->channel(note.channel);
  const double global = std::clamp(program_->swing, 0.0, 1.0);
  const double own = ch ? std::clamp(static_cast<double>(ch->swing), 0.0, 1.0) : 0.0;
  return global * own * kLookBack;
}

namespace {

Ev note_event(const program::NoteProg& note, const program::ChannelProg& ch, std::uint32_t frame) {
  Ev ev;
  ev.kind = 1;
  ev.key = note.key;
  ev.channel = note.channel;
  // Pitch is in semitones and fine in hundredths: key 60 with fine 50, transpose -12 and no
  // channel pitch gives 48.5.
  ev.pitch = static_cast<float>(note.key) + note.fine / 100.0f + ch.transpose + ch.pitch;
  ev.velocity = note.velocity;
  ev.meta.start_sec = 0.0;
  ev.meta.pan = note.pan;
  ev.meta.fine = note.fine;
  ev.meta.mod_x = note.mod_x;
  ev.meta.mod_y = note.mod_y;
  ev.meta.release = note.release;
  ev.meta.slide = note.slide;
  ev.offset = frame;
  // Sorts after pending note-offs (0) and live keys (1) at the same frame.
  ev.order = 2;
  return ev;
}

}  // namespace

void Core::gen_events(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  // Makes all events in [from, to), where p is the tick at frame f0. Due note-offs are handled
  // first, which also frees room in pending_offs_ for the notes that follow.
  if (!(from < to)) return;
  for (std::size_t i = 0; i < pending_offs_.size();) {
    // There is no lower limit, so an overdue note-off is sent as well and lands on f0.
    if (pending_offs_[i].tick < to) {
      const PendingOff off = pending_offs_[i];
      // The last entry fills the gap and i stays where it is, because that entry has not been
      // tested yet.
      pending_offs_[i] = pending_offs_.back();
      pending_offs_.pop_back();
      if (std::uint32_t* c = lane_offs(off.owner)) --*c;
      Ev ev;
      ev.kind = 0;
      ev.key = off.key;
      ev.channel = off.channel;
      ev.offset = frame_of(off.tick, f0, n, p, tpf);
      ev.order = 0;
      push_note_off(ev);
    } else {
      ++i;
    }
  }
  if (song_mode()) {
    gen_pattern_clips(f0, n, from, to, p, tpf);
    const auto& clips = program_->audio_clips;
    for (std::size_t i = lower_index(clips, from, [](const auto& c) { return c.start; });
         i < clips.size() && clips[i].start < to; ++i)
      trigger_audio_clip(clips[i], frame_of(clips[i].start, f0, n, p, tpf), clips[i].start);
  } else {
    gen_pattern_mode(f0, n, from, to, p, tpf);
  }
  gen_click(f0, n, from, to, p, tpf);
}

void Core::gen_pattern_clips(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  const program::Program& prog = *program_;
  const auto& clips = prog.pattern_clips;
  // A clip that began before from can still be running, so the search goes back by
  // pattern_clip_reach; those that are already over are skipped by the end test.
  for (std::size_t ci = lower_index(clips, from - prog.pattern_clip_reach, [](const auto& c) { return c.start; });
       ci < clips.size() && clips[ci].start < to; ++ci) {
    const program::PatternClipProg& clip = clips[ci];
    if (clip.end <= from) continue;
    // The launcher has taken over this lane, so its arrangement stays silent until the lane is
    // given back.
    if (clip.lane >= 0 && clip.lane < 1024 && lane_overrides(clip.lane)) continue;
    const program::PatternProg* pat = prog.pattern(clip.pattern);
    if (!pat) continue;
    gen_clip_notes(*pat, clip.start, clip.end, clip.offset, static_cast<std::uint32_t>(clip.lane), f0, n, from, to, p,
                   tpf);
  }
}

// The notes of a pattern placed at song tick `s0` to `e0`, `k0` ticks into
// the pattern, that start in [from, to); their note-offs belong to `owner`.
void Core::gen_clip_notes(const program::PatternProg& pat, double s0, double e0, double k0, std::uint32_t owner,
                          std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  const program::Program& prog = *program_;
  // Negated so that a NaN length is refused too; the repeat count below divides by it.
  if (!(pat.length >= 1.0)) return;
  const double len = pat.length;
  const double a = std::max(from, s0), b = std::min(to, e0);
  if (a >= b) return;
  // The range in pattern time, counted on through the repeats. For a clip at tick 3840 with k0 0
  // and a pattern of 1920 ticks, the range 5760 to 5770 becomes 1920 to 1930. Repeats 0 and 1 are
  // then searched, repeat 0 only for notes that swing past its end.
  const double m = a - s0 + k0, nn = b - s0 + k0;
  const auto j0 = static_cast<long long>(std::max(std::floor((m - kLookBack) / len), 0.0));
  const auto j1 = static_cast<long long>(std::floor(nn / len));
  for (long long j = j0; j <= j1; ++j) {
    const double o = len * static_cast<double>(j);
    const auto& notes = pat.notes;
    for (std::size_t ni = lower_index(notes, m - o - kLookBack, [](const auto& x) { return x.tick; });
         ni < notes.size() && notes[ni].tick < nn - o && notes[ni].tick < len; ++ni) {
      const program::NoteProg& note = notes[ni];
      const program::ChannelProg* ch = prog.channel(note.channel);
      if (!ch) continue;
      const double sw = note.tick + note_swing(note);
      // The swung time decides whether the note belongs to this range. The look-back only widens
      // the search, so neighbouring ranges do not play a note twice.
      if (!(m - o <= sw && sw < nn - o)) continue;
      const double u = s0 + o + sw - k0;
      PendingOff off;
      // A note lasts at least one tick and is cut off where the clip ends.
      off.tick = std::min(u + std::max(note.length, 1.0), e0);
      off.channel = note.channel;
      off.owner = owner;
      off.key = note.key;
      push_note_on(note_event(note, *ch, frame_of(u, f0, n, p, tpf)), off);
    }
  }
}

void Core::gen_pattern_mode(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  const program::PatternProg* pat = program_->pattern(pattern);
  if (!pat) return;
  const double len = pat->length;
  const auto& notes = pat->notes;
  // A note sounds at swung tick `at` (pattern time) when that falls in range.
  auto play = [&](const program::NoteProg& note, double at) {
    const program::ChannelProg* ch = program_->channel(note.channel);
    if (!ch) return;
    PendingOff off;
    // Not cut at the pattern's end: run_segments releases whatever is still pending when the loop
    // wraps.
    off.tick = at + std::max(note.length, 1.0);
    off.channel = note.channel;
    off.key = note.key;
    push_note_on(note_event(note, *ch, frame_of(at, f0, n, p, tpf)), off);
  };
  for (std::size_t i = lower_index(notes, from - kLookBack, [](const auto& x) { return x.tick; });
       i < notes.size() && notes[i].tick < to && notes[i].tick < len; ++i) {
    const double s = notes[i].tick + note_swing(notes[i]);
    if (from <= s && s < to) play(notes[i], s);
  }
  // Notes that swing past the end of the pattern sound at the start of the
  // next pass, as they do in song mode.
  if (from < kLookBack) {
    for (std::size_t i = lower_index(notes, len + from - kLookBack, [](const auto& x) { return x.tick; });
         i < notes.size() && notes[i].tick < len; ++i) {
      // In a pattern of 3840 ticks, a note at 3780 with full swing sounds at 3900, which is tick
      // 60 of the next pass.
      const double s = notes[i].tick + note_swing(notes[i]) - len;
      if (from <= s && s < to) play(notes[i], s);
    }
  }
}

void Core::gen_click(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  if (!program_->metronome || f0 + 1 > n) return;
  const auto [beat, beats] = metre(*program_);
  // g is the first beat at or after from, and w below is the last beat before to. If several beats
  // fall into one range only the last is heard, since there is a single pending click.
  const double g = beat * std::ceil(from / beat);
  if (!(to > g)) return;
  const double w = beat * (std::ceil(to / beat) - 1.0);
  click_pending = true;
  click_offset = frame_of(w, f0, n, p, tpf);
  const double bars = w / (beat * beats);
  // The beat is accented when it lies on a whole number of bars; in 4/4 tick 3840 gives 1.0 and
  // tick 960 gives 0.25. The small tolerance absorbs rounding in the division.
  click_accent = std::fabs(bars - std::round(bars)) < 1e-9;
}

// Plays an audio clip as one long note with a pending note-off at the clip's end. tick may lie
// after clip.start when playback joins part-way. Clips from the launcher carry bit 31 in lane,
// which makes it negative, so the override test stops only arrangement clips.
void Core::trigger_audio_clip(const program::AudioClipProg& clip, std::uint32_t frame, double tick) {
  if (clip.lane >= 0 && clip.lane < 1024 && lane_overrides(clip.lane)) return;
  const program::ChannelProg* ch = program_->channel(clip.channel);
  if (!ch) return;
  ChanState& cs = chan_state_[clip.channel];
  // mix_channels works out the fades from these fields and the position on every sub-block, for as
  // long as the clip's state stays on.
  cs.clip_on = true;
  cs.clip_start = clip.start;
  cs.clip_end = clip.end;
  cs.clip_fade_in = clip.fade_in;
  cs.clip_fade_out = clip.fade_out;
  cs.clip_gain = clip.gain;
  Ev ev;
  ev.kind = 1;
  ev.key = clip.key;
  ev.channel = clip.channel;
  ev.pitch = ch->pitch + ch->transpose + static_cast<float>(clip.key);
  ev.velocity = 1.0f;
  ev.meta = command_meta();
  // Ticks into the clip become seconds of sample to skip: joining 960 ticks late at 120 BPM with
  // no offset skips 0.5 s.
  ev.meta.start_sec = std::max(tick - clip.start + clip.offset, 0.0) / 960.0 * 60.0 / clamped_bpm(program_->bpm);
  ev.offset = frame;
  ev.order = 2;
  PendingOff off;
  off.tick = clip.end;
  off.channel = clip.channel;
  off.owner = static_cast<std::uint32_t>(clip.lane);  // -1 is none; a launcher lane keeps bit 31
  off.key = clip.key;
  push_note_on(ev, off);
}

void Core::restart_audio_clips(std::uint32_t frame, bool only_marked) {
  if (song_mode()) {
    const auto& clips = program_->audio_clips;
    const double t = generated_to;
    // Only clips that began strictly before t are started here. One that begins exactly at t falls
    // into the next range of gen_events, so it is not triggered twice.
    for (std::size_t i = lower_index(clips, t - program_->audio_clip_reach, [](const auto& c) { return c.start; });
         i < clips.size() && clips[i].start < t; ++i) {
      const auto& clip = clips[i];
      if (!(t < clip.end)) continue;
      if (only_marked && (clip.channel >= kInstrumentSlots || !chan_state_[clip.channel].restart_clips)) continue;
      trigger_audio_clip(clip, frame, t);
    }
  }
  // Every request is answered by this restart.
  if (clips_restart) {
    for (auto& cs : chan_state_) cs.restart_clips = false;
    clips_restart = false;
  }
}

void Core::dispatch_events() {
  // At one frame, order puts pending note-offs first, then live keys, then sequenced notes. seq
  // leaves no two events equal, so the outcome does not depend on std::sort being unstable.
  std::sort(events_.begin(), events_.end(), [](const Ev& a, const Ev& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.order != b.order) return a.order < b.order;
    return a.seq < b.seq;
  });
  for (const Ev& ev : events_) {
    if (ev.kind == 1) {
      const program::ChannelProg* ch = program_->channel(ev.channel);
      // A silenced channel gets no new notes, but its note-offs still pass, so notes that were
      // sounding can end.
      if (!ch || ch->silenced) continue;
      for (std::uint32_t s : ch->chokes)
        if (dsp::Instrument* other = instrument(s)) other->choke(ev.offset);
      if (dsp::Instrument* inst = instrument(ev.channel)) {
        inst->note_on(ev.offset, ev.key, ev.meta, ev.pitch, ev.velocity);
        chan_state_[ev.channel].noted = true;
      }
    } else if (dsp::Instrument* inst = instrument(ev.channel)) {
      inst->note_off(ev.offset, ev.key);
    }
  }
  events_.clear();
}

// ---- mixing, master and monitoring ----

namespace {

// Frame i of a ramp from g0 to g1 over n frames; the last frame reaches g1.
float ramp_at(float g0, float g1, std::size_t i, std::size_t n) {
  // From 0 to 1 over four frames this gives 0.25, 0.5, 0.75 and 1. The next ramp can start from g1
  // without a step.
  return g0 + (g1 - g0) * static_cast<float>(i + 1) / static_cast<float>(n);
}

float peak_of(const Buf& l, const Buf& r, std::size_t n) {
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // NaN compares false and is skipped.
    if (std::fabs(l[i]) > peak) peak = std::fabs(l[i]);
    if (std::fabs(r[i]) > peak) peak = std::fabs(r[i]);
  }
  return peak;
}

}  // namespace

void Core::mix(std::size_t n, double beat) {
  const program::Program& p = *program_;
  dsp::ProcessCtx ctx;
  ctx.bpm = p.bpm;
  ctx.beat = beat;
  // Counted in quarter notes: 6/8 gives 6 * 4 / 8 = 3.
  ctx.bar_beats = p.time_sig_num * 4.0 / std::max(p.time_sig_den, 1.0);
  ctx.frames = n;
  ctx.sample_rate = sample_rate;
  ctx.playing = playing;
  if (n > 0) {
    mix_channels(ctx, n);
    mix_inserts(ctx, n);
  }
  finish_master(n);
}

void Core::mix_channels(const dsp::ProcessCtx& ctx, std::size_t n) {
  constexpr float kSqrt2 = 1.41421356237f;
  constexpr float kQuarterPi = 0.785398163397f;
  for (auto& ch : program_->channels) {
    const std::uint32_t c = ch.slot;
    if (c >= kInstrumentSlots) continue;
    ChanState& s = chan_state_[c];
    const float pan = std::clamp(ch.pan, -1.0f, 1.0f);
    // Constant-power panning with the centre at unity: pan 0 gives an angle of 45 degrees and
    // sqrt(2) * 0.707 = 1 on both sides, while hard left gives 1.41 and 0.
    const float theta = (pan + 1.0f) * kQuarterPi;
    float gl = kSqrt2 * ch.volume * std::max(std::cos(theta), 0.0f);
    float gr = kSqrt2 * ch.volume * std::max(std::sin(theta), 0.0f);
    if (s.clip_on) {
      double g = s.clip_gain;
      if (playing) {
        // position is the end of this sub-block, and ramp_at smooths the way there. With a fade-in
        // of 480 ticks, 120 ticks into the clip give a gain of 0.25. While stopped, only the
        // clip's fixed gain applies.
        if (s.clip_fade_in > 0.0) g *= std::clamp((position - s.clip_start) / s.clip_fade_in, 0.0, 1.0);
        if (s.clip_fade_out > 0.0) g *= std::clamp((s.clip_end - position) / s.clip_fade_out, 0.0, 1.0);
      }
      gl *= static_cast<float>(g);
      gr *= static_cast<float>(g);
    }
    dsp::Instrument* inst = instruments_[c].get();
    if (!inst) continue;
    const bool active = s.noted || inst->is_active();
    // An idle channel with nothing left in its delay line is skipped. Its gains are still kept up
    // to date, so that the next note does not ramp from an old setting.
    if (!(active || (ch.delay && s.tail > 0))) {
      s.gain_left = gl;
      s.gain_right = gr;
      s.fresh = false;
      continue;
    }
    s.noted = false;
    // Cleared even when the instrument will not run, so that the delay line takes in silence while
    // it drains.
    std::fill_n(s.left.begin(), n, 0.0f);
    std::fill_n(s.right.begin(), n, 0.0f);
    if (active) inst->process(ctx, io_of(s.left, s.right, n));
    if (ch.delay) {
      ch.delay->pass(s.left.data(), s.right.data(), n);
      const auto len = static_cast<std::uint32_t>(ch.delay->length());
      // Keeps the channel running until the delay line is empty. With a line of 1000 frames and
      // sub-blocks of 64, sixteen more passes follow after the instrument falls idle.
      s.tail = active ? len : (s.tail > n ? s.tail - static_cast<std::uint32_t>(n) : 0);
    }
    const float peak = peak_of(s.left, s.right, n);
    // Measured before volume and pan, so the channel meter shows the instrument itself.
    if (std::isfinite(peak)) raise_cell(shared_->channel_peaks[c], std::min(peak, 1.0f));
    const float l0 = s.fresh ? gl : s.gain_left;
    const float r0 = s.fresh ? gr : s.gain_right;
    s.fresh = false;
    s.gain_left = gl;
    s.gain_right = gr;
    if (ch.insert >= kInsertSlots) continue;
    InsertState& t = insert_state_[ch.insert];
    for (std::size_t i = 0; i < n; ++i) {
      t.chan_left[i] += s.left[i] * ramp_at(l0, gl, i, n);
      t.chan_right[i] += s.right[i] * ramp_at(r0, gr, i, n);
    }
  }
}

// Runs the inserts in list order and passes each one's sound on. A route adds to its target's bus,
// which run_sub clears before the next sub-block, so the program must list a target after the
// inserts that feed it.
void Core::mix_inserts(const dsp::ProcessCtx& ctx, std::size_t n) {
  meters::MeterShared& meters = shared_->meters;
  for (auto& ins : program_->inserts) {
    if (ins.slot >= kInsertSlots) continue;
    InsertState& t = insert_state_[ins.slot];
    // Only the channels' sum passes through this delay; routed sound has had its own delay on the
    // way.
    if (ins.input_delay) ins.input_delay->pass(t.chan_left.data(), t.chan_right.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      t.work_left[i] = t.chan_left[i] + t.route_left[i];
      t.work_right[i] = t.chan_right[i] + t.route_right[i];
    }
    const bool quiet_in = all_quiet(t.work_left, t.work_right, n);
    // An insert may sleep once input and output have both been quiet for sleep_frames, which
    // leaves time for an effect tail to fade. Any louder input wakes it in the same sub-block, and
    // a sleep_frames of 0 keeps it awake.
    const bool asleep = ins.sleep_frames > 0 && quiet_in && t.quiet_frames >= ins.sleep_frames;
    if (asleep) {
      std::fill_n(t.work_left.begin(), n, 0.0f);
      std::fill_n(t.work_right.begin(), n, 0.0f);
      for (const auto& fx : ins.fx)
        if (fx.slot < kEffectSlots) meters.tap(fx.slot, nullptr, nullptr, n);
    } else {
      for (const auto& fx : ins.fx) {
        const float m = std::clamp(fx.mix, 0.0f, 1.0f);
        dsp::Effect* e = effect(fx.slot);
        // A bypassed, absent or fully dry effect leaves the signal as it is, but its meter still
        // gets what passes through.
        if (!(m > 0.0f) || !fx.enabled || !e) {
          if (fx.slot < kEffectSlots) meters.tap(fx.slot, t.work_left.data(), t.work_right.data(), n);
          continue;
        }
        dsp::StereoIn side;
        const dsp::StereoIn* side_ptr = nullptr;
        if (fx.sidechain < kInsertSlots) {
          const InsertState& src = insert_state_[fx.sidechain];
          // Copied, so the key signal stays unchanged while the effect writes its output, even if
          // an insert keys from itself. A source later in the list still holds the sound of the
          // previous sub-block.
          std::copy_n(src.work_left.begin(), n, side_left_.begin());
          std::copy_n(src.work_right.begin(), n, side_right_.begin());
          side = dsp::StereoIn(std::span<const float>(side_left_.data(), n),
                               std::span<const float>(side_right_.data(), n));
          side_ptr = &side;
        }
        const bool blend = m < 1.0f;
        if (blend) {
          std::copy_n(t.work_left.begin(), n, dry_left_.begin());
          std::copy_n(t.work_right.begin(), n, dry_right_.begin());
          // An effect with latency returns its wet sound late, so the dry copy goes through
          // align_dry before the two are blended.
          e->align_dry(io_of(dry_left_, dry_right_, n));
        }
        e->process(ctx, io_of(t.work_left, t.work_right, n), side_ptr);
        if (blend) {
          for (std::size_t i = 0; i < n; ++i) {
            t.work_left[i] = dry_left_[i] * (1.0f - m) + t.work_left[i] * m;
            t.work_right[i] = dry_right_[i] * (1.0f - m) + t.work_right[i] * m;
          }
        }
        if (auto gr = e->meter(); gr && std::isfinite(*gr) && *gr > 0.0f)
          raise_cell(meters.gain_reduction[fx.slot], std::min(*gr, 120.0f));
        meters.tap(fx.slot, t.work_left.data(), t.work_right.data(), n);
      }
      // The count grows only while input and output are both quiet, so a ringing tail holds it at
      // 0.
      if (quiet_in && all_quiet(t.work_left, t.work_right, n)) {
        const std::uint64_t q = static_cast<std::uint64_t>(t.quiet_frames) + n;
        // Stops at the largest 32-bit value; wrapping round to 0 would wake an insert that has
        // long been asleep.
        t.quiet_frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(q, 0xFFFFFFFFu));
      } else {
        t.quiet_frames = 0;
      }
    }

    // Output stage.
    if (!asleep && ins.stereo_sep != 0.0f) {
      // Scales the difference between the sides: -1 gives a width of 0, which is mono, 0 changes
      // nothing and 1 doubles it. With left 1, right 0 and -1, both sides become 0.5.
      const float w = 1.0f + std::clamp(ins.stereo_sep, -1.0f, 1.0f);
      for (std::size_t i = 0; i < n; ++i) {
        const float mid = (t.work_left[i] + t.work_right[i]) * 0.5f;
        const float side = (t.work_left[i] - t.work_right[i]) * 0.5f * w;
        t.work_left[i] = mid + side;
        t.work_right[i] = mid - side;
      }
    }
    if (ins.phase_invert)
      for (std::size_t i = 0; i < n; ++i) {
        t.work_left[i] = -t.work_left[i];
        t.work_right[i] = -t.work_right[i];
      }
    if (ins.swap_lr) std::swap_ranges(t.work_left.begin(), t.work_left.begin() + static_cast<std::ptrdiff_t>(n),
                                      t.work_right.begin());
    float gl = 0.0f, gr = 0.0f;
    if (!ins.muted) {
      const float pan = std::clamp(ins.pan, -1.0f, 1.0f);
      // A balance control, unlike the channel pan: it only lowers the far side. Pan 0.5 gives half
      // the volume on the left and all of it on the right.
      gl = ins.volume * (1.0f - std::max(pan, 0.0f));
      gr = ins.volume * (1.0f + std::min(pan, 0.0f));
    }
    // An insert new to the program has no earlier gain to ramp from, so it starts at its target.
    const float l0 = t.fresh ? gl : t.gain_left;
    const float r0 = t.fresh ? gr : t.gain_right;
    t.fresh = false;
    t.gain_left = gl;
    t.gain_right = gr;
    float peak_l = 0.0f, peak_r = 0.0f;
    if (!asleep) {
      for (std::size_t i = 0; i < n; ++i) {
        float l = t.work_left[i] * ramp_at(l0, gl, i, n);
        float r = t.work_right[i] * ramp_at(r0, gr, i, n);
        // Stops a NaN or infinity from one effect here, before it reaches the master or gets into
        // the inserts and delay lines behind.
        if (!finite(l)) l = 0.0f;
        if (!finite(r)) r = 0.0f;
        t.work_left[i] = l;
        t.work_right[i] = r;
        peak_l = std::max(peak_l, std::fabs(l));
        peak_r = std::max(peak_r, std::fabs(r));
      }
    }
    raise_cell(shared_->insert_peaks[ins.slot][0], peak_l);
    raise_cell(shared_->insert_peaks[ins.slot][1], peak_r);

    // An insert that goes straight to the master ignores its routes.
    if (ins.to_master) {
      if (!asleep)
        for (std::size_t i = 0; i < n; ++i) {
          master_left_[i] += t.work_left[i];
          master_right_[i] += t.work_right[i];
        }
      continue;
    }
    for (auto& route : ins.routes) {
      if (route.target >= kInsertSlots) continue;
      // A silent route that has a delay line is still run, so the sound inside moves on and does
      // not reappear later when the gain is raised.
      if (route.gain == 0.0f && !route.delay) continue;
      if (asleep) continue;
      InsertState& dst = insert_state_[route.target];
      if (!route.delay) {
        for (std::size_t i = 0; i < n; ++i) {
          dst.route_left[i] += route.gain * t.work_left[i];
          dst.route_right[i] += route.gain * t.work_right[i];
        }
        continue;
      }
      for (std::size_t i = 0; i < n; ++i) {
        // The dry buffers are free again after the effects loop and serve as scratch, since the
        // delay works in place and the other routes still need the insert's own sound.
        dry_left_[i] = route.gain * t.work_left[i];
        dry_right_[i] = route.gain * t.work_right[i];
      }
      route.delay->pass(dry_left_.data(), dry_right_.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        dst.route_left[i] += dry_left_[i];
        dst.route_right[i] += dry_right_[i];
      }
    }
  }
}

void Core::finish_master(std::size_t n) {
  // Scope: a whole sub-block or nothing.
  if (scope_ && n > 0 && scope_.space() >= n) {
    // Taken before the click, the preview and the master volume, so none of these shows in the
    // scope.
    for (std::size_t i = 0; i < n; ++i) {
      float v = (master_left_[i] + master_right_[i]) * 0.5f;
      scope_.try_push(v);
    }
  }

  // Metronome click.
  if (!playing && rec_state != 1) click_pending = false;
  std::size_t from = 0;
  if (click_pending) {
    click_pending = false;
    from = click_offset;
    click_step = (click_accent ? 1760.0f : 1320.0f) / sample_rate;
    click_phase = 0.0f;
    // 30 ms, which is 1440 frames at 48000 Hz. click_left outlives the sub-block, so a click goes
    // on in the following ones.
    click_len = click_left = static_cast<std::uint32_t>(sample_rate * 0.03f);
    click_amp = click_accent ? 0.45f : 0.28f;
  }
  constexpr float kTwoPi = 6.28318530718f;
  for (std::size_t i = from; i < n && click_left > 0; ++i) {
    // Falls from 1 towards 0 over the click and is squared below, which gives a sharp start and a
    // soft end.
    const float e = static_cast<float>(click_left) / static_cast<float>(std::max<std::uint32_t>(click_len, 1));
    const float v = click_amp * e * e * std::sin(kTwoPi * click_phase);
    master_left_[i] += v;
    master_right_[i] += v;
    click_phase += click_step;
    if (click_phase >= 1.0f) click_phase -= 1.0f;
    --click_left;
  }

  // File preview.
  if (preview_) {
    const dsp::SampleData* smp = preview_->sample.get();
    // Source samples per output frame: a 44100 Hz file played at 48000 Hz moves 0.91875 samples
    // per frame.
    const double step = smp ? static_cast<double>(smp->sample_rate) / sample_rate : 0.0;
    // Two samples are the least that the interpolation between neighbours can work with.
    bool done = !smp || smp->channels.empty() || smp->channels[0].size() < 2 || !(step > 0.0);
    if (!done) {
      const auto& c0 = smp->channels[0];
      // A mono file plays on both sides.
      const auto& c1 = smp->channels.size() > 1 ? smp->channels[1] : c0;
      const std::size_t len = c0.size();
      for (std::size_t i = 0; i < n; ++i) {
        const double pos = preview_->position;
        const auto k = static_cast<std::size_t>(std::floor(pos));
        if (k + 1 >= len || k + 1 >= c1.size()) {
          done = true;
          break;
        }
        const auto frac = static_cast<float>(pos - static_cast<double>(k));
        const float l = c0[k] + (c0[k + 1] - c0[k]) * frac;
        const float r = c1[k] + (c1[k + 1] - c1[k]) * frac;
        master_left_[i] += l * preview_->gain;
        master_right_[i] += r * preview_->gain;
        preview_->position = pos + step;
      }
    }
    if (!done) {
      const auto k = static_cast<std::size_t>(std::floor(preview_->position));
      // Looks at the next position already, so a preview that ends exactly with this sub-block is
      // retired now and not one sub-block later.
      done = k + 1 >= smp->channels[0].size();
    }
    if (done) retire(Garbage::PreviewBox, std::move(preview_));
  }

  // Master volume.
  const float g = std::max(program_->master_volume, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float gi = ramp_at(master_gain, g, i, n);
    float l = master_left_[i] * gi;
    float r = master_right_[i] * gi;
    // The last guard before the output: a value that is not finite becomes silence.
    master_left_[i] = finite(l) ? l : 0.0f;
    master_right_[i] = finite(r) ? r : 0.0f;
  }
  if (n > 0) master_gain = g;
}

// ---- external clock ----

namespace {
// MIDI clock sends 24 pulses to a quarter note, and 960 / 24 = 40 ticks. The song position below
// counts in sixteenths of 240 ticks.
constexpr double kPulseTicks = 40.0;
constexpr double kSppTicks = 240.0;
}  // namespace

double Core::clock_now() const {
  // The time in nanoseconds at which the first frame of the current sub-block is heard;
  // block_start already contains the output latency.
  return clock.block_start + clock.ns_per_frame * static_cast<double>(clock.frames_in_block);
}

void Core::clock_push(double ns, std::uint8_t status, std::uint8_t length, std::uint16_t value) {
  clock::ClockEv ev;
  ev.time = static_cast<std::int64_t>(ns);
  ev.length = length;
  ev.status = status;
  // MIDI data bytes carry 7 bits, low half first: 300 is sent as 44 and 2, since 2 * 128 + 44 =
  // 300.
  ev.data1 = static_cast<std::uint8_t>(value & 0x7f);
  ev.data2 = static_cast<std::uint8_t>((value >> 7) & 0x7f);
  if (!clock.ends || !clock.ends->out.try_push(ev))
    if (clock.shared) clock.shared->out_overflow.fetch_add(1, std::memory_order_relaxed);
}

void Core::clock_reset_follower() {
  clock.follower = clock::SyncFollower{};
  clock.state = 0;
  clock.pulses_since_start = 0;
  clock.internal_ticks = 0.0;
}

void Core::clock_block(std::size_t frames) {
  // Gives the block its place in time and then applies the clock messages that have arrived. It
  // runs before drain_commands, so a user's command in the same block acts on top of them.
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  clock::ClockShared& cs = *c.shared;
  const double rate = std::max(static_cast<double>(sample_rate), 1.0);
  const double now = static_cast<double>(now_ns());
  double t = now + static_cast<double>(shared_->output_latency_us.load(std::memory_order_relaxed)) * 1000.0;
  // Callbacks arrive unevenly, so within 20 ms of the prediction only 1/32 of the difference is
  // taken: one that comes 3.2 ms late moves the estimate by 0.1 ms. A larger gap is believed as it
  // is.
  if (c.have_time && std::fabs(t - c.predicted) <= 20e6) t = c.predicted + (t - c.predicted) / 32.0;
  c.have_time = true;
  c.block_time = c.block_start = t;
  c.predicted = t + static_cast<double>(frames) * 1e9 / rate;
  c.ns_per_frame = 1e9 / rate;
  c.frames_in_block = 0;

  clock::SyncFollower& f = c.follower;
  if (!cs.follow.load(std::memory_order_relaxed)) {
    if (c.state != 0 || f.period != 0.0) clock_reset_follower();
  } else {
    // State 0 is idle, 1 waits for the next pulse to start, and 2 runs with the clock. If playback
    // was stopped from our side, the follower drops to idle and needs a new start or continue
    // message.
    if (c.state == 2 && !playing) c.state = 0;
    clock::SyncEv ev;
    // No more than one ring's worth is read, so a busy sender cannot hold the audio thread.
    for (std::size_t i = 0; i < clock::ClockShared::kSyncRing && c.ends->sync.try_pop(ev); ++i) {
      switch (ev.status) {
        // Continue: playback resumes from the current position at the next pulse. While already
        // running the message changes nothing.
        case 0xFB:
          if (c.state != 2) {
            c.start_tick = position;
            c.state = 1;
          }
          break;
        // Song position: value 16 is 16 * 240 = 3840 ticks. While running, state 1 lets the next
        // pulse make the jump; otherwise the position moves now.
        case 0xF2:
          c.start_tick = static_cast<double>(ev.value) * kSppTicks;
          if (c.state == 2) c.state = 1;
          else locate(c.start_tick);
          break;
        case 0xF8:
          f.pulse(static_cast<double>(ev.time));
          // The first pulse after a start or continue begins playback. It arrived before this
          // block is heard, so the start is moved on by the time since: 10 ms after a pulse with a
          // 20 ms period gives 20 ticks. Without a known period the offset is 0.
          if (c.state == 1) {
            c.state = 2;
            c.pulses_since_start = 0;
            const double offset =
                f.period > 0.0 ? std::clamp((c.block_start - f.phase) / f.period * kPulseTicks, 0.0, 3840.0) : 0.0;
            locate(c.start_tick + offset);
            c.internal_ticks = offset;
            if (!playing) {
              // An external start may not wait for a count-in. The flag is set only with live
              // input attached, because live_holds_play would otherwise never use it up.
              if (live.attached()) skip_count_in = true;
              play();
            }
          } else if (c.state == 2) {
            ++c.pulses_since_start;
          }
          break;
        // Start: only prepares tick 0, and the next pulse starts playback there. If something is
        // playing it is paused first, and the jump is left to that pulse.
        case 0xFA: {
          const bool was_running = c.state == 2;
          c.start_tick = 0.0;
          c.state = 1;
          if (was_running || playing) pause();
          else locate(0.0);
          break;
        }
        case 0xFC: {
          const bool was = c.state != 0;
          c.state = 0;
          if (was) pause();
          break;
        }
        default: break;
      }
    }
    if (c.state != 0 && f.count > 0) {
      // The clock counts as lost after 8 missing pulses but not before 500 ms, or after 2 s while
      // no period is known. At 120 BPM a period is about 20.8 ms, so the 500 ms apply.
      const double limit = f.period > 0.0 ? std::max(8.0 * f.period, 500e6) : 2e9;
      if (now - f.last > limit) {
        clock_reset_follower();
        cs.lost.fetch_add(1, std::memory_order_relaxed);
        if (playing) pause();
      }
    }
  }
  // The period is in nanoseconds: 20.83 ms gives 60e9 / (20.83e6 * 24), about 120 BPM. Readers
  // take 0 to mean that no tempo is known.
  cs.tempo.store(f.count >= 2 && f.period > 0.0 ? 60e9 / (f.period * 24.0) : 0.0, std::memory_order_relaxed);
  cs.running.store(c.state == 2, std::memory_order_relaxed);
  cs.locked.store(f.count > 23 && f.misses == 0, std::memory_order_relaxed);
  clock_tempo_step();
}

void Core::clock_tempo_step() {
  // Steers the program's tempo so that the ticks played keep up with the external pulses. Small
  // errors are corrected by a slight change of tempo and large ones by a jump. When following
  // ends, the program gets its own tempo back.
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  const clock::SyncFollower& f = c.follower;
  program::Program& prog = *program_;
  if (c.shared->follow.load(std::memory_order_relaxed) && c.state == 2 && f.count >= 2 && f.period > 0.0) {
    const double ext = 60e9 / (f.period * 24.0);
    // Where the pulses say playback should be, less the ticks really played. Ten pulses and half a
    // period make 10.5 * 40 = 420 ticks; with 415 played the drift is 5.
    const double drift =
        ((clock_now() - f.phase) / f.period + static_cast<double>(c.pulses_since_start)) * kPulseTicks -
        c.internal_ticks;
    double tempo = ext;
    // More than half a quarter note off cannot be caught up without being heard, so the position
    // jumps.
    if (std::fabs(drift) > 480.0 && playing) {
      locate(position + drift);
      c.internal_ticks += drift;
    } else if (ext > 0.0 && std::isfinite(drift)) {
      // Aims to remove the drift in half a second, within 4 percent of the tempo. At 120 BPM half
      // a second is 960 ticks, so a drift of 9.6 gives 1 percent, or 121.2 BPM.
      const double r = std::clamp(drift / (ext * 960.0 / 60.0 * 0.5), -0.04, 0.04);
      tempo = ext * (1.0 + r);
    }
    // A tempo other than the one written last came from a new program or from automation; it is
    // kept as the tempo to return to.
    if (!(c.following && std::fabs(prog.bpm - c.written_tempo) <= 1e-9)) c.own_tempo = prog.bpm;
    prog.bpm = std::clamp(tempo, 10.0, 999.0);
    c.written_tempo = prog.bpm;
    c.following = true;
  } else if (c.following) {
    // Put back only if nobody has changed the tempo since the last write; a newer value stays.
    if (std::fabs(prog.bpm - c.written_tempo) <= 1e-9) prog.bpm = c.own_tempo;
    c.following = false;
  }
  // clock_output measures the ticks played in this sub-block from this mark.
  c.tick_mark = elapsed_ticks;
  c.tempo_step = true;
}

void Core::clock_output(std::size_t n) {
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  // play() and stop() set elapsed_ticks back to 0, which may leave it below the mark; that counts
  // as nothing played.
  const double played = std::max(elapsed_ticks - c.tick_mark, 0.0);
  if (c.tempo_step) {
    // Ticks are added to internal_ticks once per tempo step, so they cannot be counted twice in
    // the drift.
    c.tempo_step = false;
    c.internal_ticks += played;
  }
  const bool send = c.shared->send.load(std::memory_order_relaxed);
  if (send && c.sending) {
    const double tpf = ticks_per_frame();
    const double end = c.out_ticks + played;
    for (int k = 0; k < 256 && c.next_pulse < end - 1e-9; ++k) {
      // The distance from the start of the sub-block becomes a frame and then a time: a pulse 1
      // tick ahead at 0.04 ticks per frame goes out 25 frames later.
      const double frame = (c.next_pulse - c.out_ticks) / tpf;
      clock_push(clock_now() + c.ns_per_frame * std::max(frame, 0.0), 0xF8);
      c.next_pulse += kPulseTicks;
    }
    c.out_ticks = end;
  }
  // Moves clock_now() on to the next sub-block, so it has to come after the pulses above have been
  // stamped.
  c.frames_in_block += n;
  if (!send) c.sending = false;
  else if (playing && !c.sending) clock_send(0);
}

void Core::clock_send(std::uint8_t what) {
  // what is 0 for a start, 1 for a stop and anything else for a jump. c.sending remembers whether
  // receivers have been started, so a stop is sent only after a start.
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  const bool send = c.shared->send.load(std::memory_order_relaxed);
  const double now = clock_now();
  // A song position has 14 bits, so 16383 sixteenths is the furthest that can be sent.
  auto spp = [](double s) { return static_cast<std::uint16_t>(std::clamp(s, 0.0, 16383.0)); };
  if (what == 0) {
    if (!send || !playing || c.sending) return;
    c.out_ticks = 0.0;
    if (position >= 0.5) {
      const std::uint16_t s = spp(std::floor((position - 1e-6) / kSppTicks));
      clock_push(now, 0xF2, 3, s);
      clock_push(now, 0xFB);
      c.next_pulse = std::max(s * kSppTicks - position, 0.0);
    } else {
      clock_push(now, 0xFA);
      c.next_pulse = 0.0;
    }
    c.sending = true;
  } else if (what == 1) {
    if (c.sending) clock_push(now, 0xFC);
    c.sending = false;
  } else if (send) {
    const std::uint16_t s = spp(std::floor(position / kSppTicks + 1e-6));
    // Running receivers are stopped, given the new position and continued. When they are not
    // running, the position alone is enough.
    if (c.sending) {
      clock_push(now, 0xFC);
      clock_push(now, 0xF2, 3, s);
      clock_push(now, 0xFB);
      c.next_pulse = c.out_ticks + std::max(s * kSppTicks - position, 0.0);
    } else {
      clock_push(now, 0xF2, 3, s);
    }
  }
}

// ---- live input ----

void Core::live_begin_block(std::size_t frames) {
  if (live.shared) live.begin_block(now_ns(), frames, sample_rate);
}

// The time in nanoseconds at which a frame of this block is heard: frame 480 at 48000 Hz is 10 ms
// after the block's start, plus the output latency.
std::uint64_t Core::live_out_time(std::size_t frame) const {
  const double rate = std::max(static_cast<double>(sample_rate), 1.0);
  const double at = static_cast<double>(frame) * 1e9 / rate +
                    static_cast<double>(shared_->output_latency_us.load(std::memory_order_relaxed)) * 1000.0;
  return live.block_start + static_cast<std::uint64_t>(std::max(at, 0.0));
}

void Core::live_push(record::RecMsg m) {
  // A full ring loses the message but counts it. live.shared is used without a test, so callers
  // must run only with live input attached.
  if (!live.records || !live.records->try_push(m)) live.shared->lost.fetch_add(1, std::memory_order_relaxed);
}

bool Core::live_holds_play() {
  // Answers whether play() has to wait. It does while a count-in runs, and also when this call
  // starts one because recording is armed and count-in bars are set.
  if (!live.attached()) return false;
  if (rec_state == 1) return true;
  if (skip_count_in) {
    skip_count_in = false;
    return false;
  }
  record::LiveShared& ls = *live.shared;
  const std::uint32_t bars = std::min<std::uint32_t>(ls.count_in_bars.load(std::memory_order_relaxed), 4);
  if (bars == 0 || !ls.armed.load(std::memory_order_relaxed)) return false;
  const double tpf = std::max(ticks_per_frame(), 1e-9);
  const auto [beat, beats] = metre(*program_);
  const double bar = beat * beats;
  // In 4/4 at 120 BPM and 48000 Hz one bar is 3840 / 0.04 = 96000 frames and a beat 24000. The
  // count runs in frames because the transport stands still meanwhile.
  count_in_frames = bar * bars / tpf;
  beat_frames = std::max(beat / tpf, 1.0);
  beats_per_bar = static_cast<std::uint32_t>(std::max(std::round(bar / beat), 1.0));
  count_in_done = 0.0;
  beat_count = 0;
  rec_state = 1;
  ls.count_in.store(static_cast<std::uint32_t>(std::ceil(count_in_frames / beat_frames)), std::memory_order_relaxed);
  ls.state.store(1, std::memory_order_relaxed);
  return true;
}

void Core::live_on_stop() {
  if (!live.attached()) return;
  // State 1, the count-in, is simply cancelled. State 2 is a running take, which has to be closed
  // with its messages.
  if (rec_state == 1) {
    rec_state = 0;
    live.shared->count_in.store(0, std::memory_order_relaxed);
    live.shared->state.store(0, std::memory_order_relaxed);
  } else if (rec_state == 2) {
    live_end_take(0);
  }
}

void Core::live_close_note(std::uint8_t key, double ticks) {
  OpenNote& o = open_notes[key & 127];
  if (!o.open) return;
  o.open = false;
  record::RecMsg m;
  m.kind = record::RecMsg::Note;
  m.key = key;
  m.take = take;
  m.channel = o.channel;
  m.pattern = o.pattern;
  m.velocity = o.velocity;
  m.pass = o.pass;
  m.start = o.start;
  // take_ticks runs on through loop wraps, so a note held across the loop's end keeps its full
  // length. ticks adds the way into the current sub-block.
  m.length = std::max(take_ticks + ticks - o.start_ticks, 1.0);
  live_push(m);
}

void Core::live_end_take(std::size_t offset) {
  // Notes still held are closed first, so their messages come before TakeEnd in the ring.
  for (int k = 0; k < 128; ++k) live_close_note(static_cast<std::uint8_t>(k), 0.0);
  const std::uint64_t at = live_out_time(offset);
  record::RecMsg m;
  m.kind = record::RecMsg::TakeEnd;
  m.take = take;
  // Seconds since the take began. The times are unsigned, so an end before the start has to become
  // 0 and not a huge number.
  m.time = static_cast<double>(at > take_start_ns ? at - take_start_ns : 0) * 1e-9;
  live_push(m);
  record::CapWin end{1, take, at};
  if (take_audio && (!live.windows || !live.windows->try_push(end)))
    live.shared->lost.fetch_add(1, std::memory_order_relaxed);
  rec_state = 0;
  live.shared->state.store(0, std::memory_order_relaxed);
}

void Core::live_open_note(std::uint8_t key, std::uint32_t channel, float velocity, std::size_t f, std::size_t n,
                          double tpf) {
  const auto [ls, le] = loop_bounds();
  const bool valid = std::isfinite(le) && le > ls;
  const double len = le - ls;
  // position is already at the end of the sub-block, so the frames after f are taken off again: n
  // 64, f 16 and 0.04 ticks per frame give 1.92 ticks.
  double e = position - tpf * static_cast<double>(n - f);
  // The loop wrapped inside this sub-block, after frame f; the note belongs to the end of the
  // previous pass.
  if (valid && e < ls) e += len;
  // The player hears the song late by one callback block and the output latency, so the note is
  // moved back by both. With 256 frames and 10 ms at 48000 Hz that is 736 frames, or 29.44 ticks
  // at 0.04.
  const double lat = std::max(
      tpf * (static_cast<double>(live.frames) +
             static_cast<double>(shared_->output_latency_us.load(std::memory_order_relaxed)) * 1e-6 * sample_rate),
      0.0);
  const double s = e - lat;
  double start = s;
  if (s < ls) {
    start = ls;
    // Moved back to before the loop start. After a wrap it belongs to the end of the loop: in a
    // loop from 0 to 3840, tick -10 becomes 3830. In the first pass nothing came before, so it
    // stays at the loop start.
    if (wrapped && std::isfinite(len) && len > 0.0) {
      double r = std::fmod(s - ls, len);
      if (r < 0.0) r += len;
      start = ls + r;
    }
  }
  // passes already counts a wrap in this sub-block. It is lowered once if the key came before that
  // wrap and once if the latency shift carried the note back across the loop start.
  std::uint32_t pass = passes;
  if (e > position + 1e-9) pass = pass > 0 ? pass - 1 : 0;
  if (start > e + 1e-9) pass = pass > 0 ? pass - 1 : 0;
  OpenNote& o = open_notes[key];
  o.start = start;
  // Not shifted for latency, because live_close_note measures the end the same way and only the
  // difference matters.
  o.start_ticks = take_ticks + tpf * static_cast<double>(f);
  o.channel = channel;
  o.pattern = take_song ? kNone : pattern;
  o.velocity = velocity;
  o.pass = pass;
  o.open = true;
}

void Core::live_release(std::uint8_t key, std::size_t f, double tpf) {
  // The note-off goes to the channel on which the key began, even if another channel has become
  // the target since.
  const std::uint32_t c = key_channel[key];
  key_channel[key] = kNone;
  sustained[key] = false;
  if (events_.size() >= kMaxEvents) {
    shared_->event_overflow.fetch_add(1, std::memory_order_relaxed);
  } else {
    Ev ev;
    ev.kind = 0;
    ev.key = key;
    ev.channel = c;
    ev.offset = static_cast<std::uint32_t>(f);
    ev.order = 1;
    ev.seq = ++event_seq_;
    events_.push_back(ev);
  }
  // Does nothing when no recorded note is open on this key.
  live_close_note(key, tpf * static_cast<double>(f));
}

void Core::live_midi(std::size_t n, double tpf) {
  const std::size_t done = live.done;
  // Offsets count from the start of the callback block, so only the messages up to the end of this
  // sub-block are taken and the rest wait. One that is overdue is played at frame 0.
  while (live.cursor < live.pending.size() && live.pending[live.cursor].offset < done + n) {
    const record::Pending pe = live.pending[live.cursor++];
    const std::size_t f = std::min(pe.offset > done ? pe.offset - done : 0, n - 1);
    const auto kind = midi::LiveEv::kind_of(pe.word);
    const auto k = static_cast<std::uint8_t>(midi::LiveEv::first_of(pe.word) & 0x7f);
    const auto v = midi::LiveEv::second_of(pe.word);
    if (kind == 0) {
      // The same key struck again while it sounds, or while the pedal holds it, ends the earlier
      // note first.
      if (key_channel[k] != kNone) live_release(k, f, tpf);
      const std::uint32_t c = live.shared->target_slot.load(std::memory_order_relaxed);
      const program::ChannelProg* ch = program_->channel(c);
      if (!ch) continue;
      if (events_.size() >= kMaxEvents) {
        shared_->event_overflow.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Ev ev;
      ev.kind = 1;
      ev.key = k;
      ev.channel = c;
      ev.pitch = ch->pitch + ch->transpose + static_cast<float>(k);
      ev.velocity = std::min(static_cast<float>(v) / 127.0f, 1.0f);
      ev.meta = command_meta();
      ev.offset = static_cast<std::uint32_t>(f);
      ev.order = 1;
      ev.seq = ++event_seq_;
      events_.push_back(ev);
      key_channel[k] = c;
      sustained[k] = false;
      if (rec_state == 2 && take_midi) live_open_note(k, c, ev.velocity, f, n, tpf);
    } else if (kind == 1) {
      if (key_channel[k] == kNone) continue;
      // With the pedal down the key is only marked; it is released when the pedal comes up.
      if (sustain) sustained[k] = true;
      else live_release(k, f, tpf);
    } else if (kind == 2) {
      const std::uint8_t cc = k;
      // Controller 64 is the sustain pedal, down from value 64 upwards. Letting go releases the
      // marked keys and leaves those still pressed.
      if (cc == 64) {
        if (v < 64 && sustain)
          for (int key = 0; key < 128; ++key)
            if (sustained[key] && key_channel[key] != kNone) live_release(static_cast<std::uint8_t>(key), f, tpf);
        sustain = v >= 64;
      } else if (cc == 120 || cc == 123) {
        for (int key = 0; key < 128; ++key)
          if (key_channel[key] != kNone) live_release(static_cast<std::uint8_t>(key), f, tpf);
        sustain = false;
      }
    }
  }
}

void Core::live_monitor(std::size_t n) {
  if (!live.monitor) return;
  rt::Consumer<float>& ring = *live.monitor;
  record::LiveShared& ls = *live.shared;
  constexpr std::size_t kPrime = 1536;  // samples: 768 frames
  float skip = 0.0f;
  // The ring holds left and right samples in turn. Counts are therefore kept even, or the sides
  // would change places.
  std::size_t a = ring.available();
  // While monitoring is off the ring is still emptied, so that switching it on does not play old
  // sound.
  if (!ls.monitoring.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < (a & ~std::size_t{1}); ++i) ring.try_pop(skip);
    priming = true;
    return;
  }
  // Too much has piled up, which would be heard as delay. All but 768 frames is thrown away, which
  // is 16 ms at 48000 Hz.
  if (a >= 8194) {
    for (std::size_t i = 0; i < (a & ~std::size_t{1}) - kPrime; ++i) ring.try_pop(skip);
    a = ring.available();
  }
  if (priming) {
    if (a < kPrime) return;
    priming = false;
  }
  const std::size_t k = std::min(n, a / 2);
  float peak = 0.0f;
  for (std::size_t i = 0; i < k; ++i) {
    float l = 0.0f, r = 0.0f;
    ring.try_pop(l);
    ring.try_pop(r);
    // Added before mix() runs, so the monitored input also goes through the master volume.
    master_left_[i] += l;
    master_right_[i] += r;
    if (std::isfinite(l)) peak = std::max(peak, std::fabs(l));
    if (std::isfinite(r)) peak = std::max(peak, std::fabs(r));
  }
  if (k > 0) {
    std::atomic<std::uint32_t>& cell = ls.monitor_peak;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(std::min(peak, 4.0f));
    std::uint32_t cur = cell.load(std::memory_order_relaxed);
    while (cur < bits && !cell.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
  }
  // The input ran dry, so playback waits until the reserve has filled again; that makes one gap
  // instead of many short ones.
  if (k < n) priming = true;
}

void Core::live_step(std::size_t n) {
  if (!live.attached()) return;
  record::LiveShared& ls = *live.shared;
  const double tpf = ticks_per_frame();
  // Read before the count-in below can start playback, so a take begins at the earliest in the
  // next sub-block, where the transport really moves.
  const bool ok = playing && !offline;
  const std::size_t done = live.done;
  const auto [lstart, lend] = loop_bounds();
  const bool valid = std::isfinite(lend) && lend > lstart;

  if (rec_state == 1) {
    const double e = count_in_done + static_cast<double>(n);
    const double b = static_cast<double>(beat_count) * beat_frames;
    // The last half frame is left out, so the beat on which the song itself begins is not clicked
    // by the count-in as well.
    if (b < e && b < count_in_frames - 0.5) {
      click_pending = true;
      click_offset = static_cast<std::uint32_t>(
          std::min(static_cast<double>(n - 1), round_half_away(std::max(b - count_in_done, 0.0))));
      click_accent = beat_count % beats_per_bar == 0;
      ++beat_count;
    }
    count_in_done = e;
    ls.count_in.store(static_cast<std::uint32_t>(std::max(std::ceil((count_in_frames - e) / beat_frames), 0.0)),
                      std::memory_order_relaxed);
    if (e >= count_in_frames) {
      rec_state = 0;
      ls.count_in.store(0, std::memory_order_relaxed);
      ls.state.store(0, std::memory_order_relaxed);
      // Without this flag play() would start another count-in.
      skip_count_in = true;
      play();
    }
  }
  const bool armed = ls.armed.load(std::memory_order_relaxed);
  // Disarming, stopping and pausing all end the take; so does the end of playback.
  if (rec_state == 2 && !(armed && ok)) live_end_take(done);
  if (rec_state == 0 && armed && ok) {
    // Take numbers start over at 1 after the largest value, so 0 is not used.
    take = take == std::numeric_limits<std::uint32_t>::max() ? 1 : take + 1;
    rec_state = 2;
    // Song mode and the choice of notes and audio are fixed at the start of the take; changes made
    // later apply to the next one.
    take_song = song_mode();
    take_midi = ls.rec_midi.load(std::memory_order_relaxed);
    take_audio = ls.rec_audio.load(std::memory_order_relaxed);
    take_ticks = 0.0;
    last_position = position;
    wrapped = false;
    passes = 0;
    take_start_ns = live_out_time(done);
    for (auto& o : open_notes) o.open = false;
    ls.state.store(2, std::memory_order_relaxed);
    record::RecMsg m;
    m.kind = record::RecMsg::TakeStart;
    m.song = take_song;
    m.midi = take_midi;
    m.audio = take_audio;
    m.take = take;
    m.pattern = take_song ? kNone : pattern;
    // position is the end of the sub-block, so its length is taken off to get the first tick. If a
    // wrap lies between, the loop's length is added.
    double s0 = position - tpf * static_cast<double>(n);
    if (valid && s0 < lstart) s0 += lend - lstart;
    m.start = s0;
    live_push(m);
    record::CapWin start{0, take, take_start_ns};
    if (take_audio && (!live.windows || !live.windows->try_push(start)))
      ls.lost.fetch_add(1, std::memory_order_relaxed);
  }
  if (rec_state == 2) {
    // Between two sub-blocks the position goes backwards only on a wrap or a jump, and either
    // counts as a new pass.
    if (position + 1e-9 < last_position) {
      wrapped = true;
      ++passes;
      const double q = (position - lstart) / std::max(tpf, 1e-12);
      // The frame of the wrap, found from how far the position is past the loop start: 1 tick at
      // 0.04 is 25 frames, so in a sub-block of 64 the wrap was at frame 39.
      const double w = std::isfinite(q) ? static_cast<double>(n) - std::min(round_half_away(std::max(q, 0.0)),
                                                                            static_cast<double>(n))
                                        : static_cast<double>(n);
      const std::uint64_t at = live_out_time(done + static_cast<std::size_t>(w));
      record::RecMsg m;
      m.kind = record::RecMsg::LoopPass;
      m.take = take;
      m.time = static_cast<double>(at > take_start_ns ? at - take_start_ns : 0) * 1e-9;
      m.loop_start = lstart;
      m.loop_end = lend;
      live_push(m);
    }
    last_position = position;
  }
  // Runs after the take and pass handling, so a key in the first sub-block of a take or pass is
  // already recorded under it.
  live_midi(n, tpf);
  live_monitor(n);
  // Raised only after the notes have been handled, since they add their own distance into the
  // sub-block.
  if (rec_state == 2) take_ticks += tpf * static_cast<double>(n);
  live.done += n;
}

// ---- launcher runtime ----

namespace {
constexpr double kLaunchEps = 1e-7;
}  // namespace

const launcher::LaunchClipProg* Core::launch_clip(std::uint32_t id) const {
  const auto& lp = program_->launcher;
  // An id is looked up in a table that gives its place in clips. An unknown id gives null, so
  // callers also notice a clip that a new program no longer has.
  if (id >= lp.clip_index.size() || lp.clip_index[id] >= lp.clips.size()) return nullptr;
  return &lp.clips[lp.clip_index[id]];
}

const launcher::LaneProg* Core::launch_lane(std::uint32_t lane) const {
  const auto& lp = program_->launcher;
  if (lane >= lp.lane_index.size() || lp.lane_index[lane] >= lp.lanes.size()) return nullptr;
  return &lp.lanes[lp.lane_index[lane]];
}

bool Core::lane_overrides(std::int32_t lane) const {
  return lane >= 0 && static_cast<std::size_t>(lane) < launch.lanes.size() &&
         launch.lanes[static_cast<std::size_t>(lane)].overriding;
}

std::uint32_t* Core::lane_offs(std::uint32_t owner) {
  // Arrangement and launcher notes of a lane share one count, so the launcher's bit is masked off.
  // An owner of -1 stays far past the table and gives null.
  const std::uint32_t lane = owner & ~kLaneBit;
  return lane < lane_offs_.size() ? &lane_offs_[lane] : nullptr;
}

void Core::launch_release_notes(std::uint32_t lane, std::uint32_t frame) {
  // Ends every pending note of the lane, whether it came from the arrangement or from a launched
  // clip. The lane's count tells when the last one is found, so the rest of the list need not be
  // searched.
  if (lane >= lane_offs_.size()) return;
  std::uint32_t& left = lane_offs_[lane];
  for (std::size_t i = 0; left > 0 && i < pending_offs_.size();) {
    const PendingOff off = pending_offs_[i];
    if (off.owner != lane && off.owner != (lane | kLaneBit)) {
      ++i;
      continue;
    }
    pending_offs_[i] = pending_offs_.back();
    pending_offs_.pop_back();
    --left;
    Ev ev;
    ev.kind = 0;
    ev.key = off.key;
    ev.channel = off.channel;
    ev.offset = frame;
    // The same order as note-ons, so seq decides at an equal frame: these come after notes already
    // queued and before those of the clip that starts next.
    ev.order = 2;
    push_note_off(ev);
  }
}

void Core::launch_reset_lane(std::uint32_t lane, bool keep_plays) {
  launcher::LaunchLane& s = launch.lanes[lane];
  const std::uint32_t plays = s.plays;
  s = launcher::LaunchLane{};
  // plays feeds the random choice of follow actions, so it is kept when the lane only goes back to
  // the arrangement.
  if (keep_plays) s.plays = plays;
}

void Core::launch_close_span(std::uint32_t lane, double tick) {
  launcher::LaunchLane& s = launch.lanes[lane];
  if (!s.recording) return;
  s.recording = false;
  // A span with practically no length, such as a clip replaced at the tick it began, is not
  // reported.
  if (!(tick > s.span_start + 1e-6)) return;
  launcher::LaunchRecMsg m;
  m.kind = launcher::LaunchRecMsg::Span;
  m.track_slot = lane;
  m.clip_slot = s.span_clip;
  m.start = s.span_start;
  m.end = tick;
  m.offset = s.span_offset;
  if (!launch_events_ || !launch_events_->try_push(m)) ++launch.rec_overflow;
}

void Core::launch_flush_record() {
  // Closes the open spans at the last generated tick and then reports the end of the pass, once,
  // if one was open.
  if (!launch.armed) return;
  for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) launch_close_span(l, launch.gen_end);
  if (!launch.pass_open) return;
  launch.pass_open = false;
  launcher::LaunchRecMsg m;
  m.kind = launcher::LaunchRecMsg::EndOfPass;
  if (!launch_events_ || !launch_events_->try_push(m)) ++launch.rec_overflow;
}

void Core::launch_start(std::uint32_t lane, std::uint32_t clip, std::uint32_t frame, bool record, double tick) {
  // The old clip's notes and recorded span are closed first, while the lane still describes that
  // clip.
  launch_release_notes(lane, frame);
  launch_close_span(lane, tick);
  launcher::LaunchLane& s = launch.lanes[lane];
  const launcher::LaunchClipProg* c = launch_clip(clip);
  s.playing = clip;
  s.pos = 0.0;
  s.overriding = true;
  // Follow actions are timed on the launcher clock, which runs on when the song position wraps.
  s.follow_at = c && c->other != launcher::kNoFollowRule ? launch.clock + c->after : launcher::LaunchLane::kInf;
  // In mode 3 the clip queues itself again for as long as it is held, so it restarts on every
  // quantum.
  if (c && c->mode == 3 && c->quantize > 0.0 && s.held) {
    s.queued = clip;
    s.start_now = false;
    s.quantum = c->quantize;
    s.last_launch = launch.clock;
  }
  if (record && launch.armed) {
    s.recording = true;
    s.span_clip = clip;
    s.span_start = tick;
    s.span_offset = c ? c->offset : 0.0;
  }
}

void Core::launch_stop_track(std::uint32_t lane, std::uint32_t frame, double tick) {
  // Leaves the lane silent but still taken from the arrangement; the kSubBack command gives it
  // back.
  launch_release_notes(lane, frame);
  launch_close_span(lane, tick);
  launcher::LaunchLane& s = launch.lanes[lane];
  s.playing = launcher::kNoClip;
  s.follow_at = launcher::LaunchLane::kInf;
  s.held = false;
  s.overriding = true;  // silent until back to arrangement
}

void Core::launcher_command(const Cmd& cmd) {
  using launcher::kNoClip;
  using launcher::kStopQueued;
  // Unpacks what Cmd::launcher packed. Launches are only queued on the lanes here;
  // launcher_segment carries them out on the right tick.
  const auto kind = static_cast<std::uint8_t>(cmd.arg32() & 0xff);
  const bool flag = (cmd.arg32() >> 8 & 0xff) != 0;
  const auto id = static_cast<std::uint32_t>(cmd.payload());
  const auto& lp = program_->launcher;
  bool start = false;

  if (kind == launcher::kSubClip) {
    const launcher::LaunchClipProg* c = launch_clip(id);
    if (!c || c->track_slot >= launch.lanes.size()) return;
    launcher::LaunchLane& s = launch.lanes[c->track_slot];
    if (!flag) {
      // In mode 2, launching the clip that is already playing queues a stop instead.
      if (c->mode == 2 && s.playing == id && s.queued == kNoClip) {
        s.queued = kStopQueued;
      } else {
        s.queued = id;
        s.held = c->mode == 1 || c->mode == 3;
      }
      s.quantum = c->quantize;
      // Minus infinity means not yet launched, so the first start does not wait for a repeat
      // interval.
      s.last_launch = -launcher::LaunchLane::kInf;
      // With the transport stopped there is no beat to wait for.
      s.start_now = !playing;
      start = true;
    } else if (c->mode == 3) {
      // Letting go cancels the next repeat, but a first launch that is still waiting is allowed to
      // happen.
      if (s.queued == id && std::isfinite(s.last_launch)) s.queued = kNoClip;
      s.held = false;
    } else if (c->mode == 1) {
      // In mode 1 the clip sounds only while held. Letting go cancels it if it has not started and
      // otherwise queues a stop at the clip's quantum.
      if (s.queued == id) {
        s.queued = kNoClip;
      } else if (s.playing == id && s.queued == kNoClip && s.held) {
        s.queued = kStopQueued;
        s.quantum = c->quantize;
        s.start_now = !playing;
      }
      s.held = false;
    }
  } else if (kind == launcher::kSubScene) {
    const launcher::SceneProg* scene = nullptr;
    for (const auto& sc : lp.scenes)
      if (sc.slot == id) {
        scene = &sc;
        break;
      }
    if (!scene) return;
    for (const auto& lane : lp.lanes) {
      if (lane.track_slot >= launch.lanes.size()) continue;
      launcher::LaunchLane& s = launch.lanes[lane.track_slot];
      const launcher::LaunchClipProg* found = nullptr;
      for (std::uint32_t clip : lane.clips) {
        const launcher::LaunchClipProg* c = launch_clip(clip);
        if (c && c->scene_index == scene->index) {
          found = c;
          break;
        }
      }
      // A lane with no clip in this scene is stopped, so that the scene replaces everything that
      // plays.
      s.queued = found ? found->slot : kStopQueued;
      s.quantum = found ? found->quantize : lp.quantize;
      s.held = false;
      s.last_launch = -launcher::LaunchLane::kInf;
      s.start_now = !playing;
    }
    start = true;
  } else if (kind == launcher::kSubStop) {
    auto stop_lane = [&](launcher::LaunchLane& s) {
      // A lane with nothing playing or waiting is left alone, so a stop does not take it from the
      // arrangement.
      if (s.playing == kNoClip && (s.queued == kNoClip || s.queued == kStopQueued)) return;
      s.queued = kStopQueued;
      s.quantum = lp.quantize;
      s.start_now = !playing;
    };
    if (id == kNoClip) {
      for (auto& s : launch.lanes) stop_lane(s);
    } else if (id < launch.lanes.size()) {
      stop_lane(launch.lanes[id]);
    }
    if (!playing)
      for (auto& s : launch.lanes)
        if (s.queued == kStopQueued) {
          s.queued = kNoClip;
          s.overriding = true;
        }
  } else if (kind == launcher::kSubBack) {
    bool rejoined = false;
    for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) {
      const launcher::LaunchLane& s = launch.lanes[l];
      if (s.playing == kNoClip && s.queued == kNoClip && !s.recording && !s.overriding) continue;
      const bool was = s.overriding;
      launch_release_notes(l, 0);
      launch_close_span(l, launch.gen_end);
      launch_reset_lane(l, true);
      launch.lanes[l].rejoin = was;
      rejoined = rejoined || was;
    }
    // Arrangement audio clips that are already under way on the returned lanes would stay silent
    // until their next start, so they are marked to be restarted part-way.
    if (rejoined && playing && song_mode()) {
      const double t = generated_to;
      for (const auto& clip : program_->audio_clips) {
        if (clip.lane < 0 || static_cast<std::size_t>(clip.lane) >= launch.lanes.size()) continue;
        if (!launch.lanes[static_cast<std::size_t>(clip.lane)].rejoin) continue;
        if (!(clip.start <= t && t < clip.end) || clip.channel >= kInstrumentSlots) continue;
        chan_state_[clip.channel].restart_clips = true;
        clips_restart = true;
      }
    }
    for (auto& s : launch.lanes) s.rejoin = false;
  } else {  // launch recording: sub-kind 4 and above
    if (flag) {
      if (!launch.armed) {
        launch.armed = true;
        launch.pass_open = false;
      }
    } else if (launch.armed) {
      // The open spans are sent before disarming, because launch_flush_record does nothing once
      // armed is false.
      launch_flush_record();
      launch.armed = false;
    }
  }

  if (start && !playing) {
    // Launching from pattern mode switches to song mode; forced_song makes launcher_on_stop undo
    // it.
    if (!song_mode()) {
      mode = 1;
      launch.forced_song = true;
    }
    play();
  }
}

double Core::launch_tick(const launcher::LaunchLane& s, double a, bool song) const {
  const double q = s.quantum;
  // Without a quantum, or when the launch was asked for while stopped, it happens at once.
  if (!(q > 0.0) || s.start_now) return a;
  double t;
  if (song) {
    // In a song the launch waits for the next multiple of the quantum: with 3840, tick 5000 waits
    // for 7680. The small tolerance lets a position that is just past the line by rounding still
    // count as on it.
    t = q * std::ceil((a - kLaunchEps) / q);
  } else {
    const double e = launch.clock - launch.clock_at_play;
    // A pattern's position wraps, so the grid is counted from the start of playback on the
    // launcher clock: 5000 ticks after play with a quantum of 3840, the launch comes 2680 ticks
    // after a.
    t = std::max(a + q * std::ceil((e - kLaunchEps) / q) - e, a);
  }
  // A held repeat clip waits for the quantum after its last launch, counted
  // on the launcher clock, which neither wraps nor restarts with the song.
  const launcher::LaunchClipProg* c = launch_clip(s.queued);
  if (c && c->mode == 3 && std::isfinite(s.last_launch)) {
    const double threshold = a + s.last_launch + kLaunchEps - launch.clock;
    if (!(t > threshold)) {
      // The smallest number of whole quanta that gets past the threshold.
      const double k = std::min(std::floor((threshold - t) / q) + 1.0, 999999.0);
      t += k * q;
    }
  }
  return t;
}

void Core::launch_act(std::uint32_t lane, std::uint32_t frame, double b, bool song) {
  launcher::LaunchLane& s = launch.lanes[lane];
  const std::uint8_t kind = s.next_kind;
  // The plan is used up here; launcher_segment makes a new one for the next range.
  s.next_at = launcher::LaunchLane::kInf;
  s.next_kind = 0;
  const bool record = song && launch.armed;
  if (kind == 1) {
    // queued is emptied before the launch, because launch_start may queue the same clip again for
    // a repeat.
    const std::uint32_t q = std::exchange(s.queued, launcher::kNoClip);
    if (q == launcher::kStopQueued) launch_stop_track(lane, frame, b);
    else if (q != launcher::kNoClip) launch_start(lane, q, frame, record, b);
  } else if (kind == 2) {
    // A clip that does not loop has run out. The lane falls silent but is not given back to the
    // arrangement.
    launch_release_notes(lane, frame);
    launch_close_span(lane, b);
    s.playing = launcher::kNoClip;
    s.follow_at = launcher::LaunchLane::kInf;
    s.held = false;
  } else if (kind == 3) {
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    if (!c || c->other == launcher::kNoFollowRule) {
      s.follow_at = launcher::LaunchLane::kInf;
      return;
    }
    // Built from the clip's seed, the number of plays of the transport and the lane's own count,
    // so choices vary from one to the next but can be repeated from the same state.
    const std::uint64_t seed =
        c->seed ^ ((static_cast<std::uint64_t>(launch.play_count) << 32) | static_cast<std::uint64_t>(s.plays));
    ++s.plays;
    const std::uint64_t r = launcher::splitmix_mix(seed + launcher::kSplitMixGamma);
    // The top 53 bits become a number from 0 up to but not including 1. A chance of 1 therefore
    // takes action every time, and 0 takes other every time.
    const double u = static_cast<double>(r >> 11) * 0x1.0p-53;
    const auto action = c->chance > u ? c->action : static_cast<launcher::FollowAction>(c->other);
    const launcher::LaneProg* lp = launch_lane(lane);
    const std::span<const std::uint32_t> clips = lp ? std::span<const std::uint32_t>(lp->clips) : std::span<const std::uint32_t>();
    const auto choice = launcher::follow_target(clips, s.playing, action,
                                                launcher::splitmix_mix(r + launcher::kSplitMixGamma));
    if (choice.kind == launcher::FollowChoice::Stop) launch_stop_track(lane, frame, b);
    else if (choice.kind == launcher::FollowChoice::Play && launch_clip(choice.clip)) launch_start(lane, choice.clip, frame, record, b);
    else s.follow_at = launcher::LaunchLane::kInf;
  }
}

void Core::launch_play_lanes(std::size_t f0, std::size_t n, double a, double b, double p, double tpf) {
  for (const auto& lane : program_->launcher.lanes) {
    if (lane.track_slot >= launch.lanes.size()) continue;
    launcher::LaunchLane& s = launch.lanes[lane.track_slot];
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    if (!c) continue;
    // The clip's place is moved on even when the lane is muted, so it is still in step when the
    // mute is lifted.
    const double p0 = s.pos;
    s.pos += b - a;
    const double len = c->length;
    // A clip that does not loop plays nothing past its own length.
    const double p1 = c->looped ? s.pos : std::min(s.pos, len);
    if (lane.muted || !(p0 < p1) || !(len > 0.0)) continue;
    const std::uint32_t owner = lane.track_slot | kLaneBit;
    const program::PatternProg* pat = c->pattern_slot == launcher::kNoClip ? nullptr : program_->pattern(c->pattern_slot);
    if (c->pattern_slot != launcher::kNoClip && !pat) continue;
    // The repeats touched by this range: going from 3000 to 5000 in a clip of 1920 ticks gives k 1
    // and 2, of which repeat 1 is already under way.
    const double k0 = std::floor(p0 / len);
    const double k1 = std::ceil(p1 / len);
    for (double k = k0; k < k1 && k < k0 + static_cast<double>(launcher::LaunchRt::kMaxIterations); k += 1.0) {
      const double it = k * len;  // iteration start, in clip ticks
      const double start = a + (it - p0);
      if (!pat) {
        // An audio clip is triggered only where a repeat begins; joining part-way after a jump is
        // the work of launcher_restart.
        if (!(it >= p0 && it < p1)) continue;
        program::AudioClipProg rec;
        rec.start = start;
        rec.end = start + len;
        rec.offset = c->offset;
        rec.channel = c->channel_slot;
        rec.gain = c->gain;
        rec.key = c->root;
        rec.lane = static_cast<std::int32_t>(owner);
        trigger_audio_clip(rec, frame_of(start, f0, n, p, tpf), start);
      } else {
        gen_clip_notes(*pat, start, start + len, c->offset, owner, f0, n, a, a + (p1 - p0), p, tpf);
      }
    }
  }
}

void Core::launcher_segment(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  // Cuts [from, to) at each tick where a lane has something to do. Every piece first plays the
  // arrangement and the launched clips, and then the lanes that are due act, so a change takes
  // effect from the next piece on.
  launcher::LaunchRt& L = launch;
  const auto& lp = program_->launcher;
  const bool song = song_mode();
  // With no clips and no recording only the clock and the marks have to be kept up.
  if (lp.clips.empty() && !L.armed) {
    gen_events(f0, n, from, to, p, tpf);
    L.clock += std::max(to - from, 0.0);
    L.gen_end = to;
    L.generated = true;
    return;
  }
  auto close_all = [&] {
    for (std::uint32_t l = 0; l < L.lanes.size(); ++l) launch_close_span(l, L.gen_end);
  };
  if (L.armed && !L.generated) {
    if (song) L.pass_open = true;
    else close_all();
  }
  if (L.armed) {
    // A range that does not join on to the last one means that the song has jumped, so recorded
    // spans end where playback left off.
    if (std::fabs(from - L.gen_end) > 1e-6 || !song) close_all();
    L.pass_open = song;
  }

  double a = from;
  std::size_t ranges = 0;
  for (;; ++ranges) {
    if (L.armed && song) {
      for (const auto& lane : lp.lanes) {
        if (lane.track_slot >= L.lanes.size()) continue;
        launcher::LaunchLane& s = L.lanes[lane.track_slot];
        const launcher::LaunchClipProg* c = launch_clip(s.playing);
        if (!c || s.recording) continue;
        double at = s.pos;
        // The place inside the loop: 5000 ticks into a clip of 1920 is 5000 - 2 * 1920 = 1160.
        if (c->looped && c->length > 0.0) at = std::fmod(std::max(at, 0.0), c->length);
        else at = std::clamp(at, 0.0, c->length);
        s.recording = true;
        s.span_clip = s.playing;
        s.span_start = a;
        s.span_offset = c->offset + at;
      }
    }
    // The last range of a crowded segment only plays on: nothing fires in it.
    const bool last = ranges + 1 >= launcher::LaunchRt::kMaxRanges;
    double b = to;
    for (const auto& lane : lp.lanes) {
      if (lane.track_slot >= L.lanes.size()) continue;
      launcher::LaunchLane& s = L.lanes[lane.track_slot];
      s.next_at = launcher::LaunchLane::kInf;
      s.next_kind = 0;
      if (last) continue;
      if (s.queued != launcher::kNoClip) {
        s.next_at = launch_tick(s, a, song);
        s.next_kind = 1;
      }
      if (const launcher::LaunchClipProg* c = launch_clip(s.playing)) {
        // A queued launch or stop takes the place of the follow action.
        if (s.queued == launcher::kNoClip && std::isfinite(s.follow_at)) {
          const double t = a + std::max(s.follow_at - L.clock, 0.0);
          if (t < s.next_at) {
            s.next_at = t;
            s.next_kind = 3;
          }
        }
        if (!c->looped) {
          const double t = a + std::max(c->length - s.pos, 0.0);
          // The clip's end wins only when it is clearly earlier. At the same tick the launch or
          // follow action is carried out, so the lane does not fall silent in between.
          if (s.next_at > t + kLaunchEps) {
            s.next_at = t;
            s.next_kind = 2;
          }
        }
      }
      b = std::min(b, s.next_at);
    }
    // An action whose time has passed is carried out now, at a, and one beyond this range does not
    // shorten the piece.
    b = std::clamp(b, a, std::max(a, to));
    gen_events(f0, n, a, b, p, tpf);
    launch_play_lanes(f0, n, a, b, p, tpf);
    L.clock += std::max(b - a, 0.0);
    // An action exactly at to is left for the next segment, whose range begins there.
    if (b >= to || last) break;
    const std::uint32_t frame = frame_of(b, f0, n, p, tpf);
    for (const auto& lane : lp.lanes)
      if (lane.track_slot < L.lanes.size() && L.lanes[lane.track_slot].next_at <= b + kLaunchEps)
        launch_act(lane.track_slot, frame, b, song);
    a = b;
  }
  L.gen_end = to;
  L.generated = true;
}

void Core::launcher_restart(std::uint32_t frame) {
  // A jump has released all notes, so looping or long audio clips on the lanes are started again
  // from where each lane stands. Pattern clips need nothing, as their notes are made range by
  // range.
  const auto& lp = program_->launcher;
  if (lp.clips.empty()) return;
  for (const auto& lane : lp.lanes) {
    if (lane.muted || lane.track_slot >= launch.lanes.size()) continue;
    const launcher::LaunchLane& s = launch.lanes[lane.track_slot];
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    if (!c || c->pattern_slot != launcher::kNoClip || !(c->length > 0.0)) continue;
    double q = std::max(s.pos, 0.0);
    if (c->looped) q = std::fmod(q, c->length);
    else if (q >= c->length) continue;
    // Right at the start or end of the clip, launch_play_lanes triggers the next repeat itself; a
    // second start here would double it.
    if (!(q > kLaunchEps && c->length - q > kLaunchEps)) continue;
    program::AudioClipProg rec;
    // Placed so that generated_to lies q ticks into the clip, from which trigger_audio_clip works
    // out how much of the sample to skip.
    rec.start = generated_to - q;
    rec.end = rec.start + c->length;
    rec.offset = c->offset;
    rec.channel = c->channel_slot;
    rec.gain = c->gain;
    rec.key = c->root;
    rec.lane = static_cast<std::int32_t>(lane.track_slot | kLaneBit);
    trigger_audio_clip(rec, frame, generated_to);
  }
}

void Core::launcher_on_play() {
  ++launch.play_count;
  // The zero point of the quantum grid that launch_tick uses in pattern mode.
  launch.clock_at_play = launch.clock;
  launch.generated = false;
  for (auto& s : launch.lanes) s.plays = 0;
}

void Core::launcher_on_stop() {
  // Must come before the lanes are reset, because the open spans are kept in them.
  launch_flush_record();
  for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) launch_reset_lane(l, false);
  if (launch.forced_song) {
    mode = 2;
    launch.forced_song = false;
  }
  launch.generated = false;
}

void Core::launcher_after_batch(bool reset) {
  // stop() has already released the notes and closed the recording, so after a reset the lanes are
  // simply cleared.
  if (reset) {
    for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) launch_reset_lane(l, false);
    launch.armed = false;
    launch.pass_open = false;
    return;
  }
  for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) {
    launcher::LaunchLane& s = launch.lanes[l];
    if (s.playing == launcher::kNoClip && s.queued == launcher::kNoClip && !s.recording && !s.overriding) continue;
    // The lane is gone from the program: its notes are ended and its state is cleared.
    if (!launch_lane(l)) {
      launch_release_notes(l, 0);
      launch_close_span(l, launch.gen_end);
      launch_reset_lane(l, false);
      continue;
    }
    auto on_lane = [&](std::uint32_t id) {
      const launcher::LaunchClipProg* c = launch_clip(id);
      return c && c->track_slot == l;
    };
    // The playing clip was deleted or moved to another lane. It stops, but the lane is not given
    // back to the arrangement.
    if (s.playing != launcher::kNoClip && !on_lane(s.playing)) {
      launch_release_notes(l, 0);
      launch_close_span(l, launch.gen_end);
      s.playing = launcher::kNoClip;
      s.follow_at = launcher::LaunchLane::kInf;
    }
    if (s.queued != launcher::kNoClip && s.queued != launcher::kStopQueued && !on_lane(s.queued))
      s.queued = launcher::kNoClip;
  }
}

void Core::launcher_publish() {
  launcher::LaunchShared& out = shared_->launch;
  const auto& lp = program_->launcher;
  out.active.store(!lp.clips.empty(), std::memory_order_relaxed);
  out.recording.store(launch.armed, std::memory_order_relaxed);
  for (const auto& lane : lp.lanes) {
    if (lane.track_slot >= launch.lanes.size()) continue;
    const launcher::LaunchLane& s = launch.lanes[lane.track_slot];
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    float progress = 0.0f;
    // The share of the clip already played: 2880 ticks into a looping clip of 1920 is 960 / 1920 =
    // 0.5. A clip that does not loop stays at 1 once it is over.
    if (c && c->length > 0.0) {
      double at = std::max(s.pos, 0.0);
      if (c->looped) at = std::fmod(at, c->length);
      progress = static_cast<float>(std::min(at / c->length, 1.0));
    }
    out.playing[lane.track_slot].store(s.playing, std::memory_order_relaxed);
    out.queued[lane.track_slot].store(s.queued, std::memory_order_relaxed);
    out.overridden[lane.track_slot].store(s.overriding, std::memory_order_relaxed);
    out.progress[lane.track_slot].store(progress, std::memory_order_relaxed);
  }
}

}  // namespace engine::core
