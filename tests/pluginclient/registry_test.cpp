// The plug-in registry: scan-cache documents and records, parameter
// conversion, and what readers see of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pluginclient/registry.h"
#include "support/proc.h"

namespace registry_test {

using nlohmann::json;
namespace reg = pluginclient::registry;

// A complete record; tests change or drop members of it.
json record(const std::string& id) {
  return {{"id", id}, {"name", "Synth"}, {"kind", "instrument"}, {"path", "/plug/" + id}};
}

// Registers the records and gives back the one entry registered under `id`.
reg::Entry registered(const std::string& id, json params) {
  // Only the parameters vary; the rest of the record is valid. Any message or a count other than 1
  // therefore points at the parameters under test.
  json r = record(id);
  r["params"] = std::move(params);
  auto done = reg::register_json(json::array({r}));
  EXPECT_EQ(done.count, 1u);
  EXPECT_EQ(done.messages, std::vector<std::string>{});
  auto e = reg::entry(id);
  EXPECT_TRUE(e.has_value());
  // A missing entry has already been reported above, and an empty one is returned because reading
  // an absent optional would be undefined.
  return e.value_or(reg::Entry{});
}


TEST(PluginRegistry, ScanCacheDocumentsGiveTheirCountAndSkipLines) {
  // Both helpers start from a valid record and change one member, so a skipped record can be
  // traced to that member.
  auto without = [](const std::string& id, const char* key) {
    json r = record(id);
    r.erase(key);
    return r.dump();
  };
  auto with = [](const std::string& id, const char* key, json value) {
    json r = record(id);
    r[key] = std::move(value);
    return r.dump();
  };
  // The expected text includes the line feed, so several skipped records can be joined in the
  // order in which they are reported.
  auto skipped = [](const std::string& m) { return "[plugins] skipped a descriptor: " + m + "\n"; };
  // A document is a list, or an object with the list under "plugins". Without that key, or with a
  // bare number, it holds no plug-ins and nothing is reported. A bad record skips itself alone: of
  // "VST3:x", "vst3x" and "vst3:" the last is still registered, so the count is 1 with two
  // messages. Ids differ between the cases because the registry outlives each of them.
  struct Case {
    std::string doc;
    std::size_t count;
    std::string err;
  } cases[] = {
      {"[]", 0, ""},
      {R"({"plugins":[]})", 0, ""},
      {R"({"other":1})", 0, ""},
      {"42", 0, ""},
      {R"({"plugins":{}})", 0, skipped("plugins must be an array")},
      {R"({"plugins":null, "x":[]})", 0, skipped("plugins must be an array")},
      {"[" + without("vst3:nopath", "path") + "]", 0, skipped("missing field `path`")},
      {"[" + without("vst3:nocat", "category") + "]", 1, ""},
      {"[" + with("VST3:x", "id", "VST3:x") + "," + with("vst3x", "id", "vst3x") + "," + record("vst3:").dump() + "]",
       1, skipped("'VST3:x' is not a vst3:/clap: plugin id") + skipped("'vst3x' is not a vst3:/clap: plugin id")},
      {"[" + with("clap:f", "format", "vst3") + "," + with("clap:g", "format", nullptr) + "," +
           with("vst3:h", "format", "vst3") + "]",
       2, skipped("'clap:f' says format 'vst3'")},
      {"[" + with("vst3:k", "kind", "Effect") + "]", 0, skipped("'vst3:k' has unknown kind 'Effect'")},
      {"[" + with("vst3:c", "category", nullptr) + "]", 0, skipped("invalid type: null, expected a string")},
      // Array forms: every position present, optional ones included.
      {R"([["vst3:short","S","effect"]])", 0, skipped("invalid length 3, expected struct ExtDesc with 8 elements")},
      {R"([["vst3:long","L","effect","","",[],"/p",null,1]])", 0,
       skipped("invalid length 9, expected fewer elements in array")},
      {R"([["vst3:arr","A","effect","Cat","",[["1","P",0,1,0.5,"","",null,null,null,null]],"/p","vst3"]])", 1, ""},
      {R"([["vst3:parr","A","effect","","",[["1","P",0,1]],"/p",null]])", 0,
       skipped("invalid length 4, expected struct ExtParam with 11 elements")},
      // Type errors, each in the reader's words.
      {"[7]", 0, skipped("invalid type: integer `7`, expected struct ExtDesc")},
      {"[" + with("vst3:t1", "id", 5) + "]", 0, skipped("invalid type: integer `5`, expected a string")},
      {"[" + with("vst3:t2", "name", true) + "]", 0, skipped("invalid type: boolean `true`, expected a string")},
      {"[" + with("vst3:t3", "description", -2) + "]", 0, skipped("invalid type: integer `-2`, expected a string")},
      {"[" + with("vst3:t4", "params", json::object()) + "]", 0, skipped("invalid type: map, expected a sequence")},
      {"[" + with("vst3:t5", "params", nullptr) + "]", 0, skipped("invalid type: null, expected a sequence")},
      {"[" + with("vst3:t6", "params", json::array({2.5})) + "]", 0,
       skipped("invalid type: floating point `2.5`, expected struct ExtParam")},
      {"[" + with("vst3:t7", "format", json::array()) + "]", 0, skipped("invalid type: sequence, expected a string")},
      {"[" + with("vst3:t8", "params", R"([{"id":"1","name":"P","min":"0","max":1,"default":0}])"_json) + "]", 0,
       skipped("invalid type: string \"0\", expected f64")},
      {"[" + with("vst3:t9", "params", R"([{"id":"1","name":"P","min":0,"max":1,"default":0,"step":"1"}])"_json) +
           "]",
       0, skipped("invalid type: string \"1\", expected f64")},
      {"[" + with("vst3:ta", "params", R"([{"id":"1","name":"P","min":0,"max":1,"default":0,"options":[1]}])"_json) +
           "]",
       0, skipped("invalid type: integer `1`, expected a string")},
      {"[" + with("vst3:tb", "params", R"([{"id":"1","name":"P","min":0,"max":1,"default":0,"automatable":1}])"_json) +
           "]",
       0, skipped("invalid type: integer `1`, expected a boolean")},
      {"[" + with("vst3:tc", "params", R"([{"id":"1","name":"P","min":0,"max":1,"default":0,"unit":null}])"_json) +
           "]",
       0, skipped("invalid type: null, expected a string")},
      {"[" + with("vst3:td", "params", R"([{"id":"1","name":"P","max":1,"default":0}])"_json) + "]", 0,
       skipped("missing field `min`")},
      // Nulls where the tables allow them, and unknown keys.
      {"[" + with("vst3:ok", "params",
                  R"([{"id":"1","name":"P","min":0,"max":1,"default":0,"step":null,"options":null,"group":null,
                       "automatable":null,"extra":{"x":[1]}}])"_json) +
           "]",
       1, ""},
  };
  testsupport::TempDir dir;
  const std::string path = dir.file("scan.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before register_file opens it. Truncating removes the text of the case before.
    std::ofstream(path, std::ios::trunc) << c.doc;
    testing::internal::CaptureStderr();
    auto n = reg::register_file(path);
    std::string err = testing::internal::GetCapturedStderr();
    // Skipped records don't make the call fail; they only lower the count and print their lines.
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, c.count);
    EXPECT_EQ(err, c.err);
  }
  // What the table registered, as registered.
  auto nocat = reg::entry("vst3:nocat");
  ASSERT_TRUE(nocat);
  // A missing category is registered as empty text, whereas a null one was refused in the table
  // above.
  EXPECT_EQ(nocat->descriptor->category, "");
  auto bare = reg::entry("vst3:");
  ASSERT_TRUE(bare);
  // The prefix by itself is accepted as an id, which leaves nothing for the plug-in's own part.
  EXPECT_EQ(bare->plugin_id, "");
  EXPECT_EQ(bare->format, reg::Format::Vst3);
  // The record's format was null, so the format comes from the prefix of the id.
  EXPECT_EQ(reg::entry("clap:g")->format, reg::Format::Clap);
  // In the array form a member is known by its position alone; the category is the fourth.
  EXPECT_EQ(reg::entry("vst3:arr")->descriptor->category, "Cat");
  EXPECT_FALSE(reg::entry("vst3:nopath"));
}

