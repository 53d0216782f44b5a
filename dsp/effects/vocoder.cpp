/*
 * Splits a mono voice and a carrier into matching bands and scales each carrier band by the
 * voice's envelope there. update() lays out the bands and sets the filters; render() picks the
 * sources, refreshes the band gains every 16 frames and glides between them, then sums the bands
 * and adds the voice's highs. Filter state lives in the Pair arrays between blocks and is worked
 * on in a local Banks copy during one, so it has to be stored back at the end.
 */
#include "dsp/effects/vocoder.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::vocoder {

// update() reads the values by position, not by id, so a new parameter goes at the end, whatever
// its group, or the indices there must follow.
std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  ParamSpec bands = param("bands", "Bands", 8.0f, 40.0f, 16.0f, "", "linear", "Vocoder");
  bands.step = 4.0f;
  ParamSpec note = param("carrierNote", "Internal pitch", 24.0f, 84.0f, 48.0f, "", "linear", "Routing");
  note.step = 1.0f;
  return {
      bands,
      choice_param("voice", "Voice (modulator)", 0.0f, {"Sidechain", "Input"}, "Routing"),
      choice_param("carrier", "Carrier", 0.0f,
                   {"Input", "Sidechain", "Internal saw", "Internal noise", "Internal saw + noise"}, "Routing"),
      note,
      param("lowFreq", "Lowest band", 50.0f, 500.0f, 100.0f, "Hz", "log", "Vocoder"),
      param("highFreq", "Highest band", 2000.0f, 16000.0f, 8000.0f, "Hz", "log", "Vocoder"),
      param("width", "Band width", 0.0f, 1.0f, 0.5f, "%", "linear", "Vocoder"),
      param("formant", "Formant shift", -12.0f, 12.0f, 0.0f, "st", "linear", "Vocoder"),
      param("flatten", "Carrier flatten", 0.0f, 1.0f, 0.7f, "%", "linear", "Vocoder"),
      param("sibilance", "Sibilance", 0.0f, 1.0f, 0.3f, "%", "linear", "Vocoder"),
      param("attack", "Attack", 0.5f, 100.0f, 4.0f, "ms", "log", "Envelope"),
      param("release", "Release", 5.0f, 500.0f, 60.0f, "ms", "log", "Envelope"),
      param("output", "Output", -24.0f, 24.0f, 0.0f, "dB", "linear", "Output"),
      param("unvoiced", "Unvoiced", 0.0f, 1.0f, 0.0f, "%", "linear", "Vocoder"),
      param("carrierNoise", "Noise (saw + noise)", 0.0f, 1.0f, 0.3f, "%", "linear", "Routing"),
      param("releaseTilt", "Release tilt", -1.0f, 1.0f, 0.0f, "", "linear", "Envelope"),
  };
}

namespace {
using blocks::filters::SvfMode;
// These follow the order of the carrier choices. render() also relies on both external sources
// standing below kSaw; its default case handles kSawNoise.
constexpr std::size_t kInput = 0, kSidechain = 1, kSaw = 2, kNoise = 3, kSawNoise = 4;
}  // namespace

Vocoder::Vocoder(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  c10_ = conventions::smoothing_coef(0.01f, sample_rate_);
  c300_ = conventions::smoothing_coef(0.3f, sample_rate_);
  noise_amount_.coef = conventions::smoothing_coef(0.005f, sample_rate_);
  sibilance_.coef = output_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  update();
  snap();
}

void Vocoder::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  bank_.dirty = false;
  snap();
}

