#pragma once
// The Kokoro speech network: finding and loading the model (patched so the
// per-token durations it computes become an output), one inference, and one
// loaded model kept per process behind one lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analyzer/result.h"

namespace analyzer::tts::kokoro {

// The whole file in one read; the failure is the system's error text.
Result<std::vector<uint8_t>> read_file(const std::string& path);

// "model.onnx", else "model_quantized.onnx", in the folder: the first that is
// a regular file (links followed).
std::optional<std::string> model_file(const std::string& model_dir);

// Every length-delimited field `number` of one protobuf message, as text
// (invalid UTF-8 replaced).
Result<std::vector<std::string>> strings(std::span<const uint8_t> message, uint32_t number);

struct Exposed {
  std::vector<uint8_t> model;
  std::optional<std::string> durations;  // the output name, when one was found
};

// Adds the tensor of the only "Round" node (or of the "Clip" right after
// it) to the graph's outputs by appending a second graph field to the model,
// which a protobuf reader merges into the first. No single "Round": the
// model comes back unchanged, without a name.
Result<Exposed> expose_durations(std::vector<uint8_t> model);

struct Inference {
  std::vector<float> waveform;
  std::optional<std::vector<float>> durations;  // one per id, pads included
};

class Kokoro {
 public:
  // Reads, patches and opens the model on the CPU, and checks its inputs
  // and outputs.
  static Result<std::unique_ptr<Kokoro>> load(const std::string& path);
  ~Kokoro();
  Kokoro(const Kokoro&) = delete;
  Kokoro& operator=(const Kokoro&) = delete;

  // `ids` carry the padding zeros; `style` is one voice row of 256 floats.
  Result<Inference> infer(std::span<const int64_t> ids, std::span<const float> style, float speed);

  const std::string& path() const { return path_; }
  const std::optional<std::string>& durations_name() const { return durations_; }

 private:
  Kokoro() = default;
  struct Session;
  std::unique_ptr<Session> session_;
  std::string path_;
  std::optional<std::string> durations_;
};

// Runs `body` with the process's model for `path`, loading it first unless
// the cached one has the same path and modification time; the lock is held
// throughout, so speech jobs take turns. Gives the load time in whole
// milliseconds (0 when the cached model was reused); a load or body failure
// is its message.
Result<uint64_t> with_model(const std::string& path, const std::function<Result<Ok>(Kokoro&)>& body);

}  // namespace analyzer::tts::kokoro
