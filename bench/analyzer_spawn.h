#pragma once
// A tiny driver for the analyzer program over its standard streams, for the
// timed benchmark tools (which build without the test helpers).

#include <cstdio>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace analyzer_bench {

class Analyzer {
 public:
  Analyzer() {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string exe = std::string(ZELVO_BIN_DIR) + "/zelvo-studio-analyzer";
      execl(exe.c_str(), exe.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Analyzer() {
    if (to_) fclose(to_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_) fclose(from_);
  }
  void send(const std::string& line, bool flush = true) {
    fputs(line.c_str(), to_);
    fputc('\n', to_);
    if (flush) fflush(to_);
  }
  void flush() { fflush(to_); }
  // Ends the analyzer's input, waits for it and returns its peak resident
  // memory in MB.
  double close_and_peak_mb() {
    if (to_) fclose(to_);
    to_ = nullptr;
    rusage u{};
    if (pid_ > 0) wait4(pid_, nullptr, 0, &u);
    pid_ = -1;
    return static_cast<double>(u.ru_maxrss) / 1024.0;
  }
  // Next output line, without its line feed; empty at the end.
  std::string line() {
    std::string s;
    for (int c; (c = fgetc(from_)) != EOF && c != '\n';) s += static_cast<char>(c);
    return s;
  }
  // Reads lines until one is the answer of `id`.
  std::string answer(unsigned long id) {
    std::string prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    for (;;) {
      std::string s = line();
      if (s.empty() || s.rfind(prefix, 0) == 0) return s;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace analyzer_bench
