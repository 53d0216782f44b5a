#pragma once
// The audio device layer over RtAudio's JACK API. A JACK client is a device:
// its id and display name are the client's name ("system"), and the host is
// named after the RtAudio API ("jack"). No call ever starts a JACK server;
// without one there are no devices. The engine's own clients never appear in
// its lists.

#include <memory>
#include <mutex>

#include "engine/io/audio_layer.h"

namespace engine::audio_jack {

std::shared_ptr<audio_layer::Host> host();

// Held while a JACK client of this process is opened or closed, whoever
// opens it (RtAudio or RtMidi), so that libjack never sees
// two at once. Entering waits first, at most a few seconds, for RtAudio to
// finish the closes it makes by itself when a server goes away.
[[nodiscard]] std::unique_lock<std::recursive_mutex> enter_gate();

}  // namespace engine::audio_jack
