/*
 * Runs the "separate" job: checks the request, reads the model and the audio, and pushes the track
 * through the network in overlapping windows. run() brings the audio to 44100 Hz, scales the whole
 * track with reference_stats() and feeds one window at a time to the runner from open_model().
 * Each result goes through the overlap-add accumulator, is scaled back, returned to the source
 * rate if needed, and written to four stem files. The checks that need neither audio nor inference
 * come first, so a bad request fails before the long work starts.
 */
#include "analyzer/separate.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <fmt/format.h>

#include "analyzer/audio.h"
#include "analyzer/separate/chunks.h"
#include "analyzer/separate/htdemucs.h"
#include "analyzer/separate/onnx_patch.h"
#include "analyzer/separate/resample.h"
#include "analyzer/separate/runtime.h"
#include "analyzer/separate/writer.h"
#include "dsp/decode.h"

namespace analyzer::separate {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelId = "htdemucs";
constexpr const char* kModelName = "HT-Demucs";
// The two files belong together: the graph is read into memory and patched, while the weights are
// looked up by ONNX Runtime in the same folder.
constexpr const char* kModelFile = "htdemucs_fwd.onnx";
constexpr const char* kWeightsFile = "htdemucs_fwd.onnx.data";
constexpr uint32_t kModelRate = 44100;
// A full segment is therefore 343980 samples and neighbours share 85995. OverlapAdd requires this
// advance to be no larger than SEGMENT.
constexpr std::size_t kStride = 257985;  // three quarters of a segment

// stat follows symbolic links, so a link to a model file counts, while a directory or a missing
// path does not.
bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The cast truncates: 1.9996 s becomes 1999 ms.
long long whole_ms(htdemucs::HtDemucs::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::vector<std::string> devices() {
  std::vector<std::string> out{"cpu"};
  if (runtime::directml()) out.push_back("directml");
  return out;
}

// Both channels are indexed up to left.size(), so right must be at least as long. Sums run in
// double to keep precision over a whole track.
std::pair<float, float> reference_stats(std::span<const float> left, std::span<const float> right) {
  const std::size_t n = left.size();
  auto mono = [&](std::size_t i) { return (static_cast<double>(left[i]) + static_cast<double>(right[i])) / 2.0; };
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += mono(i);
  const double mean = n ? sum / static_cast<double>(n) : 0.0;
  double sq = 0;
  for (std::size_t i = 0; i < n; ++i) sq += (mono(i) - mean) * (mono(i) - mean);
  // Sample deviation with n - 1 as divisor; the max keeps it at 1 for zero or one sample. Mono
  // values 1 and 3 give mean 2 and sqrt(2 / 1) = 1.414.
  double dev = std::sqrt(sq / static_cast<double>(std::max<std::size_t>(n, 2) - 1));
  // Written as a negated test so that NaN is replaced too; run() divides by this value.
  if (!(dev > 1e-8)) dev = 1.0;
  return {static_cast<float>(mean), static_cast<float>(dev)};
}

Result<std::unique_ptr<htdemucs::HtDemucs>> open_model(std::span<const uint8_t> model, const std::string& folder,
                                                      Device device) {
  using R = Result<std::unique_ptr<htdemucs::HtDemucs>>;
  // Only an explicit DirectMl request uses DirectML. Auto opens the same CPU session as Cpu, which
  // is why the message below can offer both as alternatives.
  const bool dml = device == Device::DirectMl;
  auto runner = htdemucs::HtDemucs::create(model, folder, dml);
  if (runner) return std::move(*runner);
  if (dml) {
    return R::fail(
        fmt::format("DirectML is not available ({}). Choose CPU or Auto for stem separation.", runner.error()));
  }
  return R::fail(fmt::format("Cannot load {}: {}", kModelName, runner.error()));
}

JobResult<protocol::StemsResult> run(const protocol::SeparateArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::StemsResult>;
  const auto started = Clock::now();
  auto failed = [](std::string s) { return R::fail(JobError::failed(std::move(s))); };
  auto cancelled = [] { return R::fail(JobError::cancelled()); };

  if (args.model != kModelId) {
    return failed(fmt::format("Unknown stem model '{}' (this build supports: {})", args.model, kModelId));
  }
  Device device;
  if (args.device == "auto" || args.device.empty()) device = Device::Auto;
  else if (args.device == "cpu") device = Device::Cpu;
  else if (args.device == "directml") device = Device::DirectMl;
  else return failed(fmt::format("Unknown inference device '{}' (use auto, cpu or directml)", args.device));
  // An error text from this check or from the stem path check below ends the job before the model
  // or the audio is read.
  if (auto blank = wav::blank_output(args.outDir)) return failed(*blank);
  for (std::size_t k = 0; k < writer::kStemNames.size(); ++k) {
    if (auto clash = wav::replaces_input(args.path, writer::stem_path(args.outDir, k))) return failed(*clash);
  }

  const std::string model_path = (fs::path(args.modelDir) / kModelFile).string();
  for (const char* file : {kModelFile, kWeightsFile}) {
    if (!regular_file((fs::path(args.modelDir) / file).string())) {
      return failed(fmt::format("{} model not found in {} ({} is missing). Install it from the Model Manager.",
                                kModelName, args.modelDir, file));
    }
  }
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(model_path, std::ios::binary);
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without the end-of-file bit, so it ends
    // here with the system's reason.
    if (!in && !in.eof()) return failed(fmt::format("Cannot read {}: {}", model_path, std::strerror(errno)));
  }
  auto patched = drop_zero_output_padding(bytes);
  if (!patched) return failed(fmt::format("{} is not a valid ONNX model: {}", model_path, patched.error()));
  bytes = {};
  // Asked for before decoding, so an unusable runtime is reported without first reading the whole
  // track.
  auto rt = runtime::runtime();
  if (!rt) return failed(fmt::format("Stem separation is unavailable: {}", rt.error()));

  ctx.progress("decoding", -1.0f);
  // Read as every job reads, so a cut file and dropped channels are told.
  auto decoded = audio::load(args.path, ctx);
  if (!decoded) return R::fail(decoded.error());
  const double rounded = std::round(static_cast<double>(decoded->sample_rate));
  // The negated comparison also rejects a NaN rate.
  if (decoded->channels.empty() || !(rounded >= 1) || decoded->channels[0].empty()) {
    return failed(fmt::format("{} contains no audio", args.path));
  }
  // The cap keeps the cast within uint32_t, since converting a larger double would be undefined. A
  // rate of 44099.6 has been rounded to 44100 by now and skips resampling.
  const uint32_t rate = static_cast<uint32_t>(std::min(rounded, 4294967295.0));
  std::vector<std::vector<float>> input;
  input.push_back(std::move(decoded->channels[0]));
  // A mono file is copied to both sides; channels after the second are not used.
  input.push_back(decoded->channels.size() > 1 ? std::move(decoded->channels[1]) : input[0]);
  // Counted before resampling: the output files and the final resampler flush work in source
  // frames, while `length` below counts samples at the model rate.
  const uint64_t frames = input[0].size();
  *decoded = dsp::SampleData{};
  if (ctx.cancelled()) return cancelled();

  if (rate != kModelRate) {
    auto converted = resample::resample_all(input, rate);
    if (!converted) return failed(converted.error());
    input = std::move(*converted);
    if (ctx.cancelled()) return cancelled();
  }
  std::vector<float>& left = input[0];
  std::vector<float>& right = input[1];
  const std::size_t length = left.size();
  // Pads the right channel with zeros or cuts it, so that every later index below `length` is
  // valid for both sides.
  right.resize(length);

  ctx.progress("separating", -1.0f);
  auto opened = open_model(*patched, args.modelDir, device);
  if (!opened) return failed(opened.error());
  htdemucs::HtDemucs& runner = **opened;
  const char* on = runner.uses_directml() ? "DirectML" : "CPU";
  ctx.progress("separating", 0.0f);

  // One mean and deviation serve the whole track, not one pair per segment, so levels stay
  // consistent across segment borders. The loop after take() reverses it: with mean 0.1 and
  // deviation 0.2, a sample of 0.5 becomes 2 and 0.1 + 0.2 * 2 is 0.5 again.
  const auto [mean, dev] = reference_stats(left, right);
  for (std::vector<float>* ch : {&left, &right}) {
    for (float& x : *ch) x = (x - mean) / dev;
  }

  const std::vector<float> weights = chunks::transition_weight();
  chunks::OverlapAdd ola(SEGMENT, kStride);
  auto files = writer::StemFiles::create(args.outDir, rate, frames);
  if (!files) return failed(files.error());

  // Stays empty when the source is already at the model rate; the code below uses that as its
  // test. Otherwise each stem keeps its own stereo resampler, because one stream runs on across
  // segments.
  std::vector<resample::StreamResampler> back;
  if (rate != kModelRate) {
    for (int k = 0; k < 4; ++k) {
      auto r = resample::StreamResampler::create(kModelRate, rate, 2);
      if (!r) return failed(r.error());
      back.push_back(std::move(*r));
    }
  }
  auto sink_for = [&files](std::size_t stem) {
    // `stem` is copied, but `files` is held by reference, so a sink must not outlive this call.
    return [&files, stem](resample::Slices s) -> Result<Ok> { return files->write(stem, s[0], s[1]); };
  };

  // Rounds up, so a last partial stride gets its own segment. A length of 600000 gives 857984 /
  // 257985 = 3 segments, starting at 0, 257985 and 515970.
  const std::size_t segments = (length + kStride - 1) / kStride;
  std::vector<float> seg_left(SEGMENT), seg_right(SEGMENT);
  std::array<std::vector<float>, htdemucs::kOutputs> outputs;
  std::array<std::vector<float>, htdemucs::kOutputs> taken;
  for (std::size_t i = 0; i < segments; ++i) {
    if (ctx.cancelled()) return cancelled();
    const std::size_t s = kStride * i;
    const std::size_t c = std::min(length - s, SEGMENT);
    // Centres a short chunk in the window. In the 600000-sample example the last segment has c =
    // 84030 and d = 129975, so the window starts at 385995: earlier audio fills its front and
    // zeros follow the end of the track.
    const std::size_t d = (SEGMENT - c) / 2;
    // The window starts d samples early; zero outside the signal.
    for (std::size_t k = 0; k < SEGMENT; ++k) {
      // Signed arithmetic, because a short track puts the first window's start before sample 0.
      const long idx = static_cast<long>(s + k) - static_cast<long>(d);
      const bool inside = idx >= 0 && static_cast<std::size_t>(idx) < length;
      seg_left[k] = inside ? left[static_cast<std::size_t>(idx)] : 0.0f;
      seg_right[k] = inside ? right[static_cast<std::size_t>(idx)] : 0.0f;
    }
    auto done = runner.separate_segment(seg_left, seg_right, outputs, ctx);
    if (!done) {
      if (done.error().is_cancelled()) return cancelled();
      return failed(fmt::format("Stem separation failed on {}: {}", on, done.error().message));
    }
    std::array<std::span<const float>, htdemucs::kOutputs> chunk;
    // Cuts away the context on both sides and keeps the c samples that start at s. The spans point
    // into `outputs`, so they must be used before the next separate_segment() overwrites it.
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = std::span<const float>(outputs[k]).subspan(d, c);
    ola.add(std::span(weights).first(c), chunk);
    // Samples before the next segment's start get no further contributions, so they can leave now.
    // The count is a full stride except at the end of the track: the third segment of the example
    // takes 600000 - 515970 = 84030.
    ola.take(std::min(length, s + kStride) - s, taken);
    for (auto& ch : taken) {
      for (float& y : ch) y = mean + dev * y;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // Channels come in left and right pairs per stem, so stem 2 uses taken[4] and taken[5].
      const std::vector<float>& l = taken[2 * k];
      const std::vector<float>& r = taken[2 * k + 1];
      Result<Ok> wrote = Ok{};
      if (back.empty()) {
        wrote = files->write(k, l, r);
      } else {
        const std::array<std::span<const float>, 2> slices = {std::span<const float>(l), std::span<const float>(r)};
        wrote = back[k].push(slices, sink_for(k));
      }
      if (!wrote) return failed(wrote.error());
    }
    ctx.progress("separating", static_cast<float>(static_cast<double>(i + 1) / static_cast<double>(segments)));
  }

  ctx.progress("writing", -1.0f);
  // Must come before files->finish(), since the resamplers still deliver samples through the sinks
  // here.
  for (std::size_t k = 0; k < back.size(); ++k) {
    auto flushed = back[k].finish(frames, sink_for(k));
    if (!flushed) return failed(flushed.error());
  }
  // Last chance to cancel; after this the stems are finished and reported.
  if (ctx.cancelled()) return cancelled();
  auto stems = files->finish();
  if (!stems) return failed(stems.error());

  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  ctx.log("info", fmt::format("{} on {}: {} segments in {:.1f} s (model load {} ms, inference {} ms, STFT/normalise "
                              "{} ms, iSTFT/de-normalise {} ms)",
                              kModelName, on, runner.segments, elapsed, whole_ms(runner.load_time),
                              whole_ms(runner.infer_time), whole_ms(runner.stft_time), whole_ms(runner.istft_time)));

  protocol::StemsResult result;
  result.model = kModelId;
  result.device = runner.uses_directml() ? "directml" : "cpu";
  for (const writer::StemInfo& info : *stems) {
    result.stems.push_back({info.name, dsp::decode::display(info.path), info.peak_db, info.rms_db});
  }
  // Read again rather than reusing `elapsed`, so the reported time also covers logging and
  // building the result.
  result.seconds = std::chrono::duration<float>(Clock::now() - started).count();
  return result;
}

}  // namespace analyzer::separate
