#include "dsp/blocks/sinc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "dsp/blocks/kaiser.h"

namespace dsp::blocks::sinc {

static_assert(kMaxWeights % 4 == 0, "the weights are written four at a time");

namespace {

const std::vector<float>& shared_pairs(const std::vector<float>& proto, std::size_t n) {
  static const std::vector<float> pairs = [&] {
    std::vector<float> p(2 * n, 0.0f);
    for (std::size_t j = 0; j + 1 < proto.size(); ++j) {
      p[2 * j] = proto[j];
      p[2 * j + 1] = proto[j + 1] - proto[j];
    }
    return p;
  }();
  return pairs;
}

}  // namespace

namespace {

struct HalfKernel;
const HalfKernel& half_kernel(const SincTable& table);

}  // namespace

SincTable::SincTable() : proto_(kProtoLen), phase_((kPhases + 1) * kTaps) {
  for (std::size_t j = 0; j < kProtoLen; ++j) {
    const double x = static_cast<double>(j) / 512.0;
    proto_[j] = x >= 12.0 ? 0.0f : static_cast<float>(kaiser::sinc(x) * kaiser::window(x / 12.0, 8.0));
  }
  pairs_ = shared_pairs(proto_, kPairs).data();
  for (std::size_t r = 0; r <= kPhases; ++r) {
    float* row = phase_.data() + r * kTaps;
    const float frac = static_cast<float>(r) / 512.0f;
    float sum = 0.0f;
    for (std::size_t k = 0; k < kTaps; ++k) {
      // The factor 0.96 puts the cut-off at 0.96 of the slower rate's Nyquist.
      const float c = std::fabs((static_cast<float>(k) - 12.0f - frac) * 0.96f) * 512.0f;
      const auto i = static_cast<std::size_t>(std::floor(c));
      const float v = i <= kProtoLen - 2 ? proto_[i] + (c - static_cast<float>(i)) * (proto_[i + 1] - proto_[i]) : 0.0f;
      row[k] = v;
      sum += v;
    }
    for (std::size_t k = 0; k < kTaps; ++k) row[k] /= sum;
  }
  // The first table builds the loop stages' kernel too, off the audio thread.
  half_kernel(*this);
}

namespace {

// The stretched kernel's cut-off factor F and half width p for a ratio above 1.
struct Wide {
  float F;
  std::size_t p;
};

// The cut-off follows the ratio all the way down, so that whatever lies
// above the output's Nyquist is removed at any read speed; the width grows
// with it up to kMaxWeights.
Wide wide(double ratio) {
  float s = static_cast<float>(1.0 / (ratio > 1e-6 ? ratio : 1e-6));
  if (s > 1.0f) s = 1.0f;
  const float F = s * 0.96f;
  constexpr float kMaxHalf = static_cast<float>(kMaxWeights / 2);
  const float half = std::ceil(12.0f / F);
  return {F, static_cast<std::size_t>(half < kMaxHalf ? half : kMaxHalf)};
}

}  // namespace

std::size_t SincTable::weights_x4(const double (&position)[4], double ratio, std::int64_t (&first)[4],
                                  float (&out)[kMaxWeights][4]) const {
  using V4 = float __attribute__((vector_size(16)));
  float divisor[4];
  const std::size_t count = weights_x4(position, ratio, first, out, divisor);
  V4 by;
  std::memcpy(&by, divisor, sizeof by);
  for (std::size_t i = 0; i < count; ++i) {
    V4 w;
    std::memcpy(&w, out[i], sizeof w);
    w /= by;
    std::memcpy(out[i], &w, sizeof w);
  }
  return count;
}

std::size_t SincTable::weights_x4(const double (&position)[4], double ratio, std::int64_t (&first)[4],
                                  float (&out)[kMaxWeights][4], float (&divisor)[4]) const {
  using V4 = float __attribute__((vector_size(16)));
  using V4i = std::int32_t __attribute__((vector_size(16)));
  for (float& d : divisor) d = 1.0f;
  if (ratio <= 1.0) {
    std::array<float, kMaxWeights> w;
    for (std::size_t f = 0; f < 4; ++f) {
      first[f] = weights(position[f], ratio, w).first;
      for (std::size_t i = 0; i < kTaps; ++i) out[i][f] = w[i];
    }
    return kTaps;
  }
  const auto [F, p] = wide(ratio);
  const std::size_t count = 2 * p;
  V4 frac;
  for (std::size_t f = 0; f < 4; ++f) {
    if (!std::isfinite(position[f])) {
      // Only finite positions keep every point index inside the pairs.
      std::array<float, kMaxWeights> w;
      for (std::size_t g = 0; g < 4; ++g) {
        first[g] = weights(position[g], ratio, w).first;
        for (std::size_t i = 0; i < count; ++i) out[i][g] = w[i];
      }
      return count;
    }
    const double base = std::floor(position[f]);
    first[f] = static_cast<std::int64_t>(base) - static_cast<std::int64_t>(p) + 1;
    frac[f] = static_cast<float>(position[f] - base);
  }
  // Lane f runs the scalar sequence of weights() for position f, the sum
  // included: one running total in index order. The (point, slope) pairs
  // read 0 where weights() masks a point off the end, so no mask is needed.
  using V2 = float __attribute__((vector_size(8)));
  const float pf = static_cast<float>(p);
  const float* pairs = pairs_;
  V4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
  V4 c = V4{0.0f, 0.0f, 0.0f, 0.0f} + (1.0f - pf);  // i - p + 1: whole numbers, exact
  for (std::size_t i = 0; i < count; ++i, c += 1.0f) {
    V4 J = F * (c - frac);
    J = reinterpret_cast<V4>(reinterpret_cast<V4i>(J) & 0x7fffffff) * 512.0f;
    const V4i i0 = __builtin_convertvector(J, V4i);  // truncation: floor, J >= 0
    std::uint32_t at[4];
    std::memcpy(at, &i0, sizeof at);
    V2 q0, q1, q2, q3;
    std::memcpy(&q0, pairs + 2 * std::size_t{at[0]}, sizeof q0);
    std::memcpy(&q1, pairs + 2 * std::size_t{at[1]}, sizeof q1);
    std::memcpy(&q2, pairs + 2 * std::size_t{at[2]}, sizeof q2);
    std::memcpy(&q3, pairs + 2 * std::size_t{at[3]}, sizeof q3);
    const V4 q01 = __builtin_shufflevector(q0, q1, 0, 2, 1, 3);
    const V4 q23 = __builtin_shufflevector(q2, q3, 0, 2, 1, 3);
    const V4 lo = __builtin_shufflevector(q01, q23, 0, 1, 4, 5);
    const V4 slope = __builtin_shufflevector(q01, q23, 2, 3, 6, 7);
    const V4 w = lo + (J - __builtin_convertvector(i0, V4)) * slope;
    std::memcpy(out[i], &w, sizeof w);
    sum += w;
  }
  const V4 magnitude = reinterpret_cast<V4>(reinterpret_cast<V4i>(sum) & 0x7fffffff);
  const V4i divide = magnitude > 1e-9f;  // else the weights stay; x / 1 is x
  const V4 by = reinterpret_cast<V4>((reinterpret_cast<V4i>(sum) & divide) |
                                     (reinterpret_cast<V4i>(V4{1.0f, 1.0f, 1.0f, 1.0f}) & ~divide));
  std::memcpy(divisor, &by, sizeof by);
  return count;
}

std::pair<std::int64_t, std::size_t> SincTable::weights(double position, double ratio,
                                                        std::array<float, kMaxWeights>& out) const {
  const double base = std::floor(position);
  const auto first = static_cast<std::int64_t>(base);
  if (ratio <= 1.0) {
    const float f = static_cast<float>((position - base) * 512.0);
    std::size_t row = static_cast<std::size_t>(f);
    if (row > kPhases - 1) row = kPhases - 1;
    const float blend = f - static_cast<float>(row);
    const float* a = phase_.data() + row * kTaps;
    const float* b = a + kTaps;
    for (std::size_t i = 0; i < kTaps; ++i) out[i] = a[i] + blend * (b[i] - a[i]);
    return {first - 12, kTaps};
  }
  const auto [F, p] = wide(ratio);
  const std::size_t count = 2 * p;
  const float frac = static_cast<float>(position - base);
  // Four weights at a time, each lane doing the scalar sequence of
  // operations; the sum stays one running total in index order.
  using V4 = float __attribute__((vector_size(16)));
  using V4i = std::int32_t __attribute__((vector_size(16)));
  const float pf = static_cast<float>(p);
  const float* proto = proto_.data();
  for (std::size_t i = 0; i < count; i += 4) {
    const float fi = static_cast<float>(i);
    const V4 idx = {fi, fi + 1.0f, fi + 2.0f, fi + 3.0f};
    V4 J = F * (idx - pf + 1.0f - frac);
    J = reinterpret_cast<V4>(reinterpret_cast<V4i>(J) & 0x7fffffff) * 512.0f;
    const V4i i0 = __builtin_convertvector(J, V4i);  // truncation: floor, J >= 0
    // Built in registers: lane-wise stores would stall the vector reads.
    const V4i in = reinterpret_cast<V4i>(i0 + 1 < static_cast<std::int32_t>(kProtoLen)) & (i0 >= 0);
    const V4i at = i0 & in;
    const V4 lo = {proto[at[0]], proto[at[1]], proto[at[2]], proto[at[3]]};
    const V4 hi = {proto[at[0] + 1], proto[at[1] + 1], proto[at[2] + 1], proto[at[3] + 1]};
    const V4 v = lo + (J - __builtin_convertvector(i0, V4)) * (hi - lo);
    const V4 w = reinterpret_cast<V4>(reinterpret_cast<V4i>(v) & in);
    std::memcpy(out.data() + i, &w, sizeof w);
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) sum += out[i];
  if (std::fabs(sum) > 1e-9f) {
    // Lanes past count (the array has room up to a multiple of 4) are
    // divided too and never read.
    for (std::size_t i = 0; i < count; i += 4) {
      V4 w;
      std::memcpy(&w, out.data() + i, sizeof w);
      w /= sum;
      std::memcpy(out.data() + i, &w, sizeof w);
    }
  }
  return {first - static_cast<std::int64_t>(p) + 1, count};
}

namespace {

// sum(w[i] * in[first + i]) with samples outside the input read as 0.
inline float dot(const float* w, std::size_t count, std::int64_t first, std::span<const float> in) {
  const auto n = static_cast<std::int64_t>(in.size());
  float acc = 0.0f;
  if (first >= 0 && first + static_cast<std::int64_t>(count) <= n) {
    const float* x = in.data() + first;
    for (std::size_t i = 0; i < count; ++i) acc += w[i] * x[i];
    return acc;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t k = first + static_cast<std::int64_t>(i);
    if (k >= 0 && k < n) acc += w[i] * in[static_cast<std::size_t>(k)];
  }
  return acc;
}

}  // namespace

std::vector<float> resample_stage(const SincTable& table, std::span<const float> input, double ratio) {
  const double n_in = static_cast<double>(input.size());
  const double want = std::round(n_in / ratio);
  const std::size_t n_out = want < 1.0 ? 1 : static_cast<std::size_t>(want);
  std::vector<float> out(n_out);

  // A ratio that repeats after P outputs reuses P weight sets.
  std::size_t period = 0;
  for (std::size_t P = 1; P <= 64; ++P) {
    const double xp = ratio * static_cast<double>(P);
    if (std::fabs(xp - std::round(xp)) < 1e-9) {
      period = P;
      break;
    }
  }

  std::array<float, kMaxWeights> w{};
  if (period == 0) {
    for (std::size_t j = 0; j < n_out; ++j) {
      auto [first, count] = table.weights(static_cast<double>(j) * ratio, ratio, w);
      if (count > kMaxWeights) throw std::logic_error("sinc kernel wider than its weight buffer");
      out[j] = dot(w.data(), count, first, input);
    }
    return out;
  }

  std::vector<float> sets(period * kMaxWeights);
  std::vector<std::int64_t> firsts(period);
  std::size_t count = 0;
  for (std::size_t k = 0; k < period; ++k) {
    auto [first, c] = table.weights(static_cast<double>(k) * ratio, ratio, w);
    if (c > kMaxWeights) throw std::logic_error("sinc kernel wider than its weight buffer");
    count = c;  // the same for every position at one ratio
    firsts[k] = first;
    std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(c), sets.begin() + static_cast<std::ptrdiff_t>(k * kMaxWeights));
  }
  const auto advance = static_cast<std::int64_t>(std::llround(ratio * static_cast<double>(period)));
  std::size_t k = 0;
  std::int64_t shift = 0;
  for (std::size_t j = 0; j < n_out; ++j) {
    out[j] = dot(sets.data() + k * kMaxWeights, count, firsts[k] + shift, input);
    if (++k == period) {
      k = 0;
      shift += advance;
    }
  }
  return out;
}

