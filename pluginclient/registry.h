#pragma once
// The registry of scanned plug-ins of other makers.

#include <cstddef>
#include <string>

#include "base/result.h"

namespace pluginclient::registry {

// Reads a scan-cache file {"plugins":[…]} and registers its plug-ins; the
// number registered, or "Cannot read {}: {}" / "{} is not valid JSON: {}".
dsp::Result<std::size_t> register_file(const std::string& path);

// Number of plug-ins registered so far.
std::size_t count();

}  // namespace pluginclient::registry
