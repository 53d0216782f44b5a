/*
 * Meters a stereo signal and reduces it to numbers, a spectrum and a waveform for display. Each
 * push cleans the samples, mixes them to mono into a ring, updates the decaying correlation sums
 * and, where the library meter exists, feeds that meter and the sliding loudness windows. A
 * snapshot reads this state and rounds it, analysing the ring when the full form is asked for. The
 * JSON conversion then turns readings without a value into null.
 */
#include "dsp/scope.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

#include "base/json_clean.h"

namespace dsp::scope {
namespace {

constexpr std::size_t kChunk = 1024;  // frames per meter call
constexpr std::size_t kTruePeakWarmUp = 48;  // frames before the meter's interpolator reads the signal alone

// Rounded to `scale` (10 = one decimal), halves away from zero.
float round_to(double x, double scale) { return static_cast<float>(std::round(x * scale) / scale); }

// None for silence, NaN and anything at or below -70, so -70.0 itself gives no reading while
// -69.96 gives -70.0.
std::optional<float> loudness_value(double l) {
  if (!std::isfinite(l) || !(l > -70.0)) return std::nullopt;
  return round_to(l, 10.0);
}

nlohmann::ordered_json number(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return json_clean::widen(*v);
}

}  // namespace

LoudnessWindows::LoudnessWindows(std::uint32_t sample_rate) {
  const double rate = sample_rate;
  // The two K-weighting stages (high shelf, then high-pass) as one
  // fourth-order filter, with the meter's coefficients and form.
  double k = std::tan(std::numbers::pi * 1681.974450955533 / rate);
  double q = 0.7071752369554196;
  const double vh = std::pow(10.0, 3.999843853973347 / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1.0 + k / q + k * k;
  const double pb[3] = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0};
  const double pa[3] = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  k = std::tan(std::numbers::pi * 38.13547087602444 / rate);
  q = 0.5003270373238773;
  const double rb[3] = {1.0, -2.0, 1.0};
  const double ra[3] = {1.0, 2.0 * (k * k - 1.0) / (1.0 + k / q + k * k), (1.0 - k / q + k * k) / (1.0 + k / q + k * k)};
  // Multiplying the two second-order polynomials gives the five coefficients of the combined
  // filter. Both leading denominators are 1, so a_[0] is 1 and push needs no division.
  b_[0] = pb[0] * rb[0];
  b_[1] = pb[0] * rb[1] + pb[1] * rb[0];
  b_[2] = pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0];
  b_[3] = pb[1] * rb[2] + pb[2] * rb[1];
  b_[4] = pb[2] * rb[2];
  a_[0] = pa[0] * ra[0];
  a_[1] = pa[0] * ra[1] + pa[1] * ra[0];
  a_[2] = pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0];
  a_[3] = pa[1] * ra[2] + pa[2] * ra[1];
  a_[4] = pa[2] * ra[2];
  // Rounded to the nearest frame: 11025 Hz gives 1103. The windows are 400 ms and 3 s, at 48000 Hz
  // 19200 and 144000 frames.
  const std::size_t per_100ms = (sample_rate + 5) / 10;
  momentary_ = 4 * per_100ms;
  short_term_ = 30 * per_100ms;
  energy_.assign(short_term_, 0.0);
  // The spare slots keep the block now filling from overwriting one that the longest window still
  // needs.
  blocks_.assign(short_term_ / kBlock + 2, 0.0);
}

void LoudnessWindows::push(const float* frames, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double e = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
      double* v = ch_[c].v;
      // Both stages share one delay line per channel: v[0] is the new state, and the older four
      // shift down after the output is taken.
      v[0] = static_cast<double>(frames[2 * i + c]) - a_[1] * v[1] - a_[2] * v[2] - a_[3] * v[3] - a_[4] * v[4];
      const double y = b_[0] * v[0] + b_[1] * v[1] + b_[2] * v[2] + b_[3] * v[3] + b_[4] * v[4];
      v[4] = v[3];
      v[3] = v[2];
      v[2] = v[1];
      v[1] = v[0];
      e += y * y;
    }
    double& block = blocks_[(total_ / kBlock) % blocks_.size()];
    // The slot still holds the sum of a block from an earlier lap of the ring, so it is cleared on
    // the block's first frame.
    if (total_ % kBlock == 0) block = 0.0;
    block += e;
    energy_[total_ % energy_.size()] = e;
    ++total_;
  }
  // Clears subnormal remains of a decaying signal, which can make arithmetic slow on some
  // processors.
  for (auto& c : ch_)
    for (double& v : c.v)
      if (std::fabs(v) < std::numeric_limits<double>::min()) v = 0.0;
}

