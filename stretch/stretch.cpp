/*
 * Stretches and pitch-shifts whole recordings chunk by chunk, at one fixed ratio or along a map of
 * input to output times. A driver sets the pitch on a fresh Stretcher, seeks with the first frames
 * of input, then walks on with `i` counting input fed and `o` output written, each chunk starting
 * where the last ended. Virtual serves the input as if silence surrounded it, so the walk may read
 * past either end. Last, finish removes the output delay and flushes the tail. Errors travel back
 * as values, and cancellation is looked at once per chunk.
 */
#include "stretch/stretch.h"


#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "base/numbers.h"
#include "stretch/shim/zss.h"

namespace stretch {
namespace {

using dsp::number_text;

// The four letters ZSTR as a big-endian number.
constexpr std::uint32_t kSeed = 0x5A535452u;
// The shim counts frames in int, so sizes are compared with this limit before they are narrowed.
constexpr std::size_t kMaxFrames = static_cast<std::size_t>(INT_MAX);

StretchError too_large() { return StretchError::failed("time-stretch chunk too large"); }
StretchError no_memory() { return StretchError::failed("not enough memory for the stretched audio"); }
StretchError library_failed(const char* op) {
  return StretchError::failed(fmt::format("Rubber Band failed in {} (out of memory?)", op));
}

double sane_rate(double rate) { return (std::isfinite(rate) && rate >= 1000.0) ? rate : 48000.0; }

// Output frames per chunk: at least half a second, at least four hops.
std::int64_t chunk_step(std::size_t interval, double rate) {
  // At 48000 Hz with a hop of 1440 this gives max(5760, 24000) = 24000 frames.
  const double r = std::isfinite(rate) ? std::max(rate, 1000.0) : 48000.0;
  return std::max<std::int64_t>(4 * static_cast<std::int64_t>(interval),
                                static_cast<std::int64_t>(std::floor(r * 0.5)));
}

// The count is tested before channels[0] is read, so code that runs after a pass may index the
// first channel and take its length for all of them.
std::optional<StretchError> check_channels(ChannelsIn channels) {
  if (channels.empty() || channels.size() > kMaxChannels)
    return StretchError::failed(
        fmt::format("cannot time-stretch audio with {} channels (1..{})", channels.size(), kMaxChannels));
  for (const auto& ch : channels)
    if (ch.size() != channels[0].size())
      return StretchError::failed("time-stretch input channels differ in length");
  return std::nullopt;
}

std::optional<StretchError> check_semitones(double semitones) {
  // The finite test is needed on its own: NaN compares false with the limit and would pass.
  if (!std::isfinite(semitones) || std::fabs(semitones) > kMaxSemitones)
    return StretchError::failed(
        fmt::format("pitch shift {} st is outside ±{}", number_text(semitones), number_text(kMaxSemitones)));
  return std::nullopt;
}

// Two points guarantee one segment to interpolate on, and a strict rise in both coordinates keeps
// the divisor above zero whichever way the map is read.
bool map_ok(WarpMap map) {
  if (map.size() < 2) return false;
  for (std::size_t k = 0; k < map.size(); ++k) {
    if (!std::isfinite(map[k].first) || !std::isfinite(map[k].second)) return false;
    if (k > 0 && !(map[k].first > map[k - 1].first && map[k].second > map[k - 1].second)) return false;
  }
  return true;
}

// The smallest output-per-input slope of a valid map, within 1/16..16.
double smallest_slope(WarpMap map) {
  // The points (0,0), (100,50), (200,250) have slopes 0.5 and 2, so the result is 0.5.
  double slope = INFINITY;
  for (std::size_t k = 1; k < map.size(); ++k)
    slope = std::min(slope, (map[k].second - map[k - 1].second) / (map[k].first - map[k - 1].first));
  return std::clamp(slope, kMinRatio, kMaxRatio);
}

// The hop is capped by half a block times the slope, so the most compressed segment of the map
// decides it for the whole run.
Config mapped_config(ChannelsIn channels, WarpMap map, bool short_blocks, double sample_rate) {
  const double slope = smallest_slope(map);
  return short_blocks ? short_config_for(sample_rate, slope) : config_for(channels[0].size(), sample_rate, slope);
}

// The curve's value at an output frame, as the stretcher may take it.
double curve_at(const PitchCurve& curve, std::size_t frame) {
  const double st = curve(frame);
  return std::isfinite(st) ? std::clamp(st, -kMaxSemitones, kMaxSemitones) : 0.0;
}

// `count` zero-filled channels of `frames` frames, or nothing when memory
// cannot be had.
std::optional<Channels> zeros(std::size_t count, std::size_t frames) {
  // An allocation that fails throws bad_alloc, while a frame count beyond what a vector can hold
  // throws length_error. Both become an empty result, which the drivers report as an error.
  try {
    return Channels(count, std::vector<float>(frames, 0.0f));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

std::vector<std::span<const float>> views_of(const Channels& channels) {
  return {channels.begin(), channels.end()};
}

// The spans point into `work`, so they are valid only until a channel is resized. Nothing is
// checked here: callers keep 0 <= from <= to <= the channel length.
std::vector<std::span<float>> slice(Channels& work, std::int64_t from, std::int64_t to) {
  std::vector<std::span<float>> out;
  out.reserve(work.size());
  for (auto& ch : work)
    out.emplace_back(ch.data() + from, static_cast<std::size_t>(to - from));
  return out;
}

// Latency removal, the 1 ms fade-in, non-finite samples to 0 and the cut to
// the requested length.
Status finish(Stretcher& st, Channels& work, std::int64_t work_len, std::int64_t lout, double rate,
              std::size_t out_len) {
  // Needs lout <= work_len, which the drivers ensure by working on at least one hop plus twice the
  // latency. With work_len 10000 and lout 1000, frames 1000..9999 move to 0..8999 and the flush
  // writes 9000..9999.
  if (lout > 0) {
    for (auto& ch : work) {
      std::memmove(ch.data(), ch.data() + lout, static_cast<std::size_t>(work_len - lout) * sizeof(float));
      std::fill(ch.begin() + (work_len - lout), ch.begin() + work_len, 0.0f);
    }
    auto tail = slice(work, work_len - lout, work_len);
    if (auto s = st.flush(tail); !s) return s.error();
  }
  const double r = std::isfinite(rate) ? rate : 48000.0;
  // At 48000 Hz the fade is 48 frames: gain 0 at frame 0, 0.5 at frame 24, and close to 1 at frame
  // 47. The lower bound of 1 keeps the division below valid at very low rates.
  const std::int64_t f = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(r * 0.001)), 1,
                                                  std::max<std::int64_t>(work_len, 1));
  for (auto& ch : work) {
    const std::int64_t fade = std::min<std::int64_t>(f, work_len);
    for (std::int64_t k = 0; k < fade; ++k)
      ch[k] *= static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) /
                                                        static_cast<double>(f)));
    // Runs after the fade, because an infinite first sample times a gain of 0 gives NaN.
    for (auto& x : ch)
      if (!std::isfinite(x)) x = 0.0f;
    if (static_cast<std::size_t>(work_len) > out_len) ch.resize(out_len);
  }
  return Done{};
}

}  // namespace

