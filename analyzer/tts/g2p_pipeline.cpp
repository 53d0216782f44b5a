// Sentences, tokens and pronunciation: English text to Kokoro phonemes with
// the span each written word produced.

#include <algorithm>

#include "analyzer/tts/g2p.h"
#include "analyzer/tts/lts.h"
#include "analyzer/tts/text.h"
#include "base/json_clean.h"

namespace analyzer::tts::g2p {

namespace {

// Pronounced from this table before any lookup.
constexpr std::pair<std::string_view, std::string_view> kFunctionWords[] = {
    {"a", "ə"},       {"i", "I"},        {"an", "ən"},     {"as", "æz"},     {"at", "æt"},     {"be", "bi"},
    {"by", "bI"},     {"do", "du"},      {"he", "hi"},     {"if", "ɪf"},     {"in", "ɪn"},     {"is", "ɪz"},
    {"it", "ɪt"},     {"me", "mi"},      {"my", "mI"},     {"of", "əv"},     {"on", "ɑn"},     {"or", "ɔɹ"},
    {"so", "sO"},     {"to", "tə"},      {"up", "ʌp"},     {"we", "wi"},     {"and", "ænd"},   {"are", "ɑɹ"},
    {"but", "bʌt"},   {"can", "kæn"},    {"for", "fɔɹ"},   {"had", "hæd"},   {"has", "hæz"},   {"her", "hɜɹ"},
    {"his", "hɪz"},   {"its", "ɪts"},    {"our", "Wəɹ"},   {"she", "ʃi"},    {"the", "ðə"},    {"was", "wʌz"},
    {"you", "ju"},    {"been", "bɪn"},   {"does", "dʌz"},  {"from", "fɹʌm"}, {"have", "hæv"},  {"into", "ɪntu"},
    {"lead", "lˈid"}, {"live", "lˈɪv"},  {"read", "ɹˈid"}, {"than", "ðæn"},  {"that", "ðæt"},  {"them", "ðɛm"},
    {"they", "ðA"},   {"were", "wɜɹ"},   {"will", "wɪl"},  {"wind", "wˈɪnd"}, {"with", "wɪð"}, {"your", "jʊɹ"},
    {"could", "kʊd"}, {"would", "wʊd"},  {"should", "ʃʊd"}};
static_assert(std::size(kFunctionWords) == 57);

constexpr std::pair<std::string_view, std::string_view> kConsonants[] = {
    {"B", "b"}, {"CH", "ʧ"}, {"D", "d"},  {"DH", "ð"}, {"F", "f"},  {"G", "ɡ"},  {"HH", "h"}, {"JH", "ʤ"},
    {"K", "k"}, {"L", "l"},  {"M", "m"},  {"N", "n"},  {"NG", "ŋ"}, {"P", "p"},  {"R", "ɹ"},  {"S", "s"},
    {"SH", "ʃ"}, {"T", "t"}, {"TH", "θ"}, {"V", "v"},  {"W", "w"},  {"Y", "j"},  {"Z", "z"},  {"ZH", "ʒ"}};

constexpr std::pair<std::string_view, std::string_view> kVowels[] = {
    {"AA", "ɑ"}, {"AE", "æ"}, {"AO", "ɔ"}, {"AW", "W"}, {"AY", "I"}, {"EH", "ɛ"}, {"EY", "A"},
    {"IH", "ɪ"}, {"IY", "i"}, {"OW", "O"}, {"OY", "Y"}, {"UH", "ʊ"}, {"UW", "u"}};

// Words whose accents mark another reading than their plain letters give
// (résumé the noun, resume the verb), in ARPAbet.
constexpr std::pair<std::string_view, std::string_view> kAccented[] = {
    {"r\u00E9sum\u00E9", "R EH1 Z AH0 M EY2"},    {"resum\u00E9", "R EH1 Z AH0 M EY2"},
    {"r\u00E9sum\u00E9s", "R EH1 Z AH0 M EY2 Z"}, {"resum\u00E9s", "R EH1 Z AH0 M EY2 Z"},
    {"expos\u00E9", "EH2 K S P OW0 Z EY1"},       {"expos\u00E9s", "EH2 K S P OW0 Z EY1 Z"},
    {"ros\u00E9", "R OW0 Z EY1"},                 {"p\u00E2t\u00E9", "P AA0 T EY1"}};

bool is_terminator(char32_t c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }
bool is_closer(char32_t c) {
  return c == '!' || c == '\'' || c == ')' || c == '.' || c == '?' || c == 0x2026 || c == '"';
}
bool is_word_char(char32_t c) {
  return text::is_ascii_digit(c) || text::is_ascii_letter(c) || text::is_alphabetic(c) || text::is_numeric(c);
}

std::string trimmed(std::u32string_view s) { return std::string(dsp::json_clean::trim(text::encode(s))); }

// Capitalised words that open sentences rather than continue names: after
// "Jr." or "Sr." only these end the sentence ("Jr. He sang"), where a name
// goes on ("King Jr. Day", "Connick Jr. Trio").
constexpr std::string_view kSentenceOpeners[] = {
    "a", "after", "afterwards", "also", "although", "an", "and", "as", "at", "because", "before", "but",
    "everybody", "everyone", "he", "her", "his", "however", "i", "if", "in", "it", "its", "later", "many", "my",
    "no", "nobody", "now", "on", "our", "she", "since", "so", "soon", "that", "the", "their", "then", "there",
    "these", "they", "this", "those", "today", "we", "what", "when", "where", "while", "who", "yes", "you",
    "your"};

// The word from j on, lower-cased, up to its first character that is no letter.
std::string next_word_lower(std::u32string_view line, std::size_t j) {
  std::size_t e = j;
  while (e < line.size() && is_word_char(line[e])) ++e;
  std::string w = text::encode(line.substr(j, e - j));
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w;
}

// "Jr." and "Sr." follow a name, so they often close its sentence.
bool name_suffix(std::string_view lower) { return lower == "jr" || lower == "sr"; }

// A written word with its opening quotes or brackets and closing marks taken off.
std::string bare_word(std::string_view piece) {
  std::u32string s = text::decode(piece);
  std::size_t a = 0, b = s.size();
  while (a < b && !is_word_char(s[a])) ++a;
  while (b > a && !is_word_char(s[b - 1])) --b;
  return text::encode(std::u32string_view(s).substr(a, b - a));
}

// A capitalised word that does not open sentences: a name.
bool is_name(std::string_view word) {
  if (word.empty() || !(word[0] >= 'A' && word[0] <= 'Z')) return false;
  const std::string lower = text::lower(word);
  return std::find(std::begin(kSentenceOpeners), std::end(kSentenceOpeners), lower) == std::end(kSentenceOpeners);
}

// A number in digits or in words ("6", "six", "twenty-five").
bool is_number(std::string_view word) {
  if (word.empty()) return false;
  if (word[0] >= '0' && word[0] <= '9') return true;
  static constexpr std::string_view kNumberWords[] = {
      "one",     "two",     "three",    "four",     "five",    "six",     "seven",  "eight",   "nine",
      "ten",     "eleven",  "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
      "nineteen", "twenty", "thirty",   "forty",    "fifty",   "sixty",   "seventy", "eighty",  "ninety",
      "hundred", "thousand"};
  std::string lower = text::lower(word);
  if (auto dash = lower.rfind('-'); dash != std::string::npos) lower.erase(0, dash + 1);
  return std::find(std::begin(kNumberWords), std::end(kNumberWords), lower) != std::end(kNumberWords);
}

// The expansion of an abbreviation where it stands between `before` and
// `after` (the bare words either side, empty at an edge). Abbreviations
// that are also words, or that have two readings, are expanded only where
// their use follows: "No." before a number, "feat." or "ft." before a name,
// "ft." after a number, "St." before a name (saint) or after one (street).
// Elsewhere they are read as written and their full stop is the sentence's.
std::optional<std::string> abbreviation_here(std::string_view word, std::string_view before, std::string_view after) {
  const std::string lower = text::lower(word);
  if (lower == "no") return is_number(after) ? std::optional<std::string>("number") : std::nullopt;
  if (lower == "feat" || lower == "ft") {
    if (is_name(after)) return "featuring";
    if (lower == "ft" && is_number(before)) return text::lower(before) == "one" ? "foot" : "feet";
    return std::nullopt;
  }
  if (lower == "st") {
    if (is_name(after)) return "saint";
    if (!before.empty() && before[0] >= 'A' && before[0] <= 'Z') return "street";
    return std::nullopt;
  }
  return abbreviation(word);
}

// The bare word that ends before position b of the line, else empty.
std::string word_before(std::u32string_view line, std::size_t start, std::size_t b) {
  std::size_t e = b;
  while (e > start && !is_word_char(line[e - 1])) --e;
  std::size_t a = e;
  while (a > start && !text::is_space(line[a - 1])) --a;
  return bare_word(text::encode(line.substr(a, e - a)));
}

// The bare word that starts at or after position j of the line, else empty.
std::string word_after(std::u32string_view line, std::size_t j) {
  while (j < line.size() && text::is_space(line[j])) ++j;
  std::size_t e = j;
  while (e < line.size() && !text::is_space(line[e])) ++e;
  return bare_word(text::encode(line.substr(j, e - j)));
}

// Abbreviations that often close their sentence, their full stop then
// serving both.
bool closes_sentences(std::string_view lower) { return lower == "etc" || name_suffix(lower); }

// The word before a full stop at i does not end a sentence: an abbreviation
// or an initial. An abbreviation that usually closes its sentence ("etc.")
// still ends it when the next word (after the run ending at j) is
// capitalised; "Jr." and "Sr." only before a word that opens sentences.
bool keeps_sentence(std::u32string_view line, std::size_t start, std::size_t i, std::size_t j) {
  std::size_t b = i;
  while (b > start && is_word_char(line[b - 1])) --b;
  std::u32string_view w = line.substr(b, i - b);
  if (w.size() == 1 && text::is_uppercase(w[0])) return true;
  if (w.empty()) return false;
  const std::string word = text::encode(w);
  const auto full = abbreviation_here(word, word_before(line, start, b), word_after(line, j));
  if (!full) return false;
  std::string lower = word;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A street's name usually closes what is said of it.
  if (!closes_sentences(lower) && *full != "street") return true;
  while (j < line.size() && text::is_space(line[j])) ++j;
  while (j < line.size() && (line[j] == '"' || line[j] == '(' || line[j] == '\'')) ++j;
  if (!(j < line.size() && text::is_uppercase(line[j]))) return true;
  if (lower == "etc") return false;
  const std::string next = next_word_lower(line, j);
  return std::find(std::begin(kSentenceOpeners), std::end(kSentenceOpeners), next) == std::end(kSentenceOpeners);
}

// ---- tokens ----

bool starts_vowel(std::string_view phonemes) {
  for (char32_t c : text::decode(phonemes)) {
    if (c == 0x02C8 || c == 0x02CC) continue;
    return std::u32string_view(U"AIOWYaeiouæɑɐɒɔəɛɜɪʊʌᵻ").find(c) != std::u32string_view::npos;
  }
  return false;
}

bool is_the(const Tok& t) {
  if (t.spoken.size() != 1 || t.spoken[0].size() != 3) return false;
  std::string w = t.spoken[0];
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w == "the";
}

void piece_tokens(std::string_view piece, std::string_view before, std::string_view after, std::vector<Tok>& tokens) {
  const bool last_piece = after.empty();
  if (piece == "\u2014") {
    tokens.push_back(Tok::punct("\u2014"));
    return;
  }
  std::u32string s = text::decode(piece);
  std::size_t a = 0, b = s.size();
  for (; a < b; ++a) {
    char32_t c = s[a];
    if (c == '"' || c == '(') {
      tokens.push_back(Tok::punct(text::encode(std::u32string(1, c))));
    } else if (!(c == '\'' || c == '*' || c == '[' || c == '{' || c == 0xA1 || c == 0xBF)) {
      break;
    }
  }
  static constexpr std::u32string_view kTrailing = U"!)*,.:;?]}…'\"";
  while (b > a && kTrailing.find(s[b - 1]) != std::u32string_view::npos) {
    if (s[b - 1] == '\'' && b - 1 > a && (s[b - 2] == 'n' || s[b - 2] == 's')) break;
    --b;
  }
  std::string core = text::encode(std::u32string_view(s).substr(a, b - a));
  std::u32string trailing = s.substr(b);
  std::optional<std::string> expansion;
  // The last word's full stop is the sentence's, so "No." ending a text is
  // the word. A name's "Jr." or "Sr." there has no such reading (the letters
  // would be sounded out) and is still the word, its full stop serving both.
  // A street's "St." there is the same.
  const auto here = abbreviation_here(core, bare_word(before), bare_word(after));
  const bool shared_stop = last_piece && (name_suffix(text::lower(core)) || here == "street");
  if (!trailing.empty() && trailing[0] == '.' && (!last_piece || shared_stop) && !unit_after_number(core, tokens))
    expansion = here;
  if (expansion) {
    tokens.push_back(Tok::word(core + ".", text::split_space(*expansion)));
    if (!shared_stop || trailing.find_first_of(U"!?\u2026", 1) != std::u32string::npos) trailing.erase(0, 1);
  } else {
    spoken_core(core, tokens);
  }
  for (char32_t c : trailing) {
    if (c == '\'' || c == '*') continue;
    if (c == ']' || c == '}') c = ')';
    tokens.push_back(Tok::punct(text::encode(std::u32string(1, c))));
  }
}

bool ends_with_gap(const std::u32string& p) { return p.empty() || p.back() == ' '; }

}  // namespace

std::vector<std::string> sentences(std::string_view input) {
  std::vector<std::string> out;
  std::u32string all = text::decode(normalize_chars(input));
  std::u32string_view rest = all;
  while (true) {
    auto nl = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, nl);
    std::size_t start = 0, i = 0;
    while (i < line.size()) {
      if (!is_terminator(line[i])) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < line.size() && is_closer(line[j])) ++j;
      bool at_break = j == line.size() || text::is_space(line[j]);
      if (at_break && !(line[i] == '.' && keeps_sentence(line, start, i, j))) {
        std::string sentence = trimmed(line.substr(start, j - start));
        if (!sentence.empty()) out.push_back(std::move(sentence));
        start = j;
      }
      i = j;
    }
    std::string tail = trimmed(line.substr(start));
    if (!tail.empty()) out.push_back(std::move(tail));
    if (nl == std::u32string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return out;
}

Phonemized phonemize(std::string_view input) {
  std::vector<std::string> pieces = text::split_space(normalize_chars(input));
  std::vector<Tok> tokens;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k + 1 < pieces.size() && lone_minus(pieces[k], pieces[k + 1])) {
      tokens.push_back(Tok::word(pieces[k], {"minus"}));
      continue;
    }
    piece_tokens(pieces[k], k > 0 ? std::string_view(pieces[k - 1]) : std::string_view(),
                 k + 1 < pieces.size() ? std::string_view(pieces[k + 1]) : std::string_view(), tokens);
  }

  std::vector<std::string> sounds(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    for (const auto& w : tokens[k].spoken) {
      std::string ph = word(w);
      if (ph.empty()) continue;
      if (!sounds[k].empty()) sounds[k] += ' ';
      sounds[k] += ph;
    }
  }
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].is_punct() || !is_the(tokens[k])) continue;
    for (std::size_t m = k + 1; m < tokens.size(); ++m) {
      if (tokens[m].is_punct()) continue;
      if (starts_vowel(sounds[m])) sounds[k] = "ði";
      break;
    }
  }

  Phonemized out;
  std::u32string p;
  bool quote_open = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Tok& t = tokens[k];
    if (t.is_punct()) {
      char32_t mark = text::decode(t.text).at(0);
      if (mark == '"') {
        if (!quote_open && !ends_with_gap(p)) p += ' ';
        p += mark;
        quote_open = !quote_open;
      } else if (mark == '(' || mark == 0x2014) {
        if (!ends_with_gap(p)) p += ' ';
        p += mark;
      } else if (!p.empty()) {
        p += mark;
      }
      continue;
    }
    if (sounds[k].empty()) continue;
    if (!p.empty() && p.back() != ' ' && p.back() != '(' && !(quote_open && p.back() == '"')) p += ' ';
    std::u32string ph = text::decode(sounds[k]);
    std::size_t start = p.size();
    p += ph;
    out.words.push_back({t.text, start, p.size()});
  }
  out.phonemes = text::encode(p);
  return out;
}

