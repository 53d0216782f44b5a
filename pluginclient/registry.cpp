#include "pluginclient/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pluginclient::registry {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<nlohmann::json> plugins;
};

Registry& reg() {
  static Registry* r = new Registry();
  return *r;
}

// The whole file, or the system's reason why it cannot be read (a folder
// opens but does not read).
dsp::Result<std::string> read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return dsp::Error{std::strerror(errno)};
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return dsp::Error{why};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

dsp::Result<std::size_t> register_file(const std::string& path) {
  auto text = read_all(path);
  if (!text) return dsp::Error{fmt::format("Cannot read {}: {}", path, text.error())};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return dsp::Error{fmt::format("{} is not valid JSON: {}", path, e.what())};
  }
  std::size_t n = 0;
  std::lock_guard lk(reg().mu);
  if (doc.is_object()) {
    if (auto it = doc.find("plugins"); it != doc.end() && it->is_array()) {
      for (auto& p : *it) {
        if (!p.is_object()) continue;
        reg().plugins.push_back(std::move(p));
        ++n;
      }
    }
  }
  return n;
}

std::size_t count() {
  std::lock_guard lk(reg().mu);
  return reg().plugins.size();
}

}  // namespace pluginclient::registry
