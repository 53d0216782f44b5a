// Multisample sets are not loaded by the session yet: an SFZ instrument in a
// rack chain stays silent until they are.

#include "engine/compile.h"

namespace engine::compile {

std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> Session::multi_for(
    const std::filesystem::path&) {
  return nullptr;
}

}  // namespace engine::compile