void Vocoder::update() {
  const auto& v = bank_.value;
  const float sr = sample_rate_;
  const auto n = static_cast<std::size_t>(std::round(std::max(v[0], 0.0f)));
  // Rounds down to a multiple of 4 within 8 to 40: 18 gives 16. At least 8 bands also keeps the
  // divisions by bands_ - 1 below valid.
  bands_ = n < 8 ? 8 : std::min<std::size_t>(n & ~std::size_t{3}, kMaxBands);
  voice_is_sidechain_ = conventions::choice(v[1], 2) == 0;
  carrier_ = conventions::choice(v[2], 5);
  const double lo = v[4];
  // The top stays under 0.42 of the sample rate but at least an octave above the bottom, so the
  // ratio between bands is greater than 1.
  const double hi = std::max(std::min(static_cast<double>(v[5]), 0.42 * sr), 2.0 * lo);
  const double r = std::pow(hi / lo, 1.0 / static_cast<double>(bands_ - 1));
  // Bandwidth is 0.7 to 2 times the band spacing. For 16 bands from 100 to 8000 Hz, r is about
  // 1.339 or 0.42 octaves; width 0.5 makes that about 0.57 octaves, and q comes to about 2.52.
  const double octaves = std::log2(r) * (0.7 + 1.3 * static_cast<double>(v[6]));
  const double b = std::exp2(octaves);
  const double q = std::max(std::sqrt(b) / (b - 1.0), 0.025);
  const double shift = std::exp2(static_cast<double>(v[7]) / 12.0);
  for (std::size_t i = 0; i < bands_; ++i) {
    centre_[i] = lo * std::pow(r, static_cast<double>(i));
    for (auto* s : {&modulator_[i].a, &modulator_[i].b}) s->set(SvfMode::BandPass, centre_[i], q, 0.0, sr);
    // Formant shift moves only the carrier's filters: at +12 semitones the voice's 1000 Hz band
    // drives the carrier at 2000 Hz. Bands pushed past the limits gather there.
    const double fc = std::clamp(shift * centre_[i], 20.0, 0.45 * sr);
    for (auto* s : {&carrier_l_[i].a, &carrier_l_[i].b, &carrier_r_[i].a, &carrier_r_[i].b})
      s->set(SvfMode::BandPass, fc, q, 0.0, sr);
  }
  for (auto& s : sib_) s.set(SvfMode::HighPass, std::min(hi, 0.45 * sr), 0.707, 0.0, sr);
  attack_ = conventions::smoothing_coef_ms(v[10], sr);
  const float tilt = v[15];
  for (std::size_t i = 0; i < bands_; ++i) {
    float ms = v[11];
    if (tilt != 0.0f) {
      const float t = static_cast<float>(std::min(i, bands_ - 1)) / static_cast<float>(bands_ - 1);
      // Tilt turns around the middle of the bands: at 1, a 60 ms release becomes 240 ms in the
      // lowest band and 15 ms in the highest.
      ms = v[11] * std::exp2(-2.0f * tilt * (2.0f * t - 1.0f));
    }
    release_[i] = conventions::smoothing_coef_ms(ms, sr);
  }
  unvoiced_ = v[13];
  noise_ = v[14];
  flatten_ = v[8];
  detector_.set(SvfMode::HighPass, std::min(0.4 * sr, 3000.0), 0.707, 0.0, sr);
  if (std::isfinite(v[9])) sibilance_.target = v[9];
  const float g = 2.0f * conventions::db_to_gain(v[12]);
  if (std::isfinite(g)) output_.target = g;
  const double f0 = 440.0 * std::exp2((static_cast<double>(v[3]) - 69.0) / 12.0);
  // Two saws about 6 cents below and above the note, in cycles per sample, so that they beat
  // slowly. Note 48 is about 130.8 Hz.
  increment_[0] = f0 * 0.9965402628278678 / sr;
  increment_[1] = f0 * 1.0034717485095028 / sr;
}

