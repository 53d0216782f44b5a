#pragma once
// Time-stretched clip variants: their keys, their computation and the
// byte-budgeted cache that keeps them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/media/media_keys.h"
#include "stretch/stretch.h"

namespace dsp {
struct SampleData;
}
namespace engine::model_ext {
struct WarpMap;
}
namespace engine::warp {
struct WarpKey;
}

namespace engine::variants {

constexpr std::uint64_t kUnitRatio = 1'000'000'000;

// Names one stretched, re-pitched or warped rendering of a source file.
struct VariantKey {
  std::filesystem::path source;
  std::optional<samples::FileTime> mtime;
  std::uint64_t ratio = kUnitRatio;  // output over source duration, in 1e-9
  std::int32_t pitch = 0;            // semitones in 1e-3
  bool formants = false;             // only with a pitch shift
  std::shared_ptr<const warp::WarpKey> warp;
  // The part of the source the copy is made of, in nanoseconds from its
  // start (to 0: all of it); its warp markers count from `from`.
  struct Span {
    std::int64_t from = 0, to = 0;
    bool operator==(const Span&) const = default;
  } span;
  // Nothing plays on from its end into its start: the stretch reads silence
  // around it rather than the loop's other end.
  bool one_shot = false;

  // The key of a clip with its warp settings, and what the settings had to
  // correct, if anything.
  static std::pair<VariantKey, std::optional<std::string>> warped(const std::filesystem::path& source,
                                                                  std::optional<samples::FileTime> mtime,
                                                                  bool formants, const model_ext::WarpMap* warp,
                                                                  double ratio, double pitch, double tempo);
  // "'loop.wav' ×1.0000 +2.00 st (formants kept) (warp beats)".
  std::string describe() const;
  bool operator==(const VariantKey& o) const;
};

struct VariantKeyHash {
  std::size_t operator()(const VariantKey& k) const;
};

using KeySet = std::unordered_set<VariantKey, VariantKeyHash>;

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

// What the cache holds for a key.
struct Missing {};
using Found = std::variant<Missing, std::shared_ptr<const dsp::SampleData>, Failed>;

using LogLine = std::pair<std::string, std::string>;  // (level, text)

class VariantCache {
 public:
  explicit VariantCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

  // Ready audio (its use stamp refreshed), a stored failure, or nothing.
  Found lookup(const VariantKey& key);
  void insert(const VariantKey& key, std::shared_ptr<const dsp::SampleData> audio, bool pinned);
  // After 256 failures the stored failures are cleared first.
  void insert_failed(const VariantKey& key, std::string text);
  // Pins exactly the ready variants in `keys`, then trims.
  void set_pins(const KeySet& keys);
  // Evicts the least recently used audio that is neither pinned nor held
  // elsewhere until the cache fits its budget.
  void trim();
  // Takes the queued (level, text) log lines.
  std::vector<LogLine> drain_logs();

  std::size_t total_bytes() const;

 private:
  struct Ready {
    bool pinned = false;
    std::size_t size = 0;
    std::uint64_t stamp = 0;
    std::shared_ptr<const dsp::SampleData> audio;
  };
  using Entry = std::variant<Ready, Failed>;

  void store(const VariantKey& key, Entry entry);
  void evict();

  mutable std::mutex mu_;
  std::unordered_map<VariantKey, Entry, VariantKeyHash> map_;
  std::size_t total_ = 0;
  std::uint64_t uses_ = 0;
  std::uint32_t failures_ = 0;
  bool over_ = false;
  std::vector<LogLine> logs_;
  std::atomic<bool> has_logs_{false};  // set with `logs_` under the lock; read without it
  std::size_t budget_;
};

// The variant's audio, at the source's rate and root key.
stretch::Result<std::shared_ptr<dsp::SampleData>> compute(const dsp::SampleData& source, const VariantKey& key,
                                                          const std::atomic<bool>& cancel);

// Makes the job's variant now and stores it; cancelled jobs store nothing.
Outcome run_job(VariantCache& cache, const VariantJob& job);

// Makes every listed variant on up to min(jobs, processors, 8) threads; the
// texts of those that failed, in the order they failed. `progress`, when
// given, hears on the calling thread every 100 ms the share of the work
// done so far (0 to 1, never falling).
std::vector<std::string> compute_all(VariantCache& cache,
                                     std::vector<std::pair<VariantKey, std::shared_ptr<const dsp::SampleData>>> jobs,
                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                     const std::function<void(double)>& progress = {});

}  // namespace engine::variants
