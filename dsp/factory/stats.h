#pragma once
// Measurements of every written file and the report table the command line
// prints. They feed only the table, never "index.json".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/factory/maths.h"

namespace dsp::factory::stats {

struct SampleStat {
  std::string path;
  std::string kind;
  std::optional<float> f0_hz;  // pitched sounds only
  std::size_t channels = 1;
  std::array<float, 6> bands{};  // sub, low, lowMid, mid, highMid, high (dB)
  std::uint64_t bytes = 0;
  float length_sec = 0.0f;
  float peak_db = 0.0f;  // sample peak, dBFS
  float true_peak_db = 0.0f;
  float rms_db = 0.0f;
  float rms100_db = 0.0f;    // first 100 ms of the mono mix
  float centroid_hz = 0.0f;
  float t20_ms = 0.0f;       // loudest 5 ms block to the first 20 dB below it
  float peak_pos = 0.0f;     // loudest block / blocks
  float dc = 0.0f;           // |mean| / sample peak
};

// `channels` are the finished float channels before dither.
SampleStat measure(std::string_view path, std::string_view kind, const Channels& channels, bool has_root,
                   std::uint64_t bytes);

// One row per kind in byte order, the f0 line, and one line per file when
// verbose.
std::string table(const std::vector<SampleStat>& stats, bool verbose);

}  // namespace dsp::factory::stats
