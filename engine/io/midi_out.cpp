#include "engine/io/midi_out.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <sys/prctl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/threads.h"

namespace engine::midi_out {

std::optional<std::string> PortOut::send(std::span<const std::uint8_t> bytes) {
  if (!port_->send(bytes)) return "error sending MIDI message to port";
  return std::nullopt;
}

std::optional<std::string> PortOut::send_at(std::span<const std::uint8_t> bytes, std::uint64_t due_ns) {
  if (!port_->send_at(bytes, due_ns)) return "error sending MIDI message to port";
  return std::nullopt;
}

ListFn list_with(std::shared_ptr<midi_ports::Layer> ports) {
  return [ports]() -> dsp::Result<PortNames> {
    auto raw = ports->destinations();
    if (!raw) return dsp::Error{"MIDI unavailable: MIDI support could not be initialized"};
    const auto names = midi::port_names(*raw, "MIDI output {}");
    PortNames out;
    for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], (*raw)[i]);
    return out;
  };
}

OpenFn open_with(std::shared_ptr<midi_ports::Layer> ports) {
  return [ports](const std::string& listed, std::size_t rank, const std::string&) -> OpenResult {
    auto opened = ports->open_destination(listed, rank);
    if (auto* e = std::get_if<midi_ports::PortError>(&opened))
      return OpenResult::fail(
          {midi::port_error_text(*e, "error creating MIDI output port", "error creating MIDI output port"),
           *e == midi_ports::PortError::Disappeared || *e == midi_ports::PortError::Unavailable});
    return std::unique_ptr<OutPort>(
        std::make_unique<PortOut>(std::move(std::get<std::unique_ptr<midi_ports::Output>>(opened))));
  };
}

namespace {
const std::shared_ptr<midi_ports::Layer>& midi_out_machine() {
  static const auto layer = midi_ports::jack_layer();
  return layer;
}
}  // namespace

dsp::Result<PortNames> list_ports() { return list_with(midi_out_machine())(); }

OpenResult open_port(const std::string& listed, std::size_t rank, const std::string& id) {
  return open_with(midi_out_machine())(listed, rank, id);
}

std::optional<std::string> valid_message(std::span<const std::uint8_t> b) {
  if (b.empty()) return "an empty MIDI message";
  const auto s = b[0];
  if (s < 0x80) return fmt::format("MIDI message starts with a data byte ({})", s);
  const auto data_ok = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t x) { return x < 0x80; });
  };
  if (s == 0xF0) {
    if (b.size() < 3 || b.back() != 0xF7 || !data_ok(1, b.size() - 1)) return "SysEx must be F0, data bytes 0..127, F7";
    if (b.size() > 1024) return "SysEx longer than 1024 bytes";
    return std::nullopt;
  }
  std::size_t len = 1;
  switch (s >> 4) {
    case 0x8: case 0x9: case 0xA: case 0xB: case 0xE: len = 3; break;
    case 0xC: case 0xD: len = 2; break;
    default: len = s == 0xF1 || s == 0xF3 ? 2 : s == 0xF2 ? 3 : 1;
  }
  if (b.size() == len && data_ok(1, b.size())) return std::nullopt;
  return fmt::format("malformed MIDI message [{}]", fmt::join(b, ", "));
}

SenderClock SenderClock::real() {
  return {[] { return midi::now_ns(); },
          [](std::uint64_t ns, const clock::Wake* wake, std::uint32_t seen) {
            if (wake) wake->wait(seen, ns);
            else std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
          }};
}

std::uint64_t Waiter::window() const {
  return static_cast<std::uint64_t>(std::clamp(estimate_ns + 150'000.0, 200'000.0, 3'000'000.0));
}

bool Waiter::sleep_toward(std::uint64_t target, std::uint64_t longest, const SenderClock& clk,
                          const clock::Wake* wake, std::uint32_t seen) {
  const auto now = clk.now();
  const auto win = window();
  if (now + win >= target) return true;
  const auto want = std::min(longest, target - (now + win));
  clk.sleep(want, wake, seen);
  const auto slept = clk.now() - now;
  if (slept >= want) learn(want, slept);
  return false;
}

