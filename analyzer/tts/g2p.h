#pragma once
// English text to Kokoro phonemes, with the stretch of phonemes each written
// word produced:
// - the built-in pronunciation dictionary (inflated once per process);
// - text normalisation (typographic characters, numbers, amounts, symbols,
//   abbreviations, letter spelling);
// - derivation from dictionary words (endings, prefixes, compounds);
// - sentences, tokens, pronunciation, ARPAbet to Kokoro symbols, and cutting
//   long phoneme texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/result.h"

namespace analyzer::tts::g2p {

// ---- dictionary ---------------------------------------------------------------

// "word PH ON1 ES" lines, sorted by the bytes of the word, each ended by a
// line feed; the text stays in one piece with a 4-byte offset per line.
struct Dict {
  std::string text;
  std::vector<uint32_t> line_starts;

  std::size_t size() const { return line_starts.size(); }
  // Line `index` (below size()) without its line feed.
  std::string_view line(std::size_t index) const;
  // The text after the first space of the word's line: exact byte match.
  std::optional<std::string_view> find(std::string_view word) const;
};

// Inflates a raw DEFLATE stream and indexes its lines; the failure is the
// user-facing sentence.
Result<Dict> inflate_dict(std::string_view stream);
// Indexes dictionary text (checked for UTF-8).
Result<Dict> index_dict(std::string text);
// The stream built into the program.
std::string_view builtin_dict_stream();

// Success, or the dictionary's failure sentence (the same on every call).
Result<Ok> ensure_dict();
// The phones of a word as they stand in its line ("K AE1 T" for cat); nothing
// for an unknown word or when the dictionary failed to load. Case-sensitive.
std::optional<std::string_view> cmu(std::string_view word);

// Tests only: answer ensure_dict() and cmu() from this dictionary (or
// failure) instead of the built-in one; nothing goes back to the built-in one.
void use_dict(std::optional<Result<Dict>> dict);

// ---- normalisation --------------------------------------------------------------

// One token of a sentence: a word with its written text and its non-empty
// list of words to say, or one punctuation mark (spoken empty).
struct Tok {
  std::string text;
  std::vector<std::string> spoken;

  static Tok word(std::string text, std::vector<std::string> spoken) { return {std::move(text), std::move(spoken)}; }
  static Tok punct(std::string mark) { return {std::move(mark), {}}; }
  bool is_punct() const { return spoken.empty(); }
  bool operator==(const Tok&) const = default;
};

// Typographic quotes and dashes to plain ones, "--" to a spaced em dash,
// "..." to an ellipsis.
std::string normalize_chars(std::string_view text);
// The expansion of a known abbreviation (mr, dr, etc, ...), any case.
std::optional<std::string> abbreviation(std::string_view word);
// The letters' names in ARPAbet; only the last letter keeps primary stress.
std::vector<std::string> spell(std::string_view word);
// Appends the word tokens for one written word (numbers, amounts, symbols,
// compounds split at - _ /, letter-digit runs split).
void spoken_core(std::string_view word, std::vector<Tok>& tokens);
// A minus sign written as a word of its own before a number (5 - 3, - 1,
// 7 - -2), which is said, where a dash between words is not.
bool lone_minus(std::string_view piece, std::string_view next_piece);
// A unit said after the number that ends `tokens` (6 ft, 250 ms), which
// its full stop does not make an abbreviation.
bool unit_after_number(std::string_view word, const std::vector<Tok>& tokens);

// ---- derivation from dictionary words ----------------------------------------------

using Phones = std::vector<std::string>;

// The dictionary entry, else morphology, else a compound split. Words over
// 64 bytes get nothing (no dictionary word comes near), and the recursion
// is memoised within one call, so every word costs polynomial time.
std::optional<Phones> lookup_arpa(std::string_view word);
// Possessives, plurals, dropped g, -ed, suffixes, prefixes.
std::optional<Phones> morphology(std::string_view word);
// The first spelling of a stem the dictionary knows (mak: make, mak; runn: run; happi: happy).
std::optional<Phones> dict_stem(std::string_view stem, bool vowel_suffix);
// The plural or possessive ending by the last phone.
Phones add_s(Phones phones);
// Two dictionary words (the right one may be derived); the most even split.
std::optional<Phones> compound(std::string_view word);

// The same recursion without memo or length limit, for comparison in tests.
std::optional<Phones> lookup_arpa_unbounded(std::string_view word);

// ---- pipeline -------------------------------------------------------------------

// One written word and its phonemes [start, end), counted in characters.
struct WordSpan {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const WordSpan&) const = default;
};

// One unit of speech: Kokoro phonemes and the words' spans in them.
struct Phonemized {
  std::string phonemes;
  std::vector<WordSpan> words;
};

// The trimmed, non-empty sentences; a line break always ends one.
std::vector<std::string> sentences(std::string_view text);
Phonemized phonemize(std::string_view text);
// Pieces of at most max_chars characters, cut after punctuation or at a
// space where possible; spans move with their piece, a cut word is lost.
std::vector<Phonemized> split_long(const Phonemized& p, std::size_t max_chars);
// The Kokoro phonemes of one spoken word (possibly empty).
std::string word(std::string_view w);
std::string arpabet_to_kokoro(const Phones& phones);
std::optional<std::string_view> vowel_symbol(std::string_view vowel, int stress);
std::optional<std::string_view> consonant_symbol(std::string_view consonant);

}  // namespace analyzer::tts::g2p
