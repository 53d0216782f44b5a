/*
 * Reads audio files into float samples, checks their sample rate, folds them to mono and changes
 * their rate with Kaiser-windowed sinc filters. stream() does the block-wise reading: it announces
 * the format once through `begin`, hands each chunk to `block`, and logs what was cut, damaged or
 * lacking in the file. The job-aware load() and load_mono() collect their result from those
 * callbacks and turn to the plain load() only to word a failure. A Resampler carries its input
 * tail and output position from one push() to the next, so a signal can arrive in pieces; finish()
 * has to follow the last push() to release the final outputs. decimate() is the one-pass filter
 * for whole-number factors.
 */
#include "analyzer/audio.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <sys/stat.h>

#include <filesystem>

#include <emmintrin.h>

#include <fmt/format.h>

#include "dsp/decode.h"
#include "base/json_clean.h"

namespace analyzer::audio {

namespace {

// Sums the power series of I0, each term made from the last by multiplying with y²/4 / k². For y =
// 8.6 that factor's numerator is 18.49, so terms grow up to k = 4 and shrink from k = 5 on; the
// loop stops once a term no longer matters to the sum.
double bessel_i0(double y) {
  double q = y * y / 4.0;
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 63; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

// The window's peak value, computed once; dividing by it makes kaiser(0) equal 1.
const double kI0Beta = bessel_i0(8.6);

// Low-pass kernel at distance `d` samples from its centre, with the cutoff `c` as a fraction of
// the input's Nyquist frequency. Near zero it returns the limit `c`, since the quotient would be 0
// / 0.
double sinc(double c, double d) {
  double x = c * d;
  if (std::fabs(x) < 1e-12) return c;
  double a = M_PI * x;
  return c * std::sin(a) / a;
}

// A rate as plain decimal text: 500 and 44100.5, never an exponent.
std::string rate_text(float rate) {
  if (std::isnan(rate)) return "NaN";
  if (std::isinf(rate)) return rate < 0 ? "-inf" : "inf";
  // 64 characters hold any finite float in fixed form (the largest has 39 digits), so r.ptr marks
  // the end of a complete number.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The sentence for a declared whole rate above kMaxRate, naming it exactly
// (a float would round 2147483647 up).
std::string too_fast(const std::string& path, int rate) { return dsp::decode::unsupported_rate(path, rate); }

// Minutes of audio, to one decimal.
std::string minutes(size_t frames, float rate) {
  return fmt::format("{:.1f}", static_cast<double>(frames) / static_cast<double>(rate) / 60.0);
}

std::string cut_warning(const std::string& path, float rate) {
  return fmt::format("{} is longer than the {} frames read from one file: only its first {} minutes were read", path,
                     dsp::decode::kMaxFrames, minutes(dsp::decode::kMaxFrames, rate));
}

// `declared` is the length the header gives and `read` the frames delivered; both are shown as
// seconds at the same rate so they can be compared.
std::string cut_short_warning(const std::string& path, uint64_t declared, size_t read, float rate) {
  auto seconds = [rate](double frames) { return fmt::format("{:.2f}", frames / static_cast<double>(rate)); };
  return fmt::format("{} is cut short: its header gives {} frames ({} s) but only {} frames ({} s) could be read", path,
                     declared, seconds(static_cast<double>(declared)), read, seconds(static_cast<double>(read)));
}

std::string damaged_warning(const std::string& path, const dsp::flac::Damage& damage, float rate) {
  return fmt::format("{} is damaged in {} place{}: {} frames ({:.2f} s) could not be decoded and were muted; the rest "
                     "of the file was read to its end",
                     path, damage.places, damage.places == 1 ? "" : "s", damage.frames,
                     static_cast<double>(damage.frames) / static_cast<double>(rate));
}

std::string read_to_end_warning(const std::string& path, size_t read, float rate) {
  return fmt::format("{} has a header that gives no length: the file was read to its end ({} frames, {:.2f} s)", path,
                     read, static_cast<double>(read) / static_cast<double>(rate));
}

// Kept apart from too_long() because load() recognises a refusal by this opening. too_long() must
// go on starting with it, or a refused file would be decoded a second time just to word the error.
std::string too_long_head(const std::string& path) {
  return fmt::format("Cannot extract {}: it is longer than the {} frames", path, dsp::decode::kMaxFrames);
}

std::string too_long(const std::string& path, float rate) {
  return fmt::format("{} ({} minutes at {} Hz) read from one file", too_long_head(path),
                     minutes(dsp::decode::kMaxFrames, rate), rate_text(rate));
}

}  // namespace

// Window over -1..1, where `x` is the distance from the centre divided by the half width. It is 0
// at both ends as well as beyond them, so a tap exactly `h` samples away contributes nothing.
double kaiser(double x) {
  if (std::fabs(x) >= 1.0) return 0.0;
  return bessel_i0(8.6 * std::sqrt(1.0 - x * x)) / kI0Beta;
}

// Decodes the whole file in one call, without cancellation. The checks run from cheap to costly,
// and the declared rate is tested before decoding so that an impossible header costs no decode.
Result<dsp::SampleData> load(const std::string& path) {
  using R = Result<dsp::SampleData>;
  if (dsp::json_clean::trim(path).empty()) return R::fail("No audio file was given");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return R::fail(fmt::format("Cannot open {}: the file does not exist", path));
  if (auto fault = declared_rate_fault(path)) return R::fail(*fault);
  auto decoded = dsp::decode::decode_file(path);
  if (!decoded) return R::fail(decoded.error());
  dsp::SampleData data = std::move(decoded).value();
  if (data.channels.empty() || data.channels.front().empty()) return R::fail(fmt::format("{} contains no audio", path));
  // The decoded rate is tested as well: the check before decoding covers only the upper limit,
  // while this one also refuses rates that are too low or not finite.
  if (auto fault = rate_fault(path, data.sample_rate)) return R::fail(*fault);
  return data;
}

// Looks at the header only. A file that cannot be opened gives no fault here, which leaves the
// caller's own open or decode step to report the reason.
std::optional<std::string> declared_rate_fault(const std::string& path) {
  auto probe = dsp::decode::open_format(path);
  if (probe && probe->track().sample_rate > kMaxRate) return too_fast(path, probe->track().sample_rate);
  return std::nullopt;
}

// Both limits are inclusive. The isfinite test comes first so that NaN and infinity end in the
// error sentence.
std::optional<std::string> rate_fault(const std::string& path, float rate) {
  if (std::isfinite(rate) && rate >= static_cast<float>(dsp::decode::kMinRate) && rate <= kMaxRate) return std::nullopt;
  return fmt::format("{} has an unsupported sample rate ({} Hz)", path, rate_text(rate));
}

// Returns the number of frames delivered. `begin` runs once, after the first successful read and
// before the first `block`, so a file without audio never reaches it. The spans given to `block`
// point into buffers that the next chunk overwrites, so the callee must copy what it keeps; for a
// one-channel file both spans are the same.
JobResult<size_t> stream(const std::string& path, const JobCtx& ctx,
                         const std::function<void(const StreamInfo&)>& begin,
                         const std::function<void(std::span<const float>, std::span<const float>)>& block,
                         Overlong overlong) {
  using R = JobResult<size_t>;
  auto fail = [](std::string sentence) { return R::fail(JobError::failed(std::move(sentence))); };
  if (dsp::json_clean::trim(path).empty()) return fail("No audio file was given");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("Cannot open {}: the file does not exist", path));
  // The decoder's own checks and sentences, as decode_file gives them.
  const std::filesystem::path file(path);
  if (dsp::decode::is_mf_extension(file)) {
    std::error_code ec;
    // Only an existing regular file that no reader opens gets this sentence. A file with such an
    // extension but readable content goes on as usual.
    if (std::filesystem::is_regular_file(file, ec) && !dsp::decode::open_format(file)) {
      return fail(fmt::format(
          "Unsupported audio file {}: .{} files need Windows Media Foundation, which this build doesn't include",
          dsp::decode::display(file), dsp::decode::extension(file).value_or("")));
    }
  }
  auto opened = dsp::decode::open_format(file);
  if (!opened) return fail(opened.error());
  dsp::decode::FormatReader& reader = *opened;
  const std::string shown = dsp::decode::display(file);
  const dsp::decode::TrackInfo& track = reader.track();
  if (track.channels <= 0) return fail(fmt::format("No audio track in {}", shown));
  if (!track.codec_supported) return fail(fmt::format("No decoder for {}: unsupported codec {}", shown, track.codec));

  const size_t in_ch = static_cast<size_t>(track.channels);
  const size_t keep = std::min<size_t>(in_ch, 2);
  // About 0.1 s of audio at the usual rates, so the flag is read often.
  constexpr size_t kChunk = 4096;
  // `buf` holds interleaved frames of all the file's channels, while `left` and `right` hold
  // single channels. `right` stays empty for one-channel files.
  std::vector<float> buf(kChunk * in_ch), left(kChunk), right(keep > 1 ? kChunk : 0);
  size_t have = 0;
  bool started = false;
  while (have < dsp::decode::kMaxFrames) {
    // Tested before each read, so cancelling takes effect within one chunk.
    if (ctx.cancelled()) return R::fail(JobError::cancelled());
    // The request is trimmed to the room left, so `have` lands exactly on kMaxFrames and the
    // equality test below can hold.
    const size_t got = reader.read(buf.data(), std::min(kChunk, dsp::decode::kMaxFrames - have));
    if (got == 0) {
      std::string err = reader.error();
      // A read error is fatal only when nothing was delivered yet. Later it ends the loop like the
      // end of the file, and the frames already handed out stay valid.
      if (!err.empty() && have == 0) return fail(fmt::format("Failed to read {}: {}", shown, err));
      break;
    }
    if (!started) {
      // Leaves with `have` still 0, so the check after the loop answers with "contains no
      // decodable audio".
      if (track.sample_rate <= 0) break;
      const float rate = static_cast<float>(track.sample_rate);
      if (track.sample_rate > kMaxRate) return fail(too_fast(path, track.sample_rate));
      if (auto fault = rate_fault(path, rate)) return fail(*fault);
      // Refused before anything is made of it when the header tells.
      if (overlong == Overlong::Refuse && track.frames &&
          static_cast<uint64_t>(*track.frames) > dsp::decode::kMaxFrames) {
        return fail(too_long(path, rate));
      }
      StreamInfo info;
      info.sample_rate = rate;
      info.channels = keep;
      info.file_channels = in_ch;
      if (track.frames) {
        // The header's count is only a hint for reserving memory; capping it keeps an overstated
        // length from asking for more than could ever be delivered.
        info.expected_frames = std::min<size_t>(static_cast<size_t>(*track.frames), dsp::decode::kMaxFrames);
      }
      begin(info);
      started = true;
      if (in_ch > keep) ctx.log("warn", fmt::format("{} has {} channels: only the first two were read", path, in_ch));
    }
    // De-interleaves: with 6 channels, frame i starts at buf[6 * i], and channels 2 to 5 are
    // skipped.
    for (size_t i = 0; i < got; ++i) left[i] = buf[i * in_ch];
    if (keep > 1) {
      for (size_t i = 0; i < got; ++i) right[i] = buf[i * in_ch + 1];
    }
    const std::span<const float> l(left.data(), got);
    block(l, keep > 1 ? std::span<const float>(right.data(), got) : l);
    have += got;
    // At the limit, one more frame tells whether the file goes on.
    if (have == dsp::decode::kMaxFrames && reader.read(buf.data(), 1) > 0) {
      const float rate = static_cast<float>(track.sample_rate);
      if (overlong == Overlong::Refuse) return fail(too_long(path, rate));
      ctx.log("warn", cut_warning(path, rate));
    }
  }
  if (have == 0 || track.sample_rate <= 0) return fail(fmt::format("{} contains no decodable audio", shown));
  if (const dsp::flac::Damage damage = reader.damage(); damage.frames > 0) {
    ctx.log("warn", damaged_warning(path, damage, static_cast<float>(track.sample_rate)));
  }
  // An interrupted recording keeps the length it was meant to have.
  if (auto declared = dsp::decode::declared_frames(file, track);
      declared && have < std::min<uint64_t>(*declared, dsp::decode::kMaxFrames)) {
    ctx.log("warn", cut_short_warning(path, *declared, have, static_cast<float>(track.sample_rate)));
  }
  // A streaming writer's "unknown" is the usual form; a size left at 0 is a
  // recording that was never finished.
  if (track.wav_length == dsp::decode::WavLength::Unfinished) {
    ctx.log("warn", read_to_end_warning(path, have, static_cast<float>(track.sample_rate)));
  }
  return have;
}

namespace {

// A streamed read that failed: the sentence load() gives for the same file,
// so the answer does not depend on which way it was read.
JobError load_error(const std::string& path, const JobError& streamed) {
  // Cancellation passes through untouched, without starting a second decode. If load() succeeds
  // where streaming failed, the streamed error stands.
  if (streamed.is_cancelled()) return streamed;
  auto loaded = load(path);
  return loaded ? streamed : JobError::failed(loaded.error());
}

}  // namespace

// Collects the streamed blocks into one vector per kept channel, at most two, so the caller can
// cancel and see warnings while a long file is read.
JobResult<dsp::SampleData> load(const std::string& path, const JobCtx& ctx, Overlong overlong) {
  using R = JobResult<dsp::SampleData>;
  // Runs ahead of stream() because stream() meets an unsupported codec or a failed read before its
  // own rate test; this way the rate is the fault reported.
  if (auto fault = declared_rate_fault(path)) return R::fail(JobError::failed(*fault));
  dsp::SampleData data;
  auto streamed = stream(
      path, ctx,
      [&](const StreamInfo& info) {
        data.sample_rate = info.sample_rate;
        data.channels.resize(info.channels);
        // Without a declared length this reserves nothing and the vectors grow as blocks arrive.
        for (auto& c : data.channels) c.reserve(info.expected_frames.value_or(0));
      },
      [&](std::span<const float> left, std::span<const float> right) {
        data.channels[0].insert(data.channels[0].end(), left.begin(), left.end());
        if (data.channels.size() > 1) data.channels[1].insert(data.channels[1].end(), right.begin(), right.end());
      },
      overlong);
  if (!streamed) {
    // load() reads the file cut, so it has no sentence for the refusal (and
    // asking it would decode the whole file).
    if (overlong == Overlong::Refuse && streamed.error().message.starts_with(too_long_head(path))) {
      return R::fail(streamed.error());
    }
    return R::fail(load_error(path, streamed.error()));
  }
  // A header that overstated the length leaves spare capacity.
  for (auto& c : data.channels) c.shrink_to_fit();
  data.root_key = dsp::decode::read_wav_root_key(path);
  return data;
}

// Mixes and, if asked, resamples block by block, so the full-rate channels are never held in
// memory together. `sample_rate` in the result is the file's own rate, even when the samples come
// out at `target_rate`.
JobResult<MonoSignal> load_mono(const std::string& path, const JobCtx& ctx, std::optional<uint32_t> target_rate) {
  using R = JobResult<MonoSignal>;
  if (auto fault = declared_rate_fault(path)) return R::fail(JobError::failed(*fault));
  MonoSignal out;
  std::optional<Resampler> resampler;
  std::vector<float> mix;
  size_t channels = 0;
  auto streamed = stream(
      path, ctx,
      [&](const StreamInfo& info) {
        out.sample_rate = info.sample_rate;
        channels = info.channels;
        if (target_rate) {
          resampler.emplace(info.sample_rate, *target_rate);
          if (info.expected_frames) out.samples.reserve(resampler->output_length(*info.expected_frames));
        } else {
          out.samples.reserve(info.expected_frames.value_or(0));
        }
      },
      [&](std::span<const float> left, std::span<const float> right) {
        // The same sums as mono().
        mix.resize(left.size());
        if (channels == 1) {
          for (size_t i = 0; i < left.size(); ++i) mix[i] = std::isfinite(left[i]) ? left[i] : 0.0f;
        } else {
          const float scale = 1.0f / static_cast<float>(channels);
          for (size_t i = 0; i < left.size(); ++i) {
            float sum = 0.0f;
            sum += left[i];
            sum += right[i];
            const float v = sum * scale;
            // The test is on the mixed value, so one bad channel silences the frame: 0.5 on the
            // left and NaN on the right give 0. The zero also keeps a NaN from spreading through
            // the filter to neighbouring outputs.
            mix[i] = std::isfinite(v) ? v : 0.0f;
          }
        }
        if (resampler) {
          resampler->push(mix, out.samples);
        } else {
          out.samples.insert(out.samples.end(), mix.begin(), mix.end());
        }
      });
  if (!streamed) return R::fail(load_error(path, streamed.error()));
  // The last outputs need samples past the end of the file, so push() holds them back; without
  // this call the signal would lose its tail.
  if (resampler) resampler->finish(out.samples);
  out.samples.shrink_to_fit();
  return out;
}

// Averages the channels over the length of the shortest one and replaces non-finite results by 0.
// No channels gives an empty signal.
std::vector<float> mono(const std::vector<std::vector<float>>& channels) {
  if (channels.empty()) return {};
  if (channels.size() == 1) {
    std::vector<float> out = channels[0];
    for (float& x : out) {
      if (!std::isfinite(x)) x = 0.0f;
    }
    return out;
  }
  size_t len = channels[0].size();
  for (const auto& c : channels) len = std::min(len, c.size());
  const float scale = 1.0f / static_cast<float>(channels.size());
  std::vector<float> out(len);
  for (size_t i = 0; i < len; ++i) {
    float sum = 0.0f;
    for (const auto& c : channels) sum += c[i];
    float v = sum * scale;
    out[i] = std::isfinite(v) ? v : 0.0f;
  }
  return out;
}

std::vector<float> decimate(std::span<const float> x, unsigned factor) {
  // The result is taken as present, which rests on a default JobCtx not reporting a cancellation.
  return *decimate(x, factor, JobCtx{});
}

// Low-pass filters and keeps one sample in `factor`, computing only the samples that are kept.
// Factors 0 and 1 return a copy; an empty optional means cancelled.
std::optional<std::vector<float>> decimate(std::span<const float> x, unsigned factor, const JobCtx& ctx) {
  if (factor <= 1) return std::vector<float>(x.begin(), x.end());
  // This is 0.9 / factor, a cutoff at 90% of the new Nyquist frequency. For factor 2, c = 0.45 and
  // h = ceil(35.6) = 36, which gives 73 taps; a larger factor gets a proportionally longer kernel.
  const double c = 0.5 / factor * 0.9 * 2.0;
  const long h = static_cast<long>(std::ceil(16.0 / c));
  std::vector<float> taps(static_cast<size_t>(2 * h + 1));
  float sum = 0.0f;
  for (long n = -h; n <= h; ++n) {
    float t = static_cast<float>(kaiser(static_cast<double>(n) / static_cast<double>(h)) * sinc(c, static_cast<double>(n)));
    taps[static_cast<size_t>(n + h)] = t;
    sum += t;
  }
  // Makes the taps add up to 1, so a constant signal keeps its level.
  for (float& t : taps) t /= sum;

  const long len = static_cast<long>(x.size());
  // Rounds up, so a partial last step still gives an output: 10 samples at factor 4 give 3,
  // centred on samples 0, 4 and 8.
  const size_t out_len = (x.size() + factor - 1) / factor;
  std::vector<float> out(out_len);
  for (size_t j = 0; j < out_len; ++j) {
    if (j % 16384 == 0 && ctx.cancelled()) return std::nullopt;
    long centre = static_cast<long>(j) * static_cast<long>(factor);
    long first = centre - h;
    float acc = 0.0f;
    // When the whole kernel lies inside the signal the samples are read without index tests. Near
    // the ends the other branch treats samples outside the signal as 0, so the level fades there.
    if (first >= 0 && first + 2 * h < len) {
      const float* src = x.data() + first;
      for (size_t k = 0; k < taps.size(); ++k) acc += taps[k] * src[k];
    } else {
      for (size_t k = 0; k < taps.size(); ++k) {
        long i = first + static_cast<long>(k);
        if (i >= 0 && i < len) acc += taps[k] * x[static_cast<size_t>(i)];
      }
    }
    out[j] = acc;
  }
  return out;
}

// Reduces the two rates to a ratio L_ / M_ and builds one row of taps for each fractional position
// an output can have between two input samples. Rates are rounded to whole numbers first, and a
// zero target or an unusable source returns before any mode is chosen.
Resampler::Resampler(float source_rate, uint32_t target_rate) {
  double rounded = std::round(static_cast<double>(source_rate));  // halves away from zero
  // The cap of 1.8e19 lies just below 2^64, which keeps the cast defined for huge or infinite
  // rates.
  uint64_t src = (std::isnan(rounded) || rounded <= 0.0) ? 0 : static_cast<uint64_t>(std::min(rounded, 1.8e19));
  if (target_rate == 0 || src == 0) return;
  const uint64_t dst = target_rate;
  if (src == dst) {
    mode_ = Mode::Copy;
    return;
  }
  mode_ = Mode::Filter;
  // From 48000 to 22050 the divisor is 150, so L_ = 147 and M_ = 320: each output moves 320/147
  // input samples on.
  const uint64_t g = std::gcd(src, dst);
  L_ = dst / g;
  M_ = src / g;
  r_ = static_cast<double>(dst) / static_cast<double>(src);
  // The cutoff is 97% of the lower of the two Nyquist frequencies, so going down removes what the
  // new rate cannot carry. For 48000 to 22050, c is about 0.446, h_ = 36 and T_ = 72; going up, c
  // = 0.97 and h_ = 17.
  const double c = std::min(r_, 1.0) * 0.5 * 0.97 * 2.0;
  // Only ratios far beyond any rate load() accepts reach the cap: their
  // kernel is cut short rather than grown without bound.
  h_ = static_cast<long>(std::min(std::ceil(16.0 / c), static_cast<double>(kMaxTableTaps / 2)));
  T_ = static_cast<size_t>(2 * h_);
  P_ = static_cast<size_t>(std::min<uint64_t>(L_, 4096));
  // Long kernels get fewer fractional phases, so the table stays bounded.
  P_ = std::max<size_t>(1, std::min(P_, kMaxTableTaps / T_));
  // P_ never exceeds L_, so this holds only when they are equal and every output position has its
  // own row. Otherwise produce() picks the nearest row.
  exact_ = L_ <= P_;

  table_.assign(P_ * T_, 0.0f);
  for (size_t p = 0; p < P_; ++p) {
    double f = static_cast<double>(p) / static_cast<double>(P_);
    float* row = &table_[p * T_];
    double sum = 0.0;
    for (size_t n = 0; n < T_; ++n) {
      // Distance from the output to the sample under tap n. Tap 0 lies on sample base - h_ + 1,
      // where produce() places the row, so tap h_ - 1 falls on the base sample itself, with d = f.
      // The two formulas must change together.
      double d = f + static_cast<double>(h_) - 1.0 - static_cast<double>(n);
      double v = kaiser(d / static_cast<double>(h_)) * sinc(c, d);
      row[n] = static_cast<float>(v);
      sum += v;
    }
    // Each row is scaled on its own to a sum of 1; otherwise the gain would vary from phase to
    // phase and modulate even a constant signal.
    if (std::fabs(sum) > 1e-9) {
      for (size_t n = 0; n < T_; ++n) row[n] = static_cast<float>(static_cast<double>(row[n]) / sum);
    }
  }
  // Zeros before the first sample stand for the signal's silent past.
  start_ = -h_;
  history_.assign(static_cast<size_t>(h_), 0.0f);
}

// The total count for `n` input samples, rounded up. finish() uses it as its limit, so reserving
// this much beforehand covers the whole output.
size_t Resampler::output_length(size_t n) const {
  switch (mode_) {
    case Mode::Empty: return 0;
    case Mode::Copy: return n;
    case Mode::Filter: break;
  }
  return static_cast<size_t>(std::ceil(r_ * static_cast<double>(n)));
}

namespace {

// One output: taps times samples, summed as four interleaved partial sums
// (tap n into sum n mod 4), joined as (s0 + s1) + (s2 + s3), then the taps
// past the last multiple of four one by one. SSE2 is the x86-64 baseline,
// so every machine adds in this same order.
inline float dot(const float* row, const float* x, size_t taps) {
  // `body` is the largest multiple of 4 in `taps`: 34 taps give 32 in the vector loop and 2 in the
  // tail. Unaligned loads are needed because the window into the history can start at any sample.
  const size_t body = taps & ~size_t{3};
  __m128 acc = _mm_setzero_ps();
  for (size_t n = 0; n < body; n += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(row + n), _mm_loadu_ps(x + n)));
  alignas(16) float s[4];
  _mm_store_ps(s, acc);
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (size_t n = body; n < taps; ++n) sum += row[n] * x[n];
  return sum;
}

// The same for four outputs at once: four independent chains of additions.
inline void dot4(const float* const rows[4], const float* const xs[4], size_t taps, float* out) {
  const size_t body = taps & ~size_t{3};
  __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t n = 0; n < body; n += 4) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(rows[0] + n), _mm_loadu_ps(xs[0] + n)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(rows[1] + n), _mm_loadu_ps(xs[1] + n)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(rows[2] + n), _mm_loadu_ps(xs[2] + n)));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(rows[3] + n), _mm_loadu_ps(xs[3] + n)));
  }
  alignas(16) float s[4][4];
  _mm_store_ps(s[0], a0);
  _mm_store_ps(s[1], a1);
  _mm_store_ps(s[2], a2);
  _mm_store_ps(s[3], a3);
  for (size_t l = 0; l < 4; ++l) {
    float sum = (s[l][0] + s[l][1]) + (s[l][2] + s[l][3]);
    for (size_t n = body; n < taps; ++n) sum += rows[l][n] * xs[l][n];
    out[l] = sum;
  }
}

}  // namespace

