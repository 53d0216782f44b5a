/*
 * Loads an ONNX file into a session and runs it on named float tensors, turning each failure into
 * a message that carries the model's label. Loading reads the session's input and output names
 * once; a run checks its inputs against them, copies the data into runtime tensors, asks for every
 * named output and copies the results back out. Copies of a model share one session, while the run
 * counter, hook and job context belong to each copy. A model has to come from load, since a run
 * uses the session without testing for null.
 */
#include "analyzer/onnx.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include "analyzer/separate/runtime.h"

namespace analyzer::onnx {

namespace fs = std::filesystem;
using separate::runtime::Runtime;
using separate::runtime::status_text;

namespace {

// Releases every value of a run, whatever happens to the run.
struct Values {
  const OrtApi* api;
  std::vector<OrtValue*> v;
  ~Values() {
    for (OrtValue* x : v) {
      // Output slots start as null and stay so when a run fails early, so null entries are
      // skipped.
      if (x) api->ReleaseValue(x);
    }
  }
};

bool onnx_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  // The lambda takes unsigned char because tolower is undefined for negative char values. "A.ONNX"
  // passes, while a file called just ".onnx" has no extension and does not.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".onnx";
}

// The names of the session's inputs or outputs, by index.
Result<std::vector<std::string>> names(const OrtApi* api, OrtSession* s, bool outputs) {
  using R = Result<std::vector<std::string>>;
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&alloc)) return R::fail(status_text(api, st));
  size_t count = 0;
  OrtStatus* st = outputs ? api->SessionGetOutputCount(s, &count) : api->SessionGetInputCount(s, &count);
  if (st) return R::fail(status_text(api, st));
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    st = outputs ? api->SessionGetOutputName(s, i, alloc, &name) : api->SessionGetInputName(s, i, alloc, &name);
    if (st) return R::fail(status_text(api, st));
    // A null name is kept as an empty string so that positions in the list still equal the
    // session's indices.
    out.emplace_back(name ? name : "");
    if (name) status_text(api, api->AllocatorFree(alloc, name));
  }
  return out;
}

}  // namespace

// Checks run from cheap to costly: the file exists, its extension fits, the runtime is available,
// the session opens. A missing file is therefore reported as not found even when its extension is
// wrong too.
Result<OnnxModel> OnnxModel::load(const std::string& path, const std::string& label) {
  using R = Result<OnnxModel>;
  fs::path p(path);
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted and a directory is not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A folder given as "dir/" is still split into its parent and its name.
    fs::path named = p;
    // "models/beat/" has no filename and is cut to "models/beat", giving parent "models" and name
    // "beat"; a trailing "/." is cut the same way. The has_relative_path test ends the loop at
    // "/", whose parent is itself.
    while (named.has_relative_path() && (!named.has_filename() || named.filename() == ".")) {
      named = named.parent_path();
    }
    std::string name = named.has_relative_path() ? named.filename().string() : std::string();
    if (name == "..") name.clear();
    std::string parent = named.has_relative_path() ? named.parent_path().string() : std::string();
    return R::fail(fmt::format("{} model not found in {} ({})", label, parent, name));
  }
  auto cannot = [&](const std::string& why) {
    return R::fail(fmt::format("Cannot load the {} model {}: {}", label, path, why));
  };
  if (!onnx_extension(p)) return cannot("unknown model file type");
  auto rt = separate::runtime::runtime();
  if (!rt) return cannot(rt.error());
  std::shared_ptr<const Runtime> runtime = *rt;
  const OrtApi* api = runtime->api;

  OrtSessionOptions* options = nullptr;
  if (OrtStatus* s = api->CreateSessionOptions(&options)) return cannot(status_text(api, s));
  OrtSession* raw = nullptr;
  // External tensor data is found relative to the model file.
  OrtStatus* s = api->CreateSession(runtime->env, path.c_str(), options, &raw);
  // The options are released before the status is looked at, so both outcomes free them.
  api->ReleaseSessionOptions(options);
  if (s) return cannot(status_text(api, s));

  OnnxModel m;
  // The deleter holds its own reference to the runtime, so the API table outlives the last copy of
  // the model. Ownership is taken before the names are read, so the failure returns below release
  // the session as well.
  m.session_ = std::shared_ptr<OrtSession>(raw, [runtime](OrtSession* x) { runtime->api->ReleaseSession(x); });
  m.label_ = label;
  auto in = names(api, raw, false);
  if (!in) return cannot(in.error());
  for (size_t i = 0; i < in->size(); ++i) {
    if (!(*in)[i].empty()) m.inputs_[(*in)[i]] = i;
  }
  auto out = names(api, raw, true);
  if (!out) return cannot(out.error());
  for (size_t i = 0; i < out->size(); ++i) {
    // Nameless outputs are left out, so a position in outputs_ can differ from the session's
    // index, which is why the index is stored beside the name.
    if (!(*out)[i].empty()) m.outputs_.emplace_back(i, (*out)[i]);
  }
  return m;
}

