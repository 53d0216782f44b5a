#pragma once
// The machine's MIDI ports: list the sources and destinations, open a source
// with a packet callback, open a destination and send. The engine uses the
// JACK back end; tests use a fake.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace engine::midi_ports {

enum class PortError { Unavailable, Disappeared, CreatePort, Connect };

// An open source; closing happens on destruction, after which its callback
// is no longer called.
class Input {
 public:
  virtual ~Input() = default;
  // False once the service has dropped the connection: the port went away,
  // even when one of the same name has come back since.
  virtual bool connected() const { return true; }
};

// Where the messages of an output's send() stand. They are numbered from 1
// in the order send() took them; a port that sends at once numbers none.
struct Passing {
  std::uint64_t taken = 0;    // the number of the last message send() took
  std::uint64_t settled = 0;  // the last one passed into a cycle, or withdrawn
  std::uint64_t lost = 0;     // messages a cycle could not hold (too long), in all
};

class Output {
 public:
  virtual ~Output() = default;
  virtual Passing passing() const { return {}; }
  // Withdraws the messages up to number `through` that no cycle has taken
  // yet: they never go out. Answers the number of the last message a cycle
  // took before (every one up to it goes out, or is lost).
  virtual std::uint64_t withdraw(std::uint64_t through) { return through; }
  // False when the service refused the message.
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;
  // The message leaves at `due_ns` (nanoseconds since the MIDI epoch), or
  // as soon after as it can. A port without timing sends at once.
  virtual bool send_at(std::span<const std::uint8_t> bytes, std::uint64_t due_ns) {
    (void)due_ns;
    return send(bytes);
  }
  // How long before its due time a message must reach send_at to leave on
  // time; 0 for a port that sends at once.
  virtual std::uint64_t lead_ns() const { return 0; }
  // False while a message of `size` bytes must wait for the port to pass
  // on what it holds; a message that can never fit counts as room (send
  // refuses it).
  virtual bool has_room(std::size_t size) const {
    (void)size;
    return true;
  }
  // As for an input.
  virtual bool connected() const { return true; }
};

// Called with the bytes of each packet, on the service's thread, and with
// the time of the packet in the service's stream (nanoseconds since the MIDI
// epoch) when the service gives one.
using OnPacket = std::function<void(std::span<const std::uint8_t>, std::optional<std::uint64_t>)>;
// Called once, on the service's thread, when the connection to an open
// source drops (the port went away): what it held can be let go at once.
using OnGone = std::function<void()>;

template <class T>
using Opened = std::variant<std::unique_ptr<T>, PortError>;

class Layer {
 public:
  virtual ~Layer() = default;
  // Port names in the service's order; an empty name is one that could not
  // be read. None: no MIDI service.
  virtual std::optional<std::vector<std::string>> sources() = 0;
  virtual std::optional<std::vector<std::string>> destinations() = 0;
  // Opens the source listed as `name`, the `rank`-th (from 0) of those
  // listed under that name. A position would name another port as soon as
  // one listed before it came or went.
  virtual Opened<Input> open_source(const std::string& name, std::size_t rank, OnPacket on_packet,
                                    OnGone on_gone) = 0;
  // The same for a destination.
  virtual Opened<Output> open_destination(const std::string& name, std::size_t rank) = 0;
};

// MIDI over a JACK server; never starts one. The engine's own ports are left
// out of both lists. Inputs give the time of each event's frame.
std::shared_ptr<Layer> jack_layer();

}  // namespace engine::midi_ports