namespace {

// One 2:1 stage of octaves(): value(k) is input k of in_size, the first
// in_pad of them before frame 0 and `frames` of them its own; the input
// reads as 0 outside them. The result holds ceil(frames / 2) frames of its
// own from -kOctavePad on, with kOctavePad more past its end. A stretch of
// outputs at a time is made from a window of the input with room on both
// sides, so no tap needs a bounds test and the input is never copied whole.
// Four outputs at a time, each lane one output's sum in tap order.
template <class Value>
std::vector<float> halve(Value value, std::size_t in_size, std::size_t in_pad, std::size_t frames, const float* w,
                         std::int64_t first, std::size_t count) {
  using V4 = float __attribute__((vector_size(16)));
  const auto pad = static_cast<std::int64_t>(kOctavePad);
  const auto own = static_cast<std::int64_t>((frames + 1) / 2);
  const auto n_out = static_cast<std::size_t>(own + 2 * pad);
  std::vector<float> x(2 * kOctaveStretch + count + 8);
  std::vector<float> out(n_out + 3, 0.0f);
  for (std::size_t o0 = 0; o0 < n_out; o0 += kOctaveStretch) {
    const std::size_t o1 = std::min(o0 + kOctaveStretch, n_out);
    // Window entry t is input frame f0 + t.
    const std::int64_t f0 = 2 * (static_cast<std::int64_t>(o0) - pad) + first;
    for (std::size_t t = 0; t < x.size(); ++t) {
      const std::int64_t k = f0 + static_cast<std::int64_t>(t) + static_cast<std::int64_t>(in_pad);
      x[t] = k >= 0 && k < static_cast<std::int64_t>(in_size) ? value(static_cast<std::size_t>(k)) : 0.0f;
    }
    for (std::size_t o = o0; o < o1; o += 4) {
      // Output frame j = o - pad sits on input frame 2j; its taps start at 2j + first.
      const std::int64_t j = static_cast<std::int64_t>(o) - pad;
      const float* base = x.data() + (2 * j + first - f0);
      V4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::size_t i = 0; i < count; ++i) {
        V4 lo, hi;
        std::memcpy(&lo, base + i, sizeof lo);
        std::memcpy(&hi, base + i + 4, sizeof hi);
        acc += w[i] * __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
      }
      std::memcpy(out.data() + o, &acc, sizeof acc);
    }
  }
  out.resize(n_out);
  return out;
}

