#pragma once
// Collects the lines an in-process protocol writer produces: the writer's
// stream is the write end of a pipe, a reader thread splits it into lines.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class LineCapture {
 public:
  LineCapture() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    stream = fdopen(fds_[1], "w");
    reader_ = std::thread([this] {
      char buf[65536];
      std::string partial;
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        partial.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial.find('\n')) != std::string::npos) {
          lines_.push_back(partial.substr(0, pos));
          partial.erase(0, pos + 1);
        }
        cv_.notify_all();
      }
    });
  }
  ~LineCapture() {
    std::fclose(stream);
    reader_.join();
    close(fds_[0]);
  }

  // Next line, or nothing within the timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !lines_.empty(); })) return std::nullopt;
    std::string s = std::move(lines_.front());
    lines_.pop_front();
    return s;
  }

  std::FILE* stream = nullptr;

 private:
  int fds_[2];
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};
