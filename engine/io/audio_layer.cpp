/*
 * Fixed lookups that turn an error kind or a sample format into a literal text, so the returned
 * views stay valid for as long as the program runs.
 */
#include "engine/io/audio_layer.h"

namespace engine::audio_layer {

std::string_view describe(ErrorKind kind) {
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
    // Other leaves the switch for the general text below, which a value outside the enumeration
    // gets too. Without a default label, a compiler that warns of unhandled enumerators can point
    // at a kind added without its text.
    case ErrorKind::Other: break;
  }
  return "an audio stream error occurred";
}

// The input side puts this name into its refusal of formats other than f32, i16 and i32.
std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

}  // namespace engine::audio_layer