// The copies after the first, each from the one before.
void octaves_on(const float* w, std::int64_t first, std::size_t count, std::size_t levels, std::size_t frames,
                std::vector<std::vector<float>>& out) {
  while (out.size() < levels && frames > 1) {
    const std::vector<float>& from = out.back();
    out.push_back(halve([&from](std::size_t k) { return from[k]; }, from.size(), kOctavePad, frames, w, first, count));
    frames = (frames + 1) / 2;
  }
}

}  // namespace

std::vector<std::vector<float>> octaves(const SincTable& table, std::span<const float> input, std::size_t levels) {
  std::array<float, kMaxWeights> w{};
  const auto [first, count] = table.weights(0.0, 2.0, w);
  std::vector<std::vector<float>> out;
  if (levels == 0 || input.size() <= 1) return out;
  out.push_back(halve([input](std::size_t k) { return input[k]; }, input.size(), 0, input.size(), w.data(), first, count));
  octaves_on(w.data(), first, count, levels, (input.size() + 1) / 2, out);
  return out;
}

std::vector<std::vector<float>> octaves_i16(const SincTable& table, const std::int16_t* data, std::size_t stride,
                                            std::size_t frames, std::size_t levels) {
  std::array<float, kMaxWeights> w{};
  const auto [first, count] = table.weights(0.0, 2.0, w);
  std::vector<std::vector<float>> out;
  if (levels == 0 || frames <= 1) return out;
  out.push_back(halve([data, stride](std::size_t k) { return static_cast<float>(data[k * stride]) * (1.0f / 32768.0f); },
                      frames, 0, frames, w.data(), first, count));
  octaves_on(w.data(), first, count, levels, (frames + 1) / 2, out);
  return out;
}

