/*
 * Delays the input either as a cloud of short windowed grains or through a spectral blur, with
 * spectral_ choosing for a whole block. grain_frame starts grains from a countdown, sums the
 * active slots out of buf_ and writes the input plus saturated feedback back in. spectral_frame
 * collects input and hands out finished samples, calling spectral_block once per hop to transform,
 * smooth or hold the magnitudes and overlap-add the result. render mixes either one with the dry
 * signal, which spectral mode delays by kFrame so that the two line up.
 */
#include "dsp/effects/grain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp::effects::grain {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Grain";
  return {
      choice_param("mode", "Mode", 0.0f, {"Grain", "Spectral"}, g),
      param("delay", "Delay", 1.0f, 2000.0f, 120.0f, "ms", "log", g),
      param("size", "Grain size", 10.0f, 500.0f, 90.0f, "ms", "log", g),
      param("density", "Density", 1.0f, 100.0f, 20.0f, "Hz", "log", g),
      param("pitch", "Pitch", -24.0f, 24.0f, 0.0f, "st", "linear", g),
      param("spray", "Spray", 0.0f, 1.0f, 0.2f, "%", "linear", g),
      param("reverse", "Reverse chance", 0.0f, 1.0f, 0.0f, "%", "linear", g),
      param("feedback", "Feedback", 0.0f, 0.95f, 0.2f, "%", "linear", g),
      choice_param("freeze", "Freeze", 0.0f, {"Off", "On"}, g),
      param("blur", "Blur (spectral)", 0.0f, 1.0f, 0.5f, "%", "linear", "Spectral"),
      param("mix", "Mix", 0.0f, 1.0f, 0.5f, "%", "linear", "Output"),
  };
}

namespace {
using fft::Complex;

void set_target(conventions::Smoothed& s, float v) {
  if (std::isfinite(v)) s.target = v;
}

bool spectral_of(float mode) { return conventions::choice(mode, 2) == 1; }

// Six seconds cover the longest grain path: 2 s of delay, 0.5 s of spray, and a 0.5 s reversed
// grain at ratio 4, whose delay grows by 2.5 s.
std::size_t grain_buffer(float sr) { return static_cast<std::size_t>(6.0 * sr) + 8; }
}  // namespace

GrainFx::GrainFx(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      buf_{blocks::delay::DelayLine(grain_buffer(sample_rate_)), blocks::delay::DelayLine(grain_buffer(sample_rate_))},
      dry_{blocks::delay::DelayLine(4096), blocks::delay::DelayLine(4096)},
      forward_(kFrame, false),
      inverse_(kFrame, true),
      hann_(kFrame),
      spectrum_(kFrame),
      work_(kFrame) {
  for (std::size_t i = 0; i < 512; ++i)
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 512.0));
  // The extra point lets the interpolation in grain_frame read window_[i + 1] at i = 511.
  window_[512] = 0.0f;
  for (std::size_t n = 0; n < kFrame; ++n)
    hann_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFrame));
  for (auto& s : side_) {
    s.in.assign(kFrame, 0.0f);
    s.out.assign(kHop, 0.0f);
    s.acc.assign(kFrame + kHop, 0.0f);
    s.mag.assign(kBins, 0.0f);
    s.prev.assign(kBins, Complex(0.0f, 0.0f));
    s.phase.assign(kBins, Complex(1.0f, 0.0f));
    s.advance.assign(kBins, Complex(1.0f, 0.0f));
  }
  feedback_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  grain_gain_.coef = conventions::smoothing_coef(0.05f, sample_rate_);
  mix_.coef = conventions::smoothing_coef(0.015f, sample_rate_);
  update();
  snap();
}

void GrainFx::set_param(std::size_t index, float value) {
  bank_.set(index, value);
  // The mode is applied at once, since the latency depends on it; the other values wait for
  // update.
  if (index == 0) spectral_ = spectral_of(bank_.value[0]);
}

std::size_t GrainFx::latency_at(std::size_t index, float value) const {
  return index == 0 && std::isfinite(value) ? (spectral_of(value) ? kFrame : 0) : latency();
}

void GrainFx::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  bank_.dirty = false;
  snap();
}

