#pragma once
// The front end of the beat model, at 50 frames per second: the mel model
// streamed over windows of audio, the network run on overlapping chunks of
// mel frames, and beat and downbeat times picked from its logits.

#include <cstddef>
#include <span>
#include <vector>

#include "analyzer/onnx.h"

namespace analyzer::beat_frontend {

constexpr size_t kHop = 441;  // samples per frame at 22050 Hz
constexpr size_t kBins = 128;

// floor(samples / 441) + 1.
size_t frame_count(size_t samples);

// The mel frames of the whole signal (frames x 128, row-major), from runs
// over 1536 frames at a time that equal one whole-signal run.
Result<std::vector<float>, onnx::ModelError> mel_stream(onnx::OnnxModel& mel, std::span<const float> signal);

struct Logits {
  std::vector<float> beat;      // one per frame; -1000 where no chunk reached
  std::vector<float> downbeat;
};

// The network over chunks of 1500 frames (6-frame borders, stride 1488).
Result<Logits, onnx::ModelError> network(onnx::OnnxModel& net, const std::vector<float>& mel, size_t frames);

struct Times {
  std::vector<float> beats;      // seconds, ascending
  std::vector<float> downbeats;  // seconds, each on a beat, ascending
};

// Frames whose logit is above 0 and the largest within 3 frames; neighbours
// merged; downbeats snapped to the nearest beat.
Times pick(const Logits& logits);

}  // namespace analyzer::beat_frontend
