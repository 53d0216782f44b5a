#pragma once
// The MIDI input manager: finds the machine's MIDI inputs, keeps the wanted
// ones open on the shared sink, and reports the list. Its "midi" thread alone
// touches the ports.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "engine/core/channel.h"
#include "engine/core/midi.h"
#include "engine/io/midi_ports.h"

namespace engine::midi {

// One port as the application sees it; `error` only for a wanted port that
// failed to open.
struct PortInfo {
  std::string id;
  std::string name;
  bool enabled = false;
  bool open = false;
  std::optional<std::string> error;
  bool operator==(const PortInfo&) const = default;
};
using MidiInputInfo = PortInfo;

// {"enabled","error","id","name","open"}, "error" only when present.
void to_json(nlohmann::json& j, const PortInfo& p);

// Ids in list order: the k-th port of a name (k >= 2) is "name #k".
std::vector<std::string> dedupe_names(const std::vector<std::string>& names);

// Port names from the service, an unreadable one named after its 1-based
// position with `unnamed` ("MIDI input {}").
std::vector<std::string> port_names(const std::vector<std::string>& raw, const char* unnamed);

// The shared, last published list, and whether a new one differs from it.
class PortList {
 public:
  std::vector<PortInfo> get() const;
  // Stores `list` and returns true when it differs from the stored one.
  bool publish(const std::vector<PortInfo>& list);

 private:
  mutable std::mutex mu_;
  std::vector<PortInfo> list_;
};

// The texts of a port that would not open.
std::string port_error_text(midi_ports::PortError e, const char* create_what, const char* connect_what);

struct MidiPolicy {
  std::map<std::string, bool> ports;
  bool by_default = true;  // for every port the map does not name
  bool wants(const std::string& id) const;
};

using InputList = std::vector<MidiInputInfo>;

class MidiManager {
 public:
  struct Cmd;

  // Starts the "midi" thread on the machine's ports.
  static MidiManager start(std::shared_ptr<MidiSink> sink, channel::Sender<InputList> notify);
  static MidiManager start_with(std::shared_ptr<MidiSink> sink, channel::Sender<InputList> notify,
                                std::shared_ptr<midi_ports::Layer> ports);

  // A new policy: failures are forgotten, the ports rescanned. Waits 5 s.
  dsp::Result<InputList> set_policy(MidiPolicy policy);
  dsp::Result<InputList> rescan();
  // Closes every port; returns at once.
  void shutdown();
  InputList inputs() const { return inputs_->get(); }

 private:
  channel::Sender<Cmd> commands_;
  std::shared_ptr<PortList> inputs_;
};

}  // namespace engine::midi
