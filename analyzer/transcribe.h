#pragma once
// The "transcribe" job: one audio file to notes ("poly" through the Basic
// Pitch model, "mono" through the pitch tracker with the low-line segmenter
// taking over for bass lines) or to drum hits ("drums").

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::transcribe {

// The checked key range (lowest, highest), or the sentence of the first
// argument that is out of range.
Result<std::pair<uint8_t, uint8_t>> validate(const protocol::TranscribeArgs& args);

JobResult<protocol::TranscriptionResult> run(const protocol::TranscribeArgs& args, const JobCtx& ctx);

// The transcription of mono samples at 22050 Hz.
JobResult<protocol::TranscriptionResult> transcribe_signal(std::span<const float> samples,
                                                           const protocol::TranscribeArgs& args, const JobCtx& ctx);

}  // namespace analyzer::transcribe
