/*
 * Runs the factory generator into temporary folders and checks what is left on disk. A list of
 * sounds goes to generate_factory with a legacy job and a thread count; the report names the
 * legacy files first, then the list in its order. Most tests share one short list of cheap tones
 * and a legacy job that adds no files. The failure tests show the sequence to keep: the list is
 * checked before rendering, jobs go on after one has failed, and a failed run leaves stale sounds
 * in place and no index.
 */
#include "dsp/factory/generate.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/threads.h"
#include "dsp/factory/legacy.h"
#include "dsp/factory/synth.h"
#include "support/proc.h"
#include "tests/dsp/factory/wav_bytes.h"

namespace generate_test {

namespace fs = std::filesystem;
using dsp::factory::Channels;
using dsp::factory::FactoryReport;
using dsp::factory::generate_factory;
using dsp::factory::JobFiles;
using dsp::factory::library::Spec;

// Half a second of sine with a little noise. The random generator is made inside the lambda, so
// each call starts again from the seed and gives the same samples, which the comparison of runs
// needs. hz and seed are captured by copy because the lambda outlives this call.
Spec tone(const std::string& path, float hz, std::uint32_t seed) {
  return dsp::factory::library::spec(path, "Tone " + path, "tone", {"test"}, {}, [hz, seed] {
    dsp::factory::Rng rng(seed);
    std::vector<float> x(24000);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = 0.5f * std::sin(2.0f * 3.1415927f * hz * float(i) / 48000.0f) + 0.05f * rng.bipolar();
    }
    return Channels{x};
  });
}

// fail decides the outcome: one that throws makes the job fail, one that returns leaves an empty
// channel set. The test of the list check uses the second kind to count renders.
Spec failing(const std::string& path, std::function<void()> fail) {
  return dsp::factory::library::spec(path, "Bad", "tone", {}, {}, [fail] {
    fail();
    return Channels{};
  });
}

// Other tests rely on these four paths and their positions. b.wav gets root 33, the MIDI note of
// its 55 Hz: 440 · 2^((33 − 69) / 12) = 55. c.wav is declared one bar long while its tone has
// 24000 samples, so finishing has to fill it up to 90000.
std::vector<Spec> small_list() {
  std::vector<Spec> list;
  list.push_back(tone("drums/a.wav", 200.0f, 1));
  list.push_back(tone("808/b.wav", 55.0f, 2));
  list.back().root = 33;
  list.push_back(tone("fx/c.wav", 900.0f, 3));
  list.back().bars = 1;
  list.push_back(tone("oneshots/bass/d.wav", 110.0f, 4));
  return list;
}

// Succeeds with no files, so a run reports just the sounds of its list.
const dsp::factory::LegacyJob no_legacy = [](const fs::path&) { return dsp::Result<JobFiles>(JobFiles{}); };

// Makes missing parent folders and writes a single byte that is no valid audio, so the removal
// test depends on names and not on content.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(FactoryParallel, EveryJobOnceInJobOrder) {
  const std::function<int(std::size_t)> job = [](std::size_t i) {
    // Jobs 3 and 4 throw: the text of the first has to be kept, while the second is no
    // std::exception and is reported as "panic".
    if (i == 3) throw std::runtime_error("three");
    if (i == 4) throw 4;
    return int(i) * 10;
  };
  // One thread, fewer threads than jobs and more threads than jobs. With a single thread the 50 of
  // job 5 also shows that the worker goes on after the two throws.
  for (std::size_t threads : {1u, 3u, 12u}) {
    auto r = dsp::factory::parallel<int>(6, threads, job);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[5].value(), 50);
    EXPECT_EQ(r[3].error(), "three");
    EXPECT_EQ(r[4].error(), "panic");
  }
}

TEST(FactoryParallel, JobsRunWithSubnormalsFlushed) {
  // Flushing subnormals is part of each thread's own floating-point state, so it has to be asked
  // inside the job and not from the test's thread.
  const std::function<bool(std::size_t)> job = [](std::size_t) { return engine::threads::denormals_flushed(); };
  for (const auto& r : dsp::factory::parallel<bool>(4, 2, job)) EXPECT_TRUE(r.value());
}