// ---- progress ----

namespace {
// One cell per thread, so drivers running on different threads report separately. Null means
// nobody listens.
thread_local std::atomic<double>* progress_cell = nullptr;
}  // namespace

// The previous cell is kept and put back by the destructor, so scopes nest. A scope must end on
// the thread that opened it, inner ones first.
ProgressScope::ProgressScope(std::atomic<double>* cell) : was_(std::exchange(progress_cell, cell)) {}
ProgressScope::~ProgressScope() { progress_cell = was_; }

// Relaxed order is enough because the number stands alone and publishes no other data. A total of
// 0 is skipped, which avoids dividing by it.
void report_progress(double done, double total) {
  if (progress_cell && total > 0.0)
    progress_cell->store(std::clamp(done / total, 0.0, 1.0), std::memory_order_relaxed);
}

// ---- Stretcher ----

Result<Stretcher> Stretcher::create(std::size_t channels, std::size_t block, std::size_t interval) {
  if (channels > kMaxFrames || block > kMaxFrames || interval > kMaxFrames) return too_large();
  ZssStretch* s = zss_create(static_cast<int>(channels), static_cast<int>(block), static_cast<int>(interval),
                             0, kSeed);
  // The shim also answers null for sizes it rejects: no channels, a block under 16 frames, a hop
  // of 0, or a hop longer than the block.
  if (!s) return StretchError::failed("could not create the time-stretcher (out of memory?)");
  return Stretcher(s, channels);
}

