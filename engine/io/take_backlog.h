#pragma once
// The take writer's backlog: chunks moved out of the capture ring into
// memory, off the audio thread, so that a disk that holds a write costs
// memory rather than audio. Past its bound a chunk's samples become silence
// of the same length, so what follows keeps its place in the take.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/io/input_capture.h"

namespace engine::input {

// Seconds of audio the backlog holds at most, at the stream's rate and
// channel count.
inline constexpr std::uint64_t kBacklogSec = 60;

class Backlog {
 public:
  // `bound`: the most samples held in memory (0: no bound).
  Backlog(ChunkConsumer ring, std::uint64_t bound);

  // Moves every chunk waiting in the capture ring into memory. Any thread;
  // callers take turns on the backlog's lock, so the ring keeps one
  // consumer at a time.
  void pull();
  // The oldest chunk, pulling the ring first when memory holds none; false
  // when there is none.
  bool pop(Chunk& out);

  // Samples held in memory now.
  std::uint64_t held() const;
  // Samples waiting to be written, silence included.
  std::uint64_t waiting() const;
  // The same, take by take, in take order.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> waiting_by_take() const;

 private:
  // A chunk as memory holds it: its samples go to the sample store.
  struct Entry {
    std::uint64_t zeros = 0;
    std::uint64_t dropped = 0;
    std::uint32_t take = 0;
    std::uint32_t rate = 0;
    std::uint16_t len = 0;
    bool end = false;
    bool gap = false;
    bool lost = false;
  };
  static constexpr std::size_t kSegment = 1 << 16;  // samples per block of the store

  void pull_locked();
  void add(Chunk& c);
  void store(const float* samples, std::size_t n);
  void load(float* samples, std::size_t n);

  mutable std::mutex mu_;
  ChunkConsumer ring_;
  std::uint64_t bound_ = 0;
  std::deque<Entry> entries_;
  // The samples of the entries in order, packed into blocks.
  std::deque<std::unique_ptr<float[]>> segments_;
  std::unique_ptr<float[]> spare_;   // an emptied block, kept for the next
  std::size_t read_at_ = 0;          // in the front block
  std::size_t write_at_ = kSegment;  // in the back block
  std::uint64_t held_ = 0;
  std::uint64_t zeros_ = 0;  // of the entries held
  std::map<std::uint32_t, std::uint64_t> by_take_;  // samples waiting, silence included, per take
};

}  // namespace engine::input
