/*
 * Carries meter data from the audio thread to its readers. tap copies an effect slot's output into
 * the rings watching it, and GrAccum sums up a render's gain reduction, with one step per block
 * and then finish.
 */
#include "engine/core/meters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>

namespace engine::meters {

void MeterShared::tap(std::uint32_t slot, const float* left, const float* right, std::size_t n) {
  if (n == 0 || !enabled.load(std::memory_order_relaxed)) return;
  for (Tap& t : taps) {
    if (t.watched.load(std::memory_order_relaxed) != slot) continue;
    const std::uint64_t c = t.written.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>((c + i) & (Tap::kRing - 1));
      t.left[k] = left ? left[i] : 0.0f;
      t.right[k] = right ? right[i] : 0.0f;
    }
    // Published after the samples, with release, so a reader that acquires the count also sees
    // them.
    t.written.store(c + n, std::memory_order_release);
  }
}

GrAccum::GrAccum(std::span<const std::pair<std::uint32_t, std::string>> slots) {
  entries_.reserve(slots.size());
  for (const auto& [slot, key] : slots) entries_.push_back({slot, key});
}

void GrAccum::step(MeterShared& meters) {
  for (Entry& e : entries_) {
    float v = 0.0f;
    if (e.slot < MeterShared::kSlots) {
      // Swapping in 0, the bits of 0.0f, keeps this block's reduction out of the next.
      v = std::bit_cast<float>(meters.gain_reduction[e.slot].exchange(0, std::memory_order_relaxed));
    }
    // One NaN or infinity would spoil the sum for the whole render.
    if (!std::isfinite(v)) v = 0.0f;
    e.sum += static_cast<double>(v);
    e.max = std::max(e.max, v);
    if (v > 1.0f) ++e.active;
  }
  ++blocks_;
}

std::vector<GrStat> GrAccum::finish() && {
  // At least 1, so finishing without a step does not divide by zero. A slot at 6 dB in one block
  // of four gets average 1.5, maximum 6 and active 0.25.
  const double n = static_cast<double>(std::max<std::uint32_t>(blocks_, 1));
  auto hundredths = [](double x) { return static_cast<float>(std::round(x * 100.0) / 100.0); };
  std::vector<GrStat> out;
  for (const Entry& e : entries_) {
    if (!(e.max > 0.0f)) continue;
    GrStat s;
    // A key without a slash is taken whole as the insert id.
    const auto cut = e.key.find('/');
    s.insertId = e.key.substr(0, cut);
    if (cut != std::string::npos) s.slotId = e.key.substr(cut + 1);
    s.avgDb = hundredths(e.sum / n);
    s.maxDb = hundredths(static_cast<double>(e.max));
    s.active = hundredths(static_cast<double>(e.active) / n);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const GrStat& a, const GrStat& b) {
    return std::tie(a.insertId, a.slotId) < std::tie(b.insertId, b.slotId);
  });
  return out;
}

}  // namespace engine::meters
