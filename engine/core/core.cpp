// Audio thread, but for the Cmd makers and set-up: nothing here may allocate, take a lock or do I/O.
// The core's set-up, its commands, its blocks and sub-blocks, and the control input it drains.

#include "engine/core/core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "dsp/sample_data.h"
#include "engine/core/core_detail.h"
#include "engine/core/midi.h"

namespace engine::core {

using namespace detail;

std::shared_ptr<Shared> Shared::create() { return std::make_shared<Shared>(); }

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
  if (this != &o) {
    release();
    kind_ = o.kind_;
    arg8_ = o.arg8_;
    arg32_ = o.arg32_;
    payload_ = o.payload_;
    o.payload_ = 0;
  }
  return *this;
}

void Cmd::release() {
  if (!payload_) return;
  if (kind_ == Install) delete reinterpret_cast<program::Batch*>(payload_);
  if (kind_ == SetPreview) delete reinterpret_cast<Preview*>(payload_);
  payload_ = 0;
}

Cmd Cmd::install(std::unique_ptr<program::Batch> batch) {
  Cmd c;
  c.kind_ = Install;
  if (batch) batch->make_fade_room();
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
  c.payload_ = std::bit_cast<std::uint64_t>(tick);
  return c;
}

Cmd Cmd::note_on(std::uint8_t key, std::uint32_t slot, float velocity) {
  Cmd c;
  c.kind_ = NoteOn;
  c.arg8_ = key;
  c.arg32_ = slot;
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
  c.arg32_ = static_cast<std::uint32_t>(w.sub_kind) | static_cast<std::uint32_t>(w.flag) << 8;
  c.payload_ = w.id;
  return c;
}

double Cmd::tick() const { return std::bit_cast<double>(payload_); }
float Cmd::velocity() const { return std::bit_cast<float>(static_cast<std::uint32_t>(payload_)); }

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
      fx_wet_(kEffectSlots, 0.0f),
      fx_played_(kEffectSlots, nullptr),
      fx_moved_(kEffectSlots, 0),
      fx_lag_(kEffectSlots, 0),
      fx_hold_(kEffectSlots, 0),
      fx_pending_(kEffectSlots),
      fx_wait_(kEffectSlots, 0),
      fx_waited_(kEffectSlots, 0),
      chan_state_(kInstrumentSlots),
      insert_state_(kInsertSlots),
      leaving_(kEffectSlots) {
  leaving_slots_.reserve(kEffectSlots);
  launch_events_ = shared_->launch.take_producer();
  pending_offs_.reserve(kMaxEvents);
  ringing_.reserve(kMaxEvents);
  lane_offs_.assign(launcher::LaunchRt::kLanes, 0);
  key_channel.fill(kNone);
  events_.reserve(kMaxEvents);
  held_.reserve(kMaxHeld);
  program_->launcher.quantize = 3840.0;
}

Core::~Core() = default;
Core::Core(Core&&) noexcept = default;

dsp::Instrument* Core::instrument(std::size_t slot) const {
  return slot < instruments_.size() ? instruments_[slot].get() : nullptr;
}

dsp::Effect* Core::effect(std::size_t slot) const { return slot < effects_.size() ? effects_[slot].get() : nullptr; }

bool Core::song_mode() const { return mode == 0 ? false : mode == 1 ? true : program_->song_mode; }

double Core::ticks_per_frame() const {
  return clamped_bpm(program_->bpm) * 960.0 / (static_cast<double>(sample_rate) * 60.0);
}

double Core::bar_ticks() const {
  auto [beat, beats] = metre(*program_);
  return beat * beats;
}

template <class Out>
void Core::run_block(std::size_t frames, Out&& out, std::uint64_t at_ns, std::optional<std::uint32_t> at_frame) {
  const std::uint64_t now = at_ns ? at_ns : now_ns();
  live_begin_block(frames, now, at_ns ? at_frame : std::nullopt);
  clock_block(frames, now, at_ns != 0);
  drain_commands();
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kSubBlock, frames - done);
    run_sub(n);
    out(done, n);
    done += n;
  }
  publish();
}

