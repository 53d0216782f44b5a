#include "engine/record_ctl.h"

namespace engine::record_ctl {

// Audio input, MIDI input and recording are not part of this build yet: the
// controller starts no input threads and knows no command, so every name it
// is offered is answered as unknown.
std::unique_ptr<LiveControl> LiveControl::create(record::LiveCtlEnds ends, std::shared_ptr<protocol::Out> out) {
  auto c = std::make_unique<LiveControl>();
  c->ends_ = std::move(ends);
  c->out_ = std::move(out);
  return c;
}

void LiveControl::tick(compile::Session&) {}

Outcome LiveControl::dispatch(std::string_view, const nlohmann::json&, compile::Session&) {
  return Outcome::not_handled();
}

void LiveControl::shutdown() {}

}  // namespace engine::record_ctl