namespace {

// One section's step, as filters::Svf::step does it.
inline double svf_step(double x, double a1, double a2, double a3, double m0, double m1, double m2, double& ic1,
                       double& ic2) {
  const double s = x - ic2;
  const double bp = a1 * ic1 + a2 * s;
  const double lp = ic2 + a2 * ic1 + a3 * s;
  const double n1 = 2.0 * bp - ic1;
  const double n2 = 2.0 * lp - ic2;
  // Tiny states become exact zeros, so a decaying filter does not linger in ever smaller numbers.
  ic1 = (n1 < 1e-30 && n1 > -1e-30) ? 0.0 : n1;
  ic2 = (n2 < 1e-30 && n2 > -1e-30) ? 0.0 : n2;
  return m0 * x + m1 * bp + m2 * lp;
}

}  // namespace

void Vocoder::Bank::load(const std::array<Pair, kMaxBands>& pairs, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    for (int j = 0; j < 2; ++j) {
      const blocks::filters::Svf& f = j == 0 ? pairs[k].a : pairs[k].b;
      a1[j][k] = f.a1;
      a2[j][k] = f.a2;
      a3[j][k] = f.a3;
      m0[j][k] = f.m0;
      m1[j][k] = f.m1;
      m2[j][k] = f.m2;
      ic1[j][k] = f.ic1;
      ic2[j][k] = f.ic2;
    }
}

// Only the two state values go back, because run() changes nothing else that the pairs hold.
void Vocoder::Bank::store(std::array<Pair, kMaxBands>& pairs, std::size_t n) const {
  for (std::size_t k = 0; k < n; ++k) {
    pairs[k].a.ic1 = ic1[0][k];
    pairs[k].a.ic2 = ic2[0][k];
    pairs[k].b.ic1 = ic1[1][k];
    pairs[k].b.ic2 = ic2[1][k];
  }
}

void Vocoder::Bank::run(double x, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double y = svf_step(x, a1[0][k], a2[0][k], a3[0][k], m0[0][k], m1[0][k], m2[0][k], ic1[0][k], ic2[0][k]);
    out[k] = svf_step(y, a1[1][k], a2[1][k], a3[1][k], m0[1][k], m1[1][k], m2[1][k], ic1[1][k], ic2[1][k]);
  }
}

// Without stereo the right bank stays uninitialised: it must not be run, and store() needs the
// same n and flag as this call.
void Vocoder::Banks::load(const Vocoder& v, std::size_t n, bool stereo) {
  mod.load(v.modulator_, n);
  left.load(v.carrier_l_, n);
  if (stereo) right.load(v.carrier_r_, n);
}

void Vocoder::Banks::store(Vocoder& v, std::size_t n, bool stereo) const {
  mod.store(v.modulator_, n);
  left.store(v.carrier_l_, n);
  if (stereo) right.store(v.carrier_r_, n);
}

// A ramp from -1 to 1 with its jump rounded off over d on either side. At p = 0 the ramp is -1 and
// blep is -1; as p nears 1 both approach 1, so the two sides meet at 0. The value belongs to the
// phase before it advances.
float Vocoder::saw(std::size_t i, double d) {
  const double p = phase_[i];
  double blep = 0.0;
  if (p < d) {
    const double t = p / d;
    blep = 2.0 * t - t * t - 1.0;
  } else if (p > 1.0 - d) {
    const double t = (p - 1.0) / d;
    blep = t * t + 2.0 * t + 1.0;
  }
  phase_[i] += increment_[i];
  if (phase_[i] >= 1.0) phase_[i] -= 1.0;
  return static_cast<float>((2.0 * p - 1.0) - blep);
}

