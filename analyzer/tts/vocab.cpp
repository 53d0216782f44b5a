/*
 * Turns phoneme text into token ids by looking up each code point in a table sorted at compile
 * time. The text is decoded first, then every character found adds one id and its index, so the
 * two result lists keep equal length and match entry by entry. Characters not in the table are
 * dropped without an error.
 */
#include "analyzer/tts/vocab.h"

#include <algorithm>
#include <array>
#include <utility>

#include "analyzer/tts/text.h"

namespace analyzer::tts::vocab {

namespace {

// The vocabulary published with the model: code point and id.
constexpr std::pair<char32_t, int64_t> kVocab[] = {
    {U';', 1}, {U':', 2}, {U',', 3}, {U'.', 4}, {U'!', 5}, {U'?', 6}, {0x2014, 9}, {0x2026, 10}, {U'"', 11},
    {U'(', 12}, {U')', 13}, {0x201C, 14}, {0x201D, 15}, {U' ', 16},
    {0x0303, 17}, {0x02A3, 18}, {0x02A5, 19}, {0x02A6, 20}, {0x02A8, 21}, {0x1D5D, 22}, {0xAB67, 23},
    {U'A', 24}, {U'I', 25}, {U'O', 31}, {U'Q', 33}, {U'S', 35}, {U'T', 36}, {U'W', 39}, {U'Y', 41}, {0x1D4A, 42},
    {U'a', 43}, {U'b', 44}, {U'c', 45}, {U'd', 46}, {U'e', 47}, {U'f', 48}, {U'h', 50}, {U'i', 51}, {U'j', 52},
    {U'k', 53}, {U'l', 54}, {U'm', 55}, {U'n', 56}, {U'o', 57}, {U'p', 58}, {U'q', 59}, {U'r', 60}, {U's', 61},
    {U't', 62}, {U'u', 63}, {U'v', 64}, {U'w', 65}, {U'x', 66}, {U'y', 67}, {U'z', 68},
    {0x0251, 69}, {0x0250, 70}, {0x0252, 71}, {0x00E6, 72}, {0x03B2, 75}, {0x0254, 76}, {0x0255, 77},
    {0x00E7, 78}, {0x0256, 80}, {0x00F0, 81}, {0x02A4, 82}, {0x0259, 83}, {0x025A, 85}, {0x025B, 86},
    {0x025C, 87}, {0x025F, 90}, {0x0261, 92}, {0x0265, 99}, {0x0268, 101}, {0x026A, 102}, {0x029D, 103},
    {0x026F, 110}, {0x0270, 111}, {0x014B, 112}, {0x0273, 113}, {0x0272, 114}, {0x0274, 115}, {0x00F8, 116},
    {0x0278, 118}, {0x03B8, 119}, {0x0153, 120}, {0x0279, 123}, {0x027E, 125}, {0x027B, 126}, {0x0281, 128},
    {0x027D, 129}, {0x0282, 130}, {0x0283, 131}, {0x0288, 132}, {0x02A7, 133}, {0x028A, 135}, {0x028B, 136},
    {0x028C, 138}, {0x0263, 139}, {0x0264, 140}, {0x03C7, 142}, {0x028E, 143}, {0x0292, 147}, {0x0294, 148},
    {0x02C8, 156}, {0x02CC, 157}, {0x02D0, 158}, {0x02B0, 162}, {0x02B2, 164}, {0x2193, 169}, {0x2192, 171},
    {0x2197, 172}, {0x2198, 173}, {0x1D7B, 177}};
// Catches an entry lost or added by accident when the table is edited.
static_assert(std::size(kVocab) == 114);

// The table above is in id order, but the binary search needs code point order. Pairs compare by
// code point first.
constexpr auto kSorted = [] {
  std::array<std::pair<char32_t, int64_t>, std::size(kVocab)> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = kVocab[i];
  std::sort(a.begin(), a.end());
  return a;
}();

}  // namespace

Encoded encode(std::string_view phonemes) {
  Encoded out;
  std::u32string chars = text::decode(phonemes);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // The probe's id 0 is below every id in the table, so the search stops at the matching entry
    // and not after it.
    auto it = std::lower_bound(kSorted.begin(), kSorted.end(), std::pair<char32_t, int64_t>{chars[i], 0});
    if (it == kSorted.end() || it->first != chars[i]) continue;
    out.ids.push_back(it->second);
    // Counts code points, not bytes, and skipped characters too: 'a', U+0301, 'b' gives ids 43 and
    // 44 with positions 0 and 2.
    out.positions.push_back(i);
  }
  return out;
}

}  // namespace analyzer::tts::vocab
