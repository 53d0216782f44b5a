#include "engine/io/input_capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/core/midi.h"

namespace engine::input {

namespace {

// Raises a cell holding the bits of a non-negative float. Unsigned order of
// those bits is the order of the values.
void raise_peak_bits(std::atomic<std::uint32_t>& cell, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t seen = cell.load(std::memory_order_relaxed);
  while (seen < bits && !cell.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// ceil(ns / period) as a frame index, at most `limit`.
std::size_t capture_frame_at(std::uint64_t ns, double period, std::size_t limit) {
  const double f = std::ceil(static_cast<double>(ns) / period);
  return f >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(f);
}

// After an xrun report, the blocks in which a late block may follow skipped
// cycles: the report comes from another thread and may reach us a little
// before or after the block that follows the gap.
constexpr int kXrunBlocks = 8;
// How slowly the expected time follows blocks that come later than it (a
// device clock slower than ours), in blocks.
constexpr double kFollowBlocks = 256.0;
// Lateness a little short of a whole block still counts as one: the
// expected time may sit a little above the earliest wake-up.
constexpr double kWholeBlock = 0.125;
// The longest late block that can wait for the next one; a longer one is
// taken as it comes.
constexpr std::size_t kHoldFrames = 8192;
// How far the frames a clock served during a lost input may stand from the
// time that passed, for that clock to count as the one the take followed
// before: the larger of these seconds and this share of the time.
constexpr double kSameClockSec = 0.5;
constexpr double kSameClockShare = 0.25;

}  // namespace

double frame_period_ns(std::uint32_t rate) { return 1e9 / static_cast<double>(std::max<std::uint32_t>(rate, 1)); }

CapState::CapState(CapSetup setup) : s_(std::move(setup)) {
  if (s_.stride == 0) s_.stride = 1;
  if (s_.channels != 1) s_.channels = 2;
  if (s_.channels == 1) s_.right = s_.left;  // one channel is heard on both sides
  held_.resize(2 * kHoldFrames);
  waiting_.resize(kWaitBlocks);
  wait_.resize(2 * kWaitFrames);
}

void CapState::on_data(const float* samples, std::size_t count, std::uint64_t latency_ns,
                       std::optional<std::uint32_t> frame) {
  const std::size_t stride = s_.stride;
  if (count < stride) return;
  const std::size_t frames = count / stride;
  const double period = s_.period_ns;

  s_.latency_us->store(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(latency_ns / 1000, std::numeric_limits<std::uint32_t>::max())),
      std::memory_order_relaxed);

  const std::uint64_t now = s_.now ? s_.now() : midi::now_ns();
  const std::uint64_t t0 = latency_ns > now ? 0 : now - latency_ns;

  const float* left = samples + s_.left;
  const float* right = samples + s_.right;
  record::LiveShared& shared = *s_.shared;

  // NaN fails every comparison and so never becomes the maximum.
  float peak_l = 0.0f, peak_r = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float l = std::fabs(left[i * stride]);
    const float r = std::fabs(right[i * stride]);
    if (l > peak_l) peak_l = l;
    if (r > peak_r) peak_r = r;
  }
  if (std::isfinite(peak_l) && std::isfinite(peak_r)) {
    raise_peak_bits(shared.input_peak_l, std::min(peak_l, 4.0f));
    raise_peak_bits(shared.input_peak_r, std::min(peak_r, 4.0f));
  }

  if (shared.monitoring.load(std::memory_order_relaxed) && s_.monitor) {
    rt::TryGuard<rt::Producer<float>> guard(*s_.monitor);
    if (guard && *guard.get() && guard.get()->space() >= 2 * frames) {
      auto& out = *guard.get();
      for (std::size_t i = 0; i < frames; ++i) {
        float l = left[i * stride], r = right[i * stride];
        out.try_push(l);
        out.try_push(r);
      }
    }
  }

  // Read before the windows: a stretch in which the song stood still is
  // sent before the song plays past it.
  const std::uint64_t played = shared.played_to.load(std::memory_order_acquire);
  if (read_windows()) played_ = played;

