#pragma once
// The job runner: the request loop, one named thread per job inside two
// slot pools, cancellation, shutdown and the one output sink.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::runner {

using Job = std::variant<protocol::AnalyzeArgs, protocol::SeparateArgs, protocol::TranscribeArgs,
                         protocol::FingerprintArgs, protocol::TtsArgs, protocol::SingArgs, protocol::SyllablesArgs,
                         protocol::ExtractArgs>;

// "analyze", "separate", … as used in thread names and failure texts.
const char* kind_name(const Job& job);

// Takes one finished protocol line (without its line feed).
using Sink = std::shared_ptr<const std::function<void(std::string_view)>>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::vector<std::string> devices() = 0;
  // The answer's "data", or the job's failure.
  virtual JobResult<nlohmann::json> run(Job job, const JobCtx& ctx) = 0;
};

// Calls the job module of each kind and encodes its record.
class Real final : public Handler {
 public:
  std::vector<std::string> devices() override;
  JobResult<nlohmann::json> run(Job job, const JobCtx& ctx) override;
};

class Slots {
 public:
  explicit Slots(unsigned max) : max_(max) {}
  // Waits for a free slot, looking at the flag every 25 ms. False (and no
  // slot taken) when the flag was found set.
  bool acquire(const std::atomic<bool>& cancel);
  void release();
  void wake_all();
  unsigned in_use();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned max_;
  unsigned used_ = 0;
};

struct Shared {
  Shared(Sink sink, std::shared_ptr<Handler> handler) : sink(std::move(sink)), handler(std::move(handler)) {}

  Sink sink;
  std::shared_ptr<Handler> handler;
  std::mutex jobs_mu;
  std::map<uint64_t, CancelFlag> jobs;
  Slots general{2};
  Slots separation{1};
  std::atomic<unsigned> hellos{0};

  void send(const protocol::Response& r);
  void emit(const protocol::Event& e);
  // Sets every cancel flag, then waits (10 ms polls) at most 1.5 s for the
  // job table to empty and every hello to be answered.
  void cancel_all_and_wait();
  bool idle();
};

// Reads one line, as bytes that may not be UTF-8: false at the end of input
// or a read error.
using LineSource = std::function<bool(std::string& line)>;

enum class Ending { Shutdown, EndOfInput };

// Reads and answers requests until "shutdown" (answered, after the wait) or
// the end of input (after the wait; nothing is answered).
Ending serve(const std::shared_ptr<Shared>& shared, const LineSource& next_line);

void start_job(const std::shared_ptr<Shared>& shared, uint64_t id, Job job);

// Standard output, one whole line per write under a private lock.
Sink stdout_sink();
// Waits (at most 2 s) until no line is being written to standard output,
// then ends the process with `status` without running exit handlers.
[[noreturn]] void end_process(int status);

std::string panic_message(const std::exception_ptr& p);

// Lines of a file descriptor: the line feed and one carriage return before
// it are cut; a read error ends the input.
LineSource fd_lines(int fd);

// Starts a detached thread named `name` (cut to 15 bytes for the system)
// with the given stack size (0: the default). The error is the system's text.
std::optional<std::string> spawn_detached(const std::string& name, size_t stack_bytes, std::function<void()> body);

}  // namespace analyzer::runner
