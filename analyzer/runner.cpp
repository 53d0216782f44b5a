/*
 * Serves a stream of request lines: each job runs on its own detached thread, and the answers go
 * out through a shared sink, in whatever order the jobs finish. The serve loop parses a line,
 * start_job enters the id with a cancel flag in the shared table, and job_thread waits for a slot
 * in one of two pools, runs the handler and answers. A cancel request only sets the flag and wakes
 * the pools; the job still answers under its own id. Shutdown and end of input both cancel the
 * remaining jobs and wait a bounded time for them. The end holds the standard stream pieces: a
 * sink writing whole lines, a line reader and the process exit.
 */
#include "analyzer/runner.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <unistd.h>

#include "analyzer/analyze.h"
#include "analyzer/fingerprint.h"
#include "analyzer/separate.h"
#include "analyzer/sing.h"
#include "analyzer/syllables.h"
#include "analyzer/transcribe.h"
#include "analyzer/tts.h"
#include "analyzer/wav.h"
#include "base/json_clean.h"

namespace analyzer::runner {

using protocol::Response;

const char* kind_name(const Job& job) {
  // Indexed by the position of the alternative in Job, so the order must match the cases in
  // Real::run; index 1, for example, is "separate" in both.
  static constexpr const char* names[] = {"analyze", "separate", "transcribe", "fingerprint",
                                          "tts",     "sing",     "syllables",  "extract"};
  return names[job.index()];
}

// ---- handler ----------------------------------------------------------------

std::vector<std::string> Real::devices() { return separate::devices(); }

namespace {

// Turns a typed result into JSON and dumps it once just to test it, discarding the text. The
// strict handler throws on invalid UTF-8, which becomes a job error here; left until Shared::send,
// an encoding failure would reach only stderr.
template <class R>
JobResult<nlohmann::json> encoded(const char* kind, JobResult<R> r) {
  if (!r) return JobResult<nlohmann::json>::fail(r.error());
  nlohmann::json data = protocol::to_json(*r);
  try {
    (void)data.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return JobResult<nlohmann::json>::fail(
        JobError::failed(fmt::format("Internal error in {}: result could not be encoded ({})", kind, e.what())));
  }
  return data;
}

}  // namespace

JobResult<nlohmann::json> Real::run(Job job, const JobCtx& ctx) {
  const char* kind = kind_name(job);
  switch (job.index()) {
    case 0: return encoded(kind, analyze::run(std::get<protocol::AnalyzeArgs>(std::move(job)), ctx));
    case 1: return encoded(kind, separate::run(std::get<protocol::SeparateArgs>(std::move(job)), ctx));
    case 2: return encoded(kind, transcribe::run(std::get<protocol::TranscribeArgs>(std::move(job)), ctx));
    case 3: return encoded(kind, fingerprint::run(std::get<protocol::FingerprintArgs>(std::move(job)), ctx));
    case 4: return encoded(kind, tts::run(std::get<protocol::TtsArgs>(std::move(job)), ctx));
    case 5: return encoded(kind, sing::run(std::get<protocol::SingArgs>(std::move(job)), ctx));
    case 6: return encoded(kind, syllables::run(std::get<protocol::SyllablesArgs>(std::move(job)), ctx));
    // Takes the last alternative, index 7. A case that names the wrong type would make std::get
    // throw.
    default: return encoded(kind, wav::extract(std::get<protocol::ExtractArgs>(std::move(job)), ctx));
  }
}

// ---- slots --------------------------------------------------------------------

bool Slots::acquire(const std::atomic<bool>& cancel) {
  std::unique_lock lock(mu_);
  while (used_ >= max_) {
    if (cancel.load(std::memory_order_relaxed)) return false;
    // wake_all normally ends this wait early. The 25 ms limit covers a flag set without a wake, as
    // cancel_all_and_wait does.
    cv_.wait_for(lock, std::chrono::milliseconds(25));
  }
  // A slot may be free although the job is already cancelled. False means no slot was taken, so
  // the caller must not release one.
  if (cancel.load(std::memory_order_relaxed)) return false;
  ++used_;
  return true;
}

void Slots::release() {
  {
    std::lock_guard lock(mu_);
    // The count is unsigned: going below zero would wrap to a huge value and block every later
    // acquire.
    if (used_ > 0) --used_;
  }
  cv_.notify_all();
}

// The cancel flag is set outside this mutex. Taking the lock once means that a waiter which has
// just read the flag as false is already waiting when the notify comes, so the wake is not lost.
void Slots::wake_all() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

unsigned Slots::in_use() {
  std::lock_guard lock(mu_);
  return used_;
}

// ---- shared state -------------------------------------------------------------

void Shared::send(const Response& r) {
  auto line = protocol::encode(r);
  if (!line) {
    std::cerr << fmt::format("analyzer: could not encode a protocol line: {}\n", line.error()) << std::flush;
    return;
  }
  (*sink)(*line);
}

void Shared::emit(const protocol::Event& e) {
  auto line = protocol::encode(e);
  if (!line) {
    std::cerr << fmt::format("analyzer: could not encode a protocol line: {}\n", line.error()) << std::flush;
    return;
  }
  (*sink)(*line);
}

// Hello requests have no entry in the job table, so their counter is checked as well.
bool Shared::idle() {
  std::lock_guard lock(jobs_mu);
  return jobs.empty() && hellos.load() == 0;
}

void Shared::cancel_all_and_wait() {
  {
    std::lock_guard lock(jobs_mu);
    for (auto& [id, flag] : jobs) flag->store(true, std::memory_order_relaxed);
  }
  // Polls every 10 ms for at most 1.5 s. A handler that ignores its flag is left running; its
  // thread holds its own reference to the shared state.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (!idle() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- threads ------------------------------------------------------------------

namespace {

// Carries name and body through the single pointer that pthread_create passes on. The new thread
// owns it once creation succeeds; until then spawn_detached does.
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The system keeps 15 bytes of a thread name; logs keep the whole name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

// Returns nothing on success, else the system's error text. A stack size of 0 keeps the default.
// The pthread calls return their error code, so errno is not consulted.
std::optional<std::string> spawn_detached(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return std::string(std::strerror(rc));
  int rc = stack_bytes ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
  if (!rc) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc) {
    pthread_attr_destroy(&attr);
    return std::string(std::strerror(rc));
  }
  auto* start = new ThreadStart{name, std::move(body)};
  pthread_t th;
  rc = pthread_create(&th, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc) {
    // No thread exists to take ownership, so the start record is freed here.
    delete start;
    return std::string(std::strerror(rc));
  }
  return std::nullopt;
}

// Rethrows to find out the type, so the pointer must not be null; callers pass the current
// exception from inside a catch block.
std::string panic_message(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown panic";
  }
}

// ---- jobs ---------------------------------------------------------------------

namespace {

// 16 * 1048576 = 16777216 bytes, or 16 MiB.
constexpr size_t kJobStack = 16u << 20;

void job_thread(const std::shared_ptr<Shared>& shared, uint64_t id, Job job, CancelFlag flag) {
  // Read before the job is moved into the handler, since the messages below still need it.
  const std::string kind = kind_name(job);
  // Index 1 is separation, which has its own pool, so separations and other jobs do not take each
  // other's slots.
  Slots& pool = job.index() == 1 ? shared->separation : shared->general;
  Response answer;
  if (!pool.acquire(*flag)) {
    answer = Response::cancelled_job(id);
  } else {
    JobCtx ctx;
    ctx.id = id;
    ctx.cancel = flag;
    ctx.emit = std::make_shared<const std::function<void(const protocol::Event&)>>(
        [shared](const protocol::Event& e) { shared->emit(e); });
    // Stays empty only if the handler threw. The exception must be caught here, because one that
    // escapes a thread ends the process.
    std::optional<JobResult<nlohmann::json>> outcome;
    std::string panic;
    try {
      outcome.emplace(shared->handler->run(std::move(job), ctx));
    } catch (...) {
      panic = panic_message(std::current_exception());
      std::cerr << fmt::format("analyzer: job {}-{} failed unexpectedly: {}\n", kind, id, panic) << std::flush;
    }
    // Reached after a return and after an exception alike, so the slot is given back in both
    // cases.
    pool.release();
    if (!outcome) {
      answer = Response::failure(id, fmt::format("Internal error in {}: {}", kind, panic));
    } else if (outcome->ok()) {
      // The outcome decides, not the flag: a job that finishes despite a late cancel is still
      // answered as a success.
      answer = Response::success(id, std::move(outcome->value()));
    } else if (outcome->error().is_cancelled()) {
      answer = Response::cancelled_job(id);
    } else {
      answer = Response::failure(id, outcome->error().message);
    }
  }
  {
    // The id is freed before the answer goes out, so a client that reuses it on reading the answer
    // is not told that it is already running.
    std::lock_guard lock(shared->jobs_mu);
    shared->jobs.erase(id);
  }
  shared->send(answer);
}

}  // namespace

void start_job(const std::shared_ptr<Shared>& shared, uint64_t id, Job job) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool running;
  {
    std::lock_guard lock(shared->jobs_mu);
    // emplace leaves an existing entry alone, so a duplicate id cannot replace the running job's
    // flag. Registering before the thread starts lets a cancel find the job at once.
    running = !shared->jobs.emplace(id, flag).second;
  }
  // Answered outside the table's lock: no runner lock is held while a line
  // is written.
  if (running) {
    shared->send(Response::failure(id, fmt::format("Job id {} is already running", id)));
    return;
  }
  // Built before the job is moved into the lambda; a separation with id 12 gives "separate-12".
  std::string name = fmt::format("{}-{}", kind_name(job), id);
  auto err = spawn_detached(name, kJobStack, [shared, id, flag, job = std::move(job)]() mutable {
    job_thread(shared, id, std::move(job), flag);
  });
  if (err) {
    {
      std::lock_guard lock(shared->jobs_mu);
      shared->jobs.erase(id);
    }
    shared->send(Response::failure(id, fmt::format("Cannot start the job: {}", *err)));
  }
}

