#pragma once
// Planning and assembling an SFZ set: which file ranges to decode (each
// distinct range once), and how the decoded samples, the regions and the
// load report become a set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "dsp/instruments/multisampler/set.h"
#include "dsp/instruments/multisampler/sfz.h"

namespace dsp::instruments::multisampler::build {

// One decode: the region's sample text, the first frame and the first frame
// after the range (none: to the end of the file).
struct PlanJob {
  std::string path;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};

struct Plan {
  std::vector<PlanJob> jobs;                          // in first-use order
  std::vector<std::optional<std::size_t>> job_of_region;  // one per RegionDef
  std::size_t generators = 0;                         // regions with sample=*...
};

Plan plan(const std::vector<sfz::RegionDef>& regions);

// What one job came to.
struct Missing {};
struct Failed {
  std::string message;
};
using JobResult = std::variant<set::MsSample, Missing, Failed>;

// ("warn", "{name}: {warning}") for every parse warning and the unsupported
// opcode summary.
set::Report parse_report(const std::string& name, const sfz::SfzParsed& parsed);

// max_bytes: what the set may hold, its samples and their copies together.
Result<set::MultiSampleSet> assemble(const std::string& name, const sfz::SfzParsed& parsed, const Plan& plan,
                                     std::vector<JobResult> results, double load_ms,
                                     std::uint64_t max_bytes = set::kDefaultMaxBytes);

}  // namespace dsp::instruments::multisampler::build
