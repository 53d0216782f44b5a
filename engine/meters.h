#pragma once
// Meter state: what the audio thread leaves for the meters (gain reduction
// per effect slot and the sample taps of watched effect slots), and the meter
// records that leave the engine.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace engine::meters {

// Copies the output of one watched effect slot into a pair of rings.
struct Tap {
  static constexpr std::size_t kRing = 16384;

  std::vector<float> left = std::vector<float>(kRing, 0.0f);
  std::vector<float> right = std::vector<float>(kRing, 0.0f);
  std::atomic<std::uint64_t> written{0};  // samples ever written; sample k sits at k & (kRing - 1)
  std::atomic<std::uint32_t> watched{0xFFFFFFFFu};
};

// Written by the audio thread, read by telemetry and the offline renderer.
struct MeterShared {
  static constexpr std::size_t kSlots = 4096;

  // Gain reduction in dB per effect slot, as float bits; readers swap in 0.
  std::array<std::atomic<std::uint32_t>, kSlots> gain_reduction{};
  std::array<Tap, 4> taps;
  std::atomic<bool> enabled{false};  // some slot is watched

  // Copies n frames of an effect slot's output into every tap watching it;
  // null audio stands for silence. Audio thread only.
  void tap(std::uint32_t slot, const float* left, const float* right, std::size_t n);
};

// Gain-reduction statistics of one effect slot over a render.
struct GrStat {
  std::string insertId;
  std::string slotId;
  float avgDb = 0.0f;
  float maxDb = 0.0f;
  float active = 0.0f;
};

// Gain-reduction statistics of a render, gathered block by block from the
// render's own cells. Render thread only.
class GrAccum {
 public:
  // One zeroed entry per (effect slot, "insertId/slotId" key), in that order.
  explicit GrAccum(std::span<const std::pair<std::uint32_t, std::string>> slots);

  // After each rendered block: takes each entry's cell (the block's largest
  // reduction) and counts the block.
  void step(MeterShared& meters);
  // One line per slot that reduced gain at all, sorted by insert id, then
  // slot id.
  std::vector<GrStat> finish() &&;

 private:
  struct Entry {
    std::uint32_t slot = 0;
    std::string key;
    double sum = 0.0;
    float max = 0.0f;
    std::uint32_t active = 0;
  };
  std::vector<Entry> entries_;
  std::uint32_t blocks_ = 0;
};

}  // namespace engine::meters