void Waiter::learn(std::uint64_t asked, std::uint64_t slept) {
  const double over = slept > asked ? static_cast<double>(slept - asked) : 0.0;
  // A sleep of n ms narrows the window as n sleeps of 1 ms would, so that it
  // narrows at the same pace whether the sender sleeps in steps or at once.
  const double keep = std::pow(0.995, std::max(1.0, static_cast<double>(asked) / 1e6));
  estimate_ns = over > estimate_ns ? over : estimate_ns * keep + over * (1.0 - keep);
}

struct MidiOutManager::OpenPorts {
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::unique_ptr<OutPort>>> list;

  bool holds(const std::string& id) const {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == id; });
  }
  bool holds_connected(const std::string& id) const {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == id && p.second->connected(); });
  }
};

struct MidiOutManager::MgrCmd {
  struct SetEnabled {
    std::vector<std::string> ids;
    channel::Sender<OutputList> reply;
  };
  struct Rescan {
    channel::Sender<OutputList> reply;
  };
  struct SetAtClose {
    std::string id;
    std::vector<Message> messages;
  };
  struct Shutdown {};
  std::variant<SetEnabled, Rescan, SetAtClose, Shutdown> what;
};

struct MidiOutManager::SendCmd {
  struct Send {
    std::string id;
    std::vector<Message> messages;
    std::function<void(std::size_t)> gone_out;  // told how many went out, when set
  };
  struct SetClock {
    std::vector<std::string> ports;
    std::int64_t offset_ns = 0;
  };
  struct Shutdown {};
  std::variant<Send, SetClock, Shutdown> what;
};

namespace {

using OpenPorts = MidiOutManager::OpenPorts;
using MgrCmd = MidiOutManager::MgrCmd;
using SendCmd = MidiOutManager::SendCmd;

struct MidiOutState {
  channel::Sender<OutputList> notify;
  ListFn list_fn;
  OpenFn open_fn;
  std::set<std::string> enabled;
  std::shared_ptr<OpenPorts> open;
  std::map<std::string, std::string> failed;
  std::map<std::string, std::vector<Message>> at_close;
  std::shared_ptr<midi::PortList> outputs;

  void close_unwanted(const std::set<std::string>& ids) {
    std::vector<std::unique_ptr<OutPort>> closing;
    bool sent_at_close = false;
    {
      std::lock_guard lk(open->mu);
      std::erase_if(open->list, [&](auto& p) {
        const bool wanted = enabled.contains(p.first) && ids.contains(p.first);
        if (wanted && p.second->connected()) return false;
        // A destination that went away and came back between two scans is a
        // new port: the old connection is gone and the scan opens it again.
        // Its at-close messages would go nowhere now; they stay for the
        // port that replaces it, which the application sees no change of.
        if (auto it = at_close.find(p.first); !wanted && it != at_close.end()) {
          for (const auto& m : it->second) sent_at_close |= !p.second->send(m).has_value();
          at_close.erase(it);
        }
        closing.push_back(std::move(p.second));
        return true;
      });
    }
    // A port's messages leave in its next process cycles: closing it at once
    // can cut the at-close messages just queued (a held note would hang).
    if (sent_at_close) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closing.clear();
  }

  OutputList scan() {
    auto listed = list_fn();
    if (!listed.ok()) std::fprintf(stderr, "[midi-out] %s\n", listed.error().c_str());
    const PortNames ports = listed.ok() ? *listed : PortNames{};
    std::vector<std::string> names;
    for (const auto& p : ports) names.push_back(p.first);
    const auto ids = midi::dedupe_names(names);
    const std::set<std::string> id_set(ids.begin(), ids.end());
    close_unwanted(id_set);

    OutputList list;
    std::map<std::string, std::size_t> ranks;  // ports listed so far under each name
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& id = ids[i];
      const auto& listed = ports[i].second;
      const std::size_t rank = ranks[listed]++;
      const bool want = enabled.contains(id);
      bool is_open;
      {
        std::lock_guard lk(open->mu);
        is_open = open->holds(id);
      }
      std::optional<std::string> error;
      if (want && !is_open && !failed.contains(id)) {
        auto port = open_fn(listed, rank, id);
        if (port.ok()) {
          std::lock_guard lk(open->mu);
          open->list.emplace_back(id, std::move(*port));
          is_open = true;
        } else if (port.error().for_now) {
          error = port.error().message;
        } else {
          failed[id] = port.error().message;
        }
      }
      MidiOutputInfo info{id, ports[i].first, want, is_open, std::nullopt};
      if (want && !is_open) {
        if (auto f = failed.find(id); f != failed.end()) info.error = f->second;
        else info.error = error;
      }
      list.push_back(std::move(info));
    }
    std::erase_if(failed, [&](const auto& kv) { return !id_set.contains(kv.first); });
    if (outputs->publish(list)) notify.send(list);
    return list;
  }
};

