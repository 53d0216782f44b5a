// The mixer graph: sends and sidechains without feedback, the processing
// order, solo, and the delay lines that bring every signal meeting at an
// insert's input into step.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/compile/compile.h"
#include "engine/core/program.h"
#include "engine/model/params.h"

namespace engine::compile {

namespace {

// The longest delay line the compiler builds for a send or an insert input.
constexpr std::uint64_t kMixerMaxDelay = 131072;

using MixerSucc = std::vector<std::vector<std::size_t>>;

float mixer_clamp(double v, double lo, double hi, double fallback) {
  return static_cast<float>(std::isnan(v) ? fallback : std::clamp(v, lo, hi));
}

std::optional<program::DelayLine> mixer_delay(std::uint64_t frames) {
  if (frames == 0) return std::nullopt;
  return program::DelayLine(static_cast<std::size_t>(frames));
}

// Every insert marked from `start` on, following `succ`.
void mixer_mark(const MixerSucc& succ, const std::vector<std::size_t>& start, std::vector<bool>& marked) {
  std::deque<std::size_t> queue(start.begin(), start.end());
  while (!queue.empty()) {
    std::size_t v = queue.front();
    queue.pop_front();
    for (std::size_t w : succ[v])
      if (!marked[w]) {
        marked[w] = true;
        queue.push_back(w);
      }
  }
}

}  // namespace

void Session::master_check(const model::Model& m) {
  if (!insert_slots.get(m.master_id)) warn_once("no-master", "Project has no master insert; output is silent");
}

void Session::mixer_pass(const model::Model& m, program::Batch& batch, program::Program& prog) {
  effect_keys(m, batch);

  // Insert index and master index.
  const std::vector<std::string> ids = m.ordered_insert_ids();
  const std::size_t n = ids.size();
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index.emplace(ids[i], i);
  std::optional<std::size_t> master;
  if (auto it = index.find(m.master_id); it != index.end()) master = it->second;
  std::vector<std::optional<std::uint32_t>> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = insert_slots.get(ids[i]);

  // Sends an automation clip drives exist even when the routes map lacks them.
  std::set<std::pair<std::string, std::string>> automated;
  for (const auto& [clip_id, clip] : m.clips) {
    if (clip.kind != "automation" || !clip.automation_id) continue;
    auto a = m.automations.find(*clip.automation_id);
    if (a == m.automations.end() || !a->second.target) continue;
    auto ref = params::parse_param_ref(*a->second.target);
    if (!ref) continue;
    if (const auto* route = std::get_if<params::InsertRoute>(&*ref)) automated.emplace(route->insert_id, route->dest_id);
  }

  // Send graph. Inserts and their candidates go in a fixed order, so the
  // send that would close a loop is always the one met last.
  MixerSucc sends(n);
  std::vector<std::vector<std::pair<std::size_t, float>>> send_list(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (s == master) continue;
    const model::Insert& ins = m.inserts.at(ids[s]);
    std::vector<std::pair<std::string, double>> candidates(ins.routes.begin(), ins.routes.end());
    for (const auto& [from, to] : automated)
      if (from == ids[s] && !ins.routes.contains(to)) candidates.emplace_back(to, 0.0);
    for (const auto& [target, level] : candidates) {
      auto t = index.find(target);
      if (t == index.end()) {
        warn_once(fmt::format("route-missing:{}:{}", ids[s], target),
                  fmt::format("Insert {} routes to missing insert {}; ignored", ids[s], target));
        continue;
      }
      if (t->second == s || reachable(sends, t->second, s)) {
        warn_once(fmt::format("cycle:{}:{}", ids[s], target),
                  fmt::format("Ignored route {} → {}: it would create a feedback loop", ids[s], target));
        continue;
      }
      sends[s].push_back(t->second);
      send_list[s].emplace_back(t->second, mixer_clamp(level, 0.0, 4.0, 0.0));
    }
  }

  // Sidechain edges join the sends in the order graph; a sidechain may not
  // close a loop through either.
  MixerSucc order_graph = sends;
  std::map<std::pair<std::size_t, std::string>, std::size_t> sidechains;
  for (std::size_t r = 0; r < n; ++r) {
    const model::Insert& ins = m.inserts.at(ids[r]);
    for (const auto& slot_id : effect_slot_ids(ins)) {
      const auto& from = ins.slots.at(slot_id).sidechain_from;
      if (!from) continue;
      auto q = index.find(*from);
      if (q == index.end()) continue;
      if (q->second == r || reachable(order_graph, r, q->second)) {
        warn_once(fmt::format("sc-cycle:{}:{}", ids[r], slot_id),
                  fmt::format("Ignored sidechain {} → {} ({}): it would create a feedback loop", *from, ids[r], slot_id));
        continue;
      }
      order_graph[q->second].push_back(r);
      sidechains[{r, slot_id}] = q->second;
    }
  }
  const std::vector<std::size_t> order = topo_order(order_graph);

  // Solo: what a soloed insert hears and where it goes stays audible; only
  // sends count, not sidechains.
  std::vector<bool> muted_by_solo(n, false);
  std::vector<std::size_t> soloed;
  for (std::size_t i = 0; i < n; ++i)
    if (m.inserts.at(ids[i]).solo) soloed.push_back(i);
  if (!soloed.empty()) {
    std::vector<bool> audible(n, false);
    for (std::size_t i : soloed) audible[i] = true;
    mixer_mark(sends, soloed, audible);
    MixerSucc reverse(n);
    for (std::size_t s = 0; s < n; ++s)
      for (std::size_t t : sends[s]) reverse[t].push_back(s);
    mixer_mark(reverse, soloed, audible);
    for (std::size_t i = 0; i < n; ++i) muted_by_solo[i] = !audible[i] && i != master;
  }

  // Effect chains, also of inserts without a slot: their devices keep their
  // effect slots.
  chains_.clear();
  std::vector<std::uint64_t> chain_latency(n, 0);
  std::vector<bool> may_sleep(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    auto source = [&](const std::string& slot_id) -> std::optional<std::uint32_t> {
      auto it = sidechains.find({i, slot_id});
      if (it == sidechains.end()) return std::nullopt;
      return slots[it->second];
    };
    EffectChain chain = effect_chain(ids[i], m.inserts.at(ids[i]), batch, source);
    chain_latency[i] = chain.latency;
    may_sleep[i] = chain.may_sleep;
    chains_.insert_or_assign(ids[i], std::move(chain));
  }

  // Channel-path latency: the channels feeding one insert are brought to the
  // latest of them.
  std::unordered_map<std::uint32_t, std::size_t> by_slot;
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i]) by_slot.emplace(*slots[i], i);
  std::vector<std::uint64_t> path_latency(n, 0);
  std::set<std::uint32_t> channel_fed;
  for (const auto& cp : prog.channels)
    if (auto it = by_slot.find(cp.insert); it != by_slot.end()) {
      path_latency[it->second] = std::max(path_latency[it->second], cp.latency);
      channel_fed.insert(cp.insert);
    }
  for (auto& cp : prog.channels) {
    auto it = by_slot.find(cp.insert);
    cp.delay = it == by_slot.end() ? std::nullopt : mixer_delay(path_latency[it->second] - cp.latency);
  }

  // Arrival latency: the latest any signal reaches an insert's input.
  std::vector<std::uint64_t> arrival = path_latency;
  for (std::size_t s : order)
    for (const auto& [t, level] : send_list[s]) arrival[t] = std::max(arrival[t], arrival[s] + chain_latency[s]);

  const auto half_second = static_cast<std::uint64_t>(std::max(static_cast<double>(build_sample_rate) * 0.5, 1.0));
  for (std::size_t i : order) {
    if (!slots[i]) continue;
    const model::Insert& ins = m.inserts.at(ids[i]);
    program::InsertProg ip;
    ip.fx = chains_.at(ids[i]).fx;
    const std::uint64_t ready = arrival[i] + chain_latency[i];
    std::uint64_t longest_send = 0;
    for (const auto& [t, level] : send_list[i]) {
      if (!slots[t]) continue;
      const std::uint64_t delay = ready >= arrival[t] ? 0 : std::min(arrival[t] - ready, kMixerMaxDelay);
      longest_send = std::max(longest_send, delay);
      program::RouteProg route;
      route.delay = mixer_delay(delay);
      route.target = *slots[t];
      route.gain = level;
      ip.routes.push_back(std::move(route));
    }
    if (arrival[i] > path_latency[i] && channel_fed.contains(*slots[i]))
      ip.input_delay = mixer_delay(std::min(arrival[i] - path_latency[i], kMixerMaxDelay));
    ip.input_latency = path_latency[i];
    ip.slot = *slots[i];
    ip.volume = mixer_clamp(ins.volume, 0.0, 4.0, 1.0);
    ip.pan = mixer_clamp(ins.pan, -1.0, 1.0, 0.0);
    ip.stereo_sep = mixer_clamp(ins.stereo_sep, -1.0, 1.0, 0.0);
    // An insert asleep holds whatever its effects and send delays still
    // carry, so it may only fall asleep once all of that has come out.
    if (i != master && may_sleep[i]) {
      const std::uint64_t in_flight = chain_latency[i] + longest_send;
      ip.sleep_frames = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::max(half_second, in_flight), std::numeric_limits<std::uint32_t>::max()));
    }
    ip.muted = ins.mute || muted_by_solo[i];
    ip.phase_invert = ins.phase_invert;
    ip.swap_lr = ins.swap_lr;
    ip.to_master = i == master;
    if (ip.to_master) prog.master = prog.inserts.size();
    prog.inserts.push_back(std::move(ip));
  }
}

}  // namespace engine::compile
