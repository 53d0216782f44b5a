/*
 * Opens a speech model through ONNX Runtime and runs it for one caller at a time. with_model takes
 * the process-wide lock, reuses or loads the cached model and hands it to the caller's body, which
 * can then call infer. Loading reads the file into memory, appends a durations output to the graph
 * bytes where it can, creates a session from them and checks the input and output names. Durations
 * are optional throughout: when their tensor cannot be singled out, or does not match the ids, the
 * waveform still comes back without them.
 */
#include "analyzer/tts/kokoro.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include "analyzer/separate/onnx_patch.h"
#include "analyzer/separate/runtime.h"
#include "analyzer/tts/text.h"

namespace analyzer::tts::kokoro {

namespace fs = std::filesystem;
namespace patch = separate::onnx_patch;
using separate::runtime::status_text;

namespace {

// Field numbers of the ONNX protobuf schema, each meaningful only inside its own message: the
// graph in the model, node and output in the graph, the other three in a node. That is why kNode
// and kNodeInput can both be 1.
constexpr uint32_t kGraph = 7, kNode = 1, kNodeInput = 1, kNodeOutput = 2, kOpType = 4, kGraphOutput = 12;

std::string lossy(std::span<const uint8_t> bytes) {
  return text::encode(text::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Result<std::vector<uint8_t>> read_file(const std::string& path) {
  using R = Result<std::vector<uint8_t>>;
  std::error_code ec;
  // On some systems a directory opens as a stream and fails only later, so it is turned away first
  // with its own error text.
  if (fs::is_directory(path, ec)) return R::fail(std::string(std::strerror(EISDIR)));
  // Opening at the end makes tellg give the size; the seek to 0 below must come before the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return R::fail(std::string(std::strerror(errno)));
  std::streamoff size = in.tellg();
  if (size < 0) return R::fail(std::string(std::strerror(errno)));
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  // A short read, such as from a file that shrank after it was measured, need not set errno, so
  // EIO supplies the text then.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return R::fail(std::string(std::strerror(errno ? errno : EIO)));
  return bytes;
}

std::optional<std::string> model_file(const std::string& model_dir) {
  for (const char* name : {"model.onnx", "model_quantized.onnx"}) {
    fs::path p = fs::path(model_dir) / name;
    if (is_regular(p)) return p.string();
  }
  return std::nullopt;
}

// The strings keep message order, so callers can take [0] as the first input or output. A field
// that does not occur gives an empty vector, not a failure.
Result<std::vector<std::string>> strings(std::span<const uint8_t> message, uint32_t number) {
  auto fields = patch::parse(message);
  if (!fields) return Result<std::vector<std::string>>::fail(fields.error());
  std::vector<std::string> out;
  for (const auto& f : *fields)
    if (f.number == number && f.wire == 2) out.push_back(lossy(f.payload));
  return out;
}

Result<Exposed> expose_durations(std::vector<uint8_t> model) {
  using R = Result<Exposed>;
  auto top = patch::parse(model);
  if (!top) return R::fail(top.error());
  const patch::Field* graph = nullptr;
  for (const auto& f : *top)
    if (f.number == kGraph && f.wire == 2) {
      graph = &f;
      break;
    }
  if (!graph) return R::fail(std::string("no graph in the model"));
  auto nodes = patch::parse(graph->payload);
  if (!nodes) return R::fail(nodes.error());

  // The names are held as strings of their own, so they stay valid when bytes are appended to the
  // model at the end.
  struct Op {
    std::vector<std::string> inputs, outputs;
  };
  std::vector<Op> rounds, clips;
  for (const auto& f : *nodes) {
    if (f.number != kNode || f.wire != 2) continue;
    auto op = strings(f.payload, kOpType);
    if (!op) return R::fail(op.error());
    if (op->empty() || ((*op)[0] != "Round" && (*op)[0] != "Clip")) continue;
    auto in = strings(f.payload, kNodeInput);
    if (!in) return R::fail(in.error());
    auto out = strings(f.payload, kNodeOutput);
    if (!out) return R::fail(out.error());
    ((*op)[0] == "Round" ? rounds : clips).push_back({std::move(*in), std::move(*out)});
  }
  std::string name;
  // With several Round nodes nothing tells which one carries the durations, so only a single one
  // is accepted. A Clip counts when its first input, the data rather than a bound, is Round's
  // output: for Round -> r and Clip(r, lo, hi) -> c the name becomes c.
  if (rounds.size() == 1) {
    name = rounds[0].outputs.empty() ? std::string() : rounds[0].outputs[0];
    for (const auto& c : clips)
      if (!c.inputs.empty() && c.inputs[0] == name) {
        if (!c.outputs.empty()) name = c.outputs[0];
        break;
      }
  }
  if (name.empty()) return Exposed{std::move(model), std::nullopt};

  // ValueInfoProto {name, TypeProto {tensor_type {elem_type: FLOAT}}}.
  static constexpr uint8_t kFloatTensor[] = {0x0A, 0x02, 0x08, 0x01};
  // Built from the inside out, because a length-delimited field needs its finished payload: name
  // and type go into info, info into graph_part, graph_part onto the model.
  std::vector<uint8_t> info, graph_part;
  patch::write_len_field(info, 1, as_bytes(name));
  patch::write_len_field(info, 2, kFloatTensor);
  patch::write_len_field(graph_part, kGraphOutput, info);
  patch::write_len_field(model, kGraph, graph_part);
  return Exposed{std::move(model), std::move(name)};
}

// ---- session --------------------------------------------------------------------

struct Kokoro::Session {
  // Keeps the API table alive for the destructor, whose body runs before the members are
  // destroyed.
  std::shared_ptr<const separate::runtime::Runtime> rt;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  // Either pointer can still be null when load gave up halfway.
  ~Session() {
    if (session) rt->api->ReleaseSession(session);
    if (memory) rt->api->ReleaseMemoryInfo(memory);
  }
};

// Defined here because unique_ptr can delete a Session only where that type is complete.
Kokoro::~Kokoro() = default;

namespace {

// The session's input or output names.
Result<std::vector<std::string>> io_names(const OrtApi* api, OrtSession* s, bool inputs) {
  using R = Result<std::vector<std::string>>;
  // The default allocator belongs to the runtime and is not released here.
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&alloc)) return R::fail(status_text(api, st));
  size_t count = 0;
  if (OrtStatus* st = inputs ? api->SessionGetInputCount(s, &count) : api->SessionGetOutputCount(s, &count))
    return R::fail(status_text(api, st));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (OrtStatus* st = inputs ? api->SessionGetInputName(s, i, alloc, &name) : api->SessionGetOutputName(s, i, alloc, &name))
      return R::fail(status_text(api, st));
    names.emplace_back(name ? name : "");
    // The runtime allocated this name through alloc, so it goes back to the same allocator once
    // copied.
    if (name) status_text(api, api->AllocatorFree(alloc, name));
  }
  return names;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Result<std::unique_ptr<Kokoro>> Kokoro::load(const std::string& path) {
  using R = Result<std::unique_ptr<Kokoro>>;
  auto bytes = read_file(path);
  if (!bytes) return R::fail(fmt::format("Cannot read {}: {}", path, bytes.error()));
  auto exposed = expose_durations(std::move(*bytes));
  if (!exposed) return R::fail(fmt::format("{} is not a valid ONNX model: {}", path, exposed.error()));

  auto rt = separate::runtime::runtime();
  if (!rt) return R::fail(rt.error());
  const OrtApi* api = (*rt)->api;

  // The constructor is private, so make_unique cannot reach it. From here on k owns what is
  // created, and an early return releases it.
  std::unique_ptr<Kokoro> k(new Kokoro());
  k->path_ = path;
  k->session_ = std::make_unique<Session>();
  k->session_->rt = *rt;
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* st = api->CreateSessionOptions(&options)) return R::fail(status_text(api, st));
  // A failure here skips session creation but still reaches the release of the options, which
  // happens before st is examined.
  OrtStatus* st = api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_LAYOUT);
  if (!st)
    st = api->CreateSessionFromArray((*rt)->env, exposed->model.data(), exposed->model.size(), options,
                                     &k->session_->session);
  api->ReleaseSessionOptions(options);
  if (st) return R::fail(status_text(api, st));
  // The session holds what it needs; the bytes can go.
  std::vector<uint8_t>().swap(exposed->model);
  // Describes plain CPU memory; infer needs it to wrap its input buffers as tensors.
  if (OrtStatus* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &k->session_->memory))
    return R::fail(status_text(api, s));

