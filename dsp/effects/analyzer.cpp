/*
 * Offers a single non-automatable display choice and passes a block's two channels to the shared
 * clean_output step; the chosen view never affects the audio.
 */
#include "dsp/effects/analyzer.h"

#include "dsp/effects/conventions.h"

namespace dsp::effects::analyzer {

std::vector<ParamSpec> param_specs() {
  ParamSpec view = conventions::choice_param("view", "View", 0.0f, {"Spectrum", "Scope", "Loudness"}, "Analyzer");
  view.automatable = false;
  return {view};
}

void Analyzer::process(const ProcessCtx& ctx, StereoIo io, const StereoIn*) {
  conventions::clean_output(io.left, io.right, io.frames(ctx.frames));
}

}  // namespace dsp::effects::analyzer
