#pragma once
// Stock racks as the engine sees them.

#include <string>
#include <vector>

#include "dsp/device.h"

namespace engine::model {
struct Generator;
}

namespace engine::rack {

// The stock device descriptors followed by the three rack descriptors: the
// descriptor source of the device-factory triple.
std::vector<dsp::PluginDescriptor> stock_descriptors();

// The samples a generator plays: its own, then those of its rack's chain
// instruments in chain id order.
std::vector<std::string> generator_sample_ids(const model::Generator& gen);

}  // namespace engine::rack
