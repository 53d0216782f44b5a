// Pronunciations built from dictionary words: endings, prefixes and
// compounds.
//
// The rules call each other (a possessive looks up its stem, which may be a
// compound whose right part is a plural, ...). Unbounded, the number of
// calls grows exponentially with the word and a long chain of "'s" runs the
// stack out; so within one lookup every word's answer is remembered, and
// words longer than any dictionary word are not looked up at all.

#include <map>

#include "analyzer/tts/g2p.h"
#include "analyzer/tts/text.h"

namespace analyzer::tts::g2p {

namespace {

// Longer than every dictionary word (the longest has 34 bytes).
constexpr std::size_t kMaxLookupBytes = 64;

// Lower case only, and "y" does not count: the stem "typ" of "typing" is tried as it stands before
// "type".
bool is_vowel_char(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

std::optional<Phones> cmu_phones(std::string_view word) {
  auto p = cmu(word);
  if (!p) return std::nullopt;
  return text::split_space(*p);
}

// Drops the stress digit, so that "IH0" and "IH1" both compare as "IH".
std::string_view base_of(std::string_view phone) {
  while (!phone.empty() && phone.back() >= '0' && phone.back() <= '9') phone.remove_suffix(1);
  return phone;
}

// Tests the last phone only, whatever its stress; an empty list matches no set.
bool base_in(const Phones& phones, std::initializer_list<std::string_view> set) {
  if (phones.empty()) return false;
  std::string_view b = base_of(phones.back());
  for (auto s : set)
    if (b == s) return true;
  return false;
}

Phones concat(Phones a, const Phones& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tried in this order, so "ly" comes before "y": "quickly" is tried as "quick" first, and "quickl"
// only if that fails.
constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
    {"ing", "IH0 NG"}, {"ers", "ER0 Z"},     {"er", "ER0"},       {"est", "AH0 S T"}, {"ly", "L IY0"},
    {"ness", "N AH0 S"}, {"ment", "M AH0 N T"}, {"ful", "F AH0 L"}, {"less", "L AH0 S"}, {"y", "IY0"}};

constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
    {"un", "AH0 N"}, {"re", "R IY0"}, {"pre", "P R IY0"}, {"over", "OW2 V ER0"}, {"out", "AW2 T"}};

// One lookup's recursion, with or without the memo and the length limit.
class Lookup {
 public:
  explicit Lookup(bool bounded) : bounded_(bounded) {}

  std::optional<Phones> lookup_arpa(std::string_view word) {
    if (!bounded_) return lookup_uncached(word);
    if (word.size() > kMaxLookupBytes) return std::nullopt;
    // The key owns its text because the view may point into a caller's local string, such as
    // with_g in morphology.
    std::string key(word);
    // Failures are remembered too: a stored nullopt is returned without trying the rules again.
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    auto r = lookup_uncached(word);
    memo_.emplace(std::move(key), r);
    return r;
  }

  // Rules run from the most specific ending to the least. The possessive and "in'" rules give up
  // when their stem is unknown; the others fall through to the next rule. Recursion ends because
  // each stem looked up is shorter than the word, except for "in'", whose "ing" form has the same
  // length but cannot match that rule again.
  std::optional<Phones> morphology(std::string_view word) {
    std::size_t n = word.size();
    if (n >= 2 && (word.ends_with("'s") || word.ends_with("s'"))) {
      auto stem = lookup_arpa(word.substr(0, n - 2));
      if (!stem) return std::nullopt;
      return add_s(std::move(*stem));
    }
    // "runnin'" is looked up as "running" and its final NG becomes N.
    if (n >= 3 && word.ends_with("in'")) {
      std::string with_g(word.substr(0, n - 3));
      with_g.append("ing");
      auto full = lookup_arpa(with_g);
      if (!full) return std::nullopt;
      if (!full->empty() && base_of(full->back()) == "NG") full->back().assign(1, 'N');
      return full;
    }
    if (n >= 3 && word.ends_with("ies")) {
      std::string with_y(word.substr(0, n - 3));
      with_y.append("y");
      if (auto p = cmu_phones(with_y)) return add_s(std::move(*p));
    }
    // The length check keeps stem.back() off an empty view. "boxes" gives "box", and add_s then
    // supplies the extra syllable.
    if (n >= 3 && word.ends_with("es")) {
      std::string_view stem = word.substr(0, n - 2);
      char last = stem.back();
      bool sibilant = last == 's' || last == 'x' || last == 'z' ||
                      (stem.size() >= 2 && (stem.ends_with("ch") || stem.ends_with("sh")));
      if (sibilant)
        if (auto p = cmu_phones(stem)) return add_s(std::move(*p));
    }
    // Words in "ss" are left out so that "glass" is not taken for a plural of "glas".
    if (word.ends_with("s") && !word.ends_with("ss")) {
      if (auto p = lookup_arpa(word.substr(0, n - 1))) return add_s(std::move(*p));
    }
    if (n >= 2 && word.ends_with("ed")) {
      // "walk" ends in K and takes T, "want" ends in T and takes IH0 D, "play" ends in a vowel and
      // takes D.
      if (auto p = dict_stem(word.substr(0, n - 2), true)) {
        if (base_in(*p, {"F", "K", "P", "S", "TH", "SH", "CH"}))
          p->push_back("T");
        else if (base_in(*p, {"T", "D"}))
          p->insert(p->end(), {"IH0", "D"});
        else
          p->push_back("D");
        return p;
      }
    }
    for (const auto& [suffix, phones] : kSuffixes) {
      if (!word.ends_with(suffix)) continue;
      bool vowel = suffix[0] == 'a' || suffix[0] == 'e' || suffix[0] == 'i' || suffix[0] == 'o' ||
                   suffix[0] == 'u' || suffix[0] == 'y';
      if (auto p = dict_stem(word.substr(0, n - suffix.size()), vowel))
        return concat(std::move(*p), text::split_space(phones));
    }
    if (n <= 1) return std::nullopt;
    for (const auto& [prefix, phones] : kPrefixes) {
      // starts_with is checked first, so the unsigned subtraction cannot wrap.
      if (!word.starts_with(prefix) || n - prefix.size() < 3) continue;
      if (auto p = cmu_phones(word.substr(prefix.size()))) return concat(text::split_space(phones), *p);
    }
    return std::nullopt;
  }

