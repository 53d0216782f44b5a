/*
 * Keeps the wanted MIDI input ports open and feeds what arrives on them to a sink. One detached
 * thread owns the connections and compares the ports the service lists with the policy, at its
 * start, after every two seconds without a command, and on request. Callers reach it by a command
 * channel, and each request carries its own reply channel. The port list is the state both sides
 * share, behind its own mutex, and a notice goes out when a scan changes it.
 */
#include "engine/io/midi_manager.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/threads.h"

namespace engine::midi {

void to_json(nlohmann::json& j, const PortInfo& p) {
  j = nlohmann::json::object();
  j["enabled"] = p.enabled;
  // The key is left out when there is no error, not written as null.
  if (p.error) j["error"] = *p.error;
  j["id"] = p.id;
  j["name"] = p.name;
  j["open"] = p.open;
}

// Makes ids by order of appearance: {"A", "B", "A"} gives "A", "B", "A #2". An id therefore
// depends on the order of the list.
std::vector<std::string> dedupe_names(const std::vector<std::string>& names) {
  std::unordered_map<std::string, int> seen;
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (const auto& n : names) {
    const int k = ++seen[n];
    ids.push_back(k == 1 ? n : fmt::format("{} #{}", n, k));
  }
  return ids;
}

// The number is the place in the whole list, not a count of unnamed ports: {"", "X", ""} gives 1
// and 3. `unnamed` is parsed at run time and needs one placeholder.
std::vector<std::string> port_names(const std::vector<std::string>& raw, const char* unnamed) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    out.push_back(raw[i].empty() ? fmt::format(fmt::runtime(unnamed), i + 1) : raw[i]);
  return out;
}

std::vector<PortInfo> PortList::get() const {
  std::lock_guard lk(mu_);
  return list_;
}

// False means the list equals the last one published, which is how a scan that found nothing new
// avoids sending a notice.
bool PortList::publish(const std::vector<PortInfo>& list) {
  std::lock_guard lk(mu_);
  if (list == list_) return false;
  list_ = list;
  return true;
}

std::string port_error_text(midi_ports::PortError e, const char* create_what, const char* connect_what) {
  // JACK gives no program a port to itself: a refusal is the server's.
  constexpr const char* busy =
      "Couldn't open it ({}). The JACK server refused it: check that it is running and has room for more clients "
      "and ports.";
  switch (e) {
    case midi_ports::PortError::Unavailable: return "MIDI unavailable: MIDI support could not be initialized";
    case midi_ports::PortError::Disappeared: return "Device disappeared";
    case midi_ports::PortError::CreatePort: return fmt::format(fmt::runtime(busy), create_what);
    case midi_ports::PortError::Connect: return fmt::format(fmt::runtime(busy), connect_what);
  }
  return "Device disappeared";
}

// An explicit entry wins over the default either way, so a port set to false stays closed even
// when `by_default` is true.
bool MidiPolicy::wants(const std::string& id) const {
  const auto it = ports.find(id);
  return it != ports.end() ? it->second : by_default;
}

struct MidiManager::Cmd {
  struct SetPolicy {
    MidiPolicy policy;
    channel::Sender<InputList> reply;
  };
  struct Rescan {
    channel::Sender<InputList> reply;
  };
  struct Shutdown {};
  std::variant<SetPolicy, Rescan, Shutdown> what;
};

namespace {

struct MidiInState {
  std::shared_ptr<MidiSink> sink;
  MidiPolicy policy;
  std::map<std::string, std::unique_ptr<midi_ports::Input>> conns;
  // By id, the error of a refused open. While an entry is here scans don't try that port again; a
  // new policy, a rescan, or the port leaving the list removes it.
  std::map<std::string, std::string> failed;
  std::shared_ptr<PortList> inputs;
  channel::Sender<InputList> notify;
  std::shared_ptr<midi_ports::Layer> ports;

  InputList scan() {
    auto raw = ports->sources();
    if (!raw) std::fprintf(stderr, "[midi] MIDI unavailable: MIDI support could not be initialized\n");
    // No answer from the service counts as an empty list: every connection below is closed and an
    // empty list is published.
    const auto served = raw ? std::move(*raw) : std::vector<std::string>{};
    const auto names = port_names(served, "MIDI input {}");
    const auto ids = dedupe_names(names);
    std::set<std::string> wanted;
    for (const auto& id : ids)
      if (policy.wants(id)) wanted.insert(id);
    // A port that went away and came back between two scans is a new port:
    // its old connection is gone and it is opened again below.
    // What a port that closes holds down is let go once nothing more of it
    // can come.
    for (auto it = conns.begin(); it != conns.end();) {
      if (wanted.contains(it->first) && it->second->connected()) {
        ++it;
        continue;
      }
      // A copy, since the erase destroys the key it comes from.
      const std::string id = it->first;
      it = conns.erase(it);
      sink->release_port(id, now_ns());
    }

    InputList list;
    std::map<std::string, std::size_t> ranks;  // ports listed so far under each name
    for (std::size_t p = 0; p < ids.size(); ++p) {
      const auto& id = ids[p];
      // Counted by the service's own name, which is what the open goes by, not by the id: served
      // {"A", "B", "A"} gives ranks 0, 0, 1.
      const std::size_t rank = ranks[served[p]]++;
      const bool want = wanted.contains(id);
      std::optional<std::string> error;
      if (want && !conns.contains(id) && !failed.contains(id)) error = open(served[p], rank, id);
      MidiInputInfo info{id, names[p], want, conns.contains(id), std::nullopt};
      if (want && !info.open) {
        if (auto f = failed.find(id); f != failed.end()) info.error = f->second;
        else info.error = error;
      }
      list.push_back(std::move(info));
    }
    // A port that left the list loses its remembered failure, so it is tried afresh when it
    // returns.
    const std::set<std::string> listed(ids.begin(), ids.end());
    std::erase_if(failed, [&](const auto& kv) { return !listed.contains(kv.first); });
    if (inputs->publish(list)) notify.send(list);
    return list;
  }

