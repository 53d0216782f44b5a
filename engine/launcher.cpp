/*
 * Sets up the launcher's shared cells and recording ring, and chooses which clip of a lane follows
 * the current one. The ring's two ends wait in LaunchShared until each is taken once. The
 * controller keeps its sink but issues no commands.
 */
#include "engine/launcher.h"

namespace engine::launcher {

// The ring's ends are stored as optionals so that each can be moved out later.
LaunchShared::LaunchShared() {
  for (auto& c : playing) c.store(0xFFFFFFFFu, std::memory_order_relaxed);
  for (auto& c : queued) c.store(0xFFFFFFFFu, std::memory_order_relaxed);
  for (auto& c : progress) c.store(0.0f, std::memory_order_relaxed);
  for (auto& c : overridden) c.store(false, std::memory_order_relaxed);
  auto [tx, rx] = rt::ring<LaunchRecMsg>(kRing);
  producer_ = std::move(tx);
  consumer_ = std::move(rx);
}

// The exchange under the lock leaves the optional empty, so only the first caller gets the end and
// later ones get nothing.
std::optional<rt::Producer<LaunchRecMsg>> LaunchShared::take_producer() {
  std::lock_guard lk(mu_);
  return std::exchange(producer_, std::nullopt);
}

std::optional<rt::Consumer<LaunchRecMsg>> LaunchShared::take_consumer() {
  std::lock_guard lk(mu_);
  return std::exchange(consumer_, std::nullopt);
}

FollowChoice follow_target(std::span<const std::uint32_t> lane_clips, std::uint32_t current, FollowAction action,
                           std::uint64_t random) {
  // The index i stays at n when the current clip is not in the lane; of duplicates the first
  // counts.
  const std::size_t n = lane_clips.size();
  std::size_t i = n;
  for (std::size_t k = 0; k < n; ++k)
    if (lane_clips[k] == current) {
      i = k;
      break;
    }
  const bool found = i < n;
  auto play = [&](std::size_t k) { return FollowChoice{FollowChoice::Play, lane_clips[k]}; };
  // These actions do not index the lane, so they also work when it is empty. Again replays the
  // current clip even if the lane lacks it.
  switch (action) {
    case FollowAction::None: return {};
    case FollowAction::Stop: return {FollowChoice::Stop, kNoClip};
    case FollowAction::Again: return {FollowChoice::Play, current};
    default: break;
  }
  // Past this point n is at least 1, which the modulo and the indexing need.
  if (n == 0) return {};
  switch (action) {
    case FollowAction::Next: return play(found ? (i + 1) % n : 0);
    // Adding n first avoids unsigned wrap: with n = 4 and i = 0 the result is 3.
    case FollowAction::Previous: return play(found ? (i + n - 1) % n : n - 1);
    case FollowAction::First: return play(0);
    case FollowAction::Last: return play(n - 1);
    case FollowAction::Any: return play(static_cast<std::size_t>(random % n));
    case FollowAction::Other: {
      if (!found) return play(static_cast<std::size_t>(random % n));
      // A lone clip has no other, and n - 1 would be a zero divisor.
      if (n == 1) return {};
      auto r = static_cast<std::size_t>(random % (n - 1));
      // Steps over the current clip: with n = 4 and i = 1, draws 0, 1, 2 map to 0, 2, 3.
      if (r >= i) ++r;
      return play(r);
    }
    default: return {};
  }
}

// The clip launcher is not part of this build yet: no grid presses arrive and
// its commands are answered as unknown.
std::unique_ptr<LauncherCtl> LauncherCtl::create(const std::shared_ptr<core::Shared>&,
                                                 std::shared_ptr<midi::MidiSink> sink) {
  auto c = std::make_unique<LauncherCtl>();
  c->sink_ = std::move(sink);
  return c;
}

std::vector<LaunchCmd> LauncherCtl::tick(compile::Session&, protocol::Out&) { return {}; }

CommandResult LauncherCtl::command(std::string_view, const nlohmann::json&, compile::Session&) {
  return {Outcome::not_handled(), {}};
}

// The launcher's summary arrives with launch clips; until then frames carry
// no "launcher" key, as for a project without launch clips.
std::optional<LauncherTel> telemetry(const LaunchShared&, const LaunchNames&) { return std::nullopt; }

}  // namespace engine::launcher