void Core::process_interleaved(float* dst, std::size_t len, std::size_t channels, std::uint64_t at_ns,
                               std::optional<std::uint32_t> at_frame) {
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
  }, at_ns, at_frame);
  std::fill(dst + frames * ch, dst + len, 0.0f);
}

void Core::process_stereo(std::span<float> left, std::span<float> right) {
  const std::size_t frames = std::min(left.size(), right.size());
  run_block(frames, [&](std::size_t done, std::size_t n) {
    std::copy_n(master_left_.begin(), n, left.begin() + static_cast<std::ptrdiff_t>(done));
    std::copy_n(master_right_.begin(), n, right.begin() + static_cast<std::ptrdiff_t>(done));
  });
}

void Core::process_stereo_tapped(std::span<float> left, std::span<float> right, std::span<const std::uint32_t> taps,
                                 const TapFn& tap) {
  static constexpr Buf kZeros{};
  const std::size_t frames = std::min(left.size(), right.size());
  run_block(frames, [&](std::size_t done, std::size_t n) {
    std::copy_n(master_left_.begin(), n, left.begin() + static_cast<std::ptrdiff_t>(done));
    std::copy_n(master_right_.begin(), n, right.begin() + static_cast<std::ptrdiff_t>(done));
    for (std::size_t i = 0; i < taps.size(); ++i) {
      const bool zeros = taps[i] >= kInsertSlots || silent;
      const Buf& l = zeros ? kZeros : insert_state_[taps[i]].work_left;
      const Buf& r = zeros ? kZeros : insert_state_[taps[i]].work_right;
      tap(i, std::span<const float>(l.data(), n), std::span<const float>(r.data(), n));
    }
  });
}

void Core::run_sub(std::size_t n) {
  if (silent) {
    master_left_.fill(0.0f);
    master_right_.fill(0.0f);
    return;
  }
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

  const double beat = position / 960.0;
  // The frames before a stop inside this sub-block were played: effects
  // that follow the song hear the whole sub-block as playing, so a render
  // sounds the same to its last frame as the song does there.
  const bool was_playing = playing;
  if (playing && song_mode()) evaluate_automation();
  clock_tempo_step();
  if (n > 0) {
    run_segments(n);
    elapsed_sec += static_cast<double>(n) / sample_rate;
  }
  clock_output(n);
  if (n > 0) live_step(n);
  dispatch_events();
  mix(n, beat, playing || was_playing);
  frames_rendered += n;
}

// ---- seams ----

// ---- control input ----