TEST(PluginRegistry, UnreadableFilesFailWithASentence) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("bad.json")) << "[\n  {nope";
  // In UTF-8 the byte E9 opens a three-byte sequence, but a quotation mark follows it, so the text
  // is refused before it is read as JSON.
  std::ofstream(dir.file("latin1.json")) << "[{\"name\":\"Caf\xe9\"}]";
  auto missing = reg::register_file(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read " + dir.file("none.json") + ": No such file or directory");
  // A directory can be opened for reading on POSIX systems and the failure comes with the first
  // read, so this covers a different step from the missing file.
  auto folder = reg::register_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Cannot read " + dir.path() + ": Is a directory");
  auto latin1 = reg::register_file(dir.file("latin1.json"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "Cannot read " + dir.file("latin1.json") + ": stream did not contain valid UTF-8");
  auto bad = reg::register_file(dir.file("bad.json"));
  ASSERT_FALSE(bad);
  // Only the start and the position are compared, since the rest of the sentence is the JSON
  // parser's own wording.
  EXPECT_TRUE(bad.error().starts_with(dir.file("bad.json") + " is not valid JSON: ")) << bad.error();
  EXPECT_NE(bad.error().find("line 2, column 5"), std::string::npos) << bad.error();
}

TEST(PluginRegistry, ParametersAreConvertedToTheDeviceModel) {
  // Each record breaks one or two rules of the conversion. None of them is refused: the values are
  // corrected and all eight parameters stay in their order.
  reg::Entry e = registered("clap:params", R"([
    {"id":"7","name":"Swapped","min":10,"max":0,"default":20,"unit":"dB","scale":"log","step":0},
    {"id":"+3","name":"Log","min":1,"max":100,"default":0.1,"scale":"log","step":0.5,"options":["a","b"],
     "group":"G","automatable":false},
    {"id":"-1","name":"Gain","min":0,"max":2,"default":1,"scale":"gain","step":-1},
    {"id":"gain","name":"LogFromZero","min":0,"max":1,"default":0.5,"scale":"log"},
    {"id":"4294967296","name":"TooLarge","min":-1e300,"max":1e300,"default":0},
    {"id":"+","name":"SignAlone","min":0,"max":1,"default":0},
    {"id":"4294967295","name":"Largest","min":0,"max":1,"default":0},
    {"id":"","name":"Empty","min":0,"max":1,"default":0}
  ])"_json);
  const auto& p = e.descriptor->params;
  ASSERT_EQ(p.size(), 8u);
  // An id of digits, with or without a plus sign, is used as the number if it fits 32 bits;
  // otherwise the parameter's position is. So "+3" gives 3, "-1" at position 2 gives 2, and
  // 4294967296 at position 4 gives 4. Numbers can repeat: "gain" at position 3 also gets 3, and
  // the empty id at position 7 gets 7 like the first one.
  EXPECT_EQ(*e.param_numbers, (std::vector<std::uint32_t>{7, 3, 2, 3, 4, 5, 4294967295u, 7}));
  // The first row also loses its log scale: once 10 and 0 are put in order the lower bound is 0,
  // and a logarithm needs one above that.
  struct Want {
    float min, max, def;
    const char* scale;
    std::optional<float> step;
  } want[] = {
      {0, 10, 10, "linear", std::nullopt},       // bounds ordered, default clamped, step 0 dropped
      {1, 100, 1, "log", 0.5f},                  // default raised to the lower bound
      {0, 2, 1, "linear", std::nullopt},         // "gain" maps linearly; step below 0 dropped
      {0, 1, 0.5f, "linear", std::nullopt},      // log needs a lower bound above 0
      {-INFINITY, INFINITY, 0, "linear", std::nullopt},  // narrowed to 32 bits
  };
  // The table covers the first five parameters. The last three are there for their numbers only.
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(p[i].name);
    EXPECT_EQ(p[i].min, want[i].min);
    EXPECT_EQ(p[i].max, want[i].max);
    EXPECT_EQ(p[i].default_value, want[i].def);
    EXPECT_EQ(p[i].scale, want[i].scale);
    EXPECT_EQ(p[i].step, want[i].step);
  }
  EXPECT_EQ(p[0].unit, "dB");
  EXPECT_EQ(p[1].options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p[1].group, "G");
  EXPECT_EQ(p[1].automatable, false);
  // Members that the record leaves out stay absent instead of taking a default, so a reader can
  // tell "not given" from false.
  EXPECT_FALSE(p[0].options || p[0].group || p[0].automatable);
  EXPECT_EQ(e.descriptor->id, "clap:params");
  EXPECT_EQ(e.descriptor->kind, dsp::DeviceKind::Instrument);
  EXPECT_FALSE(e.descriptor->uses_sample || e.descriptor->sidechain || e.descriptor->default_mix);
}

