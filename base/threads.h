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

}  // namespace engine::threads
