#include "analyzer/analyze.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "analyzer/audio.h"
#include "analyzer/beat_frontend.h"
#include "analyzer/chords.h"
#include "analyzer/drums.h"
#include "analyzer/features.h"
#include "analyzer/loudness.h"
#include "analyzer/onnx.h"
#include "analyzer/rounding.h"
#include "analyzer/sections.h"
#include "analyzer/trace.h"
#include "dsp/analysis.h"
#include "dsp/fft.h"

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
  // Half and double of the tempo as written, so that choosing one keeps the grid.
  const float shown = round2(bpm);
  std::vector<float> kept;
  for (float x : {0.5f * shown, 2.0f * shown}) {
    if (x >= 36.0f && x <= 275.0f) kept.push_back(x);
  }
  if (kept.size() == 2 && estimate) {
    const float e = estimate->bpm;
    if (std::fabs(std::log(kept[1] / e)) < std::fabs(std::log(kept[0] / e))) std::swap(kept[0], kept[1]);
  }
  for (float& x : kept) x = round2(x);
  return kept;
}

namespace {

bool sounding(const key::Profile& p) {
  return std::any_of(p.begin(), p.end(), [](float x) { return x > 0.0f; });
}

}  // namespace

std::vector<float> harmonic_change(const key::Chroma& chroma, std::span<const float> times) {
  std::vector<float> out;
  for (size_t i = 0; i < times.size(); ++i) {
    const float before = i == 0 ? std::max(times[0] - 0.5f, 0.0f) : times[i - 1];
    const float after = i + 1 == times.size() ? times[i] + 0.5f : times[i + 1];
    // Each side from the treble frames whose windows lie wholly on it; a
    // sound too short for a whole window (a click) is heard only by frames
    // across the beat, so where one side's whole windows hear nothing the
    // change is that of every frame on each side.
    const auto a = chroma.treble_before(times[i], times[i] - before);
    const auto b = chroma.treble_after(times[i], after - times[i]);
    if (sounding(a) == sounding(b)) {
      out.push_back(1.0f - cosine(a, b));
    } else {
      out.push_back(1.0f - cosine(chroma.mean_between(before, times[i]), chroma.mean_between(times[i], after)));
    }
  }
  return out;
}

std::vector<float> bar_change(const key::Chroma& chroma, std::span<const float> times, std::span<const float> struck,
                              float fps) {
  auto change = harmonic_change(chroma, times);
  if (times.size() < 2) return change;
  // A chord pushed an eighth early changes half a beat before its beat and
  // rings across it: the change there belongs to the beat that follows.
  std::vector<float> early(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    const float gap = i > 0 ? times[i] - times[i - 1] : times[1] - times[0];
    early[i] = times[i] - 0.5f * gap;
  }
  auto pushed = harmonic_change(chroma, early);
  // A change weighs more where a chord is struck: by the rise of the chords'
  // upper partials there against its mean over the beats. A walking bass
  // changes the treble's notes on every beat through its own overtones,
  // most from its fifth to its sixth on beat 4, and strikes little up there;
  // the short chord that brings the bar's harmony on 1 does.
  auto rise = [&](float t) {
    const long r = std::lround((t - kOnsetOffset) * fps);
    float sum = 0.0f;
    for (long f = std::max(r - 2, 0L); f <= r + 2 && f < static_cast<long>(struck.size()); ++f) {
      sum += std::max(struck[static_cast<size_t>(f)], 0.0f);
    }
    return sum;
  };
  double mean = 0;
  for (float t : times) mean += rise(t);
  mean /= static_cast<double>(times.size());
  if (mean > 0) {
    const float m = static_cast<float>(mean);
    for (size_t i = 0; i < change.size(); ++i) {
      change[i] *= std::max(1.0f, rise(times[i]) / m);
      pushed[i] *= std::max(1.0f, rise(early[i]) / m);
    }
  }
  for (size_t i = 0; i < change.size(); ++i) change[i] = std::max(change[i], pushed[i]);
  return change;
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

namespace {

using protocol::AudioAnalysis;

// A worker thread of the job whose failure to start, and whose exception,
// come back on the job thread when it is joined.
template <class T>
class Worker {
 public:
  template <class F>
  void start(F&& body) {
    thread_ = std::thread([this, body = std::forward<F>(body)]() mutable {
      try {
        result_.emplace(body());
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins; the worker's exception is raised again here.
  std::optional<T>& join() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return result_;
  }

 private:
  std::thread thread_;
  std::optional<T> result_;
  std::exception_ptr error_;
};

struct FrontEnd {
  dsp::analysis::Analysis levels;
  protocol::Stereo stereo;
  loudness::Loudness meter;
  bool own_loudness = false;  // the levels' loudness is the meter's
  features::Onsets onsets;
  key::Chroma chroma;
};

// The levels and the stereo sums of blocks handed over from the decoding
// thread, on a thread of their own: the two halves of the intake cost
// about the same. At most kDepth blocks wait, so memory stays bounded.
class LevelsWorker {
 public:
  LevelsWorker(float sample_rate, std::optional<size_t> expected_frames) : levels_(sample_rate, expected_frames) {
    thread_ = std::thread([this] { run(); });
  }
  ~LevelsWorker() { stop(); }
  LevelsWorker(const LevelsWorker&) = delete;
  LevelsWorker& operator=(const LevelsWorker&) = delete;

  void push(std::span<const float> left, std::span<const float> right) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kDepth || failed_; });
    if (failed_) return;
    std::vector<float> block;
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    block.assign(left.begin(), left.end());
    block.insert(block.end(), right.begin(), right.end());
    queue_.push_back(std::move(block));
    ready_.notify_one();
  }

  // Waits for the queued blocks; a failure of the thread is raised here.
  dsp::analysis::Analysis finish(double& mid, double& side) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    mid = mid_;
    side = side_;
    return levels_.finish();
  }

 private:
  static constexpr size_t kDepth = 32;

  void run() {
    try {
      for (;;) {
        std::vector<float> block;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !queue_.empty() || done_ || abandoned_; });
          if (abandoned_ || queue_.empty()) return;
          block = std::move(queue_.front());
          queue_.pop_front();
        }
        room_.notify_one();
        const size_t len = block.size() / 2;
        const std::span<const float> left(block.data(), len), right(block.data() + len, len);
        levels_.push(left, right);
        for (size_t i = 0; i < len; ++i) {
          const double a = left[i], b = right[i];
          if (!std::isfinite(a) || !std::isfinite(b)) continue;
          mid_ += ((a + b) / 2) * ((a + b) / 2);
          side_ += ((a - b) / 2) * ((a - b) / 2);
        }
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(block));
      }
    } catch (...) {
      error_ = std::current_exception();
      std::lock_guard lock(mutex_);
      failed_ = true;
      room_.notify_all();
    }
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  dsp::analysis::Stream levels_;
  double mid_ = 0, side_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<float>> queue_;
  std::vector<std::vector<float>> spare_;
  bool done_ = false, abandoned_ = false, failed_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// Everything the front end reads at the file's own rate, fed block by block
