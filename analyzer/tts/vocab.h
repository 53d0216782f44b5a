#pragma once
// Kokoro phoneme text to the network's token ids.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace analyzer::tts::vocab {

struct Encoded {
  std::vector<int64_t> ids;
  // For each id, the index (in characters) of the character it came from;
  // characters outside the vocabulary give no id but still count.
  std::vector<std::size_t> positions;
};

Encoded encode(std::string_view phonemes);

// The id of the space between words.
inline constexpr int64_t kSpace = 16;

}  // namespace analyzer::tts::vocab