  // The error of a failed attempt. A port that went away meanwhile is no
  // failure of the port to remember, nor is a client the service would not
  // open just now (a busy server can refuse one, and a source that goes and
  // comes back between two scans would keep that reason): the next scan
  // tries again.
  std::optional<std::string> open(const std::string& name, std::size_t rank, const std::string& id) {
    // Both callbacks share this one string, so a message costs no copy of the id and the id lives
    // as long as either callback.
    auto port = std::make_shared<const std::string>(id);
    auto opened = ports->open_source(name, rank, [sink = sink, port](std::span<const std::uint8_t> bytes,
                                                                   std::optional<std::uint64_t> at) {
      // Every message keeps the time of its event in the service's stream:
      // the follower sees the sender's own spacing, and a played note its
      // place within the period.
      const auto t = at ? *at : now_ns();
      std::uint8_t running = 0;
      sink->feed_at(t, port, bytes, running);
    }, [sink = sink, port] { sink->release_port(*port, now_ns()); });
    if (auto* e = std::get_if<midi_ports::PortError>(&opened)) {
      auto text = port_error_text(*e, "error creating MIDI input port", "error connecting MIDI input port");
      if (*e != midi_ports::PortError::Disappeared && *e != midi_ports::PortError::Unavailable) failed[id] = text;
      return text;
    }
    conns[id] = std::move(std::get<std::unique_ptr<midi_ports::Input>>(opened));
    return std::nullopt;
  }
};

void midi_in_thread(MidiInState st, channel::Receiver<MidiManager::Cmd> commands) {
  st.scan();
  for (;;) {
    // Default-built, this holds an empty SetPolicy, so its content counts only once a timeout and
    // a closed channel are ruled out.
    MidiManager::Cmd cmd;
    // The deadline starts anew after each command, which has just scanned anyway.
    const auto got = commands.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(2), cmd);
    if (got == channel::RecvStatus::Timeout) {
      st.scan();
      continue;
    }
    if (got == channel::RecvStatus::Closed || std::holds_alternative<MidiManager::Cmd::Shutdown>(cmd.what)) break;
    if (auto* set = std::get_if<MidiManager::Cmd::SetPolicy>(&cmd.what)) {
      st.policy = std::move(set->policy);
      // Cleared before the scan, so that ports refused earlier get another try under the new
      // policy.
      st.failed.clear();
      set->reply.send(st.scan());
    } else if (auto* again = std::get_if<MidiManager::Cmd::Rescan>(&cmd.what)) {
      st.failed.clear();
      again->reply.send(st.scan());
    }
  }
  // Members are destroyed last to first, so without this `ports` would drop its hold on the layer
  // before the connections close.
  st.conns.clear();
}

}  // namespace

MidiManager MidiManager::start(std::shared_ptr<MidiSink> sink, channel::Sender<InputList> notify) {
  return start_with(std::move(sink), std::move(notify), midi_ports::jack_layer());
}

// Returns without waiting for the first scan, so the shared list may still be empty. That scan
// uses a default-built policy.
MidiManager MidiManager::start_with(std::shared_ptr<MidiSink> sink, channel::Sender<InputList> notify,
                                    std::shared_ptr<midi_ports::Layer> ports) {
  MidiManager m;
  auto [tx, rx] = channel::unbounded<Cmd>();
  m.commands_ = std::move(tx);
  m.inputs_ = std::make_shared<PortList>();
  MidiInState st{std::move(sink), MidiPolicy{}, {}, {}, m.inputs_, std::move(notify), std::move(ports)};
  // The state holds unique_ptrs and can't be copied; behind a shared_ptr it doesn't keep the
  // closure from being copied. The body moves both state and receiver out, so it can run only
  // once.
  auto body = [st = std::make_shared<MidiInState>(std::move(st)), rx = std::move(rx)]() mutable {
    midi_in_thread(std::move(*st), std::move(rx));
  };
  threads::spawn_detached("midi", std::move(body));
  return m;
}

namespace {

// A timeout takes nothing back: the command has been handed over, and the thread may still carry
// it out after the caller got the error.
dsp::Result<InputList> midi_in_ask(channel::Sender<MidiManager::Cmd>& commands, MidiManager::Cmd cmd,
                                   channel::Receiver<InputList>& reply, const char* timeout) {
  if (!commands.send(std::move(cmd))) return dsp::Error{"MIDI thread is gone"};
  InputList list;
  if (reply.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), list) != channel::RecvStatus::Item)
    return dsp::Error{timeout};
  return list;
}

}  // namespace

dsp::Result<InputList> MidiManager::set_policy(MidiPolicy policy) {
  auto [tx, rx] = channel::unbounded<InputList>();
  return midi_in_ask(commands_, Cmd{Cmd::SetPolicy{std::move(policy), std::move(tx)}}, rx,
                     "Timed out opening MIDI inputs");
}

dsp::Result<InputList> MidiManager::rescan() {
  auto [tx, rx] = channel::unbounded<InputList>();
  return midi_in_ask(commands_, Cmd{Cmd::Rescan{std::move(tx)}}, rx, "Timed out scanning MIDI inputs");
}

// Doesn't wait: the thread may still be scanning or closing its connections when this returns.
void MidiManager::shutdown() { commands_.send(Cmd{Cmd::Shutdown{}}); }

}  // namespace engine::midi