// as the file decodes: the levels, the stereo sums, the loudness meter and
// the mono mix brought to 22050 Hz. Only the 22050 Hz signal is kept whole.
class Intake {
 public:
  Intake(float sample_rate, size_t channels, std::optional<size_t> expected_frames, const JobCtx& ctx)
      : channels_(channels),
        rate_(sample_rate),
        levels_(sample_rate, expected_frames),
        meter_(channels, sample_rate),
        resampler_(sample_rate, 22050) {
    resampler_.watch(ctx);
    if (expected_frames) signal_.reserve(resampler_.output_length(*expected_frames));
  }

  // Equal-length pieces of the first channel and the second (the first
  // again for mono).
  void push(std::span<const float> left, std::span<const float> right) {
    levels_.push(left, right);
    meter_.push(left, right);
    mix_.resize(left.size());
    if (channels_ == 1) {
      for (size_t i = 0; i < left.size(); ++i) mix_[i] = std::isfinite(left[i]) ? left[i] : 0.0f;
    } else {
      for (size_t i = 0; i < left.size(); ++i) {
        float sum = 0.0f;
        sum += left[i];
        sum += right[i];
        const float v = sum * 0.5f;
        mix_[i] = std::isfinite(v) ? v : 0.0f;
      }
    }
    resampler_.push(mix_, signal_);
    n_ += left.size();
  }

  // Ends the input; the front end's level fields are filled in.
  std::vector<float> finish(FrontEnd& fe) {
    resampler_.finish(signal_);
    double mid = 0, side = 0;
    fe.levels = levels_.finish(mid, side);
    const double width = mid > 1e-12 ? std::min(side / mid, 1.0) : side > 1e-12 ? 1.0 : 0.0;
    fe.stereo = {round2(std::clamp(fe.levels.stereo_correlation, -1.0f, 1.0f)), round2(static_cast<float>(width))};
    fe.meter = meter_.finish();
    if (!loudness::library_measures(rate_)) {
      // The library's filter fails at this rate; the analyzer's own meter,
      // the one the sections read, measures the file instead.
      auto f = fe.meter.figures();
      fe.levels.lufs_integrated = round2(f.integrated);
      fe.levels.lufs_short_term_max = round2(f.short_term_max);
      fe.levels.loudness_range = round2(f.range);
      for (float& v : f.curve) v = round2(v);
      fe.levels.energy_curve = std::move(f.curve);
      fe.own_loudness = true;
    }
    signal_.shrink_to_fit();
    return std::move(signal_);
  }

