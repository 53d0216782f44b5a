// The device catalogue built from test descriptors, in both forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/device.h"
#include "engine/compile/plugins.h"

namespace plugins_test {

using nlohmann::json;

// Feeds two made-up devices to the device catalogue and checks its two outputs, a JSON value and
// an indented text, against each other and against exact wording. The descriptors reach the
// catalogue through a factory function. The bare parameter leaves its optional fields unset while
// the full one sets them, so the tests can tell a member that is left out from one written with an
// empty or false value.
std::vector<dsp::PluginDescriptor> test_descriptors() {
  dsp::ParamSpec bare;
  bare.id = "bare";
  bare.name = "Bare";
  bare.min = 0.1f;
  bare.max = std::numeric_limits<float>::infinity();
  bare.default_value = 0.5f;
  dsp::ParamSpec full;
  full.id = "full";
  full.name = "Full";
  full.min = -std::numeric_limits<float>::infinity();
  full.max = 1.0f;
  full.step = 0.1f;
  // An empty list is not the same as no list: this parameter writes an empty options member, while
  // bare has no such key.
  full.options = std::vector<std::string>{};
  full.group = "G";
  full.automatable = false;
  full.scale = "gain";

  dsp::PluginDescriptor inst;
  inst.id = "test.inst";
  inst.name = "Inst";
  inst.kind = dsp::DeviceKind::Instrument;
  inst.category = "Cat";
  inst.description = "Desc";
  inst.params = {bare, full};
  inst.uses_sample = true;
  dsp::PluginDescriptor fx;
  fx.id = "test.fx";
  fx.name = "Fx";
  fx.sidechain = false;
  fx.default_mix = 0.1f;
  return {inst, fx};
}

// Only the descriptor function is filled in; the catalogue is written without building a device.
engine::DeviceFactories factories() {
  engine::DeviceFactories f;
  f.descriptors = test_descriptors;
  return f;
}

std::vector<std::string> keys(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(Catalog, BothFormsWriteTheSameMembers) {
  const json value = engine::plugins::catalog_json(factories());
  const std::string text = engine::plugins::catalog_text(factories());
  // Equality asks for more than matching keys. An infinite bound must be a real null in the value,
  // not an infinity that turns into null when dumped, and 0.1f must be held as the double 0.1.
  EXPECT_EQ(json::parse(text), value);
  EXPECT_EQ(engine::plugins::catalog_json(factories()), value);

  const json& params = value["plugins"][0]["params"];
  // A bare parameter has exactly the seven keys (sorted in the value).
  EXPECT_EQ(keys(params[0]), (std::vector<std::string>{"default", "id", "max", "min", "name", "scale", "unit"}));
  EXPECT_EQ(keys(params[1]), (std::vector<std::string>{"automatable", "default", "group", "id", "max", "min", "name",
                                                       "options", "scale", "step", "unit"}));
  EXPECT_EQ(keys(value["plugins"][1]), (std::vector<std::string>{"category", "defaultMix", "description", "id", "kind",
                                                                 "name", "params", "sidechain"}));
  EXPECT_EQ(keys(value), (std::vector<std::string>{"plugins", "version"}));

  // 32-bit values by their own shortest text; infinite bounds as null.
  const std::string line = value.dump();
  // Widening 0.1f to double would print 0.10000000149011612, so that beginning must appear in
  // neither form.
  for (const std::string& form : {line, text}) {
    EXPECT_EQ(form.find("0.10000000149"), std::string::npos);
  }
  // dump() writes no space after a colon and the text form writes one, hence the two spellings of
  // the searches.
  EXPECT_NE(line.find(R"("min":0.1)"), std::string::npos);
  EXPECT_NE(line.find(R"("max":null)"), std::string::npos);
  EXPECT_NE(line.find(R"("step":0.1)"), std::string::npos);
  EXPECT_NE(line.find(R"("defaultMix":0.1)"), std::string::npos);
  EXPECT_NE(text.find(R"("min": 0.1,)"), std::string::npos);
  EXPECT_NE(text.find(R"("max": null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("min": null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("options": [],)"), std::string::npos);
}

TEST(Catalog, TextKeepsDeclarationOrderWithTwoSpaceIndent) {
  const std::string text = engine::plugins::catalog_text(factories());
  // The raw string begins with a line break and ends with the bracket of the list, so it matches
  // only if this device comes last and has no further members.
  const std::string fx = R"(
    {
      "id": "test.fx",
      "name": "Fx",
      "kind": "effect",
      "category": "",
      "description": "",
      "params": [],
      "sidechain": false,
      "defaultMix": 0.1
    }
  ])";
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"plugins\": [\n    {\n      \"id\": \"test.inst\",\n"
                               "      \"name\": \"Inst\",\n      \"kind\": \"instrument\",\n"))
      << text;
  EXPECT_NE(text.find(fx), std::string::npos) << text;
  // The brace directly after scale shows that a bare parameter ends there, with no optional member
  // behind it.
  EXPECT_NE(text.find("\"params\": [\n        {\n          \"id\": \"bare\",\n          \"name\": \"Bare\",\n"
                      "          \"min\": 0.1,\n          \"max\": null,\n          \"default\": 0.5,\n"
                      "          \"unit\": \"\",\n          \"scale\": \"linear\"\n        },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"scale\": \"gain\",\n          \"step\": 0.1,\n          \"options\": [],\n"
                      "          \"group\": \"G\",\n          \"automatable\": false\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"description\": \"Desc\",\n      \"params\""), std::string::npos);
  // usesSample closes the device, and the comma after the brace leads on to the effect.
  EXPECT_NE(text.find("\"usesSample\": true\n    },"), std::string::npos);
}

TEST(Catalog, NoDescriptorFunctionGivesAnEmptyList) {
  engine::DeviceFactories none;
  EXPECT_EQ(engine::plugins::catalog_json(none), json::parse(R"({"version":1,"plugins":[]})"));
  // The version is still written, the empty list stays on one line, and the text has no line break
  // at its end.
  EXPECT_EQ(engine::plugins::catalog_text(none), "{\n  \"version\": 1,\n  \"plugins\": []\n}");
}

}  // namespace plugins_test
