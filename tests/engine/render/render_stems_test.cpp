// Stem export: file names, tap stores in memory and on disk, the clean-up of
// spill files and of stems a failed export wrote, and whole exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dsp/decode.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/disk_full.h"
#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace render_stems_test {

namespace fs = std::filesystem;
using engine::render::stem_file_name;
using engine::render::TapStore;

// Every name in the folder but the export's own record of its set.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != engine::render::kStemRecordName) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RenderStems, FileNames) {
  struct Row {
    std::uint32_t pos;
    std::string name;
    std::string want;
  };
  const std::string long_name(70, 'a');
  for (const Row& r : {
           Row{3, "Drums/Bass: 1", "03 Drums_Bass_ 1"},
           Row{3, "...", "03 Insert 3"},
           Row{3, "_", "03 Insert 3"},
           Row{3, "   ", "03 Insert 3"},
           Row{3, "", "03 Insert 3"},
           Row{12, "  Lead \t Vox  ", "12 Lead _ Vox"},
           Row{1, "  Lead   Vox  ", "01 Lead Vox"},
           Row{1, "a<b>c\"d|e?f*g\\h", "01 a_b_c_d_e_f_g_h"},
           Row{1, "x\xc2\x85y", "01 x_y"},   // U+0085 is a control character
           Row{1, "x\xc2\xa0y", "01 x y"},   // U+00A0 is white space
           Row{1, ".hidden", "01 .hidden"},  // a leading dot stays
           Row{1, "Bass...", "01 Bass"},
           Row{2, long_name, "02 " + std::string(60, 'a')},
           Row{2, std::string(59, 'b') + " .c", "02 " + std::string(59, 'b')},
           Row{4, repeat("\xc3\xa9", 61), "04 " + repeat("\xc3\xa9", 60)},  // 60 characters, not bytes
           Row{104, "Pad", "104 Pad"},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(stem_file_name(r.pos, r.name, fmt::format("Insert {}", r.pos)), r.want);
  }
}

TEST(RenderStems, MemoryAndSpilledStoresGiveTheSameAudio) {
  testsupport::TempDir td;
  const fs::path spill = fs::path(td.path()) / engine::render::spill_file_name(7);
  auto mem = TapStore::in_memory(16);
  auto disk = TapStore::spill_to(spill);
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->spilled());
  std::vector<float> l(100), r(100);
  for (int i = 0; i < 100; ++i) {
    l[i] = 0.01f * i;
    r[i] = -0.02f * i;
  }
  // Pushes larger than one staging chunk, and a ragged pair.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(mem.push(l, r));
    ASSERT_TRUE(disk->push(l, r));
  }
  auto a = mem.take(250);
  auto b = disk->take(250);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(a->first.size(), 250u);
  EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(a->second, b->second);
  EXPECT_EQ(b->first[101], l[1]);
  EXPECT_EQ(b->second[199], r[99]);
  EXPECT_FALSE(fs::exists(spill));  // read back and deleted
}

TEST(RenderStems, SpillFilesRefuseALinkAndOnlyThisProcesssFilesAreRemoved) {
  testsupport::TempDir td;
  const fs::path dir = td.path();
  { std::ofstream(dir / "victim") << "keep"; }
  fs::create_symlink(dir / "victim", dir / engine::render::spill_file_name(1));
  auto linked = TapStore::spill_to(dir / engine::render::spill_file_name(1));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("Cannot create " + (dir / engine::render::spill_file_name(1)).string() + ": "))
      << linked.error();
  EXPECT_EQ(fs::file_size(dir / "victim"), 4u);

  auto store = TapStore::spill_to(dir / engine::render::spill_file_name(2));
  ASSERT_TRUE(store);
  std::vector<float> x(64, 0.5f);
  ASSERT_TRUE(store->push(x, x));
  store->close();
  EXPECT_EQ(fs::file_size(dir / engine::render::spill_file_name(2)), 64u * 8);
  const std::string other = fmt::format(".zelvo-stem-{}-3.f32.part", ::getpid() + 1);
  { std::ofstream(dir / other) << "x"; }
  engine::render::remove_spills(dir);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{other, "victim"}));
}

TEST(RenderStems, InsertIdsLeaveOutEveryMaster) {
  engine::model::Warnings w;
  auto m = engine::model::Model::from_project(
      nlohmann::json::parse(R"({"mixer":{"masterId":"M","insertOrder":["A","M","B","X"],
        "inserts":{"A":{},"M":{},"B":{},"X":{"isMaster":true}}}})"),
      w);
  EXPECT_EQ(engine::render::stem_insert_ids(m), (std::vector<std::string>{"A", "B"}));
}

// --- Whole exports ----------------------------------------------------------

using engine::protocol::RenderRequest;
using nlohmann::json;
using render_support::Env;

