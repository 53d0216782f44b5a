// What the factory relies on in the stock devices: every parameter id its
// recipes name exists, a device plays right after creation without
// prepare, and equal inputs give equal samples.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/catalog.h"
#include "dsp/effects/reverb.h"
#include "dsp/factory/synth.h"
#include "dsp/instruments/drums.h"
#include "dsp/instruments/kick808.h"

namespace factory_devices_test {

namespace synth = dsp::factory::synth;

// A catalog id with the parameter ids that must be found under it; a list need not name each
// parameter the device has.
struct Device {
  std::string id;
  std::vector<std::string> params;
};

// The list is built on the first call and lives until the program ends, so the reference, and the
// pointer taken to it in the parameter test, stay valid.
const std::vector<Device>& instruments() {
  static const std::vector<Device> list = {
      {"zelvo.fm", {"algorithm", "op1Ratio", "op1Level", "op1Decay", "op1Sustain", "op1Release", "op2Ratio",
                    "op2Level", "op2Decay", "op2Sustain", "op2Release", "op3Ratio", "op3Level", "op3Decay",
                    "op3Sustain", "op3Release", "op3Detune", "op4Ratio", "op4Level", "op4Decay", "op4Sustain"}},
      {"zelvo.triosc", {"osc1Shape", "osc1Fine", "osc2Shape", "osc2Fine", "osc2Level", "osc3Shape", "osc3Coarse",
                        "osc3Level", "unisonDetune", "drift", "gain", "ampAttack", "ampDecay", "ampSustain",
                        "ampRelease", "cutoff", "reso", "filterEnvAmount", "filterEnvAttack", "filterEnvDecay",
                        "filterEnvSustain"}},
      {"zelvo.wavetable", {"table", "position", "unison", "detune", "spread", "cutoff", "reso", "filterKeyTrack",
                           "ampAttack", "ampDecay", "ampSustain", "ampRelease", "modAttack", "modDecay",
                           "modToCutoff", "gain"}},
  };
  return list;
}

// Kept apart from the instruments because these are tested with an input signal, while instruments
// are played by notes.
const std::vector<Device>& effects() {
  static const std::vector<Device> list = {
      {"zelvo.reverb", {"mode", "size", "decay", "predelay", "damping", "lowCut", "diffusion", "width"}},
      {"zelvo.drive", {"mode", "drive", "tone", "output"}},
      {"zelvo.delay", {"sync", "division", "feedback", "pingPong", "lowCut", "highCut", "modDepth"}},
      {"zelvo.chorus", {"voices", "rate", "depth", "mix"}},
  };
  return list;
}

// Sums the squares over all channels, so opposite signs cannot cancel. A NaN sample makes the sum
// NaN, which also fails the checks for more than zero.
float energy(const dsp::factory::Channels& set) {
  float e = 0.0f;
  for (const auto& c : set) {
    for (float x : c) e += x * x;
  }
  return e;
}

TEST(FactoryDevices, EveryNamedParameterExists) {
  for (const auto* group : {&instruments(), &effects()}) {
    for (const Device& d : *group) {
      const auto desc = dsp::descriptor(d.id);
      // Stops the test here, because the descriptor is dereferenced in the next loop.
      ASSERT_TRUE(desc) << d.id;
      for (const auto& p : d.params) EXPECT_TRUE(desc->param_index(p)) << d.id << " " << p;
    }
  }
  // The kick is looked up in its own parameter list instead of through the catalog.
  const auto k808 = dsp::instruments::kick808::param_specs();
  for (const char* id : {"decay", "punch", "punchDecay", "click", "drive", "tone", "gain"}) {
    EXPECT_TRUE(std::any_of(k808.begin(), k808.end(), [id](const dsp::ParamSpec& s) { return s.id == id; })) << id;
  }
  const auto reverb = dsp::effects::reverb::param_specs();
  // Compared by position, so a reverb parameter that is moved fails even though its id still
  // exists. Range and default are checked as well, since a changed default would alter the sound
  // of a recipe that leaves it unset.
  const struct {
    const char* id;
    float min, max, def;
  } order[] = {  // -1: the factory relies on no particular minimum
{"mode", 0, 2, 1},           {"size", 0, 1, 0.6f},        {"decay", 0.1f, 20, 2.2f},
               {"predelay", -1, 250, 12},     {"damping", 1000, 20000, 7000}, {"lowCut", 20, 1000, 120},
               {"diffusion", 0, 1, 0.75f},  {"width", 0, 1, 1}};
  // Must hold before the loop, which indexes the list up to 7.
  ASSERT_EQ(reverb.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(reverb[i].id, order[i].id);
    if (order[i].min >= 0) {
      EXPECT_EQ(reverb[i].min, order[i].min) << order[i].id;
    }
    EXPECT_EQ(reverb[i].max, order[i].max) << order[i].id;
    EXPECT_EQ(reverb[i].default_value, order[i].def) << order[i].id;
  }
}

TEST(FactoryDevices, PlayWithoutPrepareAndRepeatThemselves) {
  for (const Device& d : instruments()) {
    SCOPED_TRACE(d.id);
    const auto a = synth::play(d.id, {}, {48.0f, 55.0f}, 0.9f, 0.2f, 0.4f);
    // Checked along with the equality below, because two silent results would be equal too.
    EXPECT_GT(energy(a), 0.0f);
    // A second run from the same arguments must match sample for sample; a device that drew on the
    // clock or on state left by the first run would fail.
    EXPECT_EQ(synth::play(d.id, {}, {48.0f, 55.0f}, 0.9f, 0.2f, 0.4f), a);
  }
  std::vector<float> tone(9600);
  // At 0.05 radians a sample, one period takes about 126 samples, so the 9600 hold some 76
  // periods.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.05f * float(i));
  for (const Device& d : effects()) {
    SCOPED_TRACE(d.id);
    // The effect works in place, so each run gets fresh copies and tone stays intact for the next
    // device.
    std::vector<float> l = tone, r = tone;
    synth::effect(d.id, {}, l, r, 0.2f);
    EXPECT_GT(energy({l, r}), 0.0f);
    std::vector<float> l2 = tone, r2 = tone;
    synth::effect(d.id, {}, l2, r2, 0.2f);
    EXPECT_EQ(l2, l);
    EXPECT_EQ(r2, r);
  }
  using dsp::instruments::drums::DrumKind;
  // The number of kinds is written out, so a kind appended to the enum is tested only once this
  // bound is raised.
  for (int kind = 0; kind < 10; ++kind) {
    const auto a = dsp::instruments::drums::render(DrumKind(kind), {}, 5, 48000.0f);
    EXPECT_GT(energy({a}), 0.0f) << kind;
    EXPECT_EQ(dsp::instruments::drums::render(DrumKind(kind), {}, 5, 48000.0f), a) << kind;
  }
  const auto k = dsp::instruments::kick808::Kick808::render_note({}, 48000.0f, 36.0f, 0.5f);
  // Half a second at 48000 Hz is 24000 samples; the length follows from the arguments, not from
  // how long the kick rings.
  EXPECT_EQ(k.size(), 24000u);
  EXPECT_GT(energy({k}), 0.0f);
  EXPECT_EQ(dsp::instruments::kick808::Kick808::render_note({}, 48000.0f, 36.0f, 0.5f), k);
}

}  // namespace factory_devices_test
