// Runs on the audio thread: nothing here may allocate, take a lock or do I/O.
// The core's external clock: following incoming MIDI clock and sending clock out.

#include "engine/core/core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/core/core_detail.h"
#include "engine/core/midi.h"

namespace engine::core {

using namespace detail;

namespace {
constexpr double kPulseTicks = 40.0;
constexpr double kSppTicks = 240.0;
// Far below a frame, far above what summing a pass's ticks can drift.
constexpr double kPassEps = 1e-4;

// The song position to send for a transport at `tick`: the first 16th at
// or after it (half a tick past one still counts as on it, as a wrap that
// lands on a frame is). A follower stands at the song position from the
// first pulse after Continue, so that pulse goes out when the transport
// reaches it.
double spp_at(double tick) { return std::clamp(std::ceil((tick - 0.5) / kSppTicks), 0.0, 16383.0); }
}  // namespace

double Core::clock_now() const {
  return clock.block_start + clock.ns_per_frame * static_cast<double>(clock.frames_in_block);
}

void Core::clock_push(double ns, std::uint8_t status, std::uint8_t length, std::uint16_t value) {
  clock::ClockEv ev;
  ev.time = static_cast<std::int64_t>(ns + clock.out_shift);
  ev.length = length;
  ev.status = status;
  ev.data1 = static_cast<std::uint8_t>(value & 0x7f);
  ev.data2 = static_cast<std::uint8_t>((value >> 7) & 0x7f);
  if (clock.ends && clock.ends->out.try_push(ev)) {
    // The sender sleeps while nothing is queued; this wakes it (wait-free).
    if (clock.shared) clock.shared->sender_wake.post_rt();
  } else if (clock.shared) {
    clock.shared->out_overflow.fetch_add(1, std::memory_order_relaxed);
  }
}

void Core::clock_reset_follower() {
  clock.follower = clock::SyncFollower{};
  clock.state = 0;
  clock.heard = false;
  clock.pulses_since_start = 0;
  clock.internal_ticks = 0.0;
}

void Core::clock_block(std::size_t frames, std::uint64_t now_at, bool exact) {
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  clock::ClockShared& cs = *c.shared;
  const double rate = std::max(static_cast<double>(sample_rate), 1.0);
  const double now = static_cast<double>(now_at);
  const double latency = static_cast<double>(shared_->output_latency_us.load(std::memory_order_relaxed)) * 1000.0;
  double t = now + latency;
  c.out_shift = exact ? static_cast<double>(frames) * 1e9 / rate - latency : 0.0;
  // A callback's own time jitters with its scheduling and is smoothed; a
  // frame clock's is exact, and smoothing would only lag it after a skip.
  if (!exact && c.have_time && std::fabs(t - c.predicted) <= 20e6) t = c.predicted + (t - c.predicted) / 32.0;
  c.have_time = true;
  c.block_time = c.block_start = t;
  c.predicted = t + static_cast<double>(frames) * 1e9 / rate;
  c.ns_per_frame = 1e9 / rate;
  c.frames_in_block = 0;

  clock::SyncFollower& f = c.follower;
  if (!cs.follow.load(std::memory_order_relaxed)) {
    if (c.state != 0 || f.period != 0.0) clock_reset_follower();
  } else {
    if (c.state == 2 && !playing) c.state = 0;
    clock::SyncEv ev;
    for (std::size_t i = 0; i < clock::ClockShared::kSyncRing && c.ends->sync.try_pop(ev); ++i) {
      switch (ev.status) {
        case 0xFB:
          if (c.state != 2) {
            c.start_tick = position;
            if (c.state == 0) c.heard = false;
            c.state = 1;
          }
          break;
        case 0xF2:
          c.start_tick = static_cast<double>(ev.value) * kSppTicks;
          if (c.state == 2) c.state = 1;
          else locate(c.start_tick);
          break;
        case 0xF8:
          f.pulse(static_cast<double>(ev.time));
          if (c.state != 0) c.heard = true;
          if (c.state == 1) {
            c.state = 2;
            c.pulses_since_start = 0;
            const double offset =
                f.period > 0.0 ? std::clamp((c.block_start - f.phase) / f.period * kPulseTicks, 0.0, 3840.0) : 0.0;
            locate(c.start_tick + offset);
            c.internal_ticks = offset;
            if (!playing) {
              if (live.attached()) skip_count_in = true;
              play();
            }
          } else if (c.state == 2) {
            c.pulses_since_start += f.steps;
          }
          break;
        case 0xFA: {
          const bool was_running = c.state == 2;
          c.start_tick = 0.0;
          if (c.state == 0) c.heard = false;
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
    if (c.state != 0 && c.heard && f.count > 0) {
      const double limit = f.period > 0.0 ? std::max(8.0 * f.period, 500e6) : 2e9;
      if (now - f.last > limit) {
        clock_reset_follower();
        cs.lost.fetch_add(1, std::memory_order_relaxed);
        if (playing) pause();
      }
    }
  }
  cs.tempo.store(f.count >= 2 && f.period > 0.0 ? 60e9 / (f.period * 24.0) : 0.0, std::memory_order_relaxed);
  cs.running.store(c.state == 2, std::memory_order_relaxed);
  cs.locked.store(f.count > 23 && f.misses == 0, std::memory_order_relaxed);
  clock_tempo_step();
}

void Core::clock_tempo_step() {
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  const clock::SyncFollower& f = c.follower;
  program::Program& prog = *program_;
  if (c.shared->follow.load(std::memory_order_relaxed) && c.state == 2 && f.count >= 2 && f.period > 0.0) {
    const double ext = 60e9 / (f.period * 24.0);
    const double drift =
        ((clock_now() - f.phase) / f.period + static_cast<double>(c.pulses_since_start)) * kPulseTicks -
        c.internal_ticks;
    double tempo = ext;
    if (std::fabs(drift) > 480.0 && playing) {
      locate(position + drift);
      c.internal_ticks += drift;
    } else if (ext > 0.0 && std::isfinite(drift)) {
      const double r = std::clamp(drift / (ext * 960.0 / 60.0 * 0.5), -0.04, 0.04);
      tempo = ext * (1.0 + r);
    }
    if (!(c.following && std::fabs(prog.bpm - c.written_tempo) <= 1e-9)) c.own_tempo = prog.bpm;
    prog.bpm = std::clamp(tempo, 10.0, 999.0);
    c.written_tempo = prog.bpm;
    c.following = true;
  } else if (c.following) {
    if (std::fabs(prog.bpm - c.written_tempo) <= 1e-9) prog.bpm = c.own_tempo;
    c.following = false;
  }
  c.tick_mark = elapsed_ticks;
  c.tempo_step = true;
}

void Core::clock_note_wrap(std::size_t frame, double to) {
  clock::ClockRt& c = clock;
  if (!c.ends) return;
  // Wraps on one frame are one for a follower: it goes on from the last.
  if (c.wrap_count > 0 && c.wraps[c.wrap_count - 1].frame == frame) c.wraps[c.wrap_count - 1].to = to;
  else if (c.wrap_count < c.wraps.size()) c.wraps[c.wrap_count++] = clock::ClockRt::Wrap{frame, elapsed_ticks, to};
}

void Core::clock_output(std::size_t n) {
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  const double played = std::max(elapsed_ticks - c.tick_mark, 0.0);
  if (c.tempo_step) {
    c.tempo_step = false;
    c.internal_ticks += played;
  }
  const bool send = c.shared->send.load(std::memory_order_relaxed);
  if (send && c.sending) {
    const double tpf = ticks_per_frame();
    const double base = c.out_ticks;  // at the sub-block's first frame
    const auto pulses_to = [&](double end) {
      for (int k = 0; k < 256 && c.next_pulse < end - 1e-9; ++k) {
        const double frame = (c.next_pulse - base) / tpf;
        clock_push(clock_now() + c.ns_per_frame * std::max(frame, 0.0), 0xF8);
        c.next_pulse += kPulseTicks;
      }
    };
    // A follower is told of every wrap as of a locate while playing, at
    // the wrap's frame, so that it does not run on past the loop. The pulse
    // due on the loop's end is the next pass's first, after the Continue;
    // the ticks summed here drift from the song's by a hair, so a pulse on
    // a sub-block's end waits for the next one, where a wrap on its first
    // frame replaces it.
    for (std::size_t i = 0; i < c.wrap_count; ++i) {
      const clock::ClockRt::Wrap& w = c.wraps[i];
      const double at = base + std::max(w.elapsed - c.tick_mark, 0.0);
      pulses_to(at - kPassEps);
      const double t = clock_now() + c.ns_per_frame * static_cast<double>(w.frame);
      const double s = spp_at(w.to);
      clock_push(t, 0xFC);
      clock_push(t, 0xF2, 3, static_cast<std::uint16_t>(s));
      clock_push(t, 0xFB);
      c.next_pulse = at + std::max(s * kSppTicks - w.to, 0.0);
    }
    pulses_to(base + played - kPassEps);
    c.out_ticks = base + played;
  }
  c.wrap_count = 0;
  c.frames_in_block += n;
  if (!send) c.sending = false;
  else if (playing && !c.sending) clock_send(0);
}

void Core::clock_send(std::uint8_t what) {
  if (!clock.ends || !clock.shared) return;
  clock::ClockRt& c = clock;
  const bool send = c.shared->send.load(std::memory_order_relaxed);
  const double now = clock_now();
  if (what == 0) {
    if (!send || !playing || c.sending) return;
    c.out_ticks = 0.0;
    c.wrap_count = 0;
    if (position >= 0.5) {
      const double s = spp_at(position);
      clock_push(now, 0xF2, 3, static_cast<std::uint16_t>(s));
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
    const double s = spp_at(position);
    const auto v = static_cast<std::uint16_t>(s);
    if (c.sending) {
      clock_push(now, 0xFC);
      clock_push(now, 0xF2, 3, v);
      clock_push(now, 0xFB);
      c.next_pulse = c.out_ticks + std::max(s * kSppTicks - position, 0.0);
    } else {
      clock_push(now, 0xF2, 3, v);
    }
  }
}

}  // namespace engine::core
