#pragma once
// One session of the separation network and the work around it: the
// spectrogram and waveform inputs with their normalisation, cancellation
// during inference, and the sum of both branches per stem channel.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/separate/spec.h"

namespace analyzer::separate::htdemucs {

inline constexpr std::size_t kOutputs = 8;  // drums, bass, other, vocals; left and right each

class HtDemucs {
 public:
  using Duration = std::chrono::duration<double>;

  // `model` is the patched "htdemucs_fwd.onnx"; its weights lie in `folder`.
  static Result<std::unique_ptr<HtDemucs>> create(std::span<const uint8_t> model, const std::string& folder,
                                                  bool use_directml);
  ~HtDemucs();
  HtDemucs(const HtDemucs&) = delete;
  HtDemucs& operator=(const HtDemucs&) = delete;

  // One segment of SEGMENT samples per channel into eight stem channels of
  // SEGMENT samples each. Fails with ONNX Runtime's text, or cancelled.
  JobResult<Ok> separate_segment(std::span<const float> left, std::span<const float> right,
                                 std::array<std::vector<float>, kOutputs>& outputs, const JobCtx& ctx);

  bool uses_directml() const { return uses_directml_; }
  Duration load_time{0};
  Duration stft_time{0};
  Duration infer_time{0};
  Duration istft_time{0};
  uint64_t segments = 0;

 private:
  HtDemucs();
  struct Session;
  struct Worker {
    spec::Spectro spectro;
    std::vector<float> re, im;
  };
  std::unique_ptr<Session> session_;
  bool uses_directml_ = false;
  std::vector<float> x_;   // 4 planes: left re, left im, right re, right im
  std::vector<float> xt_;  // left, right
  std::vector<Worker> workers_;
};

}  // namespace analyzer::separate::htdemucs
