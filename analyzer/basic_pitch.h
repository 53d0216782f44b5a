#pragma once
// Polyphonic notes from the Basic Pitch model ("nmp.onnx"): the model run
// over overlapping windows and stitched into one set of activations, and
// the note events taken from them (onset peaks first, then what energy is
// left), with velocities and pitch offsets from the contour.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::basic_pitch {

constexpr size_t kKeys = 88;       // MIDI keys 21..108
constexpr size_t kContour = 264;   // three bins per semitone
constexpr size_t kWindow = 43844;  // model input, samples at 22050 Hz
constexpr size_t kWindowHop = 36164;

// The stitched model output, row-major, one row per frame.
struct Activations {
  std::vector<float> frames;    // kKeys per frame
  std::vector<float> onsets;    // kKeys per frame
  std::vector<float> contours;  // kContour per frame
  std::vector<float> times;     // seconds
  size_t n_frames = 0;
};

struct NoteParams {
  size_t min_frames = 0;
  float onset_threshold = 0.5f;
  float frame_threshold = 0.3f;
  uint8_t min_key = 21;
  uint8_t max_key = 108;
};

// One note event: frames [start, end), its key and mean activation.
struct Event {
  size_t start = 0;
  size_t end = 0;
  size_t key = 0;
  float amplitude = 0;
};

// Runs "nmp.onnx" of `model_dir` over 22050 Hz mono samples; `progress`
// gets fractions up to 0.9.
JobResult<Activations> infer(const std::string& model_dir, std::span<const float> samples, const JobCtx& ctx,
                             const std::function<void(float)>& progress);

// The note events: onset-driven ones, latest first, then energy-driven ones.
std::vector<Event> notes_polyphonic(const Activations& act, const NoteParams& params);

// The notes sorted by start, then key.
std::vector<protocol::TranscribedNote> notes(const Activations& act, const NoteParams& params);

}  // namespace analyzer::basic_pitch