// ---- request loop -------------------------------------------------------------

namespace {

void answer_hello(const std::shared_ptr<Shared>& shared, uint64_t id) {
  // Counted before the thread exists and uncounted after its answer is sent, so a shutdown waits
  // for the answer too.
  shared->hellos.fetch_add(1);
  auto err = spawn_detached("hello", 0, [shared, id] {
    Response r;
    try {
      protocol::HelloResult hello;
      hello.devices = shared->handler->devices();
      r = Response::success(id, protocol::to_json(hello));
    } catch (...) {
      r = Response::failure(id, fmt::format("Internal error in hello: {}", panic_message(std::current_exception())));
    }
    shared->send(r);
    shared->hellos.fetch_sub(1);
  });
  if (err) {
    shared->hellos.fetch_sub(1);
    shared->send(Response::failure(id, fmt::format("Cannot answer hello: {}", *err)));
  }
}

// Success means that the flag was set, not that the job has stopped. The flag is copied out under
// the lock as a shared pointer, so it stays valid if the job ends meanwhile.
void cancel(const std::shared_ptr<Shared>& shared, uint64_t id, uint64_t target) {
  CancelFlag flag;
  {
    std::lock_guard lock(shared->jobs_mu);
    auto it = shared->jobs.find(target);
    if (it != shared->jobs.end()) flag = it->second;
  }
  if (!flag) {
    shared->send(Response::failure(id, "No such job"));
    return;
  }
  flag->store(true, std::memory_order_relaxed);
  shared->general.wake_all();
  shared->separation.wake_all();
  shared->send(Response::success(id, nullptr));
}

template <class T>
Job as_job(T&& args) {
  return Job(std::forward<T>(args));
}

}  // namespace