TEST(PluginRegistry, EntriesAreAddedOrReplacedNeverRemoved) {
  json first = record("vst3:twice");
  json second = record("vst3:twice");
  second["name"] = "Second";
  second["path"] = "/second";
  auto done = reg::register_json(json::array({first, record("clap:kept"), second}));
  EXPECT_EQ(done.count, 2u);  // plug-ins, not records: the repeat replaced the first
  auto e = reg::entry("vst3:twice");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->descriptor->name, "Second");
  EXPECT_EQ(e->path, "/second");
  EXPECT_EQ(e->plugin_id, "twice");
  // Equal pointers mean that both lookups lead to the same descriptor object.
  EXPECT_EQ(e->descriptor, reg::descriptor("vst3:twice"));  // shared, not copied

  // A later list without a plug-in leaves it in place.
  EXPECT_EQ(reg::register_json(json::array({record("clap:other")})).count, 1u);
  EXPECT_TRUE(reg::entry("clap:kept"));

  EXPECT_EQ(reg::descriptor("zelvo.eq"), nullptr);
  EXPECT_EQ(reg::descriptor("clap:never-registered"), nullptr);
  // Ids are compared with their case, so this doesn't find the entry registered as "vst3:twice".
  EXPECT_FALSE(reg::entry("VST3:twice"));

  // Here a value that isn't a list is reported, whereas a whole document of "42" counts as empty
  // without a message.
  for (json bad : {json(nullptr), json::object(), json("x")}) {
    auto r = reg::register_json(bad);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.messages, std::vector<std::string>{"plugins must be an array"});
  }
}

