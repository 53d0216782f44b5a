// The engine version, for every place that names it.
#include "engine/control/version.h"

namespace engine {
const char* version() { return ZELVO_VERSION; }
}  // namespace engine
