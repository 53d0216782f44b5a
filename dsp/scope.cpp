#include "dsp/scope.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "base/json_clean.h"

namespace dsp::scope {
namespace {

constexpr std::size_t kChunk = 1024;  // frames per meter call

// Rounded to `scale` (10 = one decimal), halves away from zero.
float round_to(double x, double scale) { return static_cast<float>(std::round(x * scale) / scale); }

std::optional<float> loudness_value(double l) {
  if (!std::isfinite(l) || !(l > -70.0)) return std::nullopt;
  return round_to(l, 10.0);
}

nlohmann::ordered_json number(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return json_clean::widen(*v);
}

}  // namespace

struct SlotScope::Meter {
  ebur128_state* st = nullptr;
  ~Meter() {
    if (st) ebur128_destroy(&st);
  }
};

void to_json(nlohmann::ordered_json& j, const ScopeData& d) {
  j = nlohmann::ordered_json::object();
  j["lufsM"] = number(d.lufsM);
  j["lufsS"] = number(d.lufsS);
  j["lufsI"] = number(d.lufsI);
  j["truePeak"] = number(d.truePeak);
  j["correlation"] = number(d.correlation);
  for (auto [key, list] : {std::pair{"spectrum", &d.spectrum}, std::pair{"scope", &d.scope}}) {
    if (!*list) continue;
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (float v : **list) a.push_back(number(v));
    j[key] = std::move(a);
  }
}

SlotScope::SlotScope(std::uint32_t sample_rate)
    : rate_(std::clamp<std::uint32_t>(sample_rate, 8000, 384000)),
      ring_(kRing, 0.0f),
      fft_(kRing),
      window_(kRing),
      work_(kRing),
      bins_(kRing),
      mags_(kRing / 2 + 1),
      trace_(kRing),
      interleaved_(2 * kChunk),
      decay_(std::exp(-1.0 / (0.3 * static_cast<double>(rate_)))) {
  for (std::size_t i = 0; i < kRing; ++i)
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kRing));
  ebur128_state* st = ebur128_init(
      2, rate_, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
  if (st) {
    meter_ = std::make_unique<Meter>();
    meter_->st = st;
  }
}

SlotScope::~SlotScope() = default;

void SlotScope::push(std::span<const float> left, std::span<const float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t done = 0; done < n; done += kChunk) {
    const std::size_t len = std::min(kChunk, n - done);
    for (std::size_t i = 0; i < len; ++i) {
      // Non-finite samples count as silence everywhere, the meter included
      // (it would otherwise carry them in its sums for good).
      const float l = std::isfinite(left[done + i]) ? left[done + i] : 0.0f;
      const float r = std::isfinite(right[done + i]) ? right[done + i] : 0.0f;
      interleaved_[2 * i] = l;
      interleaved_[2 * i + 1] = r;
      ring_[write_] = 0.5f * (l + r);
      write_ = (write_ + 1) % kRing;
      slr_ = static_cast<double>(l) * r + decay_ * slr_;
      sll_ = static_cast<double>(l) * l + decay_ * sll_;
      srr_ = static_cast<double>(r) * r + decay_ * srr_;
    }
    if (meter_) ebur128_add_frames_float(meter_->st, interleaved_.data(), len);
  }
}

ScopeData SlotScope::snapshot(bool full) {
  ScopeData d;
  if (meter_) {
    double v = -HUGE_VAL;
    if (ebur128_loudness_momentary(meter_->st, &v) == EBUR128_SUCCESS) d.lufsM = loudness_value(v);
    v = -HUGE_VAL;
    if (ebur128_loudness_shortterm(meter_->st, &v) == EBUR128_SUCCESS) d.lufsS = loudness_value(v);
    v = -HUGE_VAL;
    if (ebur128_loudness_global(meter_->st, &v) == EBUR128_SUCCESS) d.lufsI = loudness_value(v);
    double peak = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
      double tp = 0.0, sp = 0.0;
      if (ebur128_true_peak(meter_->st, c, &tp) == EBUR128_SUCCESS) peak = std::max(peak, tp);
      if (ebur128_sample_peak(meter_->st, c, &sp) == EBUR128_SUCCESS) peak = std::max(peak, sp);
    }
    if (peak > 1e-5) d.truePeak = round_to(20.0 * std::log10(peak), 10.0);
  }
  if (sll_ > 1e-9 && srr_ > 1e-9)
    d.correlation = round_to(std::clamp(slr_ / std::sqrt(sll_ * srr_), -1.0, 1.0), 100.0);
  if (full) {
    d.spectrum = spectrum();
    d.scope = scope();
  }
  return d;
}

std::vector<float> SlotScope::spectrum() {
  for (std::size_t i = 0; i < kRing; ++i) work_[i] = fft::Complex(ring_[(write_ + i) % kRing] * window_[i], 0.0f);
  fft_.transform(work_, bins_);
  constexpr std::size_t kTop = kRing / 2;  // 2048
  for (std::size_t k = 0; k <= kTop; ++k) mags_[k] = std::abs(bins_[k]) / 1024.0f;

  const double c = static_cast<double>(rate_) / static_cast<double>(kRing);
  std::vector<float> out(kBands);
  for (std::size_t i = 0; i < kBands; ++i) {
    const double lo = 20.0 * std::pow(1000.0, static_cast<double>(i) / 96.0);
    const double hi = 20.0 * std::pow(1000.0, static_cast<double>(i + 1) / 96.0);
    const auto first = static_cast<std::size_t>(std::ceil(lo / c));
    const auto last = std::min(static_cast<std::size_t>(std::floor(hi / c)), kTop);
    double value = 0.0;
    if (first <= last) {
      for (std::size_t k = first; k <= last; ++k) value = std::max(value, static_cast<double>(mags_[k]));
    } else {
      const double x = std::min(std::sqrt(lo * hi) / c, static_cast<double>(kTop));
      const auto a = static_cast<std::size_t>(std::floor(x));
      const std::size_t b = std::min(a + 1, kTop);
      const double t = x - static_cast<double>(a);
      value = mags_[a] + (mags_[b] - mags_[a]) * t;
    }
    const double db = std::clamp(20.0 * std::log10(std::max(value, 1e-9)), -120.0, 6.0);
    out[i] = round_to(db, 10.0);
  }
  return out;
}

std::vector<float> SlotScope::scope() {
  for (std::size_t i = 0; i < kRing; ++i) trace_[i] = ring_[(write_ + i) % kRing];
  std::size_t j = 3072;
  for (std::size_t k = 3072; k >= 2048; --k) {
    if (trace_[k - 1] < 0.0f && 0.0f <= trace_[k]) {
      j = k;
      break;
    }
  }
  std::vector<float> out(kPoints);
  for (std::size_t k = 0; k < kPoints; ++k) {
    float best = 0.0f;
    for (std::size_t m = 0; m < 4; ++m) {
      const float x = trace_[j + 4 * k + m];
      if (std::fabs(x) > std::fabs(best)) best = x;
    }
    out[k] = round_to(std::clamp(best, -2.0f, 2.0f), 1000.0);
  }
  return out;
}

}  // namespace dsp::scope