void Vocoder::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn* sidechain) {
  std::size_t mode = carrier_;
  bool voice_from_sidechain = false;
  if (sidechain) {
    voice_from_sidechain = voice_is_sidechain_;
  } else if (mode == kSidechain || voice_is_sidechain_) {
    // With no sidechain the input takes over as the voice, and an external carrier gives way to
    // the saw. Otherwise the default settings would have the input shape itself.
    mode = std::max(mode, kSaw);
  }
  // The lower limit keeps saw() from dividing by zero, the upper keeps its two rounded zones from
  // overlapping.
  const double width[2] = {std::clamp(increment_[0], 1e-9, 0.5), std::clamp(increment_[1], 1e-9, 0.5)};
  const bool stereo_carrier = mode == kInput || mode == kSidechain;
  const std::size_t n_bands = bands_;
  // The three filter banks band by band side by side, loaded on first use
  // and stored back after the block.
  Banks banks;
  bool banks_loaded = false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float in_l = conventions::finite_or_zero(left[i]);
    const float in_r = conventions::finite_or_zero(right[i]);
    const float sc_l = sidechain ? conventions::finite_or_zero(sidechain->left[i]) : 0.0f;
    const float sc_r = sidechain ? conventions::finite_or_zero(sidechain->right[i]) : 0.0f;
    const double m = voice_from_sidechain ? 0.5 * (static_cast<double>(sc_l) + sc_r)
                                          : 0.5 * (static_cast<double>(in_l) + in_r);
    float cl = 0.0f, cr = 0.0f;
    switch (mode) {
      case kInput: cl = in_l; cr = in_r; break;
      case kSidechain: cl = sc_l; cr = sc_r; break;
      case kSaw: cl = cr = 0.35f * (saw(0, width[0]) + saw(1, width[1])); break;
      case kNoise: cl = cr = 0.5f * (2.0f * draw() - 1.0f); break;
      default: {
        const float s = 0.35f * (saw(0, width[0]) + saw(1, width[1]));
        cl = cr = (1.0f - noise_) * s + noise_ * 0.5f * (2.0f * draw() - 1.0f);
      }
    }
    if (unvoiced_ > 0.0f) {
      const double h = detector_.step(m);
      env_high_ += (static_cast<float>(std::fabs(h)) - env_high_) * c10_;
      if (env_high_ < 1e-20f) env_high_ = 0.0f;
      env_full_ += (static_cast<float>(std::fabs(m)) - env_full_) * c10_;
      if (env_full_ < 1e-20f) env_full_ = 0.0f;
      // The share of the voice above the detector's cutoff decides: 0.35 or less gives 0, 0.6
      // gives 0.75, and about 0.68 or more gives 1. Near silence counts as voiced, since the ratio
      // means nothing there.
      const float v = env_full_ > 1e-6f ? std::clamp((env_high_ / env_full_ - 0.35f) * 3.0f, 0.0f, 1.0f) : 0.0f;
      const float target = unvoiced_ * v;
      if (std::isfinite(target)) noise_amount_.target = target;
      const float s = noise_amount_.step();
      if (s > 0.0f) {
        // Both channels get the same noise, so an internal carrier stays equal left and right and
        // one bank can serve both.
        const float u = 0.5f * (2.0f * draw() - 1.0f);
        cl = (1.0f - s) * cl + s * u;
        cr = (1.0f - s) * cr + s * u;
      }
    }
    // The counter carries over between blocks, so the refresh keeps its 16-frame pace whatever the
    // block size.
    if (counter_ == 0) {
      float mean = 0.0f;
      for (std::size_t k = 0; k < n_bands; ++k) mean += level_[k];
      mean /= static_cast<float>(n_bands);
      for (std::size_t k = 0; k < n_bands; ++k) {
        gain_prev_[k] = gain_new_[k];
        float g = 0.0f;
        if (mean >= 1e-7f && envelope_[k] > 0.0f) {
          // Flatten moves the divisor from the carrier's mean level to the band's own. With
          // envelope 0.1, mean 0.1 and level 0.2, the gain is 1 at flatten 0 and 0.5 at flatten 1.
          // The floor at 1 % of the mean and the cap keep an almost empty band from being blown
          // up.
          if (flatten_ <= 0.0f)
            g = envelope_[k] / mean;
          else
            g = envelope_[k] * std::pow(mean, flatten_ - 1.0f) / std::pow(std::max(level_[k], 0.01f * mean), flatten_);
          g = std::min(g, 10000.0f);
        }
        gain_new_[k] = g;
      }
      counter_ = 16;
    }
    // Runs from 0 to 15/16. The next refresh copies the new gain to the old one and starts at 0
    // again, so the glide has no step but trails by one period.
    const float h = 1.0f - static_cast<float>(counter_) / 16.0f;
    --counter_;
    if (!banks_loaded) {
      banks.load(*this, n_bands, stereo_carrier);
      banks_loaded = true;
    }
    banks.mod.run(m, n_bands);
    banks.left.run(cl, n_bands);
    if (stereo_carrier) banks.right.run(cr, n_bands);
    const double* right_out = stereo_carrier ? banks.right.out : banks.left.out;
    float bl[kMaxBands], br[kMaxBands], g[kMaxBands];
    for (std::size_t k = 0; k < n_bands; ++k) {
      const auto band = static_cast<float>(std::fabs(banks.mod.out[k]));
      float env = envelope_[k];
      env += (band - env) * (band > env ? attack_ : release_[k]);
      envelope_[k] = env < 1e-9f ? 0.0f : env;
      bl[k] = static_cast<float>(banks.left.out[k]);
      br[k] = static_cast<float>(right_out[k]);
      const float lv = 0.5f * (std::fabs(bl[k]) + std::fabs(br[k]));
      float level = level_[k];
      // The carrier level rises at once and falls over 300 ms. It is taken from both channels
      // together, so a band gets one gain and keeps its stereo balance.
      level = lv > level ? lv : level + (lv - level) * c300_;
      level_[k] = level < 1e-9f ? 0.0f : level;
      g[k] = gain_prev_[k] + (gain_new_[k] - gain_prev_[k]) * h;
    }
    float sum_l = 0.0f, sum_r = 0.0f;
    for (std::size_t k = 0; k < n_bands; ++k) {
      sum_l += g[k] * bl[k];
      sum_r += g[k] * br[k];
    }
    // The voice's highs bypass the bands and their gains, so they are heard even when the carrier
    // has nothing up there.
    const float sib = sibilance_.step();
    const float out = output_.step();
    left[i] = (sum_l + sib * static_cast<float>(sib_[0].step(m))) * out;
    right[i] = (sum_r + sib * static_cast<float>(sib_[1].step(m))) * out;
  }
  if (banks_loaded) banks.store(*this, n_bands, stereo_carrier);
}

