#include "engine/telemetry.h"

#include "engine/compile.h"

namespace engine::telemetry {

// The telemetry server is not part of this build yet. Start-up reports that
// and goes on with port 0 and an empty token, as for any server that fails.
dsp::Result<Endpoint> start(std::shared_ptr<core::Shared>, std::shared_ptr<compile::SharedNames>, rt::Consumer<float>,
                            std::shared_ptr<protocol::Out>) {
  return dsp::Error{"this build has no telemetry server yet"};
}

}  // namespace engine::telemetry