void midi_out_thread(MidiOutState st, channel::Receiver<MgrCmd> commands) {
  st.scan();
  for (;;) {
    MgrCmd cmd;
    const auto got = commands.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(2), cmd);
    if (got == channel::RecvStatus::Timeout) {
      st.scan();
      continue;
    }
    if (got == channel::RecvStatus::Closed || std::holds_alternative<MgrCmd::Shutdown>(cmd.what)) break;
    if (auto* set = std::get_if<MgrCmd::SetEnabled>(&cmd.what)) {
      st.enabled = std::set<std::string>(set->ids.begin(), set->ids.end());
      st.failed.clear();
      set->reply.send(st.scan());
    } else if (auto* again = std::get_if<MgrCmd::Rescan>(&cmd.what)) {
      st.failed.clear();
      again->reply.send(st.scan());
    } else if (auto* ac = std::get_if<MgrCmd::SetAtClose>(&cmd.what)) {
      if (ac->messages.empty()) st.at_close.erase(ac->id);
      else st.at_close[ac->id] = std::move(ac->messages);
    }
  }
  st.enabled.clear();
  st.close_unwanted({});
}

// The "midi-clock" thread's state.
struct MidiSender {
  std::vector<std::string> clock_ports;
  std::shared_ptr<OpenPorts> open;
  std::shared_ptr<clock::ClockShared> clock;
  std::map<std::string, std::uint64_t> errors;
  std::optional<rt::Consumer<clock::ClockEv>> ring;
  std::optional<clock::ClockEv> head;  // the ring's first element, taken out to look at it
  std::int64_t offset_ns = 0;
  Waiter waiter;
  std::uint64_t window_max_ns = 0;
  std::uint64_t window_start_ns = 0;
  std::shared_ptr<TimingList> timing;
  SenderClock clk;

  const clock::ClockEv* front() {
    if (!head && ring) {
      clock::ClockEv ev;
      if (ring->try_pop(ev)) head = ev;
    }
    return head ? &*head : nullptr;
  }
  std::uint64_t due_of(const clock::ClockEv& ev) const {
    const auto d = ev.time + offset_ns;
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
  }

  // `due`: when the message is to leave (0: at once). False when the port
  // did not take it.
  bool write(const std::string& id, std::span<const std::uint8_t> bytes, std::uint64_t due = 0) {
    std::optional<std::string> err;
    {
      std::lock_guard lk(open->mu);
      auto it = std::find_if(open->list.begin(), open->list.end(), [&](const auto& p) { return p.first == id; });
      err = it == open->list.end() ? std::optional<std::string>("not open")
            : due != 0             ? it->second->send_at(bytes, due)
                                   : it->second->send(bytes);
    }
    if (!err) return true;
    const auto n = ++errors[id];
    if (n == 1 || n % 1000 == 0) std::fprintf(stderr, "[midi-out] %s: %s\n", id.c_str(), err->c_str());
    return false;
  }

  // The port's passing of its messages; nothing once it is gone.
  std::optional<midi_ports::Passing> passing_of(const std::string& id) const {
    std::lock_guard lk(open->mu);
    auto it = std::find_if(open->list.begin(), open->list.end(), [&](const auto& p) { return p.first == id; });
    if (it == open->list.end()) return std::nullopt;
    return it->second->passing();
  }

