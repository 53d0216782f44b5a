// Runs on the audio thread: nothing here may allocate, take a lock or do I/O.
// The core's live input: played notes, their recording and monitoring, takes and punch.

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

void Core::live_begin_block(std::size_t frames, std::uint64_t now, std::optional<std::uint32_t> frame) {
  if (!live.shared) return;
  const double rate = std::max(static_cast<double>(sample_rate), 1.0);
  const auto length = static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / rate);
  const auto latency = static_cast<std::uint64_t>(shared_->output_latency_us.load(std::memory_order_relaxed)) * 1000;
  const bool taking = rec_state == 2 && take_audio && live.attached();
  // A block later by half of one or more missed its time.
  const auto missed = std::max<std::uint64_t>(length / 2, 1'000'000);
  const auto tell = [&](record::CapWin w) {
    take_still_ns += w.until - w.time;
    if (!live.windows || !live.windows->try_push(w)) live.shared->lost.fetch_add(1, std::memory_order_relaxed);
  };
  const auto release_held = [&] {
    for (std::size_t i = 0; i < live_held_count; ++i) tell(live_held[i]);
    live_held_count = 0;
    live_hold_end.reset();
    live_hold_back.reset();
  };
  const auto stood_still = [&](std::uint64_t from, std::uint64_t ns, std::uint32_t at_frame = 0,
                                std::uint32_t skipped_frames = 0) {
    const record::CapWin w{2, take, from, from + ns, at_frame, skipped_frames};
    if (live_hold_end && live_held_count < live_held.size()) {
      live_held[live_held_count++] = w;
    } else {
      release_held();
      tell(w);
    }
  };
  if (live_next_ns == 0) live_next_ns = now;
  // A stream rebuilt at another buffer size is heard at another latency
  // (told by the block after its first): the song was last heard at the
  // old one, so it stood still for the difference more (or less). A
  // stretch still waiting to be told takes it.
  const auto heard_shift = static_cast<std::int64_t>(live_latency_ns == 0 ? 0 : latency - live_latency_ns);
  live_latency_ns = latency;
  if (taking && heard_shift != 0 && live_late_ns > 0 && live_late_take == take) {
    const auto less = std::min<std::int64_t>(-heard_shift, static_cast<std::int64_t>(live_late_ns) - 1);
    live_late_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(live_late_ns) - less);
    live_next_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(live_next_ns) + less);
  }
  const auto late = static_cast<std::int64_t>(now - live_next_ns);
  if (!taking || live_late_take != take) {
    live_late_ns = 0;
    live_skip_frames = 0;
    release_held();
  }
  const auto skip_told = [&] {
    if (live_skip_frames == 0) return;
    const auto ns = static_cast<std::uint64_t>(static_cast<double>(live_skip_frames) * 1e9 / rate);
    if (ns >= missed) stood_still(live_skip_from, ns, live_skip_frame, live_skip_frames);
    live_skip_frames = 0;
  };
  // Blocks without a frame clock stand in for a stream that had one (the
  // stream is being rebuilt): what they play is the song's, but the time
  // they come late by is only our clock's view of the stretch in which the
  // song stood still. Should the stream come back on the same clock, its
  // frames tell that stretch exactly: the frames it counted meanwhile, less
  // those the stand-in played, and the change of latency. Until then the
  // stretches timed by our clock are held, and told as they are should
  // another clock, or none for long, come instead.
  constexpr std::uint64_t kHoldNs = 2'000'000'000;
  if (taking && !frame && live_next_frame && !live_hold_end) {
    live_hold_end = *live_next_frame;
    live_hold_back.reset();
    live_hold_rate = sample_rate;
    live_hold_latency = latency;
    live_hold_from = live_next_ns + latency;
    live_hold_since = std::min(now, live_next_ns);  // where the clock ended, by ours
    live_hold_played = 0;
    live_held_count = 0;
    live_late_take = take;
  } else if (live_hold_end && now - live_hold_since > kHoldNs) {
    release_held();
  } else if (live_hold_end && frame && !live_hold_back) {
    const auto ahead = static_cast<std::int32_t>(*frame - *live_hold_end);
    // The same clock went on meanwhile: about the frames our clock says
    // (a server started anew counts from its own start).
    const double by_clock = static_cast<double>(ahead) * 1e9 / rate;
    const double by_time = static_cast<double>(now - live_hold_since);
    const bool same = sample_rate == live_hold_rate && ahead >= 0 &&
                      std::fabs(by_clock - by_time) <= std::max(5e8, 0.25 * by_time);
    if (same) live_hold_back = *frame;
    else release_held();
  } else if (live_hold_end && frame && live_next_frame && *frame == *live_next_frame) {
    // The stream's second block: its latency is told by now.
    const auto shift = std::llround((static_cast<double>(latency) - static_cast<double>(live_hold_latency)) * rate * 1e-9);
    const std::int64_t still = static_cast<std::int64_t>(*live_hold_back - *live_hold_end) -
                               static_cast<std::int64_t>(live_hold_played) + shift;
    live_held_count = 0;
    if (still > 0) {
      const auto ns = static_cast<std::uint64_t>(static_cast<double>(still) * 1e9 / rate);
      tell(record::CapWin{2, take, live_hold_from, live_hold_from + ns, *live_hold_end, static_cast<std::uint32_t>(still),
                          true});
    }
    live_hold_end.reset();
    live_hold_back.reset();
    // The frames counted the stretch our clock was still timing.
    live_late_ns = 0;
  } else if (live_hold_end && frame) {
    release_held();
  }
  if (live_hold_end && !frame) live_hold_played += frames;
  // The output did not run from where the last block ended to this one:
  // the song stood still under the take, and its audio leaves that out.
  // On one device's frame clock that is the frames it did not play (a
  // server that runs late cycles at once after a stall skipped none). A
  // block that started after the next cycle began reads that cycle's frame,
  // and the one after it stands behind by as many: neither says the song
  // stood still. A clock further behind was started anew.
  bool counted = false;
  if (frame && live_next_frame && live_late_ns == 0) {
    const auto ahead = static_cast<std::int32_t>(*frame - *live_next_frame);
    const auto skipped = static_cast<std::int64_t>(static_cast<double>(ahead) * 1e9 / rate);
    constexpr std::int32_t kBehindCycles = 4;
    if (ahead >= -kBehindCycles * static_cast<std::int32_t>(frames) &&
        skipped <= std::max<std::int64_t>(late, 0) + 1'000'000'000) {
      counted = true;
      if (ahead < 0) {
        // The block before read a later cycle than its own.
        live_skip_frames -= std::min(live_skip_frames, static_cast<std::uint32_t>(-ahead));
      }
      skip_told();
      if (taking && ahead > 0) {
        live_skip_frame = *live_next_frame;
        live_skip_frames = static_cast<std::uint32_t>(ahead);
        live_skip_from = now + latency - static_cast<std::uint64_t>(skipped);
        live_late_take = take;
      }
      live_next_ns = now;
    }
  }
  // Between clocks, the time the blocks come late by; but a block timed by
  // our clock may only have woken late, and the ones after it come on time
  // again. What the blocks of the next moments all keep of that lateness is
  // the time the song stood still; until then the song has played only as
  // far as it had.
  constexpr std::uint64_t kKept = 20'000'000;
  constexpr std::uint64_t kFollow = 256;
  if (!counted) {
    skip_told();
    if (late <= 0) {
      live_next_ns = now;
      live_late_ns = 0;
    } else if (live_late_ns > 0) {
      live_late_ns = std::min(live_late_ns, static_cast<std::uint64_t>(late));
      if (live_late_ns < missed) {
        live_late_ns = 0;
      } else if (now - live_late_at >= kKept) {
        stood_still(live_late_from, live_late_ns);
        live_next_ns += live_late_ns;
        live_late_ns = 0;
      }
    } else if (taking && static_cast<std::uint64_t>(late) >= missed) {
      live_late_ns = static_cast<std::uint64_t>(late);
      live_late_from = live_next_ns + latency;
      live_late_at = now;
      live_late_take = take;
    } else if (static_cast<std::uint64_t>(late) >= missed) {
      live_next_ns = now;
    } else {
      live_next_ns += static_cast<std::uint64_t>(late) / kFollow;  // a clock a little slower than ours
    }
  }
  live_next_ns += length;
  live_next_frame = frame ? std::optional<std::uint32_t>(*frame + static_cast<std::uint32_t>(frames)) : std::nullopt;
  // Until the take is told, the song has played only as far as it had.
  live.shared->played_to.store(live_hold_end          ? live_hold_from
                               : live_late_ns > 0     ? live_late_from
                               : live_skip_frames > 0 ? live_skip_from
                                                      : now + length + latency,
                               std::memory_order_release);
  live.begin_block(now, frames, sample_rate);
}

