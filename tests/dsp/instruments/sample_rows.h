/*
 * Builds the harness rows for four sample-playing devices, and the synthetic audio they play.
 * rows() gives each device id the caller's notes, its own settings and a setup callback. The
 * callback makes its sample or set only when it runs, so rows share no audio and each setup starts
 * from a new object. It reaches through the device's instrument(), so the id must name an
 * instrument.
 */
#pragma once
// Device-table rows of the sample-playing instruments, each handed a small
// in-memory sample or set before anything else.

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/instruments/multisampler/set.h"
#include "dsp/instruments/slicer.h"
#include "dsp/sample_data.h"
#include "support/device_checks.h"

namespace sample_rows {

// A decaying stereo tone of `seconds` at 44.1 kHz with root key 57.
inline std::shared_ptr<const dsp::SampleData> tone_sample(double seconds = 1.0) {
  auto s = std::make_shared<dsp::SampleData>();
  const std::size_t n = static_cast<std::size_t>(44100.0 * seconds);
  s->channels.assign(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    // The decay takes the envelope from 0.8 to about 0.11 after one second. The channels differ in
    // frequency, so swapped or merged channels give a different output.
    s->channels[0][i] = static_cast<float>(0.8 * std::sin(2.0 * M_PI * 220.0 * t) * std::exp(-2.0 * t));
    s->channels[1][i] = static_cast<float>(0.8 * std::sin(2.0 * M_PI * 331.0 * t) * std::exp(-2.0 * t));
  }
  s->sample_rate = 44100.0f;
  // MIDI key 57 is the A at 220 Hz, the left channel's own frequency.
  s->root_key = 57;
  return s;
}

// Two layers (one looping), a release trigger and an exclusive group.
inline std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> tone_set() {
  namespace ms = dsp::instruments::multisampler;
  const auto data = tone_sample();
  std::vector<ms::set::MsSample> samples{ms::set::MsSample::from_planar(data->channels, data->root_key, false, 44100.0f)};
  std::vector<ms::sfz::RegionDef> defs(4);
  // Velocities up to 80 fall to this region and those from 81 to the next, so the two layers never
  // overlap.
  defs[0].hivel = 80;
  defs[0].pitch_keycenter = -1000.0f;
  defs[1].lovel = 81;
  defs[1].loop_mode = 2;
  // The loop must lie inside the sample, here 44100 frames long.
  defs[1].loop_start = 1000;
  defs[1].loop_end = 20000;
  defs[1].ampeg_release = 0.05f;
  defs[2].trigger = 1;
  defs[2].rt_decay = 6.0f;
  defs[3].lokey = 0;
  defs[3].hikey = 10;
  // Naming its own group in off_by makes a new note of this region cut off the one before.
  defs[3].group = 1;
  defs[3].off_by = 1;
  std::vector<ms::set::Region> regions;
  // Regions are built from samples[0], so this must come before the vector is moved into the set.
  for (const auto& d : defs) regions.push_back(ms::set::Region::from_def(d, 0, samples[0], 0));
  return std::make_shared<const ms::set::MultiSampleSet>("tone", std::move(samples), std::move(regions));
}

inline std::vector<devharness::Row> rows(const std::vector<devharness::NoteEvent>& notes) {
  std::vector<devharness::Row> out;
  {
    devharness::Row r;
    r.id = "zelvo.sampler";
    r.notes = notes;
    // Start and end are fractions of the sample: of 44100 frames, the loop covers about 4410 to
    // 35280.
    r.settings = {{"oneShot", 0.0f}, {"loop", 1.0f}, {"start", 0.1f}, {"end", 0.8f}, {"cutoff", 3000.0f},
                  {"reso", 0.4f}, {"pitchEnvAmount", 7.0f}};
    r.setup = [](devharness::Device& d) { d.instrument()->set_sample(tone_sample()); };
    r.fresh_after_reset = true;
    r.fresh_after_prepare = true;
    out.push_back(r);
  }
  {
    devharness::Row r;
    r.id = "zelvo.slicer";
    r.notes = notes;
    r.settings = {{"baseKey", 48.0f}, {"cutoff", 2000.0f}, {"reso", 0.5f}, {"trigger", 1.0f}};
    r.setup = [](devharness::Device& d) {
      d.instrument()->set_sample(tone_sample());
      namespace sl = dsp::instruments::slicer;
      d.instrument()->set_slices(std::make_shared<const sl::SliceSet>(std::vector<sl::Slice>{
          {0.0, 0.0f, false, 1.0f}, {0.2, 3.0f, true, 0.8f}, {0.45, -5.0f, false, 1.2f}, {0.7, 0.0f, false, 1.0f}}));
    };
    r.fresh_after_reset = true;
    r.fresh_after_prepare = true;
    out.push_back(r);
  }
  {
    devharness::Row r;
    r.id = "zelvo.audioclip";
    r.notes = notes;
    r.settings = {{"reverse", 1.0f}, {"gain", 3.0f}};
    // In 0.05 s the envelope only falls to about 0.9 of its start, so reversed playback begins
    // near full level.
    r.setup = [](devharness::Device& d) { d.instrument()->set_sample(tone_sample(0.05)); };
    r.fresh_after_reset = true;
    r.fresh_after_prepare = true;
    out.push_back(r);
  }
  devharness::Row r;
  r.id = "zelvo.multisampler";
  r.notes = notes;
  r.settings = {{"tone", 5000.0f}, {"width", 0.5f}};
  r.setup = [](devharness::Device& d) { d.instrument()->set_multisample(tone_set()); };
  // all_off and prepare stop the voices but leave the tone filter's state to
  // ring out over a few samples.
  r.silent_after_reset = false;
  out.push_back(r);
  return out;
}

}  // namespace sample_rows
