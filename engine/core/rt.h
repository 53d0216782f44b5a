#pragma once
// Real-time hand-over primitives: the try-lock cell that holds the real-time
// core, and the lock-free single-producer single-consumer ring.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace engine::rt {

// Holds a value behind an atomic busy flag. The audio side only ever tries
// the lock once per block and renders silence when it is busy; nobody blocks
// the audio thread.
template <class T>
class TryCell {
 public:
  explicit TryCell(T value) : value_(std::move(value)) {}

  // The value, or null when another thread holds the cell. Pair with unlock().
  T* try_lock() {
    int expected = 0;
    if (!busy_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return nullptr;
    return &value_;
  }
  void unlock() { busy_.store(0, std::memory_order_release); }

 private:
  std::atomic<int> busy_{0};
  T value_;
};

// Scoped try-lock of a TryCell.
template <class T>
class TryGuard {
 public:
  explicit TryGuard(TryCell<T>& cell) : cell_(cell), value_(cell.try_lock()) {}
  ~TryGuard() {
    if (value_) cell_.unlock();
  }
  TryGuard(const TryGuard&) = delete;
  TryGuard& operator=(const TryGuard&) = delete;
  T* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  TryCell<T>& cell_;
  T* value_;
};

namespace detail {

inline constexpr std::size_t kLine = 64;

template <class T>
struct RingState {
  explicit RingState(std::size_t capacity) : slots(capacity + 1) {}
  std::vector<T> slots;  // one slot stays free to tell full from empty
  alignas(kLine) std::atomic<std::size_t> head{0};  // next slot to read
  alignas(kLine) std::atomic<std::size_t> tail{0};  // next slot to write
};

}  // namespace detail

// Producer end: used by exactly one thread. Slots are allocated up front;
// pushing never allocates.
template <class T>
class Producer {
 public:
  Producer() = default;
  explicit Producer(std::shared_ptr<detail::RingState<T>> s) : s_(std::move(s)) {}

  // Moves the item in and returns true, or leaves it untouched when full.
  bool try_push(T& item) {
    auto& st = *s_;
    std::size_t tail = st.tail.load(std::memory_order_relaxed);
    std::size_t next = tail + 1 == st.slots.size() ? 0 : tail + 1;
    if (next == st.head.load(std::memory_order_acquire)) return false;
    st.slots[tail] = std::move(item);
    st.tail.store(next, std::memory_order_release);
    return true;
  }
  std::size_t capacity() const { return s_->slots.size() - 1; }
  // Entries that can be pushed now; the consumer may free more meanwhile.
  std::size_t space() const {
    const auto& st = *s_;
    std::size_t tail = st.tail.load(std::memory_order_relaxed);
    std::size_t head = st.head.load(std::memory_order_acquire);
    std::size_t used = tail >= head ? tail - head : tail + st.slots.size() - head;
    return capacity() - used;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::RingState<T>> s_;
};

// Consumer end: used by exactly one thread.
template <class T>
class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(std::shared_ptr<detail::RingState<T>> s) : s_(std::move(s)) {}

  bool try_pop(T& out) {
    auto& st = *s_;
    std::size_t head = st.head.load(std::memory_order_relaxed);
    if (head == st.tail.load(std::memory_order_acquire)) return false;
    out = std::move(st.slots[head]);
    st.slots[head] = T{};
    st.head.store(head + 1 == st.slots.size() ? 0 : head + 1, std::memory_order_release);
    return true;
  }
  // Items waiting to be read.
  std::size_t available() const {
    auto& st = *s_;
    std::size_t head = st.head.load(std::memory_order_relaxed);
    std::size_t tail = st.tail.load(std::memory_order_acquire);
    return tail >= head ? tail - head : tail + st.slots.size() - head;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::RingState<T>> s_;
};

// A ring of `capacity` entries, as its two ends.
template <class T>
std::pair<Producer<T>, Consumer<T>> ring(std::size_t capacity) {
  auto s = std::make_shared<detail::RingState<T>>(capacity);
  return {Producer<T>(s), Consumer<T>(s)};
}

}  // namespace engine::rt