// Adds whole blocks where it can and single frames at the window's start. With blocks of 100, a
// window of 400 and 1050 frames pushed, it adds frames 650 to 699, blocks 7 to 9 and the filling
// block 10. The window must not be longer than energy_.
double LoudnessWindows::lufs(std::size_t frames) const {
  const std::uint64_t end = total_;
  const std::uint64_t start = end > frames ? end - frames : 0;
  const std::uint64_t first_block = (start + kBlock - 1) / kBlock;  // the first whole block
  const std::uint64_t last_block = end / kBlock;                   // the block filling now
  double sum = 0.0;
  const auto frames_sum = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t f = from; f < to; ++f) sum += energy_[f % energy_.size()];
  };
  // Start and end lie inside the same block, whose sum would also count frames before the start.
  if (first_block > last_block) {
    frames_sum(start, end);
  } else {
    frames_sum(start, first_block * kBlock);
    for (std::uint64_t b = first_block; b < last_block; ++b) sum += blocks_[b % blocks_.size()];
    if (end > last_block * kBlock) sum += blocks_[last_block % blocks_.size()];
  }
  // Divides by the full window even before that many frames have arrived, so the missing ones
  // count as silence.
  const double mean = sum / static_cast<double>(frames);
  if (!(mean > 0.0)) return -HUGE_VAL;
  return 10.0 * (std::log(mean) / std::log(10.0)) - 0.691;
}

struct SlotScope::Meter {
  ebur128_state* st = nullptr;
  ~Meter() {
    if (st) ebur128_destroy(&st);
  }
};

void to_json(nlohmann::ordered_json& j, const ScopeData& d) {
  j = nlohmann::ordered_json::object();
  j["lufsM"] = number(d.lufsM);
  j["lufsS"] = number(d.lufsS);
  j["lufsI"] = number(d.lufsI);
  j["truePeak"] = number(d.truePeak);
  j["correlation"] = number(d.correlation);
  for (auto [key, list] : {std::pair{"spectrum", &d.spectrum}, std::pair{"scope", &d.scope}}) {
    if (!*list) continue;
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (float v : **list) a.push_back(number(v));
    j[key] = std::move(a);
  }
}

SlotScope::SlotScope(std::uint32_t sample_rate)
    : rate_(std::clamp<std::uint32_t>(sample_rate, 8000, 384000)),
      windows_(rate_),
      ring_(kRing, 0.0f),
      fft_(kRing),
      window_(kRing),
      work_(kRing),
      bins_(kRing),
      mags_(kRing / 2 + 1),
      trace_(kRing),
      interleaved_(2 * kChunk),
      decay_(std::exp(-1.0 / (0.3 * static_cast<double>(rate_)))) {
  for (std::size_t i = 0; i < kRing; ++i)
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kRing));
  // Momentary and short-term loudness come from `windows_`: asking the
  // meter sums every frame of its window again on each snapshot.
  ebur128_state* st =
      ebur128_init(2, rate_, EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
  // If the library gives no state, meter_ stays empty: loudness and peak are then absent, while
  // correlation, spectrum and trace still work.
  if (st) {
    meter_ = std::make_unique<Meter>();
    meter_->st = st;
  }
}

// Defined here because destroying meter_ needs the complete Meter type.
SlotScope::~SlotScope() = default;

// Takes frames up to the shorter channel's length, in chunks that fit interleaved_.
void SlotScope::push(std::span<const float> left, std::span<const float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t done = 0; done < n; done += kChunk) {
    const std::size_t len = std::min(kChunk, n - done);
    for (std::size_t i = 0; i < len; ++i) {
      // Non-finite samples count as silence everywhere, the meter included
      // (it would otherwise carry them in its sums for good).
      const float l = std::isfinite(left[done + i]) ? left[done + i] : 0.0f;
      const float r = std::isfinite(right[done + i]) ? right[done + i] : 0.0f;
      interleaved_[2 * i] = l;
      interleaved_[2 * i + 1] = r;
      ring_[write_] = 0.5f * (l + r);
      write_ = (write_ + 1) % kRing;
      // Old products fade by a factor of e in 0.3 s, so correlation follows recent sound.
      slr_ = static_cast<double>(l) * r + decay_ * slr_;
      sll_ = static_cast<double>(l) * l + decay_ * sll_;
      srr_ = static_cast<double>(r) * r + decay_ * srr_;
    }
    if (meter_) {
      // The warm-up frames go in a call of their own, whose true peak is
      // not taken.
      const std::size_t warm = fed_ < kTruePeakWarmUp ? std::min(len, kTruePeakWarmUp - fed_) : 0;
      // Sample peaks still count during warm-up. A first chunk of 1024 frames is split into 48 and
      // 976; short first pushes share the 48 between them.
      for (std::size_t k = 0; k < 2 * warm; ++k) peak_ = std::max(peak_, std::fabs(static_cast<double>(interleaved_[k])));
      if (warm > 0) ebur128_add_frames_float(meter_->st, interleaved_.data(), warm);
      if (len > warm) {
        ebur128_add_frames_float(meter_->st, interleaved_.data() + 2 * warm, len - warm);
        // The library's "prev" peaks cover just the latest add call, so they are collected after
        // each one.
        for (unsigned c = 0; c < 2; ++c) {
          double tp = 0.0, sp = 0.0;
          if (ebur128_prev_true_peak(meter_->st, c, &tp) == EBUR128_SUCCESS) peak_ = std::max(peak_, tp);
          if (ebur128_prev_sample_peak(meter_->st, c, &sp) == EBUR128_SUCCESS) peak_ = std::max(peak_, sp);
        }
      }
      fed_ += len;
      windows_.push(interleaved_.data(), len);
    }
  }
}

