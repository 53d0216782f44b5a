#pragma once
// The whole "--gen-factory" run: the legacy kit and every library entry as
// jobs on a pool of scoped threads, each file written atomically, then
// "index.json", then the removal of stale files this run did not write.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/threads.h"
#include "dsp/factory/index.h"
#include "dsp/factory/library.h"
#include "dsp/factory/stats.h"

namespace dsp::factory {

struct FactoryFile {
  std::string rel_path;  // "/"-separated, under the factory folder
  std::filesystem::path full_path;
  stats::SampleStat stat;
  std::uint64_t bytes = 0;
  bool legacy = false;
};

struct FolderCount {
  std::string folder;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

struct FactoryReport {
  std::filesystem::path dir;
  std::vector<FactoryFile> files;  // job order: legacy kit first
  std::filesystem::path index_path;
  std::vector<index::IndexEntry> entries;
  std::vector<std::filesystem::path> removed;
  std::uint64_t total_bytes = 0;  // files plus the index text
  double seconds = 0.0;

  // Files grouped by the first component of their relative path, in order
  // of first appearance.
  std::vector<FolderCount> folder_counts() const;
  // The measurement table of every file.
  std::string table(bool verbose) const;
};

using JobFiles = std::vector<std::pair<FactoryFile, index::IndexEntry>>;
// The legacy kit's job: writes its files under the folder and returns their
// records.
using LegacyJob = std::function<Result<JobFiles>(const std::filesystem::path&)>;

// The run with the whole library, the real legacy kit and one thread per
// processor online (at most 12; 4 when unknown).
Result<FactoryReport> generate_factory(const std::filesystem::path& dir, std::string_view generator);

// The same run over a given list, legacy job and thread count (at least 1).
Result<FactoryReport> generate_factory(const std::filesystem::path& dir, std::string_view generator,
                                       std::vector<library::Spec> list, const LegacyJob& legacy,
                                       std::size_t threads);

// The text of a caught exception: what() of a std::exception, else "panic".
std::string panic_text(std::exception_ptr e);

// Runs job(i) for every i < jobs on `threads` scoped threads that take
// indices from one counter. A job that throws yields its panic text, one
// that never ran "job did not run". Results come back in job order. The
// threads run devices, so they flush subnormal numbers to zero.
template <class T>
std::vector<Result<T, std::string>> parallel(std::size_t jobs, std::size_t threads,
                                             const std::function<T(std::size_t)>& job) {
  std::vector<std::optional<Result<T, std::string>>> slots(jobs);
  std::mutex slots_lock;
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
      pool.emplace_back([&] {
        engine::threads::flush_denormals();
        for (;;) {
          const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= jobs) return;
          std::optional<Result<T, std::string>> outcome;
          try {
            outcome.emplace(job(i));
          } catch (...) {
            outcome.emplace(Result<T, std::string>::fail(panic_text(std::current_exception())));
          }
          std::lock_guard lock(slots_lock);
          slots[i] = std::move(outcome);
        }
      });
    }
  }
  std::vector<Result<T, std::string>> out;
  out.reserve(jobs);
  for (auto& s : slots) out.push_back(s ? std::move(*s) : Result<T, std::string>::fail("job did not run"));
  return out;
}

// Atomic write through a fresh "<ext>.tmp" file beside the path.
Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// As write_atomic for the file `rel` below the library folder `dir`,
// following no link below `dir`.
Status write_beneath(const std::filesystem::path& dir, const std::string& rel, std::span<const std::uint8_t> bytes);

// Every non-folder below `folder`, never following a link.
Status walk_stale(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// Deletes the ".wav" and ".tmp" files (any letter case) below the five top
// folders that are not in `kept`; returns them in deletion order.
Result<std::vector<std::filesystem::path>> remove_stale(const std::filesystem::path& dir,
                                                        const std::set<std::filesystem::path>& kept);

}  // namespace dsp::factory
