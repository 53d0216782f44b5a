/*
 * Corrects the pitch of a voice by moving a read tap through a delay line faster or slower than
 * the input arrives. For each frame render() pushes left, right and mono, feeds the mono signal to
 * the detector, and glides the current shift towards the target that analysed() set after the
 * latest detection. The shift makes the taps drift. Once the active tap is more than half a period
 * from the nominal delay, splice() jumps it one period and starts a crossfade from the old
 * position. The taps, the fade position and the period estimate are shared between these methods.
 */
#include "dsp/effects/pitch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

namespace dsp::effects::pitch {

namespace {

struct ScaleSteps {
  std::array<std::uint8_t, 12> steps;
  std::size_t count;
};

// Indexed by the "scale" choice, so the rows must stay in the order of the options in
// param_specs(). Unused step slots are zero, and count keeps them out of the loop.
constexpr ScaleSteps kScales[] = {
    {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},  // Chromatic
    {{0, 2, 4, 5, 7, 9, 11}, 7},                   // Major
    {{0, 2, 3, 5, 7, 8, 10}, 7},                   // Minor
    {{0, 2, 3, 5, 7, 8, 11}, 7},                   // Harmonic minor
    {{0, 2, 4, 7, 9}, 5},                          // Major pentatonic
    {{0, 3, 5, 7, 10}, 5},                         // Minor pentatonic
    {{0, 2, 3, 5, 7, 9, 10}, 7},                   // Dorian
    {{0, 2, 4, 5, 7, 9, 10}, 7},                   // Mixolydian
    {{0, 3, 5, 6, 7, 10}, 6},                      // Blues
};

// C++'s % keeps the sign of the dividend, so negative notes need the second step: -1 gives -1 + 12
// = 11.
int pitch_class(int note) { return ((note % 12) + 12) % 12; }

}  // namespace

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  // The order here is the order of bank_.value that update() reads by index, from v[0] for the key
  // to v[5] for the mix.
  return {
      choice_param("root", "Key", 0.0f, {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}, "Scale"),
      choice_param("scale", "Scale", 0.0f,
                   {"Chromatic", "Major", "Minor", "Harmonic minor", "Major pentatonic", "Minor pentatonic", "Dorian",
                    "Mixolydian", "Blues"},
                   "Scale"),
      param("speed", "Retune speed", 0.0f, 500.0f, 40.0f, "ms", "linear", "Correction"),
      param("humanize", "Humanize", 0.0f, 1.0f, 0.2f, "%", "linear", "Correction"),
      param("amount", "Amount", 0.0f, 1.0f, 1.0f, "%", "linear", "Correction"),
      param("mix", "Mix", 0.0f, 1.0f, 1.0f, "%", "linear", "Output"),
  };
}

std::uint16_t scale_mask(std::size_t key, std::size_t scale) {
  const ScaleSteps& s = kScales[std::min<std::size_t>(scale, 8)];
  key = std::min<std::size_t>(key, 11);
  std::uint16_t mask = 0;
  // Steps wrap past the octave: D major (key 2) turns step 11 into 13 % 12 = 1, which is C#, and
  // the whole mask is 0xAD6.
  for (std::size_t i = 0; i < s.count; ++i) mask |= static_cast<std::uint16_t>(1u << ((key + s.steps[i]) % 12));
  return mask;
}

int snap_to_scale(std::uint16_t mask, double x) {
  const int b = static_cast<int>(std::round(x));
  int best = b;
  double best_dist = 0.0;
  bool found = false;
  // In C major x = 61.2 rounds to 61, which is not in the mask; 60 lies 1.2 away and 62 only 0.8,
  // so 62 wins.
  for (int c = b - 6; c <= b + 6; ++c) {
    if (!(mask & (1u << pitch_class(c)))) continue;
    const double d = std::fabs(x - c);
    if (!found || d < best_dist) {
      best = c;
      best_dist = d;
      found = true;
    }
  }
  return best;
}

