/*
 * Puts input devices, stream errors and capture status into the forms that the rest of the engine
 * passes on. Channel choice, device listing and error wording are free functions that keep no
 * state; device ids come from audio::device_id, so input and output ids share one form.
 * InputManager answers on the calling thread, with a closed status, an error or an empty result.
 */
#include "engine/input.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/audio.h"

namespace engine::input {

InputStatus closed_status(std::optional<std::string> message) {
  InputStatus s;
  s.message = std::move(message);
  return s;
}

// An unset deviceId or name is written as null, while an unset message leaves its key out, so a
// reader has to handle both forms.
nlohmann::json to_json(const InputStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["open"] = s.open;
  j["deviceId"] = s.deviceId ? nlohmann::json(*s.deviceId) : nlohmann::json(nullptr);
  j["name"] = s.name ? nlohmann::json(*s.name) : nlohmann::json(nullptr);
  j["sampleRate"] = s.sampleRate;
  j["channels"] = s.channels;
  j["deviceChannels"] = s.deviceChannels;
  j["latencyMs"] = s.latencyMs;
  if (s.message) j["message"] = *s.message;
  return j;
}

// Keeps the first two requested indices that the device has, in the order asked and with repeats:
// {5, 1, 1} on a stereo device gives {1, 1}.
std::vector<std::uint16_t> choose_channels(const std::vector<std::uint16_t>& requested,
                                           std::uint16_t device_channels) {
  // A device reporting 0 channels counts as mono, so index 0 stays valid.
  const std::uint16_t c = std::max<std::uint16_t>(device_channels, 1);
  std::vector<std::uint16_t> out;
  for (auto i : requested) {
    if (i >= c) continue;
    out.push_back(i);
    if (out.size() == 2) break;
  }
  // With nothing usable left, {7} on a 4-channel device becomes {0, 1}, and on a mono one {0}.
  if (out.empty()) out = c == 1 ? std::vector<std::uint16_t>{0} : std::vector<std::uint16_t>{0, 1};
  return out;
}

std::optional<std::string> lost_text(const audio_layer::StreamError& error) {
  using K = audio_layer::ErrorKind;
  const char* text = nullptr;
  switch (error.kind) {
    case K::DeviceNotAvailable: text = "The requested audio device is not available. It may have been disconnected."; break;
    case K::HostNotAvailable:
      text = "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
      break;
    case K::StreamInvalidated: text = "The stream configuration is no longer valid and must be rebuilt."; break;
    case K::BackendError: text = "The audio backend returned an unclassified error."; break;
    // The kind decides first: an error of another kind yields nothing even when it carries a
    // message.
    default: return std::nullopt;
  }
  if (error.message) return *error.message;
  return std::string(text);
}

dsp::Result<std::vector<protocol::DeviceInfo>> list_input_devices(audio_layer::Host& host) {
  std::optional<std::string> default_id;
  // If the default device cannot be read or has no id, no entry is marked as default.
  if (auto d = host.default_input(); d && *d) default_id = audio::device_id(host, **d);
  auto devices = host.devices();
  if (!devices) return dsp::Error{fmt::format("Cannot enumerate audio inputs: {}", devices.error())};
  std::vector<protocol::DeviceInfo> out;
  for (const auto& d : *devices) {
    if (!d->has_inputs()) continue;
    auto id = audio::device_id(host, *d);
    if (!id) continue;
    auto config = d->default_input_config();
    if (!config) continue;
    protocol::DeviceInfo info;
    auto name = d->name();
    // The fallback is the device's bare id, without the host prefix; devices lacking one were
    // skipped above.
    info.name = name ? *name : *d->id();
    info.backend = "wasapi";
    info.isDefault = default_id && *id == *default_id;
    info.channels = config->channels;
    info.sampleRates = {config->rate};
    // Moved only now, because the isDefault comparison still reads it.
    info.id = std::move(*id);
    out.push_back(std::move(info));
  }
  return out;
}

// ---- manager (the thread lands next) ----

struct InputChannels {};

InputManager::InputManager() = default;
InputManager::InputManager(InputManager&&) noexcept = default;
InputManager& InputManager::operator=(InputManager&&) noexcept = default;
InputManager::~InputManager() = default;

InputManager InputManager::start(std::shared_ptr<record::LiveShared>, rt::Consumer<record::CapWin>,
                                 rt::Producer<float>, InputOptions options) {
  InputManager m;
  m.times_ = options.times;
  return m;
}

dsp::Result<std::vector<protocol::DeviceInfo>> InputManager::list() {
  return dsp::Error{"Audio input thread is gone"};
}
InputStatus InputManager::open(std::optional<std::string>, std::vector<std::uint16_t>) {
  return closed_status("Audio input thread is gone");
}
InputStatus InputManager::close() { return closed_status(); }
void InputManager::shutdown() {}
InputStatus InputManager::status() const { return closed_status(); }
void InputManager::register_take(std::string, std::uint32_t) {}
bool InputManager::next_done(AudioDone&) { return false; }
std::optional<std::string> InputManager::next_lost() { return std::nullopt; }

}  // namespace engine::input