// The source is left with a null handle, which its destructor passes on harmlessly. Such an object
// may only be destroyed or assigned to, as the other calls hand the handle straight to the shim.
Stretcher::Stretcher(Stretcher&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)), channels_(o.channels_), zeros_(std::move(o.zeros_)) {}

Stretcher& Stretcher::operator=(Stretcher&& o) noexcept {
  // Without this test, self-assignment would destroy the handle and then keep the dangling
  // pointer.
  if (this != &o) {
    zss_destroy(s_);
    s_ = std::exchange(o.s_, nullptr);
    channels_ = o.channels_;
    zeros_ = std::move(o.zeros_);
  }
  return *this;
}

Stretcher::~Stretcher() { zss_destroy(s_); }

int Stretcher::input_latency() const { return zss_input_latency(s_); }
int Stretcher::output_latency() const { return zss_output_latency(s_); }
int Stretcher::hop_input_latency() const { return zss_hop_input_latency(s_); }

// The first channel sets the frame count; a missing or shorter one is replaced by silence. The
// playback rate is input per output, the inverse of a time ratio: 2 plays twice as fast and gives
// ratio 0.5.
Status Stretcher::seek(ChannelsIn inputs, double playback_rate) {
  const std::size_t frames = inputs.empty() ? 0 : inputs[0].size();
  if (frames > kMaxFrames) return too_large();
  try {
    // The silent buffer must reach its full size before pointers to it are collected, since
    // growing it can move it.
    if (zeros_.size() < frames) zeros_.assign(frames, 0.0f);
    std::vector<const float*> ptrs(channels_);
    for (std::size_t c = 0; c < channels_; ++c)
      ptrs[c] = (c < inputs.size() && inputs[c].size() >= frames) ? inputs[c].data() : zeros_.data();
    if (zss_seek(s_, ptrs.data(), static_cast<int>(frames), playback_rate) != 0) return library_failed("seek");
  } catch (const std::bad_alloc&) {
    return library_failed("seek");
  }
  return Done{};
}

Status Stretcher::process(ChannelsIn inputs, ChannelsOut outputs) {
  const std::size_t in_frames = inputs.empty() ? 0 : inputs[0].size();
  const std::size_t out_frames = outputs.empty() ? 0 : outputs[0].size();
  if (in_frames > kMaxFrames || out_frames > kMaxFrames) return too_large();
  try {
    // Missing or short channels read silence and write nowhere.
    std::vector<float> sink;
    const std::size_t need = std::max(in_frames, out_frames);
    if (zeros_.size() < need) zeros_.assign(need, 0.0f);
    std::vector<const float*> in(channels_);
    std::vector<float*> out(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
      in[c] = (c < inputs.size() && inputs[c].size() >= in_frames) ? inputs[c].data() : zeros_.data();
      if (c < outputs.size() && outputs[c].size() >= out_frames) {
        out[c] = outputs[c].data();
      } else {
        // Only the first channel without a destination sizes the sink. Later ones find it large
        // enough, so pointers already stored stay valid, and sharing it does no harm because its
        // content is dropped.
        if (sink.size() < out_frames) sink.assign(out_frames, 0.0f);
        out[c] = sink.data();
      }
    }
    if (zss_process(s_, in.data(), static_cast<int>(in_frames), out.data(), static_cast<int>(out_frames)) != 0)
      return library_failed("process");
  } catch (const std::bad_alloc&) {
    return library_failed("process");
  }
  return Done{};
}

Status Stretcher::flush(ChannelsOut outputs) {
  const std::size_t frames = outputs.empty() ? 0 : outputs[0].size();
  if (frames > kMaxFrames) return too_large();
  try {
    std::vector<float> sink;
    std::vector<float*> out(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
      if (c < outputs.size() && outputs[c].size() >= frames) {
        out[c] = outputs[c].data();
      } else {
        if (sink.size() < frames) sink.assign(frames, 0.0f);
        out[c] = sink.data();
      }
    }
    if (zss_flush(s_, out.data(), static_cast<int>(frames)) != 0) return library_failed("flush");
  } catch (const std::bad_alloc&) {
    return library_failed("flush");
  }
  return Done{};
}

// With no shift the formants have not moved, so compensation is turned on only for a nonzero
// pitch. The pitch goes first because the shim's formant scale can depend on it.
Status Stretcher::set_pitch(double semitones, bool formant) {
  if (zss_set_transpose_semitones(s_, static_cast<float>(semitones), 0.0f) != 0)
    return library_failed("setTransposeSemitones");
  if (zss_set_formant(s_, (formant && semitones != 0.0) ? 1 : 0, 1.0f, 0.0f) != 0)
    return library_failed("setFormantFactor");
  return Done{};
}

