/*
 * Starts named threads and switches the SSE treatment of subnormal numbers. MXCSR belongs to each
 * thread, so the mode must be set on the thread doing the arithmetic.
 */
#include "base/threads.h"

#include <pthread.h>
#include <xmmintrin.h>

#include <system_error>

namespace engine::threads {

namespace {
constexpr unsigned kFlushToZero = 0x8000;       // MXCSR FTZ
constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR DAZ
constexpr unsigned kBoth = kFlushToZero | kDenormalsAreZero;
}  // namespace

void flush_denormals() { _mm_setcsr(_mm_getcsr() | kBoth); }

bool denormals_flushed() { return (_mm_getcsr() & kBoth) == kBoth; }

FlushDenormals::FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kBoth); }

// Puts back just the two mode bits; other MXCSR changes made meanwhile, such as exception flags,
// stay.
FlushDenormals::~FlushDenormals() { _mm_setcsr((_mm_getcsr() & ~kBoth) | (saved_ & kBoth)); }

void name_this_thread(std::string_view name) {
  // Linux rejects a longer name outright instead of shortening it, so it is cut first.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread spawn(std::string name, std::function<void()> body, std::string* error) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      name_this_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    if (error) *error = e.what();
    return {};
  }
}

bool spawn_detached(std::string name, std::function<void()> body, std::string* error) {
  std::thread t = spawn(std::move(name), std::move(body), error);
  // An unjoinable thread here means spawn() caught the system's refusal.
  if (!t.joinable()) return false;
  t.detach();
  return true;
}

}  // namespace engine::threads
