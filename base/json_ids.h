#pragma once
// Request ids as their senders wrote them. A parsed number is not always the
// number that was sent (2^64 + 1, 1.10 and 1e30 come back from a double as
// 18446744073709551616, 1.1 and 1e+30; -0 comes back as 0), and a client
// matches its answers by the id it sent. So every program answers, and keys
// what it keeps per request, by the id's own text: compact, every number
// exactly as spelled, strings as dump() writes them.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dsp::json_ids {

// True when some number inside `v` may read differently from its text: a
// number held as a double, or an integer parsed from "-0".
bool respelled(const nlohmann::json& v);

// The compact text of the member at `path` (object keys from the top) of
// the JSON text `raw`, every number as `raw` spells it. A repeated key
// counts last, as in the parsed value. Nothing when `raw` is not JSON or
// has no such member.
std::optional<std::string> member_text(std::string_view raw, std::initializer_list<std::string_view> path);

// The own text of `parsed`, which is the member at `path` of `raw` as
// parsed: its dump() when it holds no respelled number (the text is then
// not read again), else member_text().
std::string own_text(std::string_view raw, const nlohmann::json& parsed, std::initializer_list<std::string_view> path);

}  // namespace dsp::json_ids
