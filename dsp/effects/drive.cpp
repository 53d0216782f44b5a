/*
 * Drives each channel through a waveshaper or a bit crusher at twice the sample rate, then
 * down-samples, filters, DC-blocks and scales it. update() picks the shape and the gain targets;
 * render() steps the smoothed gains once per frame, before the channel loop, so that left and
 * right share them. Each Channel keeps its own history from sample to sample until clear() empties
 * it.
 */
#include "dsp/effects/drive.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::drive {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Drive";
  ParamSpec bits = param("bits", "Bits (crush)", 1.0f, 16.0f, 12.0f, "", "linear", g);
  bits.step = 1.0f;
  ParamSpec down = param("downsample", "Downsample (crush)", 1.0f, 32.0f, 1.0f, "x", "linear", g);
  down.step = 1.0f;
  return {
      choice_param("mode", "Mode", 0.0f, {"Tape", "Tube", "Hard", "Fold", "Bitcrush"}, g),
      param("drive", "Drive", 0.0f, 48.0f, 6.0f, "dB", "linear", g),
      bits,
      down,
      param("tone", "Tone", 500.0f, 20000.0f, 12000.0f, "Hz", "log", g),
      param("output", "Output", -24.0f, 12.0f, 0.0f, "dB", "linear", g),
  };
}

namespace {
// This is tanh(0.25), taken off the biased curve so that an input of 0 gives 0.
constexpr double kTanhQuarter = 0.24491866240370913;
constexpr double kHalfPi = 1.5707963267948966;

// Computes ln(cosh(x)) without cosh, which overflows a double beyond about 710; the last constant
// is ln 2, so x = 0 gives 0.
double log_cosh(double x) {
  const double a = std::fabs(x);
  return a + std::log1p(std::exp(-2.0 * a)) - 0.6931471805599453;
}
}  // namespace

// From 3 up the sine folds: an input of 1 gives 1, and 2 comes back to 0.
double shape(int s, double x) {
  switch (s) {
    case 0: return std::tanh(x);
    case 1: return std::tanh(x + 0.25) - kTanhQuarter;
    case 2: return std::clamp(x, -1.0, 1.0);
    default: return std::sin(kHalfPi * x);
  }
}

// Each case integrates the same case of shape(), so the two must change together. Constant offsets
// cancel in adaa(), but the pieces of one case must join: the clipper gives 0.5 from both sides at
// |x| = 1.
double antiderivative(int s, double x) {
  switch (s) {
    case 0: return log_cosh(x);
    case 1: return log_cosh(x + 0.25) - kTanhQuarter * x;
    case 2: return std::fabs(x) <= 1.0 ? 0.5 * x * x : std::fabs(x) - 0.5;
    default: return -std::cos(kHalfPi * x) / kHalfPi;
  }
}

Drive::Drive(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  const float c = conventions::smoothing_coef(0.015f, sample_rate_);
  drive_.coef = comp_.coef = output_.coef = c;
  for (auto& ch : ch_) ch.dc.r = conventions::DcBlocker::coefficient(sample_rate_);
  update();
  snap();
}

void Drive::update() {
  const auto& v = bank_.value;
  shape_ = static_cast<int>(conventions::choice(v[0], 5));
  drive_.target = conventions::db_to_gain(v[1], drive_.target);
  // Takes back half the drive in dB: 12 dB of drive is followed by -6 dB.
  comp_.target = conventions::db_to_gain(-0.5f * v[1], comp_.target);
  output_.target = conventions::db_to_gain(v[5], output_.target);
  // 12 bits give 2^11 = 2048 levels per unit, so crush() rounds to steps of 1/2048.
  levels_ = std::max(std::exp2(std::clamp(v[2], 1.0f, 16.0f) - 1.0f), 1.0f);
  // crush() runs twice per input frame, hence the doubling: a downsample of 4 holds for 8 calls.
  hold_len_ = 2 * std::max(static_cast<std::int32_t>(std::round(v[3])), 1);
  const double tone = std::min(static_cast<double>(v[4]), 0.45 * sample_rate_);
  for (auto& ch : ch_)
    ch.tone.set(blocks::filters::SvfMode::LowPass, tone, 0.707, 0.0, sample_rate_);
}

