// OnnxModel on tiny models generated for the test and run on the real
// ONNX Runtime (the library copied beside the analyzer).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "analyzer/onnx.h"
#include "support/proc.h"

namespace onnx_test {

using analyzer::JobCtx;
using analyzer::onnx::CancelledInModel;
using analyzer::onnx::NamedInput;
using analyzer::onnx::OnnxModel;
using analyzer::onnx::Tensor;
using testsupport::TempDir;

// Checks the model wrapper from loading through named runs to refusals and cancellation, comparing
// exact values and error texts. A script fills one shared temporary directory before the first
// test. Most tests then load their model afresh from it, so no session state passes between them,
// while the load-failure test makes a directory of its own. Calls go through run_named, which
// reports plain errors, or through run, whose error is either a string or a CancelledInModel.
class Onnx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This test program does not live beside the library; point at it.
    setenv("ORT_DYLIB_PATH", testsupport::bin_path("libonnxruntime.so").c_str(), 1);
    // The directory has to exist before the command is built, since the script receives its path
    // and writes the models there. It lives until the suite is torn down.
    dir_ = new TempDir;
    std::string cmd = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" + dir_->path() + "'";
    // A nonzero status covers both a shell that could not start the script and a script that
    // failed. The assertion shows a generation failure here rather than as puzzling load errors
    // later.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string model(const std::string& name) { return dir_->file(name); }
  static OnnxModel load(const std::string& name) {
    // The label "Test" is what the error texts of the other tests quote, as in "The Test model has
    // no input named 'c'".
    auto m = OnnxModel::load(model(name), "Test");
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
  }
  static TempDir* dir_;
};
TempDir* Onnx::dir_ = nullptr;

TEST_F(Onnx, NamedInputsAndOutputs) {
  OnnxModel m = load("named.onnx");
  EXPECT_EQ(m.output_names(), (std::vector<std::string>{"sum", "neg"}));
  EXPECT_EQ(m.input_names(), (std::vector<std::string>{"a", "b"}));
  // Inputs by name, in any order.
  auto out = m.run_named({NamedInput{"b", {2, 2}, {10, 20, 30, 40}}, NamedInput{"a", {2, 2}, {1, 2, 3, 4}}});
  ASSERT_TRUE(out) << out.error().message;
  // The model adds a and b element by element, 1 + 10 = 11 up to 4 + 40 = 44, and negates a. Since
  // b is passed first, binding by position would still give the right sum, but neg would come out
  // as -10, -20, -30, -40.
  EXPECT_EQ((*out)["sum"].data, (std::vector<float>{11, 22, 33, 44}));
  EXPECT_EQ((*out)["sum"].shape, (std::vector<size_t>{2, 2}));
  EXPECT_EQ((*out)["neg"].data, (std::vector<float>{-1, -2, -3, -4}));
  // An empty tensor passes the length check.
  auto empty = m.run_named({NamedInput{"a", {1, 0}, {}}, NamedInput{"b", {1, 0}, {}}});
  // Shape {1, 0} multiplies out to 0 elements, which agrees with the empty data.
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE((*empty)["neg"].data.empty());
}

TEST_F(Onnx, InputErrorsNameTheModel) {
  OnnxModel m = load("named.onnx");
  EXPECT_EQ(m.run_named({NamedInput{"c", {1}, {1}}}).error().message, "The Test model has no input named 'c'");
  // Shape {2, 3} calls for 6 values and 5 are given. Input b is absent as well, yet the length
  // error is the one reported, so this check comes before the runtime's own complaint.
  EXPECT_EQ(m.run_named({NamedInput{"a", {2, 3}, {1, 2, 3, 4, 5}}}).error().message,
            "Bad input for the Test model: data length mismatch");
  auto failed = m.run_named({NamedInput{"a", {2}, {1, 2}}});  // "b" is missing
  ASSERT_FALSE(failed);
  // rfind with position 0 is a starts-with test. The rest of the message is left open because its
  // wording belongs to the runtime.
  EXPECT_EQ(failed.error().message.rfind("The Test model failed to run: ", 0), 0u) << failed.error().message;
  // The model stays usable.
  EXPECT_TRUE(m.run_named({NamedInput{"a", {1, 1}, {1}}, NamedInput{"b", {1, 1}, {2}}}));
}

TEST_F(Onnx, NonFloatOutputIsRefused) {
  OnnxModel m = load("shape.onnx");
  // The float input is valid, so the refusal concerns the type of the output and can come no
  // earlier than reading the model's result.
  EXPECT_EQ(m.run_named({NamedInput{"x", {1, 2}, {1, 2}}}).error().message,
            "The Test model returned a non-float output 'shape'");
}

