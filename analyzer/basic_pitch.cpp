/*
 * Turns mono audio into transcribed notes in two separate steps. infer() cuts the zero-padded
 * signal into overlapping windows, runs the model on up to four at a time and stitches the kept
 * middle frames into one Activations table. notes() hands that table to notes_polyphonic(), which
 * follows onset peaks and then leftover energy along each key, and works out time, velocity and
 * pitch offset for the events it gets back. Only the Activations value links the two steps, so
 * notes can be taken again with other NoteParams without running the model.
 */
#include "analyzer/basic_pitch.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "analyzer/onnx.h"
#include "analyzer/rounding.h"
#include "analyzer/separate/runtime.h"
#include "analyzer/total_order.h"

namespace analyzer::basic_pitch {

namespace {

// Equal to kFirst * kHop (15 * 256), so the first kept frame of the first window falls on sample 0
// of the signal. These three and the seconds subtracted in infer() must change together.
constexpr size_t kPad = 3840;     // zeros before the signal (15 frames)
constexpr size_t kFirst = 15;     // first kept frame of a window
constexpr size_t kKept = 142;     // frames kept per window
// The last frame read is 15 + 142 - 1 = 156, so an output of this length covers every kept frame.
constexpr size_t kMinFrames = 172;
constexpr size_t kBatch = 4;
constexpr size_t kHop = 256;
constexpr const char* kInput = "serving_default_input_2:0";
constexpr const char* kContourOut = "StatefulPartitionedCall:0";
constexpr const char* kNoteOut = "StatefulPartitionedCall:1";
constexpr const char* kOnsetOut = "StatefulPartitionedCall:2";

std::string shape_text(const std::vector<size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Frames run while the remaining energy stays above the threshold, allowing
// up to 10 frames below it; the count of trailing frames below is returned.
template <class Clear>
long walk(const std::vector<float>& e, long& i, long stop_hi, long step, size_t k, float thr, Clear clear) {
  // On return i is one step beyond the last visited frame, and the caller takes back the c low
  // ones. Going backwards, stop_hi is ignored and frame 0 is not visited.
  long c = 0;
  while ((step > 0 ? i < stop_hi : i > 0) && c < 11) {
    if (e[static_cast<size_t>(i) * kKeys + k] < thr) ++c;
    else c = 0;
    clear(i);
    i += step;
  }
  return c;
}

}  // namespace

JobResult<Activations> infer(const std::string& model_dir, std::span<const float> x, const JobCtx& ctx,
                             const std::function<void(float)>& progress) {
  using R = JobResult<Activations>;
  auto failed = [](std::string s) { return R::fail(JobError::failed(std::move(s))); };
  const std::string path = (std::filesystem::path(model_dir) / "nmp.onnx").string();
  auto loaded = onnx::OnnxModel::load(path, "Basic Pitch");
  if (!loaded) {
    // The file is there and the runtime works, yet no session opens: some
    // other network or no network at all. The runtime's own text (source
    // lines, initializer names) goes to the log only.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && separate::runtime::runtime()) {
      ctx.log("warn", loaded.error());
      return failed(fmt::format("{} is not the expected Basic Pitch model (ONNX Runtime cannot open it)", path));
    }
    return failed(loaded.error());
  }
  std::optional<onnx::OnnxModel> model = onnx::OnnxModel::with_ctx(std::move(*loaded), ctx);
  const auto names = model->output_names();
  for (const char* want : {kContourOut, kNoteOut, kOnsetOut}) {
    if (std::find(names.begin(), names.end(), want) == names.end())
      return failed(fmt::format("{} is not the expected Basic Pitch model (missing output '{}')", path, want));
  }

  const size_t n = x.size();
  // Rounded up over signal plus padding: 22050 samples give ceil(25890 / 36164) = 1. An empty
  // signal still runs one window of zeros but keeps no rows.
  const size_t windows = (n + kPad + kWindowHop - 1) / kWindowHop;
  // Rounded down: 22050 / 36164 * 142 = 86.6 gives 86 rows. The copy loop stops at this count,
  // which drops the frames past the end of the signal.
  const size_t rows = static_cast<size_t>(static_cast<double>(n) / static_cast<double>(kWindowHop) * kKept);
  Activations act;
  act.frames.reserve(rows * kKeys);
  act.onsets.reserve(rows * kKeys);
  act.contours.reserve(rows * kContour);
  act.times.reserve(rows);
  std::vector<onnx::NamedInput> input(1);
  input[0].name = kInput;
  input[0].data.reserve(kBatch * kWindow);