OnnxModel OnnxModel::with_ctx(OnnxModel model, const JobCtx& ctx) {
  model.ctx_ = ctx;
  return model;
}

std::vector<std::string> OnnxModel::input_names() const {
  // inputs_ is ordered by name, so the pairs are sorted by index to give back the session's own
  // order.
  std::vector<std::pair<size_t, std::string>> by_index;
  for (const auto& [name, index] : inputs_) by_index.emplace_back(index, name);
  std::sort(by_index.begin(), by_index.end());
  std::vector<std::string> out;
  for (auto& [index, name] : by_index) out.push_back(std::move(name));
  return out;
}

std::vector<std::string> OnnxModel::output_names() const {
  std::vector<std::string> out;
  for (const auto& [index, name] : outputs_) out.push_back(name);
  return out;
}

JobResult<Outputs> OnnxModel::run_named(const std::vector<NamedInput>& inputs) {
  using R = JobResult<Outputs>;
  auto failed = [](std::string s) { return R::fail(JobError::failed(std::move(s))); };
  // Cancellation is only looked at here; a run already under way is not interrupted.
  if (ctx_ && ctx_->cancelled()) return R::fail(JobError::cancelled());
  if (hook_) hook_(runs_);
  // Counted before the inputs are checked, so a run that fails later still counts, but a cancelled
  // one does not.
  ++runs_;

  // rt is declared ahead of the Values holders and so destroyed after them, which keeps the API
  // valid while they release their tensors.
  auto rt = separate::runtime::runtime();
  if (!rt) return failed(fmt::format("The {} model failed to run: {}", label_, rt.error()));
  const OrtApi* api = (*rt)->api;

  // All inputs are checked before any tensor is created. Shape {2, 3} needs 6 floats, an empty
  // shape needs 1, and a zero dimension needs none.
  for (const auto& in : inputs) {
    if (!inputs_.count(in.name)) return failed(fmt::format("The {} model has no input named '{}'", label_, in.name));
    size_t count = 1;
    bool overflow = false;
    for (size_t d : in.shape) {
      // Without this test, {2^33, 2^33} would wrap to 0 in 64 bits and match empty data.
      if (d != 0 && count > SIZE_MAX / d) overflow = true;
      count *= d;
    }
    if (overflow || count != in.data.size()) {
      return failed(fmt::format("Bad input for the {} model: data length mismatch", label_));
    }
  }

  OrtAllocator* alloc = nullptr;
  if (OrtStatus* s = api->GetAllocatorWithDefaultOptions(&alloc)) {
    return failed(fmt::format("The {} model failed to run: {}", label_, status_text(api, s)));
  }
  Values in_values{api, {}};
  std::vector<const char*> in_names;
  for (const auto& in : inputs) {
    std::vector<int64_t> dims(in.shape.begin(), in.shape.end());
    OrtValue* v = nullptr;
    if (OrtStatus* s = api->CreateTensorAsOrtValue(alloc, dims.data(), dims.size(),
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v)) {
      return failed(fmt::format("The {} model failed to run: {}", label_, status_text(api, s)));
    }
    in_values.v.push_back(v);
    if (!in.data.empty()) {
      void* dst = nullptr;
      if (OrtStatus* s = api->GetTensorMutableData(v, &dst)) {
        return failed(fmt::format("The {} model failed to run: {}", label_, status_text(api, s)));
      }
      std::memcpy(dst, in.data.data(), in.data.size() * sizeof(float));
    }
    // These pointers borrow from `inputs`, which must stay unchanged until Run returns. Names and
    // values are pushed in step, as Run pairs them by position.
    in_names.push_back(in.name.c_str());
  }

  std::vector<const char*> out_names;
  for (const auto& [index, name] : outputs_) out_names.push_back(name.c_str());
  // Null slots tell the runtime to allocate the outputs itself, as their shapes are not known
  // beforehand.
  Values out_values{api, std::vector<OrtValue*>(out_names.size(), nullptr)};
  if (OrtStatus* s = api->Run(session_.get(), nullptr, in_names.data(), in_values.v.data(), in_values.v.size(),
                              out_names.data(), out_names.size(), out_values.v.data())) {
    return failed(fmt::format("The {} model failed to run: {}", label_, status_text(api, s)));
  }

  Outputs result;
  for (size_t k = 0; k < outputs_.size(); ++k) {
    const std::string& name = outputs_[k].second;
    OrtValue* v = out_values.v[k];
    auto non_float = [&] { return failed(fmt::format("The {} model returned a non-float output '{}'", label_, name)); };
    int is_tensor = 0;
    if (!v || api->IsTensor(v, &is_tensor) != nullptr || !is_tensor) return non_float();
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* s = api->GetTensorTypeAndShape(v, &info)) {
      status_text(api, s);
      return non_float();
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t ndims = 0, count = 0;
    OrtStatus* s1 = api->GetTensorElementType(info, &type);
    OrtStatus* s2 = api->GetDimensionsCount(info, &ndims);
    std::vector<int64_t> dims(ndims);
    OrtStatus* s3 = api->GetDimensions(info, dims.data(), ndims);
    OrtStatus* s4 = api->GetTensorShapeElementCount(info, &count);
    // The info is released before the four statuses are judged, so the error return cannot leak
    // it.
    api->ReleaseTensorTypeAndShapeInfo(info);
    bool bad = s1 || s2 || s3 || s4;
    for (OrtStatus* s : {s1, s2, s3, s4}) status_text(api, s);
    if (bad || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return non_float();
    Tensor t;
    // A negative dimension is stored as 0; the data length comes from the runtime's own element
    // count.
    for (int64_t d : dims) t.shape.push_back(static_cast<size_t>(std::max<int64_t>(d, 0)));
    t.data.resize(count);
    if (count) {
      void* src = nullptr;
      if (OrtStatus* s = api->GetTensorMutableData(v, &src)) {
        return failed(fmt::format("The {} model failed to run: {}", label_, status_text(api, s)));
      }
      // The data is copied because out_values releases the tensors when this method returns.
      std::memcpy(t.data.data(), src, count * sizeof(float));
    }
    result[name] = std::move(t);
  }
  return result;
}

// Wraps run_named: a cancelled job becomes CancelledInModel, and any other error is reduced to its
// message text. Taking the inputs by value lets their buffers be moved rather than copied.
Result<Outputs, ModelError> OnnxModel::run(std::vector<std::pair<std::string, Tensor>> inputs) {
  std::vector<NamedInput> named;
  named.reserve(inputs.size());
  for (auto& [name, t] : inputs) named.push_back({std::move(name), std::move(t.shape), std::move(t.data)});
  auto r = run_named(named);
  if (r) return std::move(r.value());
  if (r.error().is_cancelled()) return Result<Outputs, ModelError>::fail(CancelledInModel{});
  return Result<Outputs, ModelError>::fail(r.error().message);
}

}  // namespace analyzer::onnx
