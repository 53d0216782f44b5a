/*
 * Holds the device catalogue to a hand-kept table, so a change to a device's listed data or its
 * place must be made in both. entries() covers every table row, whether or not its device is built
 * in, while descriptors(), descriptor() and the two factories must agree with built_in() on which
 * devices exist. The three racks are described separately and are in neither the table nor the
 * factories. Both groups must survive a trip through JSON text.
 */
#include "dsp/catalog.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace catalog_test {

using dsp::DeviceKind;

// One expected catalogue entry. params is the exact parameter count, so adding or removing a
// device parameter means changing its row.
struct Row {
  const char* id;
  const char* name;
  DeviceKind kind;
  const char* category;
  std::size_t params;
};

// The catalogue in browser order.
const Row kTable[] = {
    {"zelvo.sampler", "Zelvo Sampler", DeviceKind::Instrument, "Sampler", 17},
    {"zelvo.audioclip", "Audio Clip", DeviceKind::Instrument, "Sampler", 7},
    {"zelvo.triosc", "Zelvo TriOsc", DeviceKind::Instrument, "Synth", 51},
    {"zelvo.kick808", "Zelvo 808", DeviceKind::Instrument, "Drums", 9},
    {"zelvo.drumsynth", "Zelvo DrumSynth", DeviceKind::Instrument, "Drums", 7},
    {"zelvo.eq", "Zelvo EQ", DeviceKind::Effect, "EQ", 27},
    {"zelvo.comp", "Zelvo Comp", DeviceKind::Effect, "Dynamics", 9},
    {"zelvo.limiter", "Zelvo Limiter", DeviceKind::Effect, "Dynamics", 4},
    {"zelvo.clipper", "Zelvo Clipper", DeviceKind::Effect, "Dynamics", 4},
    {"zelvo.reverb", "Zelvo Reverb", DeviceKind::Effect, "Space", 8},
    {"zelvo.delay", "Zelvo Delay", DeviceKind::Effect, "Space", 8},
    {"zelvo.drive", "Zelvo Drive", DeviceKind::Effect, "Distortion", 6},
    {"zelvo.filter", "Zelvo Filter", DeviceKind::Effect, "Filter", 9},
    {"zelvo.duck", "Zelvo Duck", DeviceKind::Effect, "Dynamics", 7},
    {"zelvo.utility", "Zelvo Utility", DeviceKind::Effect, "Utility", 7},
    {"zelvo.analyzer", "Zelvo Analyzer", DeviceKind::Effect, "Utility", 1},
    {"zelvo.fm", "Zelvo FM", DeviceKind::Instrument, "Synth", 51},
    {"zelvo.wavetable", "Zelvo Wave", DeviceKind::Instrument, "Synth", 34},
    {"zelvo.chorus", "Zelvo Chorus", DeviceKind::Effect, "Modulation", 9},
    {"zelvo.flanger", "Zelvo Flanger", DeviceKind::Effect, "Modulation", 10},
    {"zelvo.phaser", "Zelvo Phaser", DeviceKind::Effect, "Modulation", 9},
    {"zelvo.gate", "Zelvo Gate/Time", DeviceKind::Effect, "Creative", 40},
    {"zelvo.vocoder", "Zelvo Vocoder", DeviceKind::Effect, "Vocal", 16},
    {"zelvo.transient", "Zelvo Transient", DeviceKind::Effect, "Dynamics", 5},
    {"zelvo.squash", "Zelvo Squash", DeviceKind::Effect, "Dynamics", 11},
    {"zelvo.imager", "Zelvo Imager", DeviceKind::Effect, "Stereo", 6},
    {"zelvo.pitch", "Zelvo Tune", DeviceKind::Effect, "Vocal", 6},
    {"zelvo.multisampler", "Zelvo Multisampler", DeviceKind::Instrument, "Sampler", 10},
    {"zelvo.heat", "Zelvo Heat", DeviceKind::Effect, "Distortion", 14},
    {"zelvo.tapeecho", "Zelvo Tape Echo", DeviceKind::Effect, "Space", 11},
    {"zelvo.grain", "Zelvo Grain", DeviceKind::Effect, "Space", 11},
    {"zelvo.glue", "Zelvo Glue", DeviceKind::Effect, "Dynamics", 9},
    {"zelvo.deesser", "Zelvo De-Esser", DeviceKind::Effect, "Dynamics", 5},
    {"zelvo.slicer", "Zelvo Slicer", DeviceKind::Instrument, "Sampler", 12},
};

