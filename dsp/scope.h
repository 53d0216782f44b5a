#pragma once
// Meter tap of one watched effect slot: loudness (momentary, short-term,
// integrated), true peak, stereo correlation, a 96-band spectrum and a
// triggered oscilloscope trace. Fed and read on the telemetry thread, never
// on the audio thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dsp/fft.h"

namespace dsp::scope {

// K-weighted mean energy over the last 400 ms and the last 3 s, ending at
// the newest frame, with the meter's history starting as silence. Kept in
// per-frame energies and 256-frame block sums, so a window costs a few
// hundred additions instead of one per frame it spans. Allocates only in
// its constructor.
class LoudnessWindows {
 public:
  explicit LoudnessWindows(std::uint32_t sample_rate);
  // n frames of interleaved left and right.
  void push(const float* frames, std::size_t n);
  // LUFS: 10 log10(mean energy) - 0.691; -infinity for silence.
  double momentary() const { return lufs(momentary_); }
  double short_term() const { return lufs(short_term_); }

 private:
  static constexpr std::size_t kBlock = 256;
  double lufs(std::size_t frames) const;

  struct Channel {
    double v[5] = {0, 0, 0, 0, 0};
  };
  double a_[5] = {}, b_[5] = {};
  Channel ch_[2];
  std::size_t momentary_, short_term_;  // window lengths in frames
  std::vector<double> energy_;          // per frame, short_term_ of them
  std::vector<double> blocks_;          // per block, the newest one filling
  std::uint64_t total_ = 0;             // frames pushed
};

struct ScopeData {
  std::optional<float> lufsM;        // LUFS over 400 ms
  std::optional<float> lufsS;        // LUFS over 3 s
  std::optional<float> lufsI;        // gated integrated LUFS
  std::optional<float> truePeak;     // dBTP since the meter started
  std::optional<float> correlation;  // -1..1
  std::optional<std::vector<float>> spectrum;  // 96 levels in dB
  std::optional<std::vector<float>> scope;     // 256 trace points
};

// Keys in the order "lufsM", "lufsS", "lufsI", "truePeak", "correlation",
// "spectrum", "scope"; the first five are null when absent, the two arrays
// are left out.
void to_json(nlohmann::ordered_json& j, const ScopeData& d);

class SlotScope {
 public:
  static constexpr std::size_t kRing = 4096;
  static constexpr std::size_t kBands = 96;
  static constexpr std::size_t kPoints = 256;

  // Sample rate clamped to 8000..384000 Hz. Every buffer is allocated here.
  explicit SlotScope(std::uint32_t sample_rate);
  ~SlotScope();
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

  std::uint32_t sample_rate() const { return rate_; }

  // Feeds the first min(left, right) frames; allocates nothing.
  void push(std::span<const float> left, std::span<const float> right);
  // Loudness, peak and correlation every time; spectrum and scope only when
  // `full`.
  ScopeData snapshot(bool full);

  std::vector<float> spectrum();
  std::vector<float> scope();

 private:
  std::uint32_t rate_;
  struct Meter;
  std::unique_ptr<Meter> meter_;  // absent when the meter cannot be made
  LoudnessWindows windows_;
  std::vector<float> ring_;
  std::size_t write_ = 0;
  fft::Fft fft_;
  std::vector<float> window_;
  std::vector<fft::Complex> work_;
  std::vector<fft::Complex> bins_;
  std::vector<float> mags_;
  std::vector<float> trace_;
  std::vector<float> interleaved_;
  double slr_ = 0.0, sll_ = 0.0, srr_ = 0.0;
  double decay_;
  // The true peak since the start. The meter's interpolator starts from
  // silence, which a signal already playing did not have (a step, read
  // about 1 dB high on a sine): its first frames count by their samples.
  std::size_t fed_ = 0;
  double peak_ = 0.0;
};

}  // namespace dsp::scope