TEST_F(Onnx, AnUnnamedOutputIsRefusedByTheRuntimeAtLoad) {
  // Calls OnnxModel::load directly because the fixture's helper expects loading to succeed.
  auto m = OnnxModel::load(model("unnamed.onnx"), "Test");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("Cannot load the Test model " + model("unnamed.onnx") + ": ", 0), 0u) << m.error();
}

TEST_F(Onnx, HookCountsRunsAndCancellationRefusesBeforeRunning) {
  OnnxModel m = load("named.onnx");
  std::vector<uint64_t> calls;
  // The hook holds a reference to calls, so the vector must outlive the model, including the one
  // it is moved into below.
  m.set_hook([&](uint64_t n) { calls.push_back(n); });
  std::vector<NamedInput> in{{"a", {1, 1}, {1}}, {"b", {1, 1}, {2}}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.run_named(in));
  EXPECT_EQ(calls, (std::vector<uint64_t>{0, 1, 2}));
  JobCtx ctx;
  // m is consumed here and must not be used again. Its hook and run count move along with it, as
  // the check for 3 runs below confirms.
  OnnxModel attached = OnnxModel::with_ctx(std::move(m), ctx);
  // The flag is raised after the context was attached, so the model must read the shared flag at
  // each run instead of a copy taken at attachment.
  ctx.cancel->store(true);
  auto r = attached.run_named(in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // Still three hook calls and three runs: a cancelled request neither reaches the hook nor
  // advances the counter.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(attached.runs(), 3u);
  // The beat front end's interface sees a CancelledInModel.
  auto beat = attached.run({{"a", Tensor{{1}, {1, 1}}}, {"b", Tensor{{2}, {1, 1}}}});
  ASSERT_FALSE(beat);
  ASSERT_TRUE(std::holds_alternative<CancelledInModel>(beat.error()));
  EXPECT_EQ(std::get<CancelledInModel>(beat.error()).display(), "cancelled");
}

TEST_F(Onnx, FrontEndInterfaceRunsByName) {
  OnnxModel m = load("named.onnx");
  // Tensor takes data first and shape second, the reverse of NamedInput. Here {1, 2} is both,
  // while {3, 4} is data with shape {1, 2}, giving 1 + 3 = 4 and 2 + 4 = 6.
  auto r = m.run({{"a", Tensor{{1, 2}, {1, 2}}}, {"b", Tensor{{3, 4}, {1, 2}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sum"].data, (std::vector<float>{4, 6}));
  auto bad = m.run({{"zz", Tensor{{1}, {1}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<std::string>(bad.error()), "The Test model has no input named 'zz'");
}

TEST_F(Onnx, LoadFailures) {
  TempDir d;
  // The path exists but is a directory, which is reported like a missing file. The message splits
  // the path into its parent and its last component.
  EXPECT_EQ(OnnxModel::load(d.path(), "Beat This!").error(),
            "Beat This! model not found in " + std::filesystem::path(d.path()).parent_path().string() + " (" +
                std::filesystem::path(d.path()).filename().string() + ")");
  // With a trailing slash std::filesystem sees an empty filename, so the loader has to drop the
  // slash to produce the same text as above.
  EXPECT_EQ(OnnxModel::load(d.path() + "/", "Beat This!").error(),
            "Beat This! model not found in " + std::filesystem::path(d.path()).parent_path().string() + " (" +
                std::filesystem::path(d.path()).filename().string() + ")");
  EXPECT_EQ(OnnxModel::load(d.file("nmp.onnx"), "Basic Pitch").error(),
            "Basic Pitch model not found in " + d.path() + " (nmp.onnx)");
  std::ofstream(d.file("model.bin")) << "not a model";
  // The extension decides the file type. The same bytes under .ONNX below are taken for a model,
  // which also shows that case is ignored, and they fail later with a different reason.
  EXPECT_EQ(OnnxModel::load(d.file("model.bin"), "Test").error(),
            "Cannot load the Test model " + d.file("model.bin") + ": unknown model file type");
  std::ofstream(d.file("junk.ONNX")) << "not a model";
  auto junk = OnnxModel::load(d.file("junk.ONNX"), "Test");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("Cannot load the Test model " + d.file("junk.ONNX") + ": ", 0), 0u);
  EXPECT_NE(junk.error().find("unknown model file type"), 0u);
}

}  // namespace onnx_test
