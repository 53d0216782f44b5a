#pragma once
// The "tts" job: English text (or a ready Kokoro phoneme string) spoken in
// one voice into a 24000 Hz mono WAV file, with the time of every word it
// can place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"
#include "analyzer/tts/g2p.h"

namespace analyzer::tts {

JobResult<protocol::TtsResult> run(const protocol::TtsArgs& args, const JobCtx& ctx);

// Sentences phonemized, blank ones dropped, each cut to 400 characters.
std::vector<g2p::Phonemized> text_chunks(std::string_view text);
// A phoneme argument cut after . ! ? followed by a space (or the end), each
// piece cut to 400 characters; no words.
std::vector<g2p::Phonemized> phoneme_chunks(std::string_view phonemes);

struct WordSamples {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const WordSamples&) const = default;
};
// Each word's first and last sample in one chunk's audio, from the
// network's durations (one per id, the two pads included) and the ids'
// character positions; words without a token are left out.
std::vector<WordSamples> word_samples(const std::vector<g2p::WordSpan>& words, std::span<const std::size_t> positions,
                                      std::span<const float> durations, std::size_t sample_count);

JobError fail(std::string text);

// "<id>.bin" in the model folder, else in its "voices" folder.
std::optional<std::string> voice_file(const std::string& model_dir, const std::string& id);
// The voice's floats: rows of 256, one style per token count.
Result<std::vector<float>> load_voice(const std::string& path);

}  // namespace analyzer::tts