  auto inputs = io_names(api, k->session_->session, true);
  if (!inputs) return R::fail(inputs.error());
  // The same three names infer passes to Run, so a wrong model is refused at load rather than at
  // the first inference.
  for (const char* want : {"input_ids", "style", "speed"})
    if (!contains(*inputs, want))
      return R::fail(fmt::format("{} does not look like the Kokoro model (no input '{}')", path, want));
  auto outputs = io_names(api, k->session_->session, false);
  if (!outputs) return R::fail(outputs.error());
  if (!contains(*outputs, "waveform"))
    return R::fail(fmt::format("{} does not look like the Kokoro model (no 'waveform' output)", path));
  // The name is kept only if the opened session really lists it; otherwise infer asks for the
  // waveform alone.
  if (exposed->durations && contains(*outputs, *exposed->durations)) k->durations_ = exposed->durations;
  return k;
}

Result<Inference> Kokoro::infer(std::span<const int64_t> ids, std::span<const float> style, float speed) {
  using R = Result<Inference>;
  const OrtApi* api = session_->rt->api;
  if (style.size() != 256)
    return R::fail(fmt::format("The style row holds {} values; the model takes [1, 256]", style.size()));
  std::vector<OrtValue*> inputs;
  OrtValue* outputs[2] = {nullptr, nullptr};
  // Releases the tensors on every return path. It refers to inputs and outputs, so it must be
  // declared after them to be destroyed first.
  struct Release {
    const OrtApi* api;
    std::vector<OrtValue*>& in;
    OrtValue** out;
    ~Release() {
      for (OrtValue* v : in) api->ReleaseValue(v);
      for (int i = 0; i < 2; ++i)
        if (out[i]) api->ReleaseValue(out[i]);
    }
  } release{api, inputs, outputs};

  const int64_t id_shape[] = {1, static_cast<int64_t>(ids.size())};
  const int64_t style_shape[] = {1, 256};
  const int64_t speed_shape[] = {1};
  float speed_value = speed;
  struct In {
    void* data;
    size_t bytes;
    const int64_t* shape;
    size_t rank;
    ONNXTensorElementDataType type;
  };
  // The tensors wrap these buffers without copying, so ids, style and speed_value must stay alive
  // and unchanged until Run returns. The casts are there because the API takes a non-const
  // pointer.
  const In specs[] = {
      {const_cast<int64_t*>(ids.data()), ids.size() * sizeof(int64_t), id_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
      {const_cast<float*>(style.data()), style.size() * sizeof(float), style_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
      {&speed_value, sizeof(float), speed_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}};
  for (const auto& s : specs) {
    OrtValue* v = nullptr;
    if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(session_->memory, s.data, s.bytes, s.shape, s.rank, s.type, &v))
      return R::fail(status_text(api, st));
    inputs.push_back(v);
  }
  const char* in_names[] = {"input_ids", "style", "speed"};
  // Without a durations name the second entry is null, and out_count of 1 keeps Run from reading
  // it.
  const char* out_names[] = {"waveform", durations_ ? durations_->c_str() : nullptr};
  size_t out_count = durations_ ? 2 : 1;
  // Null entries in outputs make Run allocate the result tensors, which release later frees.
  if (OrtStatus* st = api->Run(session_->session, nullptr, in_names, inputs.data(), 3, out_names, out_count, outputs))
    return R::fail(status_text(api, st));

  // A float tensor's values, or why not.
  auto floats = [&](OrtValue* v) -> Result<std::vector<float>> {
    using F = Result<std::vector<float>>;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* st = api->GetTensorTypeAndShape(v, &info)) return F::fail(status_text(api, st));
    ONNXTensorElementDataType type{};
    size_t count = 0;
    OrtStatus* st = api->GetTensorElementType(info, &type);
    if (!st) st = api->GetTensorShapeElementCount(info, &count);
    // Released before st is checked, so a failed query does not leak it.
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (st) return F::fail(status_text(api, st));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return F::fail(std::string("The 'waveform' output is not 32-bit float"));
    float* data = nullptr;
    // An empty tensor leaves data null, and the range below is then an empty vector.
    if (count > 0)
      if (OrtStatus* s = api->GetTensorMutableData(v, reinterpret_cast<void**>(&data))) return F::fail(status_text(api, s));
    // Copied out, since the tensor is gone once infer returns.
    return std::vector<float>(data, data + count);
  };
  auto wave = floats(outputs[0]);
  if (!wave) return R::fail(wave.error());
  Inference out{std::move(*wave), std::nullopt};
  // Durations are usable only with one value per id: 50 ids need exactly 50 values. A failed read
  // or another count drops them without failing the inference.
  if (durations_ && outputs[1]) {
    auto d = floats(outputs[1]);
    if (d && d->size() == ids.size()) out.durations = std::move(*d);
  }
  return out;
}

