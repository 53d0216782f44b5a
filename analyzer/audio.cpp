#include "analyzer/audio.h"

#include <charconv>
#include <cmath>
#include <numeric>
#include <sys/stat.h>

#include <fmt/format.h>

#include "dsp/decode.h"
#include "base/json_clean.h"

namespace analyzer::audio {

namespace {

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

const double kI0Beta = bessel_i0(8.6);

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
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

double kaiser(double x) {
  if (std::fabs(x) >= 1.0) return 0.0;
  return bessel_i0(8.6 * std::sqrt(1.0 - x * x)) / kI0Beta;
}

Result<dsp::SampleData> load(const std::string& path) {
  using R = Result<dsp::SampleData>;
  if (dsp::json_clean::trim(path).empty()) return R::fail("No audio file was given");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return R::fail(fmt::format("Cannot open {}: the file does not exist", path));
  auto decoded = dsp::decode::decode_file(path);
  if (!decoded) return R::fail(decoded.error());
  dsp::SampleData data = std::move(decoded).value();
  if (data.channels.empty() || data.channels.front().empty()) return R::fail(fmt::format("{} contains no audio", path));
  if (!std::isfinite(data.sample_rate) || data.sample_rate < 1000.0f) {
    return R::fail(fmt::format("{} has an unsupported sample rate ({} Hz)", path, rate_text(data.sample_rate)));
  }
  return data;
}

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
  if (factor <= 1) return std::vector<float>(x.begin(), x.end());
  const double c = 0.5 / factor * 0.9 * 2.0;
  const long h = static_cast<long>(std::ceil(16.0 / c));
  std::vector<float> taps(static_cast<size_t>(2 * h + 1));
  float sum = 0.0f;
  for (long n = -h; n <= h; ++n) {
    float t = static_cast<float>(kaiser(static_cast<double>(n) / static_cast<double>(h)) * sinc(c, static_cast<double>(n)));
    taps[static_cast<size_t>(n + h)] = t;
    sum += t;
  }
  for (float& t : taps) t /= sum;

  const long len = static_cast<long>(x.size());
  const size_t out_len = (x.size() + factor - 1) / factor;
  std::vector<float> out(out_len);
  for (size_t j = 0; j < out_len; ++j) {
    long centre = static_cast<long>(j) * static_cast<long>(factor);
    long first = centre - h;
    float acc = 0.0f;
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

std::vector<float> resample(std::span<const float> x, float source_rate, uint32_t target_rate) {
  double rounded = std::round(static_cast<double>(source_rate));  // halves away from zero
  uint64_t src = (std::isnan(rounded) || rounded <= 0.0) ? 0 : static_cast<uint64_t>(rounded);
  if (target_rate == 0 || x.empty() || src == 0) return {};
  const uint64_t dst = target_rate;
  if (src == dst) return std::vector<float>(x.begin(), x.end());

  const uint64_t g = std::gcd(src, dst);
  const uint64_t L = dst / g, M = src / g;
  const double r = static_cast<double>(dst) / static_cast<double>(src);
  const double c = std::min(r, 1.0) * 0.5 * 0.97 * 2.0;
  const long h = static_cast<long>(std::ceil(16.0 / c));
  const size_t T = static_cast<size_t>(2 * h);
  const size_t P = static_cast<size_t>(std::min<uint64_t>(L, 4096));

  std::vector<float> table(P * T, 0.0f);
  for (size_t p = 0; p < P; ++p) {
    double f = static_cast<double>(p) / static_cast<double>(P);
    float* row = &table[p * T];
    double sum = 0.0;
    for (size_t n = 0; n < T; ++n) {
      double d = f + static_cast<double>(h) - 1.0 - static_cast<double>(n);
      double v = kaiser(d / static_cast<double>(h)) * sinc(c, d);
      row[n] = static_cast<float>(v);
      sum += v;
    }
    if (std::fabs(sum) > 1e-9) {
      for (size_t n = 0; n < T; ++n) row[n] = static_cast<float>(static_cast<double>(row[n]) / sum);
    }
  }

  const long len = static_cast<long>(x.size());
  const size_t out_len = static_cast<size_t>(std::ceil(r * static_cast<double>(x.size())));
  std::vector<float> out(out_len);
  for (size_t k = 0; k < out_len; ++k) {
    long base;
    size_t phase;
    if (L <= 4096) {
      uint64_t q = static_cast<uint64_t>(k) * M;
      base = static_cast<long>(q / L);
      phase = static_cast<size_t>(q % L);
    } else {
      double t = static_cast<double>(k) / r;
      double fl = std::floor(t);
      base = static_cast<long>(fl);
      phase = std::min<size_t>(static_cast<size_t>(std::round((t - fl) * 4096.0)), 4095);
    }
    long first = base - h + 1;
    const float* row = &table[phase * T];
    float acc = 0.0f;
    if (first >= 0 && first + static_cast<long>(T) <= len) {
      const float* src_p = x.data() + first;
      for (size_t n = 0; n < T; ++n) acc += row[n] * src_p[n];
    } else {
      for (size_t n = 0; n < T; ++n) {
        long i = first + static_cast<long>(n);
        if (i >= 0 && i < len) acc += row[n] * x[static_cast<size_t>(i)];
      }
    }
    out[k] = acc;
  }
  return out;
}

}  // namespace analyzer::audio
