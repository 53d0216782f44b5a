/*
 * Checks the rules that turn a requested parameter value into a stored one, then the small types
 * around them. Normalised positions are mapped by scale, real values are clamped and snapped to a
 * step, and a ParamBank is expected to apply the same limits while raising a dirty flag on real
 * changes. The remaining tests cover lookup and JSON output of a descriptor, the usable frame
 * count of stereo buffers, and the tempo fallback. Each test builds its own specs through one
 * helper and shares no mutable state.
 */
#include "dsp/device.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "dsp/params.h"

namespace device_test {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Id and name are fixed, so a test that needs distinct parameters overwrites the id afterwards.
dsp::ParamSpec spec(float min, float max, float def, std::string scale = "linear",
                    std::optional<float> step = std::nullopt) {
  dsp::ParamSpec s;
  s.id = "p";
  s.name = "P";
  s.min = min;
  s.max = max;
  s.default_value = def;
  s.scale = std::move(scale);
  s.step = step;
  return s;
}

struct MapCase {
  const char* name;
  dsp::ParamSpec spec;
  float x;
  float expected;
};

// Linear is min + x * (max - min), so 0.25 on [-10, 10] gives -10 + 5 = -5. Gain is 2 * 0.5^3 =
// 0.25 on [0, 2]. A NaN position falls back to the default, which still passes through the step:
// 2.6 becomes 3.
TEST(FromNormalized, MapsAndSanitises) {
  const MapCase cases[] = {
      {"below zero gives min", spec(-10, 10, 3), -0.5f, -10.0f},
      {"above one gives max", spec(-10, 10, 3), 2.0f, 10.0f},
      {"NaN gives default", spec(-10, 10, 3), kNaN, 3.0f},
      {"NaN gives default snapped to step", spec(0, 10, 2.6f, "linear", 1.0f), kNaN, 3.0f},
      {"linear midpoint", spec(-10, 10, 3), 0.25f, -5.0f},
      {"gain at zero is clamped up to min", spec(0.5f, 2, 1, "gain"), 0.0f, 0.5f},
      {"gain is max * x^3", spec(0, 2, 1, "gain"), 0.5f, 0.25f},
      {"log with min 0 is not finite and gives default", spec(0, 10, 4, "log"), 0.5f, 4.0f},
      {"unknown scale maps linearly", spec(0, 10, 4, "weird"), 0.3f, 3.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(dsp::from_normalized(c.spec, c.x), c.expected) << c.name;
  }
  // A log scale puts the geometric mean at one half: sqrt(20 * 20000) = 632.46.
  EXPECT_NEAR(dsp::from_normalized(spec(20, 20000, 1000, "log"), 0.5f), 632.46f, 0.01f);
}

TEST(ClampToSpec, SnapsHalfAwayFromZeroAndStaysInRange) {
  // 2.5 is a tie, and rounding half to even would give 2 here.
  EXPECT_EQ(dsp::clamp_to_spec(spec(0, 10, 0, "linear", 1.0f), 2.5f), 3.0f);
  // The snap would put 10 on 12; the value is limited to max again.
  EXPECT_EQ(dsp::clamp_to_spec(spec(0, 10, 0, "linear", 4.0f), 10.0f), 10.0f);
  // 5 / 4 = 1.25 rounds to one step, which is 4.
  EXPECT_EQ(dsp::clamp_to_spec(spec(0, 10, 0, "linear", 4.0f), 5.0f), 4.0f);
  // Either infinity yields the default, not the nearer limit; only finite values such as 11 are
  // clamped.
  EXPECT_EQ(dsp::clamp_to_spec(spec(0, 10, 7), kInf), 7.0f);
  EXPECT_EQ(dsp::clamp_to_spec(spec(0, 10, 7), -kInf), 7.0f);
  EXPECT_EQ(dsp::clamp_to_spec(spec(0, 10, 7), 11.0f), 10.0f);
  EXPECT_EQ(dsp::clamp_to_spec(spec(0, 10, 7, "linear", 0.0f), 3.3f), 3.3f);
}

TEST(ClampToSpec, BrokenSpecIsAnInternalFailure) {
  EXPECT_THROW(dsp::clamp_to_spec(spec(5, 1, 2), 3.0f), std::logic_error);
  EXPECT_THROW(dsp::clamp_to_spec(spec(kNaN, 1, 0), 0.5f), std::logic_error);
  try {
    dsp::from_normalized(spec(0, kNaN, 0), 0.5f);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "min > max, or either was NaN");
  }
}

TEST(ParamBank, BuildsFromSpecs) {
  std::vector<dsp::ParamSpec> specs = {spec(0, 10, 5, "linear", 4.0f), spec(-1, 1, 0.25f)};
  dsp::params::ParamBank<3> bank(specs);
  EXPECT_TRUE(bank.dirty);
  // The default is stored as given: 5 is off the step of 4, and a later set(0, 5) would store 4.
  EXPECT_EQ(bank.value[0], 5.0f);
  EXPECT_EQ(bank.step[0], 4.0f);
  EXPECT_EQ(bank.value[1], 0.25f);
  // A spec without a step is held as 0, the value that clamp_to_spec treats as no snapping.
  EXPECT_EQ(bank.step[1], 0.0f);
  // The extra slot stays at 0 with range [0, 0].
  EXPECT_EQ(bank.value[2], 0.0f);
  EXPECT_EQ(bank.min[2], 0.0f);
  EXPECT_EQ(bank.max[2], 0.0f);
  bank.set(2, 3.0f);
  EXPECT_EQ(bank.value[2], 0.0f);

  // Specs beyond N are ignored.
  dsp::params::ParamBank<1> small(specs);
  EXPECT_EQ(small.value[0], 5.0f);
}

TEST(ParamBank, SetClampsSnapsAndTracksDirty) {
  std::vector<dsp::ParamSpec> specs = {spec(0, 10, 0, "linear", 4.0f)};
  dsp::params::ParamBank<1> bank(specs);
  bank.dirty = false;
  bank.set(0, 10.0f);
  EXPECT_EQ(bank.value[0], 10.0f);
  EXPECT_TRUE(bank.dirty);

  bank.dirty = false;
  bank.set(0, 10.0f);  // equal value
  EXPECT_FALSE(bank.dirty);
  bank.set(1, 4.0f);  // index N
  // Non-finite values are dropped here, where clamp_to_spec would return the default; the stored
  // 10 survives and dirty stays false.
  bank.set(0, kNaN);
  bank.set(0, kInf);
  EXPECT_FALSE(bank.dirty);
  EXPECT_EQ(bank.value[0], 10.0f);

  bank.set(0, 5.0f);
  EXPECT_EQ(bank.value[0], 4.0f);
  EXPECT_TRUE(bank.dirty);
}

TEST(PluginDescriptor, ParamIndexFindsFirstExactMatch) {
  dsp::PluginDescriptor d;
  // Two parameters end up sharing the id "mix", so the lookup has to return the lower index.
  d.params = {spec(0, 1, 0), spec(0, 1, 0), spec(0, 1, 0)};
  d.params[0].id = "gain";
  d.params[1].id = "mix";
  d.params[2].id = "mix";
  EXPECT_EQ(d.param_index("mix"), 1u);
  EXPECT_EQ(d.param_index("gain"), 0u);
  EXPECT_EQ(d.param_index("Mix"), std::nullopt);
  EXPECT_EQ(d.param_index(""), std::nullopt);
}

TEST(PluginDescriptor, JsonFormLeavesUnsetOptionalsOut) {
  dsp::PluginDescriptor d;
  d.id = "zelvo.test";
  d.name = "Test";
  d.kind = dsp::DeviceKind::Instrument;
  d.category = "Synth";
  d.description = "A test device.";
  d.params.push_back(spec(0, 1, 0.1f));
  auto full = spec(0, 2, 1, "linear", 1.0f);
  full.id = "mode";
  full.name = "Mode";
  full.unit = "";
  full.options = std::vector<std::string>{"A", "B", "C"};
  full.group = "Macros";
  full.automatable = false;
  d.params.push_back(full);

  nlohmann::json j = d;
  // Comparing the whole string fixes the key order as well as the content, and it shows that 0.1f
  // prints as 0.1 without its widened double digits. The first parameter has no step, options,
  // group or automatable key, but its empty unit is written.
  EXPECT_EQ(dsp::json_clean::dump(j),
            R"({"category":"Synth","description":"A test device.","id":"zelvo.test","kind":"instrument",)"
            R"("name":"Test","params":[{"default":0.1,"id":"p","max":1.0,"min":0.0,"name":"P","scale":"linear","unit":""},)"
            R"({"automatable":false,"default":1.0,"group":"Macros","id":"mode","max":2.0,"min":0.0,"name":"Mode",)"
            R"("options":["A","B","C"],"scale":"linear","step":1.0,"unit":""}]})");

  d.kind = dsp::DeviceKind::Effect;
  d.sidechain = true;
  d.default_mix = 0.25f;
  d.uses_sample = false;
  j = d;
  EXPECT_EQ(j["kind"], "effect");
  EXPECT_EQ(j["sidechain"], true);
  // An optional set to false is still written; only an unset one is left out.
  EXPECT_EQ(j["usesSample"], false);
  EXPECT_EQ(dsp::json_clean::dump(j["defaultMix"]), "0.25");
}

TEST(StereoIo, FramesIsTheShortestOfBlockAndChannels) {
  float l[8] = {}, r[6] = {};
  dsp::StereoIo io{l, r};
  EXPECT_EQ(io.frames(32), 6u);
  EXPECT_EQ(io.frames(4), 4u);
  dsp::StereoIn in(io);
  EXPECT_EQ(in.frames(7), 6u);
}

TEST(ProcessCtx, SaneBpm) {
  EXPECT_EQ(dsp::sane_bpm(140.0), 140.0);
  EXPECT_EQ(dsp::sane_bpm(0.5), 120.0);
  EXPECT_EQ(dsp::sane_bpm(std::nan("")), 120.0);
  EXPECT_EQ(dsp::sane_bpm(std::numeric_limits<double>::infinity()), 120.0);
}

}  // namespace device_test
