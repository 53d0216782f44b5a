// Scan-cache files into the plug-in registry: every input is read to the end
// without a crash, and every record of a list is either registered or skipped
// with a message.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pluginclient/registry.h"

namespace {

namespace reg = pluginclient::registry;
using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// The file reader, through an in-memory file.
void register_as_file(const uint8_t* data, size_t size) {
  int fd = memfd_create("scan", MFD_CLOEXEC);
  if (fd < 0) return;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    auto n = reg::register_file("/proc/self/fd/" + std::to_string(fd));
    if (!n) check(!n.error().empty());
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  register_as_file(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  const json* list = &doc;
  if (doc.is_object()) {
    auto it = doc.find("plugins");
    if (it == doc.end()) return 0;
    list = &*it;
  }
  auto done = reg::register_json(*list);
  if (list->is_array()) {
    check(done.count + done.messages.size() == list->size());
    for (const auto& m : done.messages) check(!m.empty());
  } else {
    check(done.count == 0 && done.messages.size() == 1);
  }
  return 0;
}
