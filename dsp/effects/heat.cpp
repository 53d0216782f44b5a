/*
 * Saturates the signal in three frequency bands and blends the result with a delayed,
 * phase-matched dry signal. set_param() stores values and moves only the reported latency;
 * update() turns the stored values into filter settings, shapes and smoother targets. render()
 * works in blocks of 32 frames: it steps the smoothers, then upsamples, splits, shapes, sums and
 * downsamples each channel, and finally removes DC and mixes. 2x mode has its own path that runs
 * both channels' splits in paired lanes, while the other modes go sample by sample through
 * bands(). Both paths share the filter memory in ch_.
 */
#include "dsp/effects/heat.h"

#include <algorithm>
#include <cmath>


#include "dsp/effects/clipper.h"

namespace dsp::effects::heat {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  // The position in this list is the number stored for a shape: shape() and shape_block() switch
  // on it, and update() tests for 6, so reordering the labels changes the sound of stored
  // settings.
  const std::vector<std::string> shapes = {"Soft", "Tube", "Tape", "Hard", "Fold", "Rectify", "Bitcrush"};
  // update() reads these by position: splits at 0 and 1, then drive, shape and level per band from
  // 2 + 3k, oversampling at 11, mix at 12, output at 13. The mid band (k = 1) thus sits at 5, 6
  // and 7.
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
    // Slope 1 at zero and a limit of 1 on either side; an input of 1 gives 0.707.
    case 0: return x / std::sqrt(x * x + 1.0f);
    // The 0.3 bias makes the curve lopsided, which adds even harmonics. Subtracting tanh(0.3)
    // keeps zero at zero, and the factor 1 / (1 - tanh(0.3)^2) restores a slope of 1 there. The
    // limits come out near 0.774 above and -1.411 below.
    case 1: return (rational_tanh(x + 0.3f) - 0.29131263f) * 1.0927327f;
    case 2: return rational_tanh(x);
    case 3: return std::clamp(x, -1.0f, 1.0f);
    // Past pi/2 the output turns back, so an input of 3 gives about 0.14. The clamp keeps an
    // infinite input from reaching sin, which would return NaN.
    case 4: return std::sin(std::clamp(x, -10000.0f, 10000.0f));
    case 5: return std::fabs(rational_tanh(x));
    // With levels = 2 an input of 0.3 becomes round(0.6) / 2 = 0.5. update() keeps levels at 2 or
    // more, so the division has no zero case.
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

// mode_ and the filters stay as they are until update() runs; render() therefore takes its dry
// delay from mode_, not from latency_.
void Heat::set_param(std::size_t index, float value) {
  bank_.set(index, value);
  if (index == kOversample) latency_ = clipper::mode_latency(mode_of(bank_.value[kOversample]));
}

// Answers for a value that has not been stored. Another index or a non-finite value gives the
// current latency.
std::size_t Heat::latency_at(std::size_t index, float value) const {
  return index == kOversample && std::isfinite(value) ? clipper::mode_latency(mode_of(value)) : latency_;
}

void Heat::update() {
  const auto& v = bank_.value;
  mode_ = mode_of(v[kOversample]);
  latency_ = clipper::mode_latency(mode_);
  const double factor = mode_ == 0 ? 1.0 : (mode_ == 1 ? 2.0 : 4.0);
  for (auto& ch : ch_) {
    // The split runs inside the oversampled section, so it is tuned for the raised rate, 96 kHz
    // for 2x at 48 kHz. The dry allpass runs after downsampling and needs the plain rate for the
    // same corner frequencies.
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
      // For the bitcrusher, drive sets the resolution instead of the input gain: 0 dB gives 2^15 =
      // 32768 levels and 36 dB gives 2^(15 - 13) = 4. Its level is therefore not compensated for
      // drive.
      b.levels = std::max(std::exp2(15.0f - 0.3611111f * d), 2.0f);
      b.gain.target = conventions::db_to_gain(l, b.gain.target);
    } else {
      b.drive.target = conventions::db_to_gain(d, b.drive.target);
      // With 12 dB of drive and a level of 0 dB the band's output gain is -6 dB, so quiet material
      // still gains 6 dB overall.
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

namespace {

// Both channels' band splits side by side, one channel per lane: the same
// sections, steps and order as crossover::Split3, in two-lane vectors.
using blocks::filters::V2;
using Section2 = blocks::filters::SvfPair;

// Constructed from the two channels' splits and written back with store(); between the two, the
// copies here hold the current filter memory. ap_factor comes from the left channel alone, which
// holds for both because update() gives them the same frequencies.
struct Split3x2 {
  Section2 ap, la, lb, lc, ua, ub, uc;
  double ap_factor;

  Split3x2(const blocks::crossover::Split3& l, const blocks::crossover::Split3& r)
      : ap(Section2::of(l.ap.svf, r.ap.svf)),
        la(Section2::of(l.lower.a, r.lower.a)),
        lb(Section2::of(l.lower.b, r.lower.b)),
        lc(Section2::of(l.lower.c, r.lower.c)),
        ua(Section2::of(l.upper.a, r.upper.a)),
        ub(Section2::of(l.upper.b, r.upper.b)),
        uc(Section2::of(l.upper.c, r.upper.c)),
        ap_factor(l.ap.factor) {}
  void store(blocks::crossover::Split3& l, blocks::crossover::Split3& r) const {
    ap.store(l.ap.svf, r.ap.svf);
    la.store(l.lower.a, r.lower.a);
    lb.store(l.lower.b, r.lower.b);
    lc.store(l.lower.c, r.lower.c);
    ua.store(l.upper.a, r.upper.a);
    ub.store(l.upper.b, r.upper.b);
    uc.store(l.upper.c, r.upper.c);
  }
  // Both outputs share the first section: its highpass is what remains of the input after k times
  // the bandpass and the lowpass are taken away. A second section on each side then completes the
  // fourth-order slopes, using three sections instead of four.
  static void lr4(Section2& a, Section2& b, Section2& c, V2 x, V2& low, V2& high) {
    V2 bp, lp;
    a.nodes(x, bp, lp);
    const V2 hp = x - a.k * bp - lp;
    low = b.step(lp);
    high = c.step(hp);
  }
  void split(V2 x, V2& low, V2& mid, V2& high) {
    V2 l1, h1;
    lr4(la, lb, lc, x, l1, h1);
    V2 bp, lp;
    ap.nodes(l1, bp, lp);
    // Only the high part goes through the upper crossover, which turns its phase. This allpass
    // gives the low band the same turn, so the three bands add up without a dip around the splits.
    low = l1 - 2.0 * ap_factor * bp;
    lr4(ua, ub, uc, h1, mid, high);
  }
};

}  // namespace

namespace {

// The rational tanh of blocks::shared, written without branches.
inline float tanh_lanes(float t) {
  // NaN fails t == t and becomes 0; it would slip through both clamps below, since each comparison
  // with NaN is false.
  t = t == t ? t : 0.0f;
  t = t < -5.0f ? -5.0f : t;
  t = t > 5.0f ? 5.0f : t;
  const float t2 = t * t;
  const float y = t * (135135.0f + t2 * (17325.0f + t2 * (378.0f + t2))) /
                  (135135.0f + t2 * (62370.0f + t2 * (3150.0f + 28.0f * t2)));
  // The ratio slightly overshoots at the ends: t = 5 gives 4100675 / 4100635, just above 1, so the
  // result needs its own clamp.
  const float lo = y < -1.0f ? -1.0f : y;
  return lo > 1.0f ? 1.0f : lo;
}

// x[i] = shape(s, x[i] * drive[i], levels) for n values.
void shape_block(int s, float levels, float* x, const float* drive, std::size_t n) {
  switch (s) {
    case 0:
      for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i] * drive[i];
        x[i] = v / std::sqrt(v * v + 1.0f);
      }
      break;
    case 1:
      for (std::size_t i = 0; i < n; ++i) x[i] = (tanh_lanes(x[i] * drive[i] + 0.3f) - 0.29131263f) * 1.0927327f;
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) x[i] = tanh_lanes(x[i] * drive[i]);
      break;
    // The remaining shapes go through shape() one value at a time, the only ones here that can
    // need levels.
    default:
      for (std::size_t i = 0; i < n; ++i) x[i] = shape(s, x[i] * drive[i], levels);
  }
}

}  // namespace

