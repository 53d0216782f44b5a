#pragma once
// Loading a multisample set from disk: an SFZ file with its sample files
// decoded in parallel into 16-bit storage under one byte budget, or a single
// audio file spread over the keyboard. Runs on the caller's thread (never
// the audio thread) and joins its decode threads before it returns.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "dsp/instruments/multisampler/set.h"

namespace dsp::instruments::multisampler::load {

struct LoadLimits {
  std::uint64_t max_bytes = 629145600;  // 16-bit sample data of one instrument
  std::size_t threads = 0;              // 0: one per processor, at most 8
};

// The failure of one decode job.
struct JobErr {
  enum class Kind : std::uint8_t { Missing, OverBudget, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed only
};

// What the decode threads of one load share.
struct Budget {
  std::uint64_t max_bytes = 0;
  std::atomic<std::uint64_t> used{0};
  std::atomic<std::uint8_t> over{0};

  // Adds bytes; false (and the flag set) once the total passes max_bytes.
  bool charge(std::uint64_t bytes);
};

Result<set::MultiSampleSet> load_set(const std::filesystem::path& path, const LoadLimits& limits);
Result<set::MultiSampleSet> load_sfz(const std::filesystem::path& path, const LoadLimits& limits);

// The sample files an SFZ file reads, resolved as a load resolves them,
// missing ones included; none when the file cannot be read. Nothing is
// decoded.
std::vector<std::filesystem::path> sfz_sample_files(const std::filesystem::path& path);

// True when the final component is a name with the extension "sfz" in any
// ASCII case.
bool is_sfz(const std::filesystem::path& path);

// The final component (invalid UTF-8 replaced), or the whole path when it
// has no normal final component.
std::string display_name(const std::filesystem::path& path);

// One job: frames [start, end) of a file into 16-bit storage, chunk by chunk.
std::variant<set::MsSample, JobErr> decode_range(const std::filesystem::path& path, std::uint64_t start,
                                                 std::optional<std::uint64_t> end, Budget& budget);

// The fallback: the whole file through decode_file, then the range cut out.
std::variant<set::MsSample, JobErr> decode_range_whole(const std::filesystem::path& path, std::uint64_t start,
                                                       std::optional<std::uint64_t> end, Budget& budget);

}  // namespace dsp::instruments::multisampler::load
