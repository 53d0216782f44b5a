#include "dsp/effects/heat.h"

#include <algorithm>
#include <cmath>

#include "dsp/effects/clipper.h"

namespace dsp::effects::heat {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const std::vector<std::string> shapes = {"Soft", "Tube", "Tape", "Hard", "Fold", "Rectify", "Bitcrush"};
  return {
      param("lowFreq", "Low / mid split", 40.0f, 2000.0f, 200.0f, "Hz", "log", "Crossover"),
      param("highFreq", "Mid / high split", 400.0f, 16000.0f, 2500.0f, "Hz", "log", "Crossover"),
      param("lowDrive", "Low drive", 0.0f, 36.0f, 6.0f, "dB", "linear", "Low"),
      choice_param("lowShape", "Low shape", 1.0f, shapes, "Low"),
      param("lowLevel", "Low level", -24.0f, 12.0f, 0.0f, "dB", "linear", "Low"),
      param("midDrive", "Mid drive", 0.0f, 36.0f, 6.0f, "dB", "linear", "Mid"),
      choice_param("midShape", "Mid shape", 2.0f, shapes, "Mid"),
      param("midLevel", "Mid level", -24.0f, 12.0f, 0.0f, "dB", "linear", "Mid"),
      param("highDrive", "High drive", 0.0f, 36.0f, 3.0f, "dB", "linear", "High"),
      choice_param("highShape", "High shape", 0.0f, shapes, "High"),
      param("highLevel", "High level", -24.0f, 12.0f, 0.0f, "dB", "linear", "High"),
      choice_param("oversample", "Oversampling", 1.0f, {"Off", "2x", "4x"}, "Output"),
      param("mix", "Mix", 0.0f, 1.0f, 1.0f, "%", "linear", "Output"),
      param("output", "Output", -24.0f, 12.0f, 0.0f, "dB", "linear", "Output"),
  };
}

namespace {
constexpr std::size_t kOversample = 11;

int mode_of(float value) { return static_cast<int>(conventions::choice(value, 3)); }
}  // namespace

float shape(int s, float x, float levels) {
  using blocks::shared::rational_tanh;
  switch (s) {
    case 0: return x / std::sqrt(x * x + 1.0f);
    case 1: return (rational_tanh(x + 0.3f) - 0.29131263f) * 1.0927327f;
    case 2: return rational_tanh(x);
    case 3: return std::clamp(x, -1.0f, 1.0f);
    case 4: return std::sin(std::clamp(x, -10000.0f, 10000.0f));
    case 5: return std::fabs(rational_tanh(x));
    default: return std::round(levels * std::clamp(x, -1.0f, 1.0f)) / levels;
  }
}

Heat::Heat(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  const float c = conventions::smoothing_coef(0.015f, sample_rate_);
  for (auto& b : band_) b.drive.coef = b.gain.coef = c;
  mix_.coef = output_.coef = c;
  for (auto& ch : ch_) ch.dc.r = conventions::DcBlocker::coefficient(sample_rate_);
  update();
  snap();
}

void Heat::set_param(std::size_t index, float value) {
  bank_.set(index, value);
  if (index == kOversample) latency_ = clipper::mode_latency(mode_of(bank_.value[kOversample]));
}

void Heat::update() {
  const auto& v = bank_.value;
  mode_ = mode_of(v[kOversample]);
  latency_ = clipper::mode_latency(mode_);
  const double factor = mode_ == 0 ? 1.0 : (mode_ == 1 ? 2.0 : 4.0);
  for (auto& ch : ch_) {
    ch.split.set(v[0], v[1], factor * sample_rate_);
    ch.phase.set(v[0], v[1], sample_rate_);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    Band& b = band_[k];
    const float d = v[2 + 3 * k];
    const float l = v[4 + 3 * k];
    b.shape = static_cast<int>(conventions::choice(v[3 + 3 * k], 7));
    if (b.shape == 6) {
      b.drive.target = 1.0f;
      b.levels = std::max(std::exp2(15.0f - 0.3611111f * d), 2.0f);
      b.gain.target = conventions::db_to_gain(l, b.gain.target);
    } else {
      b.drive.target = conventions::db_to_gain(d, b.drive.target);
      b.gain.target = conventions::db_to_gain(l - 0.5f * d, b.gain.target);
    }
  }
  mix_.target = v[12];
  output_.target = conventions::db_to_gain(v[13], output_.target);
}

void Heat::snap() {
  for (auto& b : band_) {
    b.drive.snap();
    b.gain.snap();
  }
  mix_.snap();
  output_.snap();
}

float Heat::bands(Channel& c, float v, const std::array<float, 3>& drive, const std::array<float, 3>& gain) {
  const auto [lo, mid, hi] = c.split.split(v);
  const float x[3] = {static_cast<float>(lo), static_cast<float>(mid), static_cast<float>(hi)};
  float sum = 0.0f;
  for (std::size_t k = 0; k < 3; ++k) sum += shape(band_[k].shape, x[k] * drive[k], band_[k].levels) * gain[k];
  return sum;
}

void Heat::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  const std::size_t delay = clipper::mode_latency(mode_);
  for (std::size_t i = 0; i < left.size(); ++i) {
    std::array<float, 3> drive, gain;
    for (std::size_t k = 0; k < 3; ++k) {
      drive[k] = band_[k].drive.step();
      gain[k] = band_[k].gain.step();
    }
    const float m = mix_.step();
    const float o = output_.step();
    const float dry_gain = 1.0f - m;
    const float blend = std::min(20.0f * m, 1.0f);
    for (int k = 0; k < 2; ++k) {
      Channel& c = ch_[k];
      float& s = k == 0 ? left[i] : right[i];
      const float x = conventions::finite_or_zero(s);
      const auto f = [&](float u) { return bands(c, u, drive, gain); };
      const float wet = clipper::oversampled(c.os, mode_, x, f);
      c.dc.step(wet);
      const float w = c.dc.y1;
      c.dry.push(x);
      const float dry = delay != 0 ? c.dry.tap(delay) : x;
      if (m < 1.0f) {
        const auto a = static_cast<float>(c.phase.process(dry));
        s = m * o * w + dry_gain * (dry + blend * (a - dry));
      } else {
        c.phase.reset();
        s = o * w;
      }
    }
  }
}

void Heat::reset() {
  for (auto& c : ch_) {
    c.os.clear();
    c.split.reset();
    c.phase.reset();
    c.dry.clear();
    c.dc.clear();
  }
  snap_pending_ = true;
}

}  // namespace dsp::effects::heat
