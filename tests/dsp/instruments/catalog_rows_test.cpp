// The five instruments as the catalogue gives them to the compiler and the
// factory generator.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/catalog.h"
#include "dsp/instruments/render_support.h"

namespace catalog_rows_test {

namespace is = instrument_support;

// `params` is the full size of the descriptor, which may exceed the number of ids listed:
// zelvo.kick808 has 9 parameters and 7 ids here.
struct Row {
  const char* id;
  std::size_t params;
  std::vector<const char*> factory_ids;  // the ids the factory generator sets
};

const Row kRows[] = {
    {"zelvo.fm", 51, {"algorithm", "op1Ratio", "op1Level", "op1Decay", "op1Sustain", "op1Release", "op2Ratio",
                      "op2Level", "op2Decay", "op2Sustain", "op2Release", "op3Ratio", "op3Level", "op3Decay",
                      "op3Sustain", "op3Release", "op3Detune", "op4Ratio", "op4Level", "op4Decay", "op4Sustain"}},
    {"zelvo.triosc", 51, {"osc1Shape", "osc1Fine", "osc2Shape", "osc2Fine", "osc2Level", "osc3Shape", "osc3Coarse",
                          "osc3Level", "unisonDetune", "drift", "gain", "ampAttack", "ampDecay", "ampSustain",
                          "ampRelease", "cutoff", "reso", "filterEnvAmount", "filterEnvAttack", "filterEnvDecay",
                          "filterEnvSustain"}},
    {"zelvo.wavetable", 34, {"table", "position", "unison", "detune", "spread", "cutoff", "reso", "filterKeyTrack",
                             "ampAttack", "ampDecay", "ampSustain", "ampRelease", "modAttack", "modDecay",
                             "modToCutoff", "gain"}},
    {"zelvo.drumsynth", 7, {"voice", "tune", "decay", "tone", "snap", "drive", "gain"}},
    {"zelvo.kick808", 9, {"decay", "punch", "punchDecay", "click", "drive", "tone", "gain"}},
};

// The ids are looked up by name, so renaming a parameter in the catalogue fails here. The count is
// exact: adding or removing one means changing the row as well.
TEST(InstrumentRows, DescriptorsCarryEveryParameterTheFactoryNames) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.id);
    const auto d = dsp::descriptor(r.id);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->params.size(), r.params);
    for (const char* id : r.factory_ids) EXPECT_TRUE(d->param_index(id).has_value()) << id;
    for (const auto& p : d->params) {
      EXPECT_LE(p.min, p.default_value) << p.id;
      EXPECT_LE(p.default_value, p.max) << p.id;
      EXPECT_FALSE(p.automatable.has_value()) << p.id;
      if (p.options) {
        // One option for each whole step with both ends included: a range of 0 to 3 needs 4 names.
        EXPECT_EQ(p.options->size(), static_cast<std::size_t>(p.max - p.min) + 1) << p.id;
      }
    }
  }
}

// prepare() is never called, so the instrument must be playable straight from create_instrument(),
// even when the rate is NaN or 1e9.
TEST(InstrumentRows, EveryInstrumentPlaysAtAnyRateWithoutPrepare) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& r : kRows)
    for (float rate : {48000.0f, 44100.0f, 96000.0f, 8000.0f, 1000.0f, nan, 1e9f}) {
      SCOPED_TRACE(std::string(r.id) + " at " + std::to_string(rate));
      auto inst = dsp::create_instrument(r.id, 0, rate);
      ASSERT_NE(inst, nullptr);
      dsp::NoteMeta m;
      // The bad pan goes with an otherwise valid note, which must still be heard on the left, the
      // channel whose peak is measured.
      m.pan = nan;
      m.mod_x = 1.0f;
      inst->note_on(0, 48, m, 48.0f, 0.9f);
      // A second note, 7 frames into the block, has NaN for both pitch and velocity; it must not
      // spread NaN into the output it shares with the first.
      inst->note_on(7, 67, {}, nan, nan);
      const auto s = is::render(*inst, 4096, 100);
      float peak = 0.0f;
      for (std::size_t i = 0; i < s.left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(s.left[i]) && std::isfinite(s.right[i])) << i;
        peak = std::max(peak, std::fabs(s.left[i]));
      }
      EXPECT_GT(peak, 1e-4f);
      EXPECT_LE(inst->activity(), 1.0f);
      inst->all_off();
      // Nothing is rendered after all_off(), so it has to end the voices at once and not leave
      // them to a release.
      EXPECT_FALSE(inst->is_active());
    }
}

}  // namespace catalog_rows_test