std::size_t loop_frames(std::size_t m, std::size_t k) {
  for (; k > 0 && m > 1; --k) m = (m + 1) / 2;
  return m;
}

std::size_t loop_levels(std::size_t m) {
  std::size_t k = 0;
  for (; m > 1; ++k) m = (m + 1) / 2;
  return k;
}

namespace {

// The 2:1 kernel of SincTable::weights at 513 fractions, row r at r/512
// (row 512 is row 0 a frame on): a loop stage blends two rows for a frame
// rather than build its weights. A period a frame short of even halves at a
// ratio a hair under 2, whose cut-off this lies just below.
struct HalfKernel {
  std::vector<float> rows;
  std::int64_t first = 0;
  std::size_t count = 0;
};

const HalfKernel& half_kernel(const SincTable& table) {
  static const HalfKernel kernel = [&] {
    HalfKernel k;
    std::array<float, kMaxWeights> w;
    const auto [first, count] = table.weights(0.0, 2.0, w);
    k.first = first;
    k.count = count;
    k.rows.assign((kPhases + 1) * count, 0.0f);
    for (std::size_t r = 0; r < kPhases; ++r) {
      table.weights(static_cast<double>(r) / static_cast<double>(kPhases), 2.0, w);
      std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(count), k.rows.begin() + static_cast<std::ptrdiff_t>(r * count));
    }
    float* last = k.rows.data() + kPhases * count;
    for (std::size_t i = 1; i < count; ++i) last[i] = k.rows[i - 1];
    return k;
  }();
  return kernel;
}

}  // namespace

