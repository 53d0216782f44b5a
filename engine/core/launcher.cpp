/*
 * Packs launcher commands for the command ring, picks the clip a follow action leads to, and turns
 * the cells shared with the audio thread into a telemetry summary. LaunchShared starts with its
 * lanes empty and keeps both ends of the recording ring until they are taken. telemetry reads the
 * cells by track slot and uses launcher_name to turn clip slots into ids. follow_target keeps no
 * state and gets its random number from the caller, so equal input gives an equal choice.
 */
#include "engine/core/launcher.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace engine::launcher {

using nlohmann::json;

// Relaxed stores are enough here, as no other thread can hold the object while it is being built.
LaunchShared::LaunchShared() {
  for (auto& c : playing) c.store(0xFFFFFFFFu, std::memory_order_relaxed);
  for (auto& c : queued) c.store(0xFFFFFFFFu, std::memory_order_relaxed);
  for (auto& c : progress) c.store(0.0f, std::memory_order_relaxed);
  for (auto& c : overridden) c.store(false, std::memory_order_relaxed);
  for (auto& c : pass_start) c.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
  for (auto& c : queued_at) c.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
  for (auto& c : follow_at) c.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
  auto [tx, rx] = rt::ring<LaunchRecMsg>(kRing);
  producer_ = std::move(tx);
  consumer_ = std::move(rx);
}

// The exchange leaves nullopt behind, so a second call gets nothing and the ring keeps a single
// producer. The lock makes that hold for simultaneous callers too.
std::optional<rt::Producer<LaunchRecMsg>> LaunchShared::take_producer() {
  std::lock_guard lk(mu_);
  return std::exchange(producer_, std::nullopt);
}

std::optional<rt::Consumer<LaunchRecMsg>> LaunchShared::take_consumer() {
  std::lock_guard lk(mu_);
  return std::exchange(consumer_, std::nullopt);
}

LaunchWire to_wire(const LaunchCmd& cmd) {
  LaunchWire w;
  // The variant index is the wire code, so the order of LaunchCmd's alternatives must match
  // SubKind. ClipLaunch{7, true} becomes sub-kind 0, flag true, id 7; BackToArrangement sends only
  // its sub-kind, 3.
  w.sub_kind = static_cast<std::uint8_t>(cmd.index());
  if (const auto* c = std::get_if<ClipLaunch>(&cmd)) {
    w.id = c->slot;
    w.flag = c->release;
  } else if (const auto* s = std::get_if<SceneLaunch>(&cmd)) {
    w.id = s->slot;
  } else if (const auto* t = std::get_if<TrackStop>(&cmd)) {
    w.id = t->track_slot;
  } else if (const auto* r = std::get_if<LaunchRecording>(&cmd)) {
    w.flag = r->on;
  }
  return w;
}

bool starts_transport(const LaunchCmd& cmd) {
  if (const auto* c = std::get_if<ClipLaunch>(&cmd)) return !c->release;
  return std::holds_alternative<SceneLaunch>(cmd);
}

FollowChoice follow_target(std::span<const std::uint32_t> lane_clips, std::uint32_t current, FollowAction action,
                           std::uint64_t random) {
  const std::size_t n = lane_clips.size();
  // i == n stands for a current clip that is not in the lane. If a clip is listed twice, its first
  // place counts.
  std::size_t i = n;
  for (std::size_t k = 0; k < n; ++k)
    if (lane_clips[k] == current) {
      i = k;
      break;
    }
  const bool found = i < n;
  auto play = [&](std::size_t k) { return FollowChoice{FollowChoice::Play, lane_clips[k]}; };
  // These three need no lane list, so they are answered before the empty check; Again names the
  // current clip even if the lane does not list it.
  switch (action) {
    case FollowAction::None: return {};
    case FollowAction::Stop: return {FollowChoice::Stop, kNoClip};
    case FollowAction::Again: return {FollowChoice::Play, current};
    default: break;
  }
  // Guards the remainders by n and the indexing below.
  if (n == 0) return {};
  switch (action) {
    case FollowAction::Next: return play(found ? (i + 1) % n : 0);
    // Adding n before taking 1 off keeps the unsigned index from wrapping: in a lane of 3, index 0
    // goes to (0 + 3 - 1) % 3 = 2.
    case FollowAction::Previous: return play(found ? (i + n - 1) % n : n - 1);
    case FollowAction::First: return play(0);
    case FollowAction::Last: return play(n - 1);
    case FollowAction::Any: return play(static_cast<std::size_t>(random % n));
    case FollowAction::Other: {
      if (!found) return play(static_cast<std::size_t>(random % n));
      if (n == 1) return {};
      // Draws from one place fewer than the lane has, then steps over the current clip. With 4
      // clips and i = 1, draws 0, 1 and 2 become places 0, 2 and 3.
      auto r = static_cast<std::size_t>(random % (n - 1));
      if (r >= i) ++r;
      return play(r);
    }
    default: return {};
  }
}

std::optional<LauncherTel> telemetry(const LaunchShared& state, const LaunchNames& names) {
  if (!state.active.load(std::memory_order_acquire)) return std::nullopt;
  LauncherTel tel;
  for (const auto& [slot, track] : names.tracks) {
    // The shared arrays have kLanes cells, so tracks beyond them go unreported.
    if (slot >= LaunchShared::kLanes) continue;
    if (const std::string* clip = launcher_name(names.clips, state.playing[slot].load(std::memory_order_relaxed))) {
      tel.playing[track] = *clip;
      const float p = state.progress[slot].load(std::memory_order_relaxed);
      tel.progress[track] = std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
    }
    const std::uint32_t queued = state.queued[slot].load(std::memory_order_relaxed);
    // Tested before the name lookup because kStopQueued is a marker and not a clip slot. kNoClip
    // has no name, so an idle lane gets no entry.
    if (queued == kStopQueued) {
      tel.queued[track] = "stop";
    } else if (const std::string* clip = launcher_name(names.clips, queued)) {
      tel.queued[track] = *clip;
    }
    if (state.overridden[slot].load(std::memory_order_relaxed)) tel.overridden.push_back(track);
  }
  tel.recording = state.recording.load(std::memory_order_relaxed);
  return tel;
}

// The binary search needs `names` in ascending slot order. With slots 2, 5 and 9, asking for 6
// lands on 9 and gives null. The pointer refers into `names` and lasts only while that list is
// unchanged.
const std::string* launcher_name(const std::vector<std::pair<std::uint32_t, std::string>>& names,
                                 std::uint32_t slot) {
  auto it = std::lower_bound(names.begin(), names.end(), slot,
                             [](const auto& entry, std::uint32_t s) { return entry.first < s; });
  return it != names.end() && it->first == slot ? &it->second : nullptr;
}

}  // namespace engine::launcher
