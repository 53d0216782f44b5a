// Watch messages from telemetry clients into the Watcher: any text is taken
// or refused without a crash, a refused one changes nothing, and the watches
// stay within their bounds (four distinct keys of 1 to 200 bytes, four taps,
// the enabled flag set exactly while a slot is watched).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/meters.h"

namespace {

#define CHECK(x)            \
  do {                      \
    if (!(x)) std::abort(); \
  } while (0)

struct WatchHarness {
  std::unique_ptr<engine::meters::MeterShared> meters = std::make_unique<engine::meters::MeterShared>();
  engine::meters::Watcher watcher;
  std::vector<std::pair<std::uint32_t, std::string>> effects = {
      {0, "a/1"}, {1, "b/1"}, {2, "c/1"}, {3, "d/1"}, {4, "e/1"}, {4095, "z/z"}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static WatchHarness h;
  if (size == 0) return 0;
  // The first byte picks one of a few clients and the sample rate.
  const std::string client = "127.0.0.1:" + std::to_string(data[0] & 3);
  const std::uint32_t rate = (data[0] & 4) ? 44100 : 48000;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto before = h.watcher.wanted();
  if (!h.watcher.on_message(client, text)) CHECK(h.watcher.wanted() == before);
  const auto wanted = h.watcher.wanted();
  CHECK(wanted.size() <= 4);
  CHECK(std::is_sorted(wanted.begin(), wanted.end()));
  CHECK(std::adjacent_find(wanted.begin(), wanted.end()) == wanted.end());
  for (const auto& k : wanted) CHECK(!k.empty() && k.size() <= 200);

  const auto scopes = h.watcher.update(*h.meters, h.effects, rate, (data[0] & 8) != 0, (data[0] & 16) != 0);
  const auto& watched = h.watcher.watched();
  CHECK(watched.size() <= 4);
  CHECK(h.meters->enabled.load() == !watched.empty());
  CHECK(scopes.has_value() == !watched.empty());
  std::set<std::size_t> taps;
  for (const auto& w : watched) {
    CHECK(w.tap < 4 && taps.insert(w.tap).second);
    CHECK(h.meters->taps[w.tap].watched.load() == w.slot);
    CHECK(std::find(wanted.begin(), wanted.end(), w.key) != wanted.end());
    CHECK(scopes->count(w.key) == 1);
  }
  return 0;
}

#undef CHECK