  size_t frames() const { return n_; }

 private:
  size_t channels_;
  float rate_;
  LevelsWorker levels_;
  loudness::Meter meter_;
  audio::Resampler resampler_;
  std::vector<float> mix_, signal_;
  size_t n_ = 0;
};

// Decoded audio as the file would stream it: the first two channels in
// blocks, cut to the shortest. The cancel flag is read before each block.
bool feed(Intake& intake, const std::vector<std::vector<float>>& channels, size_t n, const JobCtx& ctx) {
  constexpr size_t kBlock = 4096;
  const std::vector<float>& left = channels[0];
  const std::vector<float>& right = channels.size() > 1 ? channels[1] : channels[0];
  for (size_t at = 0; at < n; at += kBlock) {
    if (ctx.cancelled()) return false;
    const size_t len = std::min(kBlock, n - at);
    intake.push({left.data() + at, len}, {right.data() + at, len});
  }
  return true;
}

struct BeatsFound {
  std::optional<protocol::Tempo> tempo;
  std::optional<protocol::Beats> beats;
  std::vector<float> frames;  // beat positions in onset frames
};

// Mean envelope peak at the given fractions of the way between consecutive
// beats over the mean peak on the beats (peaks within two frames).
float between_ratio(std::span<const float> beats, std::span<const float> envelope, std::span<const float> fractions) {
  auto peak = [&](float position) {
    const long r = std::lround(position);
    float m = 0.0f;
    for (long f = r - 2; f <= r + 2; ++f) {
      if (f >= 0 && f < static_cast<long>(envelope.size())) m = std::max(m, envelope[static_cast<size_t>(f)]);
    }
    return m;
  };
  double on = 0, between = 0;
  for (size_t i = 0; i + 1 < beats.size(); ++i) {
    on += peak(beats[i]);
    double sum = 0;
    for (float x : fractions) sum += peak((1.0f - x) * beats[i] + x * beats[i + 1]);
    between += sum / static_cast<double>(fractions.size());
  }
  return on > 0 ? static_cast<float>(between / on) : 0.0f;
}

float halfway_ratio(std::span<const float> beats, std::span<const float> envelope) {
  constexpr float kHalf[] = {0.5f};
  return between_ratio(beats, envelope, kHalf);
}

// A quarter and three quarters of the way.
float quarter_ratio(std::span<const float> beats, std::span<const float> envelope) {
  constexpr float kQuarters[] = {0.25f, 0.75f};
  return between_ratio(beats, envelope, kQuarters);
}

// A snare struck three and six sixteenths into each half bar (a dembow's
// 3 + 3 + 2) lands halfway after every other beat, as a backbeat pushed
// onto the offbeats would, but also three quarters of the way, as hard,
// and seldom a quarter of the way: the figure counts from the beats
// tracked. Had the tracker taken the offbeats, its strokes would fall on
// them and a quarter of the way.
bool tresillo_on_the_beats(std::span<const float> beats, std::span<const float> crack, float halfway) {
  constexpr float kQuarter[] = {0.25f}, kThreeQuarters[] = {0.75f};
  const float late = between_ratio(beats, crack, kThreeQuarters);
  return late >= 0.5f * halfway && late >= 1.5f * between_ratio(beats, crack, kQuarter);
}

