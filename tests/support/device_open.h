#pragma once
// The engine opens its output on its device thread and, when that fails,
// retries every 2 s. On a busy machine the first "hello" can come before the
// open has gone through, so a test that needs the output waits for it.

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/proc.h"
#include "support/time_scale.h"

namespace testsupport {

// True once `hello`'s device status, or a later "device" event, says the
// output is open; false when the scaled deadline passes first.
inline bool output_opens(Proc& p, const nlohmann::json& hello, Ms limit = 20000ms) {
  if (hello["data"]["device"].value("open", false)) return true;
  Deadline until(limit);
  while (!until.passed()) {
    auto e = p.read_event("device", until.left());
    if (!e) return false;
    if ((*e)["status"].value("open", false)) return true;
  }
  return false;
}

}  // namespace testsupport