  const double block = static_cast<double>(frames) * period;
  if (resumed_) {
    // The first block of a stream that came back after a loss: the take
    // goes on after silence for the time no stream delivered. On the same
    // server's clock that is the frames it served meanwhile: a block's time
    // is off by its cycle's lateness, and the server may have fallen behind
    // our clock while the source was away.
    resumed_ = false;
    std::uint64_t lost = frames_since_last(t0);
    bool counted = false;  // on the frame clock
    if (frame && framed_) {
      const std::uint32_t served = *frame - next_frame_;
      const bool behind = served > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
      if (same_clock_ ? !behind : same_clock(served, lost)) {
        lost = served;
        counted = true;
      }
    }
    if (frame) {
      framed_ = true;
      next_frame_ = *frame + static_cast<std::uint32_t>(frames);
    }
    timed_ = true;
    expected_ = static_cast<double>(t0) + block;
    cut(left, right, stride, frames, t0, lost, true, frame, counted);
    return;
  }
  if (frame) {
    place_by_frame(left, right, stride, frames, t0, *frame);
    return;
  }

  // Without a frame clock, near an xrun report, a block that comes half a block or more late waits
  // for the next one. Skipped cycles make a block late by whole blocks, and
  // the next one as late; a callback that woke late leaves the next one on
  // time (or late by whole blocks, when its lateness cost the next cycle).
  if (xrun_.exchange(false, std::memory_order_relaxed)) xrun_blocks_ = kXrunBlocks;
  if (!timed_) {
    timed_ = true;
    expected_ = static_cast<double>(t0);
  }
  bool near_xrun = false;
  if (held_frames_ > 0) {
    const double shared_late = std::min(held_late_, static_cast<double>(t0) - expected_ - held_block_);
    const double blocks = std::floor(shared_late / held_block_ + kWholeBlock);
    const std::uint64_t skipped = blocks >= 1.0 ? static_cast<std::uint64_t>(blocks) * held_frames_ : 0;
    const std::size_t n = held_frames_;
    held_frames_ = 0;
    // Its own time is off by its callback's lateness: it is cut where the
    // silence puts it.
    expected_ += static_cast<double>(skipped) * period;
    cut(held_.data(), held_.data() + 1, 2, n, static_cast<std::uint64_t>(expected_), skipped);
    expected_ += held_block_;
    near_xrun = true;
  } else if (xrun_blocks_ > 0) {
    --xrun_blocks_;
    near_xrun = true;
  }
  const double late = static_cast<double>(t0) - expected_;
  if (near_xrun && late >= 0.5 * block && 2 * frames <= held_.size()) {
    for (std::size_t i = 0; i < frames; ++i) {
      held_[2 * i] = left[i * stride];
      held_[2 * i + 1] = right[i * stride];
    }
    held_frames_ = frames;
    held_late_ = late;
    held_block_ = block;
    xrun_blocks_ = 0;
    return;
  }
  follow(static_cast<double>(t0), block);
  cut(left, right, stride, frames, t0, 0);
}

void CapState::place_by_frame(const float* left, const float* right, std::size_t stride, std::size_t frames,
                              std::uint64_t t0, std::uint32_t frame) {
  if (!framed_) {
    framed_ = true;
    next_frame_ = frame;
  }
  // The clock wraps; the difference is read as signed.
  const auto ahead = static_cast<std::int32_t>(frame - next_frame_);
  if (ahead < 0) {
    // A block that starts before frames already taken (a cycle run twice)
    // gives only what is new in it.
    const auto seen = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
    if (seen >= frames) return;
    left += seen * stride;
    right += seen * stride;
    frames -= seen;
    t0 += static_cast<std::uint64_t>(std::llround(static_cast<double>(seen) * s_.period_ns));
    frame = next_frame_;
  }
  next_frame_ = frame + static_cast<std::uint32_t>(frames);
  cut(left, right, stride, frames, t0, ahead > 0 ? static_cast<std::uint64_t>(ahead) : 0, false, frame, true);
}

// A clock that went on through the absence served about the frames the
// time since the last block holds; the clock of a server that started anew
// counts from that start, and stands far off that (by the old server's
// whole run at least), or behind the last block.
bool CapState::same_clock(std::uint32_t served, std::uint64_t by_time) const {
  const double slack = std::max(kSameClockSec * 1e9 / s_.period_ns, kSameClockShare * static_cast<double>(by_time));
  if (served > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  return std::fabs(static_cast<double>(served) - static_cast<double>(by_time)) <= slack;
}

std::uint64_t CapState::frames_since_last(std::uint64_t t0) const {
  if (!ended_any_ || t0 <= last_end_) return 0;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(t0 - last_end_) / s_.period_ns));
}