std::uint64_t Core::live_out_time(std::size_t frame) const {
  const double rate = std::max(static_cast<double>(sample_rate), 1.0);
  const double at = static_cast<double>(frame) * 1e9 / rate +
                    static_cast<double>(shared_->output_latency_us.load(std::memory_order_relaxed)) * 1000.0;
  return live.block_start + static_cast<std::uint64_t>(std::max(at, 0.0));
}

double Core::live_take_sec(std::uint64_t at) const {
  const std::uint64_t from = take_start_ns + take_still_ns;
  return static_cast<double>(at > from ? at - from : 0) * 1e-9;
}

void Core::live_push(record::RecMsg m) {
  if (!live.records || !live.records->try_push(m)) live.shared->lost.fetch_add(1, std::memory_order_relaxed);
}

bool Core::live_holds_play() {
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
  if (rec_state == 1) {
    rec_state = 0;
    live.shared->count_in.store(0, std::memory_order_relaxed);
    live.shared->state.store(0, std::memory_order_relaxed);
  } else if (rec_state == 2) {
    live_end_take(0, position);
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
  m.length = std::max(take_ticks + ticks - o.start_ticks, 1.0);
  live_push(m);
}

void Core::live_end_take(std::size_t offset, double tick) {
  for (int k = 0; k < 128; ++k) live_close_note(static_cast<std::uint8_t>(k), 0.0);
  const std::uint64_t at = live_out_time(offset);
  record::RecMsg m;
  m.kind = record::RecMsg::TakeEnd;
  m.take = take;
  m.left_at = tick;
  m.time = live_take_sec(at);
  live_push(m);
  record::CapWin end{1, take, at};
  if (take_audio && (!live.windows || !live.windows->try_push(end)))
    live.shared->lost.fetch_add(1, std::memory_order_relaxed);
  rec_state = 0;
  live.shared->state.store(0, std::memory_order_relaxed);
}

std::pair<double, std::uint32_t> Core::live_tick_of(std::size_t f, std::size_t n, double tpf) const {
  double e = position - tpf * static_cast<double>(n - f);
  std::uint32_t after = 0;
  for (std::size_t i = 0; i < jump_count; ++i)
    if (jumps[i].frame > f) {
      e += jumps[i].ticks;
      ++after;
    }
  return {e, after};
}

double Core::live_delay_ticks(double tpf) const {
  return std::max(
      tpf * (static_cast<double>(live.frames) +
             static_cast<double>(shared_->output_latency_us.load(std::memory_order_relaxed)) * 1e-6 * sample_rate),
      0.0);
}

void Core::live_open_note(std::uint8_t key, std::uint32_t channel, float velocity, std::size_t f, std::size_t n,
                          double tpf) {
  const auto [ls, le] = loop_bounds();
  const double len = le - ls;
  // Only a wrap that came after the note moves it back into its own pass.
  const auto [e, later] = live_tick_of(f, n, tpf);
  const double s = e - live_delay_ticks(tpf);
  double start = s;
  double cut = 0.0;  // ticks of the note before its recorded start
  // One pass is counted per sub-block that wrapped, however often it did.
  std::uint32_t pass = later > 0 && passes > 0 ? passes - 1 : passes;
  if (pass_located && later == 0) {
    // After a locate a note stands where it was played; one heard before
    // the jump belongs to the pass the transport left.
    if (s < pass_tick) {
      start = std::max(pass_left_at - (pass_tick - s), 0.0);
      pass = pass > 0 ? pass - 1 : 0;
    }
  } else {
    if (s < ls) {
      // A take that began before the loop keeps its lead-in; one that began
      // in the loop does not reach before it.
      start = take_from < ls ? std::max(s, 0.0) : ls;
      if (wrapped && std::isfinite(len) && len > 0.0) {
        double r = std::fmod(s - ls, len);
        if (r < 0.0) r += len;
        start = ls + r;
      } else {
        // Moved up to where the take can hold it, the note still ends at
        // its note-off.
        cut = start - s;
      }
    }
    if (start > e + 1e-9) pass = pass > 0 ? pass - 1 : 0;
  }
  OpenNote& o = open_notes[key];
  o.start = start;
  o.start_ticks = take_ticks + tpf * static_cast<double>(f) + cut;
  o.channel = channel;
  o.pattern = take_song ? kNone : pattern;
  o.velocity = velocity;
  o.pass = pass;
  o.open = true;
}

void Core::live_release(std::uint8_t key, std::size_t f, double tpf) {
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
    ev.meta.gain_tag = key_tag[key];
    ev.offset = static_cast<std::uint32_t>(f);
    ev.order = 1;
    ev.seq = ++event_seq_;
    events_.push_back(ev);
  }
  live_close_note(key, tpf * static_cast<double>(f));
}

