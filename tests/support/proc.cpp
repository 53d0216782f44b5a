/*
 * Runs a child program on three pipes and turns its output into lines a test can wait for. Two
 * threads run pump, which fills lines_ and err_ under mu_ and signals cv_; the waiting methods
 * sleep on that condition. JSON readers take lines in arrival order and put those they were not
 * asked for into kept_events_, where read_event looks first. That list, the input descriptor and
 * the exit state are not locked, so one thread should drive a Proc. Public timeouts are scaled
 * once, and the private next_line and next_json take them as given.
 */
#include "support/proc.h"

#include "support/time_scale.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

std::string bin_path(const std::string& name) { return std::string(ZELVO_BIN_DIR) + "/" + name; }

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the template must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void close_inherited_fds() {
  // Where the kernel refuses close_range, the loop below closes descriptors one by one, up to the
  // process limit but never past 65536, so a huge or unknown limit does not stall the child.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) ::close(fd);
}

Proc::Proc(const std::string& exe, std::vector<std::string> args, ProcOptions opts) {
  // A test must never die of SIGPIPE when the child stops reading.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these pipe ends out of other programs the test starts. A stray copy of the
  // input's write end would keep this child from ever seeing end of input. dup2 clears the flag on
  // the copies at 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close_inherited_fds();
    for (auto& [k, v] : opts.env_set) setenv(k.c_str(), v.c_str(), 1);
    for (auto& k : opts.env_unset) unsetenv(k.c_str());
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the test.
    // 126 reports a bad working directory, 127 a failed exec.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, pump would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  out_thread_ = std::thread([this, fd = out[0]] { pump(fd, true); });
  err_thread_ = std::thread([this, fd = err[0]] { pump(fd, false); });
}

Proc::~Proc() {
  // End of input asks the child to finish by itself; only after the wait fails is it killed and
  // reaped. The hold on standard output is lifted before the joins, since pump could otherwise
  // sleep on until it expires.
  close_stdin();
  if (!wait_exit(2000ms)) {
    kill_now(SIGKILL);
    wait_exit(5000ms);
  }
  hold_stdout(0ms);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Proc::pump(int fd, bool is_stdout) {
  char buf[65536];
  for (;;) {
    if (is_stdout) {
      // The time is read again after each wake, so hold_stdout can lengthen or end a hold under
      // way. A read that has already begun still delivers its chunk.
      std::unique_lock lk(mu_);
      while (std::chrono::steady_clock::now() < stdout_held_until_) cv_.wait_until(lk, stdout_held_until_);
    }
    // Reading happens without the lock, so a silent child does not block the methods that need
    // mu_.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    if (n <= 0) {
      if (is_stdout) {
        // A last line without a line feed is still delivered once the stream ends.
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        partial_.clear();
        out_closed_ = true;
      } else {
        err_closed_ = true;
      }
      cv_.notify_all();
      break;
    }
    if (!is_stdout) {
      err_.append(buf, static_cast<size_t>(n));
    } else {
      partial_.append(buf, static_cast<size_t>(n));
      size_t pos;
      // A chunk may end in mid-line: "ab\ncd" queues "ab" and leaves "cd" in partial_ for the next
      // read.
      while ((pos = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, pos));
        partial_.erase(0, pos + 1);
      }
    }
    cv_.notify_all();
  }
  close(fd);
}

