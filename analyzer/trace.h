#pragma once
// Diagnostic traces of the analysis routines: switched on by an environment
// variable, written to standard error one whole line per write so that
// lines of jobs running at once never interleave.

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace analyzer::trace {

inline bool on(const char* variable) { return std::getenv(variable) != nullptr; }

// `line` ends with its own line feed.
inline void write_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(2, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace analyzer::trace