// Unlike set_pitch, this keeps the formant choice even at 0 semitones, so a curve that passes
// through zero does not switch the formant mode on and off along the way.
Status Stretcher::set_pitch_curved(bool formant, double semitones) {
  if (zss_set_transpose_semitones(s_, static_cast<float>(semitones), 0.0f) != 0)
    return library_failed("setTransposeSemitones");
  if (zss_set_formant(s_, formant ? 1 : 0, 1.0f, 0.0f) != 0) return library_failed("setFormantFactor");
  return Done{};
}

// ---- configuration and map lookups ----

Config config_for(std::size_t frames, double sample_rate, double ratio) {
  // At 48000 Hz and ratio 1 the block is 5760 frames and the hop min(1440, 2880) = 1440. Ratio
  // 0.25 lowers the hop to 720, and it never falls below a sixteenth of the block, 360. Input
  // longer than 1200 seconds takes a block of 4800 and, at ratio 1, a hop of 1920.
  const double rate = sane_rate(sample_rate);
  const bool long_input = static_cast<double>(frames) > rate * 1200.0;
  const double block_factor = long_input ? 0.1 : 0.12;
  const double interval_factor = long_input ? 0.04 : 0.03;
  const double block = std::max(std::round(rate * block_factor), 64.0);
  const double interval = std::round(std::max(std::min(rate * interval_factor, ratio * block * 0.5), block * 0.0625));
  return {static_cast<std::size_t>(block), static_cast<std::size_t>(interval)};
}

Config short_config_for(double sample_rate, double slope) {
  const double rate = sane_rate(sample_rate);
  // Half the block of config_for at common rates: 2880 frames at 48000 Hz, with a hop of 576 at
  // slope 1 and 360 at slope 0.25. The floor for the hop is 180.
  const double block = std::max(std::round(rate * 0.06), 64.0);
  const double interval = std::round(std::max(std::min(rate * 0.012, block * slope * 0.5), block * 0.0625));
  return {static_cast<std::size_t>(block), static_cast<std::size_t>(interval)};
}

namespace {

// Segment index: the number of interior points whose `key` coordinate is
// below t.
template <class Key>
std::size_t segment(WarpMap map, double t, Key key) {
  // The end points are not counted, so i + 1 is a valid index for any map of two or more points,
  // and a time outside the map continues its first or last segment. For keys 0, 10, 20, a t of 10
  // gives 0 while 15 and 99 give 1.
  std::size_t i = 0;
  for (std::size_t k = 1; k + 1 < map.size(); ++k)
    if (key(map[k]) < t) ++i;
  return i;
}

}  // namespace

// With the points (0,0) and (100,50), output 25 gives 0 + 25 * 100 / 50 = input 50. The map must
// have passed map_ok, or the division can be by zero.
double map_out_to_in(WarpMap map, double t) {
  const std::size_t i = segment(map, t, [](const WarpPoint& p) { return p.second; });
  const auto& a = map[i];
  const auto& b = map[i + 1];
  return a.first + (t - a.second) * (b.first - a.first) / (b.second - a.second);
}

// The inverse of map_out_to_in: on the same two points, input 50 gives output 25.
double map_in_to_out(WarpMap map, double t) {
  const std::size_t i = segment(map, t, [](const WarpPoint& p) { return p.first; });
  const auto& a = map[i];
  const auto& b = map[i + 1];
  return a.second + (t - a.first) * (b.second - a.second) / (b.first - a.first);
}

// ---- Virtual ----

Virtual::Virtual(ChannelsIn source, std::int64_t offset) : src_(source), offset_(offset) {}

// The first channel stands for all, so the source channels must be equally long.
std::int64_t Virtual::length() const {
  return src_.empty() ? 0 : static_cast<std::int64_t>(src_[0].size());
}

// Takes and returns positions in the shifted view, where frame f is source frame f + offset_.
// Frames outside the source count as silence, so the search starts inside it, and an empty result
// means nothing audible follows.
std::optional<std::int64_t> Virtual::next_sound(std::int64_t from) const {
  const std::int64_t len = length();
  const std::int64_t start = std::clamp<std::int64_t>(from + offset_, 0, len);
  for (std::int64_t f = start; f < len; ++f)
    for (const auto& ch : src_)
      if (std::fabs(ch[f]) > 1e-7f) return std::max(f - offset_, from);
  return std::nullopt;
}

