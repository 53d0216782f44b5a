// Text and phoneme input of the speech job over arbitrary bytes: no crash,
// every word span lies inside its phoneme text, and encoding keeps its two
// lists in step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analyzer/tts.h"
#include "analyzer/tts/text.h"
#include "analyzer/tts/vocab.h"

namespace {

void check(const std::vector<analyzer::tts::g2p::Phonemized>& chunks) {
  using namespace analyzer::tts;
  for (const auto& c : chunks) {
    std::size_t n = text::length(c.phonemes);
    if (n == 0 || n > 400) std::abort();
    std::size_t previous_end = 0;
    for (const auto& w : c.words)
      if (w.start >= w.end || w.end > n || w.start < previous_end) std::abort();
      else previous_end = w.end;
    auto e = vocab::encode(c.phonemes);
    if (e.ids.size() != e.positions.size()) std::abort();
    for (std::size_t i = 0; i < e.positions.size(); ++i)
      if (e.positions[i] >= n || (i > 0 && e.positions[i] <= e.positions[i - 1])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(analyzer::tts::text_chunks(input));
  check(analyzer::tts::phoneme_chunks(input));
  return 0;
}