// "Keys" (a 300 Hz sine) and "Bass" (500 Hz) each on an insert of its own,
// both into the master, and "Empty", an insert nothing plays into. One bar
// at 120 BPM: 96000 frames at 48 kHz.
json stems_project_json(bool metronome = false) {
  json p = json::parse(R"({
    "transport": {"bpm": 120, "activePatternId": "p"},
    "channels": {"a": {"generator": {"type": "zelvo.fm"}, "insertId": "i1"},
                 "b": {"generator": {"type": "zelvo.triosc"}, "insertId": "i2"}},
    "patterns": {"p": {"notes": {"a": {"n": {"tick": 0, "dur": 1920, "key": 60, "vel": 1}},
                                 "b": {"n": {"tick": 480, "dur": 960, "key": 48, "vel": 1}}}}},
    "mixer": {"masterId": "m", "insertOrder": ["m", "i1", "i2", "i3"],
              "inserts": {"m": {"name": "Master"},
                          "i1": {"name": "Keys", "routes": {"m": 1}},
                          "i2": {"name": "Bass", "routes": {"m": 1}},
                          "i3": {"name": "Empty", "routes": {"m": 1}}}}})");
  p["transport"]["metronome"] = metronome;
  return p;
}

std::shared_ptr<const engine::model::Model> stems_project(bool metronome = false) {
  engine::model::Warnings w;
  return std::make_shared<const engine::model::Model>(
      engine::model::Model::from_project(stems_project_json(metronome), w));
}

// Sine probes behind the two instruments (after Env, which resets them).
void sines(float keys, float bass) {
  compile_support::probes().instrument_options["zelvo.fm"] = {.sine_hz = 300.0, .amplitude = keys};
  compile_support::probes().instrument_options["zelvo.triosc"] = {.sine_hz = 500.0, .amplitude = bass};
}

RenderRequest stems_request(const fs::path& folder, std::string format = "wav32f") {
  RenderRequest r;
  r.path = folder.string();
  r.format = std::move(format);
  r.stems = true;
  r.scope = engine::protocol::PatternScope{"p"};
  r.tailSec = 0.25;
  return r;
}

struct Stereo {
  std::vector<float> l, r;
};

Stereo read_wav(const fs::path& path) {
  auto d = dsp::decode::decode_file(path);
  EXPECT_TRUE(d) << path;
  if (!d || d->channels.size() != 2) return {};
  return {d->channels[0], d->channels[1]};
}

float peak_in(const Stereo& s, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < std::min({to, s.l.size(), s.r.size()}); ++i)
    p = std::max({p, std::fabs(s.l[i]), std::fabs(s.r[i])});
  return p;
}

std::vector<std::string> file_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

// With the transport's metronome on too: its click is in neither.
TEST(RenderStems, StemsSumToTheMixInFloatAndAllHaveItsLength) {
  for (bool metronome : {false, true}) {
    SCOPED_TRACE(metronome ? "metronome on" : "metronome off");
    testsupport::TempDir td;
    const fs::path folder = fs::path(td.path()) / "stems";
    Env e;
    sines(0.4f, 0.3f);
    auto r = engine::render::run_stems(stems_project(metronome), stems_request(folder), e.env);
    ASSERT_TRUE(r) << r.error();
    // The silent insert is left out; the master comes last, numbered after every insert.
    EXPECT_EQ(file_names(r->files), (std::vector<std::string>{"01 Keys.wav", "02 Bass.wav", "04 Master.wav"}));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"01 Keys.wav", "02 Bass.wav", "04 Master.wav"}));
    ASSERT_TRUE(r->stemResults);
    ASSERT_EQ(r->stemResults->size(), 3u);
    EXPECT_EQ((*r->stemResults)[0].insertId, "i1");
    EXPECT_EQ((*r->stemResults)[1].name, "Bass");
    EXPECT_EQ((*r->stemResults)[2].insertId, "m");

    const Stereo keys = read_wav(folder / "01 Keys.wav"), bass = read_wav(folder / "02 Bass.wav"),
                 mix = read_wav(folder / "04 Master.wav");
    const std::size_t frames = 96000 + 12000;
    for (const Stereo* s : {&keys, &bass, &mix}) {
      EXPECT_EQ(s->l.size(), frames);
      EXPECT_EQ(s->r.size(), frames);
    }
    EXPECT_DOUBLE_EQ(r->durationSec, double(frames) / 48000.0);
    ASSERT_EQ(mix.l.size(), frames);
    float loudest = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
      loudest = std::max({loudest, std::fabs(keys.l[i]), std::fabs(bass.r[i])});
      worst = std::max(worst, std::fabs(keys.l[i] + bass.l[i] - mix.l[i]));
      worst = std::max(worst, std::fabs(keys.r[i] + bass.r[i] - mix.r[i]));
    }
    EXPECT_GT(loudest, 0.1f);
    EXPECT_LT(worst, 1e-6f);
    // Each stem holds its own insert only: Bass is silent before its note.
    EXPECT_EQ(peak_in(bass, 0, 12000), 0.0f);
    EXPECT_GT(peak_in(keys, 0, 12000), 0.1f);
    EXPECT_TRUE(std::any_of(e.logs.begin(), e.logs.end(), [](const auto& l) {
      return l.second.starts_with("Stems: 3 files in ") && l.second.ends_with(", 1 silent insert skipped");
    }));
  }
}

