#include "dsp/effects/reverb_fdn.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/blocks/shared.h"

namespace dsp::effects::reverb {

float OnePole::coefficient(double freq, double sample_rate) {
  const double t = std::tan(std::numbers::pi * std::clamp(freq / sample_rate, 0.000001, 0.499));
  return static_cast<float>(t / (1.0 + t));
}

namespace {
constexpr float kRoomMs[4] = {2.5f, 4.5f, 8.0f, 14.0f};
constexpr float kHallMs[4] = {6.0f, 11.0f, 19.0f, 33.0f};
constexpr float kRoomTimes[8] = {0.0173f, 0.0211f, 0.0247f, 0.0289f, 0.0322f, 0.0365f, 0.0411f, 0.0454f};
constexpr float kHallTimes[8] = {0.0531f, 0.0617f, 0.0713f, 0.0799f, 0.0892f, 0.0973f, 0.1086f, 0.1174f};
constexpr float kRates[4] = {0.31f, 0.44f, 0.57f, 0.70f};
}  // namespace

Fdn::Fdn(float sample_rate) {
  const auto diffusion_cap = static_cast<std::size_t>(0.033 * 1.45 * sample_rate) + 16;
  const auto line_cap = static_cast<std::size_t>(0.1174 * 1.45 * sample_rate) + 72;
  std::uint32_t x = kSeed;
  for (auto& step : steps_) {
    for (std::size_t i = 0; i < kLines; ++i) {
      x = blocks::shared::xorshift(x);
      step[i].fraction = (blocks::shared::xorshift_unit(x) + static_cast<float>(i)) / 8.0f;
      step[i].line = blocks::delay::DelayLine(diffusion_cap);
    }
    for (std::size_t i = 0; i < kLines; ++i) {
      x = blocks::shared::xorshift(x);
      step[i].flip = blocks::shared::xorshift_unit(x) < 0.5f;
    }
  }
  for (auto& l : lines_) l = blocks::delay::DelayLine(line_cap);
  for (std::size_t i = 0; i < 4; ++i) rate_[i] = kRates[i] / sample_rate;
}

void Fdn::configure(int mode, float size, float diffusion, float sr, float fd, float t) {
  const bool hall = mode == 1;
  const float scale = hall ? 0.9f * size + 0.55f : 0.95f * size + 0.5f;
  const float* ms = hall ? kHallMs : kRoomMs;
  const float* times = hall ? kHallTimes : kRoomTimes;
  for (std::size_t k = 0; k < kSteps; ++k) {
    const float range = scale * (0.75f * diffusion + 0.25f) * sr * ms[k] * 0.001f;
    for (auto& c : steps_[k]) {
      const auto top = static_cast<float>(c.line.size() - 10);
      const float d = std::trunc(range * c.fraction);
      c.delay = static_cast<std::size_t>(std::clamp(d, 1.0f, top));
    }
  }
  float mean_sq = 0.0f;
  for (std::size_t i = 0; i < kLines; ++i) {
    delay_[i] = std::min(times[i] * sr * scale, static_cast<float>(lines_[i].size() - 48));
    gain_[i] = std::pow(10.0f, -3.0f * delay_[i] / t);
    mean_sq += gain_[i] * gain_[i];
  }
  mean_sq /= static_cast<float>(kLines);
  const float c = OnePole::coefficient(fd, sr);
  for (auto& d : damp_) d.c = c;
  depth_ = (hall ? 0.0006f : 0.00025f) * sr;
  early_ = hall ? 0.25f : 0.55f;
  input_gain_ = 0.7f * std::pow(1.0f - std::min(mean_sq, 0.9999f), 0.25f);
}

std::pair<float, float> Fdn::tick(float in_l, float in_r) {
  std::array<float, kLines> v{in_l, in_r, in_l, in_r, -in_l, -in_r, in_l, -in_r};
  for (auto& step : steps_) {
    std::array<float, kLines> d;
    for (std::size_t i = 0; i < kLines; ++i) {
      step[i].line.push(v[i]);
      const float y = step[i].line.tap(step[i].delay);
      d[i] = step[i].flip ? -y : y;
    }
    for (std::size_t i = 0; i < kLines; ++i) v[i] = d[(i + 3) % kLines];
    // The Sylvester-ordered Hadamard product by butterflies.
    for (std::size_t h = 1; h < kLines; h <<= 1)
      for (std::size_t i = 0; i < kLines; i += 2 * h)
        for (std::size_t j = i; j < i + h; ++j) {
          const float a = v[j], b = v[j + h];
          v[j] = a + b;
          v[j + h] = a - b;
        }
    for (auto& x : v) x *= 0.35355338f;
  }
  const std::array<float, kLines>& h = v;
  std::array<float, kLines> r, q;
  float sum = 0.0f;
  for (std::size_t i = 0; i < kLines; ++i) {
    float m = 0.0f;
    if (i < 4) {
      phase_[i] += rate_[i];
      if (phase_[i] >= 1.0f) phase_[i] -= 1.0f;
      m = depth_ * std::sin(kTwoPi * phase_[i]);
    }
    r[i] = lines_[i].read_frac(delay_[i] + m);
    q[i] = damp_[i].step(r[i]) * gain_[i];
    sum += q[i];
  }
  const float mean = 0.25f * sum;
  for (std::size_t i = 0; i < kLines; ++i) lines_[i].push(h[i] * input_gain_ + q[i] - mean);
  const float out_l = 0.3535f * (r[0] - r[1] + r[2] - r[3] + r[4] - r[5] + r[6] - r[7]) +
                      0.5f * early_ * (h[0] + h[2] - h[5] - h[7]);
  const float out_r = 0.3535f * (r[0] + r[1] - r[2] - r[3] + r[4] + r[5] - r[6] - r[7]) +
                      0.5f * early_ * (h[1] + h[3] - h[4] - h[6]);
  return {out_l, out_r};
}

void Fdn::clear() {
  for (auto& step : steps_)
    for (auto& c : step) c.line.clear();
  for (auto& l : lines_) l.clear();
  for (auto& d : damp_) d.z = 0.0f;
}

}  // namespace dsp::effects::reverb
