#include "pluginclient/registry.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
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

}  // namespace

dsp::Result<std::size_t> register_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return dsp::Error{fmt::format("Cannot read {}: {}", path, std::strerror(errno))};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return dsp::Error{fmt::format("Cannot read {}: {}", path, std::strerror(errno))};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    return dsp::Error{fmt::format("{} is not valid JSON: {}", path, e.what())};
  }
  std::size_t n = 0;
  std::lock_guard lk(reg().mu);
  if (doc.is_object()) {
    if (auto it = doc.find("plugins"); it != doc.end() && it->is_array()) {
      for (auto& p : *it) {
        if (!p.is_object()) continue;
        reg().plugins.push_back(p);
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