// Appends outputs from number made_ up to `limit`, stopping early at the first one whose kernel
// reaches past the stored input, unless `at_end`. history_[0] is input sample start_, and every
// index below is taken relative to it.
void Resampler::produce(std::vector<float>& out, uint64_t limit, bool at_end) {
  const long end = start_ + static_cast<long>(history_.size());
  // Integer phase stepping: the position of output made_, then + M_ / L_
  // per output, so no division per output.
  uint64_t base_q = 0, phase_q = 0;
  // For L_ = 147 and M_ = 320 the steps are 2 whole samples and 26/147. Since step_part is below
  // L_, a single subtraction in advance() brings the phase back into range.
  const uint64_t step_whole = M_ / L_, step_part = M_ % L_;
  if (exact_) {
    const uint64_t q = made_ * M_;  // below 2^64 for any length a file can hold
    base_q = q / L_;
    phase_q = q % L_;
  }
  auto advance = [&] {
    base_q += step_whole;
    phase_q += step_part;
    if (phase_q >= L_) {
      phase_q -= L_;
      ++base_q;
    }
  };
  auto place = [&](uint64_t k, uint64_t bq, uint64_t pq, long& first) {
    long base;
    size_t phase;
    if (exact_) {
      base = static_cast<long>(bq);
      phase = static_cast<size_t>(pq);
    } else {
      // Computed afresh from the output number, so rounding errors do not build up over a long
      // signal. A fraction that rounds up to P_ stays on the last row: with 4096 rows, 0.9999
      // gives 4096 and is held at 4095.
      const double t = static_cast<double>(k) / r_;
      const double fl = std::floor(t);
      base = static_cast<long>(fl);
      phase = std::min<size_t>(static_cast<size_t>(std::round((t - fl) * static_cast<double>(P_))), P_ - 1);
    }
    first = base - h_ + 1;
    return &table_[phase * T_];
  };
  constexpr size_t kLanes = 4;
  long first = 0;
  // Looks at the cancel flag only once per kPollOutputs outputs, counted in since_poll_ across
  // calls, so many short pushes still reach a poll. Once cancelled_ is set, push() and finish() do
  // nothing more.
  auto stop = [&] {
    if (watch_ == nullptr) return false;
    since_poll_ += kLanes;
    if (since_poll_ < kPollOutputs) return false;
    since_poll_ = 0;
    if (watch_->cancelled()) cancelled_ = true;
    return cancelled_;
  };
  while (made_ + kLanes <= limit) {
    if (stop()) return;
    const float* rows[kLanes];
    const float* xs[kLanes];
    long firsts[kLanes];
    uint64_t bq = base_q, pq = phase_q;
    for (size_t l = 0; l < kLanes; ++l) {
      rows[l] = place(made_ + l, base_q, phase_q, firsts[l]);
      if (exact_) advance();
    }
    // Positions only move forward, so if the last of the four fits, the others do too. If not, the
    // stepping is undone and the loop below makes the outputs that still fit, one at a time; made_
    // has not moved yet.
    if (firsts[kLanes - 1] + static_cast<long>(T_) > end) {
      base_q = bq;
      phase_q = pq;
      break;
    }
    for (size_t l = 0; l < kLanes; ++l) xs[l] = history_.data() + (firsts[l] - start_);
    float acc[kLanes];
    dot4(rows, xs, T_, acc);
    out.insert(out.end(), acc, acc + kLanes);
    made_ += kLanes;
    first = firsts[kLanes - 1];
  }
  while (made_ < limit) {
    const float* row = place(made_, base_q, phase_q, first);
    // Skipping the test at the end stays within history_: an output lies no further than about the
    // end of the input and its kernel reaches h_ samples beyond, while finish() has appended 2 *
    // h_ zeros.
    if (first + static_cast<long>(T_) > end && !at_end) break;
    const float* x = history_.data() + (first - start_);
    out.push_back(dot(row, x, T_));
    ++made_;
    if (exact_) advance();
  }
  // Drop the input no later output can reach, in large steps.
  const long dead = first - start_;
  // A push ends on the first output it cannot make yet, so `first` is the oldest sample still
  // needed. Erasing moves the whole remainder, hence the threshold; start_ must advance by the
  // same amount to keep the indices right.
  if (!at_end && dead > 65536) {
    history_.erase(history_.begin(), history_.begin() + dead);
    start_ += dead;
  }
}

