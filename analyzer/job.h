#pragma once
// What a job module gets from the runner for its whole run: its id, its
// cancel flag and a way to report progress and log lines.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "analyzer/result.h"

namespace analyzer {

namespace protocol {
struct Event;
}

// The failure of a job run: cancelled, or failed with one complete sentence.
struct JobError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  static JobError cancelled() { return {Kind::Cancelled, {}}; }
  static JobError failed(std::string sentence) { return {Kind::Failed, std::move(sentence)}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool operator==(const JobError&) const = default;
};

template <class T>
using JobResult = Result<T, JobError>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using EventEmitter = std::shared_ptr<const std::function<void(const protocol::Event&)>>;

struct JobCtx {
  uint64_t id = 0;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  EventEmitter emit;  // may be empty (tests, helpers run outside a job)

  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
  // level is "info" or "warn".
  void log(std::string_view level, std::string_view message) const;
  // fraction 0..1, or -1 when the amount of work cannot be told.
  void progress(std::string_view stage, float fraction) const;
};

}  // namespace analyzer