TEST(FactoryGenerate, ListsAreCheckedBeforeAnythingRenders) {
  testsupport::TempDir dir;
  // Atomic, since generators run on several threads if the check lets them start.
  std::atomic<int> renders{0};
  auto counting = [&renders](const std::string& path) {
    return failing(path, [&renders] { ++renders; });
  };
  std::vector<Spec> dup;
  dup.push_back(counting("fx/a.wav"));
  dup.push_back(counting("fx/b.wav"));
  // The repeat is not next to its twin, so comparing neighbours alone would miss it.
  dup.push_back(counting("fx/a.wav"));
  auto r = generate_factory(dir.file("out"), "test", std::move(dup), no_legacy, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate factory path fx/a.wav");
  // is_empty throws on a missing path, so this also needs the folder to be there: it is created,
  // but nothing is in it.
  EXPECT_TRUE(fs::is_empty(dir.file("out")));

  // A plain file where a parent folder is needed makes creating the folder fail. Just the start of
  // the message is compared, because the system's own text follows it.
  touch(dir.file("plain"));
  std::vector<Spec> one;
  one.push_back(counting("fx/a.wav"));
  r = generate_factory(dir.file("plain/out"), "test", std::move(one), no_legacy, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Cannot create folder " + dir.file("plain/out") + ": ", 0), 0u) << r.error();
  EXPECT_EQ(renders, 0);
}

TEST(FactoryGenerate, TheFirstFailureInJobOrderEndsTheRunAfterEveryJob) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Spec>&)> spoil;
    dsp::factory::LegacyJob legacy;
    std::string error;
  };
  const Case cases[] = {
      {"text panics, first in job order",
       [](std::vector<Spec>& l) {
         // Goes to index 1, between a.wav and b.wav, while the other failure goes to the end. With
         // three threads either may finish first, but the one earlier in the list has to be
         // reported.
         l.insert(l.begin() + 1, failing("fx/boom.wav", [] { throw std::runtime_error("boom"); }));
         l.push_back(failing("fx/later.wav", [] { throw std::runtime_error("later"); }));
       },
       no_legacy, "fx/boom.wav: generator panicked: boom"},
      {"a panic that is not text", [](std::vector<Spec>& l) { l.push_back(failing("fx/int.wav", [] { throw 7; })); },
       no_legacy, "fx/int.wav: generator panicked: panic"},
      {"the legacy kit comes first", [](std::vector<Spec>& l) { l.push_back(failing("fx/x.wav", [] { throw 7; })); },
       [](const fs::path&) -> dsp::Result<JobFiles> { return dsp::Error{"no drums today"}; },
       "the legacy kit: no drums today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // A successful run would delete this file, since the list does not name it; after a failure it
    // must still be there.
    touch(dir.file("fx/stale.wav"));
    std::vector<Spec> list = small_list();
    c.spoil(list);
    auto r = generate_factory(dir.path(), "test", std::move(list), c.legacy, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // In the first case b.wav, c.wav and d.wav stand behind the failed job and are written all the
    // same.
    for (const char* f : {"drums/a.wav", "808/b.wav", "fx/c.wav", "oneshots/bass/d.wav", "fx/stale.wav"}) {
      EXPECT_TRUE(fs::exists(dir.file(f))) << f;
    }
    EXPECT_FALSE(fs::exists(dir.file("index.json")));
  }
}

TEST(FactoryGenerate, WriteErrorsNameTheFileTwice) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("fx/c.wav"));  // a folder where the file belongs
  // The message gives the path in the list, then the full path and the system's text. With c.wav
  // being a folder, the finished file cannot take its place.
  auto r = generate_factory(dir.path(), "test", small_list(), no_legacy, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fx/c.wav: Cannot write " + dir.file("fx/c.wav") + ": Is a directory");
  // The temporary file went away with the failure.
  for (const auto& e : fs::directory_iterator(dir.file("fx"))) EXPECT_EQ(e.path().filename(), "c.wav");
}

TEST(FactoryGenerate, ReportsFoldersInOrderOfFirstAppearance) {
  FactoryReport report;
  // Sorted by name, 808 would come before drums, so the expected order can only come from first
  // appearance. The two drums files are not neighbours and still have to be added up: 10 + 5 = 15
  // bytes.
  for (auto [rel, bytes] : {std::pair<const char*, int>{"drums/a.wav", 10}, {"808/b.wav", 20}, {"drums/c.wav", 5}}) {
    dsp::factory::FactoryFile f;
    f.rel_path = rel;
    f.bytes = std::uint64_t(bytes);
    report.files.push_back(f);
  }
  const auto counts = report.folder_counts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].folder, "drums");
  EXPECT_EQ(counts[0].files, 2u);
  EXPECT_EQ(counts[0].bytes, 15u);
  EXPECT_EQ(counts[1].folder, "808");
  EXPECT_EQ(counts[1].files, 1u);
}

