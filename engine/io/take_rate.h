#pragma once
// The rate of a take's audio that arrives at another rate than the take's:
// an input that comes back on a JACK server restarted at another rate goes
// on in the same take, converted to the take's rate on the writer's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

namespace engine::input {

class RateConverter {
 public:
  // Interleaved frames of `channels` channels, from `from` Hz to `to` Hz.
  // Fails with a short reason.
  static dsp::Result<RateConverter> create(std::uint32_t from, std::uint32_t to, std::uint16_t channels);
  RateConverter(RateConverter&&) noexcept;
  RateConverter& operator=(RateConverter&&) noexcept;
  ~RateConverter();

  std::uint32_t from() const { return from_; }
  std::uint32_t to() const { return to_; }

  // Converts `samples` interleaved samples (whole frames), or as many zeros,
  // and appends what comes out to `out`. The output follows the input
  // without delay: the first sample out is the first sample in.
  void push(const float* samples, std::size_t count, std::vector<float>& out);
  void push_zeros(std::uint64_t count, std::vector<float>& out);
  // Appends the rest held inside; the converter then takes nothing more.
  void finish(std::vector<float>& out);

 private:
  struct Soxr;
  RateConverter() = default;
  void run(const float* samples, std::size_t frames, std::vector<float>& out);

  std::unique_ptr<Soxr> soxr_;
  std::uint32_t from_ = 0, to_ = 0;
  std::uint16_t channels_ = 1;
  bool finished_ = false;
};

}  // namespace engine::input
