/*
 * Builds index entries into JSON text by plain string concatenation. to_json writes one object
 * line per entry, passing text through esc, the tag and genre arrays through list, and fractional
 * numbers through num. The functions share no state, so the text depends only on the arguments.
 */
#include "dsp/factory/index.h"

#include <fmt/format.h>

namespace dsp::factory::index {

std::string esc(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // The unsigned cast keeps UTF-8 bytes of 0x80 and above from turning negative where char is
    // signed, which would send them into the c < 0x20 branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

std::string num(int decimals, double value) {
  std::string s = fmt::format("{:.{}f}", value, decimals);
  // Zeros are trimmed only behind a point: 100 with 0 decimals must stay 100, while 0.25 with 4
  // decimals goes from 0.2500 to 0.25.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += esc(items[i]);
  }
  return out + "]";
}

std::string to_json(std::string_view generator, const std::vector<IndexEntry>& entries) {
  std::string out = "{\n  \"version\": 1,\n";
  out += fmt::format("  \"generator\": {},\n", esc(generator));
  out += "  \"samples\": [\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry& e = entries[i];
    std::vector<std::string> pairs;
    pairs.push_back(fmt::format("\"path\": {}", esc(e.path)));
    pairs.push_back(fmt::format("\"name\": {}", esc(e.name)));
    pairs.push_back(fmt::format("\"kind\": {}", esc(e.kind)));
    pairs.push_back(fmt::format("\"tags\": {}", list(e.tags)));
    pairs.push_back(fmt::format("\"genres\": {}", list(e.genres)));
    // An absent optional leaves its key out altogether instead of writing null.
    if (e.root_note) pairs.push_back(fmt::format("\"rootNote\": {}", *e.root_note));
    pairs.push_back(fmt::format("\"lengthSec\": {}", num(4, e.length_sec)));
    pairs.push_back(fmt::format("\"channels\": {}", e.channels));
    if (e.bpm) pairs.push_back(fmt::format("\"bpm\": {}", num(3, *e.bpm)));
    if (e.bars) pairs.push_back(fmt::format("\"bars\": {}", *e.bars));
    pairs.push_back(fmt::format("\"peakDb\": {}", num(1, e.peak_db)));
    out += fmt::format("    {{ {} }}{}\n", fmt::join(pairs, ", "), i + 1 < entries.size() ? "," : "");
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace dsp::factory::index
