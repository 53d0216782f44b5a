#pragma once
// Runs the command-line audio tools (sox, lame, flac, oggenc) that make test
// fixtures on the fly.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dsptest {

// Single-quotes a word for /bin/sh.
inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command with its output silenced; true on exit status 0.
inline bool sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

// Runs a shell command and returns its standard output.
inline std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace dsptest