Ending serve(const std::shared_ptr<Shared>& shared, const LineSource& next_line) {
  std::string raw;
  while (next_line(raw)) {
    // One line that is not text costs only its own answer: jobs and later
    // lines go on. The bad bytes are mostly inside a string (a path), so the
    // id can often still be read, and the application is waiting on it.
    if (auto fault = dsp::json_clean::utf8_fault(raw)) {
      shared->send(Response::failure(protocol::salvage_id(dsp::json_clean::trim(raw)), "Bad request: " + *fault));
      continue;
    }
    std::string_view line = dsp::json_clean::trim(raw);
    if (line.empty()) continue;
    auto req = protocol::read_request(line);
    if (!req) {
      shared->send(Response::failure(protocol::salvage_id(line), "Bad request: " + req.error()));
      continue;
    }
    uint64_t id = req->id;
    // A return inside the visitor would leave only the lambda, so the loop is told through this
    // variable.
    bool shutdown = false;
    std::visit(
        [&](auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, protocol::Hello>) {
            answer_hello(shared, id);
          } else if constexpr (std::is_same_v<T, protocol::CancelArgs>) {
            cancel(shared, id, cmd.target);
          } else if constexpr (std::is_same_v<T, protocol::Shutdown>) {
            shutdown = true;
          } else {
            start_job(shared, id, as_job(std::move(cmd)));
          }
        },
        req->cmd);
    if (shutdown) {
      // The shutdown answer follows the wait, so jobs that stop in time have left the table by
      // then.
      shared->cancel_all_and_wait();
      shared->send(Response::success(id, nullptr));
      return Ending::Shutdown;
    }
  }
  shared->cancel_all_and_wait();
  return Ending::EndOfInput;
}

