/*
 * Backs a Channel with one zeroed, 64-byte aligned heap block and lets the engine wait on a
 * counter inside it. The wait polls the counter briefly, then turns to futex sleeps with the
 * engine-waiting word raised, so the other side can tell that a wake-up is needed. The caller
 * learns only whether the number it asked for arrived in time.
 */
#include "pluginclient/shm.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pluginclient::shm {

namespace {

constexpr std::align_val_t kAlign{64};

void pause_hint() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while the word still holds `seen`, at most `left`.
void futex_wait(std::uint32_t* word, std::uint32_t seen, std::chrono::nanoseconds left) {
  timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
  // The kernel compares the word with `seen` before it sleeps, so a counter that moved since it
  // was loaded makes the call return at once. The result is ignored because the caller reads the
  // counter again after any return.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

}  // namespace

Names names(std::string_view base) {
  return {fmt::format("Local\\{}", base), fmt::format("Local\\{}-req", base), fmt::format("Local\\{}-done", base)};
}

void Channel::Free::operator()(std::byte* p) const { ::operator delete[](p, kAlign); }

dsp::Result<Channel> Channel::create(std::string_view base) {
  // Named shared memory and named events are a Windows facility.
  (void)names(base);
  return dsp::Error{"plugin hosting is only available on Windows"};
}

Channel Channel::in_process() {
  auto* p = static_cast<std::byte*>(::operator new[](kBlockBytes, kAlign));
  std::memset(p, 0, kBlockBytes);
  return Channel(std::unique_ptr<std::byte[], Free>(p));
}

bool Channel::wait_done(std::uint32_t seq, std::chrono::nanoseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto done = word(off::done);
  const auto spin = std::min<std::chrono::nanoseconds>(timeout, std::chrono::microseconds(400));
  while (done.load(std::memory_order_acquire) != seq && Clock::now() - start < spin) pause_hint();
  if (done.load(std::memory_order_acquire) == seq) return true;

  auto waiting = word(off::engine_waiting);
  waiting.store(1, std::memory_order_seq_cst);
  bool reached;
  for (;;) {
    // Read after the waiting word is raised: a host that stores the counter and then reads that
    // word, both seq_cst, cannot miss the waiter while the waiter misses its store.
    const std::uint32_t seen = done.load(std::memory_order_seq_cst);
    if (seen == seq) {
      reached = true;
      break;
    }
    const auto elapsed = Clock::now() - start;
    if (elapsed >= timeout) {
      reached = false;
      break;
    }
    futex_wait(reinterpret_cast<std::uint32_t*>(base() + off::done), seen, timeout - elapsed);
    waiting.store(0, std::memory_order_seq_cst);
    waiting.store(1, std::memory_order_seq_cst);
  }
  waiting.store(0, std::memory_order_release);
  return reached;
}

}  // namespace pluginclient::shm
