#pragma once
// Meter state: what the audio thread leaves for the meters (gain reduction
// per effect slot and the sample taps of watched effect slots), and the meter
// records that leave the engine.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dsp/scope.h"
#include "engine/protocol/protocol.h"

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

// One watched effect slot on the telemetry side.
struct Watched {
  std::unique_ptr<dsp::scope::SlotScope> scope;
  std::string key;        // "insertId/slotId"
  std::size_t tap = 0;    // index into MeterShared::taps
  std::uint64_t read = 0;  // tap samples consumed so far
  std::uint32_t slot = 0;
};

// The telemetry clients' watches of effect slots: at most four slots across
// all clients, each fed from a tap into its own scope. Frame thread only.
class Watcher {
 public:
  static constexpr std::size_t kMaxWatched = 4;
  static constexpr std::size_t kMaxKeyBytes = 200;
  static constexpr std::uint64_t kMaxCopy = 8192;  // newest samples taken per frame

  // A client's {"t":"watch","slots":[…],"reset":[…]}; false (and nothing
  // changed) for anything else.
  bool on_message(const std::string& client, std::string_view text);
  void drop_client(const std::string& client);
  // The slots to watch, at most four: the keys of slots that exist
  // (`exists`; every key when empty), each client's in byte order, taken
  // from the clients in turn, so that no client's watches of missing or
  // many slots crowd out another's.
  std::vector<std::string> wanted(const std::function<bool(const std::string&)>& exists = {}) const;
  // Assigns taps to the wanted slots, feeds their scopes and reads them out;
  // nothing when no slot is watched. `effects` are the (slot, key) pairs of
  // the current names.
  std::optional<std::map<std::string, dsp::scope::ScopeData>> update(
      MeterShared& meters, std::span<const std::pair<std::uint32_t, std::string>> effects, std::uint32_t sample_rate,
      bool reset_all, bool with_spectrum);

  const std::vector<Watched>& watched() const { return watched_; }

 private:
  std::vector<std::string> resets_;
  std::vector<Watched> watched_;
  std::vector<float> left_, right_;
  std::unordered_map<std::string, std::vector<std::string>> clients_;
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
