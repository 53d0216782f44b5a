// Text normalisation: typographic characters, abbreviations, letter
// spelling, and the spoken words of one written word.

#include <array>

#include "analyzer/tts/g2p.h"
#include "analyzer/tts/numbers.h"
#include "analyzer/tts/text.h"

namespace analyzer::tts::g2p {

namespace {

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto at = s.find(from, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out.append(to);
    i = at + from.size();
  }
  out.append(s.substr(i));
  return out;
}

constexpr std::pair<std::string_view, std::string_view> kAbbreviations[] = {
    {"mr", "mister"},   {"mrs", "missus"},    {"ms", "miz"},          {"dr", "doctor"},
    {"st", "saint"},    {"jr", "junior"},     {"sr", "senior"},       {"vs", "versus"},
    {"etc", "et cetera"}, {"prof", "professor"}, {"feat", "featuring"}, {"ft", "featuring"},
    {"approx", "approximately"}, {"no", "number"}, {"vol", "volume"}, {"mt", "mount"}};

constexpr std::array<std::string_view, 26> kLetterNames = {
    "EY1",  "B IY1", "S IY1", "D IY1", "IY1",  "EH1 F", "JH IY1", "EY1 CH", "AY1",
    "JH EY1", "K EY1", "EH1 L", "EH1 M", "EH1 N", "OW1", "P IY1", "K Y UW1", "AA1 R",
    "EH1 S", "T IY1", "Y UW1", "V IY1", "D AH1 B AH0 L Y UW0", "EH1 K S", "W AY1", "Z IY1"};

constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
    {"#", "number"}, {"%", "percent"}, {"&", "and"}, {"+", "plus"}, {"=", "equals"}, {"@", "at"}};

void push(std::string_view written, std::string_view spoken, std::vector<Tok>& tokens) {
  auto words = text::split_space(spoken);
  if (!words.empty()) tokens.push_back(Tok::word(std::string(written), std::move(words)));
}

// "$..." amounts; false when the word is not read as one.
bool dollars(std::string_view word, std::vector<Tok>& tokens) {
  std::string_view body = word.substr(1);
  std::string scale;
  if (word.size() > 1) {
    char last = word.back();
    if (last == 'k' || last == 'K') scale = " thousand";
    if (last == 'm' || last == 'M') scale = " million";
    if (!scale.empty()) body.remove_suffix(1);
  }
  if (scale.empty()) {
    if (auto dot = body.find('.'); dot != std::string_view::npos) {
      auto d = numbers::parse_u64(numbers::without_commas(body.substr(0, dot)));
      auto cents_text = body.substr(dot + 1);
      auto c = cents_text.size() == 2 ? numbers::parse_u64(cents_text) : std::nullopt;
      if (d && c) {
        std::string spoken = numbers::cardinal(*d) + (*d == 1 ? " dollar" : " dollars");
        if (*c != 0) spoken += " " + numbers::cardinal(*c) + (*c == 1 ? " cent" : " cents");
        push(word, spoken, tokens);
        return true;
      }
    }
  }
  if (auto n = numbers::spell_token(body)) {
    push(word, *n + scale + (body == "1" && scale.empty() ? " dollar" : " dollars"), tokens);
    return true;
  }
  return false;
}

}  // namespace

std::string normalize_chars(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char32_t c : text::decode(input)) {
    switch (c) {
      case 0x2018: case 0x2019: case 0x00B4: case 0x02BC: case 0x0060: out += '\''; break;
      case 0x201C: case 0x201D: case 0x201E: case 0x00AB: case 0x00BB: out += '"'; break;
      case 0x2013: out += '-'; break;
      case 0x2014: case 0x2015: out += " \u2014 "; break;
      case '\t': case '\r': out += ' '; break;
      default: text::append_utf8(out, c);
    }
  }
  return replace_all(replace_all(out, "--", " \u2014 "), "...", "\u2026");
}

std::optional<std::string> abbreviation(std::string_view word) {
  std::string lower = text::lower(word);
  for (const auto& [abbr, full] : kAbbreviations)
    if (lower == abbr) return std::string(full);
  return std::nullopt;
}

std::vector<std::string> spell(std::string_view word) {
  std::string letters;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') letters += static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') letters += c;
  }
  std::vector<std::string> phones;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    for (auto& ph : text::split_space(kLetterNames[letters[i] - 'a'])) {
      if (i + 1 < letters.size() && ph.back() == '1')
        for (char& ch : ph)
          if (ch == '1') ch = '2';
      phones.push_back(std::move(ph));
    }
  }
  return phones;
}

void spoken_core(std::string_view word, std::vector<Tok>& tokens) {
  if (word.empty()) return;
  for (const auto& [sym, spoken] : kSymbols)
    if (word == sym) return push(word, spoken, tokens);
  if (word[0] == '$' && dollars(word, tokens)) return;
  if (auto n = numbers::spell_token(word)) return push(word, *n, tokens);

  if (word.find_first_of("-_/") != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      auto cut = word.find_first_of("-_/", start);
      spoken_core(word.substr(start, cut - start), tokens);
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
    return;
  }

  std::u32string chars = text::decode(word);
  bool has_digit = false, has_letter = false;
  for (char32_t c : chars) {
    has_digit |= text::is_ascii_digit(c);
    has_letter |= text::is_alphabetic(c);
  }
  if (has_digit && has_letter) {
    std::size_t start = 0;
    for (std::size_t i = 1; i <= chars.size(); ++i)
      if (i == chars.size() || text::is_ascii_digit(chars[i]) != text::is_ascii_digit(chars[i - 1])) {
        spoken_core(text::encode(std::u32string_view(chars).substr(start, i - start)), tokens);
        start = i;
      }
    return;
  }

  std::string kept;
  bool only_apostrophes = true;
  for (char32_t c : chars)
    if (text::is_alphabetic(c) || text::is_numeric(c) || c == '\'') {
      text::append_utf8(kept, c);
      only_apostrophes &= c == '\'';
    }
  if (!kept.empty() && !only_apostrophes) tokens.push_back(Tok::word(std::string(word), {kept}));
}

}  // namespace analyzer::tts::g2p
