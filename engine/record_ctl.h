#pragma once
// The live input and recording controller: audio input, MIDI input and its
// routing, take recording.

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/outcome.h"
#include "engine/record.h"

namespace engine::protocol {
struct Out;
}
namespace engine::compile {
class Session;
}

namespace engine::record_ctl {

class LiveControl {
 public:
  // Builds the controller over the control ends of the live-input rings.
  static std::unique_ptr<LiveControl> create(record::LiveCtlEnds ends, std::shared_ptr<protocol::Out> out);

  // Periodic live-input work of the control loop.
  void tick(compile::Session& session);
  // Offered every command name that nobody else knows.
  Outcome dispatch(std::string_view cmd, const nlohmann::json& request, compile::Session& session);
  // Audio input first, then MIDI input.
  void shutdown();

 private:
  record::LiveCtlEnds ends_;
  std::shared_ptr<protocol::Out> out_;
};

}  // namespace engine::record_ctl
