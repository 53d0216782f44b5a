#pragma once
// The "fingerprint" job: length, brightness, noisiness, pitchedness,
// envelope, six-band balance, crest factor, stereo width and levels of a
// whole file or of a list of its segments.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"
#include "dsp/fft.h"

namespace analyzer::fingerprint {

JobResult<protocol::FingerprintResult> run(const protocol::FingerprintArgs& args, const JobCtx& ctx);

// Measures the first two channels (cut to the shorter) whole, or each
// segment; polls the cancel flag every 16 segments.
JobResult<protocol::FingerprintResult> fingerprint_channels(
    const std::vector<std::vector<float>>& channels, const std::optional<std::vector<protocol::FingerprintSegment>>& segments,
    bool pitch, const JobCtx& ctx, float sample_rate);

// Fourth-order Butterworth high-pass (two biquads), same length.
std::vector<float> highpass(std::span<const float> samples, float sample_rate, float cutoff_hz);

// The analyser of one job, built once for its sample rate.
class Fingerprinter {
 public:
  explicit Fingerprinter(float sample_rate);

  // `right`, when given, is cut with `left` to the shorter length.
  protocol::SoundFingerprint measure(std::span<const float> left, std::optional<std::span<const float>> right,
                                     bool pitch);

  struct Pitch {
    float harmonicity = 0;         // 0..1
    std::optional<float> f0;       // Hz, from voiced frames only
  };
  // Periodicity and pitch of mono samples (at most 16 frames).
  Pitch yin(std::span<const float> region);

  float rate() const { return rate_; }
  size_t fft_size() const { return n_; }

 private:
  dsp::fft::RealFft& plan(size_t size);

  float rate_;
  size_t n_;
  std::vector<float> window_;
  dsp::fft::RealFft fft_;
  std::vector<float> frame_;
  std::vector<dsp::fft::Complex> bins_;
  std::map<size_t, dsp::fft::RealFft> plans_;
};

}  // namespace analyzer::fingerprint
