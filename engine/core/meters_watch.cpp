/*
 * Turns clients' watch messages into live scopes of effect slots. on_message checks a message and
 * stores that client's keys, and wanted merges the clients' lists into at most four keys. update,
 * run per telemetry frame, matches the taps to those keys, copies new samples from the tap rings
 * into the scopes and returns their snapshots. Resets wait in resets_ until the next update.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/meters.h"

namespace engine::meters {

namespace {

struct WatchMsg {
  std::string t;
  std::vector<std::string> slots;
  std::vector<std::string> reset;
};

// A list of texts, or nothing for any other value.
std::optional<std::vector<std::string>> watch_texts(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    // A single entry of another type rejects the whole list, and with it the message.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Strict: an object with a text "t", optional lists of texts, and none of
// those keys twice. Other keys are ignored.
std::optional<WatchMsg> parse_watch_msg(std::string_view text) {
  using json = nlohmann::json;
  bool twice = false;
  std::vector<std::string> seen;
  // Repeated keys have to be caught during parsing, as the finished object holds just one value
  // per key. Depth 1 is the outermost object, so the same names deeper down do not count.
  auto note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (k == "t" || k == "slots" || k == "reset") {
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) twice = true;
        seen.push_back(k);
      }
    }
    return true;
  };
  // With exceptions turned off, malformed text comes back as a discarded value, tested below.
  const json j = json::parse(text.begin(), text.end(), note_keys, false);
  if (j.is_discarded() || twice || !j.is_object()) return std::nullopt;
  WatchMsg m;
  const auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  m.t = t->get<std::string>();
  for (auto [key, list] : {std::pair{"slots", &m.slots}, std::pair{"reset", &m.reset}}) {
    const auto it = j.find(key);
    // A missing list stays empty and is no error.
    if (it == j.end()) continue;
    auto texts = watch_texts(*it);
    if (!texts) return std::nullopt;
    *list = std::move(*texts);
  }
  return m;
}

}  // namespace

bool Watcher::on_message(const std::string& client, std::string_view text) {
  auto msg = parse_watch_msg(text);
  if (!msg || msg->t != "watch") return false;
  std::vector<std::string> keys;
  for (auto& k : msg->slots) {
    // Only accepted keys count towards the limit, so empty or overlong ones take no place.
    if (keys.size() == kMaxWatched) break;
    if (!k.empty() && k.size() <= kMaxKeyBytes) keys.push_back(std::move(k));
  }
  // Replaces the client's earlier list rather than adding to it, so a message without slots ends
  // its watches.
  clients_[client] = std::move(keys);
  for (std::size_t i = 0; i < msg->reset.size() && i < kMaxWatched; ++i) resets_.push_back(std::move(msg->reset[i]));
  return true;
}

void Watcher::drop_client(const std::string& client) { clients_.erase(client); }

std::vector<std::string> Watcher::wanted(const std::function<bool(const std::string&)>& exists) const {
  // Each client's existing keys in byte order, the clients in the order of theirs.
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& [client, keys] : clients_) {
    std::vector<std::string> mine;
    for (const std::string& k : keys)
      if (!exists || exists(k)) mine.push_back(k);
    std::sort(mine.begin(), mine.end());
    lists.emplace(client, std::move(mine));
  }
  std::vector<std::string> out;
  // Each turn takes one key from each client that still has one. If one client wants a, b, c, d
  // and the next wants x, the turns pick a and x, then b, then c, and x keeps its place.
  for (std::size_t turn = 0; out.size() < kMaxWatched; ++turn) {
    bool more = false;
    for (const auto& [client, mine] : lists) {
      if (turn >= mine.size()) continue;
      // Set even when the key is already chosen, so a duplicate does not end the turns early.
      more = true;
      if (out.size() < kMaxWatched && std::find(out.begin(), out.end(), mine[turn]) == out.end())
        out.push_back(mine[turn]);
    }
    if (!more) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::map<std::string, dsp::scope::ScopeData>> Watcher::update(
    MeterShared& meters, std::span<const std::pair<std::uint32_t, std::string>> effects, std::uint32_t sample_rate,
    bool reset_all, bool with_spectrum) {
  const std::uint32_t rate = std::clamp<std::uint32_t>(sample_rate, 8000, 384000);
  auto slot_of = [&](const std::string& key) -> std::optional<std::uint32_t> {
    for (const auto& [slot, k] : effects) {
      if (k == key) return slot;
    }
    return std::nullopt;
  };
  const std::vector<std::string> w = wanted([&](const std::string& key) { return slot_of(key).has_value(); });

  // Runs before new watches are added so that their taps are free again. A watch also goes when
  // its key now belongs to another slot or the rate changed; if still wanted, it comes back below
  // with a new scope.
  std::erase_if(watched_, [&](const Watched& e) {
    const bool keep = std::find(w.begin(), w.end(), e.key) != w.end() && slot_of(e.key) == e.slot &&
                      e.scope->sample_rate() == rate;
    if (!keep) meters.taps[e.tap].watched.store(0xFFFFFFFFu, std::memory_order_relaxed);
    return !keep;
  });

  for (const std::string& key : w) {
    if (std::any_of(watched_.begin(), watched_.end(), [&](const Watched& e) { return e.key == key; })) continue;
    const auto slot = slot_of(key);
    if (!slot) continue;
    // The search ends within the four taps: the watches kept all have keys in `w`, which holds at
    // most four, and this key is not among them, so at most three taps are in use.
    std::size_t tap = 0;
    while (std::any_of(watched_.begin(), watched_.end(), [&](const Watched& e) { return e.tap == tap; })) ++tap;
    Tap& t = meters.taps[tap];
    Watched e;
    // Starting at the current count skips what the ring still holds from an earlier watch.
    e.read = t.written.load(std::memory_order_acquire);
    t.watched.store(*slot, std::memory_order_relaxed);
    e.scope = std::make_unique<dsp::scope::SlotScope>(rate);
    e.key = key;
    e.tap = tap;
    e.slot = *slot;
    watched_.push_back(std::move(e));
  }

  // While this is false, MeterShared::tap returns before looking at the taps.
  meters.enabled.store(!watched_.empty(), std::memory_order_relaxed);
  if (watched_.empty()) {
    resets_.clear();
    return std::nullopt;
  }

  // Emptying the list makes each request act once. Clients watching the same key share its scope,
  // so a reset by one clears it for the others.
  const std::vector<std::string> resets = std::exchange(resets_, {});
  std::map<std::string, dsp::scope::ScopeData> out;
  for (Watched& e : watched_) {
    if (reset_all || std::find(resets.begin(), resets.end(), e.key) != resets.end()) {
      e.scope = std::make_unique<dsp::scope::SlotScope>(rate);
    }
    const Tap& t = meters.taps[e.tap];
    const std::uint64_t end = t.written.load(std::memory_order_acquire);
    // After a long gap only the newest samples are taken: with read = 1000 and end = 20000,
    // copying starts at 11808. The test against kMaxCopy keeps the unsigned subtraction from
    // wrapping early on. As the limit is half the ring, the writer has 8192 samples to go from
    // `end` before it overwrites the oldest one copied.
    const std::uint64_t start = std::max(e.read, end < kMaxCopy ? 0 : end - kMaxCopy);
    left_.clear();
    right_.clear();
    for (std::uint64_t k = start; k < end; ++k) {
      const std::size_t i = static_cast<std::size_t>(k & (Tap::kRing - 1));
      left_.push_back(t.left[i]);
      right_.push_back(t.right[i]);
    }
    // Moves to `end` even when samples were skipped, so those are not picked up later.
    e.read = end;
    e.scope->push(left_, right_);
    out.emplace(e.key, e.scope->snapshot(with_spectrum));
  }
  return out;
}

}  // namespace engine::meters
