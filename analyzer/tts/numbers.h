#pragma once
// Numbers read as English words: cardinals, ordinals, years, digit strings,
// and the number reader for written tokens (1984, 1,000, 3.14, 21st, 1990s,
// 50%). Words are lower case and separated by single spaces, never hyphens;
// no number says "and".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace analyzer::tts::numbers {

// The words of a written number, or nothing when the token is not one.
std::optional<std::string> spell_token(std::string_view token);

std::string cardinal(uint64_t n);
std::string ordinal(uint64_t n);
std::string year(uint64_t n);
// Every ASCII digit of the text as its word; other characters are skipped.
std::string digits(std::string_view text);

// ASCII digits only (no sign, no blanks), within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view digits);
std::string without_commas(std::string_view text);

// Append the words of n (below 1000, below 100).
void below_1000(uint64_t n, std::vector<std::string>& words);
void below_100(uint64_t n, std::vector<std::string>& words);

}  // namespace analyzer::tts::numbers
