#pragma once
// The checks every row of the device table runs: rates, no allocation on the
// audio-thread calls, non-finite input, silence after reset, equality with a
// fresh device, and latency against the impulse response. Each check returns
// an AssertionResult so that the harness can also be shown to catch faults.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_driver.h"

namespace devharness {

using devdrive::Device;
using devdrive::NoteEvent;
using devdrive::Transport;

// Builds the device under test for a rate (the catalogue by default).
using Factory = std::function<std::optional<Device>(float sample_rate)>;
Factory catalogue_factory(std::string id);

using Settings = std::vector<std::pair<std::string, float>>;

struct LatencyStep {
  std::string param;
  float value;
  std::size_t latency;  // expected from latency() right after set_param
};

// One row of the device table.
struct Row {
  std::string id;
  Settings settings;          // applied after creation in every check
  Transport transport;        // tempo, bar, playing
  bool feed_sidechain = false;  // hand a loud sidechain to every block
  // Instruments: hands over a sample, slices or set before anything else.
  std::function<void(Device&)> setup;
  std::vector<NoteEvent> notes;  // instruments: the loud script
  bool silent_after_reset = true;
  bool fresh_after_reset = false;    // output after reset() equals a fresh device's
  bool fresh_after_prepare = false;  // likewise after prepare() to another rate and back
  // Impulse response check: settings for it (such as mix 0) and the frame the
  // impulse goes in; skipped when the device reports latency 0 there.
  Settings latency_settings;
  std::vector<LatencyStep> latency_steps;

  Factory factory;  // catalogue_factory(id) when empty
};

::testing::AssertionResult check_rates(const Row& row);
::testing::AssertionResult check_no_allocation(const Row& row);
::testing::AssertionResult check_non_finite(const Row& row);
::testing::AssertionResult check_unequal_channels(const Row& row);
::testing::AssertionResult check_reset_silence(const Row& row);
::testing::AssertionResult check_fresh_equivalence(const Row& row);
::testing::AssertionResult check_latency(const Row& row);

// A deterministic stereo test signal: noise bursts and a sine, peak about 1.
std::vector<float> loud_signal(std::size_t frames, std::uint32_t seed);

}  // namespace devharness
