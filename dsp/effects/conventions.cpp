/*
 * Builds the parameter descriptions and division names of the stock effects; choice_param fills
 * its entry through param. The labels must keep the order of kDivisionBeats, since one index picks
 * from both.
 */
#include "dsp/effects/conventions.h"

namespace dsp::effects::conventions {

std::vector<std::string> division_labels() {
  return {"1/64", "1/32", "1/16T", "1/16", "1/16D", "1/8T", "1/8", "1/8D",
          "1/4T", "1/4", "1/4D", "1/2", "1 bar", "2 bars", "4 bars"};
}

ParamSpec param(std::string id, std::string name, float min, float max, float def, std::string unit,
                std::string scale, std::string group) {
  ParamSpec p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.min = min;
  p.max = max;
  p.default_value = def;
  p.unit = std::move(unit);
  p.scale = std::move(scale);
  p.group = std::move(group);
  return p;
}

ParamSpec choice_param(std::string id, std::string name, float def, std::vector<std::string> options,
                       std::string group) {
  // The maximum is the last index, so three options give 0 to 2; an empty list gives 0 instead of
  // letting size() - 1 wrap.
  const float max = options.empty() ? 0.0f : static_cast<float>(options.size() - 1);
  ParamSpec p = param(std::move(id), std::move(name), 0.0f, max, def, "", "linear", std::move(group));
  p.step = 1.0f;
  p.options = std::move(options);
  return p;
}

}  // namespace dsp::effects::conventions
