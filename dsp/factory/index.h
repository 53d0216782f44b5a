#pragma once
// "index.json": the list of every sound the generator wrote, as hand-made
// text with a fixed layout, one line per sound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dsp::factory::index {

struct IndexEntry {
  std::string path;  // "factory:" and the relative path
  std::string name;
  std::string kind;
  std::vector<std::string> tags;
  std::vector<std::string> genres;
  std::optional<std::uint8_t> root_note;
  double length_sec = 0.0;
  std::uint8_t channels = 1;
  std::optional<double> bpm;
  std::optional<std::uint32_t> bars;
  float peak_db = -1.0f;  // the target, not a measurement
};

std::string to_json(std::string_view generator, const std::vector<IndexEntry>& entries);

// A JSON string literal, quotes included; non-ASCII passes unchanged.
std::string esc(std::string_view text);

// The value with that many decimals, trailing zeros and point removed, "-0"
// written as "0".
std::string num(int decimals, double value);

// A JSON array of string literals.
std::string list(const std::vector<std::string>& items);

}  // namespace dsp::factory::index
