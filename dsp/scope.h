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
};

}  // namespace dsp::scope