void Core::retire(Garbage g) {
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
        while (!held_.empty()) {
          const HeldNote h = held_.back();
          held_.pop_back();
          if (dsp::Instrument* inst = instrument(h.channel)) inst->note_off_tagged(0, h.key, h.tag);
        }
        break;
      case Cmd::SetPreview: {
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

void Core::note_on_cmd(std::uint32_t channel, std::uint8_t key, float velocity) {
  const program::ChannelProg* ch = program_->channel(channel);
  if (!ch || ch->silenced) return;
  for (std::uint32_t s : ch->chokes)
    if (dsp::Instrument* other = instrument(s)) other->choke(0);
  dsp::Instrument* inst = instrument(channel);
  if (!inst) return;
  const float pitch = static_cast<float>(key) + ch->transpose + ch->pitch;
  // Its own tag: letting go of the key ends this note, not one of the
  // song's on the same key.
  dsp::NoteMeta meta = command_meta();
  if (held_.size() < kMaxHeld && channel < kInstrumentSlots) meta.gain_tag = new_tag(channel);
  inst->note_on(0, key, meta, pitch, std::clamp(velocity, 0.0f, 1.0f));
  chan_state_[channel].noted = true;
  if (held_.size() < kMaxHeld) held_.push_back({channel, key, meta.gain_tag});
}

void Core::note_off_cmd(std::uint32_t channel, std::uint8_t key) {
  // The key's earliest note still held is the one let go.
  std::uint32_t tag = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].channel == channel && held_[i].key == key) {
      tag = held_[i].tag;
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (dsp::Instrument* inst = instrument(channel)) inst->note_off_tagged(0, key, tag);
}

void Core::release_pending_now() {
  ringing_.clear();
  ringing_lost_ = false;
  std::fill(lane_offs_.begin(), lane_offs_.end(), 0u);
  while (!pending_offs_.empty()) {
    const PendingOff off = pending_offs_.back();
    pending_offs_.pop_back();
    if (dsp::Instrument* inst = instrument(off.channel)) inst->note_off_tagged(0, off.key, off.tag);
  }
}

// A jump of the position: the arrangement's notes and clips stop with a
// short release, as the song from the new place does not hold them (what it
// holds there starts again at its place); other notes are released. A
// locate's `carry` keeps what the launcher plays, whose clips play on.
void Core::release_pending_jump(std::uint32_t offset, bool now, std::optional<double> carry) {
  stop_ringing(offset, now);
  std::fill(lane_offs_.begin(), lane_offs_.end(), 0u);
  const bool song = song_mode();
  for (std::size_t i = pending_offs_.size(); i-- > 0;) {
    if (carry && !offline && launch_carry(pending_offs_[i], *carry)) continue;
    const PendingOff off = pending_offs_[i];
    pending_offs_[i] = pending_offs_.back();
    pending_offs_.pop_back();
    // A pattern mode note is the pattern's as an arranged one is the song's.
    const bool stop = off.arranged || (song && (off.clip || launched(off.owner)));
    if (now) {
      dsp::Instrument* inst = instrument(off.channel);
      if (!inst) continue;
      if (stop) inst->note_stop(0, off.key, off.tag, false);
      else inst->note_off_tagged(0, off.key, off.tag);
    } else if (stop) {
      stop_voice(off, offset, false);
    } else {
      push_note_off(off_event(off, offset));
    }
  }
}

void Core::release_pending_at(std::uint32_t offset) {
  std::fill(lane_offs_.begin(), lane_offs_.end(), 0u);
  while (!pending_offs_.empty()) {
    const PendingOff off = pending_offs_.back();
    pending_offs_.pop_back();
    push_note_off(off_event(off, offset));
  }
}

// A loop wrap. The notes and audio voices of the clips that the launcher
// plays run on across it (the launcher's clip time does not wrap with the
// song), so their note-offs stay pending, moved back with the song by `span`
// ticks; every other note ends at `offset` as a jump ends it.
void Core::release_pending_at_wrap(std::uint32_t offset, double span) {
  const bool song = song_mode();
  // A pattern's repeat lets what it let go ring on into the next pass.
  if (song) {
    stop_ringing(offset, false);
  } else {
    ringing_.clear();
    ringing_lost_ = false;
  }
  std::fill(lane_offs_.begin(), lane_offs_.end(), 0u);
  for (std::size_t i = 0; i < pending_offs_.size();) {
    PendingOff& off = pending_offs_[i];
    if (launch_carry(off, -span)) {
      ++i;
      continue;
    }
    if (song && (off.clip || off.arranged)) stop_voice(off, offset, false);
    else push_note_off(off_event(off, offset));
    off = pending_offs_.back();
    pending_offs_.pop_back();
  }
}

void Core::apply_batch(std::unique_ptr<program::Batch> batch) {
  if (!batch) return;
  const bool new_instruments = !batch->instruments.empty() || !batch->instrument_params.empty();
  const bool new_effects = !batch->effects.empty() || !batch->effect_params.empty();
  // A private core runs on its caller's thread, where the room may be made.
  if (!retire_ && batch->fades.size() < batch->instruments.size()) batch->make_fade_room();

  bool fades = false;
  for (std::size_t i = 0; i < batch->instruments.size(); ++i) {
    auto& [slot, inst] = batch->instruments[i];
    if (slot >= kInstrumentSlots) {
      retire(Garbage::Instrument, std::move(inst));
      continue;
    }
    // A rebuilt rack goes on with the running one's chains, voices and notes.
    if (inst && instruments_[slot] && inst->take_state(*instruments_[slot])) {
      retire(Garbage::Instrument, std::exchange(instruments_[slot], std::move(inst)));
      continue;
    }
    const bool replaced = inst != nullptr;
    fades = fade_out(*batch, i, slot, std::exchange(instruments_[slot], std::move(inst)), replaced) || fades;
    ChanState& cs = chan_state_[slot];
    cs.clip_on = false;
    cs.noted = false;
    cs.fresh = true;
    // The notes it played went with it; the new one plays what the song
    // plays there.
    for (std::size_t k = 0; k < pending_offs_.size();) {
      if (pending_offs_[k].channel != slot) {
        ++k;
        continue;
      }
      if (std::uint32_t* c = lane_offs(pending_offs_[k].owner)) --*c;
      pending_offs_[k] = pending_offs_.back();
      pending_offs_.pop_back();
    }
    std::erase_if(ringing_, [&](const PendingOff& r) { return r.channel == slot; });
    edited = true;
  }
  for (auto& [slot, fx] : batch->effects) {
    if (slot >= kEffectSlots) {
      retire(Garbage::Effect, std::move(fx));
      continue;
    }
    // A rebuilt device goes on with what it can of the running one's state
    // (a rack's unchanged chains) and keeps the slot's glide; one that
    // cannot fades out where it played.
    fx_pending_[slot].set = false;  // a change that waited for the device it replaces
    fx_wait_[slot] = 0;
    const bool taken = fx && effects_[slot] && fx->take_state(*effects_[slot]);
    if (taken && fx_played_[slot] == effects_[slot].get()) fx_played_[slot] = fx.get();
    std::unique_ptr<dsp::Effect> old = std::exchange(effects_[slot], std::move(fx));
    if (taken) {
      retire(Garbage::Effect, std::move(old));
    } else {
      leave(slot, std::move(old));
      // Freed, its address may come back as the next effect made for the
      // slot, which must not pass for the one played.
      fx_played_[slot] = nullptr;
    }
  }
  for (const auto& p : batch->instrument_params)
    if (dsp::Instrument* inst = instrument(p.slot)) inst->set_param(p.index, p.value);
  for (const auto& p : batch->effect_params)
    if (effect(p.slot)) {
      set_effect_param(p.slot, p.index, p.value);
      fx_moved_[p.slot] = 1;
    }
  for (const auto& v : batch->voice_modes)
    if (dsp::Instrument* inst = instrument(v.slot)) inst->set_voice_mode(v.mono != 0, v.glide_ms);

  if (batch->program) install_program(std::move(batch->program));
  else if (!leaving_slots_.empty()) place_leaving(*program_);
  if (batch->latency_moves > 0)
    for (const auto& ins : program_->inserts)
      for (const auto& fx : ins.fx)
        if (fx.slot < kEffectSlots && fx_wait_[fx.slot] != 0 && fx_wait_[fx.slot] <= batch->latency_moves)
          end_wait(fx.slot);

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

  place_targets();

  if (batch->reset_transport) {
    stop();
    silent = false;
    shared_->plugin_crashed.store(0, std::memory_order_release);
  }
  if (!offline) launcher_after_batch(batch->reset_transport);
  shared_->applied_version.store(batch->version, std::memory_order_release);
  if (fades) {
    batch->next_fading = std::move(fading_);
    fading_ = std::move(batch);
    return;
  }
  retire(Garbage::Batch, std::move(batch));
}

void Core::install_program(std::unique_ptr<program::Program> next) {
  using program::AutoKind;
  program::Program& nw = *next;
  program::Program& old = *program_;

  for (auto& t : nw.targets) t.home = read_builtin(nw, t);
  // Automation values written under the old program carry over while the
  // compiled value they replace is unchanged. A device the batch rebuilt
  // starts from its saved values, so it is given the automated one again.
  for (auto& t : nw.targets) {
    if (!t.previous || *t.previous >= old.targets.size()) continue;
    const program::AutoTarget& o = old.targets[*t.previous];
    if (!o.written || o.base != t.base) continue;
    t.written = 1;
    t.last = o.last;
    switch (t.kind) {
      case AutoKind::InstrumentParam:
      case AutoKind::EffectParam: send_device(t, t.last); break;
      case AutoKind::RackInstrument:
      case AutoKind::RackEffect: break;  // below
      default: write_builtin(nw, t, t.last);
    }
  }

  // Running delay lines move into the new program, gliding to new lengths.
  for (auto& ch : nw.channels)
    if (program::ChannelProg* o = old.channel(ch.slot)) program::carry_line(ch.delay, o->delay);
  // A channel takes the larger room for its clips the program brings, with
  // the clips that sound in it; its own leaves with the program.
  for (auto& ch : nw.channels) {
    if (ch.slot >= kInstrumentSlots) continue;
    ChanState& cs = chan_state_[ch.slot];
    if (ch.clip_room.size() <= cs.overlap.size()) continue;
    std::copy_n(cs.overlap.begin(), cs.overlaps, ch.clip_room.begin());
    cs.overlap.swap(ch.clip_room);
  }
  std::array<std::uint32_t, kInsertSlots> old_insert;
  old_insert.fill(kNone);
  for (std::size_t i = 0; i < old.inserts.size(); ++i)
    if (old.inserts[i].slot < kInsertSlots) old_insert[old.inserts[i].slot] = static_cast<std::uint32_t>(i);
  for (auto& ins : nw.inserts) {
    if (ins.slot >= kInsertSlots || old_insert[ins.slot] == kNone) continue;
    program::InsertProg& o = old.inserts[old_insert[ins.slot]];
    program::carry_line(ins.input_delay, o.input_delay);
    for (auto& r : ins.routes)
      for (auto& orr : o.routes)
        if (orr.target == r.target) {
          program::carry_line(r.delay, orr.delay);
          break;
        }
  }

  for (auto& clip : nw.auto_clips) {
    for (const auto& oc : old.auto_clips) {
      if (oc.points.size() == clip.points.size() && oc.start == clip.start && oc.end == clip.end &&
          oc.offset == clip.offset) {
        clip.active = oc.active;
        break;
      }
    }
  }

  // A launched scene's tempo holds across edits; the new program's own
  // tempo comes back with the arrangement.
  if (!offline && launch.held_bpm > 0.0) {
    launch.song_bpm = nw.bpm;
    nw.bpm = launch.held_bpm;
  }

  std::unique_ptr<program::Program> prev = std::exchange(program_, std::move(next));
  song_clock.fresh = true;  // its tempo map may differ

  if (!offline) {
    if (mode == 2 && nw.song_mode != old.song_mode) {
      release_pending_now();
      position = generated_to = 0.0;
      relocated = true;
      pattern = nw.pattern_slot;
      next_pattern = kNone;
    } else {
      if (!song_mode()) {
        const std::uint32_t p = nw.pattern_slot;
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
    if (!kept) rack_device(o, std::numeric_limits<float>::quiet_NaN());
  }
  for (const auto& t : nw.targets)
    if ((t.kind == AutoKind::RackInstrument || t.kind == AutoKind::RackEffect) && t.written) rack_device(t, t.last);

  if (!leaving_slots_.empty()) place_leaving(old);
  // What sounds follows the edit at the next sub-block.
  edited = true;
  retire(Garbage::Program, std::move(prev));
}

}  // namespace engine::core
