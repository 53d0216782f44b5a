#include "engine/rack.h"

#include "dsp/catalog.h"

namespace engine::rack {

std::vector<dsp::PluginDescriptor> stock_descriptors() {
  auto out = dsp::catalog::descriptors();
  auto racks = dsp::catalog::rack_descriptors();
  out.insert(out.end(), std::make_move_iterator(racks.begin()), std::make_move_iterator(racks.end()));
  return out;
}

}  // namespace engine::rack
