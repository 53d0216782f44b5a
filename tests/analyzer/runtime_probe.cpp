// Loads ONNX Runtime the way the analyzer does and reports the outcome, so
// that each loader case runs in a process of its own (the outcome is kept
// for the life of a process). With a model path it also loads the model,
// runs it once on ones and prints its outputs.
//   runtime_probe [model.onnx]

#include <cstdio>
#include <string>

#include "analyzer/onnx.h"
#include "analyzer/separate.h"
#include "analyzer/separate/runtime.h"

int main(int argc, char** argv) {
  using namespace analyzer;
  auto devices = separate::devices();
  std::printf("devices:");
  for (auto& d : devices) std::printf(" %s", d.c_str());
  std::printf("\n");
  auto rt = separate::runtime::runtime();
  if (!rt) {
    std::printf("runtime failed: %s\n", rt.error().c_str());
    // Asked again: the remembered text, without a second search.
    auto again = separate::runtime::runtime();
    std::printf("again: %s\n", again ? "loaded" : again.error().c_str());
    return 0;
  }
  std::printf("runtime loaded: %s\n", (*rt)->library_path.c_str());
  if (argc < 2) return 0;
  auto model = onnx::OnnxModel::load(argv[1], "Probe");
  if (!model) {
    std::printf("model failed: %s\n", model.error().c_str());
    return 0;
  }
  std::vector<onnx::NamedInput> inputs{{"x", {1, 3}, {1.0f, 2.0f, 3.0f}}};
  auto out = model->run_named(inputs);
  if (!out) {
    std::printf("run failed: %s\n", out.error().message.c_str());
    return 0;
  }
  for (auto& [name, t] : *out) {
    std::printf("output %s:", name.c_str());
    for (float v : t.data) std::printf(" %g", v);
    std::printf("\n");
  }
  return 0;
}
