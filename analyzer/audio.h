#pragma once
// Audio input for the jobs: loading with the analyzer's own checks, folding
// to mono, and the two windowed-sinc rate changers. No state; every
// function may run on any job thread at once.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analyzer/result.h"
#include "dsp/sample_data.h"

namespace analyzer::audio {

// Decodes an audio file; the error is a whole sentence for the job's answer.
Result<dsp::SampleData> load(const std::string& path);

// Mean of the channels over the shortest length; non-finite results are 0.
std::vector<float> mono(const std::vector<std::vector<float>>& channels);

// Low-pass at 0.9 of the new Nyquist frequency, then every factor-th sample.
std::vector<float> decimate(std::span<const float> signal, unsigned factor);

// Polyphase conversion from source_rate (rounded to whole Hz) to target_rate.
std::vector<float> resample(std::span<const float> signal, float source_rate, uint32_t target_rate);

// The Kaiser window (beta 8.6) at x in units of the half-length.
double kaiser(double x);

}  // namespace analyzer::audio