  std::optional<Phones> compound(std::string_view word) {
    std::size_t n = word.size();
    if (n < 6) return std::nullopt;
    // Cuts are made at byte positions and could split a multi-byte character.
    for (char c : word)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    std::optional<Phones> best;
    std::size_t best_even = 0;
    for (std::size_t i = 3; i + 3 <= n; ++i) {
      std::size_t even = std::min(i, n - i);
      // Only a strictly more even cut replaces the best one. With eight letters, a match at 4+4
      // beats one at 3+5, and 5+3 is then skipped; on a tie the shorter left part stays.
      if (best && even <= best_even) continue;
      auto left = cmu_phones(word.substr(0, i));
      if (!left) continue;
      auto right = cmu_phones(word.substr(i));
      if (!right) right = morphology(word.substr(i));
      if (!right) continue;
      // The left part keeps the main stress; in the right part AO1 becomes AO2.
      for (auto& ph : *right)
        if (ph.back() == '1')
          for (char& c : ph)
            if (c == '1') c = '2';
      best = concat(std::move(*left), *right);
      best_even = even;
    }
    return best;
  }

 private:
  std::optional<Phones> lookup_uncached(std::string_view word) {
    if (auto p = cmu_phones(word)) return p;
    if (auto p = morphology(word)) return p;
    return compound(word);
  }

  bool bounded_;
  std::map<std::string, std::optional<Phones>, std::less<>> memo_;
};

}  // namespace

// Returns the first spelling found in the dictionary. "hop" from "hoping" tries "hope" before
// "hop"; "hopp" from "hopping" reaches "hop" by dropping the doubled letter; "happi" from
// "happily" reaches "happy".
std::optional<Phones> dict_stem(std::string_view stem, bool vowel_suffix) {
  std::size_t n = stem.size();
  if (n < 2) return std::nullopt;
  std::string s(stem);
  std::vector<std::string> candidates;
  // The test for a length of two must come before s[n - 3], which would otherwise index before the
  // start.
  bool e_first = vowel_suffix && n != 2 && std::string_view("aeiouwxy").find(s[n - 1]) == std::string_view::npos &&
                 is_vowel_char(s[n - 2]) && !is_vowel_char(s[n - 3]);
  if (e_first)
    candidates = {s + "e", s};
  else
    candidates = {s, s + "e"};
  if (n >= 3 && s[n - 1] == s[n - 2]) candidates.push_back(s.substr(0, n - 1));
  if (s[n - 1] == 'i') candidates.push_back(s.substr(0, n - 1) + "y");
  for (const auto& c : candidates)
    if (auto p = cmu_phones(c)) return p;
  return std::nullopt;
}

// An empty list, like one ending in a vowel or another voiced sound, gets Z.
Phones add_s(Phones phones) {
  if (base_in(phones, {"S", "Z", "SH", "ZH", "CH", "JH"}))
    phones.insert(phones.end(), {"IH0", "Z"});
  else if (base_in(phones, {"F", "K", "P", "T", "TH"}))
    phones.push_back("S");
  else
    phones.push_back("Z");
  return phones;
}

std::optional<Phones> lookup_arpa(std::string_view word) { return Lookup(true).lookup_arpa(word); }
// The length limit and the memo apply to the stems looked up from here, not to the word itself.
std::optional<Phones> morphology(std::string_view word) { return Lookup(true).morphology(word); }
std::optional<Phones> compound(std::string_view word) { return Lookup(true).compound(word); }
std::optional<Phones> lookup_arpa_unbounded(std::string_view word) { return Lookup(false).lookup_arpa(word); }

}  // namespace analyzer::tts::g2p
