#pragma once
// One ONNX model in the in-process inference engine (ONNX Runtime, through
// the process-wide loader): inputs and outputs by name, float tensors out,
// messages that name the model by its label, and the job's cancel flag
// looked at before every run.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/result.h"

struct OrtSession;

namespace analyzer::onnx {

struct NamedInput {
  std::string name;
  std::vector<size_t> shape;
  std::vector<float> data;  // row-major
};

struct Tensor {
  std::vector<float> data;  // row-major
  std::vector<size_t> shape;
};

using Outputs = std::map<std::string, Tensor>;

// A run refused because the job was cancelled (shows as "cancelled").
struct CancelledInModel {
  std::string display() const { return "cancelled"; }
  std::string debug() const { return "CancelledInModel"; }
  bool operator==(const CancelledInModel&) const = default;
};
// The error of the beat front end's model interface.
using ModelError = std::variant<CancelledInModel, std::string>;

class OnnxModel {
 public:
  static Result<OnnxModel> load(const std::string& path, const std::string& label);
  // The model with a copy of `ctx` attached (replacing any earlier one).
  static OnnxModel with_ctx(OnnxModel model, const JobCtx& ctx);

  const std::string& label() const { return label_; }
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;
  // Called at the start of every run that is not refused, with the number
  // of earlier runs.
  void set_hook(std::function<void(uint64_t)> hook) { hook_ = std::move(hook); }
  uint64_t runs() const { return runs_; }

  JobResult<Outputs> run_named(const std::vector<NamedInput>& inputs);
  // The beat front end's model interface.
  Result<Outputs, ModelError> run(std::vector<std::pair<std::string, Tensor>> inputs);

 private:
  OnnxModel() = default;

  std::shared_ptr<OrtSession> session_;
  std::string label_;
  std::map<std::string, size_t> inputs_;
  std::vector<std::pair<size_t, std::string>> outputs_;
  std::optional<JobCtx> ctx_;
  std::function<void(uint64_t)> hook_;
  uint64_t runs_ = 0;
};

}  // namespace analyzer::onnx
