#pragma once
// The "syllables" job: the syllables of a spoken or sung recording as time
// spans, each flagged voiced or not, and the voicing tracker that the
// singing renderer shares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::syllables {

// One frame of the voicing track, worked out at 12000 Hz.
struct VoiceFrame {
  bool voiced = false;
  float f0_hz = 0.0f;         // Hz; 0 when the frame is not voiced
  float aperiodicity = 1.0f;  // normalised difference at the chosen lag, 0..1; 1 below the level gate
  float rms = 0.0f;           // level of the frame's 30 ms window
};

constexpr uint32_t kMaxExpected = 2000;

JobResult<protocol::SyllablesResult> run(const protocol::SyllablesArgs& args, const JobCtx& ctx);

// The syllables of a mono signal at sample_rate, in time order. An expected
// count (1..2000) makes the detector deliver that many where it can.
JobResult<std::vector<protocol::Syllable>> detect(std::span<const float> samples, std::optional<uint32_t> expected,
                                                  const JobCtx& ctx, float sample_rate);

// The detector's last stage, from the band envelope (one value per voicing
// frame) and the voicing frames: peaks, their selection and the spans
// around them. Times are cut at duration_sec. `change` gives per frame how
// much the spectrum's shape changes there (dB); without it a held note's
// dips all part syllables.
std::vector<protocol::Syllable> from_envelope(std::span<const double> env, std::span<const VoiceFrame> frames,
                                              std::optional<uint32_t> expected, double duration_sec,
                                              std::span<const float> change = {});

// One frame every hop_sec (at least one sample at 12000 Hz), frame j centred
// on sample j × hop of the signal brought to 12000 Hz. Nothing once the
// job's cancel flag is set.
std::vector<VoiceFrame> voicing_track(std::span<const float> samples, float sample_rate, float hop_sec,
                                      const JobCtx& ctx = {});

// Upper median of the voiced frames' f0, or nothing when fewer than
// min_count frames (or none) are voiced.
std::optional<float> median_f0(std::span<const VoiceFrame> frames, std::size_t min_count);

}  // namespace analyzer::syllables
