#pragma once
// Runs a program whose standard output goes to a reader that has already
// ended, so that every write it makes fails: what a desktop application
// that stopped reading but still feeds the program leaves behind.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Runs `command` (shell text) with `lines` (no single quotes in them) on its
// standard input, sent once the reader is gone, then ends its input. Returns
// its standard error followed by "status N\n", N being its exit status as
// the shell reports it (141 when SIGPIPE killed it). The program starts with
// SIGPIPE at its default action: it must not merely inherit an ignored signal.
inline std::string run_with_closed_reader(const std::string& command, const std::vector<std::string>& lines) {
  std::string feed = "sleep 0.5; printf '%s\\n'";
  for (const auto& l : lines) feed += " '" + l + "'";
  const std::string script =
      "{ " + feed + "; sleep 0.5; } | { " + command + "; echo \"status $?\" >&2; } | true";
  setenv("ZELVO_SCRIPT", script.c_str(), 1);
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  std::string out;
  if (FILE* f = popen("bash -c \"$ZELVO_SCRIPT\" 2>&1", "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  std::signal(SIGPIPE, previous);
  unsetenv("ZELVO_SCRIPT");
  return out;
}

}  // namespace testsupport
