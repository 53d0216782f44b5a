#include "engine/factories.h"

namespace engine {

// The stock device catalogue is not linked into this build yet.
DeviceFactories stock_factories() { return DeviceFactories{}; }

}  // namespace engine
