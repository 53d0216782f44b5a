#pragma once
// The process-wide bank of band-limited single-cycle waves the wavetable
// synth plays: 5 tables x 31 frames x 11 band-limit levels of 2048 samples
// plus a guard sample equal to the first. Built once on first use, then
// shared read-only.

#include <cstddef>
#include <memory>
#include <vector>

namespace dsp::instruments::wavetable {

inline constexpr std::size_t kTables = 5;
inline constexpr std::size_t kFrames = 31;
inline constexpr std::size_t kLevels = 11;
inline constexpr std::size_t kCycle = 2048;
inline constexpr std::size_t kStride = kCycle + 1;

// Harmonics kept at band-limit level m: min(1023, max(1, 1024 >> m)).
std::size_t level_harmonics(std::size_t m);

struct WaveBank {
  std::vector<float> data;  // ((table * 31 + frame) * 11 + level) * 2049

  // 2049 samples of one level; table < 5, frame < 31, level < 11.
  const float* level(std::size_t table, std::size_t frame, std::size_t m) const {
    return data.data() + ((table * kFrames + frame) * kLevels + m) * kStride;
  }
  // Builds a new bank (what bank() does once per process).
  static WaveBank build();
};

// The one bank of the process, built by the first caller (others wait);
// never freed.
std::shared_ptr<const WaveBank> bank();

}  // namespace dsp::instruments::wavetable
