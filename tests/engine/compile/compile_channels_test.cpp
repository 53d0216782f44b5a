// The channel pass: keep or rebuild, channel programs, samples and cut groups.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "dsp/wav.h"
#include "engine/compile/compile.h"
#include "engine/compile/compile_rig.h"
#include "engine/compile/compile_support.h"
#include "engine/core/program.h"
#include "engine/media/samples.h"
#include "support/proc.h"

namespace compile_channels_test {

namespace fs = std::filesystem;
using compile_support::probes;
using engine::compile::Session;
using engine::program::Batch;
using nlohmann::json;

using compile_rig::Rig;

// Writes 480 mono frames at 48000 Hz, 10 ms of a constant 0.25. A failed write is recorded as a
// test failure, but the path is returned all the same and the test goes on.
fs::path write_sample(const fs::path& dir, const std::string& name) {
  std::vector<std::vector<float>> audio{std::vector<float>(480, 0.25f)};
  fs::path p = dir / name;
  EXPECT_TRUE(dsp::wav::write_wav(p, audio, 48000, dsp::wav::WavFormat::Float32));
  return p;
}

// The merge replaces whole top-level keys. If "more" holds a "generator", it takes the place of
// the one built from "type", so it has to repeat the type next to its sampleId.
json channel(const std::string& type, json more = json::object()) {
  json c = {{"generator", {{"type", type}}}};
  c.update(more);
  return c;
}

// An instrument is rebuilt when its type changes, while a changed parameter is sent on its own and
// leaves the device in place. A new state string alone sends neither. The counts are those of the
// second build's batch; the first always creates the device.
TEST(CompileChannels, KeepOrRebuildOverTwoBuilds) {
  struct Case {
    const char* name;
    json second;  // the generator of the second build
    std::size_t params, instruments;
  };
  const json first = {{"type", "zelvo.fm"}, {"params", {{"feedback", 0.2}}}, {"state", "a"}};
  const Case cases[] = {
      {"same", first, 0, 0},
      {"one_parameter", {{"type", "zelvo.fm"}, {"params", {{"feedback", 0.3}}}, {"state", "a"}}, 1, 0},
      {"state_alone", {{"type", "zelvo.fm"}, {"params", {{"feedback", 0.2}}}, {"state", "b"}}, 0, 0},
      {"new_type", {{"type", "zelvo.triosc"}}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.project = {{"channels", {{"a", {{"generator", first}}}}}};
    auto b = r.build(true);
    ASSERT_EQ(b->instruments.size(), 1u);
    // An entry with a null device tells the core to empty the slot, so the count alone does not
    // show that an instrument was made.
    ASSERT_TRUE(b->instruments[0].second);
    r.project["channels"]["a"]["generator"] = c.second;
    b = r.build();
    EXPECT_EQ(b->instrument_params.size(), c.params);
    EXPECT_EQ(b->instruments.size(), c.instruments);
  }
}

// A type that could not be created is remembered as failed. Later builds do not try it again, and
// the warning appears once, until forget_plugins clears that memory and the next build makes the
// device.
TEST(CompileChannels, AFailedInstrumentWaitsForForgetPlugins) {
  Rig r;
  probes().refuse.insert("x.nothing");
  r.project = {{"channels", {{"a", channel("x.nothing")}}}};
  auto b = r.build(true);
  EXPECT_TRUE(b->instruments.empty());
  EXPECT_EQ(r.said("Instrument 'x.nothing' is not available; its channels stay silent"), 1u);
  probes().refuse.clear();
  // The factory would accept the type by now, so the empty batch shows that the session did not
  // ask it.
  EXPECT_TRUE(r.build()->instruments.empty());
  r.s->forget_plugins(false);
  b = r.build();
  ASSERT_EQ(b->instruments.size(), 1u);
  EXPECT_TRUE(b->instruments[0].second);
}

// The instrument goes out twice: first without a sample, so the channel has a device straight
// away, then again once the sample is in the cache. sample_path in the session's record is unset
// until then, which tells the two states apart.
TEST(CompileChannels, ASampleStillLoadingIsRebuiltOnceItArrives) {
  testsupport::TempDir dir;
  fs::path wav = write_sample(fs::path(dir.path()), "kick.wav");
  auto [tx, rx] = engine::channel::unbounded<std::string>();
  Rig r(tx);
  r.project = {{"samples", {{"s1", {{"path", wav.string()}}}}},
               {"channels", {{"a", channel("zelvo.sampler", {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s1"}}}})}}}};
  auto b = r.build(true);
  ASSERT_EQ(b->instruments.size(), 1u);  // built silent while the loader works
  EXPECT_FALSE(r.s->instruments.at("a").sample_path);
  // The loader's report: the sample is cached now.
  r.cache->preload(wav);
  // The cache is filled before the session is told, so the build that follows finds the audio
  // ready. Reversed, nothing would ensure that the sample was there when the rebuild looked for
  // it.
  r.s->sample_loaded(wav);
  b = r.build();
  ASSERT_EQ(b->instruments.size(), 1u);
  EXPECT_TRUE(r.s->instruments.at("a").sample_path);
  // The arrival causes one rebuild. If its mark were not cleared, the instrument would be replaced
  // by every later build and its sounding notes cut.
  EXPECT_TRUE(r.build()->instruments.empty());
}

TEST(CompileChannels, SamplesSfzFilesAndAudioClipResets) {
  testsupport::TempDir dir;
  fs::path wav = write_sample(fs::path(dir.path()), "loop.wav");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // file is complete before the build looks at it.
  std::ofstream(fs::path(dir.path()) / "piano.sfz") << "<region> sample=a.wav\n";
  Rig r;
  r.project = {
      {"samples", {{"s1", {{"path", wav.string()}}}, {"sfz", {{"path", (fs::path(dir.path()) / "piano.sfz").string()}}}}},
      {"channels",
       {{"clip", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s1"}}}}},
        {"sfz", {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "sfz"}}}}},
        {"lost", {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "nope"}}}}}}}};
  auto b = r.build(true);
  EXPECT_TRUE(b->reset_channels.empty());  // a first build restarts nothing
  EXPECT_EQ(r.said("Channel lost references missing sample nope"), 1u);
  EXPECT_EQ(r.said("Channel sfz: " + (fs::path(dir.path()) / "piano.sfz").string() +
                   " is an SFZ instrument, which only Zelvo Multisampler plays; the channel stays silent"),
            1u);
  // Turning the channel into a sampler and back makes it newly an audio clip channel in a session
  // that has already built. That change puts its slot, and no other, into reset_channels.
  r.project["channels"]["clip"]["generator"]["type"] = "zelvo.sampler";
  r.build();
  r.project["channels"]["clip"]["generator"]["type"] = "zelvo.audioclip";
  b = r.build();
  EXPECT_EQ(b->reset_channels, (std::vector<std::uint32_t>{*r.s->channel_slots.get("clip")}));
}

// Volume, pan and swing are clamped: -0.5 gives 0, a pan of 2 gives 1 and a swing of -1 gives 0.
// An insertId that matches no insert falls back to the master. In-range values on "b" pass
// unchanged, which shows that the clamping does not touch them.
TEST(CompileChannels, ChannelFieldsClampAndFallBackToTheMaster) {
  testsupport::TempDir dir;
  fs::path wav = write_sample(fs::path(dir.path()), "one.wav");
  Rig r;
  r.project = {
      {"samples", {{"s1", {{"path", wav.string()}}}}},
      {"mixer", {{"inserts", {{"m", json::object()}, {"i1", json::object()}}}, {"masterId", "m"}}},
      {"channels",
       {{"a", channel("zelvo.fm", {{"volume", -0.5}, {"pan", 2}, {"swing", -1}, {"insertId", "nowhere"}, {"mute", true}})},
        {"b", channel("zelvo.fm", {{"insertId", "i1"}, {"volume", 0.5}, {"pan", -0.25}, {"swing", 0.5}})},
        {"smp", {{"rootKey", 48}, {"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s1"}}}}},
        {"slc", {{"rootKey", 48}, {"generator", {{"type", "zelvo.slicer"}, {"sampleId", "s1"}}}}}}}};
  auto b = r.build(true);
  const auto& a = r.prog(*b, "a");
  EXPECT_EQ(a.volume, 0.0f);
  EXPECT_EQ(a.pan, 1.0f);
  EXPECT_EQ(a.swing, 0.0f);
  EXPECT_TRUE(a.silenced);
  EXPECT_EQ(a.insert, *r.s->insert_slots.get("m"));
  const auto& bb = r.prog(*b, "b");
  EXPECT_EQ(bb.insert, *r.s->insert_slots.get("i1"));
  EXPECT_EQ(bb.volume, 0.5f);
  EXPECT_EQ(bb.pan, -0.25f);
  EXPECT_EQ(bb.swing, 0.5f);
  // The transpose is 60 - rootKey, so a root of 48 gives 12 semitones. The slicer has the same
  // root but stays at 0.
  EXPECT_EQ(r.prog(*b, "smp").transpose, 12.0f);
  EXPECT_EQ(r.prog(*b, "slc").transpose, 0.0f);

  // Without a mixer there is no master to fall back to, so the insert becomes kNone instead of the
  // master's old slot.
  r.project["mixer"] = json::object();
  b = r.build();
  EXPECT_EQ(r.prog(*b, "a").insert, engine::program::kNone);
}

// A channel's chokes are the slots of the channels whose cutBy names its cutGroup. Both numbers
// are rounded, so on "d" 1.6 and 2.4 each become 2, and "d" then chokes itself as well. Group 0
// means no group, so "b" chokes nothing although it can be cut.
TEST(CompileChannels, CutGroups) {
  Rig r;
  r.project = {{"channels",
                {{"a", channel("zelvo.fm", {{"poly", {{"cutBy", 2}}}})},
                 {"b", channel("zelvo.fm", {{"poly", {{"cutBy", 2}, {"cutGroup", 0}}}})},
                 {"c", channel("zelvo.fm", {{"poly", {{"cutGroup", 2}}}})},
                 {"d", channel("zelvo.fm", {{"poly", {{"cutGroup", 1.6}, {"cutBy", 2.4}}}})}}}};
  auto b = r.build(true);
  auto slot = [&](const char* id) { return *r.s->channel_slots.get(id); };
  EXPECT_EQ(r.prog(*b, "c").chokes, (std::vector<std::uint32_t>{slot("a"), slot("b"), slot("d")}));
  EXPECT_EQ(r.prog(*b, "d").chokes, (std::vector<std::uint32_t>{slot("a"), slot("b"), slot("d")}));
  EXPECT_TRUE(r.prog(*b, "b").chokes.empty());
}

// The first build gives a, m and z the slots 0, 1 and 2. When the second throws, whatever it had
// already built is withheld, so the session can no longer rely on what the core holds. The third
// build therefore numbers from zero and sends every device, and z moves from slot 2 to 1.
TEST(CompileChannels, AFailedPassLeavesTheNextBuildToSendEverything) {
  Rig r;
  r.project = {{"channels", {{"a", channel("zelvo.fm")}, {"m", channel("zelvo.fm")}, {"z", channel("zelvo.fm")}}}};
  r.build(true);
  // "a" is rebuilt before "z" throws half-way through the pass.
  probes().throw_on = "x.boom";
  r.project["channels"]["a"] = channel("zelvo.triosc");
  r.project["channels"]["z"] = channel("x.boom");
  auto b = r.build();
  // The failed batch still carries the new version but has no program, which is how the receiver
  // can tell that the old one is to go on playing.
  EXPECT_EQ(b->version, r.s->version);
  EXPECT_FALSE(b->program);
  EXPECT_TRUE(b->instruments.empty());
  EXPECT_EQ(r.said("Internal error while compiling the project; the previous state keeps playing"), 1u);
  // Once fixed, every change the failed pass meant to send is sent, and the
  // slot of a channel gone meanwhile is emptied.
  r.project["channels"]["z"] = channel("zelvo.fm");
  r.project["channels"].erase("m");
  b = r.build();
  ASSERT_TRUE(b->program);
  // Three entries: a in slot 0, z in slot 1 and a null device for slot 2. Although z is a plain
  // zelvo.fm again, it has to be sent because its slot has changed.
  ASSERT_EQ(b->instruments.size(), 3u);
  std::size_t emptied = 0;
  for (const auto& [slot, dev] : b->instruments) emptied += !dev;
  EXPECT_EQ(emptied, 1u);
  // Numbering starts afresh: the slot left over is the one emptied.
  EXPECT_EQ(b->instruments.back().first, 2u);
  EXPECT_FALSE(b->instruments.back().second);
  EXPECT_EQ(r.s->names.channels, (engine::compile::SlotNames{{0, "a"}, {1, "z"}}));
  EXPECT_EQ(r.s->instruments.at("a").type_id, "zelvo.triosc");
}

}  // namespace compile_channels_test
