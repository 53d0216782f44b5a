#pragma once
// The device table: one row per stock device id, run through every check of
// the harness (tests/support/device_checks.h). A device joins the catalogue
// and this table together.

#include <string>
#include <utility>
#include <vector>

#include "dsp/instruments/sample_rows.h"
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
  {
    Row r = row("zelvo.drive", {{"mode", 1.0f}, {"drive", 18.0f}});
    // The oversampler's own delay: the shapes' ADAA adds a quarter frame and
    // the tone filter about as much, so their impulse peaks half a frame late
    // and its highest sample falls either side. The crusher at 16 bits adds none.
    r.latency_settings = {{"mode", 4.0f}, {"bits", 16.0f}, {"drive", 0.0f}, {"tone", 20000.0f}};
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.reverb", {{"mode", 2.0f}, {"decay", 4.0f}});
    r.fresh_after_reset = false;  // the modulation keeps running through a reset
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.delay", {{"sync", 0.0f}, {"timeMs", 3.0f}, {"feedback", 0.9f}});
    r.fresh_after_reset = false;  // the modulation keeps running through a reset
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.chorus", {{"voices", 6.0f}, {"feedback", 0.7f}, {"mix", 1.0f}});
    r.fresh_after_reset = false;  // the LFOs keep running through a reset
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.heat", {{"oversample", 2.0f}, {"mix", 0.7f}, {"lowShape", 6.0f}, {"midDrive", 30.0f}});
    r.latency_settings = {{"mix", 0.0f}};
    r.latency_steps = {{"oversample", 0.0f, 0}, {"oversample", 2.0f, 41}, {"oversample", 1.0f, 35}};
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.flanger", {{"throughZero", 1.0f}, {"feedback", -0.95f}, {"sync", 1.0f}});
    r.transport.playing = true;
    r.latency_settings = {{"throughZero", 1.0f}, {"depth", 0.0f}, {"mix", 0.0f}};
    r.latency_steps = {{"throughZero", 1.0f, 144}, {"throughZero", 0.0f, 0}};
    rows.push_back(r);
  }
  rows.push_back(row("zelvo.phaser", {{"stages", 12.0f}, {"feedback", 0.9f}, {"depth", 1.0f}}));
  {
    // Grain mode in the general checks, the spectral mode for the latency.
    Row r = row("zelvo.grain", {{"reverse", 0.5f}, {"pitch", -12.0f}, {"feedback", 0.95f}, {"density", 100.0f}});
    r.latency_settings = {{"mode", 1.0f}, {"mix", 0.0f}};
    r.latency_steps = {{"mode", 1.0f, 2048}, {"mode", 0.0f, 0}};
    rows.push_back(r);
  }
  {
    Row r = row("zelvo.vocoder", {{"bands", 40.0f}, {"unvoiced", 1.0f}, {"carrier", 4.0f}, {"releaseTilt", 1.0f}});
    r.feed_sidechain = true;
    r.fresh_after_reset = false;  // the saws and the noise run on through a reset
    rows.push_back(r);
  }
  rows.push_back(row("zelvo.imager", {{"lowWidth", 0.0f}, {"highWidth", 2.0f}, {"output", 6.0f}}));
  rows.push_back(row("zelvo.utility", {{"width", 2.0f}, {"invertL", 1.0f}, {"dcFilter", 1.0f}, {"pan", 0.5f}}));
  rows.push_back(row("zelvo.analyzer", {{"view", 2.0f}}));
  rows.push_back(row("zelvo.tapeecho", {{"sync", 0.0f}, {"timeMs", 10.0f}, {"feedback", 1.1f}, {"age", 1.0f}}));
  return rows;
}

// A loud script for the synthesizers and drums: a chord, a slide, a held
// note released late, a repeated key and notes at the edges of the range.
inline std::vector<devharness::NoteEvent> instrument_notes() {
  std::vector<devharness::NoteEvent> notes;
  const auto add = [&notes](std::size_t frame, bool on, int note, float velocity = 1.0f, bool slide = false) {
    devharness::NoteEvent e;
    e.frame = frame;
    e.on = on;
    e.note = static_cast<std::uint8_t>(note);
    e.pitch = static_cast<float>(note);
    e.velocity = velocity;
    e.meta.slide = slide;
    e.meta.pan = static_cast<float>(note % 5) * 0.4f - 0.8f;
    notes.push_back(e);
  };
  for (int n : {48, 55, 60, 64}) add(0, true, n);
  add(40, true, 67, 0.6f, true);
  add(300, false, 55);
  add(700, true, 127, 1.0f);
  add(701, true, 0, 0.3f);
  add(1200, false, 48);
  add(1500, true, 60, 0.9f);
  add(1800, false, 60);
  add(1800, false, 60);
  add(2000, false, 127);
  add(2000, false, 0);
  return notes;
}

inline std::vector<devharness::Row> instrument_rows() {
  using devharness::Row;
  std::vector<Row> rows;
  // Voices draw fresh noise and random phases on every note, so only the FM
  // synth sounds the same after all_off as when new; prepare restores all.
  for (const char* id : {"zelvo.triosc", "zelvo.kick808", "zelvo.drumsynth", "zelvo.fm", "zelvo.wavetable"}) {
    Row r;
    r.id = id;
    r.notes = instrument_notes();
    r.fresh_after_reset = std::string(id) == "zelvo.fm";
    r.fresh_after_prepare = true;
    rows.push_back(r);
  }
  for (auto& r : sample_rows::rows(instrument_notes())) rows.push_back(std::move(r));
  return rows;
}

inline std::vector<devharness::Row> all_rows() {
  auto rows = effect_rows();
  for (auto& r : instrument_rows()) rows.push_back(std::move(r));
  return rows;
}

}  // namespace device_rows