// The result refers to views_ and to either the source or scratch_, so it holds only until the
// next call on the same object, and the source must outlive it.
ChannelsIn Virtual::chunk(std::int64_t from, std::int64_t to) {
  const std::int64_t len = length();
  const std::int64_t n = std::max<std::int64_t>(to - from, 0);
  views_.clear();
  // A range wholly inside the source is served without copying.
  if (from + offset_ >= 0 && to + offset_ <= len) {
    for (const auto& ch : src_) views_.push_back(ch.subspan(static_cast<std::size_t>(from + offset_),
                                                            static_cast<std::size_t>(n)));
    return views_;
  }
  scratch_.resize(src_.size());
  for (std::size_t c = 0; c < src_.size(); ++c) {
    auto& s = scratch_[c];
    s.assign(static_cast<std::size_t>(n), 0.0f);
    // Only the overlap with the source is copied; the rest stays zero. For a source of 100 frames
    // and offset -5, chunk(0, 20) has a = 0 and b = 15, and the copy starts at index 5.
    const std::int64_t a = std::clamp<std::int64_t>(from + offset_, 0, len);
    const std::int64_t b = std::clamp<std::int64_t>(to + offset_, a, len);
    if (b > a)
      std::memcpy(s.data() + (a - from - offset_), src_[c].data() + a, static_cast<std::size_t>(b - a) * sizeof(float));
    views_.emplace_back(s.data(), s.size());
  }
  return views_;
}

// Sums the squares over all channels, so it depends on the total and not on a peak: a single
// sample of 1e-5 adds 1e-10 and already counts as sound. A range outside the source sums to 0 and
// is silent.
bool Virtual::silent(std::int64_t from, std::int64_t to) const {
  const std::int64_t len = length();
  const std::int64_t a = std::clamp<std::int64_t>(from + offset_, 0, len);
  const std::int64_t b = std::clamp<std::int64_t>(to + offset_, a, len);
  double energy = 0.0;
  for (const auto& ch : src_)
    for (std::int64_t f = a; f < b; ++f) energy += static_cast<double>(ch[f]) * static_cast<double>(ch[f]);
  return energy < 1e-12;
}

// ---- drivers ----

