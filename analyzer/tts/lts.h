#pragma once
// Letter-to-sound rules for words that no other source knows: an ordered
// table of context rules from letters to ARPAbet phones, then a simple
// stress assignment.

#include <string>
#include <string_view>
#include <vector>

namespace analyzer::tts::lts {

// ARPAbet phones with stress digits on the vowels; empty for a word without
// any of the letters a to z (other bytes are ignored). Linear in the length
// of the word.
std::vector<std::string> word_to_arpabet(std::string_view word);

// True when the phone without its trailing digits is one of the 15 vowels.
bool is_vowel_phone(std::string_view phone);

}  // namespace analyzer::tts::lts
