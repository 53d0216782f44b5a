#pragma once
// The device table: one row per stock device id, run through every check of
// the harness (tests/support/device_checks.h). A device joins the catalogue
// and this table together.

#include <string>
#include <utility>
#include <vector>

#include "support/device_checks.h"

namespace device_rows {

inline std::vector<devharness::Row> effect_rows() {
  using devharness::Row;
  const auto row = [](std::string id, devharness::Settings settings) {
    Row r;
    r.id = std::move(id);
    r.settings = std::move(settings);
    r.fresh_after_reset = true;
    r.fresh_after_prepare = true;
    return r;
  };
  std::vector<Row> rows;
  rows.push_back(row("zelvo.eq", {{"b1On", 1.0f}, {"b1Slope", 2.0f}, {"b3Gain", 6.0f}, {"b6Gain", -4.0f}, {"b7On", 1.0f}}));
  {
    Row r = row("zelvo.comp", {{"useSidechain", 1.0f}, {"threshold", -30.0f}});
    r.feed_sidechain = true;
    rows.push_back(r);
  }
  rows.push_back(row("zelvo.limiter", {{"inputGain", 12.0f}}));
  {
    Row r = row("zelvo.clipper", {{"oversample", 2.0f}, {"drive", 6.0f}});
    r.latency_settings = {{"softness", 0.0f}};
    r.latency_steps = {{"oversample", 0.0f, 0}, {"oversample", 2.0f, 41}, {"oversample", 1.0f, 35}};
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.filter", {{"cutoff", 2000.0f}, {"drive", 0.3f}, {"lfoDepth", 0.5f}, {"reso", 0.7f}});
    r.fresh_after_reset = false;  // the LFO keeps running through a reset
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.duck", {{"depth", 1.0f}});
    r.transport.playing = true;
    r.feed_sidechain = true;
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.gate", {{"pattern", 6.0f}});
    r.transport.playing = true;
    rows.push_back(r);
  }
  rows.push_back(row("zelvo.transient", {{"attack", 1.0f}, {"sustain", -0.5f}}));
  rows.push_back(row("zelvo.squash", {{"inGain", 6.0f}}));
  {
    Row r = row("zelvo.pitch", {{"scale", 1.0f}, {"speed", 0.0f}});
    r.latency_settings = {{"mix", 0.0f}};
    r.fresh_after_reset = false;  // the chosen note and its hold time survive a reset
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.glue", {{"useSidechain", 1.0f}, {"scHpf", 2.0f}, {"threshold", -30.0f}});
    r.feed_sidechain = true;
    rows.push_back(r);
  }
  rows.push_back(row("zelvo.deesser", {{"threshold", -50.0f}}));
  return rows;
}

inline std::vector<devharness::Row> instrument_rows() { return {}; }

inline std::vector<devharness::Row> all_rows() {
  auto rows = effect_rows();
  for (auto& r : instrument_rows()) rows.push_back(std::move(r));
  return rows;
}

}  // namespace device_rows