void loop_stage(const SincTable& table, const float* below, std::size_t m_below, float* out, std::size_t from,
                std::size_t to) {
  if (m_below == 0) return;
  const std::size_t m = (m_below + 1) / 2;
  const auto period = static_cast<std::int64_t>(m_below);
  const HalfKernel& kernel = half_kernel(table);
  const std::size_t count = kernel.count;
  std::array<float, kMaxWeights> blend;
  for (std::size_t j = from; j < to; ++j) {
    // Frame j lies at j·m_below / m: whole for every frame of an even period.
    const std::size_t num = j * m_below;
    const auto base = static_cast<std::int64_t>(num / m);
    const float* w = kernel.rows.data();
    if (const std::size_t rem = num % m; rem != 0) {
      const double phase = static_cast<double>(rem) / static_cast<double>(m) * static_cast<double>(kPhases);
      const std::size_t r = std::min(static_cast<std::size_t>(phase), kPhases - 1);
      const float t = static_cast<float>(phase - static_cast<double>(r));
      const float* a = kernel.rows.data() + r * count;
      const float* b = a + count;
      for (std::size_t i = 0; i < count; ++i) blend[i] = a[i] + t * (b[i] - a[i]);
      w = blend.data();
    }
    const std::int64_t first = base + kernel.first;
    float acc = 0.0f;
    if (first >= 0 && first + static_cast<std::int64_t>(count) <= period) {
      for (std::size_t i = 0; i < count; ++i) acc += w[i] * below[first + static_cast<std::int64_t>(i)];
    } else {
      std::int64_t idx = first % period;
      if (idx < 0) idx += period;
      for (std::size_t i = 0; i < count; ++i) {
        acc += w[i] * below[idx];
        if (++idx == period) idx = 0;
      }
    }
    out[j] = acc;
  }
}

void loop_pad(float* level, std::size_t m) {
  if (m == 0) return;
  float* period = level + kLoopPad;
  const auto n = static_cast<std::int64_t>(m);
  for (std::int64_t i = 1; i <= static_cast<std::int64_t>(kLoopPad); ++i) {
    period[-i] = period[((-i) % n + n) % n];
    period[n - 1 + i] = period[(n - 1 + i) % n];
  }
}

std::vector<std::vector<float>> loop_octaves(const SincTable& table, std::span<const float> loop, std::size_t levels) {
  std::vector<std::vector<float>> out;
  const float* below = loop.data();
  std::size_t m = loop.size();
  while (out.size() < levels && m > 1) {
    const std::size_t half = (m + 1) / 2;
    std::vector<float> level(half + 2 * kLoopPad);
    loop_stage(table, below, m, level.data() + kLoopPad, 0, half);
    loop_pad(level.data(), half);
    out.push_back(std::move(level));
    below = out.back().data() + kLoopPad;
    m = half;
  }
  return out;
}

std::vector<float> resample(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (input.empty() || from_rate == to_rate || from_rate == 0 || to_rate == 0) {
    return {input.begin(), input.end()};
  }
  static const SincTable table;
  double src = static_cast<double>(from_rate);
  const double dst = static_cast<double>(to_rate);
  std::vector<float> work;
  bool have_work = false;
  while (src / dst > 4.0) {
    work = resample_stage(table, have_work ? std::span<const float>(work) : input, 2.0);
    have_work = true;
    src /= 2.0;
  }
  return resample_stage(table, have_work ? std::span<const float>(work) : input, src / dst);
}

}  // namespace dsp::blocks::sinc