// The small list plus a few real library rows, cheap to render: stock
// devices, drum voices, noise and folded loops.
std::vector<Spec> mixed_list() {
  std::vector<Spec> list = small_list();
  // Takes the family by value so that matching entries can be moved out, in the family's order and
  // not the set's. A path that matches nothing is dropped without a word; the file count in the
  // test that uses this list catches that.
  auto pick = [&list](std::vector<Spec> family, std::set<std::string> paths) {
    for (Spec& s : family) {
      if (paths.count(s.path)) list.push_back(std::move(s));
    }
  };
  pick(dsp::factory::drums::specs(), {"drums/hat/tick.wav", "drums/clap/tight-trap.wav", "drums/tom/high.wav"});
  pick(dsp::factory::fills::specs(), {"drums/fill/trap-hat-roll-1bar.wav"});
  pick(dsp::factory::fx::specs(), {"fx/sub-drop/short.wav", "fx/impact/gated-hit.wav"});
  pick(dsp::factory::perc::specs(), {"drums/perc/tambourine.wav", "drums/perc/conga-low.wav"});
  pick(dsp::factory::tonal::eights(), {"808/gritty.wav"});
  pick(dsp::factory::tonal::basses(), {"oneshots/bass/reese.wav"});
  pick(dsp::factory::hits::specs(), {"fx/zap/glitch-burst.wav", "fx/sub-drop/drop-to-c2-punchy.wav"});
  pick(dsp::factory::textures::specs(), {"textures/white-noise-1bar.wav"});
  pick(dsp::factory::ambient::specs(), {"textures/brown-noise-1bar.wav"});
  pick(dsp::factory::transitions::specs(),
       {"fx/riser/noise-wash-1bar.wav", "fx/downlifter/pitch-fall-1bar.wav", "fx/downlifter/deep-fall-1bar.wav",
        "fx/whoosh/swish.wav", "fx/tape-stop/vinyl-brake-short.wav"});
  pick(dsp::factory::vox::specs(), {"oneshots/vox/ee-chop.wav", "oneshots/vox/hey-crowd.wav"});
  return list;
}

TEST(FactoryGenerate, RunsAreIdenticalWhateverTheThreadCount) {
  testsupport::TempDir one, eight;
  auto a = generate_factory(one.path(), "test", mixed_list(), dsp::factory::legacy::write_kit, 1);
  // One thread against eight: a sound that depended on scheduling, or on random numbers shared
  // between jobs, could differ between the two.
  auto b = generate_factory(eight.path(), "test", mixed_list(), dsp::factory::legacy::write_kit, 8);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // 11 files of the legacy kit, the 4 of small_list and 21 picked ones.
  ASSERT_EQ(a->files.size(), 11u + 4u + 21u);
  for (const auto& f : a->files) {
    SCOPED_TRACE(f.rel_path);
    EXPECT_EQ(factorytest::read_bytes(f.full_path), factorytest::read_bytes(fs::path(eight.path()) / f.rel_path));
  }
  const auto index = factorytest::read_bytes(a->index_path);
  // The two runs wrote to different folders, so equal bytes also mean that the index does not
  // contain the path of the output folder.
  EXPECT_EQ(index, factorytest::read_bytes(b->index_path));
  // The reported total counts the index itself as well as the sounds.
  std::uint64_t total = index.size();
  for (const auto& f : a->files) total += f.bytes;
  EXPECT_EQ(a->total_bytes, total);
  EXPECT_EQ(a->files[11].rel_path, "drums/a.wav");
  // Index 13 is the 11 legacy files plus the place of c.wav in small_list: one channel, 90000
  // samples and 16 bits, filled up from 24000.
  EXPECT_EQ(factorytest::soxi(a->files[13].full_path), factorytest::soxi_expect(1, 90000, 16));

  // A second run over the same folder removes nothing and rewrites the same index.
  auto again = generate_factory(one.path(), "test", mixed_list(), dsp::factory::legacy::write_kit, 4);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->removed.empty());
  EXPECT_EQ(factorytest::read_bytes(again->index_path), index);
}

