#pragma once
// The eleven older drum sounds written straight under "drums/": rendered by
// the engine's own drum-hit renderer, 808 and reverb, finished by their own
// short chain (not the master chain) and always stored as 24-bit PCM.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dsp/factory/maths.h"
#include "dsp/factory/synth.h"

namespace dsp::factory {
struct FactoryFile;
}
namespace dsp::factory::index {
struct IndexEntry;
}

namespace dsp::factory::legacy {

struct LegacyMeta {
  std::string_view file;
  std::string_view name;
  std::string_view kind;
  std::vector<std::string_view> tags;
  std::vector<std::string_view> genres;
  std::optional<std::uint8_t> root;
};

// The metadata table, one record per file.
const std::vector<LegacyMeta>& meta();

// The eleven finished sounds, in recipe order.
std::vector<std::pair<std::string, Channels>> render_kit();

// Dry plus wet_gain × the stock reverb (parameters by id; unknown ids and
// values that are not finite are skipped), tail seconds longer.
Channels with_reverb(const Channels& set, const std::vector<std::pair<std::string_view, float>>& params,
                     float wet_gain, float tail);

using synth::stereo_pair;

// Scales to -1 dBTP, cuts 240 samples after the last sample above -80 dB and
// fades the last 240 samples out linearly.
void finish(Channels& set);

// The kit job: renders, writes the files under <dir>/drums and makes their
// records, in recipe order.
Result<std::vector<std::pair<FactoryFile, index::IndexEntry>>> write_kit(const std::filesystem::path& dir);

}  // namespace dsp::factory::legacy