// ---- standard streams ---------------------------------------------------------

namespace {

// Timed so that end_process can give up waiting for it.
std::timed_mutex& stdout_mutex() {
  static std::timed_mutex mu;
  return mu;
}

// write may accept only part: if 4 of 10 bytes go out, the loop continues with the other 6.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or failing reader loses the line; serving goes on
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Sink stdout_sink() {
  return std::make_shared<const std::function<void(std::string_view)>>([](std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf += '\n';
    // The line and its line feed go out under one lock, so lines from different threads do not
    // mix.
    std::lock_guard lock(stdout_mutex());
    write_all(STDOUT_FILENO, buf);
  });
}

void end_process(int status) {
  // Held until the end: no other thread can start a line that would be cut.
  // A writer stuck on a reader that stopped reading must not keep the
  // process alive, so the wait is bounded.
  (void)stdout_mutex().try_lock_for(std::chrono::seconds(2));
  std::fflush(stderr);
  // Skips static destructors and exit handlers, which detached threads still running could collide
  // with.
  std::_Exit(status);
}

// The state sits behind shared pointers, so copies of the returned reader continue the same
// buffer. With "cd" buffered and no line feed, the scan mark becomes 2; after "ef\n" arrives the
// search starts there and yields "cdef".
LineSource fd_lines(int fd) {
  auto buf = std::make_shared<std::string>();
  auto done = std::make_shared<bool>(false);
  // How much of `buf` is known to hold no line feed: a long line arriving in
  // pieces is scanned once.
  auto scanned = std::make_shared<size_t>(0);
  return [fd, buf, done, scanned](std::string& line) -> bool {
    for (;;) {
      size_t lf = buf->find('\n', *scanned);
      *scanned = lf == std::string::npos ? buf->size() : 0;
      if (lf != std::string::npos || *done) {
        if (lf == std::string::npos) {
          if (buf->empty()) return false;
          // Input that ends without a line feed still yields its last piece; the next call finds
          // the buffer empty and returns false.
          line = std::move(*buf);
          buf->clear();
          *scanned = 0;
        } else {
          line.assign(*buf, 0, lf);
          buf->erase(0, lf + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read error ends the input like its end, without a partial line.
        if (n < 0) {
          buf->clear();
          *scanned = 0;
        }
        *done = true;
        continue;
      }
      buf->append(chunk, static_cast<size_t>(n));
    }
  };
}

}  // namespace analyzer::runner