// The pitch class of the bass note struck on each beat (-1 where none):
// of MIDI 26 to 52, the one whose first four partials stand strongest in
// the low spectrum from just after the beat to near the next, if it
// sounds as strongly in the first half of the beat. The chroma's bass
// window spans beats, so it cannot say which note a beat holds; a note
// struck between beats (a drum-and-bass line on the "and" of 2) is no
// beat's note.
std::vector<int> beat_bass(std::span<const float> signal, float rate, std::span<const float> times) {
  constexpr unsigned kDecimate = 8;
  constexpr size_t kFft = 8192;
  const auto low = audio::decimate(signal, kDecimate);
  const float sr = rate / static_cast<float>(kDecimate), bin = sr / static_cast<float>(kFft);
  dsp::fft::RealFft fft(kFft);
  std::vector<float> frame(kFft);
  std::vector<dsp::fft::Complex> spectrum(fft.bins());
  std::vector<float> mag(fft.bins());
  // The magnitude spectrum of [a, b) under a Hann window; the window's
  // sum, which a steady partial's peak grows with.
  auto analyse = [&](size_t a, size_t b) {
    const size_t len = std::min(b - a, kFft);
    std::fill(frame.begin(), frame.end(), 0.0f);
    float sum = 0.0f;
    for (size_t k = 0; k < len; ++k) {
      const float w = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(k) /
                                             static_cast<float>(len - 1));
      frame[k] = low[a + k] * w;
      sum += w;
    }
    fft.forward(frame, spectrum);
    for (size_t k = 0; k < mag.size(); ++k) mag[k] = std::abs(spectrum[k]);
    return sum;
  };
  auto peak = [&](float hz) {
    const size_t lo = static_cast<size_t>(std::floor(hz * 0.9828f / bin)),
                 hi = std::min(mag.size() - 1, static_cast<size_t>(std::ceil(hz * 1.0175f / bin)));
    float m = 0.0f;
    for (size_t k = lo; k <= hi; ++k) m = std::max(m, mag[k]);
    return m;
  };
  auto strength = [&](int note) {
    const float f0 = 440.0f * std::exp2(static_cast<float>(note - 69) / 12.0f);
    return peak(f0) + 0.8f * peak(2.0f * f0) + 0.6f * peak(3.0f * f0) + 0.4f * peak(4.0f * f0);
  };
  std::vector<int> out(times.size(), -1);
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    const float gap = times[i + 1] - times[i];
    const long a = std::lround((times[i] + 0.03f) * sr), b = std::lround((times[i] + 0.85f * gap) * sr),
               half = std::lround((times[i] + 0.5f * gap) * sr);
    if (a < 0 || b > static_cast<long>(low.size()) || half - a < 64) continue;
    const float whole = analyse(static_cast<size_t>(a), static_cast<size_t>(b));
    float best = 0.0f;
    int note = -1;
    for (int n = 26; n <= 52; ++n) {
      if (const float s = strength(n); s > best) {
        best = s;
        note = n;
      }
    }
    if (note < 0) continue;
    const float first = analyse(static_cast<size_t>(a), static_cast<size_t>(half));
    if (strength(note) / first >= 0.5f * best / whole) out[i] = note % 12;
  }
  return out;
}

// The root of the triad or seventh chord that fits a pitch-class profile
// best.
int chord_root(const key::Profile& notes) {
  static constexpr std::array<std::array<int, 4>, 5> kChords = {
      {{0, 4, 7, -1}, {0, 3, 7, -1}, {0, 4, 7, 10}, {0, 4, 7, 11}, {0, 3, 7, 10}}};
  float best = 0.0f;
  int root = -1;
  for (int r = 0; r < 12; ++r) {
    for (const auto& chord : kChords) {
      float sum = 0.0f, count = 0.0f;
      for (int k : chord) {
        if (k < 0) continue;
        sum += notes[static_cast<size_t>((r + k) % 12)];
        count += 1.0f;
      }
      const float fit = sum / std::sqrt(count);
      if (fit > best) {
        best = fit;
        root = r;
      }
    }
  }
  return root;
}

struct RootBars {
  uint32_t beats_per_bar = 0;
  size_t first = 0;
};

// Bars whose first beat holds in the bass the root of the chord the bar's
// notes make. A walking bass names the root on 1 and moves off it on every
// other beat, where its rise in the low band and the comping's change can
// outweigh the bar line. The metre and phase where that holds in at least
// a fifth of the bars and half as often again as at any other phase and
// in the other metre; none where either metre has fewer than 8 bars.
std::optional<RootBars> root_bars(std::span<const int> bass, const key::Chroma& chroma, std::span<const float> times) {
  std::array<std::array<float, 4>, 5> share{};
  std::array<float, 5> best{};
  std::array<size_t, 5> at{};
  for (size_t m : {3u, 4u}) {
    for (size_t p = 0; p < m; ++p) {
      size_t bars = 0, rooted = 0;
      for (size_t i = p; i + m < times.size(); i += m) {
        if (bass[i] < 0) continue;
        ++bars;
        rooted += chord_root(chroma.mean_between(times[i], times[i + m])) == bass[i];
      }
      // Too few bars in either metre to weigh them against each other.
      if (bars < 8) return std::nullopt;
      share[m][p] = static_cast<float>(rooted) / static_cast<float>(bars);
      if (share[m][p] > best[m]) {
        best[m] = share[m][p];
        at[m] = p;
      }
    }
  }
  for (size_t m : {3u, 4u}) {
    const size_t other = 7 - m;
    bool clear = best[m] >= 0.2f && best[m] >= 1.5f * best[other];
    for (size_t p = 0; p < m; ++p) clear = clear && (p == at[m] || best[m] >= 1.5f * share[m][p]);
    if (clear) return RootBars{static_cast<uint32_t>(m), at[m]};
  }
  return std::nullopt;
}

