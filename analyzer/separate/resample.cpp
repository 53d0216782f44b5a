/*
 * Converts planar float audio between sample rates with soxr. push queues samples per channel and
 * runs process on complete chunks; process converts, cuts what is left of the start delay and
 * hands the rest to the sink; finish pads with silence until enough frames are out. The queue, the
 * remaining delay and the emitted count carry over between calls, so an instance serves one
 * stream: create, then pushes, then finish. resample_all runs that sequence over audio held in
 * memory.
 */
#include "analyzer/separate/resample.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <soxr.h>

namespace analyzer::separate::resample {

// Defined here so that the header needs no soxr.h. The destructor also frees the handle when
// create fails after making it.
struct StreamResampler::Converter {
  soxr_t soxr = nullptr;
  double ratio = 1.0;
  ~Converter() {
    if (soxr) soxr_delete(soxr);
  }
};

// Defaulted here rather than in the header because unique_ptr needs the complete Converter to
// delete it.
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;
StreamResampler::~StreamResampler() = default;

Result<StreamResampler> StreamResampler::create(uint32_t in_rate, uint32_t out_rate, std::size_t channels) {
  using R = Result<StreamResampler>;
  auto cannot = [&](const std::string& why) {
    return R::fail(fmt::format("Cannot resample {} Hz \u2192 {} Hz: {}", in_rate, out_rate, why));
  };
  if (in_rate == 0 || out_rate == 0) return cannot("the sample rate must be above 0");
  if (channels == 0) return cannot("there is no channel");
  StreamResampler r;
  r.conv_ = std::make_unique<Converter>();
  r.conv_->ratio = static_cast<double>(out_rate) / in_rate;
  soxr_error_t err = nullptr;
  // The _S formats mean split channels: soxr takes an array with one pointer per channel, which
  // process builds.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  r.conv_->soxr = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &err, &io, &quality, &runtime);
  if (err || !r.conv_->soxr) return cannot(err ? err : "the converter could not be created");
  // Read before any input goes in, and counted in output samples. A negative value is raised to 0,
  // since the unsigned cast would make it huge.
  r.delay_ = static_cast<std::size_t>(std::llround(std::max(0.0, soxr_delay(r.conv_->soxr))));
  r.delay_left_ = r.delay_;
  r.pending_.resize(channels);
  r.out_.resize(channels);
  return r;
}

Result<std::size_t> StreamResampler::process(std::size_t first, std::size_t end, const Sink& sink) {
  using R = Result<std::size_t>;
  const std::size_t channels = pending_.size();
  const std::size_t frames = end - first;
  // Output space for one round: 4096 frames from 48000 to 44100 Hz give ceil(3763.2) + 1024 =
  // 4788.
  const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * conv_->ratio)) + 1024;
  std::vector<const float*> in(channels);
  std::vector<float*> out(channels);
  std::size_t consumed = 0;
  std::size_t n = 0;
  for (auto& o : out_) o.resize(room);
  // The converter may hold output back when its buffer is full; keep going
  // until the whole chunk is in and nothing more comes out.
  for (;;) {
    for (std::size_t c = 0; c < channels; ++c) {
      in[c] = pending_[c].data() + first + consumed;
      // Growing may move the buffer, so the output pointer is taken afterwards, just past the `n`
      // frames already converted.
      if (out_[c].size() < n + room) out_[c].resize(n + room);
      out[c] = out_[c].data() + n;
    }
    std::size_t idone = 0, odone = 0;
    soxr_error_t err = soxr_process(conv_->soxr, in.data(), frames - consumed, &idone, out.data(), room, &odone);
    if (err) return R::fail(std::string(err));
    consumed += idone;
    n += odone;
    // Output that does not fill the room shows that the converter has nothing more ready.
    if (consumed >= frames && odone < room) break;
    // A round that neither takes nor gives anything would repeat forever.
    if (idone == 0 && odone == 0) break;
  }
  // The delay may span several calls: with 100 frames to cut and 60 converted, this call drops 60
  // and the next 40.
  const std::size_t skip = std::min(n, delay_left_);
  delay_left_ -= skip;
  if (n > skip) {
    std::vector<std::span<const float>> slices;
    slices.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) slices.emplace_back(out_[c].data() + skip, n - skip);
    auto r = sink(slices);
    if (!r) return R::fail(r.error());
  }
  emitted_ += n - skip;
  return consumed;
}