// A stem name of sixty characters of four bytes each is as long as a file
// name gets here (247 bytes): it is written like any other.
TEST(RenderStems, TheLongestStemNamesAreWritten) {
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xf0\x9f\x8e\xb5";
  json p = stems_project_json();
  p["mixer"]["inserts"]["i1"]["name"] = emoji;
  engine::model::Warnings w;
  auto model = std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
  testsupport::TempDir td;
  const fs::path folder = fs::path(td.path()) / "stems";
  Env e;
  sines(0.4f, 0.3f);
  auto r = engine::render::run_stems(model, stems_request(folder), e.env);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"01 " + emoji + ".wav", "02 Bass.wav", "04 Master.wav"}));
}

TEST(RenderStems, StemInsertsChooseWhichStemsAreWritten) {
  const struct {
    const char* what;
    std::vector<std::string> inserts;
    std::vector<std::string> files;  // or, empty, the error
    std::string error;
  } rows[] = {
      {"none: the mix alone", {}, {"04 Master.wav"}, ""},
      {"some", {"i2"}, {"02 Bass.wav", "04 Master.wav"}, ""},
      {"a silent one asked for is written", {"i3", "i1"}, {"01 Keys.wav", "03 Empty.wav", "04 Master.wav"}, ""},
      {"unknown", {"i1", "nope"}, {}, "Can't export a stem for insert nope: it is not in the mixer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempDir td;
    const fs::path folder = td.path();
    Env e;
    sines(0.4f, 0.3f);
    auto req = stems_request(folder);
    req.stemInserts = row.inserts;
    auto r = engine::render::run_stems(stems_project(), req, e.env);
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.error);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(file_names(r->files), row.files);
    EXPECT_EQ(names_in(folder), row.files);
  }
}

TEST(RenderStems, StemsOverFullScaleAreReportedClippedExceptInFloat) {
  for (const std::string format : {"wav24", "wav32f"}) {
    SCOPED_TRACE(format);
    testsupport::TempDir td;
    Env e;
    sines(2.0f, 0.1f);
    auto r = engine::render::run_stems(stems_project(), stems_request(td.path(), format), e.env);
    ASSERT_TRUE(r) << r.error();
    const Stereo keys = read_wav(fs::path(td.path()) / "01 Keys.wav");
    const float peak = peak_in(keys, 0, SIZE_MAX);
    std::vector<std::string> warnings;
    for (const auto& [level, text] : e.logs)
      if (level == "warn") warnings.push_back(text);
    if (format == "wav32f") {
      EXPECT_GT(peak, 1.2f);  // kept intact
      EXPECT_EQ(warnings, std::vector<std::string>{});
      continue;
    }
    EXPECT_LE(peak, 1.0f);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("These stems go over 0 dBFS and were clipped in wav24: Keys (+")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(" dB). Export as WAV 32-bit float to keep them intact.")) << warnings[0];
  }
}

TEST(RenderStems, SpilledTapsGiveTheSameFilesAsTapsInMemory) {
  testsupport::TempDir td;
  const fs::path memory = fs::path(td.path()) / "memory", spilled = fs::path(td.path()) / "spilled";
  {
    Env e;
    sines(0.4f, 0.3f);
    auto r = engine::render::run_stems(stems_project(), stems_request(memory), e.env);
    ASSERT_TRUE(r) << r.error();
  }
  Env e;
  sines(0.4f, 0.3f);
  engine::render::StemArgs args;
  args.memory_budget = 0;  // every tap streams to disk
  auto r = engine::render::run_stems(stems_project(), stems_request(spilled), e.env, args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::any_of(e.logs.begin(), e.logs.end(), [](const auto& l) {
    return l.second.starts_with("Stems: 3 inserts (") && l.second.ends_with(" MB) stream to disk while rendering");
  }));
  const auto names = names_in(memory);
  ASSERT_EQ(names, (std::vector<std::string>{"01 Keys.wav", "02 Bass.wav", "04 Master.wav"}));
  EXPECT_EQ(names_in(spilled), names);  // no spill file left behind
  for (const auto& n : names) EXPECT_EQ(dsptest::read_bytes(spilled / n), dsptest::read_bytes(memory / n)) << n;
}

