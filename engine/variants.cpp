#include "engine/variants.h"

#include <fmt/format.h>

namespace engine::variants {

std::string VariantKey::describe() const {
  std::string s = fmt::format("'{}' at ratio {:.3} and {:+.2} semitones", source, ratio, semitones);
  if (formants) s += " keeping formants";
  return s;
}

std::vector<std::pair<std::string, std::string>> VariantCache::drain_logs() {
  std::lock_guard lk(mu_);
  return std::exchange(logs_, {});
}

// Time-stretching is not part of this build yet; the compiler asks for no
// variants, and a job that arrives anyway fails with a sentence saying so.
Outcome run_job(VariantCache&, const VariantJob& job) {
  if (job.cancel && job.cancel->load()) return Skipped{};
  return Failed{"time-stretched clip variants are not available in this build yet"};
}

}  // namespace engine::variants
