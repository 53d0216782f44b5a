#pragma once
// The analyzer's WAV files (32-bit float, 68-byte extensible header),
// written to a fresh file of their own beside the target
// ("take.wav" and "take.aif" are written as "take.<random>.wav.partial")
// and moved into place when complete, and the "extract" job.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::wav {

// One channel; does not look at any cancel flag.
Result<Ok> write_mono(const std::string& out, std::span<const float> samples, uint32_t sample_rate);

// One or two channels (only the first two of the list are written; the
// shortest channel of the whole list sets the length), polling the job's
// cancel flag every 262144 frames.
JobResult<Ok> write_channels(const std::string& out, const std::vector<std::span<const float>>& channels,
                             uint32_t sample_rate, const JobCtx& ctx);

// The "extract" job: the whole file's first two channels at the decoded rate.
JobResult<protocol::ExtractResult> extract(const protocol::ExtractArgs& args, const JobCtx& ctx);

}  // namespace analyzer::wav
