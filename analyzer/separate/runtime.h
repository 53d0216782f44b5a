#pragma once
// ONNX Runtime, loaded at run time once per process: the library beside the
// program (else "ORT_DYLIB_PATH"), the one environment
// "zelvo-studio-analyzer" with its log callback, and the DirectML probe.
// Success and failure are both remembered until the process ends.

#include <memory>
#include <string>

#include "analyzer/result.h"

struct OrtApi;
struct OrtEnv;
struct OrtStatus;

namespace analyzer::separate::runtime {

struct Runtime {
  std::string library_path;
  bool directml_dll = false;  // "DirectML.dll" lay beside the library
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;  // kept by ONNX Runtime until the process exits
};

// The process's runtime, loading it on first use; or the remembered failure.
Result<std::shared_ptr<const Runtime>> runtime();

// Success when DirectML can be used; probed once.
Result<Ok> directml();

// Where the library is looked for: "libonnxruntime.so" in the program's
// folder when that is a regular file, else a non-empty "ORT_DYLIB_PATH",
// else the path beside the program (empty when the program's folder
// cannot be told).
std::string library_path();

// The loading steps with a given path (runtime() calls it once).
Result<std::shared_ptr<const Runtime>> runtime_from(const std::string& path);

// The text of an ONNX Runtime status; releases it.
std::string status_text(const OrtApi* api, OrtStatus* status);

}  // namespace analyzer::separate::runtime