  // How early the clock ports take a message that they place at its due
  // time themselves: the least of their leads, 0 when one sends at once.
  std::uint64_t clock_lead() const {
    std::lock_guard lk(open->mu);
    std::optional<std::uint64_t> lead;
    for (const auto& id : clock_ports)
      for (const auto& p : open->list)
        if (p.first == id) lead = std::min(lead.value_or(~std::uint64_t{0}), p.second->lead_ns());
    return lead.value_or(0);
  }

  // When the first queued message is to be handed to the ports.
  std::uint64_t ready_of(const clock::ClockEv& ev, std::uint64_t lead) const {
    const auto due = due_of(ev);
    return due > lead ? due - lead : 0;
  }

  void service() {
    while (const auto* ev = front()) {
      const auto due = due_of(*ev);
      const auto lead = clock_lead();
      auto now = clk.now();
      // Ports that place a message at its due frame take it early, and no
      // spin is needed; others get it at its due time.
      if (lead > 0 ? now + lead < due : now + waiter.window() < due) return;
      while (lead == 0 && now < due) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        now = clk.now();
      }
      const auto msg = *head;
      head.reset();
      if (clock_ports.empty()) continue;
      const std::uint8_t bytes[3] = {msg.status, msg.data1, msg.data2};
      const auto len = std::clamp<std::size_t>(msg.length, 1, 3);
      const auto sent = clk.now();
      for (const auto& id : clock_ports)
        write(id, std::span<const std::uint8_t>(bytes, len), lead > 0 ? std::max<std::uint64_t>(due, 1) : 0);
      // A message handed early leaves at its due time.
      const auto late = sent > due ? sent - due : lead > 0 ? 0 : due - sent;
      if (sent > due + 1'000'000) clock->late.fetch_add(1, std::memory_order_relaxed);
      clock->sent.fetch_add(1, std::memory_order_relaxed);
      if ((sent > window_start_ns ? sent - window_start_ns : 0) > 2'000'000'000) {
        clock->max_late_ns.store(window_max_ns / 1000, std::memory_order_relaxed);
        window_max_ns = 0;
        window_start_ns = sent;
      }
      window_max_ns = std::max(window_max_ns, late);
      if (timing) {
        std::lock_guard lk(timing->mu);
        timing->entries.emplace_back(due, sent);
      }
    }
  }

  // Waits, servicing the clock, until the port has room for a message of
  // `size` bytes: a long batch goes out over as many cycles as the port
  // needs. False when the port is gone or has taken nothing for a while.
  bool await_room(const std::string& id, std::size_t size) {
    constexpr std::uint64_t kStall = 2'000'000'000;
    constexpr std::uint64_t kStep = 500'000;
    const auto since = clk.now();
    for (;;) {
      {
        std::lock_guard lk(open->mu);
        auto it = std::find_if(open->list.begin(), open->list.end(), [&](const auto& p) { return p.first == id; });
        if (it == open->list.end() || !it->second->connected()) return false;
        if (it->second->has_room(size)) return true;
      }
      if (clk.now() - since > kStall) return false;
      service();
      clk.sleep(kStep, nullptr, 0);
    }
  }

  // Waits, servicing the clock, until a cycle has taken the port's messages
  // up to number `last`. Once the port takes nothing for a while, or goes,
  // what is left is withdrawn. Answers how many of `numbers` went out.
  std::size_t await_passed(const std::string& id, const std::vector<std::uint64_t>& numbers, std::uint64_t lost_before) {
    constexpr std::uint64_t kStall = 2'000'000'000;
    constexpr std::uint64_t kStep = 500'000;
    const std::uint64_t last = numbers.back();
    std::uint64_t settled = 0;
    auto since = clk.now();
    for (;;) {
      const auto now = passing_of(id);
      if (!now) return 0;  // closed with its messages
      if (now->settled >= last)
        return numbers.size() - std::min(numbers.size(), static_cast<std::size_t>(now->lost - lost_before));
      if (now->settled != settled) {
        settled = now->settled;
        since = clk.now();
      }
      if (clk.now() - since > kStall) break;
      service();
      clk.sleep(kStep, nullptr, 0);
    }
    std::uint64_t taken = 0, lost = lost_before;
    {
      std::lock_guard lk(open->mu);
      auto it = std::find_if(open->list.begin(), open->list.end(), [&](const auto& p) { return p.first == id; });
      if (it == open->list.end()) return 0;
      taken = it->second->withdraw(last);
      lost = it->second->passing().lost;
    }
    const auto out = static_cast<std::size_t>(
        std::count_if(numbers.begin(), numbers.end(), [&](std::uint64_t n) { return n <= taken; }));
    std::fprintf(stderr, "[midi-out] %s: the port took nothing for 2 s; %zu messages withdrawn\n", id.c_str(),
                 numbers.size() - out);
    return out - std::min<std::size_t>(out, static_cast<std::size_t>(lost - lost_before));
  }

  // Sends a batch in order, stopping at the first message the port does not
  // take. Answers how many went out (all taken ones, for a port that sends
  // at once).
  std::size_t send_batch(const std::string& id, const std::vector<Message>& messages, bool wait_for_cycles) {
    const auto before = passing_of(id);
    std::vector<std::uint64_t> numbers;
    std::size_t taken = 0;
    // A port that stalls is not waited for again in the same batch.
    bool waits = true;
    for (const auto& m : messages) {
      service();
      if (waits) waits = await_room(id, m.size());
      if (!write(id, m)) {
        // What follows would go out after a gap: it does not go at all.
        if (wait_for_cycles) break;
        continue;
      }
      ++taken;
      if (auto p = passing_of(id); p && before && p->taken != before->taken) numbers.push_back(p->taken);
    }
    if (!wait_for_cycles || numbers.empty()) return taken;
    return await_passed(id, numbers, before->lost);
  }

  // False on shutdown.
  bool handle(SendCmd& cmd) {
    if (auto* s = std::get_if<SendCmd::Send>(&cmd.what)) {
      const std::size_t out = send_batch(s->id, s->messages, static_cast<bool>(s->gone_out));
      if (s->gone_out) s->gone_out(out);
      return true;
    }
    if (auto* c = std::get_if<SendCmd::SetClock>(&cmd.what)) {
      clock_ports = std::move(c->ports);
      offset_ns = c->offset_ns;
      if (clock_ports.empty()) {
        head.reset();
        clock::ClockEv ev;
        while (ring && ring->try_pop(ev)) {
        }
      }
      return true;
    }
    return false;
  }
};

