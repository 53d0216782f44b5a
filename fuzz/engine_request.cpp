// Request framing and dispatch of the engine: every input line that is not
// blank gets exactly one reply, a blank one none, and none crashes the engine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "engine/control/control.h"
#include "engine/control/serve.h"
#include "engine/protocol/protocol.h"

namespace {

struct Harness {
  char* buf = nullptr;
  size_t size = 0;
  size_t seen = 0;
  std::shared_ptr<engine::protocol::Out> out = std::make_shared<engine::protocol::Out>();
  std::unique_ptr<engine::control::Engine> engine;

  Harness() {
    out->stream = open_memstream(&buf, &size);
    engine::Args args;
    args.no_audio = true;
    engine = engine::serve::start(args, {}, "/nonexistent-factory", out);
    engine->exit_process = [](int) {};  // "shutdown" must not end the fuzzer
  }

  // Lets jobs and control messages finish, then counts reply lines written.
  int settle_and_count_replies() {
    for (;;) {
      engine->step(engine::control::Clock::now());
      if (engine->jobs_in_flight() == 0 && !engine->render_running() && !engine->messages_pending()) break;
    }
    std::fflush(out->stream);
    int replies = 0;
    std::string_view all(buf, size);
    for (size_t pos = seen; pos < all.size();) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string_view::npos) std::abort();  // a line must end whole
      auto line = nlohmann::json::parse(all.substr(pos, nl - pos));  // and be JSON
      if (line.contains("ok")) ++replies;
      pos = nl + 1;
    }
    seen = size;
    return replies;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  h->settle_and_count_replies();  // start-up lines
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    h->engine->handle_line(line);
    const int expected = dsp::json_clean::trim(line).empty() ? 0 : 1;
    if (h->settle_and_count_replies() != expected) std::abort();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
