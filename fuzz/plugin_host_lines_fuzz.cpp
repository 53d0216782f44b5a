// Lines from the plug-in host into the line handler: no crash, and every
// pending request is completed exactly once, whatever the host writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pluginclient/manager.h"

namespace {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;

constexpr int kRequests = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  auto conn = std::make_shared<mgr::Conn>(1, 1, fds[1]);
  std::shared_ptr<mgr::Inst> insts[2];
  for (int i = 0; i < 2; ++i) {
    insts[i] = std::make_shared<mgr::Inst>("k", "clap:x", "X", conn, i + 1, shm::Channel::in_process(), i == 0);
    conn->instances[i + 1] = insts[i];
  }
  int calls[kRequests + 1] = {};
  for (int r = 1; r <= kRequests; ++r) {
    conn->send_async("load", nlohmann::json::object(), [&calls, r](mgr::Reply) { ++calls[r]; });
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    conn->handle_line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  conn->fail_pending("The plugin host stopped");
  for (int r = 1; r <= kRequests; ++r) {
    if (calls[r] != 1) std::abort();
  }
  mgr::drain_events();
  conn->alive = false;  // the instances end without an "unload"
  ::close(fds[0]);
  return 0;
}
