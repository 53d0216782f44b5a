#pragma once
// Stem separation: the "separate" job, which splits a file into drums,
// bass, other and vocals with the separation model, and the inference
// devices offered in "hello".

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::separate {

namespace htdemucs {
class HtDemucs;
}

// "cpu", then "directml" when the DirectML probe succeeded.
std::vector<std::string> devices();

enum class Device { Auto, Cpu, DirectMl };

// The "separate" job.
JobResult<protocol::StemsResult> run(const protocol::SeparateArgs& args, const JobCtx& ctx);

// The runner for the patched model bytes, or the job's sentence.
Result<std::unique_ptr<htdemucs::HtDemucs>> open_model(std::span<const uint8_t> model, const std::string& folder,
                                                      Device device);

// Mean and deviation of the mono reference (left + right) / 2; a deviation
// of 1 when the input is (nearly) constant.
std::pair<float, float> reference_stats(std::span<const float> left, std::span<const float> right);

}  // namespace analyzer::separate
