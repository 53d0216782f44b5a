#pragma once
// Named background threads. Names longer than the 15 bytes the OS keeps are
// cut there; logs keep the full name.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace engine::threads {

void name_this_thread(std::string_view name);

// Starts a detached thread with that name; false (and nothing started) when
// the system refuses a new thread. `error` receives the system's text.
bool spawn_detached(std::string name, std::function<void()> body, std::string* error = nullptr);

// Starts a joinable thread with that name; an empty thread when refused.
std::thread spawn(std::string name, std::function<void()> body, std::string* error = nullptr);

// Flush-to-zero and denormals-are-zero for the calling thread, set on every
// thread that runs devices: each operation on a subnormal number costs a
// hundred-odd cycles, and near-silent inputs and decaying tails are full of
// them. Both act alike on every x86-64 machine, so output stays the same.
void flush_denormals();
bool denormals_flushed();

// Sets both for its lifetime, then gives the thread back its own mode: for
// work that runs on a caller's thread.
class FlushDenormals {
 public:
  FlushDenormals();
  ~FlushDenormals();
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  unsigned saved_ = 0;
};

}  // namespace engine::threads