void midi_clock_thread(MidiSender s, channel::Receiver<SendCmd> sends) {
  // Sleeps end as close to their time as the kernel allows, which keeps the
  // spin window before each due time short.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  clock::Wake& wake = s.clock->sender_wake;
  // No sleep is longer: a manager dropped without a shutdown is noticed.
  constexpr std::uint64_t kLongest = 50'000'000;
  for (;;) {
    SendCmd cmd;
    auto got = sends.recv_until(std::chrono::steady_clock::time_point{}, cmd);
    if (got == channel::RecvStatus::Item) {
      if (!s.handle(cmd)) return;
      continue;
    }
    if (got == channel::RecvStatus::Closed) return;
    s.service();
    if (!s.front()) {
      // Nothing queued: sleep until a command comes or the audio thread
      // queues a message; either wakes this wait.
      wake.park();
      const auto seen = wake.sequence();
      if (!s.front() && sends.empty()) wake.wait(seen, kLongest);
      wake.unpark();
      continue;
    }
    // Sleep toward the first message's due time in one go; a command cuts
    // the sleep short.
    const auto seen = wake.sequence();
    if (!sends.empty()) continue;
    if (s.waiter.sleep_toward(s.ready_of(*s.front(), s.clock_lead()), kLongest, s.clk, &wake, seen)) s.service();
  }
}

template <class Cmd>
dsp::Result<OutputList> midi_out_ask(channel::Sender<Cmd>& commands, Cmd cmd, channel::Receiver<OutputList>& reply,
                                     std::chrono::milliseconds limit, const char* timeout) {
  if (!commands.send(std::move(cmd))) return dsp::Error{"MIDI output thread is gone"};
  OutputList list;
  if (reply.recv_until(std::chrono::steady_clock::now() + limit, list) != channel::RecvStatus::Item)
    return dsp::Error{timeout};
  return list;
}

}  // namespace

