#pragma once
// Time-stretched clip variants: their keys, jobs and cache.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dsp {
struct SampleData;
}

namespace engine::variants {

// Names one stretched or re-pitched rendering of a source file.
struct VariantKey {
  std::string source;
  double ratio = 1.0;
  double semitones = 0.0;
  bool formants = false;

  std::string describe() const;
};

struct VariantJob {
  VariantKey key;
  std::shared_ptr<const dsp::SampleData> source;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct Done {
  double seconds = 0.0;  // 0 when the cache already held the variant
};
struct Failed {
  std::string message;
};
struct Skipped {};
using Outcome = std::variant<Done, Failed, Skipped>;

class VariantCache {
 public:
  explicit VariantCache(std::size_t budget_bytes) : budget_(budget_bytes) {}
  // Takes the queued (level, text) log lines.
  std::vector<std::pair<std::string, std::string>> drain_logs();

 private:
  friend Outcome run_job(VariantCache& cache, const VariantJob& job);
  std::size_t budget_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> logs_;
};

Outcome run_job(VariantCache& cache, const VariantJob& job);

}  // namespace engine::variants
