// Stem export pieces: file names, tap stores in memory and on disk, and the
// clean-up of spill files and of stems a failed export wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/model/model.h"
#include "engine/render/render.h"
#include "support/proc.h"

namespace render_stems_test {

namespace fs = std::filesystem;
using engine::render::stem_file_name;
using engine::render::TapStore;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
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

TEST(RenderStems, ACleanupDeletesOnlyWhileArmed) {
  testsupport::TempDir td;
  const fs::path dir = td.path();
  for (const char* n : {"a.wav", "b.wav", "c.wav"}) std::ofstream(dir / n) << "x";
  {
    engine::render::Cleanup armed;
    armed.add(dir / "a.wav");
    armed.add(dir / "missing.wav");
  }
  {
    engine::render::Cleanup done;
    done.add(dir / "b.wav");
    done.disarm();
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"b.wav", "c.wav"}));
}

TEST(RenderStems, InsertIdsLeaveOutEveryMaster) {
  engine::model::Warnings w;
  auto m = engine::model::Model::from_project(
      nlohmann::json::parse(R"({"mixer":{"masterId":"M","insertOrder":["A","M","B","X"],
        "inserts":{"A":{},"M":{},"B":{},"X":{"isMaster":true}}}})"),
      w);
  EXPECT_EQ(engine::render::stem_insert_ids(m), (std::vector<std::string>{"A", "B"}));
}

}  // namespace render_stems_test