TEST(Catalog, EntriesMatchTheTableInOrder) {
  const auto entries = dsp::catalog::entries();
  // Stops the test on a mismatch, because the loop indexes kTable by the position in entries and
  // would run past its end if entries were longer.
  ASSERT_EQ(entries.size(), std::size(kTable));
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(kTable[i].id);
    EXPECT_EQ(entries[i].id, kTable[i].id);
    EXPECT_EQ(entries[i].name, kTable[i].name);
    EXPECT_EQ(entries[i].kind, kTable[i].kind);
    EXPECT_EQ(entries[i].category, kTable[i].category);
    EXPECT_EQ(entries[i].param_count, kTable[i].params);
    EXPECT_FALSE(entries[i].description.empty());
    ids.insert(entries[i].id);
  }
  // The set drops duplicates, so a repeated id would leave it smaller than the list.
  EXPECT_EQ(ids.size(), entries.size());
}

TEST(Catalog, FlagsSitOnExactlyTheirDevices) {
  const std::set<std::string_view> samples = {"zelvo.sampler", "zelvo.audioclip", "zelvo.multisampler",
                                              "zelvo.slicer"};
  const std::set<std::string_view> sidechains = {"zelvo.comp", "zelvo.duck", "zelvo.vocoder", "zelvo.glue"};
  for (const auto& e : dsp::catalog::entries()) {
    SCOPED_TRACE(std::string(e.id));
    // The flag is either true or absent: a stored false would fail too, since an optional holding
    // false is not equal to nullopt.
    EXPECT_EQ(e.uses_sample, samples.count(e.id) ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(e.sidechain, sidechains.count(e.id) ? std::optional<bool>(true) : std::nullopt);
    // Instruments carry no default mix at all. Among effects only these two ids start at 0.25; the
    // other "Space" devices, such as zelvo.tapeecho and zelvo.grain, start fully wet at 1.0.
    if (e.kind == DeviceKind::Instrument) {
      EXPECT_FALSE(e.default_mix.has_value());
    } else if (e.id == "zelvo.reverb" || e.id == "zelvo.delay") {
      EXPECT_EQ(e.default_mix, 0.25f);
    } else {
      EXPECT_EQ(e.default_mix, 1.0f);
    }
  }
}

TEST(Catalog, DescriptionsAreWordForWord) {
  const auto entries = dsp::catalog::entries();
  // The fixed positions follow kTable, counted from 0: 15 is zelvo.analyzer, 7 is zelvo.limiter
  // and 1 is zelvo.audioclip. Inserting a device ahead of them shifts these numbers.
  EXPECT_EQ(entries[15].description,
            "Spectrum, oscilloscope and loudness (LUFS / true peak) display. Passes audio through untouched.");
  EXPECT_EQ(entries[7].description,
            "Lookahead brickwall limiter (2 ms lookahead, 2.5 ms latency). With True peak on, the ceiling also holds "
            "for inter-sample peaks (4x oversampled detection). The master bus default.");
  // The clip player names the stretch library this build links.
  EXPECT_NE(entries[1].description.find("rendered in the background (Rubber Band)"), std::string_view::npos);
}

TEST(Catalog, DescriptorsListBuiltInDevicesInCatalogueOrder) {
  const auto list = dsp::catalog::descriptors();
  // The cursor only moves forward, skipping rows whose device is not listed. If zelvo.triosc came
  // right after zelvo.sampler, it would go from 0 to 2; a later zelvo.audioclip, row 1, would then
  // never be found and the cursor would reach the end of the table.
  std::size_t at = 0;
  for (const auto& d : list) {
    while (at < std::size(kTable) && d.id != kTable[at].id) ++at;
    ASSERT_LT(at, std::size(kTable)) << d.id << " is out of order or unknown";
    EXPECT_EQ(d.params.size(), kTable[at].params) << d.id;
  }
  std::size_t built = 0;
  // The scan above tolerates skipped rows, so the count is what shows that no built-in device was
  // left out.
  for (const auto& e : dsp::catalog::entries()) built += e.built_in() ? 1 : 0;
  EXPECT_EQ(list.size(), built);
}

TEST(Catalog, RacksCarryTheEightMacros) {
  const auto racks = dsp::catalog::rack_descriptors();
  ASSERT_EQ(racks.size(), 3u);
  const char* ids[] = {"zelvo.rack", "zelvo.drumrack", "zelvo.fxrack"};
  const char* names[] = {"Zelvo Rack", "Zelvo Drum Rack", "Zelvo FX Rack"};
  const DeviceKind kinds[] = {DeviceKind::Instrument, DeviceKind::Instrument, DeviceKind::Effect};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(racks[i].id, ids[i]);
    EXPECT_EQ(racks[i].name, names[i]);
    EXPECT_EQ(racks[i].kind, kinds[i]);
    EXPECT_EQ(racks[i].category, "Rack");
    // Used as conditions, the optionals test presence and not value, so even a stored false or a
    // mix of 0 would fail here.
    EXPECT_FALSE(racks[i].uses_sample || racks[i].sidechain || racks[i].default_mix);
    ASSERT_EQ(racks[i].params.size(), 8u);
  }
  const auto m = dsp::catalog::macro_params();
  ASSERT_EQ(m.size(), 8u);
  // Macro ids count from 1, so index 7 is macro8. The default nlohmann::json object keeps its keys
  // sorted, which is why the expected text runs alphabetically from "automatable" to "unit" rather
  // than in declaration order.
  nlohmann::json j = m[7];
  EXPECT_EQ(j.dump(), R"({"automatable":true,"default":0.0,"group":"Macros","id":"macro8","max":1.0,"min":0.0,)"
                      R"("name":"Macro 8","scale":"linear","unit":"%"})");
}