std::vector<Phonemized> split_long(const Phonemized& in, std::size_t max_chars) {
  std::u32string chars = text::decode(in.phonemes);
  std::size_t n = chars.size();
  if (n <= max_chars) return {in};
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t s = 0;
  static constexpr std::u32string_view kMarks = U"!,.:;?—";
  while (n - s > max_chars) {
    std::u32string_view window = std::u32string_view(chars).substr(s, max_chars);
    std::size_t end = s + max_chars;
    auto mark = window.find_last_of(kMarks);
    if (mark != std::u32string_view::npos && mark > max_chars / 3) {
      end = s + mark + 1;
    } else {
      auto space = window.find_last_of(U' ');
      if (space != std::u32string_view::npos && space > 0) end = s + space;
    }
    ranges.emplace_back(s, end);
    s = end;
    while (s < n && chars[s] == ' ') ++s;
  }
  if (s < n) ranges.emplace_back(s, n);

  std::vector<Phonemized> out;
  for (auto [a, b] : ranges) {
    std::size_t e = b;
    while (e > a && text::is_space(chars[e - 1])) --e;
    if (e == a) continue;
    Phonemized piece;
    piece.phonemes = text::encode(std::u32string_view(chars).substr(a, e - a));
    for (const auto& w : in.words)
      if (w.start >= a && w.end <= b) piece.words.push_back({w.text, w.start - a, w.end - a});
    out.push_back(std::move(piece));
  }
  return out;
}

