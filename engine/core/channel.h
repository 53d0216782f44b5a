#pragma once
// An unbounded multi-producer multi-consumer channel for the control side.
// A send never blocks; each item is taken by exactly one receiver, in sending
// order. The channel closes for receivers when every sender is gone, and for
// senders when every receiver is gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace engine::channel {

namespace detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  // Written under `mu`; read without it so that a poll of an empty channel
  // takes no lock shared with the senders.
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> senders{0};
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when no receiver is left (the item is dropped).
  bool send(T item) {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receivers == 0) return false;
      s_->items.push_back(std::move(item));
      s_->count.store(s_->items.size(), std::memory_order_release);
    }
    s_->cv.notify_one();
    return true;
  }
  // Sends every item under one lock; false when no receiver is left.
  template <class Range>
  bool send_all(Range&& items) {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receivers == 0) return false;
      for (auto& item : items) s_->items.push_back(std::move(item));
      s_->count.store(s_->items.size(), std::memory_order_release);
    }
    s_->cv.notify_one();
    return true;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::State<T>> s_;
};

enum class RecvStatus { Item, Timeout, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->receivers;
  }

  // Waits without limit; nothing when the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(lk);
  }

  // Waits until the deadline.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
    if (idle() && deadline <= std::chrono::steady_clock::now()) return RecvStatus::Timeout;
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_until(lk, deadline, [&] { return !s_->items.empty() || s_->senders == 0; }))
      return RecvStatus::Timeout;
    auto item = take(lk);
    if (!item) return RecvStatus::Closed;
    out = std::move(*item);
    return RecvStatus::Item;
  }

  // Waits until the deadline, then moves every waiting item to the back of
  // `out` under one lock.
  RecvStatus recv_all_until(std::chrono::steady_clock::time_point deadline, std::deque<T>& out) {
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_until(lk, deadline, [&] { return !s_->items.empty() || s_->senders == 0; }))
      return RecvStatus::Timeout;
    if (s_->items.empty()) return RecvStatus::Closed;
    if (out.empty()) {
      out.swap(s_->items);
    } else {
      for (auto& item : s_->items) out.push_back(std::move(item));
      s_->items.clear();
    }
    s_->count.store(0, std::memory_order_relaxed);
    return RecvStatus::Item;
  }

  // Never waits; nothing when no item is waiting.
  std::optional<T> try_recv() {
    if (s_->count.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::unique_lock lk(s_->mu);
    return take(lk);
  }

  bool empty() const { return s_->count.load(std::memory_order_acquire) == 0; }

 private:
  // Nothing waiting and a sender left: the locked path would time out too.
  bool idle() const {
    return s_->count.load(std::memory_order_acquire) == 0 && s_->senders.load(std::memory_order_acquire) != 0;
  }
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->count.store(s_->items.size(), std::memory_order_relaxed);
    return item;
  }
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace engine::channel
