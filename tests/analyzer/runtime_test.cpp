// The ONNX Runtime loader, each case in a process of its own (the outcome is
// remembered for the life of a process): the library beside the program,
// "ORT_DYLIB_PATH", and a missing library.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/proc.h"

namespace runtime_test {

using testsupport::Proc;
using testsupport::ProcOptions;
using testsupport::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The probe program copied into a folder of its own, optionally with the
// library beside it.
struct Install {
  TempDir dir;
  std::string exe = dir.file("probe");
  explicit Install(bool with_library) {
    fs::copy_file(ZELVO_RUNTIME_PROBE, exe);
    if (with_library) fs::create_symlink(testsupport::bin_path("libonnxruntime.so"), dir.file("libonnxruntime.so"));
  }
};

std::string run(const std::string& exe, std::vector<std::pair<std::string, std::string>> env,
                std::vector<std::string> args = {}, std::string cwd = {}) {
  ProcOptions o;
  o.env_set = std::move(env);
  if (o.env_set.empty()) o.env_unset = {"ORT_DYLIB_PATH"};
  o.cwd = std::move(cwd);
  Proc p(exe, std::move(args), o);
  std::string out;
  while (auto l = p.read_line(30000ms)) out += *l + "\n";
  EXPECT_EQ(p.wait_exit(30000ms), 0);
  return out;
}

std::string missing(const std::string& path) {
  return "ONNX Runtime is missing (" + path +
         " not found). Stem separation needs it; reinstall Zelvo Studio to restore it.";
}

TEST(OnnxRuntimeLoader, LibraryBesideTheProgramWinsOverTheVariable) {
  Install inst(true);
  TempDir other;
  std::string out = run(inst.exe, {{"ORT_DYLIB_PATH", other.file("nothing.so")}});
  EXPECT_EQ(out, "devices: cpu\nruntime loaded: " + inst.dir.file("libonnxruntime.so") + "\n");
}

TEST(OnnxRuntimeLoader, VariableIsUsedWhenNothingIsBesideTheProgram) {
  Install inst(false);
  std::string lib = testsupport::bin_path("libonnxruntime.so");
  EXPECT_EQ(run(inst.exe, {{"ORT_DYLIB_PATH", lib}}), "devices: cpu\nruntime loaded: " + lib + "\n");
}

TEST(OnnxRuntimeLoader, MissingLibraryNamesThePathBesideTheProgramAndIsRemembered) {
  Install inst(false);
  // A library in the working folder is never used.
  TempDir cwd;
  fs::create_symlink(testsupport::bin_path("libonnxruntime.so"), cwd.file("libonnxruntime.so"));
  std::string text = missing(inst.dir.file("libonnxruntime.so"));
  EXPECT_EQ(run(inst.exe, {}, {}, cwd.path()), "devices: cpu\nruntime failed: " + text + "\nagain: " + text + "\n");
}

TEST(OnnxRuntimeLoader, VariableNamingAMissingFileIsReported) {
  Install inst(false);
  std::string text = missing(inst.dir.file("gone/libonnxruntime.so"));
  EXPECT_EQ(run(inst.exe, {{"ORT_DYLIB_PATH", inst.dir.file("gone/libonnxruntime.so")}}),
            "devices: cpu\nruntime failed: " + text + "\nagain: " + text + "\n");
}

TEST(OnnxRuntimeLoader, AFolderBesideTheProgramCountsAsMissing) {
  Install inst(false);
  fs::create_directory(inst.dir.file("libonnxruntime.so"));
  std::string lib = testsupport::bin_path("libonnxruntime.so");
  EXPECT_EQ(run(inst.exe, {{"ORT_DYLIB_PATH", lib}}), "devices: cpu\nruntime loaded: " + lib + "\n");
}

TEST(OnnxRuntimeLoader, ABrokenLibraryCannotBeLoaded) {
  Install inst(false);
  std::ofstream(inst.dir.file("libonnxruntime.so")) << "not a library";
  std::string out = run(inst.exe, {});
  std::string want = "devices: cpu\nruntime failed: ONNX Runtime (" + inst.dir.file("libonnxruntime.so") +
                     ") could not be loaded: ";
  EXPECT_EQ(out.rfind(want, 0), 0u) << out;
}

// A fresh build runs a model with the library the build put beside the
// programs (bin/libonnxruntime.so), with no set-up at all.
TEST(OnnxRuntimeLoader, FreshBuildRunsATinyModel) {
  TempDir models;
  ASSERT_EQ(std::system((std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" +
                         models.path() + "'").c_str()),
            0);
  Install inst(true);
  EXPECT_EQ(run(inst.exe, {}, {models.file("scale.onnx")}),
            "devices: cpu\nruntime loaded: " + inst.dir.file("libonnxruntime.so") + "\noutput y: 2 4 6\n");
  EXPECT_EQ(run(inst.exe, {}, {models.file("shape.onnx")}),
            "devices: cpu\nruntime loaded: " + inst.dir.file("libonnxruntime.so") +
                "\nrun failed: The Probe model returned a non-float output 'shape'\n");
}

}  // namespace runtime_test
