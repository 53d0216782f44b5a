/*
 * Shared helpers turn note and parameter values into gains, frame counts, repeatable noise and
 * parameter tables. The output stage smooths its gain towards a target and adds its scratch
 * buffers to the output. Its prepare must run first, since it sizes those buffers and derives the
 * smoothing coefficient.
 */
#include "dsp/instruments/voice.h"

#include <cmath>
#include <string>

namespace dsp::instruments {

// The 1.6 power bends the response: velocity 0.5 gives a gain of about 0.33.
float velocity_gain(float velocity) {
  if (!std::isfinite(velocity)) return 0.0f;
  return std::pow(std::clamp(velocity, 0.0f, 1.0f), 1.6f);
}

// Equal-power law: centre gives 1 and 1, hard left about 1.414 and 0.
PanGains pan_gains(float pan) {
  // Double precision keeps the centre at exactly 1 on both sides.
  const double angle = std::isfinite(pan) ? (std::clamp(pan, -1.0f, 1.0f) + 1.0) * (M_PI / 4.0) : M_PI / 4.0;
  return {static_cast<float>(std::cos(angle) * M_SQRT2), static_cast<float>(std::sin(angle) * M_SQRT2)};
}

float hash_unit(std::uint64_t z) {
  std::uint64_t h = z * 0x9E3779B97F4A7C15ull;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  // The top 24 bits fit a float exactly, so the result lies in [-1, 1).
  return static_cast<float>(h >> 40) / 8388608.0f - 1.0f;
}

std::uint32_t seconds_to_frames(float seconds, float sample_rate) {
  const float f = seconds * sample_rate;
  // Written as a negation so that NaN also yields 0.
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967295.0f) return 0xffffffffu;
  return static_cast<std::uint32_t>(f);
}

std::vector<ParamSpec> build_specs(std::span<const SpecRow> rows) {
  std::vector<ParamSpec> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ParamSpec p;
    p.id = r.id;
    p.name = r.name;
    p.min = r.min;
    p.max = r.max;
    p.default_value = r.default_value;
    p.unit = r.unit;
    p.scale = r.scale;
    if (r.step > 0.0f) p.step = r.step;
    if (r.group) p.group = std::string(r.group);
    out.push_back(std::move(p));
  }
  return out;
}

void set_options(std::vector<ParamSpec>& specs, std::string_view id, std::initializer_list<const char*> labels) {
  for (auto& p : specs)
    if (p.id == id) p.options = std::vector<std::string>(labels.begin(), labels.end());
}

void OutStage::prepare(std::size_t max_block, float sample_rate) {
  const std::size_t n = max_block > 0 ? max_block : 1;
  scratch_left.assign(n, 0.0f);
  scratch_right.assign(n, 0.0f);
  coef = one_pole_coef(sample_rate * 0.015f);
  snap = true;
}

void OutStage::pass(std::size_t frames) {
  if (gain != target_gain && frames > 0) smooth_over(gain, target_gain, coef, static_cast<float>(frames));
}

// Requires len to fit the scratch buffers, which are read from 0 while io is written from start.
// Returns the peak of this contribution, not of the mix.
float OutStage::emit(StereoIo io, std::size_t start, std::size_t len) {
  const float tol = (std::fabs(target_gain) + 1.0f) * 1e-5f;
  float pk = 0.0f;
  for (std::size_t i = 0; i < len; ++i) {
    // Ends the exponential approach; for target 1 it lands within 0.00002.
    if (std::fabs(target_gain - gain) <= tol)
      gain = target_gain;
    else
      gain += (target_gain - gain) * coef;
    float l = gain * scratch_left[i];
    float r = gain * scratch_right[i];
    if (!std::isfinite(l)) l = 0.0f;
    if (!std::isfinite(r)) r = 0.0f;
    io.left[start + i] += l;
    io.right[start + i] += r;
    pk = std::max(pk, std::max(std::fabs(l), std::fabs(r)));
  }
  return pk;
}

}  // namespace dsp::instruments
