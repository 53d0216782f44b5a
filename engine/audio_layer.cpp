/*
 * Turns a stream error kind into a short English phrase for messages. Each phrase is a string
 * literal, so the returned view stays valid for the whole run.
 */
#include "engine/audio_layer.h"

namespace engine::audio_layer {

std::string_view describe(ErrorKind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // kind without a phrase.
  switch (kind) {
    case ErrorKind::Xrun: return "buffer underrun or overrun";
    case ErrorKind::DeviceNotAvailable: return "the device is no longer available";
    case ErrorKind::HostNotAvailable: return "the audio host is no longer available";
    case ErrorKind::StreamInvalidated: return "the stream's configuration is no longer valid";
    case ErrorKind::BackendError: return "the audio back end reported an error";
    case ErrorKind::DeviceBusy: return "the device is busy";
    case ErrorKind::RouteChanged: return "the audio route changed";
    case ErrorKind::InvalidArgument: return "invalid argument";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::RealtimeRefused: return "real-time scheduling was refused";
    case ErrorKind::ResourceLimit: return "a resource limit was reached";
    case ErrorKind::UnsupportedConfig: return "the stream configuration is not supported";
    case ErrorKind::UnsupportedOperation: return "the operation is not supported";
    case ErrorKind::Other: break;
  }
  // Reached for Other and for a value outside the listed kinds.
  return "an audio stream error occurred";
}

}  // namespace engine::audio_layer
