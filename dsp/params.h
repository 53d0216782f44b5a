#pragma once
// Fixed-size parameter store embedded by value in most stock devices. No heap
// memory, so set() is safe on the audio thread. Devices read value[i]
// directly and clear `dirty` after recomputing their coefficients.

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "dsp/device.h"

namespace dsp::params {

template <std::size_t N>
struct ParamBank {
  static_assert(N >= 1, "a bank holds at least one parameter");

  std::array<float, N> value{};
  std::array<float, N> min{};
  std::array<float, N> max{};
  std::array<float, N> step{};  // 0 = no snapping
  bool dirty = true;

  ParamBank() = default;

  // Slots take the first N specs; slots without a spec stay 0 with range
  // [0, 0]; specs beyond N are ignored.
  explicit ParamBank(std::span<const ParamSpec> specs) {
    for (std::size_t i = 0; i < N && i < specs.size(); ++i) {
      value[i] = specs[i].default_value;
      min[i] = specs[i].min;
      max[i] = specs[i].max;
      step[i] = specs[i].step ? *specs[i].step : 0.0f;
    }
  }

  // Stores a plain value: limited to the slot's range, snapped to its step
  // and limited again. Non-finite values and unknown indices are ignored; an
  // unchanged value leaves `dirty` alone.
  void set(std::size_t index, float v) {
    if (index >= N || !std::isfinite(v)) return;
    const float lo = min[index];
    const float hi = max[index];
    // Lower bound first, then upper: defined even for a broken range.
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    const float st = step[index];
    if (st > 0.0f) {
      v = lo + st * std::round((v - lo) / st);
      if (v < lo) v = lo;
      if (v > hi) v = hi;
    }
    if (v != value[index]) {
      value[index] = v;
      dirty = true;
    }
  }

  static constexpr std::size_t size() { return N; }
};

}  // namespace dsp::params