  size_t collected = 0;
  for (size_t j = 0; j * kBatch < windows; ++j) {
    if (ctx.cancelled()) return R::fail(JobError::cancelled());
    progress(static_cast<float>(static_cast<double>(kBatch * j) / static_cast<double>(windows) * 0.9));
    const size_t first = j * kBatch, b = std::min(kBatch, windows - first);
    auto& data = input[0].data;
    data.assign(b * kWindow, 0.0f);
    for (size_t w = 0; w < b; ++w) {
      const size_t start = (first + w) * kWindowHop;
      for (size_t i = 0; i < kWindow; ++i) {
        const size_t at = start + i;
        // The at >= kPad test must come first, since the unsigned subtraction would wrap.
        // Positions outside the signal keep their zero.
        if (at >= kPad && at - kPad < n) data[w * kWindow + i] = x[at - kPad];
      }
    }
    input[0].shape = {b, kWindow, 1};
    auto out = model->run_named(input);
    if (!out) return R::fail(out.error());
    const onnx::Tensor* got[3] = {};
    const char* order[3] = {kNoteOut, kOnsetOut, kContourOut};
    const size_t bins[3] = {kKeys, kKeys, kContour};
    for (int o = 0; o < 3; ++o) {
      auto it = out->find(order[o]);
      if (it == out->end()) return failed(fmt::format("Basic Pitch returned no '{}' output", order[o]));
      const auto& s = it->second.shape;
      // Checked in full before any row is copied, because the row pointers below are plain
      // arithmetic on data().
      if (s.size() != 3 || s[0] != b || s[1] < kMinFrames || s[2] != bins[o] ||
          it->second.data.size() != s[0] * s[1] * s[2])
        return failed(fmt::format("Basic Pitch output '{}' has an unexpected shape {}", order[o], shape_text(s)));
      got[o] = &it->second;
    }
    for (size_t w = 0; w < b; ++w) {
      const size_t start = (first + w) * kWindowHop;
      for (size_t m = 0; m < kKept && collected < rows; ++m, ++collected) {
        const size_t frame = kFirst + m;
        for (int o = 0; o < 3; ++o) {
          // Each output is read by its own frame count, so a mismatch cannot
          // read past its data.
          const size_t f = got[o]->shape[1];
          const float* row = got[o]->data.data() + (w * f + frame) * bins[o];
          auto& dest = o == 0 ? act.frames : o == 1 ? act.onsets : act.contours;
          dest.insert(dest.end(), row, row + bins[o]);
        }
        // The constant is kPad / 22050, so the padding cancels and the first frame is at 0 s.
        // Frames are 256 samples apart, but over a window seam the step is only 36164 - 141 * 256
        // = 68, so no fixed factor turns a frame index into seconds.
        act.times.push_back(static_cast<float>(start + kPad + kHop * m) / 22050.0f - 0.17414966f);
      }
    }
  }
  progress(0.9f);
  model.reset();
  act.n_frames = collected;
  return act;
}

std::vector<Event> notes_polyphonic(const Activations& act, const NoteParams& p) {
  std::vector<Event> events;
  const size_t n = act.n_frames;
  if (n < 3) return events;
  const long nl = static_cast<long>(n);
  std::vector<float> o(act.onsets.begin(), act.onsets.begin() + static_cast<long>(n * kKeys));
  const size_t lo = static_cast<size_t>(std::clamp(static_cast<int>(p.min_key) - 21, 0, 88));
  // hi is exclusive, hence 20 and not 21: keys 60 to 72 give lo 39 and hi 52, thirteen columns.
  const size_t hi = static_cast<size_t>(std::clamp(static_cast<int>(p.max_key) - 20, 0, 88));
  for (size_t t = 0; t < n; ++t) {
    for (size_t k = 0; k < kKeys; ++k) {
      if (k < lo || k >= hi) o[t * kKeys + k] = 0.0f;
    }
  }
  auto at = [](std::vector<float>& v, size_t t, size_t k) -> float& { return v[t * kKeys + k]; };
  // The note activation, cleared outside the key range.
  auto av = [&](size_t t, size_t k) { return k < lo || k >= hi ? 0.0f : act.frames[t * kKeys + k]; };

  // Onsets inferred from rises of the note activation, scaled to the
  // largest given onset (computed twice rather than held as a matrix).
  auto rise = [&](size_t t, size_t k) {
    // The smaller rise over one and two frames, so recovery from a one-frame dip is no attack:
    // 0.6, 0.1, 0.6 gives min(0.5, 0) = 0. Needs t >= 2.
    return std::max(0.0f, std::min(av(t, k) - av(t - 1, k), av(t, k) - av(t - 2, k)));
  };
  float p_max = 0.0f, o_max = -FLT_MAX;
  for (size_t t = 2; t < n; ++t) {
    for (size_t k = 0; k < kKeys; ++k) p_max = std::max(p_max, rise(t, k));
  }
  for (float v : o) o_max = std::max(o_max, v);
  // The largest rise is mapped onto the largest onset: with o_max 0.9 and p_max 0.5, a rise of
  // 0.25 becomes 0.45. The test also avoids dividing by zero when nothing rises.
  if (p_max > 0.0f) {
    for (size_t t = 0; t < n; ++t) {
      for (size_t k = 0; k < kKeys; ++k)
        at(o, t, k) = std::max(at(o, t, k), (t >= 2 ? rise(t, k) : 0.0f) * o_max / p_max);
    }
  }

  std::vector<std::pair<size_t, size_t>> peaks;
  for (size_t t = 1; t + 1 < n; ++t) {
    for (size_t k = 0; k < kKeys; ++k) {
      const float v = at(o, t, k);
      // Strictly above both neighbours in time, so a flat top yields no peak.
      if (v >= p.onset_threshold && v > at(o, t - 1, k) && v > at(o, t + 1, k)) peaks.push_back({t, k});
    }
  }

  // The energy not yet claimed. Both passes clear it as they go, while mean() reads the original
  // values through av(), so overlapping events do not lower each other's amplitude.
  std::vector<float> e(n * kKeys);
  for (size_t t = 0; t < n; ++t) {
    for (size_t k = 0; k < kKeys; ++k) at(e, t, k) = av(t, k);
  }
  const long min_len = static_cast<long>(p.min_frames);
  const float thr = p.frame_threshold;
  auto mean = [&](long s, long end, size_t k) {
    double sum = 0.0;
    for (long t = s; t < end; ++t) sum += av(static_cast<size_t>(t), k);
    return static_cast<float>(sum / static_cast<double>(end - s));
  };
  auto clear3 = [&](long t, size_t k) {
    // The adjacent keys go too, so energy leaking into a neighbouring semitone does not start an
    // event of its own in the second pass.
    at(e, static_cast<size_t>(t), k) = 0.0f;
    if (k < kKeys - 1) at(e, static_cast<size_t>(t), k + 1) = 0.0f;
    if (k > 0) at(e, static_cast<size_t>(t), k - 1) = 0.0f;
  };

  // Peaks are stored in time order, so the reverse walk takes the latest first, and an earlier
  // note meets the frames a later one has cleared as low ones.
  for (auto it = peaks.rbegin(); it != peaks.rend(); ++it) {
    const long s = static_cast<long>(it->first);
    const size_t k = it->second;
    if (s >= nl - 1) continue;
    long i = s + 1;
    const long c = walk(e, i, nl - 1, 1, k, thr, [](long) {});
    // With s = 10, frames 11 to 29 above the threshold and 30 to 40 below, i is 41, c is 11 and
    // end is 30. The walk stops at n - 1, so end stays a valid index for times[end] in notes().
    const long end = i - c;
    // A note that is too short leaves e untouched, so its energy remains for the second pass.
    if (end - s <= min_len) continue;
    for (long t = s; t < end; ++t) clear3(t, k);
    events.push_back({static_cast<size_t>(s), static_cast<size_t>(end), 21 + k, mean(s, end, k)});
  }

  struct Cell {
    float v;
    size_t index;
  };
  std::vector<Cell> cells;
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i] > thr) cells.push_back({e[i], i});
  }
  // Strongest first; equal values go by index, meaning the earlier frame, then the lower key.
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& x, const Cell& y) {
    if (total_key(x.v) != total_key(y.v)) return total_greater(x.v, y.v);
    return x.index < y.index;
  });
  for (const Cell& cell : cells) {
    // A value that differs from the one listed was cleared by an event handled before this cell.
    if (total_key(e[cell.index]) != total_key(cell.v)) continue;
    e[cell.index] = 0.0f;
    const long tm = static_cast<long>(cell.index / kKeys);
    const size_t k = cell.index % kKeys;
    long i = tm + 1;
    // Unlike the onset pass, this clears while walking, low frames included, so the energy is gone
    // even if the event proves too short.
    long c = walk(e, i, nl - 1, 1, k, thr, [&](long t) { clear3(t, k); });
    // One frame earlier than in the onset pass. With nothing above the threshold on either side, s
    // and end both come out as tm, and the length test drops the event even when min_frames is 0,
    // so mean() never divides by zero.
    const long end = (i - 1) - c;
    i = tm - 1;
    c = walk(e, i, 0, -1, k, thr, [&](long t) { clear3(t, k); });
    const long s = (i + 1) + c;
    if (end - s <= min_len) continue;
    events.push_back({static_cast<size_t>(s), static_cast<size_t>(end), 21 + k, mean(s, end, k)});
  }
  return events;
}

