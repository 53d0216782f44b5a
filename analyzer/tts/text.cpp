/*
 * Converts UTF-8 to code points and back, and classifies, lower-cases, folds and splits text on
 * top of that. The string functions run their input through decode() and build results with
 * append_utf8(), so an invalid byte comes out as U+FFFD instead of stopping the work. Letter and
 * case questions outside ASCII go to one shared locale object, while digits, numbers and white
 * space are tested against fixed code point ranges. Nothing else is shared between calls.
 */
#include "analyzer/tts/text.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace analyzer::tts::text {

namespace {

// The character classes of glibc's built-in C.UTF-8 locale, which follow
// the Unicode character database; made once, never freed. Should it be
// missing, the plain C classes serve (ASCII only).
locale_t unicode_locale() {
  // A local static is initialised once, even with several threads calling. The handle is passed to
  // the _l functions, so the process's own locale stays untouched.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  }();
  return loc;
}

// First code point of each run of ten decimal digits outside ASCII (the
// scripts in common use).
constexpr char32_t kDigitZeros[] = {
    0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6,
    0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0,
    0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0,
    0xAA50, 0xABF0, 0xFF10, 0x104A0, 0x11066, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6};

// Each table entry z covers z to z + 9, so U+0665 matches through 0x0660.
bool is_decimal_digit(char32_t c) {
  if (is_ascii_digit(c)) return true;
  for (char32_t z : kDigitZeros)
    if (c >= z && c < z + 10) return true;
  return false;
}

// Base letters of U+00C0..U+00FF and U+0100..U+017F (the second in lower
// case); '*' marks a ligature (two letters) and '.' a character kept as it
// is (×, ÷, ð, þ, ĸ, ŋ).
constexpr std::string_view kLatin1 = "AAAAAA*CEEEEIIII.NOOOOO.OUUUUY.*aaaaaa*ceeeeiiii.nooooo.ouuuuy.y";
// Indexed by c - 0x100. Case is not stored here; fold_latin() puts it back.
constexpr std::string_view kLatinA =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii**jjkk.llllllllllnnnnnnn..oooooo**rrrrrrssssssss"
    "ttttttuuuuuuuuuuuuwwyyyzzzzzzs";
// The largest indexes are 0xFF - 0xC0 = 63 and 0x17F - 0x100 = 127, so these sizes keep every
// lookup in bounds.
static_assert(kLatin1.size() == 64 && kLatinA.size() == 128);

}  // namespace

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Stray continuation bytes (0x80 to 0xBF) and 0xC0 and 0xC1, which could only start overlong
    // forms, get length 0.
    int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    // Bytes above 0xF4 fall into the three-byte case above, so they are turned down here.
    if (b > 0xF4) len = 0;
    char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives
    // U+00E9.
    for (int k = 1; ok && k < len; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (t & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. Two bytes need no such test, as
    // their lead byte already rules out overlong forms.
    if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // read. A cut-off E2 82 gives two U+FFFD.
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// The size of c picks one to four bytes; U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t length(std::string_view s) {
  // Only lead bytes and invalid bytes start a character; a continuation byte
  // counts only where decode() would replace it.
  return decode(s).size();
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : decode(s)) {
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c == 0x130) {
      // Capital I with dot above lower-cases to two characters.
      out += "i\u0307";
    } else {
      // Works on one character at a time without context, so a capital sigma at the end of a word
      // becomes the ordinary small sigma.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_locale())));
    }
  }
  return out;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  // glibc counts decimal digits outside ASCII as letters, so they are taken out again here.
  return iswalpha_l(static_cast<wint_t>(c), unicode_locale()) && !is_decimal_digit(c);
}

bool is_numeric(char32_t c) {
  if (is_decimal_digit(c)) return true;
  // Superscript and vulgar-fraction digits, Roman numerals, circled numbers.
  return c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) || c == 0x2070 ||
         (c >= 0x2074 && c <= 0x2079) ||          (c >= 0x2080 && c <= 0x2089) || (c >= 0x2150 && c <= 0x2189) || (c >= 0x2460 && c <= 0x249B) ||
         (c >= 0x24EA && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793);
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return iswupper_l(static_cast<wint_t>(c), unicode_locale());
}

bool is_space(char32_t c) {
  // Spelled out because glibc's iswspace leaves out the no-break spaces such as U+00A0. U+200B,
  // the zero-width space, does not count.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_space(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_piece = false;
  for (char32_t c : decode(s)) {
    if (is_space(c)) {
      if (in_piece) out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next piece.
      cur.clear();
      in_piece = false;
    } else {
      append_utf8(cur, c);
      in_piece = true;
    }
  }
  // Text that does not end in white space still has its last piece pending.
  if (in_piece) out.push_back(std::move(cur));
  return out;
}

std::string fold_latin(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : decode(s)) {
    // Characters outside both tables keep this mark and are copied unchanged.
    char base = '.';
    if (c >= 0xC0 && c <= 0xFF) base = kLatin1[c - 0xC0];
    if (c >= 0x100 && c <= 0x17F) {
      base = kLatinA[c - 0x100];
      // U+0104 finds 'a' in the table and, being upper case, becomes 'A'.
      if (base >= 'a' && base <= 'z' && is_uppercase(c)) base = static_cast<char>(base - 'a' + 'A');
    }
    if (base == '.') {
      append_utf8(out, c);
    } else if (base != '*') {
      out += base;
    } else {
      switch (c) {
        case 0xC6: out += "AE"; break;
        case 0xE6: out += "ae"; break;
        case 0xDF: out += "ss"; break;
        case 0x132: out += "IJ"; break;
        case 0x133: out += "ij"; break;
        case 0x152: out += "OE"; break;
        default: out += "oe"; break;  // U+0153
      }
    }
  }
  return out;
}

}  // namespace analyzer::tts::text