void GrainFx::update() {
  const auto& v = bank_.value;
  spectral_ = spectral_of(v[0]);
  delay_s_ = v[1] * 0.001;
  size_s_ = v[2] * 0.001;
  density_ = v[3];
  spray_ = v[5];
  reverse_ = v[6];
  freeze_ = conventions::is_on(v[8]);
  ratio_ = std::exp2(static_cast<double>(v[4]) / 12.0);
  set_target(feedback_, v[7]);
  set_target(mix_, v[10]);
  // Expected number of overlapping grains, weighted by the window's mean of 0.5. At 100 Hz and 0.5
  // s it is 25: without spray the grains add in step and the gain is 1/25, at full spray they add
  // as noise and it is 1/5.
  const double overlap = std::max(density_ * size_s_ * 0.5, 1.0);
  set_target(grain_gain_, static_cast<float>(std::pow(overlap, -(1.0 - 0.5 * spray_))));
  const float t = 5.0f * v[9] * v[9];
  // Decay per hop of 512 samples for a time constant of t seconds; a blur of 0.5 gives 1.25 s.
  blur_ = t >= 1e-4f ? std::exp(-512.0f / (t * sample_rate_)) : 0.0f;
}

std::size_t GrainFx::active_grains() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.active; }));
}

std::pair<float, float> GrainFx::grain_frame(float xl, float xr) {
  const double sr = sample_rate_;
  if (countdown_ <= 0.0f) {
    Slot* slot = nullptr;
    for (auto& s : slots_)
      if (!s.active) {
        slot = &s;
        break;
      }
    if (slot) {
      const double size = std::max(sr * size_s_, 8.0);
      bool reversed = false;
      if (reverse_ > 0.0f) reversed = draw() < reverse_;
      const double u2 = draw();
      double d0 = (delay_s_ + 0.5 * spray_ * u2) * sr;
      // Change of the delay per output frame. Writing moves the head on by 1 unless frozen, and
      // the grain moves by ratio_ forwards or backwards: an octave up gives 1 - 2 = -1, the same
      // grain reversed gives 3.
      const double c = (reversed ? ratio_ : -ratio_) + (freeze_ ? 0.0 : 1.0);
      const auto limit = static_cast<double>(buf_[0].size() - 16);
      double end = d0 + size * c;
      // The whole path must stay inside the buffer, so the start shifts to fit the end. With d0 =
      // 480, 4800 frames and c = -1, the end is -4320; d0 becomes 4802 and the end 2. The end is
      // then recomputed for the upper limit.
      if (end < 2.0) d0 += 2.0 - end;
      end = d0 + size * c;
      const double hi = std::max(d0, end);
      if (hi > limit) d0 -= hi - limit;
      d0 = std::max(d0, 2.0);
      const float u3 = draw();
      const float p = std::clamp(spray_ * (2.0f * u3 - 1.0f), -1.0f, 1.0f);
      const float angle = std::isfinite(p) ? (p + 1.0f) * (std::numbers::pi_v<float> / 4.0f) : std::numbers::pi_v<float> / 4.0f;
      // Equal-power panning; the factor sqrt2 brings a centred grain to gain 1 on both sides.
      slot->gain_l = std::numbers::sqrt2_v<float> * std::cos(angle);
      slot->gain_r = std::numbers::sqrt2_v<float> * std::sin(angle);
      slot->step = static_cast<float>(512.0 / size);
      slot->pos = 0.0f;
      slot->delay = d0;
      slot->change = c;
      slot->active = true;
    }
    const float u4 = draw();
    // Adding keeps the fraction left over from the last interval. At 48 kHz and 20 Hz the interval
    // is 2400 frames, spread over 1200 to 3600 at full spray.
    countdown_ += static_cast<float>(sr / density_ * (1.0 + 0.5 * spray_ * (2.0 * u4 - 1.0)));
  }
  countdown_ -= 1.0f;

  float sum_l = 0.0f, sum_r = 0.0f;
  for (auto& s : slots_) {
    if (!s.active) continue;
    const float fi = std::floor(s.pos);
    const auto i = static_cast<std::size_t>(fi);
    const float w = i > 511 ? 0.0f : window_[i] + (s.pos - fi) * (window_[i + 1] - window_[i]);
    sum_l += buf_[0].read_f64(s.delay) * w * s.gain_l;
    sum_r += buf_[1].read_f64(s.delay) * w * s.gain_r;
    s.delay += s.change;
    s.pos += s.step;
    if (s.delay < 0.0 || s.pos >= 512.0f) s.active = false;
  }
  const float gain = grain_gain_.step();
  const float fb = feedback_.step();
  // A frozen buffer is not written, so its head stands still, as the change computed for new
  // grains assumes.
  if (!freeze_) {
    buf_[0].push(xl + fb * blocks::shared::rational_tanh(last_wet_[0]));
    buf_[1].push(xr + fb * blocks::shared::rational_tanh(last_wet_[1]));
  }
  last_wet_[0] = gain * sum_l;
  last_wet_[1] = gain * sum_r;
  return {last_wet_[0], last_wet_[1]};
}

