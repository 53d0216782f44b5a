/*
 * Bundles the device creators and descriptor list into one value without creating any device.
 */
#include "engine/core/factories.h"

#include "dsp/catalog.h"
#include "engine/core/rack.h"

namespace engine {

DeviceFactories stock_factories() {
  return DeviceFactories{&dsp::create_instrument, &dsp::create_effect, &rack::stock_descriptors};
}

}  // namespace engine