void CapState::continue_from(CapState& lost, bool same_clock) {
  s_.chunks = std::move(lost.s_.chunks);
  slots_ = lost.slots_;
  lost.slots_ = {};
  filling_ = lost.filling_;
  lost.filling_ = Chunk{};
  ended_any_ = lost.ended_any_;
  last_end_ = lost.last_end_;
  framed_ = lost.framed_;
  next_frame_ = lost.next_frame_;
  carry_ = std::exchange(lost.carry_, 0);
  carry_take_ = lost.carry_take_;
  stills_ = lost.stills_;
  still_count_ = std::exchange(lost.still_count_, 0);
  std::swap(waiting_, lost.waiting_);
  std::swap(wait_, lost.wait_);
  wait_first_ = std::exchange(lost.wait_first_, 0);
  wait_count_ = std::exchange(lost.wait_count_, 0);
  wait_to_ = std::exchange(lost.wait_to_, 0);
  resumed_ = ended_any_;
  same_clock_ = same_clock;
  if (s_.rate != lost.s_.rate) {
    // A server back at another rate: its clock says nothing of the frames
    // before, and what the full ring dropped is counted at this rate.
    framed_ = false;
    same_clock_ = false;
    if (lost.s_.rate > 0 && s_.rate > 0)
      carry_ = static_cast<std::uint64_t>(std::llround(static_cast<double>(carry_) * s_.rate / lost.s_.rate)) /
               s_.channels * s_.channels;
  }
}

void CapState::idle(std::uint64_t now_ns) {
  if (!s_.chunks) return;
  const std::uint64_t played = s_.shared->played_to.load(std::memory_order_acquire);
  if (read_windows()) played_ = played;
  release(false);
  while (slots_[0].state != 2) {
    Slot& w = slots_[0];
    if (w.end == kOpen || w.end > now_ns) break;
    if (wait_count_ > 0) release(true);
    // A take that was recording when the input went keeps its length.
    if (w.state == 1 && ended_any_ && w.end > last_end_) {
      std::uint64_t fill = frames_since_last(w.end);
      fill -= std::min(fill, still_frames(w.take, static_cast<double>(last_end_), fill, std::nullopt, true));
      if (fill > 0) {
        if (filling_.has_data()) push_filling(false);
        filling_.take = w.take;
        filling_.zeros = s_.channels * fill;
        filling_.gap = true;
        filling_.lost = true;
      }
      last_end_ = w.end;
    }
    if (filling_.has_data() && filling_.take != w.take) push_filling(false);
    filling_.take = w.take;
    push_filling(true);
    forget_stills(w.take);
    std::move(slots_.begin() + 1, slots_.end(), slots_.begin());
    slots_.back() = Slot{};
  }
}

// A block's time is measured when its callback runs, so it only ever comes
// late by the callback's wake-up: the expected time drops at once to a block
// that comes earlier and rises only slowly towards later ones (a drifting
// device clock).
void CapState::follow(double t0, double block) {
  const double late = t0 - expected_;
  expected_ = late < 0.0 ? t0 : expected_ + late / kFollowBlocks;
  expected_ += block;
}

void CapState::cut(const float* left, const float* right, std::size_t stride, std::size_t frames, std::uint64_t t0,
                   std::uint64_t skipped, bool lost, std::optional<std::uint32_t> frame, bool counted) {
  const std::uint64_t t_end = t0 + static_cast<std::uint64_t>(static_cast<double>(frames) * s_.period_ns);
  ended_any_ = true;
  last_end_ = t_end;
  release(false);
  // The input runs ahead of what the song has played by the latencies
  // alone; a block beyond that was captured while the song stood still, or
  // was about to, and waits to hear which. Blocks keep their order.
  if (wait_count_ > 0 || (slots_[0].state != 2 && played_ > 0 && t_end > played_)) {
    if (wait(left, right, stride, frames, t0, skipped, lost, frame, counted)) return;
    release(true);  // no room: what waited goes as it is
  }
  cut_now(left, right, stride, frames, t0, skipped, lost, frame, counted);
}

bool CapState::wait(const float* left, const float* right, std::size_t stride, std::size_t frames, std::uint64_t t0,
                    std::uint64_t skipped, bool lost, std::optional<std::uint32_t> frame, bool counted) {
  if (wait_count_ >= waiting_.size() || 2 * frames > wait_.size()) return false;
  if (wait_to_ + 2 * frames > wait_.size()) {
    // The blocks still waiting move to the front of the room.
    const std::size_t from = waiting_[wait_first_].at;
    std::copy(wait_.begin() + static_cast<std::ptrdiff_t>(from), wait_.begin() + static_cast<std::ptrdiff_t>(wait_to_),
              wait_.begin());
    for (std::size_t i = 0; i < wait_count_; ++i) waiting_[(wait_first_ + i) % waiting_.size()].at -= from;
    wait_to_ -= from;
    if (wait_to_ + 2 * frames > wait_.size()) return false;
  }
  Waiting& b = waiting_[(wait_first_ + wait_count_) % waiting_.size()];
  b = Waiting{wait_to_, frames, t0, skipped, lost, frame, counted};
  for (std::size_t i = 0; i < frames; ++i) {
    wait_[wait_to_++] = left[i * stride];
    wait_[wait_to_++] = right[i * stride];
  }
  ++wait_count_;
  return true;
}