std::string word(std::string_view w) {
  const std::string lowered = text::lower(w);
  for (const auto& [accented, phones] : kAccented)
    if (lowered == accented) return arpabet_to_kokoro(text::split_space(phones));
  // Letters with accents are sounded as their base letters (café, résumé).
  std::string lw = text::fold_latin(text::lower(w));
  std::size_t lead = lw.find_first_not_of('\'');
  lw = lead == std::string::npos ? std::string() : lw.substr(lead);
  while (!lw.empty() && lw.back() == '\'') {
    std::string_view v = lw;
    if ((v.size() >= 3 && v.ends_with("in'")) || (v.size() >= 2 && v.ends_with("s'"))) break;
    lw.pop_back();
  }
  if (lw.empty()) return {};
  for (const auto& [fw, ph] : kFunctionWords)
    if (lw == fw) return std::string(ph);

  std::size_t letters = 0;
  bool all_upper = true;
  for (char32_t c : text::decode(w)) {
    if (!text::is_alphabetic(c)) continue;
    ++letters;
    all_upper &= text::is_uppercase(c);
  }
  bool acronym = letters >= 2 && letters <= 5 && all_upper;
  bool has_vowel = lw.find_first_of("aeiouy") != std::string::npos;
  if (acronym && (!has_vowel || !cmu(lw))) return arpabet_to_kokoro(spell(lw));

  if (auto p = cmu(lw)) return arpabet_to_kokoro(text::split_space(*p));
  if (auto p = lookup_arpa(lw)) return arpabet_to_kokoro(*p);
  if (lw.size() == 1 && text::is_ascii_letter(static_cast<unsigned char>(lw[0]))) return arpabet_to_kokoro(spell(lw));
  return arpabet_to_kokoro(lts::word_to_arpabet(lw));
}

