#pragma once
// The "analyze" job and its beat-model path: beat and downbeat times from
// the beat model, the test that the model found a steady pulse, the grid,
// metre and bar phase built from them, the tempo alternatives, and the
// per-beat harmonic change that both beat paths use.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/key.h"
#include "analyzer/protocol.h"
#include "analyzer/tempo.h"

namespace analyzer::analyze {

struct Options {
  bool sections = true;
  std::optional<std::string> beat_model_dir;  // used exactly as sent
  bool drums = false;
};

// The job entry: decodes the file, then runs the pipeline.
JobResult<protocol::AudioAnalysis> run(const protocol::AnalyzeArgs& args, const JobCtx& ctx);

// The pipeline on decoded audio: the DSP front end beside the beat-model
// and drum-hit workers, then tempo and beats, key and chords, swing,
// sections, loudness curve and onset rate.
JobResult<protocol::AudioAnalysis> analyze_channels(const std::string& path,
                                                    const std::vector<std::vector<float>>& channels,
                                                    float sample_rate, const Options& options, const JobCtx& ctx);

struct ModelBeats {
  std::vector<float> beats;      // seconds, ascending
  std::vector<float> downbeats;  // seconds
  float confidence = 0;          // mean beat activation, 0..1
};

// The beat-model worker: loads both models from `folder`, runs them over
// the 22050 Hz signal and reports progress from `progress_start` to 0.85.
JobResult<ModelBeats> model_beats(const std::string& folder, std::span<const float> signal, const JobCtx& ctx,
                                  float progress_start);

// At least 8 beats, 0.75 onsets per second and a confidence of 0.25.
bool accept_model_beats(const ModelBeats& beats, size_t onset_count, float duration);

struct ModelGrid {
  protocol::Tempo tempo;
  protocol::Beats beats;
  std::vector<float> frames;  // beat positions in onset frames, for swing
};

std::optional<ModelGrid> grid_from_model(const ModelBeats& model, const std::optional<tempo::TempoEstimate>& estimate,
                                         std::span<const float> onset_times, const key::Chroma& chroma,
                                         std::span<const float> low_flux, float fps, float duration);

// Half and double of the tempo as written (rounded to 2 decimals) within
// 36..275 BPM, the one nearer the estimate first, each rounded to 2 decimals.
std::vector<float> alternatives(const std::optional<tempo::TempoEstimate>& estimate, float bpm);

// 1 - cosine between the chroma before and after each beat.
std::vector<float> harmonic_change(const key::Chroma& chroma, std::span<const float> times);
// The harmonic change at each beat or half a beat before it, whichever is
// larger, each raised where a chord is struck (`struck`: the flux of the
// chords' upper partials, `fps` frames a second): the evidence for a bar
// line at the beat.
std::vector<float> bar_change(const key::Chroma& chroma, std::span<const float> times, std::span<const float> struck,
                              float fps);

}  // namespace analyzer::analyze