Pitch::Pitch(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      nominal_(static_cast<std::size_t>(std::floor(0.9 * sample_rate_ / 60.0)) + 8),
      period_max_(static_cast<double>(sample_rate_) / 60.0),
      period_default_(static_cast<double>(sample_rate_) * 0.008),
      yin_(sample_rate_, 60.0f, 1000.0f) {
  // Room for the nominal delay plus two of the longest periods and a margin, rounded up to a power
  // of two. At 48 kHz that is 728 + 1600 + 264 = 2592, hence 4096.
  const std::size_t n =
      std::bit_ceil(nominal_ + 2 * static_cast<std::size_t>(std::floor(sample_rate_ / 60.0)) + 264);
  for (auto& l : lines_) l = blocks::delay::DelayLine(n);
  max_delay_ = n - 12;
  d1_ = d2_ = static_cast<double>(nominal_);
  period_ = period_default_;
  hop_sec_ = static_cast<float>(yin_.hop * yin_.decimation) / sample_rate_;
  note_coef_ = 1.0f - std::exp(-hop_sec_ / 0.015f);
  mix_.coef = conventions::smoothing_coef(0.020f, sample_rate_);
  update();
  snap();
}

float Pitch::glide_coef(float hold) const {
  // Time constant in milliseconds; humanize lengthens it while a note is held, for up to half a
  // second. Speed 40 and humanize 0.2 give 13.3 ms on a new note and 73.3 ms after 0.5 s. The
  // floor below avoids a division by zero at speed 0, where the coefficient becomes practically 1.
  const float t = speed_ / 3.0f + std::min(hold, 0.5f) * humanize_ * 0.6f * 1000.0f;
  return 1.0f - std::exp(-1.0f / std::max(sample_rate_ * t * 0.001f, 0.001f));
}

void Pitch::update() {
  const auto& v = bank_.value;
  mask_ = scale_mask(conventions::choice(v[0], 12), conventions::choice(v[1], 9));
  speed_ = v[2];
  humanize_ = v[3];
  amount_ = v[4];
  // A value that is not finite leaves the previous mix target standing.
  if (std::isfinite(v[5])) mix_.target = v[5];
  glide_ = glide_coef(hold_);
}

void Pitch::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  snap();
}

void Pitch::reset() {
  snap_pending_ = true;
  voiced_ = false;
  for (auto& l : lines_) l.clear();
  yin_.reset();
  yin_.frequency = 0.0f;
  // With voicing off and aperiodicity at 1, the next voiced analysis starts its smoothed note
  // afresh.
  yin_.aperiodicity = 1.0f;
  d1_ = d2_ = static_cast<double>(nominal_);
  xf_ = 1.0f;
  shift_ = 0.0f;
  target_shift_ = 0.0f;
}

// After each detector analysis: voicing, note choice with hysteresis, the
// target shift and the period estimate.
void Pitch::analysed() {
  const float f0 = yin_.frequency;
  // Written as a negation so that a NaN frequency also counts as unvoiced. The shift then glides
  // back to zero instead of stopping at once.
  if (!(f0 > 0.0f) || yin_.aperiodicity >= 0.25f) {
    voiced_ = false;
    target_shift_ = 0.0f;
    hold_ = 0.0f;
    glide_ = glide_coef(0.0f);
    return;
  }
  const double x = 12.0 * std::log2(static_cast<double>(f0) / 440.0) + 69.0;
  // A leap of more than 0.8 semitones is taken as a new note and adopted directly; smoothing
  // across it would pass through the notes between.
  if (!voiced_ || std::fabs(x - smoothed_note_) > 0.8) {
    smoothed_note_ = x;
    voiced_ = true;
  } else {
    smoothed_note_ += (x - smoothed_note_) * note_coef_;
  }
  const int t = snap_to_scale(mask_, smoothed_note_);
  // After 0.1 s on a note, a rival must be nearer by 0.1 semitone. Between 60 and 61 the change
  // then comes above 60.55 rather than 60.5, which stops flutter at the boundary.
  const double margin = hold_ >= 0.1f ? 0.1 : 0.0;
  const bool out_of_scale = !(mask_ & (1u << pitch_class(chosen_)));
  if (out_of_scale || (t != chosen_ && std::fabs(smoothed_note_ - t) + margin < std::fabs(smoothed_note_ - chosen_))) {
    chosen_ = t;
    hold_ = 0.0f;
  } else {
    hold_ += hop_sec_;
  }
  glide_ = glide_coef(hold_);
  // Measured from the raw note x, not the smoothed one, so the correction also follows fast pitch
  // movement. It is limited to 3 semitones either way.
  target_shift_ = static_cast<float>(std::clamp((chosen_ - x) * amount_, -3.0, 3.0));
  period_ = static_cast<double>(sample_rate_) / f0;
}

