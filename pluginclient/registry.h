#pragma once
// The registry of plug-ins of other makers. The desktop application scans the
// plug-in files and hands over a scan cache; each record is checked, turned
// into a device description and kept under its type id ("vst3:…" or
// "clap:…") for the life of the process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "dsp/device.h"

namespace pluginclient::registry {

// One parameter record of a scan cache, as read.
struct ExtParam {
  std::string id;
  std::string name;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  std::string unit;
  std::string scale;
  std::optional<double> step;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> group;
  std::optional<bool> automatable;
};

// One descriptor record of a scan cache, as read.
struct ExtDesc {
  std::string id;
  std::string name;
  std::string kind;
  std::string category;
  std::string description;
  std::vector<ExtParam> params;
  std::string path;
  std::optional<std::string> format;
};

// Reads one descriptor record, object or array form, strictly by type.
dsp::Result<ExtDesc> read_desc(const nlohmann::json& v);

enum class Format : std::uint8_t { Vst3, Clap };

struct Entry {
  std::string plugin_id;  // the type id without "vst3:"/"clap:"; may be empty
  std::string path;       // the plug-in file, handed to the host
  std::shared_ptr<const dsp::PluginDescriptor> descriptor;
  // The host's number for each descriptor parameter, in the same order.
  std::shared_ptr<const std::vector<std::uint32_t>> param_numbers;
  Format format = Format::Vst3;
};

// True when the type id names a hosted plug-in: it begins with "vst3:" or
// "clap:", byte for byte.
bool is_plugin_id(std::string_view id);

// Reads a scan-cache file (an array of records, or an object whose "plugins"
// member holds it) and registers its plug-ins; prints one
// "[plugins] skipped a descriptor: {}" line per record it skips. The number
// registered, or "Cannot read {}: {}" / "{} is not valid JSON: {}".
dsp::Result<std::size_t> register_file(const std::string& path);

struct Registered {
  std::size_t count = 0;
  std::vector<std::string> messages;  // one per skipped record, in order
};

// Registers every good record of an array, adding or replacing entries; a
// value that is not an array registers nothing. Readers see all of the list
// or none of it.
Registered register_json(const nlohmann::json& plugins);

// A copy of the entry registered under the type id.
std::optional<Entry> entry(std::string_view id);

// The descriptor registered under a device type id; nothing, without taking
// a lock, for a stock id.
std::shared_ptr<const dsp::PluginDescriptor> descriptor(std::string_view id);

// The pooled copy of a text: one per distinct byte string, kept until the
// process ends.
const std::string& intern(std::string_view text);
// Number of texts in the pool.
std::size_t pool_size();

}  // namespace pluginclient::registry
