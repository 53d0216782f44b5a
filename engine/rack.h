#pragma once
// Stock racks as the engine sees them.

#include <vector>

#include "dsp/device.h"

namespace engine::rack {

// The stock device descriptors followed by the three rack descriptors: the
// descriptor source of the device-factory triple.
std::vector<dsp::PluginDescriptor> stock_descriptors();

}  // namespace engine::rack