// Returns the shape's mean between the previous sample and this one, which lowers aliasing. For
// the clipper going from 0 to 2, the integral rises from 0 to 1.5, so the output is 1.5 / 2 =
// 0.75.
float Drive::adaa(Channel& c, float xf) {
  const double x = xf;
  // After a mode change f1 still belongs to the old shape, and the difference would mix two
  // functions.
  if (c.f1_shape != shape_) {
    c.f1 = antiderivative(shape_, c.x1);
    c.f1_shape = shape_;
  }
  const double fx = antiderivative(shape_, x);
  // Nearly equal samples would divide rounding error by almost nothing, so the shape at their
  // midpoint is used instead.
  const double y = std::fabs(x - c.x1) >= 0.000001 ? (fx - c.f1) / (x - c.x1) : shape(shape_, 0.5 * (x + c.x1));
  c.x1 = x;
  c.f1 = fx;
  return static_cast<float>(y);
}

float Drive::crush(Channel& c, float x) {
  // A new hold length counts from the next capture; a hold already running finishes first.
  if (c.hold == 0) {
    c.held = std::round(levels_ * std::clamp(x, -1.0f, 1.0f)) / levels_;
    c.hold = hold_len_;
  }
  --c.hold;
  return c.held;
}

void Drive::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  // Block by block: the gains first, then each channel through the up-
  // sampler, the shaper, the down-sampler, the tone filter and the DC
  // blocker. The ADAA shaper differences each sample with the one before it
  // in time, so each pair goes through in time order: taken the other way
  // round, half its differences span a sample and a half and dull the top.
  // The crusher takes the pair's second sample (the input sample itself)
  // first, so with downsample 1 it holds a plain quantised input sample.
  constexpr std::size_t kBlock = 32;
  float g[kBlock], comp[kBlock], o[kBlock], x[kBlock], p[kBlock], q[kBlock], y[kBlock];
  for (std::size_t first = 0; first < left.size(); first += kBlock) {
    const std::size_t n = std::min(kBlock, left.size() - first);
    for (std::size_t t = 0; t < n; ++t) {
      g[t] = drive_.step();
      comp[t] = comp_.step();
      o[t] = output_.step();
    }
    for (int k = 0; k < 2; ++k) {
      Channel& c = ch_[k];
      float* s = (k == 0 ? left : right).data() + first;
      for (std::size_t t = 0; t < n; ++t) x[t] = g[t] * conventions::finite_or_zero(s[t]);
      c.os.a.up_block(x, p, q, n);
      if (shape_ == 4) {
        for (std::size_t t = 0; t < n; ++t) {
          q[t] = crush(c, q[t]);
          p[t] = crush(c, p[t]);
        }
      } else {
        for (std::size_t t = 0; t < n; ++t) {
          p[t] = adaa(c, p[t]);
          q[t] = adaa(c, q[t]);
        }
      }
      c.os.a.down_block(p, q, y, n);
      for (std::size_t t = 0; t < n; ++t) {
        const float v = static_cast<float>(c.tone.step(y[t]));
        s[t] = o[t] * comp[t] * c.dc.step(v);
      }
    }
  }
}

// An f1_shape of -1 matches no shape, so adaa() recomputes f1 at its next call, and a hold of 0
// makes crush() capture at once.
void Drive::clear() {
  for (auto& c : ch_) {
    c.os.clear();
    c.x1 = c.f1 = 0.0;
    c.f1_shape = -1;
    c.tone.reset();
    c.dc.clear();
    c.hold = 0;
    c.held = 0.0f;
  }
}

void Drive::reset() {
  clear();
  snap_pending_ = true;
}

}  // namespace dsp::effects::drive