bool Proc::write_raw(std::string_view bytes) {
  // A pipe may take only part of the bytes, so the rest is tried again. With SIGPIPE ignored, a
  // child that closed its input shows up as a failed write and false. A full pipe blocks here
  // without a timeout.
  while (!bytes.empty()) {
    if (in_fd_ < 0) return false;
    ssize_t n = write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Proc::send(const nlohmann::json& request) { return write_line(request.dump()); }

bool Proc::write_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  return write_raw(s);
}

void Proc::hold_stdout(Ms d) {
  std::lock_guard lk(mu_);
  stdout_held_until_ = std::chrono::steady_clock::now() + d;
  cv_.notify_all();
}

void Proc::close_stdin() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

std::optional<std::string> Proc::read_line(Ms timeout) { return next_line(scaled(timeout)); }

std::optional<nlohmann::json> Proc::read_json(Ms timeout) { return next_json(scaled(timeout)); }

std::optional<std::string> Proc::next_line(Ms timeout) {
  std::unique_lock lk(mu_);
  // Lines queued before the stream closed are still handed out; nothing is returned only on
  // timeout or when the stream has ended and the queue is empty.
  if (!cv_.wait_for(lk, timeout, [&] { return !lines_.empty() || out_closed_; })) return std::nullopt;
  if (lines_.empty()) return std::nullopt;
  std::string s = std::move(lines_.front());
  lines_.pop_front();
  return s;
}

std::optional<nlohmann::json> Proc::next_json(Ms timeout) {
  auto line = next_line(timeout);
  if (!line) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value. The line is consumed either
  // way.
  auto v = nlohmann::json::parse(*line, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> Proc::read_reply(const nlohmann::json& id, Ms timeout) {
  // One deadline covers the whole search, so unrelated lines do not extend it: if they use up 3 of
  // 5 seconds, the next read gets 2.
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto v = next_json(left);
    if (!v) return std::nullopt;
    if (v->is_object() && v->contains("ok") && v->contains("id") && (*v)["id"] == id) return v;
    kept_events_.push_back(std::move(*v));
  }
}

std::optional<nlohmann::json> Proc::read_event(const std::string& name, Ms timeout) {
  for (size_t i = 0; i < kept_events_.size(); ++i) {
    auto& e = kept_events_[i];
    if (e.is_object() && e.value("event", "") == name) {
      // The value is moved out before the erase, which invalidates the reference e.
      auto v = std::move(e);
      kept_events_.erase(kept_events_.begin() + static_cast<long>(i));
      return v;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto v = next_json(left);
    if (!v) return std::nullopt;
    if (v->is_object() && v->value("event", "") == name) return v;
    kept_events_.push_back(std::move(*v));
  }
}

std::optional<nlohmann::json> Proc::read_final_recorded(Ms timeout) {
  for (;;) {
    // Each round gets the full timeout again. Events that are not final are dropped, and one
    // without a "final" key counts as not final.
    auto e = read_event("recorded", timeout);
    if (!e || (*e)["final"] == true) return e;
  }
}

std::optional<nlohmann::json> Proc::request(nlohmann::json req, Ms timeout) {
  // Without an id the request waits for a reply whose id is null.
  nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json();
  if (!send(req)) return std::nullopt;
  return read_reply(id, timeout);
}

const nlohmann::json& JobRun::answer() const { return answer_line.front(); }

std::optional<JobRun> Proc::job(const nlohmann::json& req, Ms timeout) {
  // at() throws on a missing id before anything is sent.
  const nlohmann::json id = req.at("id");
  if (!send(req)) return std::nullopt;
  JobRun run;
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto v = next_json(left);
    if (!v) return std::nullopt;
    // Lines without an id count as this job's, so log events land in run.events; a line with
    // another id is set aside.
    const bool ours = v->is_object() && (!v->contains("id") || (*v)["id"] == id);
    if (ours && v->contains("ok")) {
      run.answer_line.push_back(std::move(*v));
      return run;
    }
    if (ours && v->contains("event")) {
      run.events.push_back(std::move(*v));
    } else {
      kept_events_.push_back(std::move(*v));
    }
  }
}

std::vector<std::string> Proc::drain(Ms quiet) {
  std::vector<std::string> out;
  while (auto l = next_line(quiet)) out.push_back(std::move(*l));
  return out;
}

std::string Proc::stderr_text() {
  std::lock_guard lk(mu_);
  return err_;
}

bool Proc::wait_stderr(std::string_view needle, Ms timeout) {
  std::unique_lock lk(mu_);
  // The whole text is searched each time, so output from before the call counts and a needle split
  // over two reads is found.
  return cv_.wait_for(lk, scaled(timeout), [&] { return err_.find(needle) != std::string::npos; });
}

bool Proc::wait_stdout_closed(Ms timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, scaled(timeout), [&] { return out_closed_; });
}

bool Proc::wait_stderr_closed(Ms timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, scaled(timeout), [&] { return err_closed_; });
}

std::optional<int> Proc::wait_exit(Ms timeout) {
  // A child can be reaped only once, so the code is kept for later calls.
  if (exited_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by SIGKILL gives 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Proc::kill_now(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (!exited_ && pid_ > 0) ::kill(pid_, sig);
}

Finished run_to_exit(const std::string& exe, std::vector<std::string> args, ProcOptions opts, Ms timeout) {
  Proc p(exe, std::move(args), std::move(opts));
  p.close_stdin();
  auto status = p.wait_exit(timeout);
  // Exit does not mean the readers have caught up. Waiting for both streams to close first lets
  // the loop below take every line with a zero timeout.
  p.wait_stdout_closed(5000ms);
  p.wait_stderr_closed(5000ms);
  std::string out;
  while (auto l = p.read_line(0ms)) out += *l + "\n";
  return {status.value_or(-1), out, p.stderr_text()};
}

}  // namespace testsupport
