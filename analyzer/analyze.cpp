#include "analyzer/analyze.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "analyzer/beat_frontend.h"
#include "analyzer/onnx.h"
#include "analyzer/rounding.h"
#include "analyzer/trace.h"

namespace analyzer::analyze {

namespace {

constexpr float kOnsetOffset = 256.0f / 22050.0f;

// Writes "analyzer timing: LABEL SECONDS s" when timing is switched on.
void timing_line(const char* label, std::chrono::steady_clock::time_point since) {
  if (!trace::on("ZELVO_ANALYZER_TIMING")) return;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  trace::write_line(fmt::format("analyzer timing: {} {:.3f} s\n", label, s));
}

float cosine(const key::Profile& a, const key::Profile& b) {
  float dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < 12; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (!(na > 1e-12f && nb > 1e-12f)) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

JobResult<ModelBeats> model_beats(const std::string& folder, std::span<const float> signal, const JobCtx& ctx,
                                  float progress_start) {
  using R = JobResult<ModelBeats>;
  const auto t0 = std::chrono::steady_clock::now();
  struct Timed {
    std::chrono::steady_clock::time_point t0;
    ~Timed() { timing_line("beat model", t0); }
  } timed{t0};

  const size_t frames = beat_frontend::frame_count(signal.size());
  const size_t runs = std::max<size_t>(1, (frames + 1535) / 1536 + (frames + 1487) / 1488);
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  auto mel = onnx::OnnxModel::load(base + "mel_spectrogram.onnx", "Beat This! mel");
  if (!mel) return R::fail(JobError::failed(mel.error()));
  auto net = onnx::OnnxModel::load(base + "beat_this_small.onnx", "Beat This!");
  if (!net) return R::fail(JobError::failed(net.error()));
  auto mel_model = onnx::OnnxModel::with_ctx(std::move(*mel), ctx);
  auto net_model = onnx::OnnxModel::with_ctx(std::move(*net), ctx);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto hook = [counter, ctx, progress_start, runs](uint64_t) {
    const uint64_t k = counter->fetch_add(1);
    const float share = std::min(static_cast<float>(k) / static_cast<float>(runs), 1.0f);
    ctx.progress("analyzing", progress_start + (0.85f - progress_start) * share);
  };
  mel_model.set_hook(hook);
  net_model.set_hook(hook);

  auto failure = [&](const onnx::ModelError& e) {
    if (std::holds_alternative<onnx::CancelledInModel>(e) || ctx.cancelled()) return R::fail(JobError::cancelled());
    return R::fail(JobError::failed(fmt::format("Beat tracking failed ({}): {}", folder, std::get<std::string>(e))));
  };
  auto mel_frames = beat_frontend::mel_stream(mel_model, signal);
  if (!mel_frames) return failure(mel_frames.error());
  auto logits = beat_frontend::network(net_model, *mel_frames, frames);
  if (!logits) return failure(logits.error());
  const auto times = beat_frontend::pick(*logits);

  ModelBeats out{times.beats, times.downbeats, 0.0f};
  if (!out.beats.empty()) {
    double sum = 0;
    for (float t : out.beats) {
      const long f = std::lround(t * 50.0f);
      if (f >= 0 && static_cast<size_t>(f) < frames) sum += 1.0 / (1.0 + std::exp(-static_cast<double>(logits->beat[static_cast<size_t>(f)])));
    }
    out.confidence = static_cast<float>(sum / static_cast<double>(out.beats.size()));
  }
  return out;
}

bool accept_model_beats(const ModelBeats& beats, size_t onset_count, float duration) {
  return beats.beats.size() >= 8 && static_cast<float>(onset_count) >= 0.75f * duration && beats.confidence >= 0.25f;
}

std::vector<float> alternatives(const std::optional<tempo::TempoEstimate>& estimate, float bpm) {
  std::vector<float> kept;
  for (float x : {0.5f * bpm, 2.0f * bpm}) {
    if (x >= 36.0f && x <= 275.0f) kept.push_back(x);
  }
  if (kept.size() == 2 && estimate) {
    const float e = estimate->bpm;
    if (std::fabs(std::log(kept[1] / e)) < std::fabs(std::log(kept[0] / e))) std::swap(kept[0], kept[1]);
  }
  for (float& x : kept) x = round2(x);
  return kept;
}

std::vector<float> harmonic_change(const key::Chroma& chroma, std::span<const float> times) {
  std::vector<float> out;
  for (size_t i = 0; i < times.size(); ++i) {
    const float before = i == 0 ? std::max(times[0] - 0.5f, 0.0f) : times[i - 1];
    const float after = i + 1 == times.size() ? times[i] + 0.5f : times[i + 1];
    out.push_back(1.0f - cosine(chroma.mean_between(before, times[i]), chroma.mean_between(times[i], after)));
  }
  return out;
}

std::optional<ModelGrid> grid_from_model(const ModelBeats& model, const std::optional<tempo::TempoEstimate>& estimate,
                                         std::span<const float> onset_times, const key::Chroma& chroma,
                                         std::span<const float> low_flux, float fps, float duration) {
  const auto fit = tempo::bpm_from_beats(model.beats);
  if (!fit || !(*fit > 0.0f)) return std::nullopt;
  const float bpm = *fit, period = 60.0f / bpm;

  const auto& mb = model.beats;
  float deviation = 0;
  for (size_t i = 1; i < mb.size(); ++i) {
    const float d = mb[i] - mb[i - 1];
    const float k = std::max(std::round(d / period), 1.0f);
    deviation += std::fabs(d - k * period) / period;
  }
  const float mean = mb.size() > 1 ? deviation / static_cast<float>(mb.size() - 1) : 0.0f;
  const float regularity = std::clamp(1.0f - mean / 0.1f, 0.0f, 1.0f);

  ModelGrid g;
  g.tempo.bpm = round2(bpm);
  g.tempo.confidence = round2(std::clamp(0.6f * model.confidence + 0.4f * regularity, 0.0f, 1.0f));
  g.tempo.alternatives = alternatives(estimate, bpm);
  const auto grid = tempo::smooth_beats(tempo::regularize_beats(mb, onset_times, period, duration), 4);
  if (grid.empty()) return std::nullopt;

  std::vector<size_t> kept;
  for (float x : model.downbeats) {
    const size_t p = static_cast<size_t>(std::lower_bound(grid.begin(), grid.end(), x) - grid.begin());
    const size_t a = p > 0 ? p - 1 : 0, b = std::min(p, grid.size() - 1);
    const size_t idx = std::fabs(grid[b] - x) < std::fabs(grid[a] - x) ? b : a;
    if (std::fabs(grid[idx] - x) < 0.25f * period && (kept.empty() || kept.back() != idx)) kept.push_back(idx);
  }
  std::array<int, 8> counts{};
  for (size_t i = 1; i < kept.size(); ++i) {
    const size_t gap = kept[i] - kept[i - 1];
    if (gap >= 2 && gap <= 7) {
      ++counts[gap];
    } else if (gap >= 8 && gap <= 14 && gap % 2 == 0) {
      ++counts[gap / 2];
    }
  }
  uint32_t bpb = 4;
  int most = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] >= most && counts[i] > 0) {
      most = counts[i];
      bpb = static_cast<uint32_t>(i);
    }
  }
  uint32_t phase = 0;
  if (bpb > 1) {
    std::vector<int> by_residue(bpb, 0);
    for (size_t k : kept) ++by_residue[k % bpb];
    for (uint32_t r = 0; r < bpb; ++r) {
      if (by_residue[r] >= by_residue[phase]) phase = r;
    }
  }
  if (bpb == 2) {
    auto local = [&](float t) {
      const long r = std::lround((t - kOnsetOffset) * fps);
      float m = 0.0f;
      for (long f = r - 2; f <= r + 2; ++f) {
        if (f >= 0 && f < static_cast<long>(low_flux.size())) m = std::max(m, low_flux[static_cast<size_t>(f)]);
      }
      return m;
    };
    float norm = 1e-9f;
    for (float t : grid) norm = std::max(norm, local(t));
    auto score = [&](size_t s) {
      std::vector<float> cands;
      for (size_t i = s; i < grid.size(); i += 4) cands.push_back(grid[i]);
      if (cands.empty()) return 0.0f;
      const auto h = harmonic_change(chroma, cands);
      float sum = 0;
      for (size_t i = 0; i < std::min(h.size(), cands.size()); ++i) sum += h[i] + 0.5f * local(cands[i]) / norm;
      return sum / static_cast<float>(cands.size());
    };
    if (score(phase + 2) > 1.05f * score(phase)) phase += 2;
    bpb = 4;
  }
  for (float t : grid) g.beats.times.push_back(round3(t));
  for (size_t i = phase; i < grid.size(); i += std::max<uint32_t>(bpb, 1)) g.beats.downbeats.push_back(round3(grid[i]));
  g.beats.beatsPerBar = bpb;
  for (float t : grid) g.frames.push_back((t - kOnsetOffset) * fps);
  return g;
}

}  // namespace analyzer::analyze
