#pragma once
// The plug-in client's face towards the engine: the "plugins." commands of
// the control protocol, and hosted devices for the compiler.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dsp/device.h"
#include "pluginclient/remote.h"

namespace pluginclient::api {

// Called exactly once with reply data or, when `error` is set, a failure text;
// possibly later from a plug-in client thread.
using Reply = std::function<void(const nlohmann::json* data, const std::string* error)>;

// Runs a "plugins." command. Those that wait for the host run on a
// "plugins-cmd" thread; any other name is "Unknown command '{}'".
void handle_command(std::string_view cmd, const nlohmann::json& request, Reply reply);

// The request's "ownerHwnd": a non-negative integer, or a decimal text with
// an optional "+"; nothing otherwise.
std::optional<std::uint64_t> hwnd_arg(const nlohmann::json& request);

// A device's parameter values by parameter id.
using ParamValues = std::map<std::string, double, std::less<>>;

// A hosted device for a "vst3:"/"clap:" type id, or nothing (unknown, of the
// other kind, or not started; reported as an event or a log line).
std::unique_ptr<dsp::Instrument> create_instrument(std::string_view type_id, std::string_view key,
                                                   const std::optional<std::string>& state, const ParamValues& values,
                                                   bool realtime, float sample_rate);
std::unique_ptr<dsp::Effect> create_effect(std::string_view type_id, std::string_view key,
                                           const std::optional<std::string>& state, const ParamValues& values,
                                           bool realtime, float sample_rate);
// Why a registered "vst3:"/"clap:" id gives no device of `kind` ("instrument"
// or "effect") on this platform, for the warning the application shows;
// nothing when the platform is not why.
std::optional<std::string> unavailable_reason(std::string_view type_id, std::string_view kind);
// The body of both, for the kind "instrument" or "effect".
std::optional<remote::Core> start(std::string_view type_id, std::string_view key,
                                  const std::optional<std::string>& state, const ParamValues& values, bool realtime,
                                  float sample_rate, std::string_view kind);

}  // namespace pluginclient::api