// Takes one sample at the oversampled rate and advances the channel's split, so calls for a
// channel must come in time order. Drive comes before the shape and gain after it, so gain changes
// loudness without changing the distortion.
float Heat::bands(Channel& c, float v, const std::array<float, 3>& drive, const std::array<float, 3>& gain) {
  const auto [lo, mid, hi] = c.split.split(v);
  const float x[3] = {static_cast<float>(lo), static_cast<float>(mid), static_cast<float>(hi)};
  float sum = 0.0f;
  for (std::size_t k = 0; k < 3; ++k) sum += shape(band_[k].shape, x[k] * drive[k], band_[k].levels) * gain[k];
  return sum;
}

void Heat::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  const std::size_t delay = clipper::mode_latency(mode_);
  constexpr std::size_t kBlock = 32;
  std::array<float, 3> drive[kBlock], gain[kBlock];
  float mix[kBlock], out_gain[kBlock], x[kBlock], wet[2][kBlock], p[2][kBlock], q[2][kBlock];
  for (std::size_t first = 0; first < left.size(); first += kBlock) {
    const std::size_t n = std::min(kBlock, left.size() - first);
    // The smoothers are shared by both channels, so they are stepped once per frame up front and
    // kept in arrays. Stepping them inside the channel loops would double their speed and give
    // left and right different gains.
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t k = 0; k < 3; ++k) {
        drive[t][k] = band_[k].drive.step();
        gain[t][k] = band_[k].gain.step();
      }
      mix[t] = mix_.step();
      out_gain[t] = output_.step();
    }
    for (int k = 0; k < 2; ++k) {
      Channel& c = ch_[k];
      float* s = (k == 0 ? left : right).data() + first;
      for (std::size_t t = 0; t < n; ++t) x[t] = conventions::finite_or_zero(s[t]);
      if (mode_ == 1) {
        // Writes two samples per input frame, the earlier in p and the later in q. Splitting waits
        // until both channels are upsampled.
        c.os.a.up_block(x, p[k], q[k], n);
        continue;
      } else {
        for (std::size_t t = 0; t < n; ++t) {
          // The oversampled steps within a frame share that frame's drive and gain.
          const auto f = [&](float u) { return bands(c, u, drive[t], gain[t]); };
          wet[k][t] = clipper::oversampled(c.os, mode_, x[t], f);
        }
      }
    }
    if (mode_ == 1) {
      // Both channels' band steps side by side, each pair in time order:
      // the band split has memory, and a pair taken the other way round
      // dulls the top.
      Split3x2 split(ch_[0].split, ch_[1].split);
      // band[j][k][2t + 0 or 1]: band j of channel k for pair t's first
      // and second sample.
      float band[3][2][2 * kBlock];
      float drv[3][2 * kBlock], lvl[3][2 * kBlock];
      for (std::size_t t = 0; t < n; ++t) {
        // Frame 3 fills slots 6 (from p) and 7 (from q).
        std::size_t e = 2 * t;
        for (float(*z)[kBlock] : {p, q}) {
          V2 lo, mid, hi;
          split.split(V2{z[0][t], z[1][t]}, lo, mid, hi);
          for (int k = 0; k < 2; ++k) {
            band[0][k][e] = static_cast<float>(lo[k]);
            band[1][k][e] = static_cast<float>(mid[k]);
            band[2][k][e] = static_cast<float>(hi[k]);
          }
          for (std::size_t j = 0; j < 3; ++j) {
            drv[j][e] = drive[t][j];
            lvl[j][e] = gain[t][j];
          }
          ++e;
        }
      }
      // The shapes have no memory: each band over the whole block at once.
      for (std::size_t j = 0; j < 3; ++j)
        for (int k = 0; k < 2; ++k) shape_block(band_[j].shape, band_[j].levels, band[j][k], drv[j], 2 * n);
      // Applies the band levels after shaping and puts the sums back where the samples came from:
      // slot 6 goes to p[k][3] and slot 7 to q[k][3].
      for (int k = 0; k < 2; ++k)
        for (std::size_t t = 0; t < n; ++t)
          for (std::size_t e = 0; e < 2; ++e) {
            const std::size_t i = 2 * t + e;
            float sum = 0.0f;
            for (std::size_t j = 0; j < 3; ++j) sum += band[j][k][i] * lvl[j][i];
            (e == 0 ? p : q)[k][t] = sum;
          }
      // The paired split is rebuilt for each block, so its memory has to return to the channels
      // first; otherwise each block would start from old state and click.
      split.store(ch_[0].split, ch_[1].split);
      for (int k = 0; k < 2; ++k) ch_[k].os.a.down_block(p[k], q[k], wet[k], n);
    }
    for (int k = 0; k < 2; ++k) {
      Channel& c = ch_[k];
      float* s = (k == 0 ? left : right).data() + first;
      // x was reused for the second channel in the first pass, so the input is read again. s still
      // holds it, because only wet has been written so far.
      for (std::size_t t = 0; t < n; ++t) x[t] = conventions::finite_or_zero(s[t]);
      for (std::size_t t = 0; t < n; ++t) {
        const float m = mix[t];
        const float o = out_gain[t];
        c.dc.step(wet[k][t]);
        const float w = c.dc.y1;
        // Pushed even when fully wet, so the delayed dry signal is ready as soon as mix drops
        // below 1.
        c.dry.push(x[t]);
        const float dry = delay != 0 ? c.dry.tap(delay) : x[t];
        if (m < 1.0f) {
          const float dry_gain = 1.0f - m;
          // The allpass matches the dry phase to the split's, which avoids cancellation in the
          // blend, but it would colour a purely dry signal. It fades in over the first 5% of mix:
          // m = 0.02 uses 0.4 of it, m = 0 leaves the delayed input unchanged.
          const float blend = std::min(20.0f * m, 1.0f);
          const auto a = static_cast<float>(c.phase.process(dry));
          s[t] = m * o * w + dry_gain * (dry + blend * (a - dry));
        } else {
          // The allpass does not run while fully wet; clearing it keeps old audio from sounding
          // when the dry part returns.
          c.phase.reset();
          s[t] = o * w;
        }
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