// ---- cache ------------------------------------------------------------------------

namespace {

// lock guards the other three members; path and mtime describe the file that model was loaded
// from.
struct Cache {
  std::mutex lock;
  fs::path path;
  std::unique_ptr<Kokoro> model;
  std::optional<fs::file_time_type> mtime;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Cache& cache() {
  static Cache c;
  return c;
}

std::optional<fs::file_time_type> modified(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

// body must not call with_model again: the mutex is not recursive. Nor may it keep the reference,
// since a later call can replace the model.
Result<uint64_t> with_model(const std::string& path, const std::function<Result<Ok>(Kokoro&)>& body) {
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  // Taken before loading, so a file rewritten during the load shows a different time on the next
  // call and is loaded again.
  auto mtime = modified(path);
  uint64_t load_ms = 0;
  if (!c.model || c.path != fs::path(path) || c.mtime != mtime) {
    // The old model goes first, so two are not held in memory together. If the load then fails,
    // the cache stays empty and the next call tries again.
    c.model.reset();
    auto start = std::chrono::steady_clock::now();
    auto loaded = Kokoro::load(path);
    if (!loaded) return Result<uint64_t>::fail(loaded.error());
    load_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    c.model = std::move(*loaded);
    c.path = path;
    c.mtime = mtime;
  }
  // A failing body leaves the model cached, since the failure says nothing about the file.
  auto r = body(*c.model);
  if (!r) return Result<uint64_t>::fail(r.error());
  return load_ms;
}

}  // namespace analyzer::tts::kokoro