Result<Ok> StreamResampler::push(Slices slices, const Sink& sink) {
  const std::size_t channels = std::min(slices.size(), pending_.size());
  for (std::size_t c = 0; c < channels; ++c) pending_[c].insert(pending_[c].end(), slices[c].begin(), slices[c].end());
  // Channel 0 speaks for all channels, so they must be queued in equal lengths. It exists because
  // create refuses a count of zero.
  const std::size_t p = pending_[0].size();
  std::size_t offset = 0;
  while (p - offset >= kChunk) {
    auto r = process(offset, offset + kChunk, sink);
    if (!r) return Result<Ok>::fail(r.error());
    offset += *r;
  }
  // The incomplete rest waits for the next push or for finish: of 10000 queued frames, two chunks
  // take 8192 and 1808 stay.
  for (auto& ch : pending_) ch.erase(ch.begin(), ch.begin() + static_cast<long>(std::min(offset, ch.size())));
  return Ok{};
}

Result<Ok> StreamResampler::finish(uint64_t target, const Sink& sink) {
  for (int round = 0; round < 65; ++round) {
    if (pending_[0].empty() && emitted_ >= target) return Ok{};
    // push leaves less than a chunk behind, so this only pads. The first round carries the
    // leftover audio, later ones pure silence.
    for (auto& ch : pending_) ch.resize(kChunk, 0.0f);
    auto r = process(0, kChunk, sink);
    if (!r) return Result<Ok>::fail(r.error());
    for (auto& ch : pending_) ch.clear();
  }
  // The loop tests before each conversion, so the result of its last round is judged here.
  if (pending_[0].empty() && emitted_ >= target) return Ok{};
  return Result<Ok>::fail("Resampler did not flush");
}

Result<std::vector<std::vector<float>>> resample_all(const std::vector<std::vector<float>>& channels, uint32_t rate) {
  using R = Result<std::vector<std::vector<float>>>;
  constexpr uint32_t kTarget = 44100;
  const std::size_t length = channels.empty() ? 0 : channels[0].size();
  // 1000 frames at 48000 Hz are 918.75 at the target rate, and (44100000 + 47999) / 48000 gives
  // 919. A rate of 0 skips the division and is then refused by create.
  const uint64_t expected =
      rate == 0 ? 0 : (static_cast<uint64_t>(length) * kTarget + rate - 1) / rate;  // ceil, exactly
  auto resampler = StreamResampler::create(rate, kTarget, channels.size());
  if (!resampler) return R::fail(resampler.error());
  std::vector<std::vector<float>> out(channels.size());
  for (auto& o : out) o.reserve(expected + 8192);
  const Sink sink = [&out](Slices s) -> Result<Ok> {
    for (std::size_t c = 0; c < out.size() && c < s.size(); ++c) out[c].insert(out[c].end(), s[c].begin(), s[c].end());
    return Ok{};
  };
  constexpr std::size_t kBlock = 65536;
  std::vector<std::span<const float>> block(channels.size());
  for (std::size_t k = 0; k < length; k += kBlock) {
    const std::size_t end = std::min(length, k + kBlock);
    // The bounds come from channel 0, so the other channels must be at least as long.
    for (std::size_t c = 0; c < channels.size(); ++c) block[c] = std::span<const float>(channels[c]).subspan(k, end - k);
    auto r = resampler->push(block, sink);
    if (!r) return R::fail(r.error());
  }
  auto r = resampler->finish(expected, sink);
  if (!r) return R::fail(r.error());
  // finish has seen at least `expected` frames go out, so this only cuts the surplus.
  for (auto& o : out) o.resize(expected);
  return out;
}

}  // namespace analyzer::separate::resample