std::pair<float, float> GrainFx::spectral_frame(float xl, float xr) {
  side_[0].in[write_] = xl;
  side_[1].in[write_] = xr;
  // Read before the call below, which overwrites out with the next hop. 1536 is the part of the
  // frame kept from earlier hops.
  const std::pair<float, float> wet{side_[0].out[write_ - 1536], side_[1].out[write_ - 1536]};
  if (++write_ == kFrame) {
    write_ = 1536;
    spectral_block();
  }
  return wet;
}

namespace {

// |z| as the library's hypotf forms it (the sum of squares in double, one
// rounding), without the call.
inline float magnitude(Complex z) {
  const double re = z.real(), im = z.imag();
  return static_cast<float>(std::sqrt(re * re + im * im));
}

// z / 2i, with the operations (and so the signs of zeros) of the library's
// complex division for a divisor of 0 + 2i.
inline Complex div_2i(Complex z) {
  const float a = z.real(), b = z.imag();
  return {(0.0f * (a / 2.0f) + b) / 2.0f, (0.0f * (b / 2.0f) - a) / 2.0f};
}

}  // namespace

void GrainFx::spectral_block() {
  // Two real channels share one complex transform, left as the real part and right as the
  // imaginary. The loop below separates them again through each bin and its mirror.
  for (std::size_t n = 0; n < kFrame; ++n) work_[n] = Complex(hann_[n] * side_[0].in[n], hann_[n] * side_[1].in[n]);
  forward_.transform(work_, spectrum_);
  const bool frozen = freeze_;
  const bool first_frozen = frozen && !was_frozen_;
  was_frozen_ = frozen;
  static constexpr Complex kTurn[4] = {{1.0f, 0.0f}, {0.0f, 1.0f}, {-1.0f, 0.0f}, {0.0f, -1.0f}};
  for (std::size_t k = 0; k < kBins; ++k) {
    const Complex z = spectrum_[k];
    const Complex zc = std::conj(spectrum_[(kFrame - k) % kFrame]);
    const Complex e = kTurn[k % 4];
    const Complex x[2] = {(z + zc) * 0.5f, div_2i(z - zc)};
    Complex y[2];
    for (int c = 0; c < 2; ++c) {
      Side& s = side_[c];
      const float m = magnitude(x[c]);
      if (first_frozen) {
        // The turn between the last two hops gives each bin's real rotation, which the frozen
        // sound then repeats every hop. A bin too quiet to measure uses its centre advance
        // instead.
        const Complex a = x[c] * std::conj(s.prev[k]);
        const float am = magnitude(a);
        s.advance[k] = am > 1e-20f ? a / am : e;
      }
      s.prev[k] = x[c];
      if (frozen) {
        const Complex p = s.phase[k] * s.advance[k];
        const float pm = magnitude(p);
        // Scaling back to length 1 keeps rounding from growing or shrinking the held tone.
        s.phase[k] = pm > 1e-6f ? p / pm : Complex(1.0f, 0.0f);
      } else {
        // A silent bin takes a fresh phase each hop: turned by its centre
        // advance alone, every bin would line up again once a frame and the
        // blurred tail would pile up into a click per frame.
        s.phase[k] = m > 1e-20f ? x[c] / m : wash_phase();
        float mag = m + blur_ * (s.mag[k] - m);
        s.mag[k] = mag < 1e-7f ? 0.0f : mag;
      }
      y[c] = s.mag[k] * s.phase[k];
    }
    work_[k] = y[0] + Complex(0.0f, 1.0f) * y[1];
    // Bins 0 and kFrame / 2 are their own mirrors and would be overwritten here.
    if (k != 0 && k != kFrame / 2) work_[kFrame - k] = std::conj(y[0]) + Complex(0.0f, 1.0f) * std::conj(y[1]);
  }
  inverse_.transform(work_, work_);
  for (std::size_t n = 0; n < kFrame; ++n) {
    // 3072 is 1.5 x 2048: four overlapping squared Hann windows sum to 1.5, and the forward and
    // inverse transforms together scale by the frame length.
    side_[0].acc[n] += hann_[n] * work_[n].real() / 3072.0f;
    side_[1].acc[n] += hann_[n] * work_[n].imag() / 3072.0f;
  }
  for (auto& s : side_) {
    for (std::size_t n = 0; n < kHop; ++n) {
      const float v = s.acc[n];
      s.out[n] = (v < 1e-20f && v > -1e-20f) ? 0.0f : v;
    }
    // The first hop has received all its overlapping frames and is finished; the rest moves down
    // to take the next block.
    std::copy(s.acc.begin() + kHop, s.acc.end(), s.acc.begin());
    std::fill(s.acc.end() - kHop, s.acc.end(), 0.0f);
    std::copy(s.in.begin() + kHop, s.in.end(), s.in.begin());
  }
}

