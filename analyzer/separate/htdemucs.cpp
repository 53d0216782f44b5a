/*
 * Runs stereo segments through an ONNX Runtime session and turns the network's two outputs into
 * eight stem channels. create() opens the session, checks its tensors against a fixed contract and
 * allocates the buffers. separate_segment() then fills the spectrum and waveform inputs,
 * normalises each, runs the network beside a thread that watches for cancellation, and adds both
 * branches after undoing the normalisation. Input buffers, workers and timers are members shared
 * by successive calls, so one object can process only one segment at a time.
 */
#include "analyzer/separate/htdemucs.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include "analyzer/separate/runtime.h"
#include "dsp/decode.h"
#include "base/json_clean.h"

namespace analyzer::separate::htdemucs {

namespace {

using runtime::Runtime;
using runtime::status_text;
using Clock = std::chrono::steady_clock;

// Counts of floats, not bytes. They match the shapes in kContract only while spec::kPlane equals
// 2048 * 336; the 16 output planes are a real and an imaginary one for each of eight channels.
constexpr std::size_t kSpecValues = 4 * spec::kPlane;
constexpr std::size_t kWaveValues = 2 * SEGMENT;
constexpr std::size_t kSpecOut = 16 * spec::kPlane;
constexpr std::size_t kWaveOut = kOutputs * SEGMENT;

// An ONNX Runtime refusal as text; nothing added.
struct OrtFailure {
  std::string text;
};

// For create() and its helper only: create() catches OrtFailure, while separate_segment() has no
// handler and returns its errors instead.
void check(const OrtApi* api, OrtStatus* st) {
  if (st) throw OrtFailure{status_text(api, st)};
}

std::string shape_text(const std::vector<std::string>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + dims[i];
  return out + "]";
}

struct Contract {
  const char* name;
  bool input;
  std::vector<int64_t> shape;
};

// separate_segment() repeats these names and shapes as literals, so both places must change
// together.
const Contract kContract[] = {
    {"x", true, {1, 4, 2048, 336}},
    {"xt", true, {1, 2, static_cast<int64_t>(SEGMENT)}},
    {"x_out", false, {1, 16, 2048, 336}},
    {"xt_out", false, {1, 8, static_cast<int64_t>(SEGMENT)}},
};

// The mean and deviation of the whole buffer; the buffer normalised in place.
std::pair<float, float> normalise(std::vector<float>& v) {
  // Summed in double, since adding so many floats in single precision would lose low bits.
  double sum = 0;
  for (float x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double sq = 0;
  for (float x : v) sq += (x - mean) * (x - mean);
  const double dev = std::sqrt(sq / static_cast<double>(std::max<std::size_t>(v.size() - 1, 1)));
  const float m = static_cast<float>(mean);
  // The small term avoids a division by zero on a silent buffer: deviation 0 gives a factor of
  // about 100000, and the zeros stay zeros. The deviation returned is without this term.
  const float r = static_cast<float>(1.0 / (dev + 1e-5));
  for (float& x : v) x = (x - m) * r;
  return {m, static_cast<float>(dev)};
}

}  // namespace

// Owns the raw handles. The destructor body runs before `rt` is destroyed, so the API table is
// still there for the releases; `rt` has to be set before either handle.
struct HtDemucs::Session {
  std::shared_ptr<const Runtime> rt;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  ~Session() {
    if (session) rt->api->ReleaseSession(session);
    if (memory) rt->api->ReleaseMemoryInfo(memory);
  }
};

// Defined here because Session is incomplete in the header, and unique_ptr needs the full type to
// delete it.
HtDemucs::HtDemucs() = default;
HtDemucs::~HtDemucs() = default;

namespace {

// The first mismatch with the tensor contract, or nothing.
std::optional<std::string> contract_mismatch(const OrtApi* api, OrtSession* s) {
  OrtAllocator* alloc = nullptr;
  check(api, api->GetAllocatorWithDefaultOptions(&alloc));
  for (const Contract& want : kContract) {
    size_t count = 0;
    check(api, want.input ? api->SessionGetInputCount(s, &count) : api->SessionGetOutputCount(s, &count));
    std::optional<size_t> index;
    // Tensors are matched by name, so their order in the model does not matter, and extra ones are
    // ignored.
    for (size_t i = 0; i < count && !index; ++i) {
      char* name = nullptr;
      check(api, want.input ? api->SessionGetInputName(s, i, alloc, &name) : api->SessionGetOutputName(s, i, alloc, &name));
      if (name && std::string(name) == want.name) index = i;
      // ONNX Runtime allocated the name, so it goes back to the same allocator. A failure to free
      // it is dropped and does not fail the check.
      if (name) status_text(api, api->AllocatorFree(alloc, name));
    }
    if (!index) return fmt::format("no tensor named '{}'", want.name);
    OrtTypeInfo* type = nullptr;
    check(api, want.input ? api->SessionGetInputTypeInfo(s, *index, &type) : api->SessionGetOutputTypeInfo(s, *index, &type));
    // This view belongs to `type` and is not released by itself.
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    OrtStatus* cast = api->CastTypeInfoToTensorInfo(type, &tensor);
    std::string problem;
    if (cast || !tensor) {
      status_text(api, cast);
      problem = fmt::format("'{}' is not a tensor", want.name);
    } else {
      size_t n = 0;
      check(api, api->GetDimensionsCount(tensor, &n));
      std::vector<int64_t> dims(n);
      std::vector<const char*> symbols(n, nullptr);
      check(api, api->GetDimensions(tensor, dims.data(), n));
      check(api, api->GetSymbolicDimensions(tensor, symbols.data(), n));
      // An axis without a fixed size is reported as -1 and so counts as a mismatch. It is printed
      // by its symbol or as "?", for example [1, 4, 2048, ?].
      if (dims != want.shape) {
        std::vector<std::string> got, expected;
        for (size_t i = 0; i < n; ++i) {
          got.push_back(dims[i] >= 0 ? std::to_string(dims[i]) : (symbols[i] && *symbols[i] ? symbols[i] : "?"));
        }
        for (int64_t d : want.shape) expected.push_back(std::to_string(d));
        problem = fmt::format("'{}' has shape {}, expected {}", want.name, shape_text(got), shape_text(expected));
      }
    }
    // Only after the text is built, because `tensor` and the symbol names belong to this object.
    api->ReleaseTypeInfo(type);
    if (!problem.empty()) return problem;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<HtDemucs>> HtDemucs::create(std::span<const uint8_t> model, const std::string& folder,
                                                   bool use_directml) {
  using R = Result<std::unique_ptr<HtDemucs>>;
  const auto start = Clock::now();
  auto rt = runtime::runtime();
  if (!rt) return R::fail(rt.error());
  if (use_directml) {
    auto dml = runtime::directml();
    if (!dml) return R::fail(dml.error());
  }
  // Checked first because the folder is passed to ONNX Runtime as a string option below.
  if (!dsp::json_clean::valid_utf8(folder)) {
    return R::fail(fmt::format("Model folder path is not valid Unicode: {}", dsp::decode::display(folder)));
  }
  const OrtApi* api = (*rt)->api;
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<HtDemucs> self(new HtDemucs);
  self->session_ = std::make_unique<Session>();
  self->session_->rt = *rt;
  self->uses_directml_ = use_directml;

  OrtSessionOptions* options = nullptr;
  try {
    // Two layers: the inner one frees the options and rethrows, the outer one turns the exception
    // into a result.
    try {
      check(api, api->CreateSessionOptions(&options));
      // The weights lie beside the model file, which comes from memory here.
      check(api, api->AddSessionConfigEntry(options, "session.model_external_initializers_file_folder_path",
                                            folder.c_str()));
      // The DirectML provider needs memory patterns off and sequential execution; the first
      // setting is applied to CPU sessions as well.
      check(api, api->DisableMemPattern(options));
      if (use_directml) {
        check(api, api->AddSessionConfigEntry(options, "ep.dml.disable_graph_fusion", "1"));
        check(api, api->SetSessionExecutionMode(options, ORT_SEQUENTIAL));
        check(api, api->SessionOptionsAppendExecutionProvider(options, "DML", nullptr, nullptr, 0));
      }
      OrtSession* session = nullptr;
      check(api, api->CreateSessionFromArray((*rt)->env, model.data(), model.size(), options, &session));
      // Stored at once, so that any later failure releases the session when `self` is destroyed.
      self->session_->session = session;
      // The pointer is cleared as it is released; otherwise the catch block would release the
      // options a second time if a later call throws.
      api->ReleaseSessionOptions(std::exchange(options, nullptr));
      // Describes ordinary CPU memory, where x_ and xt_ live even when inference runs on DirectML.
      check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &self->session_->memory));
      if (auto problem = contract_mismatch(api, session)) {
        return R::fail(fmt::format("{} does not look like the {} forward graph: {}",
                                   (std::filesystem::path(folder) / "htdemucs_fwd.onnx").string(), "HT-Demucs",
                                   *problem));
      }
    } catch (...) {
      if (options) api->ReleaseSessionOptions(options);
      throw;
    }
  } catch (const OrtFailure& f) {
    return R::fail(f.text);
  } catch (const std::exception& e) {
    return R::fail(fmt::format("Internal error while creating the inference session: {}", e.what()));
  }

  self->load_time = Clock::now() - start;
  // Sized once and reused for every segment. The input tensors point straight into these vectors,
  // so they must not be resized during a run.
  self->x_.assign(kSpecValues, 0.0f);
  self->xt_.assign(kWaveValues, 0.0f);
  // One worker per output channel gives each inverse transform thread its own Spectro and planes.
  // The first two also serve the forward transforms.
  self->workers_.resize(kOutputs);
  for (Worker& w : self->workers_) {
    w.re.assign(spec::kPlane, 0.0f);
    w.im.assign(spec::kPlane, 0.0f);
  }
  return self;
}

JobResult<Ok> HtDemucs::separate_segment(std::span<const float> left, std::span<const float> right,
                                         std::array<std::vector<float>, kOutputs>& outputs, const JobCtx& ctx) {
  using R = JobResult<Ok>;
  // A wrong length is a mistake in the calling code, so it throws instead of returning a job
  // error. run() pads its windows to SEGMENT.
  if (left.size() != SEGMENT || right.size() != SEGMENT) throw std::logic_error("segment of the wrong length");
  const OrtApi* api = session_->rt->api;

  // Spectral and waveform inputs, each normalised as a whole.
  auto t0 = Clock::now();
  {
    // The threads share nothing they write: each has its own worker and its own half of x_.
    std::thread l([&] { workers_[0].spectro.stft(left, std::span(x_).first(2 * spec::kPlane)); });
    std::thread r([&] { workers_[1].spectro.stft(right, std::span(x_).subspan(2 * spec::kPlane)); });
    l.join();
    r.join();
  }
  std::copy(left.begin(), left.end(), xt_.begin());
  std::copy(right.begin(), right.end(), xt_.begin() + static_cast<long>(SEGMENT));
  // Has to wait for both joins, as one mean and deviation cover all four planes. The same pair
  // later restores the real and imaginary parts of every stem.
  const auto [mx, sx] = normalise(x_);
  const auto [mt, st] = normalise(xt_);
  stft_time += Clock::now() - t0;

  OrtRunOptions* run_options = nullptr;
  if (OrtStatus* s = api->CreateRunOptions(&run_options)) return R::fail(JobError::failed(status_text(api, s)));
  std::unique_ptr<OrtRunOptions, std::function<void(OrtRunOptions*)>> run_guard(
      run_options, [api](OrtRunOptions* o) { api->ReleaseRunOptions(o); });

  const int64_t x_shape[] = {1, 4, 2048, 336};
  const int64_t xt_shape[] = {1, 2, static_cast<int64_t>(SEGMENT)};
  OrtValue* inputs[2] = {nullptr, nullptr};
  // Null entries ask ONNX Runtime to allocate the outputs itself; the releaser below frees them.
  OrtValue* outs[2] = {nullptr, nullptr};
  auto release = [&] {
    for (OrtValue*& v : inputs) {
      if (v) api->ReleaseValue(std::exchange(v, nullptr));
    }
    for (OrtValue*& v : outs) {
      if (v) api->ReleaseValue(std::exchange(v, nullptr));
    }
  };
  // Frees the tensors on every return path. It is declared after the arrays, so it runs while they
  // still exist.
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{release};
  // Wraps x_ without copying it, so the normalised values must already be in place and stay
  // unchanged until Run returns.
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(session_->memory, x_.data(), x_.size() * sizeof(float),
                                                         x_shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0])) {
    return R::fail(JobError::failed(status_text(api, s)));
  }
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(session_->memory, xt_.data(), xt_.size() * sizeof(float),
                                                         xt_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1])) {
    return R::fail(JobError::failed(status_text(api, s)));
  }

  // A watcher stops the run once the job is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Run blocks this thread, so another one polls the cancel flag about every 20 ms and asks the
  // run to terminate. It uses run_options and locals by reference, so it must be joined before
  // this function returns.
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    while (!done) {
      if (ctx.cancelled()) {
        status_text(api, api->RunOptionsSetTerminate(run_options));
        return;
      }
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
  const char* in_names[] = {"x", "xt"};
  const char* out_names[] = {"x_out", "xt_out"};
  auto t1 = Clock::now();
  OrtStatus* run = api->Run(session_->session, run_options, in_names, inputs, 2, out_names, 2, outs);
  infer_time += Clock::now() - t1;
  {
    // Set under the mutex because the watcher reads it there. The notification then spares waiting
    // out the rest of the 20 ms.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  if (run) {
    std::string text = status_text(api, run);
    // A terminated run comes back as an ordinary error, so the flag decides whether it is reported
    // as cancelled or as failed. If the run finished before the request took effect, the segment
    // is completed and run() notices the flag at its next check.
    if (ctx.cancelled()) return R::fail(JobError::cancelled());
    return R::fail(JobError::failed(text));
  }

  float* spec_out = nullptr;
  float* wave_out = nullptr;
  size_t counts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* s = api->GetTensorTypeAndShape(outs[i], &info)) return R::fail(JobError::failed(status_text(api, s)));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    OrtStatus* s1 = api->GetTensorElementType(info, &type);
    // Skipped when the type query failed, so at most one status is left to report, and `info` is
    // released before either return.
    OrtStatus* s2 = s1 ? nullptr : api->GetTensorShapeElementCount(info, &counts[i]);
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (s1 || s2) return R::fail(JobError::failed(status_text(api, s1 ? s1 : s2)));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return R::fail(JobError::failed(fmt::format("'{}' is not a float tensor", out_names[i])));
    }
    void* data = nullptr;
    if (OrtStatus* s = api->GetTensorMutableData(outs[i], &data)) return R::fail(JobError::failed(status_text(api, s)));
    (i == 0 ? spec_out : wave_out) = static_cast<float*>(data);
  }
  // Guards the pointer arithmetic below: channel 7 reads planes 14 and 15, the last two of the 16.
  if (counts[0] != kSpecOut || counts[1] != kWaveOut) {
    return R::fail(JobError::failed(fmt::format("unexpected output sizes {} / {}", counts[0], counts[1])));
  }

  // Per stem channel: the spectral branch back to samples, plus the waveform branch.
  auto t2 = Clock::now();
  {
    std::vector<std::thread> threads;
    threads.reserve(kOutputs);
    for (std::size_t i = 0; i < kOutputs; ++i) {
      threads.emplace_back([&, i, mx = mx, sx = sx, mt = mt, st = st] {
        Worker& w = workers_[i];
        // Each channel takes two consecutive planes, real then imaginary. Channel 3, the right
        // side of bass, reads planes 6 and 7.
        const float* re = spec_out + 2 * i * spec::kPlane;
        const float* im = re + spec::kPlane;
        for (std::size_t k = 0; k < spec::kPlane; ++k) {
          w.re[k] = mx + sx * re[k];
          w.im[k] = mx + sx * im[k];
        }
        // The inverse transform fills outputs[i] first and the waveform branch is then added on
        // top. The loop below relies on it holding at least SEGMENT samples.
        w.spectro.istft(w.re, w.im, outputs[i]);
        const float* wave = wave_out + i * SEGMENT;
        std::vector<float>& out = outputs[i];
        for (std::size_t k = 0; k < SEGMENT; ++k) out[k] += mt + st * wave[k];
      });
    }
    // The threads read the output tensors, which are released on return, so they must end here.
    for (auto& t : threads) t.join();
  }
  istft_time += Clock::now() - t2;
  // Counts only segments that succeeded; run() reports this number in its log line.
  ++segments;
  return Ok{};
}

}  // namespace analyzer::separate::htdemucs