// Cancelled after the first stem is written: nothing of the set stays.
TEST(RenderStems, ACancelWhileWritingLeavesNoStems) {
  testsupport::TempDir td;
  Env e;
  sines(0.4f, 0.3f);
  e.env.progress = [&e](double f) {
    if (f > 0.7 && f < 1.0) e.env.cancel->store(true);
  };
  auto r = engine::render::run_stems(stems_project(), stems_request(td.path()), e.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Render cancelled");
  EXPECT_EQ(names_in(td.path()), std::vector<std::string>{});
}

// The folders an export made for its set go again when no set comes to be
// there, whatever ended it: a disk that is full (a file size limit here) or
// a cancel while the stems are written. Once "newstems/x/" stayed after
// "File too large".
TEST(RenderStems, AFailedExportLeavesNoFolderItMade) {
  const struct {
    const char* what;
    std::function<void(Env&)> arrange;
    std::string error;  // after the folder's path
  } rows[] = {
      {"a full disk", [](Env&) {}, "/01 Keys.wav: File too large"},
      {"a cancel", [](Env& e) {
         e.env.progress = [&e](double f) {
           if (f > 0.7 && f < 1.0) e.env.cancel->store(true);
         };
       }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempDir td;
    const fs::path folder = fs::path(td.path()) / "newstems" / "x";
    Env e;
    sines(0.4f, 0.3f);
    row.arrange(e);
    const bool full = !row.error.empty();
    auto r = [&] {
      std::optional<testsupport::FileSizeLimit> limit;
      if (full) limit.emplace(65536);
      return engine::render::run_stems(stems_project(), stems_request(folder), e.env);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), full ? "Cannot write " + folder.string() + row.error : "Render cancelled");
    EXPECT_EQ(names_in(td.path()), std::vector<std::string>{});
  }
}

// A failed write removes the stems this export wrote, and only those: an
// earlier file at the path that failed stays as it was.
TEST(RenderStems, AFailedWriteRemovesOnlyWhatThisExportWrote) {
  {
    testsupport::TempDir td;
    const fs::path folder = td.path();
    std::ofstream(folder / "01 Keys.mp3") << "earlier";
    Env e;
    sines(0.4f, 0.3f);
    auto req = stems_request(folder, "mp3");
    req.mp3Kbps = 192;
    auto r = engine::render::run_stems(stems_project(), req, e.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MP3 export needs Windows' MP3 encoder (Media Foundation), which only Windows has");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"01 Keys.mp3"});
    EXPECT_EQ(fs::file_size(folder / "01 Keys.mp3"), 7u);
  }
  // A folder in a stem's place is refused before that stem is written; the
  // stem written before it goes again, and no temporary file stays.
  testsupport::TempDir td;
  const fs::path folder = td.path();
  fs::create_directories(folder / "02 Bass.wav" / "in the way");
  Env e;
  sines(0.4f, 0.3f);
  auto r = engine::render::run_stems(stems_project(), stems_request(folder), e.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot write " + (folder / "02 Bass.wav").string() + ": Is a directory");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"02 Bass.wav"});
  EXPECT_EQ(names_in(folder / "02 Bass.wav"), std::vector<std::string>{"in the way"});
}

// A new set replaces the earlier one whole or not at all: cancelled while
// its stems are written, or failing at one of them, an export leaves the
// earlier set as it was, byte for byte, and none of its own files.
TEST(RenderStems, ACancelledOrFailedExportKeepsTheEarlierSet) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    testsupport::TempDir td;
    const fs::path folder = td.path();
    {
      Env e;
      sines(0.4f, 0.3f);
      auto req = stems_request(folder);
      if (!cancel) req.stemInserts = std::vector<std::string>{"i1"};
      auto first = engine::render::run_stems(stems_project(), req, e.env);
      ASSERT_TRUE(first) << first.error();
    }
    std::map<std::string, std::vector<std::uint8_t>> earlier;
    for (const auto& n : names_in(folder)) earlier[n] = dsptest::read_bytes(folder / n);
    const auto record = dsptest::read_bytes(folder / engine::render::kStemRecordName);
    ASSERT_EQ(earlier.size(), cancel ? 3u : 2u);
    if (!cancel) fs::create_directories(folder / "02 Bass.wav" / "in the way");

    Env e;
    sines(0.2f, 0.1f);  // a set that differs from the earlier one
    if (cancel)
      e.env.progress = [&e](double f) {
        if (f > 0.7 && f < 1.0) e.env.cancel->store(true);  // once the first stem is written
      };
    auto r = engine::render::run_stems(stems_project(), stems_request(folder), e.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cancel ? "Render cancelled"
                                : "Cannot write " + (folder / "02 Bass.wav").string() + ": Is a directory");
    std::vector<std::string> want;
    for (const auto& [name, bytes] : earlier) want.push_back(name);
    if (!cancel) want.insert(want.begin() + 1, "02 Bass.wav");
    EXPECT_EQ(names_in(folder), want);
    for (const auto& [name, bytes] : earlier) EXPECT_EQ(dsptest::read_bytes(folder / name), bytes) << name;
    EXPECT_EQ(dsptest::read_bytes(folder / engine::render::kStemRecordName), record);
  }
}

// A new set replaces the earlier one whole: the earlier set's files that it
// does not overwrite go too, but only files this engine wrote there as stems
// and that are still as it left them.
TEST(RenderStems, AReExportRemovesWhatItDoesNotReplaceOfTheEarlierSet) {
  const std::vector<std::string> all = {"i1", "i2", "i3"};
  const struct {
    const char* what;
    std::function<void(const fs::path&)> between;  // after the first export
    bool delete_empty;
    std::optional<std::vector<std::string>> inserts;  // of the second export
    std::vector<std::string> files;                   // the second export's
    std::vector<std::string> folder;                  // and the folder's after it
  } rows[] = {
      {"an insert deleted renumbers the master", {}, true, std::nullopt,
       {"01 Keys.wav", "02 Bass.wav", "03 Master.wav"},
       {"01 Keys.wav", "02 Bass.wav", "03 Master.wav", "05 Mine.wav", "notes.txt"}},
      {"fewer inserts chosen", {}, false, std::vector<std::string>{"i2"},
       {"02 Bass.wav", "04 Master.wav"},
       {"02 Bass.wav", "04 Master.wav", "05 Mine.wav", "notes.txt"}},
      {"a stem changed since stays",
       [](const fs::path& f) { std::ofstream(f / "03 Empty.wav", std::ios::app) << "edited"; }, true, std::nullopt,
       {"01 Keys.wav", "02 Bass.wav", "03 Master.wav"},
       {"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "03 Master.wav", "05 Mine.wav", "notes.txt"}},
      {"a stem replaced by a link stays",
       [](const fs::path& f) {
         fs::remove(f / "03 Empty.wav");
         fs::create_symlink("notes.txt", f / "03 Empty.wav");
       },
       true, std::nullopt, {"01 Keys.wav", "02 Bass.wav", "03 Master.wav"},
       {"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "03 Master.wav", "05 Mine.wav", "notes.txt"}},
      {"without a record (an older export) nothing goes",
       [](const fs::path& f) { fs::remove(f / engine::render::kStemRecordName); }, true, std::nullopt,
       {"01 Keys.wav", "02 Bass.wav", "03 Master.wav"},
       {"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "03 Master.wav", "04 Master.wav", "05 Mine.wav", "notes.txt"}},
      {"a damaged record is not followed",
       [](const fs::path& f) { std::ofstream(f / engine::render::kStemRecordName) << "{\"stems\": [{\"name\""; },
       true, std::nullopt, {"01 Keys.wav", "02 Bass.wav", "03 Master.wav"},
       {"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "03 Master.wav", "04 Master.wav", "05 Mine.wav", "notes.txt"}},
      {"a record naming what no export writes is not followed",
       [](const fs::path& f) {
         // The user's files, recorded as they are, under names no stem has.
         json stems = json::array();
         for (const char* name : {"notes.txt", "../outside.wav", "Mine.wav"}) {
           struct stat st {};
           ASSERT_EQ(::lstat((f / name).c_str(), &st), 0) << name;
           stems.push_back({{"name", name}, {"inode", std::uint64_t(st.st_ino)}, {"size", std::uint64_t(st.st_size)},
                            {"mtimeNs", std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}});
         }
         std::ofstream(f / engine::render::kStemRecordName) << json{{"stems", stems}}.dump();
       },
       true, std::nullopt, {"01 Keys.wav", "02 Bass.wav", "03 Master.wav"},
       {"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "03 Master.wav", "04 Master.wav", "05 Mine.wav", "notes.txt"}},
  };
  for (auto row : rows) {
    SCOPED_TRACE(row.what);
    row.folder.push_back("Mine.wav");
    std::sort(row.folder.begin(), row.folder.end());
    testsupport::TempDir td;
    const fs::path folder = fs::path(td.path()) / "stems";
    fs::create_directories(folder);
    // The user's own files, one of them named as a stem would be.
    std::ofstream(folder / "notes.txt") << "mine";
    std::ofstream(folder / "05 Mine.wav") << "mine";
    std::ofstream(folder / "Mine.wav") << "mine";
    std::ofstream(fs::path(td.path()) / "outside.wav") << "mine";
    {
      Env e;
      sines(0.4f, 0.3f);
      auto req = stems_request(folder);
      req.stemInserts = all;
      auto first = engine::render::run_stems(stems_project(), req, e.env);
      ASSERT_TRUE(first) << first.error();
      ASSERT_EQ(file_names(first->files),
                (std::vector<std::string>{"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "04 Master.wav"}));
    }
    if (row.between) row.between(folder);

    auto project = std::make_shared<engine::model::Model>(stems_project()->clone());
    if (row.delete_empty) {
      engine::model::Warnings w;
      project->delete_entity("insert", "i3", w);
    }
    Env e;
    sines(0.2f, 0.1f);
    auto req = stems_request(folder);
    req.stemInserts = row.inserts;
    auto r = engine::render::run_stems(project, req, e.env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(file_names(r->files), row.files);
    EXPECT_EQ(names_in(folder), row.folder);
    for (const char* mine : {"notes.txt", "05 Mine.wav", "../outside.wav"})
      EXPECT_EQ(dsptest::read_bytes(folder / mine), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'})) << mine;
  }
}

// A stem the song has taken up since it was exported is the song's file
// now, whether it plays it as an audio clip's sample or as a sample file an
// SFZ set names: an export that leaves it out of its set keeps it (and leaves
// it out of the record, so no later export removes it), and one that would
// write over it is refused with the earlier set as it was. What the song
// plays when the set moves into place counts, so a stem it takes up while
// the export runs is kept too. Once the second export removed "01 Keys.wav"
// and the song could no longer load; and an SFZ set's samples, or a stem
// taken up after the export began, were not the song's.
TEST(RenderStems, AStemTheSongPlaysIsNeitherRemovedNorReplaced) {
  const struct {
    const char* what;
    const char* played;  // the stem of the first export the song then plays
    std::vector<std::string> inserts;
    std::optional<std::string> refused;  // the stem the second export may not write
    std::vector<std::string> folder;     // after the second export
  } rows[] = {
      {"left out of the new set", "01 Keys.wav", {"i2"}, std::nullopt,
       {"01 Keys.wav", "02 Bass.wav", "04 Master.wav"}},
      {"named again by the new set", "02 Bass.wav", {"i2"}, "02 Bass.wav",
       {"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "04 Master.wav"}},
      {"the mix of the new set", "04 Master.wav", {"i1"}, "04 Master.wav",
       {"01 Keys.wav", "02 Bass.wav", "03 Empty.wav", "04 Master.wav"}},
  };
  const struct {
    const char* what;
    const char* instrument;
    bool sfz;
  } ways[] = {{"as an audio clip", "zelvo.audioclip", false}, {"through an SFZ set", "zelvo.multisampler", true}};
  for (const auto& row : rows)
    for (const auto& way : ways)
      for (const bool meanwhile : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + ", played " + way.what +
                     (meanwhile ? ", taken up while the export runs" : ""));
        testsupport::TempDir td;
        const fs::path folder = fs::path(td.path()) / "Stems";
        {
          Env e;
          sines(0.4f, 0.3f);
          auto req = stems_request(folder);
          req.stemInserts = std::vector<std::string>{"i1", "i2", "i3"};
          auto first = engine::render::run_stems(stems_project(), req, e.env);
          ASSERT_TRUE(first) << first.error();
        }
        const auto played = dsptest::read_bytes(folder / row.played);
        std::map<std::string, std::vector<std::uint8_t>> before;
        for (const auto& name : names_in(folder)) before[name] = dsptest::read_bytes(folder / name);
        // Brought back under another name for the same file, or named by a set.
        std::string ref = "Stems/../Stems/" + std::string(row.played);
        if (way.sfz) {
          std::ofstream(fs::path(td.path()) / "keys.sfz") << "<region> sample=Stems/" << row.played << "\n";
          ref = "keys.sfz";
        }
        json song = stems_project_json();
        song["samples"]["s"] = {{"path", ref}};
        song["channels"]["c"] = {{"generator", {{"type", way.instrument}, {"sampleId", "s"}}}, {"insertId", "m"}};
        engine::model::Warnings w;
        auto project = meanwhile ? stems_project()
                                 : std::make_shared<const engine::model::Model>(
                                       engine::model::Model::from_project(song, w));
        Env e;
        e.env.base_dir = td.path();
        if (meanwhile) e.env.song_now = [ref] { return std::vector<std::string>{ref}; };
        sines(0.2f, 0.1f);
        auto req = stems_request(folder);
        req.stemInserts = row.inserts;
        auto r = engine::render::run_stems(project, req, e.env);
        if (row.refused) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error(), "Cannot write " + (folder / *row.refused).string() + ": the song plays that file");
          for (const auto& [name, bytes] : before) EXPECT_EQ(dsptest::read_bytes(folder / name), bytes) << name;
        } else {
          ASSERT_TRUE(r) << r.error();
        }
        EXPECT_EQ(names_in(folder), row.folder);
        EXPECT_EQ(dsptest::read_bytes(folder / row.played), played);
        if (row.refused) continue;
        // The song no longer plays it: still no export removes it.
        Env again;
        sines(0.2f, 0.1f);
        auto next = engine::render::run_stems(stems_project(), req, again.env);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(names_in(folder), row.folder);
        EXPECT_EQ(dsptest::read_bytes(folder / row.played), played);
      }
}

// Through the engine: a record that cannot be used is no record. The export
// answers, keeps the earlier set whole and says why in a "warn" log. A named
// pipe in its place once held the export up for good, and the engine with
// it; a link is not followed (the file it names stays as it was); a record
// that is not valid JSON, or not of the record's form, was once passed over
// without a word; one over the size limit was read whole, however large.
// The new record takes the place of each but the folder.
TEST(RenderStems, ARecordThatCannotBeUsedIsNoRecord) {
  using namespace std::chrono_literals;
  const auto write = [](const fs::path& r, const std::string& text) { std::ofstream(r) << text; };
  const struct {
    const char* what;
    std::string why;
    std::function<void(const fs::path& record, const fs::path& elsewhere)> make;
    bool replaced;  // by a regular record once the export is done
  } rows[] = {
      {"a named pipe", "is not a regular file (a named pipe)",
       [](const fs::path& r, const fs::path&) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }, true},
      {"a link to a record", "is not a regular file (a symbolic link)",
       [](const fs::path& r, const fs::path& elsewhere) { fs::create_symlink(elsewhere, r); }, true},
      {"a folder", "is not a regular file (a folder)",
       [](const fs::path& r, const fs::path&) { fs::create_directory(r); }, false},
      {"bad JSON", "is not valid JSON",
       [&](const fs::path& r, const fs::path& elsewhere) {
         const auto kept = dsptest::read_bytes(elsewhere);
         write(r, std::string(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 2)));
       },
       true},
      {"JSON of another form", "is not a stem record (an object with a list of stems)",
       [&](const fs::path& r, const fs::path&) { write(r, R"({"files": []})"); }, true},
      {"a record over the limit", "is larger than 4 MB, too large for a stem record",
       [&](const fs::path& r, const fs::path& elsewhere) {
         // The earlier record itself, followed by blanks: read, it would be used.
         const auto kept = dsptest::read_bytes(elsewhere);
         write(r, std::string(kept.begin(), kept.end()) +
                      std::string(engine::render::kMaxStemRecordBytes + 1 - kept.size(), ' '));
       },
       true},
  };
  const json project = stems_project_json();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempDir td;
    const fs::path folder = fs::path(td.path()) / "stems", record = folder / engine::render::kStemRecordName;
    const fs::path elsewhere = fs::path(td.path()) / "kept.json";
    testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
    auto loaded = p.request({{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}}, 30000ms);
    ASSERT_TRUE(loaded) << p.stderr_text();
    ASSERT_EQ((*loaded)["ok"], true) << *loaded;
    auto job = [&](int id, std::vector<std::string> inserts) {
      return p.job({{"id", id},
                    {"cmd", "render"},
                    {"job",
                     {{"path", folder.string()},
                      {"stems", true},
                      {"stemInserts", inserts},
                      {"scope", {{"kind", "pattern"}, {"patternId", "p"}}},
                      {"tailSec", 0.25}}}},
                   30000ms);
    };
    auto first = job(2, {"i1", "i2"});
    ASSERT_TRUE(first) << p.stderr_text();
    ASSERT_EQ(first->answer()["ok"], true) << first->answer();
    const std::vector<std::string> earlier = {"01 Keys.wav", "02 Bass.wav", "04 Master.wav"};
    ASSERT_EQ(names_in(folder), earlier);
    const auto keys = dsptest::read_bytes(folder / "01 Keys.wav");
    // The earlier record, moved away: followed, it would take "01 Keys.wav".
    fs::rename(record, elsewhere);
    const auto kept = dsptest::read_bytes(elsewhere);
    row.make(record, elsewhere);

    auto second = job(3, {"i2"});  // within the scaled deadline, or never
    if (!second) {
      ADD_FAILURE() << "the export did not answer";
      continue;  // the engine is killed as it goes
    }
    EXPECT_EQ(second->answer()["ok"], true) << second->answer();
    std::vector<std::string> warnings;
    for (const json& e : second->events)
      if (e.value("event", "") == "log" && e.value("level", "") == "warn") warnings.push_back(e.value("message", ""));
    std::vector<std::string> want = {
        fmt::format("{} {}, so no file of the earlier stem set was removed", record.string(), row.why)};
    if (!row.replaced) want.push_back(fmt::format("Cannot write {}: Is a directory", record.string()));
    EXPECT_EQ(warnings, want);
    EXPECT_EQ(names_in(folder), earlier);
    EXPECT_EQ(dsptest::read_bytes(folder / "01 Keys.wav"), keys);
    EXPECT_EQ(dsptest::read_bytes(elsewhere), kept);
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(record)), row.replaced);

    p.close_stdin();
    EXPECT_EQ(p.wait_exit(15000ms), 0);
  }
}

// Two engines exporting stems of different projects into one folder at
// once leave one whole set, the one its record names, and both answer ok:
// each moves its set into place and records it while holding the folder
// alone, so the later replaces the earlier whole, as if sent after it. Held
// shared here (as a writer holds it) until both sets are written, the folder
// makes the two exports meet there every time; without that lock they once
// mixed their sets (two "Master" stems of different projects).
TEST(RenderStems, TwoExportsIntoOneFolderAtOnceLeaveOneWholeSet) {
  using namespace std::chrono_literals;
  testsupport::TempDir td;
  const fs::path folder = fs::path(td.path()) / "stems";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "mine";
  json lead = stems_project_json();
  lead["mixer"]["insertOrder"] = {"m", "i1"};
  lead["mixer"]["inserts"].erase("i2");
  lead["mixer"]["inserts"].erase("i3");
  lead["mixer"]["inserts"]["i1"]["name"] = "Lead";
  const struct {
    json project;
    std::vector<std::string> inserts;
    std::vector<std::string> set;
  } exports[] = {{stems_project_json(), {"i1", "i2"}, {"01 Keys.wav", "02 Bass.wav", "04 Master.wav"}},
                 {lead, {"i1"}, {"01 Lead.wav", "02 Master.wav"}}};
  std::vector<std::unique_ptr<testsupport::Proc>> engines;
  for (const auto& x : exports) {
    engines.push_back(
        std::make_unique<testsupport::Proc>(testsupport::bin_path("zelvo-studio-engine"), std::vector<std::string>{"--no-audio"}));
    auto loaded = engines.back()->request({{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", x.project}},
                                          30000ms);
    ASSERT_TRUE(loaded) << engines.back()->stderr_text();
    ASSERT_EQ((*loaded)["ok"], true) << *loaded;
  }
  auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& name : names_in(folder)) n += name.ends_with(".wav.part");
    return n;
  };
  std::vector<std::optional<json>> answers(2);
  {
    engine::render::FolderLock held(folder);
    held.lock_shared();
    for (std::size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(engines[i]->send({{"id", 2},
                                    {"cmd", "render"},
                                    {"job",
                                     {{"path", folder.string()},
                                      {"stems", true},
                                      {"stemInserts", exports[i].inserts},
                                      {"scope", {{"kind", "pattern"}, {"patternId", "p"}}},
                                      {"tailSec", 0.25}}}}));
    auto read_answers = [&] {
      for (std::size_t i = 0; i < 2; ++i)
        if (!answers[i]) answers[i] = engines[i]->read_reply(2, 5ms);
    };
    const bool both_written = testsupport::eventually(
        [&] {
          read_answers();
          return temporaries() == 5 || (answers[0] && answers[1]);
        },
        30000ms);
    EXPECT_TRUE(both_written) << names_in(folder).size() << " names in the folder";
    // Both sets stay written beside their places, neither moving in.
    std::this_thread::sleep_for(testsupport::scaled(300ms));
    read_answers();
    EXPECT_EQ(temporaries(), 5u);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_FALSE(answers[i]) << "export " << i << " moved its set into place while the folder was held: "
                               << *answers[i];
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!answers[i]) answers[i] = engines[i]->read_reply(2, 30000ms);
    ASSERT_TRUE(answers[i]) << engines[i]->stderr_text();
    EXPECT_EQ((*answers[i])["ok"], true) << *answers[i];
  }
  const json record = json::parse(dsptest::read_bytes(folder / engine::render::kStemRecordName));
  std::vector<std::string> recorded;
  for (const json& e : record["stems"]) recorded.push_back(e["name"]);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_TRUE(recorded == exports[0].set || recorded == exports[1].set) << record;
  recorded.push_back("notes.txt");
  EXPECT_EQ(names_in(folder), recorded);
  for (auto& e : engines) {
    e->close_stdin();
    EXPECT_EQ(e->wait_exit(15000ms), 0);
  }
}

// A render waiting for its output folder, which another process holds alone
// (as an export moving its set into place does), hears "cancelRender": it
// answers "Render cancelled" while the folder is still held and writes
// nothing. Before, the cancel was answered only once the folder was let go
// (a plain render then wrote its file and answered ok).
TEST(RenderStems, ACancelIsHeardWhileARenderWaitsForItsFolder) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "out";
  fs::create_directories(folder);
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  auto loaded = p.request({{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", stems_project_json()}}, 30000ms);
  ASSERT_TRUE(loaded) << p.stderr_text();
  ASSERT_EQ((*loaded)["ok"], true) << *loaded;
  const json scope = {{"kind", "pattern"}, {"patternId", "p"}};
  const json jobs[] = {{{"path", (folder / "mix.wav").string()}, {"scope", scope}, {"tailSec", 0.25}},
                       {{"path", folder.string()}, {"stems", true}, {"scope", scope}, {"tailSec", 0.25}}};
  int id = 1;
  for (const json& job : jobs) {
    SCOPED_TRACE(job.dump());
    engine::render::FolderLock held(folder);
    ASSERT_TRUE(held.try_lock());
    ASSERT_TRUE(p.send({{"id", ++id}, {"cmd", "render"}, {"job", job}}));
    // The render's own pass takes a few ms; then it waits for the folder.
    std::this_thread::sleep_for(testsupport::scaled(500ms));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.send({{"id", 100 + id}, {"cmd", "cancelRender"}}));
    auto answer = p.read_reply(id, 10000ms);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(answer) << "no answer while the folder was held; " << p.stderr_text();
    EXPECT_EQ(*answer, (json{{"id", id}, {"ok", false}, {"message", "Render cancelled"}}));
    std::cout << "answered " << waited << " s after the cancel\n";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
  }
}

}  // namespace render_stems_test