// The signal-processing tempo and beat grid.
BeatsFound dsp_beats(const tempo::TempoEstimate& estimate, const FrontEnd& fe, std::span<const float> signal,
                     std::span<const float> onset_times, float duration, std::vector<std::string>& sources) {
  const auto& o = fe.onsets;
  const float fps = o.frame_rate;
  float e = estimate.bpm;
  auto tracked = tempo::track_beats(o.envelope, fps * 60.0f / e, 100.0f);
  // Onsets halfway between the beats nearly as strong as those on them (a
  // march's kick on every beat) mean the tracker took every other beat;
  // above 200 BPM a listener taps the half. Driving eighths (hats, power
  // chords struck on every eighth) put onsets there too, but the drums'
  // body does not follow them: the kick's low band or the snare's middle
  // one must be at least as strong halfway as on the beats.
  // Where the body stays on the beats and only the snare's crack and the
  // hats' accents are stronger halfway, the tracker took the offbeats (a
  // funk's slap bass and kick pushed onto the "ands"): the beats lie
  // halfway, at any tempo.
  const bool halfway = tracked.size() >= 8 && halfway_ratio(tracked, o.envelope) >= 0.6f;
  // A double kick in the played beat's eighths strikes the low band as
  // hard a quarter, half and three quarters of the way to the next beat as
  // on it, where the snare's backbeat on every beat tracked keeps the whole
  // band's halfway onsets weaker: the tracker took every other beat.
  const bool double_kick =
      tracked.size() >= 8 && halfway_ratio(tracked, o.low) >= 0.75f && quarter_ratio(tracked, o.low) >= 0.75f;
  bool doubled = double_kick && 2.0f * e <= 200.0f;
  if (halfway) {
    const auto body = features::flux(o.levels, o.bands, 150.0f, 5000.0f);
    const bool body_halfway = halfway_ratio(tracked, o.low) >= 1.0f || halfway_ratio(tracked, body) >= 1.0f;
    const auto crack = features::flux(o.levels, o.bands, 3000.0f, 11025.0f);
    const float crack_halfway = halfway_ratio(tracked, crack);
    // A dembow's snare strikes the body halfway too; its figure keeps the
    // beats tracked, neither doubled nor moved.
    const bool tresillo = crack_halfway >= 1.0f && tresillo_on_the_beats(tracked, crack, crack_halfway);
    doubled = doubled || (2.0f * e <= 200.0f && body_halfway && !tresillo);
    if (!body_halfway && crack_halfway >= 1.0f && !tresillo) {
      tracked = tempo::track_beats(crack, fps * 60.0f / e, 100.0f);
    }
  }
  if (doubled) {
    e *= 2.0f;
    tracked = tempo::track_beats(o.envelope, fps * 60.0f / e, 100.0f);
  }
  std::vector<float> times;
  for (float f : tracked) times.push_back(f / fps + kOnsetOffset);
  const auto fit = tempo::bpm_from_beats(times);
  const float bpm = fit && std::fabs(*fit / e - 1.0f) < 0.03f ? *fit : e;
  BeatsFound out;
  protocol::Tempo t;
  t.bpm = round2(bpm);
  t.confidence = round2(estimate.confidence);
  if (doubled) {
    t.alternatives = alternatives(estimate, bpm);
  } else {
    // The estimator's half and double, in its order, of the tempo written:
    // the beat fit may have moved it from the estimate.
    for (float a : estimate.alternatives) {
      const float x = (a < estimate.bpm ? 0.5f : 2.0f) * t.bpm;
      if (x >= 36.0f && x <= 275.0f) t.alternatives.push_back(round2(x));
    }
  }
  out.tempo = t;
  sources.push_back("tempo: zelvo-dsp onset autocorrelation");
  if (tracked.size() < 4) return out;
  const auto grid = tempo::smooth_beats(tempo::regularize_beats(times, onset_times, 60.0f / bpm, duration), 4);
  for (float g : grid) out.frames.push_back((g - kOnsetOffset) * fps);
  // Without a key (drums alone) the chroma's changes are noise, not bar lines.
  key::Profile sum{};
  for (const auto& f : fe.chroma.frames) {
    for (size_t k = 0; k < 12; ++k) sum[k] += f[k];
  }
  const bool harmony = key::is_tonal(sum) && key::key_scores(fe.chroma).front().r >= 0.65f;
  const auto change = harmony ? bar_change(fe.chroma, grid, features::flux(o.levels, o.bands, 1000.0f, 3000.0f), fps)
                              : std::vector<float>{};
  auto bars = tempo::downbeats_dsp(out.frames, o.low, o.envelope, change);
  if (harmony) {
    const auto bass = beat_bass(signal, 22050.0f, grid);
    if (const auto rooted = root_bars(bass, fe.chroma, grid)) {
      bars.beats_per_bar = rooted->beats_per_bar;
      bars.indices.clear();
      for (size_t i = rooted->first; i < grid.size(); i += rooted->beats_per_bar) bars.indices.push_back(i);
    }
  }
  protocol::Beats b;
  for (float g : grid) b.times.push_back(round3(g));
  for (size_t i : bars.indices) b.downbeats.push_back(round3(grid[i]));
  b.beatsPerBar = bars.beats_per_bar;
  out.beats = b;
  sources.push_back("beats: zelvo-dsp dynamic-programming tracker; downbeats: bar-phase heuristic (rough)");
  return out;
}

