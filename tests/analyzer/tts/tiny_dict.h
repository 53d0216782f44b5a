#pragma once
// Puts a few dictionary lines ("word PH ON1 ES") behind the pronunciation
// lookups for one test; restore_dict() brings back the built-in one.

#include <algorithm>
#include <string>
#include <vector>

#include "analyzer/tts/g2p.h"

namespace tts_support {

inline void use_tiny_dict(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  analyzer::tts::g2p::use_dict(analyzer::tts::g2p::index_dict(text));
}

inline void restore_dict() { analyzer::tts::g2p::use_dict(std::nullopt); }

}  // namespace tts_support
