#pragma once
// The answer of a controller that is offered a command: not its command, a
// failure sentence, or reply data.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace engine {

struct Outcome {
  enum Kind { NotHandled, Failed, Data };
  Kind kind = NotHandled;
  std::string error;
  std::shared_ptr<nlohmann::json> data;

  static Outcome not_handled() { return {}; }
  static Outcome failed(std::string message) { return {Failed, std::move(message), nullptr}; }
  static Outcome with(std::shared_ptr<nlohmann::json> d) { return {Data, {}, std::move(d)}; }
};

}  // namespace engine
