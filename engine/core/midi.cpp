/*
 * Splits raw MIDI packets into messages and hands each to the consumer that claims it. `feed_at`
 * passes a packet holding clock bytes to `feed_clock`, then assembles channel messages and gives
 * them to `route`, which tries the grid first, then the controller channel, then the live ring.
 * Whatever enters the live ring is also noted in `held_` under the same lock, so that
 * `release_port` can undo it later. `CcThrottle` stands apart: `offer` passes or holds a value,
 * and held values come out only through later `flush` calls.
 */
#include "engine/core/midi.h"

#include "engine/core/record.h"

namespace engine::midi {

std::chrono::steady_clock::time_point epoch() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

std::uint64_t ns_since_epoch(std::chrono::steady_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch()).count();
  // `now_ns` reads the clock before `epoch()` runs, so the very first call can yield a negative
  // difference, which the cast would turn into a huge time.
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

std::uint64_t now_ns() { return ns_since_epoch(std::chrono::steady_clock::now()); }

}  // namespace engine::midi

namespace engine::midi {

namespace {

// Data bytes a channel message needs, by its status nibble.
int sink_data_bytes(std::uint8_t status) {
  const auto kind = status >> 4;
  return kind == 0xC || kind == 0xD ? 1 : 2;
}

bool sink_is_clock_class(std::uint8_t b) { return b == 0xF2 || b >= 0xF8; }

}  // namespace

MidiSink::MidiSink(rt::Producer<LiveEv> live, channel::Sender<CcEv> cc, std::shared_ptr<record::LiveShared> shared)
    : live_(std::move(live)), cc_(std::move(cc)), shared_(std::move(shared)) {}

void MidiSink::count_lost() {
  if (shared_) shared_->lost.fetch_add(1, std::memory_order_relaxed);
}

void MidiSink::feed_at(std::uint64_t t_ns, const PortId& port, std::span<const std::uint8_t> bytes,
                       std::uint8_t& running) {
  for (auto b : bytes) {
    if (sink_is_clock_class(b)) {
      // `feed_clock` walks the whole packet itself, so a second call would send its clock events
      // twice.
      feed_clock(t_ns, port, bytes);
      break;
    }
  }

  bool sysex = false;
  int have = 0;
  std::uint8_t data[2] = {0, 0};
  for (auto b : bytes) {
    // Skipping leaves `have` and `running` alone: 90 3C F8 64 is still key 60 at velocity 100.
    if (b >= 0xF8) continue;  // real-time bytes may sit inside a message
    if (b == 0xF7) {
      sysex = false;
      continue;
    }
    if (b == 0xF0) {
      running = 0;
      sysex = true;
      continue;
    }
    if (b >= 0x80) {
      sysex = false;
      have = 0;
      // System common bytes clear the running status, so the two data bytes after an F2 are not
      // taken for a note here.
      running = b < 0xF0 ? b : 0;
      continue;
    }
    if (sysex || running == 0) continue;
    data[have++] = b;
    if (have < sink_data_bytes(running)) continue;
    // `running` stays, so 90 3C 64 40 64 gives two note-ons.
    have = 0;
    const auto kind = running >> 4;
    if (kind == 0xA || kind == 0xC || kind == 0xD) continue;  // not carried, not counted
    if (shared_) shared_->midi_received.fetch_add(1, std::memory_order_relaxed);
    route(t_ns, port, running, data[0], data[1]);
  }
}

void MidiSink::feed_clock(std::uint64_t t_ns, const PortId& port, std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(sync_mu_);
  // Ids are compared by content, and an event without a port never matches.
  if (!sync_.device || !sync_.ring || !port || *sync_.device != *port) return;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = bytes[i];
    clock::SyncEv ev{t_ns, 0, b};
    if (b == 0xF2) {
      if (i + 2 >= bytes.size() || bytes[i + 1] >= 0x80 || bytes[i + 2] >= 0x80) continue;
      // Low seven bits come first: F2 10 02 gives 16 + 256 = 272.
      ev.value = static_cast<std::uint16_t>(bytes[i + 1] | bytes[i + 2] << 7);
      i += 2;
    } else if (b != 0xF8 && b != 0xFA && b != 0xFB && b != 0xFC) {
      continue;
    }
    if (!sync_.ring->try_push(ev)) count_lost();
  }
}

void MidiSink::route(std::uint64_t t_ns, const PortId& port, std::uint8_t status, std::uint8_t a, std::uint8_t b) {
  const auto kind = status >> 4;
  const auto ch = static_cast<std::uint8_t>(status & 0x0f);
  const bool note_on = kind == 0x9 && b > 0;
  const bool note_off = kind == 0x8 || (kind == 0x9 && b == 0);
  const bool control = kind == 0xB;

  if (kind != 0xE) {
    std::lock_guard lk(grid_mu_);
    if (grid_) {
      const auto& g = *grid_;
      const bool candidate = note_on || note_off || (control && g.cc);
      const bool device_ok = !g.device || (port && *g.device == *port);
      const bool channel_ok = !g.channel || *g.channel == ch;
      // The mask keeps the index inside the 128 entries.
      if (candidate && device_ok && channel_ok && g.notes[a & 0x7f]) {
        grid_->hits.send(GridHit{control ? b > 0 : note_on, a});
        return;
      }
    }
  }

  // Sustain (64), all sound off (120) and all notes off (123) also act on the instruments, so they
  // go on to the live ring and reach `cc_` at the end.
  if (control && a != 64 && a != 120 && a != 123) {
    cc_.send(CcEv{port, ch, a, b});
    return;
  }

  // One branch always sets this, as `feed_at` lets only kinds 8, 9, B and E through. A bend of
  // bytes 0 and 64 is 64 << 7 = 8192, the rest position.
  std::uint32_t word;
  if (note_on) word = LiveEv::note_on(ch, a, b);
  else if (note_off) word = LiveEv::note_off(ch, a);
  else if (control) word = LiveEv::control(ch, a, b);
  else word = LiveEv::bend(ch, static_cast<std::uint16_t>(a | b << 7));
  {
    // One lock spans both calls, so `release_port` cannot run between noting a key and pushing it.
    std::lock_guard lk(live_mu_);
    note_held(port, word);
    push_live(t_ns, word);
  }
  if (control) cc_.send(CcEv{port, ch, a, b});
}

