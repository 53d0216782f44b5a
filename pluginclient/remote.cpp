/*
 * Renders hosted plug-ins through the instance's shared block. Notes and parameter changes collect
 * in Core until process() of the instrument or the effect runs; if the instance is ready,
 * exchange() writes events, transport and input, raises the request number and waits for the host
 * to report the same number as done. After a timeout the block is left alone and later calls only
 * poll until the host has caught up. An instrument adds the result to its output, an effect
 * overwrites its input with it.
 */
#include "pluginclient/remote.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_clean.h"

namespace pluginclient::remote {

namespace off = shm::off;
using namespace std::chrono_literals;

namespace {

// A rate for the frame limits: at least 8000, and 8000 for NaN.
float limit_rate(float rate) { return rate >= 8000.0f ? rate : 8000.0f; }

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

Core::Core(std::shared_ptr<manager::Inst> inst, std::shared_ptr<const std::vector<std::uint32_t>> param_numbers,
           std::vector<float> initial, bool realtime, float sample_rate)
    : inst_(std::move(inst)),
      numbers_(std::move(param_numbers)),
      pending_(std::move(initial)),
      timeout_(realtime ? std::chrono::nanoseconds(30ms) : std::chrono::nanoseconds(10s)),
      sample_rate_(sample_rate) {
  // queue() never grows past this size, so adding events while rendering doesn't allocate.
  queue_.reserve(shm::kMaxEvents);
  // NaN marks a parameter with nothing to send; one real starting value is enough to have the
  // first exchange send them.
  for (float v : pending_) dirty_ = dirty_ || !std::isnan(v);
}

void Core::prepare(float sample_rate) {
  // Written as a negation so that a NaN rate is ignored too.
  if (!(std::fabs(sample_rate - sample_rate_) > 0.5f)) return;
  sample_rate_ = sample_rate;
  if (inst_->conn->alive.load()) {
    inst_->conn->send_async("setSampleRate",
                            {{"inst", inst_->number}, {"sampleRate", dsp::json_clean::f32(sample_rate)}});
  }
}

void Core::set_param(std::size_t index, float value) {
  // Until the first exchange the starting values stand and calls are dropped. Afterwards only the
  // last value set before a block is sent.
  if (!started_ || index >= pending_.size()) return;
  pending_[index] = value;
  dirty_ = true;
}

void Core::queue(const shm::Ev& ev) {
  if (queue_.size() < shm::kMaxEvents) queue_.push_back(ev);
}

std::uint32_t Core::latency() const { return inst_->channel.word(off::latency).load(std::memory_order_acquire); }

bool Core::exchange(const dsp::ProcessCtx& ctx, const float* in_left, const float* in_right, std::size_t n) {
  const shm::Channel& ch = inst_->channel;
  started_ = true;
  // Set by a block that timed out. The number is now polled without waiting, so a stalled host
  // costs one timeout, not one per block, and its buffers aren't rewritten while it may still use
  // them.
  if (waiting_) {
    if (ch.word(off::done).load(std::memory_order_acquire) != seq_) {
      // The host is still busy with an earlier block.
      missed_ += static_cast<float>(n);
      // Two seconds' worth of frames: at 48000 with blocks of 480 the limit is 96000, passed on
      // the 201st missed block in a row, the timed-out one included.
      if (missed_ > 2.0f * limit_rate(sample_rate_)) inst_->hung.store(true);
      // The queued notes are lost, but parameter values stay in pending_ and go out with the next
      // block sent.
      queue_.clear();
      return false;
    }
    waiting_ = false;
  }
  shm::Ev* events = ch.events();
  std::size_t count = queue_.size() < shm::kMaxEvents ? queue_.size() : shm::kMaxEvents;
  std::memcpy(events, queue_.data(), count * sizeof(shm::Ev));
  if (dirty_) {
    for (std::size_t i = 0; i < pending_.size() && count < shm::kMaxEvents; ++i) {
      if (std::isnan(pending_[i])) continue;
      // With numbers {7, 9}, index 1 is sent as 9; an index past the list is sent as itself.
      const std::uint32_t number = i < numbers_->size() ? (*numbers_)[i] : static_cast<std::uint32_t>(i);
      events[count++] = shm::Ev{shm::Param, 0, 0, number, static_cast<double>(pending_[i]), 0.0};
      pending_[i] = NAN;
    }
    dirty_ = false;
  }
  // Relaxed stores suffice up to the request number, whose release store publishes them all to a
  // reader that acquires it.
  ch.word(off::frames).store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  ch.word(off::flags).store((ctx.playing ? shm::kFlagPlaying : 0u) | (reset_ ? shm::kFlagReset : 0u),
                            std::memory_order_relaxed);
  ch.set_f64(off::sample_rate, static_cast<double>(ctx.sample_rate));
  ch.set_f64(off::bpm, ctx.bpm);
  ch.set_f64(off::beat, ctx.beat);
  ch.word(off::event_count).store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
  ch.word(off::event_count + 4).store(0, std::memory_order_relaxed);
  float* il = ch.samples(off::in_left);
  float* ir = ch.samples(off::in_right);
  if (in_left && in_right) {
    std::memcpy(il, in_left, n * sizeof(float));
    std::memcpy(ir, in_right, n * sizeof(float));
  } else {
    std::memset(il, 0, n * sizeof(float));
    std::memset(ir, 0, n * sizeof(float));
  }
  queue_.clear();
  reset_ = false;
  ++seq_;
  ch.word(off::request).store(seq_, std::memory_order_release);
  // A host asleep on the request event would be woken here where named
  // events exist; an in-process block's host polls.
  (void)ch.word(off::host_waiting).load(std::memory_order_acquire);
  if (ch.wait_done(seq_, timeout_)) {
    missed_ = 0.0f;
    return true;
  }
  waiting_ = true;
  missed_ += static_cast<float>(n);
  return false;
}

void RemoteInstrument::prepare(std::size_t, float sample_rate) { core_.prepare(sample_rate); }

void RemoteInstrument::note_on(std::size_t offset, std::uint8_t key, const dsp::NoteMeta&, float pitch,
                               float velocity) {
  const std::size_t k = key < 127 ? key : 127;
  const float rounded = std::round(pitch);
  const std::uint8_t note = rounded >= 127.0f ? 127 : (rounded > 0.0f ? static_cast<std::uint8_t>(rounded) : 0);
  const auto frame = static_cast<std::uint32_t>(offset);
  // A key struck again while held ends its old note first, at the same frame, and isn't counted
  // twice.
  if (held_[k]) {
    core_.queue({shm::NoteOff, frame, sent_[k], 0, 0.5, 0.0});
  } else {
    held_[k] = true;
    ++held_count_;
  }
  // Remembered because the note can differ from the key: the later NoteOff must name the note that
  // was started.
  sent_[k] = note;
  idle_frames_ = 0.0f;
  const float vel = velocity < 0.0f ? 0.0f : (velocity > 1.0f ? 1.0f : velocity);
  // The last value is the distance from the rounded note: pitch 60.25 sends 60 and 0.25, pitch
  // 60.75 sends 61 and -0.25.
  core_.queue({shm::NoteOn, frame, note, 0, static_cast<double>(vel), static_cast<double>(pitch) - note});
}

void RemoteInstrument::note_off(std::size_t offset, std::uint8_t key) {
  const std::size_t k = key < 127 ? key : 127;
  // After choke() or all_off() no key is held, so the releases that follow are not sent.
  if (!held_[k]) return;
  held_[k] = false;
  if (held_count_ > 0) --held_count_;
  core_.queue({shm::NoteOff, static_cast<std::uint32_t>(offset), sent_[k], 0, 0.5, 0.0});
}

void RemoteInstrument::release_keys() {
  held_.fill(false);
  held_count_ = 0;
}

void RemoteInstrument::choke(std::size_t offset) {
  release_keys();
  core_.queue({shm::Choke, static_cast<std::uint32_t>(offset), 0, 0, 0.0, 0.0});
}

void RemoteInstrument::all_off() {
  release_keys();
  core_.queue({shm::AllNotesOff, 0, 0, 0, 0.0, 0.0});
}

void RemoteInstrument::process(const dsp::ProcessCtx& ctx, dsp::StereoIo out) {
  std::size_t n = out.frames(ctx.frames);
  if (n > shm::kMaxFrames) n = shm::kMaxFrames;
  peak_ = 0.0f;
  if (core_.crashed()) {
    core_.clear_queue();
    release_keys();
    return;
  }
  switch (core_.status()) {
    case shm::Ok: {
      if (!core_.exchange(ctx, nullptr, nullptr, n)) return;
      const float* l = core_.output(off::out_left);
      const float* r = core_.output(off::out_right);
      float peak = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const float a = finite_or_zero(l[i]);
        const float b = finite_or_zero(r[i]);
        out.left[i] += a;
        out.right[i] += b;
        peak = std::fmax(peak, std::fmax(std::fabs(a), std::fabs(b)));
      }
      peak_ = peak;
      if (peak > 0.00001f) {
        idle_frames_ = 0.0f;
      } else {
        idle_frames_ += static_cast<float>(n);
      }
      return;
    }
    case shm::Loading:
    case shm::Paused: core_.clear_queue(); return;
    default:
      core_.clear_queue();
      release_keys();
      return;
  }
}

bool RemoteInstrument::is_active() const {
  // Lets tails ring out: at 48000 the limit is 144000 frames, or 300 silent blocks of 480, counted
  // anew after a sound or a note-on.
  return held_count_ > 0 || idle_frames_ < 3.0f * limit_rate(core_.sample_rate()) || core_.queued() > 0;
}

void RemoteEffect::process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn*) {
  std::size_t n = io.frames(ctx.frames);
  if (n > shm::kMaxFrames) n = shm::kMaxFrames;
  auto silence = [&] {
    std::fill_n(io.left.data(), n, 0.0f);
    std::fill_n(io.right.data(), n, 0.0f);
  };
  if (core_.crashed()) return silence();
  switch (core_.status()) {
    case shm::Ok: {
      if (!core_.exchange(ctx, io.left.data(), io.right.data(), n)) return silence();
      const float* l = core_.output(off::out_left);
      const float* r = core_.output(off::out_right);
      for (std::size_t i = 0; i < n; ++i) {
        io.left[i] = finite_or_zero(l[i]);
        io.right[i] = finite_or_zero(r[i]);
      }
      return;
    }
    case shm::Loading:
    case shm::Paused:
    // io is left as it came in, so the input passes through; a crash or a late block gives silence
    // instead.
    case shm::Failed: core_.clear_queue(); return;
    default: return silence();
  }
}

}  // namespace pluginclient::remote