void Vocoder::rest(std::size_t frames) {
  // The bands' envelopes and the unvoiced detector release through the
  // silent voice; the carrier's own level is left where it stands.
  const std::size_t left = feed_silence(frames, static_cast<std::size_t>(sample_rate_ * 0.05f));
  if (left == 0) return;
  // The floors match those in render(), so a long rest ends in the same exact zeros.
  for (std::size_t k = 0; k < kMaxBands; ++k) envelope_[k] = conventions::released(envelope_[k], release_[k], left, 1e-9f);
  env_high_ = conventions::released(env_high_, c10_, left, 1e-20f);
  env_full_ = conventions::released(env_full_, c10_, left, 1e-20f);
}

// Clears filters, envelopes and gains but leaves the saw phases and the noise generator running
// on. Counter 0 forces a gain refresh on the next frame. The noise amount is zeroed by hand
// because snap() does not cover it.
void Vocoder::reset() {
  for (std::size_t k = 0; k < kMaxBands; ++k) {
    modulator_[k].reset();
    carrier_l_[k].reset();
    carrier_r_[k].reset();
  }
  for (auto& s : sib_) s.reset();
  detector_.reset();
  envelope_.fill(0.0f);
  level_.fill(0.0f);
  gain_prev_.fill(0.0f);
  gain_new_.fill(0.0f);
  env_high_ = env_full_ = 0.0f;
  noise_amount_.current = noise_amount_.target = 0.0f;
  counter_ = 0;
  snap_pending_ = true;
}

}  // namespace dsp::effects::vocoder
