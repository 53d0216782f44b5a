#pragma once
// The audio device layer over RtAudio's JACK API. A JACK client is a device:
// its id and display name are the client's name ("system"), and the host is
// named after the RtAudio API ("jack"). No call ever starts a JACK server;
// without one there are no devices. The engine's own clients never appear in
// its lists.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/io/audio_layer.h"

typedef struct _jack_client jack_client_t;

namespace engine::audio_jack {

std::shared_ptr<audio_layer::Host> host();

// Held while a JACK client of this process is opened or closed, whoever
// opens it (RtAudio, or libjack directly), so that libjack never sees
// two at once. After a server's loss no client opens until every client of
// that server has been closed by its owner: opens fail as without a server.
// Each open first asks the server of every open client for an answer, and
// one that gives none counts as lost.
// RtAudio never closes a stream by itself; the loss is reported, and the
// stream's owner closes it.
[[nodiscard]] std::unique_lock<std::recursive_mutex> enter_gate();

// The prefix of every JACK client this process opens, so that its own
// clients never show up as devices.
const std::string& own_client_prefix();

// The name of a client that only asks the server something: this
// process's own, so that no other process's client of that name, on any
// server, shares its notification socket.
const std::string& probe_client_name();

// Whether `client`'s server is still there: no loss of it is known and it
// answers a request now (a client that gives none counts as lost). Call
// inside the gate.
bool client_answers(jack_client_t* client);

// A client's current process cycle on the server's frame clock. Every
// client of a server sees the same cycle start, so blocks and events of
// different clients line up to the frame, whenever each callback ran.
struct Cycle {
  std::uint64_t start_ns = 0;  // the cycle's first frame, nanoseconds since the MIDI epoch
  double rate = 0.0;           // the server's frames per second
  std::uint32_t frame = 0;     // the cycle's first frame on the server's frame clock
  // The time of the cycle's frame `k`.
  std::uint64_t at(std::uint32_t k) const {
    return start_ns + static_cast<std::uint64_t>(static_cast<double>(k) * 1e9 / rate + 0.5);
  }
};
// From that client's process callback only; none without cycle times.
std::optional<Cycle> cycle_of(jack_client_t* client);

}  // namespace engine::audio_jack
