#pragma once
// The audio device layer over RtAudio's JACK API. A JACK client is a device:
// its id and display name are the client's name ("system"), and the host is
// named after the RtAudio API ("jack"). No call ever starts a JACK server;
// without one there are no devices. The engine's own clients never appear in
// its lists.

#include <memory>

#include "engine/io/audio_layer.h"

namespace engine::audio_jack {

std::shared_ptr<audio_layer::Host> host();

}  // namespace engine::audio_jack
