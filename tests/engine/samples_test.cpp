// Sample references: factory, pack and plain paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/samples.h"
#include "support/proc.h"

namespace samples_test {

namespace fs = std::filesystem;
using engine::samples::resolve_path;

// Runs sample references through resolve_path and compares the resulting path, or the error
// sentence, with the exact text expected. Only the packs folder is prepared on disk; the factory
// folder and the sample files are not created, so an accepted reference says nothing about its
// file being there.
TEST(ResolvePath, FactoryPackAndPlainReferences) {
  testsupport::TempDir dir;
  fs::path F = "/fac", P = dir.path();
  fs::create_directories(P / "lofi-keys");
  // A pack id that names a file instead of a folder must be reported as not installed, just like
  // the absent "gone".
  std::ofstream((P / "plainfile").string()) << "x";
  struct Case {
    const char* ref;
    // Matters for relative plain references: "loops/a.wav" becomes "/base/loops/a.wav" with a base
    // and stays as it is without one.
    std::optional<fs::path> base;
    std::string expect;  // the path, or the error sentence
  } cases[] = {
      {"factory:drums/kick.wav", {}, "/fac/drums/kick.wav"},
      {"factory:drums\\kick.wav", {}, "/fac/drums/kick.wav"},
      {"factory:a//b/./c", {}, "/fac/a/b/c"},
      {"factory:../../x.wav", {}, "'factory:../../x.wav' is not a valid factory sample path (expected "
                                   "factory:<file> inside the factory folder)"},
      {"factory:a\\..\\..\\x.wav", {}, "'factory:a\\..\\..\\x.wav' is not a valid factory sample path (expected "
                                        "factory:<file> inside the factory folder)"},
      {"factory:a/../b.wav", {}, "'factory:a/../b.wav' is not a valid factory sample path (expected "
                                 "factory:<file> inside the factory folder)"},
      {"factory:..x/y..", {}, "/fac/..x/y.."},
      {"pack:lofi-keys/loops/a.wav", {}, (P / "lofi-keys/loops/a.wav").string()},
      {"pack:gone/a.wav", {}, "Sound pack gone isn't installed: download it in Home > Sounds > Sound packs"},
      {"pack:plainfile/a.wav", {}, "Sound pack plainfile isn't installed: download it in Home > Sounds > Sound packs"},
      {"loops/a.wav", fs::path("/base"), "/base/loops/a.wav"},
      {"loops/a.wav", {}, "loops/a.wav"},
      {"/abs/a.wav", fs::path("/base"), "/abs/a.wav"},
  };
  for (auto& c : cases) {
    auto r = resolve_path(c.ref, F, P, c.base);
    EXPECT_EQ(r ? r->string() : r.error(), c.expect) << c.ref;
  }
  // Pack references are held to a stricter spelling: "factory:a//b/./c" above is tidied to
  // "/fac/a/b/c", while here an empty or "." segment or a backslash is refused.
  for (const char* bad : {"pack:Lofi/a.wav", "pack:-x/a.wav", "pack:/a.wav", "pack:x", "pack:x/", "pack:x/a//b.wav",
                          "pack:x/./a.wav", "pack:x/../a.wav", "pack:x/a:b.wav", "pack:x/a\\b.wav"}) {
    auto r = resolve_path(bad, F, P, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("'") + bad + "' is not a valid sound pack path (expected pack:<pack id>/<file>)");
  }
  // The lofi-keys folder exists, so this failure comes from the packs folder not being given.
  auto no_packs = resolve_path("pack:lofi-keys/a.wav", F, std::nullopt, std::nullopt);
  EXPECT_EQ(no_packs.error(),
            "Sound pack lofi-keys isn't installed or the packs folder is unknown (the engine was started without "
            "--packs-dir)");
}

}  // namespace samples_test