std::optional<std::string_view> vowel_symbol(std::string_view vowel, int stress) {
  if (vowel == "AH") return stress == 0 ? "ə" : "ʌ";
  if (vowel == "ER") return stress == 0 ? "əɹ" : "ɜɹ";
  for (const auto& [name, sym] : kVowels)
    if (vowel == name) return sym;
  return std::nullopt;
}

std::optional<std::string_view> consonant_symbol(std::string_view consonant) {
  for (const auto& [name, sym] : kConsonants)
    if (consonant == name) return sym;
  return std::nullopt;
}

std::string arpabet_to_kokoro(const Phones& phones) {
  auto stress_of = [](std::string_view ph) {
    return !ph.empty() && ph.back() >= '0' && ph.back() <= '2' ? ph.back() - '0' : -1;
  };
  auto is_vowel = [&](std::size_t i) { return i < phones.size() && stress_of(phones[i]) >= 0; };
  std::string out;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    std::string_view ph = phones[i];
    int stress = stress_of(ph);
    if (stress >= 0) {
      if (stress == 1) out += "ˈ";
      if (stress == 2) out += "ˌ";
      if (auto v = vowel_symbol(ph.substr(0, ph.size() - 1), stress)) out += *v;
      continue;
    }
    if (ph == "T" && i > 0) {
      bool after_vowel = is_vowel(i - 1) || (phones[i - 1] == "R" && i >= 2 && is_vowel(i - 2));
      bool before_weak = is_vowel(i + 1) && stress_of(phones[i + 1]) == 0;
      std::string_view next = i + 1 < phones.size() ? std::string_view(phones[i + 1]) : std::string_view();
      bool syllabic_n = next.substr(0, 2) == "AH" && next.size() == 3 && i + 2 == phones.size() - 1 &&
                        phones[i + 2] == "N";
      if (after_vowel && before_weak && !syllabic_n) {
        out += "ɾ";
        continue;
      }
    }
    if (auto c = consonant_symbol(ph)) out += *c;
  }
  return out;
}

}  // namespace analyzer::tts::g2p
