#pragma once
// The device-factory triple: plain function pointers built once by process
// entry and passed by value to the compiler, the renderer and the catalogue.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace dsp {
class Instrument;
class Effect;
struct PluginDescriptor;
}  // namespace dsp

namespace engine {

struct DeviceFactories {
  std::unique_ptr<dsp::Instrument> (*instrument)(std::string_view id, std::size_t max_block,
                                                 float sample_rate) = nullptr;
  std::unique_ptr<dsp::Effect> (*effect)(std::string_view id, float sample_rate) = nullptr;
  // The stock devices followed by the stock racks.
  std::vector<dsp::PluginDescriptor> (*descriptors)() = nullptr;
};

// The stock triple: the catalogue's two factories and
// rack::stock_descriptors.
DeviceFactories stock_factories();

}  // namespace engine
