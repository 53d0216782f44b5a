/*
 * Turns a spelled word into ARPAbet phones with ordered context rules. word_to_arpabet keeps only
 * the letters a to z and walks them from left to right: at each position the first rule for that
 * letter whose letters and both contexts fit gives its phones, and the position moves past the
 * letters it covers. Neighbouring equal consonants are then merged, and assign_stress marks the
 * vowels, choosing the stressed one from the word's spelling. The rule table is built once, on
 * first use, and only read afterwards.
 */
#include "analyzer/tts/lts.h"

#include <array>
#include <cstddef>

namespace analyzer::tts::lts {

namespace {

// One rule per entry: left context, [letters], right context, then the
// phones after a bar; "_" is the word edge.
constexpr const char* kRules[] = {
    "_[are]_|AA R", "[air]|EH R", "[ar]#|EH R", "[ar]|AA R", "[ai]|EY", "[ay]|EY", "[augh]|AO", "[au]|AO",
    "[aw]|AO", "[all]|AO L", "[alk]|AO K", "[a]tion|EY", "w[a]^|AA", "[a]^%|EY", "[a]_|AH", "[a]|AE",
    "m[b]_|", "[bb]|B", "[b]|B",
    "[chr]|K R", "[ch]|CH", "[ck]|K", "[cc]+|K S", "[cc]|K", "[cious]|SH AH S", "[cial]|SH AH L", "[cian]|SH AH N",
    "[c]+|S", "[c]|K",
    "[dge]|JH", "[dd]|D", "[d]|D",
    "#:[e]_|", "#:[es]_|Z", "[eau]|OW", "[ee]|IY", "[ea]|IY", "[ey]_|IY", "[ei]|EY", "[ey]|EY", "[ew]|UW",
    "[eu]|UW", "[er]#|EH R", "[er]|ER", "[e]_|IY", "[e]^%|IY", "[e]|EH",
    "[ff]|F", "[f]|F",
    "_[gh]|G", "[gh]|", "_[gn]|N", "[gn]_|N", "[gg]|G", "[g]+|JH", "[g]|G",
    "#[h]_|", "[h]|HH",
    "[igh]|AY", "[ie]_|IY", "[ie]|IY", "[ir]|ER", "[ing]_|IH NG", "[ind]_|AY N D", "[ild]_|AY L D", "[i]^%|AY",
    "[i]#|IY", "[i]|IH",
    "[j]|JH",
    "_[kn]|N", "[k]|K",
    "[ll]|L", "[l]|L",
    "[mm]|M", "[m]|M",
    "[nn]|N", "[ng]#|NG G", "[ng]|NG", "[nk]|NG K", "[n]|N",
    "[ook]|UH K", "[oo]|UW", "[ought]|AO T", "[ough]|OW", "[ous]_|AH S", "[ould]|UH D", "[ou]|AW", "[ow]_|OW",
    "[ow]|AW", "[oi]|OY", "[oy]|OY", "[oa]|OW", "[oe]_|OW", "[or]|AO R", "[o]^%|OW", "[o]_|OW", "[o]ld|OW", "[o]|AA",
    "[ph]|F", "_[ps]|S", "[pp]|P", "[p]|P",
    "[qu]|K W", "[q]|K",
    "[rr]|R", "[rh]|R", "[r]|R",
    "[sch]|S K", "[sh]|SH", "[ssion]|SH AH N", "#[sion]|ZH AH N", "[sion]|SH AH N", "[sure]|SH ER", "[ss]|S",
    ".[s]_|Z", "#[s]#|Z", "[s]|S",
    "[tion]|SH AH N", "[tial]|SH AH L", "[ture]|CH ER", "[tch]|CH", "[th]|TH", "[tt]|T", "[t]|T",
    "[ue]_|UW", "[ui]|UW", "[ur]#|UH R", "[ur]|ER", "_[u]n|AH", "[u]^%|UW", "[u]_|UW", "[u]|AH",
    "[v]|V",
    "_[wr]|R", "[wh]|W", "[war]|W AO R", "[wor]|W ER", "[w]|W",
    "_[x]|Z", "[x]|K S",
    "_[y]#|Y", "#:[y]_|IY", "[y]_|AY", "[y]^%|AY", "[y]#|Y", "[y]|IH",
    "[zz]|Z", "[z]|Z",
};
// Adjacent string literals fuse when the comma between them is lost, which would silently swallow
// a rule. The count catches that and has to change with every rule added or removed.
static_assert(std::size(kRules) == 148);

// The views point into the literals of kRules, which live as long as the program.
struct Rule {
  std::string_view left, letters, right;
  std::vector<std::string> phones;
};

using Table = std::array<std::vector<Rule>, 26>;

const Table& table() {
  static const Table t = [] {
    Table t;
    for (std::string_view r : kRules) {
      // For "#[s]#|Z" the marks are at 1, 3 and 5, giving left "#", letters "s", right "#" and the
      // phone Z.
      auto open = r.find('['), close = r.find(']'), bar = r.find('|');
      Rule rule{r.substr(0, open), r.substr(open + 1, close - open - 1), r.substr(close + 1, bar - close - 1), {}};
      std::string_view ph = r.substr(bar + 1);
      // Nothing after the bar means no phones: "[gh]|" still consumes its letters but stays
      // silent.
      while (!ph.empty()) {
        auto sp = ph.find(' ');
        rule.phones.emplace_back(ph.substr(0, sp));
        ph = sp == std::string_view::npos ? std::string_view() : ph.substr(sp + 1);
      }
      // Filed under the first bracketed letter, not the left context, so "w[a]^" belongs to a.
      // Order within a letter is that of kRules, and the first fit wins, so a specific rule must
      // stand before a general one.
      t[rule.letters[0] - 'a'].push_back(std::move(rule));
    }
    return t;
  }();
  return t;
}

// y counts as a vowel letter everywhere, even at the start of a word.
bool is_vowel_letter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }
bool is_voiced(char c) {
  return c == 'b' || c == 'd' || c == 'g' || c == 'j' || c == 'l' || c == 'm' || c == 'n' || c == 'r' ||
         c == 'v' || c == 'w' || c == 'z';
}

// The letters with where each run of vowels or of consonants begins and
// ends, so "#" and ":" skip a whole run in one step.
struct Word {
  std::string s;
  // Start is inclusive, end exclusive. In "queen" the letters u, e, e all have start 1 and end 4.
  std::vector<int> run_start, run_end;  // run of the same class (vowel or consonant) around i
  int n() const { return static_cast<int>(s.size()); }
  // Positions -1 and n() are legal to ask about: they lie outside, so they are neither vowel nor
  // consonant.
  bool inside(int p) const { return p >= 0 && p < n(); }
  bool vowel(int p) const { return inside(p) && is_vowel_letter(s[p]); }
  bool consonant(int p) const { return inside(p) && !is_vowel_letter(s[p]); }
};

Word make_word(std::string letters) {
  Word w{std::move(letters), {}, {}};
  int n = w.n();
  w.run_start.resize(n);
  w.run_end.resize(n);
  // Starts spread forwards and ends backwards, one pass each, which keeps the work linear.
  for (int i = 0; i < n; ++i)
    w.run_start[i] = i > 0 && is_vowel_letter(w.s[i]) == is_vowel_letter(w.s[i - 1]) ? w.run_start[i - 1] : i;
  for (int i = n - 1; i >= 0; --i)
    w.run_end[i] = i + 1 < n && is_vowel_letter(w.s[i]) == is_vowel_letter(w.s[i + 1]) ? w.run_end[i + 1] : i + 1;
  return w;
}

bool rest_is_suffix(const Word& w, int p) {
  // p can be one past the end after a "_" step, where substr would throw. At p == n() the rest is
  // empty and matches no suffix.
  if (p > w.n()) return false;
  std::string_view rest = std::string_view(w.s).substr(p);
  for (std::string_view s : {"e", "y", "es", "ed", "er", "en", "ers", "ely", "ing"})
    if (rest == s) return true;
  return false;
}

// One context symbol at position p, moving by step (+1 or -1); false when it
// does not fit. "%" ends the check by itself.
bool step_symbol(const Word& w, char sym, int& p, int step, bool& done) {
  // Except for "%", a symbol that fits leaves p on the next unread position in the direction of
  // step, possibly outside the word.
  switch (sym) {
    case '_':
      if (w.inside(p)) return false;
      p += step;
      return true;
    case '#':
      if (!w.vowel(p)) return false;
      // "#" takes the whole vowel run. Going left, p lands just before the run, which is -1 when
      // the run opens the word.
      p = step > 0 ? w.run_end[p] : w.run_start[p] - 1;
      return true;
    case ':':
      // ":" stands for any number of consonants, including none, so it cannot fail.
      if (w.consonant(p)) p = step > 0 ? w.run_end[p] : w.run_start[p] - 1;
      return true;
    case '^':
      if (!w.consonant(p)) return false;
      p += step;
      return true;
    case '+':
      if (!w.inside(p) || (w.s[p] != 'e' && w.s[p] != 'i' && w.s[p] != 'y')) return false;
      p += step;
      return true;
    case '.':
      if (!w.inside(p) || !is_voiced(w.s[p])) return false;
      p += step;
      return true;
    case '%':
      done = true;
      // "%" has meaning only in a right context; in a left one it makes the rule fail.
      return step > 0 && rest_is_suffix(w, p);
    default:
      if (!w.inside(p) || w.s[p] != sym) return false;
      p += step;
      return true;
  }
}

bool fits(const Rule& r, const Word& w, int k) {
  int len = static_cast<int>(r.letters.size());
  if (k + len > w.n() || std::string_view(w.s).substr(k, len) != r.letters) return false;
  int p = k - 1;
  bool done = false;
  // The left context is read outwards from the letters, so its last symbol comes first. For
  // "#:[e]_" in "make", ":" skips the k and "#" finds the a, so the e is silent. In "the", ":"
  // skips "th" and "#" finds nothing, so a later rule gives IY.
  for (int i = static_cast<int>(r.left.size()) - 1; i >= 0; --i)
    if (!step_symbol(w, r.left[i], p, -1, done)) return false;
  p = k + len;
  done = false;
  for (char sym : r.right) {
    if (!step_symbol(w, sym, p, +1, done)) return false;
    if (done) break;
  }
  return true;
}

template <class... T>
bool ends_any(std::string_view s, T... t) {
  return (s.ends_with(t) || ...);
}
template <class... T>
bool starts_any(std::string_view s, T... t) {
  return (s.starts_with(t) || ...);
}

// Marks exactly one vowel as stressed if there is any. s is an index among the vowels, not among
// the phones; the first vowel is the default, and the tests on v keep s within range.
void assign_stress(std::string_view word, std::vector<std::string>& phones) {
  std::vector<size_t> vowels;
  for (size_t i = 0; i < phones.size(); ++i)
    if (is_vowel_phone(phones[i])) vowels.push_back(i);
  long v = static_cast<long>(vowels.size());
  if (v == 0) return;
  size_t n = word.size();
  long s = 0;
  if (v >= 2) {
    if (n >= 4 && ends_any(word, "tion", "sion", "cian", "cial", "tial"))
      s = v - 2;
    else if (n >= 5 && word.ends_with("cious"))
      s = v - 2;
    else if (word.ends_with("ic") || word.ends_with("ics"))
      s = v - 2;
    else if (word.ends_with("ity") && v >= 3)
      s = v - 3;
    else if (n >= 5 && starts_any(word, "be", "de", "re", "ex"))
      s = 1;
    else if (n >= 6 && starts_any(word, "con", "com", "pre", "pro", "per"))
      s = 1;
    else if (n > 3 && word.starts_with("a"))
      s = 1;
  }
  // Unstressed AA, AE, AH and EH weaken to AH0, except in the last vowel, which keeps its quality.
  // "begin" gives B EH JH IH N, and its "be" moves the stress to the second vowel: B AH0 JH IH1 N.
  for (long m = 0; m < v; ++m) {
    std::string& ph = phones[vowels[m]];
    if (m == s)
      ph += '1';
    else if (m != v - 1 && (ph == "AA" || ph == "AE" || ph == "AH" || ph == "EH"))
      ph = "AH0";
    else
      ph += '0';
  }
}

}  // namespace

