// The telemetry handshake's check of upgrade requests: any bytes get a
// verdict without a crash, and the token check agrees with a plain reading of
// the query (some "&" piece is exactly token=<token>).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/io/telemetry.h"

namespace {

#define CHECK(x)            \
  do {                      \
    if (!(x)) std::abort(); \
  } while (0)

constexpr std::string_view kFuzzToken = "0123456789abcdef0123456789abcdef";

bool plain_match(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string query(target.substr(q + 1));
  query += '&';
  for (std::size_t start = 0, amp; (amp = query.find('&', start)) != std::string::npos; start = amp + 1) {
    if (query.compare(start, amp - start, "token=" + std::string(kFuzzToken)) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The input as a request target, and as the raw bytes of a request.
  CHECK(engine::telemetry::token_matches(bytes, kFuzzToken) == plain_match(bytes));
  const auto verdict = engine::telemetry::check_request(bytes, kFuzzToken);
  if (verdict == engine::telemetry::Verdict::Accept) CHECK(bytes.find(kFuzzToken) != std::string_view::npos);
  // The same target inside a well-formed upgrade request.
  if (bytes.find_first_of(" \r\n") == std::string_view::npos && !bytes.empty()) {
    const std::string req = "GET " + std::string(bytes) +
                            " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const auto v = engine::telemetry::check_request(req, kFuzzToken);
    if (v == engine::telemetry::Verdict::Accept) CHECK(plain_match(bytes));
    if (v == engine::telemetry::Verdict::WrongToken) CHECK(!plain_match(bytes));
  }
  return 0;
}

#undef CHECK