MidiOutManager MidiOutManager::start_with(std::shared_ptr<clock::ClockShared> clock,
                                          channel::Sender<OutputList> notify, ListFn list, OpenFn open,
                                          std::shared_ptr<TimingList> timing, SenderClock clk) {
  MidiOutManager m;
  auto ring = clock->take_clock_out();
  m.outputs_ = std::make_shared<midi::PortList>();
  m.open_ = std::make_shared<OpenPorts>();
  auto [mtx, mrx] = channel::unbounded<MgrCmd>();
  auto [stx, srx] = channel::unbounded<SendCmd>();
  m.commands_ = std::move(mtx);
  m.sends_ = std::move(stx);
  m.clock_ = clock;

  auto sender = std::make_shared<MidiSender>();
  sender->open = m.open_;
  sender->clock = std::move(clock);
  sender->ring = std::move(ring);
  sender->timing = std::move(timing);
  sender->clk = std::move(clk);
  threads::spawn_detached("midi-clock", [sender, srx = srx]() mutable { midi_clock_thread(std::move(*sender), std::move(srx)); });

  auto st = std::make_shared<MidiOutState>();
  st->notify = std::move(notify);
  st->list_fn = std::move(list);
  st->open_fn = std::move(open);
  st->open = m.open_;
  st->outputs = m.outputs_;
  threads::spawn_detached("midi-out", [st, mrx = mrx]() mutable { midi_out_thread(std::move(*st), std::move(mrx)); });
  return m;
}

dsp::Result<OutputList> MidiOutManager::set_enabled(std::vector<std::string> ids) {
  auto [tx, rx] = channel::unbounded<OutputList>();
  return midi_out_ask(commands_, MgrCmd{MgrCmd::SetEnabled{std::move(ids), std::move(tx)}}, rx,
                      std::chrono::seconds(5), "Timed out opening MIDI outputs");
}

dsp::Result<OutputList> MidiOutManager::rescan() {
  auto [tx, rx] = channel::unbounded<OutputList>();
  return midi_out_ask(commands_, MgrCmd{MgrCmd::Rescan{std::move(tx)}}, rx, std::chrono::seconds(5),
                      "Timed out scanning MIDI outputs");
}

bool MidiOutManager::is_open(const std::string& id) const {
  std::lock_guard lk(open_->mu);
  return open_->holds_connected(id);
}

void MidiOutManager::send(std::string id, std::vector<Message> messages) {
  sends_.send(SendCmd{SendCmd::Send{std::move(id), std::move(messages), nullptr}});
  if (clock_) clock_->sender_wake.post();
}

void MidiOutManager::send_then(std::string id, std::vector<Message> messages,
                               std::function<void(std::size_t)> gone_out) {
  // A sender already gone drops the command: nothing went out.
  auto told = std::make_shared<std::function<void(std::size_t)>>(std::move(gone_out));
  if (!sends_.send(SendCmd{SendCmd::Send{std::move(id), std::move(messages), [told](std::size_t n) { (*told)(n); }}}))
    (*told)(0);
}

void MidiOutManager::set_clock(std::vector<std::string> ports, std::int64_t offset_ns) {
  sends_.send(SendCmd{SendCmd::SetClock{std::move(ports), offset_ns}});
  if (clock_) clock_->sender_wake.post();
}

void MidiOutManager::set_at_close(std::string id, std::vector<Message> messages) {
  commands_.send(MgrCmd{MgrCmd::SetAtClose{std::move(id), std::move(messages)}});
}

void MidiOutManager::shutdown() {
  sends_.send(SendCmd{SendCmd::Shutdown{}});
  if (clock_) clock_->sender_wake.post();
  auto [tx, rx] = channel::unbounded<OutputList>();
  (void)midi_out_ask(commands_, MgrCmd{MgrCmd::SetEnabled{{}, std::move(tx)}}, rx, std::chrono::milliseconds(1500),
                     "");
  commands_.send(MgrCmd{MgrCmd::Shutdown{}});
}

}  // namespace engine::midi_out
