/*
 * Gathers device descriptors and sample ids into flat lists for callers.
 */
#include "engine/rack.h"

#include "dsp/catalog.h"
#include "engine/model.h"

namespace engine::rack {

std::vector<dsp::PluginDescriptor> stock_descriptors() {
  auto out = dsp::catalog::descriptors();
  auto racks = dsp::catalog::rack_descriptors();
  // Moved rather than copied, since the local list is not read again.
  out.insert(out.end(), std::make_move_iterator(racks.begin()), std::make_move_iterator(racks.end()));
  return out;
}

std::vector<std::string> generator_sample_ids(const model::Generator& gen) {
  std::vector<std::string> ids;
  if (gen.sample_id) ids.push_back(*gen.sample_id);
  // Chains lacking an instrument or a sample add nothing; a sample used by two chains is listed
  // twice.
  if (gen.rack)
    for (const auto& [id, chain] : gen.rack->chains)
      if (chain.instrument && chain.instrument->sample_id) ids.push_back(*chain.instrument->sample_id);
  return ids;
}

}  // namespace engine::rack
