// The analyzer's request reader over arbitrary lines: it must answer every
// line with a request or an error text, never crash or hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analyzer/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = analyzer::protocol::read_request(line);
  if (!r && r.error().empty()) __builtin_trap();
  (void)analyzer::protocol::salvage_id(line);
  return 0;
}