std::vector<protocol::TranscribedNote> notes(const Activations& act, const NoteParams& p) {
  std::vector<protocol::TranscribedNote> out;
  const size_t n = act.n_frames;
  for (const Event& ev : notes_polyphonic(act, p)) {
    if (ev.key < p.min_key || ev.key > p.max_key) continue;
    const float t0 = act.times[ev.start], t1 = act.times[ev.end];
    protocol::TranscribedNote note;
    const float start = std::isnan(t0) ? 0.0f : std::max(t0, 0.0f);
    note.startSec = std::isinf(start) ? 0.0f : round3(start);
    const float dur = std::max(t1 - t0, 0.001f);
    note.durSec = std::isinf(dur) ? 0.0f : round3(dur);
    note.vel = round3(std::clamp(ev.amplitude, 0.0f, 1.0f));
    note.key = static_cast<uint8_t>(ev.key);

    // The middle of the key's three contour bins: key 21 gives bin 1, key 69 gives 145, key 108
    // gives 262.
    const long c = 3 * static_cast<long>(ev.key) - 62;
    // A bell curve with a standard deviation of 5 bins: a bin 5 away counts about 0.61 of its
    // value, which favours peaks near the key.
    static const std::array<float, 51> weights = [] {
      std::array<float, 51> w{};
      for (int i = 0; i < 51; ++i) {
        const float z = static_cast<float>(i - 25) / 5.0f;
        w[static_cast<size_t>(i)] = std::exp(-0.5f * z * z);
      }
      return w;
    }();
    const long b_lo = std::max(c - 25, 0L), b_hi = std::min(c + 25, static_cast<long>(kContour) - 1);
    double s_sum = 0.0, t_sum = 0.0;
    for (size_t t = ev.start; t < std::min(ev.end, n); ++t) {
      const float* row = act.contours.data() + t * kContour;
      float best = -FLT_MAX;
      long top = c;
      for (long b = b_lo; b <= b_hi; ++b) {
        const float prod = weights[static_cast<size_t>(b - c + 25)] * row[b];
        if (prod > best) {
          best = prod;
          top = b;
        }
      }
      // The weight only chooses the bin; from here on the plain value counts. The negated test
      // also skips NaN.
      const float v = row[top];
      if (!(v >= 0.05f)) continue;
      double delta = 0.0;
      if (top != 0 && top != static_cast<long>(kContour) - 1) {
        // The top of a parabola through three bins: l 0.4, v 0.8, r 0.6 gives 0.5 * -0.2 / -0.6 =
        // 0.17 bins towards r. Edge bins and nearly flat triples keep 0.
        const double l = row[top - 1], r = row[top + 1];
        const double dd = l + r - 2.0 * v;
        if (std::fabs(dd) >= 1e-12) delta = std::clamp(0.5 * (l - r) / dd, -0.5, 0.5);
      }
      s_sum += v;
      t_sum += v * (delta + static_cast<double>(top - c));
    }
    if (s_sum > 0.0) {
      // The mean offset, weighted by strength, at 100 / 3 cents a bin: 0.6 bins are 20 cents. The
      // limit is half a semitone.
      const float cents = static_cast<float>(std::clamp(t_sum / s_sum * 100.0 / 3.0, -50.0, 50.0));
      note.cents = std::round(cents * 10.0f) / 10.0f;
    }
    out.push_back(note);
  }
  std::stable_sort(out.begin(), out.end(), [](const protocol::TranscribedNote& x, const protocol::TranscribedNote& y) {
    if (total_key(x.startSec) != total_key(y.startSec)) return total_less(x.startSec, y.startSec);
    return x.key < y.key;
  });
  return out;
}

}  // namespace analyzer::basic_pitch