// Moves the active tap by one period to where the waveform lines up best,
// fading out the old one.
void Pitch::splice() {
  const double L = static_cast<double>(nominal_);
  const double P = voiced_ ? std::min(period_max_, period_) : period_default_;
  double c;
  // With L = 728 and P = 384, a tap below 536 jumps back by 384 samples and one above 920 jumps
  // forward; between them nothing happens.
  if (d1_ < L - P / 2.0)
    c = d1_ + P;
  else if (d1_ > L + P / 2.0)
    c = d1_ - P;
  else
    return;
  const long fd1 = static_cast<long>(std::floor(d1_));
  const long fc = static_cast<long>(std::floor(c));
  // The window is about half a period, and at most fd1 - 2 so that the taps read around d1_ stay
  // within samples already pushed.
  const long W = std::min({std::max(static_cast<long>(std::floor(P / 2.0)), 16L), std::max(fd1 - 2, 0L), 400L});
  const long R = std::clamp(static_cast<long>(std::floor(P / 8.0)), 2L, 48L);
  double next = c;
  if (fd1 - 2 > 7) {
    const auto& mono = lines_[2];
    const long N = static_cast<long>(mono.size());
    // Indexed by offset + 48, since R is at most 48: 2 * 48 + 1 = 97 entries.
    std::array<double, 97> corr{};
    std::array<bool, 97> valid{};
    long best = 0;
    bool any = false;
    for (long o = -R; o <= R; ++o) {
      const long at = fc + o;
      if (at >= N - 12 || at - W < 1) continue;
      double ab = 0.0, bb = 0.0;
      for (long k = 0; k < W; ++k) {
        const double a = mono.tap(static_cast<std::size_t>(fd1 - k));
        const double b = mono.tap(static_cast<std::size_t>(at - k));
        ab += a * b;
        bb += b * b;
      }
      // Only the candidate's energy is divided out, as the reference window is the same for each
      // offset.
      const double v = ab / std::sqrt(1e-12 + bb);
      corr[static_cast<std::size_t>(o + 48)] = v;
      valid[static_cast<std::size_t>(o + 48)] = true;
      if (!any || v > corr[static_cast<std::size_t>(best + 48)]) {
        best = o;
        any = true;
      }
    }
    double frac = 0.0;
    if (any && best > -R && best < R && valid[static_cast<std::size_t>(best + 47)] &&
        valid[static_cast<std::size_t>(best + 49)]) {
      const double lo = corr[static_cast<std::size_t>(best + 47)];
      const double mid = corr[static_cast<std::size_t>(best + 48)];
      const double hi = corr[static_cast<std::size_t>(best + 49)];
      // Vertex of the parabola through the peak and its neighbours. Values 0.8, 1.0 and 0.9 give
      // 0.5 * -0.1 / -0.3 = 0.17 of a sample towards the higher side.
      const double den = hi + lo - 2.0 * mid;
      if (den < 0.0) frac = std::clamp(0.5 * (lo - hi) / den, -0.5, 0.5);
    }
    next = d1_ + static_cast<double>(fc - fd1 + best) + frac;
  }
  d2_ = d1_;
  d1_ = std::clamp(next, 1.0, static_cast<double>(max_delay_));
  xf_ = 0.0f;
  // The fade lasts one period, at least 32 samples but no more than 12 ms.
  const double length = std::min(static_cast<double>(sample_rate_) * 0.012, std::max(P, 32.0));
  xf_step_ = static_cast<float>(1.0 / length);
}

void Pitch::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  const double L = static_cast<double>(nominal_);
  const double top = static_cast<double>(max_delay_);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float l = conventions::finite_or_zero(left[i]);
    const float r = conventions::finite_or_zero(right[i]);
    const float m = (l + r) * 0.5f;
    lines_[0].push(l);
    lines_[1].push(r);
    lines_[2].push(m);

    // Detection: the corrector drives the detector's filters, decimation and hop.
    const double y = yin_.lp2.step(yin_.lp1.step(m));
    if (++yin_.dec_counter >= yin_.decimation) {
      yin_.dec_counter = 0;
      yin_.write(static_cast<float>(y));
      if (++yin_.hop_counter >= yin_.hop) {
        yin_.hop_counter = 0;
        yin_.analyze();
        analysed();
      }
    }

    shift_ += (target_shift_ - shift_) * glide_;
    // The glide would otherwise linger near zero; an exact 0 lets the taps settle back to the
    // nominal delay below.
    if (std::fabs(shift_) < 1e-6f) shift_ = 0.0f;

    if (shift_ != 0.0f || xf_ < 1.0f) {
      // A positive shift shortens the delay: one semitone up moves the taps by -0.0595 samples a
      // frame. Both move alike, so the two sides of a fade have the same pitch.
      const double move = 1.0 - std::exp2(static_cast<double>(shift_) / 12.0);
      d1_ += move;
      d2_ += move;
    } else {
      // Unshifted, the tap creeps home at no more than 0.002 samples a frame, a limit it reaches
      // when over 20 samples away.
      const double step = std::clamp((L - d1_) * 0.0001, -0.002, 0.002);
      d1_ += step;
      d2_ += step;
    }
    // Never during a fade, because the old tap in d2_ would be overwritten while still audible.
    if (xf_ >= 1.0f) splice();
    d1_ = std::clamp(d1_, 1.0, top);
    d2_ = std::clamp(d2_, 1.0, top);

    const float w = xf_ < 1.0f ? 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * xf_) : 1.0f;
    const float mix = mix_.step();
    for (int ch = 0; ch < 2; ++ch) {
      const auto& line = lines_[ch];
      float wet = line.read_f64(d1_);
      if (xf_ < 1.0f) {
        const float old = line.read_f64(d2_);
        wet = old + w * (wet - old);
      }
      float out = wet;
      if (mix < 1.0f) {
        // The dry signal is delayed by the reported latency, so it lines up with the wet one
        // around the nominal delay.
        const float dry = line.tap(nominal_);
        out = dry + mix * (wet - dry);
      }
      (ch == 0 ? left[i] : right[i]) = out;
    }
    if (xf_ < 1.0f) xf_ = std::min(xf_ + xf_step_, 1.0f);
  }
}

}  // namespace dsp::effects::pitch