TEST(FactoryGenerate, StaleRemovalDeletesOnlyOldSoundsOfItsOwnFolders) {
  testsupport::TempDir dir, outside;
  const fs::path root = fs::path(dir.path()) / "factory";
  // An extension in capitals still counts as a sound, and so does a left-over .wav.tmp; a text
  // file and a name without extension do not.
  touch(root / "drums/Old.WAV");
  touch(root / "drums/notes.txt");
  touch(root / "drums/noext");
  touch(root / "fx/x.wav.tmp");
  touch(root / "fx/deep/er/old.wav");
  touch(root / "other/keep.wav");
  touch(fs::path(outside.path()) / "linked/a.wav");
  touch(fs::path(outside.path()) / "target.wav");
  touch(fs::path(outside.path()) / "tex/z.wav");
  // A link to a folder is neither entered nor removed, whereas the link to a file made next is
  // removed itself and its target stays.
  fs::create_directory_symlink(fs::path(outside.path()) / "linked", root / "drums/link");
  fs::create_symlink(fs::path(outside.path()) / "target.wav", root / "fx/evil.wav");
  fs::create_directories(root / "808");
  // This link leads back to the library root; a walk that followed it would go round in circles
  // and reach other/keep.wav.
  fs::create_directory_symlink(root, root / "808/loop");
  // Here a top folder is itself the link. The list has no sound under textures, so the run still
  // succeeds, and z.wav behind the link has to survive.
  fs::create_directory_symlink(fs::path(outside.path()) / "tex", root / "textures");

  auto r = generate_factory(root, "test", small_list(), no_legacy, 2);
  ASSERT_TRUE(r) << r.error();
  // Folder by folder in the fixed order; within a folder, in listing order.
  ASSERT_EQ(r->removed.size(), 4u);
  EXPECT_EQ(r->removed[0], root / "drums/Old.WAV");
  // The order of a directory listing is unspecified, so the three from fx are compared as a set.
  // Old.WAV is first because drums comes before fx.
  std::set<fs::path> fx(r->removed.begin() + 1, r->removed.end());
  EXPECT_EQ(fx, (std::set<fs::path>{root / "fx/x.wav.tmp", root / "fx/deep/er/old.wav", root / "fx/evil.wav"}));

  const struct {
    fs::path path;
    bool kept;
  } after[] = {
      {root / "drums/Old.WAV", false},
      {root / "drums/notes.txt", true},
      {root / "drums/noext", true},
      {root / "fx/x.wav.tmp", false},
      {root / "other/keep.wav", true},
      {fs::path(outside.path()) / "linked/a.wav", true},
      {root / "drums/link", true},
      {root / "fx/evil.wav", false},
      {fs::path(outside.path()) / "target.wav", true},
      {root / "808/loop", true},
      {root / "808/b.wav", true},
      {root / "drums/a.wav", true},
      {root / "fx/c.wav", true},
      {fs::path(outside.path()) / "tex/z.wav", true},
  };
  for (const auto& a : after) {
    // symlink_status looks at the link itself; a plain exists on the path would follow it and test
    // the target.
    EXPECT_EQ(fs::exists(fs::symlink_status(a.path)), a.kept) << a.path;
  }

}

// Below its folder the generator follows no link, for folders or files: it
// refuses with a sentence naming the link and touches nothing outside. The
// folder itself may be a link.
TEST(FactoryGenerate, LinksBelowTheFolderAreRefusedNotFollowed) {
  struct Case {
    std::string link;    // made below the library folder
    bool folder;         // links to a folder (else to a file)
    std::string target;  // what the generator would write through it
  };
  // The links stand where small_list or the index would be written, so following one would
  // overwrite the file behind it. For the two file links target stays empty, as real is then the
  // file itself.
  const std::vector<Case> cases = {
      {"drums", true, "a.wav"},
      {"oneshots/bass", true, "d.wav"},
      {"fx/c.wav", false, ""},
      {"index.json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    testsupport::TempDir outside;
    testsupport::TempDir linked;
    const fs::path lib = fs::path(linked.path()) / "lib";
    const fs::path real = fs::path(outside.path()) / "real";
    fs::create_directories(lib);
    fs::create_directory_symlink(lib, fs::path(linked.path()) / "factory");
    const fs::path root = fs::path(linked.path()) / "factory";  // itself a link: allowed
    // Makes oneshots or fx where the case needs it; for drums and index.json the parent is lib,
    // which already exists.
    fs::create_directories((lib / c.link).parent_path());
    if (c.folder) {
      fs::create_directories(real);
      std::ofstream(real / c.target) << "mine";
      fs::create_directory_symlink(real, lib / c.link);
    } else {
      std::ofstream(real) << "mine";
      fs::create_symlink(real, lib / c.link);
    }
    auto r = generate_factory(root, "test", small_list(), no_legacy, 2);
    ASSERT_FALSE(r);
    // The link has to be named under the path the caller passed, through factory, and not under
    // the resolved one through lib.
    EXPECT_NE(r.error().find((root / c.link).string() + " is a symbolic link"), std::string::npos) << r.error();
    // Nothing outside was written: the one file there is as it was, alone.
    const fs::path mine = c.folder ? real / c.target : real;
    std::ifstream in(mine);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "mine");
    if (c.folder) {
      std::size_t n = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(real)) ++n;
      // The count catches anything added beside the untouched file, such as a temporary file.
      EXPECT_EQ(n, 1u);
    }
  }
}

}  // namespace generate_test