void MidiSink::push_live(std::uint64_t t_ns, std::uint32_t word) {
  LiveEv ev{t_ns, word};
  // The caller holds `live_mu_`. An event that finds no ring or a full one is dropped and counted.
  if (!live_ || !live_.try_push(ev)) count_lost();
}

void MidiSink::note_held(const PortId& port, std::uint32_t word) {
  if (!port) return;
  const auto kind = LiveEv::kind_of(word);
  const auto a = static_cast<std::uint8_t>(LiveEv::first_of(word) & 0x7f);
  const auto b = LiveEv::second_of(word);
  const bool pedal = kind == 2 && a == 64;
  const bool all_off = kind == 2 && (a == 120 || a == 123);
  if (kind != 0 && kind != 1 && !pedal && !all_off) return;
  Held* entry = nullptr;
  Held* free = nullptr;
  for (auto& h : held_) {
    if (h.port && (h.port == port || *h.port == *port)) {
      entry = &h;
      break;
    }
    // The search goes on past a free entry, since the port may sit further along.
    if (!h.port && !free) free = &h;
  }
  const bool down = kind == 0 || (pedal && b >= 64);
  if (!entry) {
    // Only a press opens an entry; a release from an untracked port has nothing to undo.
    if (!down || !free) return;
    entry = free;
    entry->port = port;
  }
  if (kind == 0) entry->keys.set(a);
  else if (kind == 1) entry->keys.reset(a);
  else if (pedal) entry->pedal = b >= 64;
  else *entry = Held{};
  if (!entry->port) return;
  // An entry with nothing held is given back, leaving room for another port.
  if (entry->keys.none() && !entry->pedal) *entry = Held{};
}

void MidiSink::release_port(const std::string& id, std::uint64_t t_ns) {
  std::lock_guard lk(live_mu_);
  for (auto& h : held_) {
    if (!h.port || *h.port != id) continue;
    for (std::size_t k = 0; k < h.keys.size(); ++k)
      if (h.keys.test(k)) push_live(t_ns, LiveEv::note_off(0, static_cast<std::uint8_t>(k)));
    if (h.pedal) push_live(t_ns, LiveEv::control(0, 64, 0));
    // Cleared, so a second release of the same port pushes nothing.
    h = Held{};
  }
}

void MidiSink::set_grid(std::optional<GridFilter> filter) {
  // Declared outside the locked block so that the old filter is destroyed after the lock is
  // released.
  std::optional<GridFilter> old;
  {
    std::lock_guard lk(grid_mu_);
    old = std::exchange(grid_, std::move(filter));
  }
}

void MidiSink::set_sync_ring(rt::Producer<clock::SyncEv> ring) {
  std::lock_guard lk(sync_mu_);
  sync_.ring = std::move(ring);
}

void MidiSink::set_sync_device(std::optional<std::string> device) {
  std::lock_guard lk(sync_mu_);
  sync_.device = std::move(device);
}

std::optional<std::uint8_t> CcThrottle::offer(const CcEv& ev, std::uint64_t now) {
  Key key{ev.port ? *ev.port : std::string(), ev.channel, ev.controller};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), Entry{ev.port, now, false, 0});
    return ev.value;
  }
  auto& e = it->second;
  const std::uint64_t since = now > e.last_sent_ns ? now - e.last_sent_ns : 0;
  // With 10 sent at 50 ms, 20 at 53 ms and 30 at 57 ms are held, the later replacing the earlier;
  // a flush at 60 ms emits 30.
  if (e.last_sent_ns != 0 && since < kGapNs) {
    e.pending = true;
    e.pending_value = ev.value;
    return std::nullopt;
  }
  e.last_sent_ns = now;
  // Drops the older held value, which a flush would otherwise send after this newer one.
  e.pending = false;
  return ev.value;
}

std::vector<CcEv> CcThrottle::flush(std::uint64_t now) {
  std::vector<CcEv> out;
  for (auto& [key, e] : entries_) {
    if (!e.pending) continue;
    const std::uint64_t since = now > e.last_sent_ns ? now - e.last_sent_ns : 0;
    if (since < kGapNs) continue;
    e.last_sent_ns = now;
    e.pending = false;
    out.push_back(CcEv{e.port, std::get<1>(key), std::get<2>(key), e.pending_value});
  }
  // Entries still holding a value stay, so none is lost; a pruned controller's next change passes
  // at once as if new.
  if (entries_.size() > kPruneAbove) std::erase_if(entries_, [](const auto& kv) { return !kv.second.pending; });
  return out;
}

}  // namespace engine::midi
