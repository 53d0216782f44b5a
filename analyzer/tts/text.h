#pragma once
// Unicode character tests and conversions for the speech text: UTF-8 to
// code points and back, full lower-casing, and the letter, digit, case and
// white-space classes the normalisers and the pronouncer ask about.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace analyzer::tts::text {

// The code points of UTF-8 text; a byte that starts no valid sequence
// becomes U+FFFD.
std::u32string decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view s);

// Number of code points (each invalid byte counts as one).
std::size_t length(std::string_view s);

// Full Unicode lower-casing of every character.
std::string lower(std::string_view s);

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_uppercase(char32_t c);
// The Unicode White_Space property.
bool is_space(char32_t c);

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Latin letters with diacritics (Latin-1 and Latin Extended-A) to their base
// letters, and the ligatures æ, œ, ĳ and ß to two letters, in their case;
// every other character is kept.
std::string fold_latin(std::string_view s);

// Splits on runs of Unicode white space; no empty pieces.
std::vector<std::string> split_space(std::string_view s);

}  // namespace analyzer::tts::text
