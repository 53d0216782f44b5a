/*
 * Keeps a first-in, first-out line of chunks in memory between the capture ring and whoever pops
 * them. add turns a chunk into an Entry and packs its samples into a chain of fixed blocks; pop
 * takes the front Entry and copies the same number of samples back out. Entries and samples are
 * thus two queues that have to advance in step. The public methods take mu_, and the private ones
 * expect it held.
 */
#include "engine/io/take_backlog.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace engine::input {

Backlog::Backlog(ChunkConsumer ring, std::uint64_t bound) : ring_(std::move(ring)), bound_(bound) {}

void Backlog::pull() {
  std::lock_guard lk(mu_);
  pull_locked();
}

void Backlog::pull_locked() {
  if (!ring_) return;
  Chunk c;
  while (ring_.try_pop(c)) add(c);
}

bool Backlog::pop(Chunk& out) {
  std::lock_guard lk(mu_);
  if (entries_.empty()) pull_locked();
  if (entries_.empty()) return false;
  const Entry e = entries_.front();
  entries_.pop_front();
  zeros_ -= e.zeros;
  if (auto it = by_take_.find(e.take); it != by_take_.end()) {
    it->second -= std::min<std::uint64_t>(it->second, e.zeros + e.len);
    if (it->second == 0) by_take_.erase(it);
  }
  out.take = e.take;
  out.len = e.len;
  out.end = e.end;
  out.zeros = e.zeros;
  out.dropped = e.dropped;
  out.gap = e.gap;
  out.lost = e.lost;
  out.rate = e.rate;
  load(out.samples.data(), e.len);
  return true;
}

std::uint64_t Backlog::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::uint64_t Backlog::waiting() const {
  std::lock_guard lk(mu_);
  return held_ + zeros_;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> Backlog::waiting_by_take() const {
  std::lock_guard lk(mu_);
  return {by_take_.begin(), by_take_.end()};
}

void Backlog::add(Chunk& c) {
  // The test is on the whole chunk: with a bound of 1000 and 900 held, a chunk of 200 becomes 200
  // zeros, while a later one of 50 is still kept.
  if (c.len > 0 && bound_ > 0 && held_ + c.len > bound_) {
    c.zeros += c.len;
    c.dropped += c.len;
    c.len = 0;
  }
  zeros_ += c.zeros;
  if (c.zeros + c.len > 0) by_take_[c.take] += c.zeros + c.len;
  // Silence that stands for dropped audio joins the silence before it, so a
  // long stall past the bound holds one entry, not one per chunk.
  if (c.len == 0 && !c.gap && !c.lost && c.zeros == c.dropped && !entries_.empty()) {
    Entry& last = entries_.back();
    // An entry that has ended never grows, so its end stays the last thing in it.
    if (last.len == 0 && !last.end && last.take == c.take && last.rate == c.rate && last.dropped > 0) {
      last.zeros += c.zeros;
      last.dropped += c.dropped;
      last.end = c.end;
      return;
    }
  }
  entries_.push_back(Entry{c.zeros, c.dropped, c.take, c.rate, c.len, c.end, c.gap, c.lost});
  store(c.samples.data(), c.len);
}

void Backlog::store(const float* samples, std::size_t n) {
  held_ += n;
  while (n > 0) {
    // write_at_ starts at kSegment, so the first sample stored also gets its block here.
    if (write_at_ == kSegment) {
      segments_.push_back(spare_ ? std::move(spare_) : std::make_unique<float[]>(kSegment));
      write_at_ = 0;
    }
    const std::size_t k = std::min(n, kSegment - write_at_);
    std::memcpy(segments_.back().get() + write_at_, samples, k * sizeof(float));
    write_at_ += k;
    samples += k;
    n -= k;
  }
}

void Backlog::load(float* samples, std::size_t n) {
  held_ -= n;
  while (n > 0) {
    // A chunk may straddle two blocks: with read_at_ at 65000, 1000 samples are copied as 536 from
    // this block and 464 from the next.
    const std::size_t k = std::min(n, kSegment - read_at_);
    std::memcpy(samples, segments_.front().get() + read_at_, k * sizeof(float));
    read_at_ += k;
    samples += k;
    n -= k;
    // An emptied block goes; the last one stays while it is being filled.
    if (read_at_ == kSegment || (held_ == 0 && segments_.size() == 1)) {
      if (segments_.size() == 1) {
        write_at_ = 0;
      } else {
        spare_ = std::move(segments_.front());
        segments_.pop_front();
      }
      read_at_ = 0;
    }
  }
}

}  // namespace engine::input
