// The relay's readers of outside input: "mcp.json", JSON lines from the
// client and the application, and the UTF-8 repair of socket lines.
// Properties: nothing crashes; the routing text keeps every offset; a value that parses writes back out to the
// same value, and so does its id's own text; repaired text is valid UTF-8
// and valid text is left alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_ids.h"
#include "mcp-shim/shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace shim = mcp::shim;

  (void)shim::parse_config(bytes);

  if (auto v = shim::parse_one(bytes)) {
    auto again = shim::parse_one(shim::dump(*v));
    if (!again || *again != *v) __builtin_trap();
    // An id's own text reads back as the same value.
    if (v->is_object() && v->contains("id")) {
      auto own = shim::parse_one(dsp::json_ids::own_text(bytes, (*v)["id"], {"id"}));
      if (!own || *own != (*v)["id"]) __builtin_trap();
    }
  }

  // Routing reads a same-length text, which differs only where half a
  // surrogate pair made the value unreadable.
  std::string routed = shim::routing_text(bytes);
  if (routed.size() != bytes.size()) __builtin_trap();
  if (routed != bytes && shim::parse_one(bytes)) __builtin_trap();

  std::string repaired = shim::utf8_lossy(bytes);
  if (!shim::valid_utf8(repaired)) __builtin_trap();
  if (shim::valid_utf8(bytes) && repaired != bytes) __builtin_trap();
  (void)shim::is_blank(repaired);
  return 0;
}
