/*
 * Finds beat and downbeat times in audio with two ONNX models. mel_stream() computes the mel
 * frames window by window, network() runs the second model over fixed chunks of them and fills one
 * beat and one downbeat logit per frame, and pick() turns the logit peaks into seconds. Each step
 * takes the whole result of the one before, and this code keeps no state between calls. Both
 * models are given frames around those kept, so that joins between runs have context on either
 * side.
 */
#include "analyzer/beat_frontend.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace analyzer::beat_frontend {

namespace {

using onnx::ModelError;
using onnx::Tensor;

constexpr size_t kWindow = 1536;   // mel frames per mel run
constexpr size_t kContext = 8;     // frames of audio on either side of a window
constexpr size_t kChunk = 1500;    // network frames per run
constexpr size_t kBorder = 6;
// Frames a chunk contributes: 1500 - 12 = 1488, as the six at either end serve only as context.
constexpr size_t kStride = kChunk - 2 * kBorder;

template <class T>
Result<T, ModelError> fail(std::string text) {
  return Result<T, ModelError>::fail(ModelError{std::move(text)});
}

std::string shape_text(const std::vector<size_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The output's values for a [1, n] or [n] tensor.
const Tensor* output(const onnx::Outputs& out, const std::string& name) {
  // The pointer refers into `out` and must not outlive it; null means the model gave no output of
  // that name.
  auto it = out.find(name);
  return it == out.end() ? nullptr : &it->second;
}

// Local maxima above 0 within 3 frames, neighbours merged into their mean.
std::vector<long> peaks(const std::vector<float>& v) {
  std::vector<long> raw;
  const long n = static_cast<long>(v.size());
  for (long i = 0; i < n; ++i) {
    if (!(v[static_cast<size_t>(i)] > 0.0f)) continue;
    bool top = true;
    // With >= every frame of a flat top passes, and the merge below reduces the run to one.
    for (long j = std::max(i - 3, 0L); j <= std::min(i + 3, n - 1) && top; ++j) top = v[static_cast<size_t>(i)] >= v[static_cast<size_t>(j)];
    if (top) raw.push_back(i);
  }
  std::vector<long> out;
  for (size_t a = 0; a < raw.size();) {
    size_t b = a + 1;
    while (b < raw.size() && raw[b] - raw[b - 1] <= 1) ++b;
    double sum = 0;
    for (size_t k = a; k < b; ++k) sum += static_cast<double>(raw[k]);
    // Frames 10 and 11 average 10.5 and become 11. Only directly consecutive frames merge.
    out.push_back(std::lround(sum / static_cast<double>(b - a)));
    a = b;
  }
  return out;
}

}  // namespace

// Counts the frame at sample 0 as well, so a signal shorter than one hop still has one.
size_t frame_count(size_t samples) { return samples / kHop + 1; }

Result<std::vector<float>, ModelError> mel_stream(onnx::OnnxModel& mel, std::span<const float> signal) {
  using R = Result<std::vector<float>, ModelError>;
  if (signal.empty()) return fail<std::vector<float>>("cannot compute a mel spectrogram of empty input");
  const auto inputs = mel.input_names();
  const auto outputs = mel.output_names();
  if (inputs.size() != 1 || outputs.size() != 1) {
    return fail<std::vector<float>>(fmt::format("the {} model must have one input and one output", mel.label()));
  }
  const size_t n = signal.size(), total = frame_count(n);
  std::vector<float> frames;
  frames.reserve(total * kBins);
  for (size_t f0 = 0; f0 < total; f0 += kWindow) {
    const size_t f1 = std::min(f0 + kWindow, total);
    // Audio from a frame boundary, with context on both sides so that the
    // kept frames see what a whole-signal run would.
    const size_t first = f0 > kContext ? f0 - kContext : 0;
    const size_t s0 = first * kHop;
    // For f0 = 1536 in a long signal, frames 1528 to 3079 are computed: 1552, of which the first 8
    // are skipped and the last 8 dropped. The last window runs to the end of the signal.
    const size_t s1 = f1 == total ? n : std::min(n, (f1 - 1 + kContext) * kHop + 1);
    Tensor in{std::vector<float>(signal.begin() + static_cast<long>(s0), signal.begin() + static_cast<long>(s1)),
              {1, s1 - s0}};
    auto out = mel.run({{inputs[0], std::move(in)}});
    if (!out) return R::fail(out.error());
    const Tensor* t = output(*out, outputs[0]);
    const size_t expect = frame_count(s1 - s0);
    // The count must match exactly, or the skip below would keep frames belonging to another time.
    if (!t || t->shape.size() != 3 || t->shape[0] != 1 || t->shape[2] != kBins || t->shape[1] != expect) {
      return fail<std::vector<float>>(
          fmt::format("Expected mel shape [1, T, 128], got {}", t ? shape_text(t->shape) : std::string("nothing")));
    }
    const size_t skip = f0 - first;
    frames.insert(frames.end(), t->data.begin() + static_cast<long>(skip * kBins),
                  t->data.begin() + static_cast<long>((skip + f1 - f0) * kBins));
  }
  if (frames.size() != total * kBins) {
    return fail<std::vector<float>>(
        fmt::format("mel stream emitted {} frames, expected {}", frames.size() / kBins, total));
  }
  return frames;
}

Result<Logits, ModelError> network(onnx::OnnxModel& net, const std::vector<float>& mel, size_t frames) {
  using R = Result<Logits, ModelError>;
  // -1000 cannot pass the > 0 test in peaks(), so the starting value never counts as a beat.
  Logits out{std::vector<float>(frames, -1000.0f), std::vector<float>(frames, -1000.0f)};
  std::vector<bool> filled(frames, false);
  const size_t count = (frames + kStride - 1) / kStride;
  for (size_t k = 0; k < count; ++k) {
    long start = static_cast<long>(k * kStride) - static_cast<long>(kBorder);
    // The last of several chunks is moved back so that its inner part ends on the last frame. With
    // 2000 frames, chunk 0 gives 0 to 1487; chunk 1 starts at 506 and its inner part covers 512 to
    // 1999.
    if (k + 1 == count && count > 1) start = static_cast<long>(frames) + static_cast<long>(kBorder) - static_cast<long>(kChunk);
    Tensor in{std::vector<float>(kChunk * kBins, 0.0f), {1, kChunk, kBins}};
    for (size_t j = 0; j < kChunk; ++j) {
      const long f = start + static_cast<long>(j);
      // Places outside the song stay zero, as at the six frames before the start.
      if (f < 0 || f >= static_cast<long>(frames)) continue;
      std::copy_n(mel.begin() + f * static_cast<long>(kBins), kBins, in.data.begin() + static_cast<long>(j * kBins));
    }
    auto r = net.run({{"spectrogram", std::move(in)}});
    if (!r) return R::fail(r.error());
    const Tensor* beat = output(*r, "beat_logits");
    const Tensor* down = output(*r, "downbeat_logits");
    if (!beat || !down || beat->data.size() != kChunk || down->data.size() != kChunk) {
      return fail<Logits>(fmt::format("the {} model did not return beat_logits and downbeat_logits of 1500 frames",
                                      net.label()));
    }
    for (size_t j = kBorder; j < kChunk - kBorder; ++j) {
      const long f = start + static_cast<long>(j);
      // Where chunks overlap, the earlier one's value stays; in the example above chunk 1 supplies
      // only 1488 to 1999.
      if (f < 0 || f >= static_cast<long>(frames) || filled[static_cast<size_t>(f)]) continue;
      out.beat[static_cast<size_t>(f)] = beat->data[j];
      out.downbeat[static_cast<size_t>(f)] = down->data[j];
      filled[static_cast<size_t>(f)] = true;
    }
  }
  return out;
}

Times pick(const Logits& logits) {
  Times t;
  const auto beats = peaks(logits.beat);
  for (long b : beats) t.beats.push_back(static_cast<float>(b) / 50.0f);
  // Downbeats are snapped to beats, and beats.back() below needs a non-empty list.
  if (beats.empty()) return t;
  std::vector<long> downs;
  for (long d : peaks(logits.downbeat)) {
    auto it = std::lower_bound(beats.begin(), beats.end(), d);
    long best;
    if (it == beats.end()) {
      best = beats.back();
    } else if (it == beats.begin()) {
      best = *it;
    } else {
      // The nearer beat wins, the earlier one on a tie: between beats 100 and 150, a downbeat at
      // 125 goes to 100.
      best = (d - *(it - 1) <= *it - d) ? *(it - 1) : *it;
    }
    downs.push_back(best);
  }
  std::sort(downs.begin(), downs.end());
  // Two downbeat peaks may snap to the same beat, which must be listed once.
  downs.erase(std::unique(downs.begin(), downs.end()), downs.end());
  for (long d : downs) t.downbeats.push_back(static_cast<float>(d) / 50.0f);
  return t;
}

}  // namespace analyzer::beat_frontend
