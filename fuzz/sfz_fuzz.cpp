// The SFZ reader and the decode plan over arbitrary text: no crash, no
// hang, and expansion stays within its bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dsp/instruments/multisampler/build.h"
#include "dsp/instruments/multisampler/sfz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ms = dsp::instruments::multisampler;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ms::sfz::parse(text);
  std::size_t bytes = 0;
  for (const auto& r : parsed.regions) bytes += r.sample.size();
  // Each region's sample text is at most its line plus what the defines
  // may add over the whole file.
  if (bytes > parsed.regions.size() * (size + ms::sfz::kExpansionLimit)) std::abort();
  const auto plan = ms::build::plan(parsed.regions);
  if (plan.job_of_region.size() != parsed.regions.size()) std::abort();
  for (const auto& j : plan.job_of_region)
    if (j && *j >= plan.jobs.size()) std::abort();
  (void)parsed.unknown_warning();
  (void)ms::build::parse_report("x.sfz", parsed);
  return 0;
}
