/*
 * Checks a render request in a fixed order, path, then format, then range, and reports the first
 * failure; run_render passes that sentence on as its error.
 */
#include "engine/render.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json_clean.h"
#include "dsp/mp3.h"

namespace engine::render {

std::optional<std::string> validate_request(const protocol::RenderRequest& req) {
  // Trimmed for the test only, so a path of mere blanks counts as empty.
  if (dsp::json_clean::trim(req.path).empty()) {
    if (req.stems.value_or(false)) return "Stem export needs a folder";
    return "Render path is empty";
  }
  if (req.format == "mp3") {
    // A bad bitrate is reported ahead of the platform refusal; no mp3 request passes.
    if (auto kbps = dsp::mp3::parse_kbps(req.mp3Kbps); !kbps) return kbps.error();
    return "MP3 export needs Windows' MP3 encoder (Media Foundation), which only Windows has";
  }
  if (req.format == "wav16" || req.format == "wav24" || req.format == "wav32f") {
    if (const auto* r = std::get_if<protocol::RangeScope>(&req.scope)) {
      // An infinite end would pass the comparisons alone. 0..960 is accepted, 960..960 is refused
      // as empty.
      bool ok = std::isfinite(r->startTick) && std::isfinite(r->endTick) && r->startTick >= 0.0 &&
                r->startTick < r->endTick;
      if (!ok) return fmt::format("Invalid render range {}..{}", r->startTick, r->endTick);
    }
    return std::nullopt;
  }
  // The match is exact, so "WAV16" ends up here too.
  return fmt::format("Unknown render format '{}' (use wav16, wav24, wav32f or mp3)", req.format);
}

// The offline renderer is not part of this build yet: a valid request is
// refused with a sentence that says so, never answered with a made-up file.
dsp::Result<protocol::RenderResult> run_render(std::shared_ptr<const model::Model>, const protocol::RenderRequest& req,
                                               const RenderEnv&) {
  if (auto bad = validate_request(req)) return dsp::Error{*bad};
  return dsp::Error{"Offline rendering is not available in this build of the engine yet"};
}

}  // namespace engine::render