Options options_of(const protocol::AnalyzeArgs& args) {
  Options options;
  options.sections = args.sections;
  options.drums = args.drums;
  if (args.beatModelDir && args.beatModelDir->find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
    options.beat_model_dir = *args.beatModelDir;
  }
  return options;
}

JobResult<AudioAnalysis> pipeline(const std::string& path, std::vector<float> signal, FrontEnd fe, size_t n,
                                  size_t channel_count, float sample_rate, const Options& options,
                                  const JobCtx& ctx, std::chrono::steady_clock::time_point t0);

}  // namespace

JobResult<AudioAnalysis> run(const protocol::AnalyzeArgs& args, const JobCtx& ctx) {
  using R = JobResult<AudioAnalysis>;
  ctx.progress("decoding", -1.0f);
  const auto t0 = std::chrono::steady_clock::now();
  // Decoding, the levels and the 22050 Hz mix go block by block, so the
  // file is never held whole at its own rate.
  std::optional<Intake> intake;
  size_t channel_count = 0;
  float rate = 0;
  auto streamed = audio::stream(
      args.path, ctx,
      [&](const audio::StreamInfo& info) {
        channel_count = info.file_channels;
        rate = info.sample_rate;
        intake.emplace(info.sample_rate, info.channels, info.expected_frames, ctx);
      },
      [&](std::span<const float> left, std::span<const float> right) { intake->push(left, right); });
  if (!streamed.ok()) return R::fail(streamed.error());
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  ctx.progress("analyzing", 0.0f);
  FrontEnd fe;
  const size_t n = intake->frames();
  std::vector<float> signal = intake->finish(fe);
  intake.reset();
  timing_line("decoding and levels", t0);
  return pipeline(args.path, std::move(signal), std::move(fe), n, channel_count, rate, options_of(args), ctx, t0);
}

JobResult<AudioAnalysis> analyze_channels(const std::string& path, const std::vector<std::vector<float>>& channels,
                                          float sample_rate, const Options& options, const JobCtx& ctx) {
  using R = JobResult<AudioAnalysis>;
  ctx.progress("analyzing", 0.0f);
  const auto t0 = std::chrono::steady_clock::now();
  size_t n = channels.empty() ? 0 : channels[0].size();
  for (const auto& c : channels) n = std::min(n, c.size());
  if (n == 0) return R::fail(JobError::failed(fmt::format("{} contains no audio", path)));
  FrontEnd fe;
  std::vector<float> signal;
  if (channels.size() <= 2) {
    Intake intake(sample_rate, channels.size(), n, ctx);
    if (!feed(intake, channels, n, ctx)) return R::fail(JobError::cancelled());
    signal = intake.finish(fe);
  } else {
    // More channels than a file yields: the mix takes them all, the levels
    // the first two.
    Intake intake(sample_rate, 2, n, ctx);
    if (!feed(intake, channels, n, ctx)) return R::fail(JobError::cancelled());
    intake.finish(fe);
    auto resampled = audio::resample(audio::mono(channels), sample_rate, 22050, ctx);
    if (!resampled) return R::fail(JobError::cancelled());
    signal = std::move(*resampled);
  }
  return pipeline(path, std::move(signal), std::move(fe), n, channels.size(), sample_rate, options, ctx, t0);
}

