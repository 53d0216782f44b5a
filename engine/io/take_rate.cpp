/*
 * Wraps a soxr stream that turns interleaved float frames from one rate into another and appends
 * the result to the caller's vector. A converter comes from create; push and push_zeros then feed
 * it in order through run, and finish drains it by calling run with no input. The soxr handle
 * keeps its state between calls, so one converter serves one continuous stream.
 */
#include "engine/io/take_rate.h"

#include <algorithm>
#include <cmath>

#include <soxr.h>

namespace engine::input {

struct RateConverter::Soxr {
  soxr_t s = nullptr;
  ~Soxr() {
    if (s) soxr_delete(s);
  }
};

// Defaulted here, where Soxr is complete, because unique_ptr needs the full type to delete it.
RateConverter::RateConverter(RateConverter&&) noexcept = default;
RateConverter& RateConverter::operator=(RateConverter&&) noexcept = default;
RateConverter::~RateConverter() = default;

dsp::Result<RateConverter> RateConverter::create(std::uint32_t from, std::uint32_t to, std::uint16_t channels) {
  if (from == 0 || to == 0) return dsp::Error{"a rate of 0 Hz"};
  RateConverter c;
  c.from_ = from;
  c.to_ = to;
  c.channels_ = std::max<std::uint16_t>(channels, 1);
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  c.soxr_ = std::make_unique<Soxr>();
  c.soxr_->s = soxr_create(from, to, c.channels_, &err, &io, &quality, &runtime);
  if (err || !c.soxr_->s) return dsp::Error{err ? err : "the converter could not be made"};
  return c;
}

void RateConverter::run(const float* samples, std::size_t frames, std::vector<float>& out) {
  const double ratio = static_cast<double>(to_) / from_;
  // 480 frames from 44100 to 48000 Hz give 522.4, rounded up to 523, so room is 779 frames.
  const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 256;
  std::size_t taken = 0;
  // The converter may hold output back while its buffer is full: go on
  // until the whole input is in and less than the room came out.
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + room * channels_);
    std::size_t idone = 0, odone = 0;
    // A null input tells soxr that the stream has ended and that it should give out what it still
    // holds.
    const float* in = samples ? samples + taken * channels_ : nullptr;
    const soxr_error_t err =
        soxr_process(soxr_->s, in, samples ? frames - taken : 0, &idone, out.data() + at, room, &odone);
    out.resize(at + odone * channels_);
    if (err) return;
    taken += idone;
    if (odone < room && (!samples || taken >= frames)) return;
    if (idone == 0 && odone == 0) return;
  }
}

void RateConverter::push(const float* samples, std::size_t count, std::vector<float>& out) {
  const std::size_t frames = count / channels_;
  if (finished_ || frames == 0) return;
  run(samples, frames, out);
}

void RateConverter::push_zeros(std::uint64_t count, std::vector<float>& out) {
  static const std::vector<float> zeros(8192, 0.0f);
  // Rounded down to whole frames, since push discards a partial one: 6 channels give 8190.
  const std::size_t step = zeros.size() / channels_ * channels_;
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, step));
    push(zeros.data(), n, out);
    count -= n;
  }
}

void RateConverter::finish(std::vector<float>& out) {
  if (finished_) return;
  finished_ = true;
  run(nullptr, 0, out);
}

}  // namespace engine::input