bool is_vowel_phone(std::string_view phone) {
  while (!phone.empty() && phone.back() >= '0' && phone.back() <= '9') phone.remove_suffix(1);
  for (std::string_view v : {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER", "EY", "IH", "IY", "OW", "OY", "UH", "UW"})
    if (phone == v) return true;
  return false;
}

std::vector<std::string> word_to_arpabet(std::string_view word) {
  std::string letters;
  for (char c : word)
    if (c >= 'a' && c <= 'z') letters += c;
  if (letters.empty()) return {};
  Word w = make_word(std::move(letters));
  const Table& t = table();
  std::vector<std::string> raw;
  int k = 0;
  while (k < w.n()) {
    const Rule* hit = nullptr;
    for (const Rule& r : t[w.s[k] - 'a'])
      if (fits(r, w, k)) {
        hit = &r;
        break;
      }
    // Each letter's list ends with a rule free of context, such as "[b]", so this is reached only
    // if one is removed. It keeps the loop advancing.
    if (!hit) {
      ++k;
      continue;
    }
    raw.insert(raw.end(), hit->phones.begin(), hit->phones.end());
    k += static_cast<int>(hit->letters.size());
  }
  std::vector<std::string> phones;
  // Equal consonants can meet where two rules join: in "bookkeep", "[ook]" ends in K and "[k]"
  // adds another, and one K remains. Equal vowels are kept, as each is a syllable of its own. This
  // runs before stress digits would make equal phones differ.
  for (auto& p : raw)
    if (phones.empty() || phones.back() != p || is_vowel_phone(p)) phones.push_back(std::move(p));
  assign_stress(word, phones);
  return phones;
}

}  // namespace analyzer::tts::lts