void CapState::release(bool all) {
  while (wait_count_ > 0) {
    const Waiting b = waiting_[wait_first_];
    const auto t_end = b.t0 + static_cast<std::uint64_t>(static_cast<double>(b.frames) * s_.period_ns);
    if (!all && slots_[0].state != 2 && t_end > played_) break;
    wait_first_ = (wait_first_ + 1) % waiting_.size();
    --wait_count_;
    cut_now(wait_.data() + b.at, wait_.data() + b.at + 1, 2, b.frames, b.t0, b.skipped, b.lost, b.frame, b.counted);
  }
  if (wait_count_ == 0) wait_first_ = wait_to_ = 0;
}

bool CapState::still_at(std::uint32_t take, double t, std::optional<std::uint32_t> frame) const {
  for (std::size_t i = 0; i < still_count_; ++i) {
    const Still& s = stills_[i];
    if (s.take != take) continue;
    if (frame && s.frames > 0 ? *frame - s.frame < s.frames
                              : static_cast<double>(s.from) <= t && t < static_cast<double>(s.until))
      return true;
  }
  return false;
}

std::uint64_t CapState::still_frames(std::uint32_t take, double from, std::uint64_t count,
                                     std::optional<std::uint32_t> frame, bool lost) const {
  const double period = s_.period_ns;
  const auto index = [&](double t) {
    return std::clamp(std::ceil((t - from) / period), 0.0, static_cast<double>(count));
  };
  // On one frame clock the silence and the stretch are the same skipped
  // cycles, whatever latencies part their times.
  const auto at = [&](std::int64_t k) { return std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(count)); };
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < still_count_; ++i) {
    const Still& s = stills_[i];
    if (s.take != take || (lost && s.frames > 0 && !s.delivered)) continue;
    if (frame && s.frames > 0) {
      const std::int64_t a = static_cast<std::int32_t>(s.frame - *frame);
      frames += static_cast<std::uint64_t>(std::max<std::int64_t>(at(a + s.frames) - at(a), 0));
    } else {
      frames += static_cast<std::uint64_t>(
          std::max(index(static_cast<double>(s.until)) - index(static_cast<double>(s.from)), 0.0));
    }
  }
  return std::min(frames, count);
}

void CapState::forget_stills(std::uint32_t take) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < still_count_; ++i)
    if (stills_[i].take != take) stills_[kept++] = stills_[i];
  still_count_ = kept;
}

