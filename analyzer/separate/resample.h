#pragma once
// Streaming sample-rate conversion for the separation job: a synchronous
// converter fed in fixed input chunks, its start delay removed and its tail
// flushed, so the output keeps time with the input and has exactly the
// length the ratio demands.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "analyzer/result.h"

namespace analyzer::separate::resample {

// One slice per channel, all of one length.
using Slices = std::span<const std::span<const float>>;
using Sink = std::function<Result<Ok>(Slices)>;

class StreamResampler {
 public:
  static constexpr std::size_t kChunk = 4096;

  static Result<StreamResampler> create(uint32_t in_rate, uint32_t out_rate, std::size_t channels);
  StreamResampler(StreamResampler&&) noexcept;
  StreamResampler& operator=(StreamResampler&&) noexcept;
  ~StreamResampler();

  // Appends the slices (as many channels as both sides have) and converts
  // every complete chunk.
  Result<Ok> push(Slices slices, const Sink& sink);
  // Feeds silence until at least `target` frames have gone to the sink.
  Result<Ok> finish(uint64_t target, const Sink& sink);
  // One conversion over pending frames [first, end); the frames consumed.
  Result<std::size_t> process(std::size_t first, std::size_t end, const Sink& sink);

  uint64_t emitted() const { return emitted_; }
  std::size_t start_delay() const { return delay_; }

 private:
  StreamResampler() = default;

  struct Converter;
  std::unique_ptr<Converter> conv_;
  std::vector<std::vector<float>> pending_;
  std::vector<std::vector<float>> out_;
  std::size_t delay_ = 0;
  std::size_t delay_left_ = 0;
  uint64_t emitted_ = 0;
};

// Every channel at 44100 Hz, ceil(L * 44100 / rate) frames each, where L is
// the first channel's length.
Result<std::vector<std::vector<float>>> resample_all(const std::vector<std::vector<float>>& channels, uint32_t rate);

}  // namespace analyzer::separate::resample
