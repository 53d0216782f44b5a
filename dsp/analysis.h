#pragma once
// Offline measurement of a finished stereo buffer: levels, true peak, EBU R128
// loudness, clipping, stereo image, six band levels, spectral centroid and an
// estimated tempo. Written as JSON by the engine (file analysis, renders,
// stems) and by the analyzer ("levels").

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dsp::analysis {

// The EBU R128 meter library the loudness figures come from.
inline constexpr const char* kLoudnessLibrary = "libebur128";

// Band levels in dB (2 decimals), each the power in [lower, upper) Hz.
struct Bands {
  float sub = -120.0f;       // 20..60
  float low = -120.0f;       // 60..250
  float low_mid = -120.0f;   // 250..500
  float mid = -120.0f;       // 500..2000
  float high_mid = -120.0f;  // 2000..6000
  float high = -120.0f;      // 6000..20000
};

struct Analysis {
  float duration_sec = 0.0f;  // 3 decimals
  float peak_db = -120.0f;    // dBFS, 2 decimals (likewise below)
  float true_peak_db = -120.0f;
  float rms_db = -120.0f;
  float crest_db = 0.0f;
  float lufs_integrated = -70.0f;
  float lufs_short_term_max = -70.0f;
  float loudness_range = 0.0f;  // LU
  bool clipping = false;
  float stereo_correlation = 1.0f;  // -1..1, 3 decimals
  float stereo_width = 0.0f;        // 0..1, 3 decimals
  Bands bands;
  std::vector<float> energy_curve;     // short-term LUFS per started second
  std::optional<float> estimated_bpm;  // none when no tempo is found
  float spectral_centroid_hz = 0.0f;   // whole number
};

// Short-term loudness curve and the gated measures of one buffer.
struct Loudness {
  std::vector<float> curve;
  float integrated = -70.0f;
  float short_term_max = -70.0f;
  float range = 0.0f;
};

// Averaged power spectrum: g/2 + 1 bins of a g-point transform.
struct Spectrum {
  std::vector<double> bins;
  std::size_t g = 0;
};

// Measures the first min(left, right) frames. A rate that is not finite or
// below 1000 is taken as 48000. Pass a mono source as both channels. Never
// fails for any input; an internal fault of a worker thread is raised again
// here.
Analysis analyze(std::span<const float> left, std::span<const float> right, float sample_rate);

// analyze() fed block by block, for input too long to hold at once: the
// same figures from memory that does not grow with the length. The expected
// frame count sets how often the short-term loudness is sampled for its
// maximum, as analyze() does from the length it sees; without it, or when
// it is wrong, that maximum may be sampled at other blocks. Non-finite
// samples count as 0 for the true peak. The loudness meter, and the true
// peaks with the tempo frames, run on two threads of its own, each in the
// order the blocks come; a fault of either is raised again by finish().
class Stream {
 public:
  Stream(float sample_rate, std::optional<std::size_t> expected_frames);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Equal-length channels; a mono source as both.
  void push(std::span<const float> left, std::span<const float> right);
  Analysis finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The pieces of analyze, for callers and tests that need one of them.
std::optional<Loudness> loudness(std::span<const float> left, std::span<const float> right, float sample_rate);
std::optional<Spectrum> spectrum(std::span<const float> left, std::span<const float> right, float sample_rate);
Bands bands(const std::optional<Spectrum>& spec, float sample_rate);
float spectral_centroid(const std::optional<Spectrum>& spec, float sample_rate);
std::optional<float> estimate_bpm(std::span<const float> left, std::span<const float> right, float sample_rate);

// The JSON object with keys "bands", "clipping", "crestDb", "durationSec",
// "energyCurve", "estimatedBpm", "loudnessRange", "lufsIntegrated",
// "lufsShortTermMax", "peakDb", "rmsDb", "spectralCentroidHz",
// "stereoCorrelation", "stereoWidth", "truePeakDb". Written, never read.
void to_json(nlohmann::json& j, const Bands& b);
void to_json(nlohmann::json& j, const Analysis& a);

}  // namespace dsp::analysis