void CapState::cut_now(const float* left, const float* right, std::size_t stride, std::size_t frames,
                       std::uint64_t t0, std::uint64_t skipped, bool lost, std::optional<std::uint32_t> frame,
                       bool counted) {
  const double period = s_.period_ns;
  const std::uint64_t t_end = t0 + static_cast<std::uint64_t>(static_cast<double>(frames) * period);

  // Skipped cycles of a take being recorded become silence (at most 10 s;
  // a lost input's time whole), so what follows keeps its place in the take.
  if (skipped > 0 && slots_[0].state == 1) {
    Slot& w = slots_[0];
    std::uint64_t fill =
        lost ? skipped : std::min<std::uint64_t>(skipped, static_cast<std::uint64_t>(std::llround(1e10 / period)));
    if (w.end != kOpen) {
      // Up to the stop only, when it fell within the gap.
      const double gap_start = static_cast<double>(t0) - static_cast<double>(skipped) * period;
      const double until = static_cast<double>(w.end) - gap_start;
      fill = until <= 0.0 ? 0 : std::min<std::uint64_t>(fill, static_cast<std::uint64_t>(std::ceil(until / period)));
    }
    // None for the time the song stood still (a lost input's silence stands
    // for every frame served on the clock the song stood still by).
    const double gap_start = static_cast<double>(t0) - static_cast<double>(skipped) * period;
    const auto gap_frame = frame && counted
                               ? std::optional<std::uint32_t>(*frame - static_cast<std::uint32_t>(skipped))
                               : std::nullopt;
    fill -= std::min(fill, still_frames(w.take, gap_start, fill, gap_frame, lost));
    if (fill > 0) {
      if (filling_.has_data()) push_filling(false);
      filling_.take = w.take;
      filling_.zeros = s_.channels * fill;
      filling_.gap = true;
      filling_.lost = lost;
    }
  }

  std::size_t cursor = 0;
  while (slots_[0].state != 2) {
    Slot& w = slots_[0];
    // A take already recording goes on from the block's first frame: its
    // start is behind it, whatever this block's jittered time says.
    const std::size_t a = w.state == 0 && w.start > t0 ? capture_frame_at(w.start - t0, period, frames) : 0;
    std::size_t b;
    if (w.end == kOpen)
      b = frames;
    else if (w.end <= t0)
      b = a;
    else
      b = std::max(capture_frame_at(w.end - t0, period, frames), a);
    cursor = std::max(cursor, a);

    if (w.state == 0 && b > cursor) {
      if (cursor == 0 && w.start < t0) {
        // Audio from before the window reached us is gone; silence of the
        // same length (at most 10 s) keeps the take in time.
        const auto late = static_cast<std::uint64_t>(std::llround(static_cast<double>(t0 - w.start) / period));
        const auto most = static_cast<std::uint64_t>(std::llround(1e10 / period));
        std::uint64_t lead = std::min(late, most);
        lead -= std::min(lead, still_frames(w.take, static_cast<double>(t0) - static_cast<double>(lead) * period, lead));
        if (filling_.has_data()) push_filling(false);
        filling_.take = w.take;
        filling_.zeros = s_.channels * lead;
      }
      w.state = 1;
    }

    const bool stereo = s_.channels == 2;
    for (std::size_t i = cursor; i < b; ++i) {
      if (still_count_ > 0 &&
          still_at(w.take, static_cast<double>(t0) + static_cast<double>(i) * period,
                   frame ? std::optional<std::uint32_t>(*frame + static_cast<std::uint32_t>(i)) : std::nullopt))
        continue;
      append(w.take, left[i * stride]);
      if (stereo) append(w.take, right[i * stride]);
    }
    cursor = b;

    if (w.end == kOpen || t_end < w.end) break;
    if (filling_.has_data() && filling_.take != w.take) push_filling(false);
    filling_.take = w.take;
    push_filling(true);
    forget_stills(w.take);
    std::move(slots_.begin() + 1, slots_.end(), slots_.begin());
    slots_.back() = Slot{};
  }

  if (filling_.has_data()) push_filling(false);
}

bool CapState::read_windows() {
  if (!s_.windows) return true;
  rt::TryGuard<rt::Consumer<record::CapWin>> guard(*s_.windows);
  if (!guard) return false;
  if (!*guard.get()) return true;
  record::CapWin msg;
  while (guard.get()->try_pop(msg)) {
    if (msg.kind == 0) {
      auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state == 2; });
      if (free == slots_.end()) {
        s_.shared->lost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      *free = Slot{msg.time, kOpen, msg.take, 0};
    } else if (msg.kind == 2) {
      if (still_count_ == stills_.size()) {
        std::move(stills_.begin() + 1, stills_.end(), stills_.begin());
        --still_count_;
      }
      stills_[still_count_++] = Still{msg.take, msg.time, msg.until, msg.frame, msg.frames, msg.delivered};
    } else {
      auto it = std::find_if(slots_.begin(), slots_.end(),
                             [&](const Slot& s) { return s.state != 2 && s.take == msg.take; });
      if (it != slots_.end()) it->end = msg.time;
    }
  }
  return true;
}

void CapState::append(std::uint32_t take, float sample) {
  if (filling_.take != take || filling_.len >= Chunk::kCapacity) {
    if (filling_.has_data()) push_filling(false);
    filling_.take = take;
  }
  filling_.samples[filling_.len++] = sample;
}

void CapState::push_filling(bool end) {
  filling_.end = end;
  filling_.rate = s_.rate;
  if (carry_ > 0 && filling_.take == carry_take_) {
    filling_.zeros += carry_;
    filling_.dropped += carry_;
  }
  if (s_.chunks.try_push(filling_)) {
    carry_ = 0;
  } else {
    s_.shared->lost.fetch_add(1, std::memory_order_relaxed);
    // What follows of the take keeps its place; a take whose end went has
    // nothing to follow.
    carry_take_ = filling_.take;
    carry_ = end ? 0 : filling_.zeros + filling_.len;
  }
  filling_.take = 0;
  filling_.len = 0;
  filling_.end = false;
  filling_.zeros = 0;
  filling_.gap = false;
  filling_.lost = false;
  filling_.dropped = 0;
}

}  // namespace engine::input