TEST(Catalog, EveryIdRoundTripsThroughItsJsonForm) {
  std::vector<dsp::PluginDescriptor> all;
  // describe() is applied to each entry without asking built_in(), so devices this build cannot
  // create are covered as well.
  for (const auto& e : dsp::catalog::entries()) all.push_back(dsp::catalog::describe(e));
  for (auto& r : dsp::catalog::rack_descriptors()) all.push_back(std::move(r));
  // 34 table rows plus 3 racks.
  ASSERT_EQ(all.size(), 37u);
  for (const auto& d : all) {
    SCOPED_TRACE(d.id);
    const nlohmann::json j = d;
    // Dumping and parsing again checks the text a reader would receive, not just the value held in
    // memory.
    const auto back = nlohmann::json::parse(j.dump());
    EXPECT_EQ(back.at("id").get<std::string>(), d.id);
    EXPECT_EQ(back.at("name").get<std::string>(), d.name);
    EXPECT_EQ(back.at("kind").get<std::string>(), d.kind == DeviceKind::Instrument ? "instrument" : "effect");
    EXPECT_EQ(back.at("category").get<std::string>(), d.category);
    EXPECT_EQ(back.at("description").get<std::string>(), d.description);
    // Absent optional fields are left out, never null.
    EXPECT_EQ(back.contains("usesSample"), d.uses_sample.has_value());
    EXPECT_EQ(back.contains("sidechain"), d.sidechain.has_value());
    EXPECT_EQ(back.contains("defaultMix"), d.default_mix.has_value());
    if (d.default_mix) {
      // Both 1.0 and 0.25 are exact in binary, so the float survives widening to double and the
      // comparison needs no tolerance.
      EXPECT_EQ(back["defaultMix"].get<double>(), *d.default_mix == 1.0f ? 1.0 : 0.25);
    }
  }
}

TEST(Catalog, FactoriesMatchIdsExactly) {
  // Ids are matched byte for byte: other letter case, a leading or trailing space and the empty
  // string all find nothing. The rack ids are real, yet the factories return null for them too.
  for (const char* id : {"zelvo.rack", "zelvo.drumrack", "zelvo.fxrack", "Zelvo.fm", " zelvo.fm", "zelvo.fm ",
                         "ZELVO.EQ", "", "zelvo.nothing"}) {
    EXPECT_EQ(dsp::create_instrument(id, 512, 48000.0f), nullptr) << id;
    EXPECT_EQ(dsp::create_effect(id, 48000.0f), nullptr) << id;
  }
  EXPECT_FALSE(dsp::descriptor("zelvo.rack").has_value());
  EXPECT_FALSE(dsp::descriptor("zelvo.nothing").has_value());
  // Each factory builds its own kind only, and exactly the built-in devices.
  for (const auto& e : dsp::catalog::entries()) {
    SCOPED_TRACE(std::string(e.id));
    // The second argument is 0 here, and a built-in instrument must still be created.
    auto inst = dsp::create_instrument(e.id, 0, 48000.0f);
    // Both factories are tried with every id, so an effect id given to create_instrument, or the
    // reverse, must give null.
    auto fx = dsp::create_effect(e.id, 48000.0f);
    EXPECT_EQ(inst != nullptr, e.built_in() && e.kind == DeviceKind::Instrument);
    EXPECT_EQ(fx != nullptr, e.built_in() && e.kind == DeviceKind::Effect);
    EXPECT_EQ(dsp::descriptor(e.id).has_value(), e.built_in());
  }
}

}  // namespace catalog_test