TEST(PluginRegistry, TextsArePooledOnce) {
  const std::string& a = reg::intern("pooled text");
  // The second text is a different string object with the same content, so equal addresses show
  // that the pool goes by content.
  EXPECT_EQ(&a, &reg::intern(std::string("pooled ") + "text"));
  json r = record("clap:pooled");
  r["params"] = R"([{"id":"1","name":"P","min":0,"max":1,"default":0,"unit":"Hz","options":["x"]}])"_json;
  reg::register_json(json::array({r}));
  // The size is taken after the first registration, which may add texts. Registering the same
  // record again must add none.
  const std::size_t size = reg::pool_size();
  reg::register_json(json::array({r}));
  EXPECT_EQ(reg::pool_size(), size);
}

// A reader that sees the first record of a list sees all of it: the list is
// registered under one write lock.
TEST(PluginRegistry, ReadersNeverSeeHalfAList) {
  constexpr int kLists = 30;
  constexpr int kPerList = 300;
  auto id = [](int list, int k) { return "clap:half-" + std::to_string(list) + "-" + std::to_string(k); };
  // The lists are built before the readers start, so the writing loop does little else than
  // register.
  std::vector<json> lists;
  for (int l = 0; l < kLists; ++l) {
    json list = json::array();
    for (int k = 0; k < kPerList; ++k) list.push_back(record(id(l, k)));
    lists.push_back(std::move(list));
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (int l = 0; l < kLists; ++l) {
          // The order of the two lookups matters. Entries are never removed, so once the first
          // record is visible the last one must be too. Asked the other way round, a list
          // registered between the two lookups would be counted as torn although it was whole.
          if (reg::descriptor(id(l, 0)) && !reg::descriptor(id(l, kPerList - 1))) torn.fetch_add(1);
        }
      }
    });
  }
  // Each call registers 300 new ids while the three readers keep looking them up, 9000 in all.
  for (const json& list : lists) EXPECT_EQ(reg::register_json(list).count, std::size_t{kPerList});
  done.store(true);
  // The readers are joined before the count is read, so no late find can be missed.
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace registry_test