// Accepts pieces of any length. fed_ counts all input, because finish() derives the final number
// of outputs from it.
void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  fed_ += input.size();
  if (mode_ == Mode::Empty || cancelled_) return;
  if (mode_ == Mode::Copy) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  history_.insert(history_.end(), input.begin(), input.end());
  produce(out, std::numeric_limits<uint64_t>::max(), false);
}

// To be called once, after the last push(): it pads the history with silence, and later input
// would land behind that padding. Copy mode holds nothing back, so there is nothing to do.
void Resampler::finish(std::vector<float>& out) {
  if (mode_ != Mode::Filter || cancelled_) return;
  history_.resize(history_.size() + T_, 0.0f);
  produce(out, output_length(static_cast<size_t>(fed_)), true);
}

std::vector<float> resample(std::span<const float> x, float source_rate, uint32_t target_rate) {
  // The temporary JobCtx lives until the call returns, so the resampler can go on polling it.
  return *resample(x, source_rate, target_rate, JobCtx{});
}

// Feeds the signal in pieces of 65536 samples, so produce() can drop used input and the history
// stays short beside a long signal. An empty optional means cancelled, and outputs made up to then
// are discarded; empty input gives an empty vector.
std::optional<std::vector<float>> resample(std::span<const float> x, float source_rate, uint32_t target_rate,
                                           const JobCtx& ctx) {
  Resampler r(source_rate, target_rate);
  r.watch(ctx);
  std::vector<float> out;
  if (x.empty()) return out;
  out.reserve(r.output_length(x.size()));
  constexpr size_t kPiece = 1 << 16;
  for (size_t at = 0; at < x.size(); at += kPiece) {
    if (ctx.cancelled()) return std::nullopt;
    r.push(x.subspan(at, std::min(kPiece, x.size() - at)), out);
    if (r.cancelled()) return std::nullopt;
  }
  r.finish(out);
  if (r.cancelled()) return std::nullopt;
  return out;
}

}  // namespace analyzer::audio