void Core::live_midi(std::size_t n, double tpf) {
  const std::size_t done = live.done;
  while (live.cursor < live.pending.size() && live.pending[live.cursor].offset < done + n) {
    const record::Pending pe = live.pending[live.cursor++];
    const std::size_t f = std::min(pe.offset > done ? pe.offset - done : 0, n - 1);
    const auto kind = midi::LiveEv::kind_of(pe.word);
    const auto k = static_cast<std::uint8_t>(midi::LiveEv::first_of(pe.word) & 0x7f);
    const auto v = midi::LiveEv::second_of(pe.word);
    if (kind == 0) {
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
      // Its own tag: letting go of the key ends this note, not one of the
      // song's on the same key.
      ev.meta.gain_tag = key_tag[k] = c < kInstrumentSlots ? new_tag(c) : 0;
      ev.offset = static_cast<std::uint32_t>(f);
      ev.order = 1;
      ev.seq = ++event_seq_;
      events_.push_back(ev);
      key_channel[k] = c;
      key_velocity[k] = ev.velocity;
      sustained[k] = false;
      if (rec_state == 2 && take_midi) live_open_note(k, c, ev.velocity, f, n, tpf);
    } else if (kind == 1) {
      if (key_channel[k] == kNone) continue;
      if (sustain) sustained[k] = true;
      else live_release(k, f, tpf);
    } else if (kind == 2) {
      const std::uint8_t cc = k;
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
  std::size_t a = ring.available();
  if (!ls.monitoring.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < (a & ~std::size_t{1}); ++i) ring.try_pop(skip);
    priming = true;
    return;
  }
  // A backlog the input never catches up on is cut to the newest samples.
  // The input comes a period at a time, so at a long period both bounds
  // are a period's: one block must never be cut to scraps.
  const std::size_t period = 2 * live.frames;
  const std::size_t bound = std::max<std::size_t>(8192, 2 * period);
  const std::size_t keep = std::max(kPrime, period);
  if (a >= bound + 2) {
    for (std::size_t i = 0; i < (a & ~std::size_t{1}) - keep; ++i) ring.try_pop(skip);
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
  if (k < n) priming = true;
}

void Core::live_step(std::size_t n) {
  if (!live.attached()) return;
  record::LiveShared& ls = *live.shared;
  const double tpf = ticks_per_frame();
  const bool ok = playing && !offline;
  const std::size_t done = live.done;
  const auto [lstart, lend] = loop_bounds();

  if (rec_state == 1) {
    const double e = count_in_done + static_cast<double>(n);
    const double b = static_cast<double>(beat_count) * beat_frames;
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
      skip_count_in = true;
      play();
    }
  }
  const bool armed = ls.armed.load(std::memory_order_relaxed);
  if (rec_state == 2 && !(armed && ok)) live_end_take(done, playing ? sub_start : position);
  if (rec_state == 0 && armed && ok) {
    take = take == std::numeric_limits<std::uint32_t>::max() ? 1 : take + 1;
    rec_state = 2;
    take_song = song_mode();
    take_midi = ls.rec_midi.load(std::memory_order_relaxed);
    take_audio = ls.rec_audio.load(std::memory_order_relaxed);
    take_ticks = 0.0;
    last_position = position;
    wrapped = false;
    passes = 0;
    take_start_ns = live_out_time(done);
    take_still_ns = 0;
    for (auto& o : open_notes) o.open = false;
    ls.state.store(2, std::memory_order_relaxed);
    record::RecMsg m;
    m.kind = record::RecMsg::TakeStart;
    m.song = take_song;
    m.midi = take_midi;
    m.audio = take_audio;
    m.take = take;
    m.pattern = take_song ? kNone : pattern;
    // Where the sub-block began, before any wrap inside it.
    take_from = std::max(sub_start, 0.0);
    m.start = take_from;
    live_push(m);
    located = false;
    pass_located = false;
    // A key held as the take begins (pressed during the count-in, or just
    // before the downbeat) is part of it from its start. Its note-off comes
    // as late as any other, so its length counts from the take ticks at
    // which the start was heard.
    if (take_midi)
      for (std::size_t k = 0; k < open_notes.size(); ++k) {
        if (key_channel[k] == kNone || sustained[k]) continue;
        OpenNote& o = open_notes[k];
        o.start = take_from;
        o.start_ticks = live_delay_ticks(tpf);
        o.channel = key_channel[k];
        o.pattern = m.pattern;
        o.velocity = key_velocity[k];
        o.pass = 0;
        o.open = true;
      }
    record::CapWin start{0, take, take_start_ns};
    if (take_audio && (!live.windows || !live.windows->try_push(start)))
      ls.lost.fetch_add(1, std::memory_order_relaxed);
  }
  if (rec_state == 2) {
    if (located) {
      located = false;
      // A song take reports the jump as a pass of its own; a pattern's
      // ticks fold into the pattern whatever moved them.
      if (take_song && located_to != located_from) {
        ++passes;
        pass_located = true;
        pass_tick = located_to;
        pass_left_at = located_from;
        const std::uint64_t at = live_out_time(done);
        record::RecMsg m;
        m.kind = record::RecMsg::Locate;
        m.take = take;
        m.time = live_take_sec(at);
        m.start = located_to;
        m.left_at = located_from;
        live_push(m);
        last_position = located_to;
      }
    }
    if (position + 1e-9 < last_position) {
      wrapped = true;
      pass_located = false;
      ++passes;
      const double q = (position - lstart) / std::max(tpf, 1e-12);
      const double w = std::isfinite(q) ? static_cast<double>(n) - std::min(round_half_away(std::max(q, 0.0)),
                                                                            static_cast<double>(n))
                                        : static_cast<double>(n);
      const std::uint64_t at = live_out_time(done + static_cast<std::size_t>(w));
      record::RecMsg m;
      m.kind = record::RecMsg::LoopPass;
      m.take = take;
      m.time = live_take_sec(at);
      m.loop_start = lstart;
      m.loop_end = lend;
      live_push(m);
    }
    last_position = position;
  }
  live_midi(n, tpf);
  live_monitor(n);
  if (rec_state == 2) take_ticks += tpf * static_cast<double>(n);
  live.done += n;
}

}  // namespace engine::core