Result<Channels> stretch_planar(ChannelsIn channels, const StretchParams& params, const std::atomic<bool>& cancel,
                                double sample_rate, std::vector<ChunkTrace>* trace) {
  if (auto e = check_channels(channels)) return *e;
  const double ratio = params.ratio;
  if (!std::isfinite(ratio) || ratio < kMinRatio || ratio > kMaxRatio)
    return StretchError::failed(fmt::format("time ratio {} is outside {}..{}", number_text(ratio),
                                            number_text(kMinRatio), number_text(kMaxRatio)));
  if (auto e = check_semitones(params.semitones)) return *e;

  const std::int64_t n = static_cast<std::int64_t>(channels[0].size());
  // Rounded down: 1001 frames at ratio 1.5 give 1501.
  const std::int64_t out = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(ratio * static_cast<double>(n))), 0);
  auto result = zeros(channels.size(), static_cast<std::size_t>(out));
  if (!result) return no_memory();
  if (n == 0 || out == 0) return std::move(*result);

  const Config cfg = config_for(static_cast<std::size_t>(n), sample_rate, ratio);
  auto created = Stretcher::create(channels.size(), cfg.block, cfg.interval);
  if (!created) return created.error();
  Stretcher st = std::move(created).value();
  if (auto s = st.set_pitch(params.semitones, params.formant); !s) return s.error();
  const std::int64_t lin = std::max(st.input_latency(), 0);
  const std::int64_t lout = std::max(st.output_latency(), 0);

  // T and V are the output and input lengths the walk really covers. They differ from `out` and
  // `n` only for a short output.
  std::int64_t T = out;
  std::int64_t V = n;
  const std::int64_t min_work = static_cast<std::int64_t>(cfg.interval) + 2 * lout;
  Channels scratch;
  Channels* work = &*result;
  // Output shorter than this is made in a longer scratch buffer, so finish has room to shift by
  // the latency, and is cut back there. With a hop of 1440, lout 1000 and ratio 2, T is 3440 and V
  // becomes 1720 unless n is larger.
  if (out < min_work) {
    T = min_work;
    V = std::max(n, static_cast<std::int64_t>(std::floor(static_cast<double>(T) / ratio)));
    auto z = zeros(channels.size(), static_cast<std::size_t>(T));
    if (!z) return no_memory();
    scratch = std::move(*z);
    work = &scratch;
  }

  Virtual prime(channels, 0);
  if (auto s = st.seek(prime.chunk(0, lin), static_cast<double>(V) / static_cast<double>(T)); !s) return s.error();

  // The seek has already consumed source frames 0..lin-1, so fed frame 0 is source frame lin. The
  // last chunks read past the source end and get silence.
  Virtual in(channels, lin);
  const std::int64_t step = chunk_step(cfg.interval, sample_rate);
  const auto input_at = [&](std::int64_t end) {
    // Computed from the absolute output position, so the rounding of one chunk does not add to the
    // next.
    return static_cast<std::int64_t>(std::floor(static_cast<double>(V) * static_cast<double>(end) / static_cast<double>(T)));
  };
  std::int64_t o = 0;
  std::int64_t i = 0;
  while (o < T) {
    if (cancel.load(std::memory_order_relaxed)) return StretchError::cancelled();
    report_progress(static_cast<double>(o), static_cast<double>(T));
    std::int64_t end;
    std::int64_t in_end;
    // The last chunk takes whatever remains of both sides, so exactly V frames go in and T come
    // out.
    if (o + step >= T) {
      end = T;
      in_end = V;
    } else {
      end = o + step;
      in_end = input_at(end);
      if (in.silent(i, in_end)) {
        // A silent chunk grows to about the next sound, so a long pause takes one call and the
        // shim can take its shortcut for silence. The output may still hold the tail of earlier
        // sound, which is why the chunk is processed and not simply left at zero.
        if (auto s = in.next_sound(in_end)) {
          end = std::clamp<std::int64_t>(
              static_cast<std::int64_t>(std::floor(static_cast<double>(T) * static_cast<double>(*s + 1) / static_cast<double>(V))),
              end, T);
          in_end = end == T ? V : input_at(end);
        } else {
          end = T;
          in_end = V;
        }
      }
    }
    if (trace) trace->push_back({i, in_end, o, end});
    auto dst = slice(*work, o, end);
    if (auto s = st.process(in.chunk(i, in_end), dst); !s) return s.error();
    o = end;
    i = in_end;
  }

  if (auto s = finish(st, *work, T, lout, sample_rate, static_cast<std::size_t>(out)); !s) return s.error();
  // A short output lives in scratch, which finish has already cut to `out` frames.
  if (work != &*result) return scratch;
  return std::move(*result);
}

Result<Channels> stretch_planar(const Channels& channels, const StretchParams& params,
                                const std::atomic<bool>& cancel, double sample_rate) {
  const auto views = views_of(channels);
  return stretch_planar(ChannelsIn(views), params, cancel, sample_rate);
}

Result<Channels> stretch_mapped(ChannelsIn channels, WarpMap map, std::size_t out_frames, bool formant,
                                bool short_blocks, const std::atomic<bool>& cancel, double sample_rate,
                                double semitones, std::vector<ChunkTrace>* trace) {
  if (auto e = check_channels(channels)) return *e;
  // mapped_with reads map[1] and divides by the distance between points without checking, so an
  // unusable map has to stop here.
  if (!map_ok(map)) return StretchError::failed("the warp map is not strictly increasing");
  if (auto e = check_semitones(semitones)) return *e;

  auto result = zeros(channels.size(), out_frames);
  if (!result) return no_memory();
  // Empty input still yields the requested number of frames, all silent.
  if (out_frames == 0 || channels[0].empty()) return std::move(*result);

  const Config cfg = mapped_config(channels, map, short_blocks, sample_rate);
  if (auto s = mapped_with(channels, map, *result, cfg, formant, semitones, cancel, sample_rate, trace); !s)
    return s.error();
  return std::move(*result);
}

Result<Channels> stretch_mapped(const Channels& channels, WarpMap map, std::size_t out_frames, bool formant,
                                bool short_blocks, const std::atomic<bool>& cancel, double sample_rate,
                                double semitones) {
  const auto views = views_of(channels);
  return stretch_mapped(ChannelsIn(views), map, out_frames, formant, short_blocks, cancel, sample_rate, semitones);
}