namespace {

// Chords found without a key are published only when they hold as harmony
// does: at least 8 s of them (as the key's re-ranking asks) in spans of a
// second on average. A drum kit's pitched shells give chords that flicker
// beat by beat.
bool chords_hold(std::span<const protocol::ChordSpan> chords) {
  float total = 0;
  for (const auto& c : chords) total += c.endSec - c.startSec;
  return chords.size() >= 3 && total >= 8.0f && total >= 1.0f * static_cast<float>(chords.size());
}

JobResult<AudioAnalysis> pipeline(const std::string& path, std::vector<float> signal_store, FrontEnd fe, size_t n,
                                  size_t channel_count, float sample_rate, const Options& options,
                                  const JobCtx& ctx, std::chrono::steady_clock::time_point t0) {
  using R = JobResult<AudioAnalysis>;
  const auto cancelled = [] { return R::fail(JobError::cancelled()); };
  const float duration = static_cast<float>(n) / sample_rate;
  const std::vector<float>& signal = signal_store;
  if (ctx.cancelled()) return cancelled();
  const bool with_model = options.beat_model_dir.has_value();
  const float p = with_model ? 0.85f : 0.3f;
  if (!with_model) ctx.progress("analyzing", 0.05f);

  Worker<JobResult<ModelBeats>> model_worker;
  Worker<JobResult<std::vector<protocol::DrumHit>>> drum_worker;
  if (with_model) {
    model_worker.start([&] { return model_beats(*options.beat_model_dir, signal, ctx, 0.05f); });
  }
  if (options.drums) {
    drum_worker.start([&] {
      const auto t0 = std::chrono::steady_clock::now();
      auto hits = drums::transcribe(signal, 0.3f, ctx, 22050.0f);
      timing_line("drum hits", t0);
      return hits;
    });
  }

  std::optional<JobError> front_error;
  {
    if (!with_model) ctx.progress("analyzing", 0.12f);
    // Chroma and onsets read the same signal and nothing of each other.
    Worker<JobResult<key::Chroma>> chroma_worker;
    chroma_worker.start([&] { return key::chroma(signal, ctx, 22050.0f); });
    auto onsets = features::onsets(signal, ctx, 22050.0f);
    auto& chroma = chroma_worker.join();
    if (!onsets) {
      front_error = JobError::cancelled();
    } else {
      fe.onsets = std::move(*onsets);
      if (!with_model) ctx.progress("analyzing", 0.2f);
      if (!chroma->ok()) {
        front_error = chroma->error();
      } else {
        fe.chroma = std::move(chroma->value());
        if (!with_model) ctx.progress("analyzing", 0.3f);
        timing_line("dsp front end", t0);
      }
    }
  }
  auto& model = model_worker.join();
  auto& hits = drum_worker.join();
  if (front_error) return R::fail(*front_error);
  if (hits && !hits->ok()) return R::fail(hits->error());
  if (model && !model->ok() && model->error().is_cancelled()) return cancelled();

  AudioAnalysis out;
  out.path = path;
  out.sources.push_back(fe.own_loudness
                            ? std::string("levels: EBU R128 K-weighting of the analyzer's own meter (") +
                                  dsp::analysis::kLoudnessLibrary + " cannot filter at this rate) + zelvo-dsp spectrum"
                            : std::string("levels: EBU R128 (") + dsp::analysis::kLoudnessLibrary +
                                  ") + zelvo-dsp spectrum");
  const auto& o = fe.onsets;
  const float fps = o.frame_rate;
  const auto estimate = tempo::estimate_tempo(o.envelope, o.frames, fps, ctx);
  if (ctx.cancelled()) return cancelled();
  std::vector<float> onset_times;
  for (size_t f : o.frames) onset_times.push_back(static_cast<float>(f) / fps + kOnsetOffset);

  bool use_model = false;
  if (model) {
    if (!model->ok()) {
      const std::string& m = model->error().message;
      ctx.log("warn", fmt::format("{}; using DSP beat tracking instead", m));
      out.sources.push_back(fmt::format("beat model unavailable ({}); DSP fallback", m));
    } else if (accept_model_beats(**model, o.frames.size(), duration)) {
      use_model = true;
    } else {
      out.sources.push_back("beat model found no steady pulse");
    }
  }
  if (ctx.cancelled()) return cancelled();
  ctx.progress("analyzing", p);

  BeatsFound found;
  if (use_model) {
    if (auto g = grid_from_model(**model, estimate, onset_times, fe.chroma, o.low, fps, duration)) {
      found.tempo = g->tempo;
      found.beats = g->beats;
      found.frames = g->frames;
      out.sources.push_back(
          "tempo, beats, downbeats: Beat This! small (CPJKU, MIT) on ONNX Runtime; grid gaps filled at the tracked "
          "tempo");
    }
  }
  if (!found.tempo && estimate) found = dsp_beats(*estimate, fe, signal, onset_times, duration, out.sources);
  out.tempo = found.tempo;
  out.beats = found.beats;
  if (out.tempo) out.estimated.push_back("tempo");
  if (out.beats) out.estimated.push_back("beats");
  if (ctx.cancelled()) return cancelled();

  std::optional<key::KeyGuess> guess;
  {
    const auto t0 = std::chrono::steady_clock::now();
    // Chords need no key: chords that hold under a profile that names none
    // (a modal vamp) are still published, from the pass without a key.
    auto first = chords::estimate_full(fe.chroma, out.beats, std::nullopt, duration);
    if (key::detect_key(fe.chroma)) guess = key::detect_key_with_chords(fe.chroma, first.spans, first.bass);
    if (guess) {
      out.chords =
          chords::estimate_full(fe.chroma, out.beats, chords::KeyHint{guess->tonic, guess->minor}, duration).spans;
    } else if (chords_hold(first.spans)) {
      out.chords = std::move(first.spans);
    }
    timing_line("chords", t0);
  }
  const key::Profile sum = fe.chroma.sum();
  float total = 0;
  for (float x : sum) total += x;
  if (!fe.chroma.frames.empty() && std::isfinite(total) && total > 1e-9f) {
    std::vector<float> profile;
    for (float x : sum) profile.push_back(round3(x / total));
    out.pitchProfile = profile;
  }
  if (guess) {
    protocol::Key record;
    record.tonic = key::tonic_name(guess->tonic % 12, guess->minor);
    record.mode = guess->minor ? "minor" : "major";
    record.name = record.tonic + (guess->minor ? "m" : "");
    record.confidence = round2(guess->confidence);
    out.key = record;
    out.estimated.push_back("key");
    out.sources.push_back(guess->reranked ? "key: Krumhansl-Kessler profiles on harmonic chroma; near-tied keys "
                                            "re-ranked by the chords' harmonic function"
                                          : "key: Krumhansl-Kessler profiles on harmonic chroma");
  }
  if (!out.chords.empty()) {
    out.estimated.push_back("chords");
    out.sources.push_back(
        "chords: template matching on beat-synchronous harmonic chroma, bass-aware Viterbi smoothing");
  }
  if (options.drums) {
    out.drumHits = hits ? std::move(hits->value()) : std::vector<protocol::DrumHit>{};
    out.estimated.push_back("drumHits");
    out.sources.push_back("drumHits: zelvo-dsp band-split onsets (as transcribe 'drums')");
  }
  ctx.progress("analyzing", p + (1.0f - p) * 0.3f);

  // Swing, from the flux and the high-band rise, both scaled to 1.
  if (found.frames.size() >= 8) {
    const auto& env = o.envelope;
    const auto& rise = o.rises[2];
    const size_t len = std::min(env.size(), rise.size());
    float me = 0, mr = 0;
    for (size_t i = 0; i < len; ++i) {
      me = std::max(me, env[i]);
      mr = std::max(mr, rise[i]);
    }
    std::vector<float> curve(len);
    for (size_t i = 0; i < len; ++i) curve[i] = env[i] / std::max(1e-9f, me) + rise[i] / std::max(1e-9f, mr);
    if (auto sw = tempo::swing(curve, found.frames, fps)) {
      out.swing = round2(*sw);
      out.estimated.push_back("swing");
    }
  }
  if (ctx.cancelled()) return cancelled();

  if (options.sections) {
    std::vector<float> grid, downbeats;
    uint32_t bpb = 4;
    if (out.beats && out.beats->times.size() >= 16) {
      const auto& t = out.beats->times;
      if (t.front() > 0.05f) grid.push_back(0.0f);
      grid.insert(grid.end(), t.begin(), t.end());
      if (t.back() < duration - 0.05f) grid.push_back(duration);
      downbeats = out.beats->downbeats;
      bpb = std::max(out.beats->beatsPerBar, 2u);
    } else {
      const auto steps = static_cast<size_t>(std::ceil(2.0f * duration));
      for (size_t k = 0; k <= steps; ++k) grid.push_back(std::min(static_cast<float>(k) * 0.5f, duration));
    }
    const auto found_sections =
        sections::segment(grid, downbeats, fe.chroma, o.levels, bpb, fps, duration, out.chords, ctx);
    for (const auto& sec : found_sections) {
      out.sections.push_back({round3(sec.end), sec.label, round2(fe.meter.integrated(sec.start, sec.end)),
                              round3(sec.start)});
    }
    if (!out.sections.empty()) {
      out.estimated.push_back("sections");
      out.sources.push_back(
          "sections: Foote novelty on beat-synchronous chroma/timbre, and where the chord progression changes");
    }
  }
  if (ctx.cancelled()) return cancelled();
  ctx.progress("analyzing", p + (1.0f - p) * 0.8f);

  out.energy.hopSec = 0.5f;
  for (float v : fe.meter.short_term_curve(0.5f, duration)) out.energy.lufs.push_back(round2(v));
  out.onsetRate = duration > 0.0f ? round2(static_cast<float>(o.frames.size()) / duration) : 0.0f;
  out.durationSec = round3(duration);
  const float rounded_rate = std::round(sample_rate);
  out.sampleRate = std::isfinite(rounded_rate) && rounded_rate > 0.0f ? static_cast<uint32_t>(rounded_rate) : 0;
  // The file's own count, though only the first two are read.
  out.channels = static_cast<uint32_t>(channel_count);
  out.stereo = fe.stereo;
  nlohmann::json levels;
  dsp::analysis::to_json(levels, fe.levels);
  out.levels = std::make_shared<const nlohmann::json>(std::move(levels));
  ctx.progress("analyzing", 1.0f);
  return out;
}

}  // namespace

}  // namespace analyzer::analyze