ScopeData SlotScope::snapshot(bool full) {
  ScopeData d;
  if (meter_) {
    d.lufsM = loudness_value(windows_.momentary());
    d.lufsS = loudness_value(windows_.short_term());
    double v = -HUGE_VAL;
    if (ebur128_loudness_global(meter_->st, &v) == EBUR128_SUCCESS) d.lufsI = loudness_value(v);
    if (peak_ > 1e-5) d.truePeak = round_to(20.0 * std::log10(peak_), 10.0);
  }
  // Near silence in either channel leaves correlation unset, which also avoids dividing by zero.
  if (sll_ > 1e-9 && srr_ > 1e-9)
    d.correlation = round_to(std::clamp(slr_ / std::sqrt(sll_ * srr_), -1.0, 1.0), 100.0);
  if (full) {
    d.spectrum = spectrum();
    d.scope = scope();
  }
  return d;
}

std::vector<float> SlotScope::spectrum() {
  // write_ points at the oldest sample, so reading from there puts the ring in time order.
  for (std::size_t i = 0; i < kRing; ++i) work_[i] = fft::Complex(ring_[(write_ + i) % kRing] * window_[i], 0.0f);
  fft_.transform(work_, bins_);
  constexpr std::size_t kTop = kRing / 2;  // 2048
  // The window sums to 2048 and a real sine splits between two mirrored bins, so a full-scale sine
  // centred on a bin reads 1.0, or 0 dB.
  for (std::size_t k = 0; k <= kTop; ++k) mags_[k] = std::abs(bins_[k]) / 1024.0f;

  const double c = static_cast<double>(rate_) / static_cast<double>(kRing);
  std::vector<float> out(kBands);
  for (std::size_t i = 0; i < kBands; ++i) {
    const double lo = 20.0 * std::pow(1000.0, static_cast<double>(i) / 96.0);
    const double hi = 20.0 * std::pow(1000.0, static_cast<double>(i + 1) / 96.0);
    const auto first = static_cast<std::size_t>(std::ceil(lo / c));
    const auto last = std::min(static_cast<std::size_t>(std::floor(hi / c)), kTop);
    double value = 0.0;
    // Takes the loudest bin in the band. Low bands can fall between bins: at 48000 Hz band 0 spans
    // bins 1.71 to 1.83, so its level is interpolated at about 1.77.
    if (first <= last) {
      for (std::size_t k = first; k <= last; ++k) value = std::max(value, static_cast<double>(mags_[k]));
    } else {
      const double x = std::min(std::sqrt(lo * hi) / c, static_cast<double>(kTop));
      const auto a = static_cast<std::size_t>(std::floor(x));
      const std::size_t b = std::min(a + 1, kTop);
      const double t = x - static_cast<double>(a);
      value = mags_[a] + (mags_[b] - mags_[a]) * t;
    }
    const double db = std::clamp(20.0 * std::log10(std::max(value, 1e-9)), -120.0, 6.0);
    out[i] = round_to(db, 10.0);
  }
  return out;
}

std::vector<float> SlotScope::scope() {
  for (std::size_t i = 0; i < kRing; ++i) trace_[i] = ring_[(write_ + i) % kRing];
  std::size_t j = 3072;
  // Searches backwards for the latest rising zero crossing, so that a steady tone is drawn from
  // the same phase; without one the trace starts at 3072. The samples read after j must fit in the
  // ring even from there.
  for (std::size_t k = 3072; k >= 2048; --k) {
    if (trace_[k - 1] < 0.0f && 0.0f <= trace_[k]) {
      j = k;
      break;
    }
  }
  std::vector<float> out(kPoints);
  for (std::size_t k = 0; k < kPoints; ++k) {
    float best = 0.0f;
    for (std::size_t m = 0; m < 4; ++m) {
      const float x = trace_[j + 4 * k + m];
      // Keeps the sample furthest from zero with its sign, so short peaks survive: 0.1, -0.6, 0.3,
      // 0.2 gives -0.6.
      if (std::fabs(x) > std::fabs(best)) best = x;
    }
    out[k] = round_to(std::clamp(best, -2.0f, 2.0f), 1000.0);
  }
  return out;
}

}  // namespace dsp::scope