Result<Channels> stretch_mapped_curve(ChannelsIn channels, WarpMap map, std::size_t out_frames,
                                      const PitchCurve& curve, bool formant, double sample_rate, bool voice,
                                      const std::atomic<bool>& cancel, std::vector<ChunkTrace>* trace) {
  if (auto e = check_channels(channels)) return *e;
  if (!map_ok(map)) return StretchError::failed("the warp map is not strictly increasing");

  auto result = zeros(channels.size(), out_frames);
  if (!result) return no_memory();
  if (out_frames == 0 || channels[0].empty()) return std::move(*result);

  const Config cfg = mapped_config(channels, map, voice, sample_rate);
  // The pitch at frame 0 has to be known up front, because the seek already runs the first input
  // through the library.
  const double start = curve_at(curve, 0);
  if (auto s = mapped_with(channels, map, *result, cfg, formant, start, cancel, sample_rate, trace, &curve); !s)
    return s.error();
  return std::move(*result);
}

Status mapped_with(ChannelsIn channels, WarpMap map, Channels& out, Config cfg, bool formant, double semitones,
                   const std::atomic<bool>& cancel, double sample_rate, std::vector<ChunkTrace>* trace,
                   const PitchCurve* curve) {
  // The length of `out` sets how much is made, and chunks are written straight into it unless it
  // is short. After an error or a cancel it can therefore hold a partial result.
  auto created = Stretcher::create(channels.size(), cfg.block, cfg.interval);
  if (!created) return created.error();
  Stretcher st = std::move(created).value();
  if (auto s = curve ? st.set_pitch_curved(formant, semitones) : st.set_pitch(semitones, formant); !s)
    return s.error();
  // A moving pitch is heard as late as the input runs ahead of the output,
  // so the curve takes the short look-ahead of hop-sized calls.
  const std::int64_t lin = std::max(curve ? st.hop_input_latency() : st.input_latency(), 0);
  const std::int64_t lout = std::max(st.output_latency(), 0);

  const std::size_t out_len = out.empty() ? 0 : out[0].size();
  std::int64_t T = static_cast<std::int64_t>(out_len);
  const std::int64_t min_work = static_cast<std::int64_t>(cfg.interval) + 2 * lout;
  Channels scratch;
  Channels* work = &out;
  // Past its last point the map continues with its last slope, so it can also be read for the
  // extra frames.
  if (T < min_work) {
    T = min_work;
    auto z = zeros(channels.size(), static_cast<std::size_t>(T));
    if (!z) return no_memory();
    scratch = std::move(*z);
    work = &scratch;
  }

  const double in0_d = std::trunc(map_out_to_in(map, 0.0));
  const double in1_d = std::trunc(map_out_to_in(map, static_cast<double>(T)));
  // The bound keeps the casts and the sums of positions below well inside 64 bits. A negative
  // start is allowed and reads as silence.
  if (!std::isfinite(in0_d) || !std::isfinite(in1_d) || std::fabs(in0_d) > 1e15 || std::fabs(in1_d) > 1e15)
    return StretchError::failed("the warp map is out of range");
  const std::int64_t in0 = static_cast<std::int64_t>(in0_d);

  Virtual prime(channels, in0);
  // Input per output of the first segment, 2 for (0,0) to (100,50). It covers only the priming;
  // later calls bring their own ratio.
  const double rate0 = (map[1].first - map[0].first) / (map[1].second - map[0].second);
  if (auto s = st.seek(prime.chunk(0, lin), rate0); !s) return s.error();

  // A ratio set for a call takes hold where the library's processing
  // stands, its start pad behind the newest input; that input runs `lin`
  // frames ahead of the output the call writes. So the walk steps through
  // the input as fed, cut where the processing point crosses a map point,
  // and each call owes the output the map gives the input the processing
  // covers meanwhile. Each frame then comes out where the map puts it;
  // steps cut at output points stretched the `lin - pad` frames after each
  // point by the slope before it, moving all that follows by that many
  // frames times the change in slope (165 ms for 4/3 then 2/3 speed).
  const std::int64_t pad = std::clamp<std::int64_t>(st.hop_input_latency(), 0, lin);
  const double x0 = static_cast<double>(in0 + lin - pad);  // where the map is read for the first fed frame
  // Subtracted so that no output is owed before the first fed frame. With in0 = 0, lin = 5000, pad
  // = 2000 and slope 0.5, x0 is 3000 and m0 is 1500, so 1000 fed frames owe 2000 - 1500 = 500.
  const double m0 = map_in_to_out(map, x0);
  // Output owed once the input up to fed frame j is in.
  const auto out_at = [&](std::int64_t j) { return map_in_to_out(map, x0 + static_cast<double>(j)) - m0; };
  // The fed frame whose input owes output up to t.
  const auto fed_for = [&](double t) {
    // Undoes out_at, rounded down: in the same example t = 500 reads the map at 2000, gets input
    // 4000 and returns 1000.
    const double j = std::floor(map_out_to_in(map, t + m0) - x0);
    return std::isfinite(j) ? static_cast<std::int64_t>(std::clamp(j, 0.0, 1e15)) : std::int64_t{0};
  };
  // The extra frame makes up for the rounding down, and the minimum of 1 gives the walk something
  // to feed.
  const std::int64_t last = std::max<std::int64_t>(fed_for(static_cast<double>(T)) + 1, 1);
  std::vector<std::int64_t> bounds;
  for (const auto& p : map) {
    // Map points turned into fed-frame counts. They come out ascending, which next_bound relies
    // on, and points that round to the same frame are kept once: with x0 = 0, 100.2 and 100.4 both
    // give 100.
    const double j = std::round(p.first - x0);
    if (j > 0.0 && j < static_cast<double>(last)) {
      const auto b = static_cast<std::int64_t>(j);
      if (bounds.empty() || bounds.back() != b) bounds.push_back(b);
    }
  }

  Virtual in(channels, in0 + lin);
  // A moving pitch changes once per hop.
  const auto hop = static_cast<std::int64_t>(cfg.interval);
  const std::int64_t step = curve ? hop : chunk_step(cfg.interval, sample_rate);
  std::int64_t o = 0;
  std::int64_t i = 0;
  const auto next_bound = [&](std::int64_t j) {
    for (auto x : bounds)
      if (x > j) return x;
    return last;
  };
  while (o < T) {
    if (cancel.load(std::memory_order_relaxed)) return StretchError::cancelled();
    report_progress(static_cast<double>(o), static_cast<double>(T));
    const auto end_for = [&](std::int64_t j) {
      // Reaching `last` yields all remaining output, so rounding cannot leave the end of the
      // buffer unwritten.
      if (j >= last) return T;
      const double t = std::round(out_at(j));
      return std::isfinite(t) ? static_cast<std::int64_t>(std::clamp(t, static_cast<double>(o), static_cast<double>(T)))
                              : T;
    };
    // Takes at least one frame and stops at the next map point. The limits cannot cross: `i` stays
    // below `last` while the loop runs, since a chunk that reaches `last` also brings `o` to T.
    std::int64_t in_end = std::clamp(fed_for(static_cast<double>(o + step)), i + 1, next_bound(i));
    if (curve) {
      // Read ahead: a new pitch takes hold about two hops on, and the output
      // is moved back by the latency.
      const auto at = static_cast<std::size_t>(std::max<std::int64_t>(o + 2 * hop - lout, 0));
      if (auto s = st.set_pitch_curved(formant, curve_at(*curve, at)); !s) return s.error();
    }
    // Silence goes in one chunk up to the next sound, across map points too:
    // what it owes in all is what the map gives it.
    if (in_end < last && in.silent(i, in_end)) {
      const auto s = in.next_sound(in_end);
      in_end = s ? std::clamp(*s, in_end, last) : last;
    }
    std::int64_t end = end_for(in_end);
    // A chunk too short to owe a whole frame joins the next one.
    while (end == o && in_end < last) {
      // Each pass moves on to a later bound, and at `last` the output end is T, which lies above
      // `o`, so the loop ends.
      in_end = next_bound(in_end);
      end = end_for(in_end);
    }
    if (end >= T) {
      end = T;
      in_end = std::max(in_end, last);
    }
    // Records where the map is read, x0 + i, and not the newest frame fed, which is `pad` frames
    // further on.
    if (trace) trace->push_back({in0 + lin - pad + i, in0 + lin - pad + in_end, o, end});
    auto dst = slice(*work, o, end);
    if (auto s = st.process(in.chunk(i, in_end), dst); !s) return s.error();
    o = end;
    i = in_end;
  }

  if (auto s = finish(st, *work, T, lout, sample_rate, out_len); !s) return s.error();
  if (work != &out) out = std::move(scratch);
  return Done{};
}

}  // namespace stretch