void GrainFx::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  const bool spectral = spectral_;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float xl = conventions::finite_or_zero(left[i]);
    const float xr = conventions::finite_or_zero(right[i]);
    const float mix = mix_.step();
    const auto [wl, wr] = spectral ? spectral_frame(xl, xr) : grain_frame(xl, xr);
    dry_[0].push(xl);
    dry_[1].push(xr);
    float dl = xl, dr = xr;
    if (spectral) {
      // Until the line holds more than kFrame samples there is no dry signal that old, so silence
      // stands in.
      const bool full = dry_[0].filled() > kFrame;
      dl = full ? dry_[0].tap(kFrame) : 0.0f;
      dr = full ? dry_[1].tap(kFrame) : 0.0f;
    }
    if (mix == 0.0f) {
      left[i] = dl;
      right[i] = dr;
    } else {
      left[i] = mix * wl + (1.0f - mix) * dl;
      right[i] = mix * wr + (1.0f - mix) * dr;
    }
  }
}

void GrainFx::clear_spectral() {
  for (auto& s : side_) {
    std::fill(s.in.begin(), s.in.end(), 0.0f);
    std::fill(s.out.begin(), s.out.end(), 0.0f);
    std::fill(s.acc.begin(), s.acc.end(), 0.0f);
    std::fill(s.mag.begin(), s.mag.end(), 0.0f);
    std::fill(s.prev.begin(), s.prev.end(), Complex(0.0f, 0.0f));
    std::fill(s.phase.begin(), s.phase.end(), Complex(1.0f, 0.0f));
    std::fill(s.advance.begin(), s.advance.end(), Complex(1.0f, 0.0f));
  }
  write_ = 1536;
  was_frozen_ = false;
  // The wash has its own generator, so the number of silent bins does not disturb the grains'
  // random sequence.
  wash_rng_ = kSeed;
}

Complex GrainFx::wash_phase() {
  const float u = blocks::shared::xorshift_unit(wash_rng_ = blocks::shared::xorshift(wash_rng_));
  const float a = 2.0f * std::numbers::pi_v<float> * u;
  return {std::cos(a), std::sin(a)};
}

void GrainFx::reset() {
  for (int c = 0; c < 2; ++c) {
    buf_[c].clear();
    dry_[c].clear();
    last_wet_[c] = 0.0f;
  }
  for (auto& s : slots_) s = Slot{};
  countdown_ = 0.0f;
  clear_spectral();
  rng_ = kSeed;
  snap_pending_ = true;
}

}  // namespace dsp::effects::grain
