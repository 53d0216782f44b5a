// Text normalisation: typographic characters, abbreviations, letter
// spelling, and the spoken words of one written word (numbers, amounts,
// clock times, telephone numbers, symbols).

#include <algorithm>
#include <array>
#include <cstdint>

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
    {"approx", "approximately"}, {"no", "number"}, {"vol", "volume"}, {"mt", "mount"},
    // Written with inner full stops; the letters of a.m. and p.m. are said
    // by their names ("a." is the letter, "a" the article).
    {"e.g", "for example"}, {"i.e", "that is"}, {"a.m", "a. m."}, {"p.m", "p. m."}};

// Units, read as words on their own or after a number; the singular after
// "one". Written as here, in lower case or in capitals: a mixed case such as
// "Cm" is a chord, not a unit.
struct Unit {
  std::string_view written, one, many;
  bool after_number_only = false;  // a word of its own elsewhere ("a sec", "min and max", "Ms")
};
constexpr Unit kUnits[] = {{"km", "kilometre", "kilometres"},   {"cm", "centimetre", "centimetres"},
                           {"kg", "kilogram", "kilograms"},     {"mg", "milligram", "milligrams"},
                           {"Hz", "hertz", "hertz"},            {"kHz", "kilo hertz", "kilo hertz"},
                           {"dB", "decibel", "decibels"},       {"bpm", "beat per minute", "beats per minute"},
                           {"hrs", "hours", "hours"},           {"secs", "seconds", "seconds"},
                           {"mins", "minutes", "minutes"},      {"lbs", "pounds", "pounds"},
                           {"\u00B0C", "degree Celsius", "degrees Celsius"},
                           {"\u00B0F", "degree Fahrenheit", "degrees Fahrenheit"},
                           {"\u00B0", "degree", "degrees"},
                           {"ms", "millisecond", "milliseconds", true}, {"sec", "second", "seconds", true},
                           {"min", "minute", "minutes", true},          {"hr", "hour", "hours", true},
                           {"ft", "foot", "feet", true},                {"mi", "mile", "miles", true},
                           {"lb", "pound", "pounds", true}};

// Vulgar fractions: the character, its numerator and the denominator's word
// in the singular and the plural.
struct Fraction {
  char32_t c;
  std::uint64_t numerator;
  std::string_view one, many;
};
constexpr Fraction kFractions[] = {
    {U'\u00BD', 1, "half", "halves"},     {U'\u2153', 1, "third", "thirds"},    {U'\u2154', 2, "third", "thirds"},
    {U'\u00BC', 1, "quarter", "quarters"}, {U'\u00BE', 3, "quarter", "quarters"}, {U'\u2155', 1, "fifth", "fifths"},
    {U'\u2156', 2, "fifth", "fifths"},    {U'\u2157', 3, "fifth", "fifths"},    {U'\u2158', 4, "fifth", "fifths"},
    {U'\u2159', 1, "sixth", "sixths"},    {U'\u215A', 5, "sixth", "sixths"},    {U'\u215B', 1, "eighth", "eighths"},
    {U'\u215C', 3, "eighth", "eighths"},  {U'\u215D', 5, "eighth", "eighths"},  {U'\u215E', 7, "eighth", "eighths"}};

constexpr std::array<std::string_view, 26> kLetterNames = {
    "EY1",  "B IY1", "S IY1", "D IY1", "IY1",  "EH1 F", "JH IY1", "EY1 CH", "AY1",
    "JH EY1", "K EY1", "EH1 L", "EH1 M", "EH1 N", "OW1", "P IY1", "K Y UW1", "AA1 R",
    "EH1 S", "T IY1", "Y UW1", "V IY1", "D AH1 B AH0 L Y UW0", "EH1 K S", "W AY1", "Z IY1"};

constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
    {"#", "number"}, {"%", "percent"}, {"&", "and"}, {"+", "plus"}, {"=", "equals"}, {"@", "at"},
    {"\u00B1", "plus or minus"}, {"+/-", "plus or minus"},
    {"$", "dollars"}, {"\u00A3", "pounds"}, {"\u20AC", "euros"}, {"\u00A5", "yen"}, {"\u00A2", "cents"}};

void push(std::string_view written, std::string_view spoken, std::vector<Tok>& tokens) {
  auto words = text::split_space(spoken);
  if (!words.empty()) tokens.push_back(Tok::word(std::string(written), std::move(words)));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal with no digit before its point (.5): "point five".
std::optional<std::string> bare_decimal(std::string_view word) {
  if (word.size() < 2 || word[0] != '.' || !all_digits(word.substr(1))) return std::nullopt;
  return "point " + numbers::digits(word.substr(1));
}

// The words of a written number, a bare decimal included. Digits too many
// for the reader's 64 bits are read digit by digit, as long numbers are.
std::optional<std::string> number_words(std::string_view text) {
  if (auto n = numbers::spell_token(text)) return n;
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  if (all_digits(whole) && dot == std::string_view::npos) return numbers::digits(whole);
  if (all_digits(whole) && all_digits(text.substr(dot + 1)))
    return numbers::digits(whole) + " point " + numbers::digits(text.substr(dot + 1));
  return bare_decimal(text);
}

// A currency sign and the words of its unit and of its hundredth (none
// where amounts are not written with one).
struct Currency {
  std::string_view sign, one, many, sub_one, sub_many;
};
constexpr Currency kDollar = {"$", "dollar", "dollars", "cent", "cents"};
constexpr Currency kOtherCurrencies[] = {{"\u00A3", "pound", "pounds", "penny", "pence"},
                                         {"\u20AC", "euro", "euros", "cent", "cents"},
                                         {"\u00A5", "yen", "yen", "", ""},
                                         {"\u00A2", "cent", "cents", "", ""}};

// An amount whose sign has been taken off (`body`); false when it is not
// read as one. `word` is the written text.
bool amount(std::string_view word, std::string_view body, const Currency& cur, std::vector<Tok>& tokens) {
  std::string scale;
  const std::string lower = text::lower(body);
  for (auto [suffix, word] : {std::pair<std::string_view, std::string_view>{"k", " thousand"},
                              {"m", " million"},
                              {"bn", " billion"},
                              {"b", " billion"}}) {
    if (lower.size() > suffix.size() && std::string_view(lower).ends_with(suffix)) {
      scale = word;
      body.remove_suffix(suffix.size());
      break;
    }
  }
  if (scale.empty() && !cur.sub_one.empty()) {
    if (auto dot = body.find('.'); dot != std::string_view::npos) {
      // No digit before the point ($.99): no whole unit.
      auto d = dot == 0 ? std::optional<std::uint64_t>(0)
                        : numbers::parse_u64(numbers::without_commas(body.substr(0, dot)));
      auto cents_text = body.substr(dot + 1);
      auto c = cents_text.size() == 2 ? numbers::parse_u64(cents_text) : std::nullopt;
      if (d && c) {
        std::string spoken = numbers::cardinal(*d) + " " + std::string(*d == 1 ? cur.one : cur.many);
        if (*c != 0) spoken += " " + numbers::cardinal(*c) + " " + std::string(*c == 1 ? cur.sub_one : cur.sub_many);
        push(word, spoken, tokens);
        return true;
      }
    }
  }
  if (auto n = number_words(body)) {
    push(word, *n + scale + " " + std::string(body == "1" && scale.empty() ? cur.one : cur.many), tokens);
    return true;
  }
  return false;
}

// "$..." amounts, or "...$" with `body` the number; false when the word is
// not read as one.
bool dollars(std::string_view word, std::string_view body, std::vector<Tok>& tokens) {
  return amount(word, body, kDollar, tokens);
}

// £, €, ¥ and ¢ amounts, the sign before the number as with $, or after it
// (50¢, 5€); false when the word is not read as one.
bool other_currency(std::string_view word, std::vector<Tok>& tokens) {
  for (const auto& cur : kOtherCurrencies) {
    if (word.size() <= cur.sign.size()) continue;
    if (word.starts_with(cur.sign)) return amount(word, word.substr(cur.sign.size()), cur, tokens);
    if (word.ends_with(cur.sign)) return amount(word, word.substr(0, word.size() - cur.sign.size()), cur, tokens);
  }
  return false;
}

// A clock time, H:MM or HH:MM up to 24:59: "seven forty five", "seven oh
// five", "seven o'clock", "fourteen hundred".
std::optional<std::string> clock_time(std::string_view word) {
  auto colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
  auto h_text = word.substr(0, colon), m_text = word.substr(colon + 1);
  if (!all_digits(h_text) || m_text.size() != 2 || !all_digits(m_text)) return std::nullopt;
  const auto h = *numbers::parse_u64(h_text), m = *numbers::parse_u64(m_text);
  if (h > 24 || m > 59) return std::nullopt;
  std::string spoken = numbers::cardinal(h);
  if (m == 0) return spoken + (h >= 1 && h <= 12 ? " o'clock" : " hundred");
  if (m < 10) return spoken + " oh " + numbers::cardinal(m);
  return spoken + " " + numbers::cardinal(m);
}

// A telephone number, digit groups joined by "-" (555-1234, 1-800-555-0199):
// at least seven digits, a last group of four, and not only groups of four,
// so that ranges such as 1990-1995 are still read as numbers. Each group is
// read digit by digit.
bool phone_number(std::string_view word, std::vector<Tok>& tokens) {
  std::vector<std::string_view> groups;
  for (std::size_t start = 0;;) {
    auto cut = word.find('-', start);
    groups.push_back(word.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  std::size_t total = 0;
  bool all_four = true;
  for (auto g : groups) {
    if (!all_digits(g)) return false;
    total += g.size();
    all_four &= g.size() == 4;
  }
  if (groups.size() < 2 || total < 7 || groups.back().size() != 4 || all_four) return false;
  for (auto g : groups) push(g, numbers::digits(g), tokens);
  return true;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The previous token is a number written in digits (10, 7:45, 1,000, .5).
bool after_number(const std::vector<Tok>& tokens) {
  if (tokens.empty() || tokens.back().is_punct()) return false;
  std::string_view text = tokens.back().text;
  if (text.starts_with('.')) text.remove_prefix(1);
  return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

bool after_one(const std::vector<Tok>& tokens) {
  return !tokens.empty() && tokens.back().spoken == std::vector<std::string>{"one"};
}

// Chord qualities as written after the root and its accidental, and as said.
constexpr std::pair<std::string_view, std::string_view> kChordQualities[] = {
    {"", ""},
    {"m", " minor"},
    {"min", " minor"},
    {"maj", " major"},
    {"dim", " diminished"},
    {"aug", " augmented"},
    {"sus", " sus"},
    {"sus2", " sus two"},
    {"sus4", " sus four"},
    {"add9", " add nine"},
    {"5", " five"},
    {"6", " six"},
    {"7", " seven"},
    {"9", " nine"},
    {"11", " eleven"},
    {"13", " thirteen"},
    {"m6", " minor six"},
    {"m7", " minor seven"},
    {"m9", " minor nine"},
    {"maj7", " major seven"},
    {"maj9", " major nine"},
    {"dim7", " diminished seven"},
    {"m7b5", " minor seven flat five"},
    {"7sus4", " seven sus four"},
};

// A chord name: a root A to G, a sharp or flat (#, b, the music signs) and a
// quality. A root with no accidental needs a quality beyond "m" or "min",
// so that words such as "Am" and "Amin" stay words.
std::optional<std::string> chord_name(std::string_view word) {
  if (word.empty() || word[0] < 'A' || word[0] > 'G') return std::nullopt;
  std::string_view rest = word.substr(1);
  std::string accidental;
  for (auto [mark, said] : {std::pair<std::string_view, std::string_view>{"#", " sharp"}, {"\u266F", " sharp"},
                            {"\u266D", " flat"}, {"b", " flat"}}) {
    if (rest.starts_with(mark)) {
      accidental = said;
      rest.remove_prefix(mark.size());
      break;
    }
  }
  for (auto [written, said] : kChordQualities) {
    if (rest != written) continue;
    if (accidental.empty() && (written.empty() || written == "m" || written == "min")) return std::nullopt;
    return std::string{static_cast<char>(word[0] - 'A' + 'a'), '.'} + accidental + std::string(said);
  }
  return std::nullopt;
}

// A unit (km, kg, bpm ...), "am" or "pm" after a number, an abbreviation
// written with inner full stops (e.g., a.m.), a chord name with a sharp or
// flat (C#m), or a vulgar fraction (½, 1½): its words, else nothing.
std::optional<std::string> spoken_form(std::string_view word, const std::vector<Tok>& tokens) {
  const std::string lower = text::lower(word);
  for (const auto& u : kUnits) {
    if (u.after_number_only && !after_number(tokens)) continue;
    if (word == u.written || word == text::lower(u.written) || word == upper_ascii(u.written)) {
      return std::string(after_one(tokens) ? u.one : u.many);
    }
  }
  if ((lower == "am" || lower == "pm") && after_number(tokens)) return std::string{lower[0], '.', ' ', 'm', '.'};
  if (lower.find('.') != std::string::npos) {
    if (auto full = abbreviation(lower)) return full;
  }
  if (auto chord = chord_name(word)) return chord;
  const std::u32string chars = text::decode(word);
  if (!chars.empty()) {
    for (const auto& f : kFractions) {
      if (chars.back() != f.c) continue;
      const std::string whole = text::encode(std::u32string_view(chars).substr(0, chars.size() - 1));
      const std::string_view name = f.numerator == 1 ? f.one : f.many;
      if (whole.empty()) return numbers::cardinal(f.numerator) + " " + std::string(name);
      const std::string digits = numbers::without_commas(whole);
      auto n = all_digits(digits) ? numbers::parse_u64(digits) : std::nullopt;
      if (!n) return std::nullopt;
      const std::string part = f.numerator == 1 ? "a" : numbers::cardinal(f.numerator);
      return numbers::cardinal(*n) + " and " + part + " " + std::string(name);
    }
  }
  return std::nullopt;
}

// A leading minus, plus, or plus-or-minus sign before a number or an
// amount: its word and where the rest begins, else nothing.
std::optional<std::pair<std::string_view, std::size_t>> sign(std::string_view word) {
  std::size_t len = 0;
  std::string_view said;
  if (word.starts_with("\u00B1")) {
    len = 2, said = "plus or minus";
  } else if (word.starts_with("+/-")) {
    len = 3, said = "plus or minus";
  } else if (word.starts_with("-")) {
    len = 1, said = "minus";
  } else if (word.starts_with("\u2212")) {
    len = 3, said = "minus";
  } else if (word.starts_with("+")) {
    len = 1, said = "plus";
  } else {
    return std::nullopt;
  }
  std::string_view rest = word.substr(len);
  for (std::string_view cur : {"$", "\u00A3", "\u20AC", "\u00A5", "\u00A2"}) {
    if (rest.starts_with(cur)) rest.remove_prefix(cur.size());
  }
  if (rest.starts_with('.')) rest.remove_prefix(1);  // -.5
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return std::nullopt;
  return std::pair{said, len};
}

// A time with seconds, H:MM:SS (3:30:15): each part as a clock reads its
// minutes ("three thirty fifteen", "one oh two oh three").
std::optional<std::string> clock_with_seconds(std::string_view word) {
  auto a = word.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = word.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto h = word.substr(0, a), m = word.substr(a + 1, b - a - 1), sec = word.substr(b + 1);
  if (!all_digits(h) || h.size() > 2 || m.size() != 2 || sec.size() != 2 || !all_digits(m) || !all_digits(sec))
    return std::nullopt;
  std::string spoken = numbers::cardinal(*numbers::parse_u64(h));
  for (auto part : {m, sec}) {
    const auto v = *numbers::parse_u64(part);
    spoken += v < 10 ? " oh " + numbers::cardinal(v) : " " + numbers::cardinal(v);
  }
  return spoken;
}

// Digit groups joined by full stops: thousands (1.000.000, groups of three
// after the first) read as one number, anything else (192.168.0.1, 1.2.3)
// group by group with "dot".
std::optional<std::string> dotted_number(std::string_view word) {
  std::vector<std::string_view> groups;
  for (std::size_t start = 0;;) {
    auto cut = word.find('.', start);
    groups.push_back(word.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (groups.size() < 3) return std::nullopt;
  for (auto g : groups) {
    if (!all_digits(g)) return std::nullopt;
  }
  bool thousands = groups[0].size() <= 3 && groups[0][0] != '0';
  for (std::size_t i = 1; i < groups.size(); ++i) thousands &= groups[i].size() == 3;
  if (thousands) {
    std::string joined;
    for (auto g : groups) joined += g;
    if (auto n = numbers::parse_u64(joined)) return numbers::cardinal(*n);
  }
  std::string spoken;
  for (auto g : groups) {
    auto n = numbers::spell_token(g);
    if (!n) return std::nullopt;
    if (!spoken.empty()) spoken += " dot ";
    spoken += *n;
  }
  return spoken;
}

// A number in scientific notation (1.5e-3, 2.5E+4, 1e6): the mantissa, the
// letter, the exponent's sign when written (said, not taken for a hyphen)
// and its digits; false when the word is not one.
bool scientific(std::string_view word, std::vector<Tok>& tokens) {
  const auto e = word.find_first_of("eE");
  if (e == std::string_view::npos || e == 0) return false;
  const std::string_view mantissa = word.substr(0, e);
  std::string_view exponent = word.substr(e + 1);
  const auto dot = mantissa.find('.');
  const bool number = dot == std::string_view::npos
                          ? all_digits(mantissa)
                          : (dot == 0 || all_digits(mantissa.substr(0, dot))) && all_digits(mantissa.substr(dot + 1));
  std::string_view exponent_sign;
  if (exponent.starts_with('-') || exponent.starts_with('+')) {
    exponent_sign = exponent.substr(0, 1);
    exponent.remove_prefix(1);
  }
  if (!number || !all_digits(exponent)) return false;
  spoken_core(mantissa, tokens);
  tokens.push_back(Tok::word(std::string(word.substr(e, 1)), {std::string(word.substr(e, 1))}));
  if (!exponent_sign.empty()) push(exponent_sign, exponent_sign == "-" ? "minus" : "plus", tokens);
  spoken_core(exponent, tokens);
  return true;
}

// A fraction of digits: with the fraction slash (1⁄2, 3⁄4) always; with a
// plain slash only a unit fraction up to tenths or a note value (1/2, 1/16),
// as "3/4" and "6/8" are mostly metres, "1/25" a date and "24/7" is said as
// written.
std::optional<std::string> digit_fraction(std::string_view word) {
  static constexpr std::string_view kDenominators[][2] = {
      {"", ""},           {"", ""},           {"half", "halves"},     {"third", "thirds"},     {"quarter", "quarters"},
      {"fifth", "fifths"}, {"sixth", "sixths"}, {"seventh", "sevenths"}, {"eighth", "eighths"}, {"ninth", "ninths"},
      {"tenth", "tenths"}};
  std::size_t cut = word.find("\u2044");
  const bool fraction_slash = cut != std::string_view::npos;
  const std::size_t slash_len = fraction_slash ? 3 : 1;
  if (!fraction_slash) cut = word.find('/');
  if (cut == std::string_view::npos) return std::nullopt;
  auto top = word.substr(0, cut), bottom = word.substr(cut + slash_len);
  if (!all_digits(top) || !all_digits(bottom)) return std::nullopt;
  const auto n = numbers::parse_u64(top), d = numbers::parse_u64(bottom);
  if (!n || !d || *d == 0) return std::nullopt;
  const bool note_value = *d == 16 || *d == 32 || *d == 64;
  if (!fraction_slash && !(*n == 1 && ((*d >= 2 && *d <= 10) || note_value))) return std::nullopt;
  std::string denominator;
  if (*d >= 2 && *d <= 10) {
    denominator = std::string(kDenominators[*d][*n == 1 ? 0 : 1]);
  } else {
    denominator = numbers::ordinal(*d);
    if (*n != 1) denominator += "s";
  }
  return numbers::cardinal(*n) + " " + denominator;
}

// One side of a range or a ratio: a number, with a currency sign before it
// or a unit after it (3, 1.5, .5, 40%, 1.5kHz, $5, 10am, 9:00). A number of
// more digits that begins with 0 (a date's month, an id) and dotted groups
// are none.
bool number_side(std::string_view s) {
  for (std::string_view cur : {"$", "\u00A3", "\u20AC", "\u00A5"}) {
    if (s.starts_with(cur)) {
      s.remove_prefix(cur.size());
      break;
    }
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t end = 0;
  while (end < s.size() && (digit(s[end]) || s[end] == '.' || s[end] == ',' || s[end] == ':')) ++end;
  const std::string_view number = s.substr(0, end), unit = s.substr(end);
  if (number.empty() || !digit(number.back())) return false;
  if (!digit(number[0]) && !(number[0] == '.' && number.size() > 1 && digit(number[1]))) return false;
  if (number.size() > 1 && number[0] == '0' && digit(number[1])) return false;
  if (std::count(number.begin(), number.end(), '.') > 1) return false;
  return std::none_of(unit.begin(), unit.end(), digit);
}

bool has_point(std::string_view side) {
  return side.find('.') != std::string_view::npos;
}

// The spoken words of `a` then `b` would be heard as one number: a tens word
// before a digit's word (20/5, "twenty five"), any number's word before a
// tens word (1/25, "one twenty five"; 20/30, "twenty thirty"), or a scale
// word before any number (100/3, "one hundred three"). A digit before a
// digit or a teen stays apart, as a metre is said (4/4, 7/16).
bool run_together(const std::vector<Tok>& tokens, std::size_t a_end, std::size_t b_start) {
  if (a_end == 0 || b_start >= tokens.size()) return false;
  const std::string& last = tokens[a_end - 1].spoken.back();
  const std::string& next = tokens[b_start].spoken.front();
  static constexpr std::string_view kTens[] = {"twenty", "thirty", "forty", "fifty",
                                               "sixty",  "seventy", "eighty", "ninety"};
  static constexpr std::string_view kDigits[] = {"one", "two",   "three", "four", "five",
                                                 "six", "seven", "eight", "nine"};
  static constexpr std::string_view kTeens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static constexpr std::string_view kScales[] = {"hundred", "thousand", "million", "billion", "trillion"};
  auto in = [](std::string_view w, auto& list) { return std::find(std::begin(list), std::end(list), w) != std::end(list); };
  const bool number_word = in(last, kDigits) || in(last, kTeens) || in(last, kTens);
  return (in(last, kTens) && in(next, kDigits)) || (number_word && in(next, kTens)) || in(last, kScales);
}

// Two numbers joined by one hyphen are a range: "to" between them (3-5,
// 1.5kHz-3kHz, 40%-60%). Joined by one slash, the slash is said "over"
// where a side is a decimal or the two readings would run into one number
// (3.5/5, 1/3.5, 20/5); elsewhere (4/4, 3/8, 24/7) the two numbers are read
// one after the other, as a metre is said. False when the word is no such
// pair.
bool number_pair(std::string_view word, std::vector<Tok>& tokens) {
  const auto cut = word.find_first_of("-/");
  if (cut == std::string_view::npos || word.find_first_of("-/_", cut + 1) != std::string_view::npos) return false;
  const std::string_view a = word.substr(0, cut), b = word.substr(cut + 1);
  if (!number_side(a) || !number_side(b)) return false;
  const std::size_t before = tokens.size();
  spoken_core(a, tokens);
  const std::size_t a_end = tokens.size();
  spoken_core(b, tokens);
  if (a_end == before || a_end == tokens.size()) return true;
  if (word[cut] == '-') {
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(a_end), Tok::word("-", {"to"}));
  } else if (has_point(a) || has_point(b) || run_together(tokens, a_end, a_end)) {
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(a_end), Tok::word("/", {"over"}));
  }
  return true;
}

// The first full stop between two letters or digits, not both digits, of a
// word with a piece of two characters or more (example.com, but not U.S.A,
// e.g or 1.5x).
std::optional<std::size_t> inner_dot(std::string_view word) {
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::optional<std::size_t> first;
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '.') {
      const bool between = i > 0 && i + 1 < word.size() && alnum(word[i - 1]) && alnum(word[i + 1]);
      if (between && !(all_digits(word.substr(i - 1, 1)) && all_digits(word.substr(i + 1, 1))) && !first) first = i;
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  if (!first || longest < 2) return std::nullopt;
  return first;
}

// The word cut where ASCII digits meet anything else, a decimal (36.6°C,
// v1.2, .5mm), a number grouped in thousands (1,234.5kg) and dotted groups
// (v1.2.3) kept whole so that they are said as they are written alone. Dotted
// groups after a point (.1.2) and a time before am or pm (3.30pm) are cut at
// every point, as the point is no decimal's there.
std::vector<std::u32string> number_runs(std::u32string_view chars) {
  std::vector<std::u32string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= chars.size(); ++i)
    if (i == chars.size() || text::is_ascii_digit(chars[i]) != text::is_ascii_digit(chars[i - 1])) {
      pieces.push_back(chars.substr(start, i - start));
      start = i;
    }
  // Thousands separated by commas: a group of one to three digits, then
  // groups of three, each after one comma.
  std::vector<std::u32string> runs;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    auto group_at = [&](std::size_t g) {
      return g + 1 < pieces.size() && pieces[g] == U"," && pieces[g + 1].size() == 3 &&
             text::is_ascii_digit(pieces[g + 1][0]);
    };
    std::u32string run(pieces[k]);
    if (text::is_ascii_digit(run[0]) && run.size() <= 3 && run[0] != U'0' && group_at(k + 1)) {
      std::size_t end = k;
      while (group_at(end + 1)) end += 2;
      // A comma and digits after the last group: a list, not one number.
      const bool list = end + 2 < pieces.size() && pieces[end + 1] == U"," && text::is_ascii_digit(pieces[end + 2][0]);
      if (!list) {
        for (std::size_t g = k + 1; g <= end; ++g) run += pieces[g];
        k = end;
      }
    }
    runs.push_back(std::move(run));
  }
  auto digits_at = [&](std::size_t k) { return k < runs.size() && text::is_ascii_digit(runs[k][0]); };
  auto point_at = [&](std::size_t k) { return k < runs.size() && runs[k] == U"."; };
  // Another point and digits after it: a chain of dotted groups.
  auto chain_at = [&](std::size_t k) { return point_at(k) && digits_at(k + 1); };
  auto am_pm_at = [&](std::size_t k) {
    if (k >= runs.size()) return false;
    const std::string lower = text::lower(text::encode(runs[k]));
    return lower == "am" || lower == "pm";
  };
  std::vector<std::u32string> out;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const bool after_dot = k > 0 && runs[k - 1].back() == U'.';
    if (k == 0 && point_at(0) && digits_at(1) && !chain_at(2)) {
      out.push_back(U"." + runs[1]);
      k += 1;
    } else if (digits_at(k) && chain_at(k + 1) && !after_dot && chain_at(k + 3)) {
      std::u32string chain = runs[k];
      for (; chain_at(k + 1); k += 2) chain += U"." + runs[k + 2];
      out.push_back(std::move(chain));
    } else if (digits_at(k) && chain_at(k + 1) && !after_dot && !(runs[k + 2].size() == 2 && am_pm_at(k + 3))) {
      out.push_back(runs[k] + U"." + runs[k + 2]);
      k += 2;
    } else {
      out.push_back(runs[k]);
    }
  }
  // A piece that is the whole word would be read as the word again: cut it
  // where digits meet anything else, as the word is read piece by piece.
  if (out.size() == 1) {
    out.clear();
    for (auto piece : pieces) out.emplace_back(piece);
  }
  return out;
}

}  // namespace

bool unit_after_number(std::string_view word, const std::vector<Tok>& tokens) {
  if (!after_number(tokens)) return false;
  return std::any_of(std::begin(kUnits), std::end(kUnits), [&](const Unit& u) {
    return word == u.written || word == text::lower(u.written) || word == upper_ascii(u.written);
  });
}

bool lone_minus(std::string_view piece, std::string_view next) {
  if (piece != "-" && piece != "\u2212") return false;
  for (std::string_view mark : {"-", "\u2212", "+"}) {
    if (next.starts_with(mark)) {
      next.remove_prefix(mark.size());
      break;
    }
  }
  for (std::string_view cur : {"$", "\u00A3", "\u20AC", "\u00A5"}) {
    if (next.starts_with(cur)) {
      next.remove_prefix(cur.size());
      break;
    }
  }
  if (next.starts_with('.')) next.remove_prefix(1);
  return !next.empty() && next[0] >= '0' && next[0] <= '9';
}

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
  if (auto spoken = spoken_form(word, tokens)) return push(word, *spoken, tokens);
  if (word[0] == '$' && dollars(word, word.substr(1), tokens)) return;
  if (other_currency(word, tokens)) return;
  if (auto n = number_words(word)) return push(word, *n, tokens);
  if (auto t = clock_time(word)) return push(word, *t, tokens);
  if (phone_number(word, tokens)) return;
  if (auto sg = sign(word)) {
    push(word.substr(0, sg->second), sg->first, tokens);
    return spoken_core(word.substr(sg->second), tokens);
  }
  if (word.size() > 1 && word.ends_with("$") && dollars(word, word.substr(0, word.size() - 1), tokens)) return;
  if (auto t = clock_with_seconds(word)) return push(word, *t, tokens);
  if (auto t = dotted_number(word)) return push(word, *t, tokens);
  if (auto t = digit_fraction(word)) return push(word, *t, tokens);
  if (scientific(word, tokens)) return;
  if (auto at = word.find("+/-"); at != std::string_view::npos && at > 0) {
    spoken_core(word.substr(0, at), tokens);
    push("+/-", "plus or minus", tokens);
    return spoken_core(word.substr(at + 3), tokens);
  }
  if (number_pair(word, tokens)) return;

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

  // An e-mail address or a web address keeps its "at" and its "dots".
  if (auto at = word.find('@'); at != std::string_view::npos && at > 0 && at + 1 < word.size()) {
    spoken_core(word.substr(0, at), tokens);
    push("@", "at", tokens);
    return spoken_core(word.substr(at + 1), tokens);
  }
  if (auto dot = inner_dot(word)) {
    spoken_core(word.substr(0, *dot), tokens);
    push(".", "dot", tokens);
    return spoken_core(word.substr(*dot + 1), tokens);
  }

  std::u32string chars = text::decode(word);
  // Digits beside anything else, letters or signs (mp3, 20°, 7:5), are read
  // apart from it, so that no number is kept as a bare word with no sound.
  const auto digits = std::count_if(chars.begin(), chars.end(), [](char32_t c) { return text::is_ascii_digit(c); });
  if (digits > 0 && static_cast<std::size_t>(digits) < chars.size()) {
    for (const std::u32string& run : number_runs(chars)) spoken_core(text::encode(run), tokens);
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
