#pragma once
// Global state of the plug-in client: the host program override, the queue
// of events from the host threads and the reload flags.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pluginclient::manager {

// The host program to start next time (none: the default).
void set_host_exe(std::optional<std::string> path);
std::optional<std::string> host_exe();

// Takes every queued host event, in arrival order.
std::vector<nlohmann::json> drain_events();
// Queues one event (host threads).
void push_event(nlohmann::json event);

// Set when the host stopped or a reload was asked for: every hosted device
// must be created again.
std::atomic<bool>& reload_all_flag();
// Set after a scan cache was registered: devices that failed may now build.
std::atomic<bool>& reload_failed_flag();

}  // namespace pluginclient::manager
