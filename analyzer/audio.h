#pragma once
// Audio input for the jobs: loading with the analyzer's own checks, folding
// to mono, and the two windowed-sinc rate changers. No state; every
// function may run on any job thread at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/result.h"
#include "dsp/decode.h"
#include "dsp/sample_data.h"

namespace analyzer::audio {

// The highest rate a file may declare, as the decoder has it: a larger one
// is a damaged or hostile header, refused before any rate conversion is
// planned for it.
inline constexpr float kMaxRate = static_cast<float>(dsp::decode::kMaxRate);

// Decodes an audio file; the error is a whole sentence for the job's answer.
Result<dsp::SampleData> load(const std::string& path);

// "{path} has an unsupported sample rate ({rate} Hz)" for a rate below 1000,
// above kMaxRate or not finite; nothing for a usable one.
std::optional<std::string> rate_fault(const std::string& path, float rate);

// The same sentence for a file whose header declares a rate above
// kMaxRate, found before anything is decoded; nothing otherwise (also when
// the file cannot be opened: decoding then says why).
std::optional<std::string> declared_rate_fault(const std::string& path);

// What stream() knows once the first block is decoded and checked.
struct StreamInfo {
  float sample_rate = 0;
  size_t channels = 0;                  // kept channels: 1 or 2
  size_t file_channels = 0;             // the file's own count
  std::optional<size_t> expected_frames;  // the container's count, capped like load()
};

// What a read does with a file longer than dsp::decode::kMaxFrames: keep
// that many frames and say so in a "warn" log line, or refuse the file.
enum class Overlong { Warn, Refuse };

// Decodes a file block by block with load()'s checks and sentences: `begin`
// once, then `block` with the kept channels (planar, equal lengths) until
// the end. Nothing is held beyond one block. The cancel flag is read before
// every block. Channels past the second and a file cut to
// dsp::decode::kMaxFrames are told in "warn" log lines (or the file is
// refused, as `overlong` says), as are a file cut short of the length its
// header gives and a WAV whose header was never finished (read to its end).
// Returns the number of frames.
JobResult<size_t> stream(const std::string& path, const JobCtx& ctx,
                         const std::function<void(const StreamInfo&)>& begin,
                         const std::function<void(std::span<const float> left, std::span<const float> right)>& block,
                         Overlong overlong = Overlong::Warn);

// load() read through stream(), so the cancel flag is read before every
// block and the warnings of stream() are given. A failure gives load()'s own
// sentence.
JobResult<dsp::SampleData> load(const std::string& path, const JobCtx& ctx, Overlong overlong = Overlong::Warn);

// mono(load(path)->channels), brought to target_rate as resample() would
// when one is given, computed block by block through stream(): the file is
// never held as several channels, nor at its own rate when it is converted.
// A failure gives load()'s own sentence.
struct MonoSignal {
  std::vector<float> samples;
  float sample_rate = 0;  // the file's own rate
};
JobResult<MonoSignal> load_mono(const std::string& path, const JobCtx& ctx,
                                std::optional<uint32_t> target_rate = std::nullopt);

// Mean of the channels over the shortest length; non-finite results are 0.
std::vector<float> mono(const std::vector<std::vector<float>>& channels);

// Low-pass at 0.9 of the new Nyquist frequency, then every factor-th sample.
std::vector<float> decimate(std::span<const float> signal, unsigned factor);
// The same, reading the job's cancel flag every 16384 outputs; nothing once
// it is set.
std::optional<std::vector<float>> decimate(std::span<const float> signal, unsigned factor, const JobCtx& ctx);

// Polyphase conversion from source_rate (rounded to whole Hz) to target_rate.
// Each output sums its taps times the samples as four interleaved partial
// sums (tap n into sum n mod 4), joined as (s0 + s1) + (s2 + s3), then the
// last taps (count mod 4) in order.
std::vector<float> resample(std::span<const float> signal, float source_rate, uint32_t target_rate);
// The same, reading the job's cancel flag at least every
// Resampler::kPollOutputs outputs; nothing once it is set.
std::optional<std::vector<float>> resample(std::span<const float> signal, float source_rate, uint32_t target_rate,
                                           const JobCtx& ctx);

// resample() fed in pieces: the same outputs, computed as soon as their
// input has arrived. The tap table holds at most kMaxTableTaps values
// whatever the ratio; only the history the filter needs is kept.
class Resampler {
 public:
  static constexpr size_t kMaxTableTaps = size_t{1} << 22;
  // Outputs between two reads of a watched cancel flag: at most 4096 x 1150
  // multiply-adds (the longest kernel of an accepted rate), a few ms.
  static constexpr size_t kPollOutputs = 4096;

  Resampler(float source_rate, uint32_t target_rate);
  // Appends every output that `input` completes.
  void push(std::span<const float> input, std::vector<float>& out);
  // Ends the input: appends the rest, ceil(ratio * input length) in all.
  void finish(std::vector<float>& out);
  // Output length for an input of n samples.
  size_t output_length(size_t n) const;
  size_t table_taps() const { return table_.size(); }
  // Reads the job's cancel flag while producing (ctx must outlive the
  // resampler). Once it is seen set, push and finish add nothing more.
  void watch(const JobCtx& ctx) { watch_ = &ctx; }
  bool cancelled() const { return cancelled_; }

 private:
  void produce(std::vector<float>& out, uint64_t limit, bool at_end);
  enum class Mode { Empty, Copy, Filter } mode_ = Mode::Empty;
  uint64_t L_ = 1, M_ = 1;
  double r_ = 1;
  long h_ = 0;
  size_t T_ = 0, P_ = 1;
  bool exact_ = true;  // integer phase stepping
  std::vector<float> table_;
  std::vector<float> history_;  // input from absolute index start_
  long start_ = 0;
  uint64_t fed_ = 0, made_ = 0;
  const JobCtx* watch_ = nullptr;
  bool cancelled_ = false;
  size_t since_poll_ = 0;
};

// The Kaiser window (beta 8.6) at x in units of the half-length.
double kaiser(double x);

}  // namespace analyzer::audio
