#pragma once
// A pass-through slot the application attaches its displays to. Its one
// parameter only records which display is shown; nothing reads it.

#include <vector>

#include "dsp/device.h"
#include "dsp/params.h"

namespace dsp::effects::analyzer {

std::vector<ParamSpec> param_specs();

struct Analyzer final : Effect {
  params::ParamBank<1> bank;

  void prepare(float) override {}
  void set_param(std::size_t index, float value) override { bank.set(index, value); }
  void process(const ProcessCtx& ctx, StereoIo io, const StereoIn* sidechain) override;
  void reset() override {}
};

}  // namespace dsp::effects::analyzer
