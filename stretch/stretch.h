#pragma once
// Whole-buffer time-stretch and pitch-shift, used by clip variants, the warp
// modes and the singing renderer. The signal processing is Rubber Band,
// reached only through the zss_ shim; these drivers add chunking, silence
// skipping, latency removal, a start fade and cancellation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct ZssStretch;

namespace stretch {

constexpr std::size_t kMaxChannels = 8;

// How far a long render on this thread has got, for whoever waits for it:
// while a cell is set, the stretch walks (and the warp modes) store their
// share done, 0 to 1, in it as they go. Unset by default; the cell must
// outlive the scope.
class ProgressScope {
 public:
  explicit ProgressScope(std::atomic<double>* cell);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  std::atomic<double>* was_;
};
// Stores done / total in this thread's cell, if any.
void report_progress(double done, double total);
constexpr double kMinRatio = 0.0625;
constexpr double kMaxRatio = 16.0;
constexpr double kMaxSemitones = 48.0;

struct StretchError {
  enum Kind { Cancelled, Failed };
  Kind kind = Failed;
  std::string message;  // user-facing sentence; empty when cancelled

  static StretchError cancelled() { return {Cancelled, {}}; }
  static StretchError failed(std::string text) { return {Failed, std::move(text)}; }
  bool is_cancelled() const { return kind == Cancelled; }
};

// A value or the StretchError saying why there is none.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(StretchError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const StretchError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, StretchError> v_;
};

struct Done {};
using Status = Result<Done>;

using Channels = std::vector<std::vector<float>>;
using ChannelsIn = std::span<const std::span<const float>>;
using ChannelsOut = std::span<const std::span<float>>;

// (input frame, output frame) points, at least two, finite, strictly
// increasing in both; piecewise linear between and beyond them.
using WarpPoint = std::pair<double, double>;
using WarpMap = std::span<const WarpPoint>;

// One library instance for a fixed channel count. Used by one thread at a
// time; movable.
class Stretcher {
 public:
  // "time-stretch chunk too large" when a size exceeds 2^31 - 1;
  // "could not create the time-stretcher (out of memory?)" when the library
  // cannot make an instance.
  static Result<Stretcher> create(std::size_t channels, std::size_t block, std::size_t interval);

  Stretcher(Stretcher&& o) noexcept;
  Stretcher& operator=(Stretcher&& o) noexcept;
  Stretcher(const Stretcher&) = delete;
  Stretcher& operator=(const Stretcher&) = delete;
  ~Stretcher();

  std::size_t channels() const { return channels_; }
  int input_latency() const;
  int output_latency() const;
  // The look-ahead when the stream is driven one hop at a time.
  int hop_input_latency() const;

  // Primes the stream with the given history (length of the first channel).
  Status seek(ChannelsIn inputs, double playback_rate);
  // Consumes the length of the first input, writes the length of the first
  // output, on every channel.
  Status process(ChannelsIn inputs, ChannelsOut outputs);
  // Writes the remaining tail into the first-output-length frames.
  Status flush(ChannelsOut outputs);
  // Formant compensation only when asked for and the pitch actually moves.
  Status set_pitch(double semitones, bool formant);
  // One step of a moving pitch: formant compensation follows the flag even
  // at 0 semitones, so it does not switch on and off as the curve passes 0.
  Status set_pitch_curved(bool formant, double semitones);

 private:
  Stretcher(ZssStretch* s, std::size_t channels) : s_(s), channels_(channels) {}
  ZssStretch* s_ = nullptr;
  std::size_t channels_ = 0;
  std::vector<float> zeros_;  // stands in for missing channels
};

struct StretchParams {
  double ratio = 1.0;      // output length / input length, 1/16..16
  double semitones = 0.0;  // -48..48
  bool formant = false;    // keep formants when the pitch moves
};

struct Config {
  std::size_t block = 0;
  std::size_t interval = 0;
};

// Window and hop for a whole-buffer stretch.
Config config_for(std::size_t frames, double sample_rate, double ratio);
// Shorter windows for tonal material along a map whose smallest slope is
// `slope`.
Config short_config_for(double sample_rate, double slope);

// A transposition in semitones for an output frame. Called on the caller's
// thread, once at the start and once per chunk; it must not fail.
using PitchCurve = std::function<double(std::size_t out_frame)>;

// Piecewise-linear mapping along the map and its inverse (map.size() >= 2).
double map_in_to_out(WarpMap map, double in_frame);
double map_out_to_in(WarpMap map, double out_frame);

// The input cursor of the drivers: virtual frame v is source frame
// v + offset; everything outside the source is silence.
class Virtual {
 public:
  Virtual(ChannelsIn source, std::int64_t offset);

  // First virtual frame >= from where any channel exceeds 1e-7 in magnitude.
  std::optional<std::int64_t> next_sound(std::int64_t from) const;
  // Views of virtual frames from..to (into the source when inside it).
  ChannelsIn chunk(std::int64_t from, std::int64_t to);
  // Energy over from..to below 1e-12 (an empty range is silent).
  bool silent(std::int64_t from, std::int64_t to) const;

 private:
  std::int64_t length() const;
  ChannelsIn src_;
  std::int64_t offset_;
  std::vector<std::vector<float>> scratch_;
  std::vector<std::span<const float>> views_;
};

// Where one chunk of a walk went: input in_begin..in_end into output
// out_begin..out_end. The input is virtual for a single ratio; for a walk
// along a map it is the source frames whose slope the chunk takes (the
// frames fed, less the library's start pad). Only for inspection.
struct ChunkTrace {
  std::int64_t in_begin, in_end, out_begin, out_end;
};

// Stretches every channel by one ratio: each result is exactly
// floor(ratio * frames) long.
Result<Channels> stretch_planar(ChannelsIn channels, const StretchParams& params,
                                const std::atomic<bool>& cancel, double sample_rate,
                                std::vector<ChunkTrace>* trace = nullptr);
Result<Channels> stretch_planar(const Channels& channels, const StretchParams& params,
                                const std::atomic<bool>& cancel, double sample_rate);

// Renders the channels along a warp map into exactly out_frames frames.
Result<Channels> stretch_mapped(ChannelsIn channels, WarpMap map, std::size_t out_frames, bool formant,
                                bool short_blocks, const std::atomic<bool>& cancel, double sample_rate,
                                double semitones, std::vector<ChunkTrace>* trace = nullptr);
Result<Channels> stretch_mapped(const Channels& channels, WarpMap map, std::size_t out_frames,
                                bool formant, bool short_blocks, const std::atomic<bool>& cancel,
                                double sample_rate, double semitones);

// Renders the channels along a warp map into exactly out_frames frames while
// the pitch follows `curve` (limited to ±48 semitones, 0 where it is not a
// number), changing once per hop. `voice` chooses the short windows.
Result<Channels> stretch_mapped_curve(ChannelsIn channels, WarpMap map, std::size_t out_frames,
                                      const PitchCurve& curve, bool formant, double sample_rate, bool voice,
                                      const std::atomic<bool>& cancel, std::vector<ChunkTrace>* trace = nullptr);

// The chunk walk of stretch_mapped and stretch_mapped_curve, with the window
// already chosen. `out` holds the channels at the requested length and
// receives the result. `semitones` is the starting pitch; with a curve the
// walk goes one hop at a time and reads the curve before each.
Status mapped_with(ChannelsIn channels, WarpMap map, Channels& out, Config cfg, bool formant,
                   double semitones, const std::atomic<bool>& cancel, double sample_rate,
                   std::vector<ChunkTrace>* trace = nullptr, const PitchCurve* curve = nullptr);

}  // namespace stretch
