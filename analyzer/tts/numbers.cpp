/*
 * Turns written numbers into English words. spell_token normalises a token, takes off a percent
 * sign and hands the rest to read_number, which tries ordinal, plural, decimal and plain forms in
 * that order; once a form's mark is found, a failure there ends the reading. The words come from
 * cardinal, ordinal, year or digits, with below_1000 and below_100 supplying the smaller groups.
 * No state is kept between calls.
 */
#include "analyzer/tts/numbers.h"

#include <charconv>

#include "base/json_clean.h"

namespace analyzer::tts::numbers {

namespace {

constexpr const char* kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                                 "five",    "six",     "seven",     "eight",    "nine",
                                 "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                 "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// The first two entries are placeholders, since below_100 takes everything under 20 from kOnes.
constexpr const char* kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only the end of the text changes, so a phrase works too: "nineteen ninety" becomes "nineteen
// nineties", and "six" becomes "sixes".
std::string plural(std::string base) {
  if (base.ends_with("s") || base.ends_with("x")) return base + "es";
  if (base.ends_with("y")) return base.substr(0, base.size() - 1) + "ies";
  return base + "s";
}

// Steps 3 to 6 of the reader, on the trimmed, lower-cased text without "%".
std::optional<std::string> read_number(std::string_view s, bool percent) {
  if (s.size() >= 2) {
    auto tail = s.substr(s.size() - 2);
    if (tail == "st" || tail == "nd" || tail == "rd" || tail == "th") {
      auto v = parse_u64(without_commas(s.substr(0, s.size() - 2)));
      if (!v) return std::nullopt;
      return ordinal(*v);
    }
  }
  // "'s" is tested before "s"; otherwise the apostrophe would stay and the digits would not parse.
  size_t cut = s.ends_with("'s") ? 2 : s.ends_with("s") ? 1 : 0;
  if (cut > 0 && s.size() > cut) {
    auto v = parse_u64(s.substr(0, s.size() - cut));
    if (!v) return std::nullopt;
    // From 1000 to 2999 the number is read as a year: 1990s is "nineteen nineties", while 20s is
    // "twenties".
    return plural(*v >= 1000 && *v <= 2999 ? year(*v) : cardinal(*v));
  }
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    auto frac = s.substr(dot + 1);
    auto whole = parse_u64(without_commas(s.substr(0, dot)));
    if (!all_digits(frac) || !whole) return std::nullopt;
    // The fraction is read digit by digit, which keeps its zeros: 3.05 is "three point zero five".
    return cardinal(*whole) + " point " + digits(frac);
  }
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == ',')) return std::nullopt;
  std::string bare = without_commas(s);
  // A leading zero marks a digit string, so 007 is "zero zero seven"; a lone 0 goes on to
  // cardinal.
  if (bare.size() > 1 && bare[0] == '0') return digits(bare);
  auto v = parse_u64(bare);
  if (!v) return std::nullopt;
  bool had_comma = bare.size() != s.size();
  // Only four bare digits from 1100 to 2099 read as a year: 1984 is "nineteen eighty four", but
  // 1,984 and 1984% are cardinals.
  if (!percent && !had_comma && bare.size() == 4 && *v >= 1100 && *v <= 2099) return year(*v);
  return cardinal(*v);
}

}  // namespace

std::string without_commas(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ',') out += c;
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value beyond 64 bits as an error, so an overlong number gives nothing
  // rather than a wrapped value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void below_100(uint64_t n, std::vector<std::string>& words) {
  if (n >= 20) {
    words.emplace_back(kTens[n / 10]);
    if (n % 10 != 0) words.emplace_back(kOnes[n % 10]);
  } else {
    words.emplace_back(kOnes[n]);
  }
}

void below_1000(uint64_t n, std::vector<std::string>& words) {
  if (n >= 100) {
    words.emplace_back(kOnes[n / 100]);
    words.emplace_back("hundred");
    if (n % 100 != 0) below_100(n % 100, words);
  } else {
    below_100(n, words);
  }
}

std::string cardinal(uint64_t n) {
  if (n == 0) return "zero";
  // From 10^15 on, the trillion group would exceed 999 and below_1000 would index past kOnes, so
  // the number is read as digits.
  if (n >= 1'000'000'000'000'000ULL) return digits(std::to_string(n));
  std::vector<std::string> words;
  // Each group is 0 to 999 and empty ones are skipped: 1002003 is "one million two thousand
  // three".
  const std::pair<uint64_t, const char*> groups[] = {{n / 1'000'000'000'000ULL, "trillion"},
                                                     {n % 1'000'000'000'000ULL / 1'000'000'000ULL, "billion"},
                                                     {n % 1'000'000'000ULL / 1'000'000ULL, "million"},
                                                     {n % 1'000'000ULL / 1000, "thousand"}};
  for (const auto& [g, scale] : groups) {
    if (g == 0) continue;
    below_1000(g, words);
    words.emplace_back(scale);
  }
  if (n % 1000 != 0) below_1000(n % 1000, words);
  return joined(words);
}

std::string year(uint64_t n) {
  // 2000 to 2009 read as cardinals ("two thousand five"), while 1905 below becomes "nineteen oh
  // five".
  if (n < 1000 || n > 2999 || (n >= 2000 && n <= 2009)) return cardinal(n);
  uint64_t hi = n / 100, lo = n % 100;
  std::vector<std::string> words;
  if (lo >= 10) {
    below_100(hi, words);
    below_100(lo, words);
  } else if (lo >= 1) {
    below_100(hi, words);
    words.emplace_back("oh");
    words.emplace_back(kOnes[lo]);
  } else {
    // Only 1000 gets here, as 2000 has already left; 1900 goes on to "nineteen hundred".
    if (n % 1000 == 0) return cardinal(n);
    below_100(hi, words);
    words.emplace_back("hundred");
  }
  return joined(words);
}

std::string digits(std::string_view text) {
  std::vector<std::string> words;
  for (char c : text)
    if (c >= '0' && c <= '9') words.emplace_back(kOnes[c - '0']);
  return joined(words);
}

std::string ordinal(uint64_t n) {
  std::string words = cardinal(n);
  auto space = words.rfind(' ');
  // Only the last word takes the ordinal form: 42 splits into "forty " and "two" and gives "forty
  // second". Without a space the head is empty.
  std::string head = space == std::string::npos ? std::string() : words.substr(0, space + 1);
  std::string last = space == std::string::npos ? words : words.substr(space + 1);
  static const std::pair<const char*, const char*> irregular[] = {
      {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
      {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  for (const auto& [plain, ord] : irregular)
    if (last == plain) return head + ord;
  if (last.ends_with("y")) return head + last.substr(0, last.size() - 1) + "ieth";
  return head + last + "th";
}

std::optional<std::string> spell_token(std::string_view token) {
  std::string s(dsp::json_clean::trim(token));
  // The first character must be a digit, so -5 and .5 are not read.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool percent = s.ends_with("%");
  if (percent) s.pop_back();
  auto words = read_number(s, percent);
  if (!words) return std::nullopt;
  if (percent) *words += " percent";
  return words;
}

}  // namespace analyzer::tts::numbers
