#pragma once
// Deadlines of the tests that wait on other programs, threads or the JACK
// graph. ZELVO_TEST_TIME_SCALE, a factor (1 when unset), stretches every one
// of them on a slow or busy machine: a wait ends when what it waits for
// happens or its deadline passes, never after a count of tries.
//
//   testsupport::Deadline until(5s);   // 5 s times the factor
//   while (!ready() && !until.passed()) std::this_thread::sleep_for(10ms);

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace testsupport {

// The factor from ZELVO_TEST_TIME_SCALE; 1 when unset or not a positive number.
inline double time_scale() {
  static const double factor = [] {
    const char* v = std::getenv("ZELVO_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double x = std::strtod(v, &end);
    return *end == '\0' && std::isfinite(x) && x > 0.0 ? x : 1.0;
  }();
  return factor;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count() * time_scale();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(ms)));
}

class Deadline {
 public:
  template <class Rep, class Period>
  explicit Deadline(std::chrono::duration<Rep, Period> d) : until_(std::chrono::steady_clock::now() + scaled(d)) {}
  bool passed() const { return std::chrono::steady_clock::now() >= until_; }
  std::chrono::milliseconds left() const {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
    return d.count() > 0 ? d : std::chrono::milliseconds(0);
  }

 private:
  std::chrono::steady_clock::time_point until_;
};

// Polls `f` every `step` until it holds (true) or `limit`, scaled, passes.
template <class F, class Rep, class Period>
bool eventually(F f, std::chrono::duration<Rep, Period> limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const Deadline until(limit);
  for (;;) {
    if (f()) return true;
    if (until.passed()) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace testsupport
