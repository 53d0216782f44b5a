/*
 * Runs a stereo signal through a low cut, five gain bands and a high cut in series, then an output
 * gain. update() sets the smoothers' targets from the parameters and raises redesign_; render()
 * works in blocks of up to 16 samples, moves the glides by a block, redesigns the filters that
 * need it, and then filters both channels as the two lanes of an SvfPair. Filter memory lives in
 * the Cut and Band members, is loaded into the pairs at the start of a block and stored back at
 * its end.
 */
#include "dsp/effects/eq.h"

#include <cmath>
#include <numbers>

namespace dsp::effects::eq {

namespace {

using blocks::filters::SvfMode;
using conventions::Smoothed;

constexpr std::size_t kSections[] = {1, 2, 4};
// Q for the sections of a cut, with the row picked by the slope. The zeros pad the short rows and
// must stay unread, as design_cut() divides by Q; its loop stops at kSections[slope].
constexpr double kButterworthQ[3][4] = {
    {0.7071067811865476, 0, 0, 0},
    {0.541196100146197, 1.3065629648763768, 0, 0},
    {0.5097955791041592, 0.6013448869350453, 0.8999762231364156, 2.5629154477415055},
};

// Exact equality works because advance() and land() set current to the target once it is near
// enough.
bool settled(const Smoothed& s) { return s.current == s.target; }

// m samples of one-pole glide at once, with the usual landing rule.
void advance(Smoothed& s, std::size_t m) {
  if (s.current == s.target) return;
  // One step leaves 1 - coef of the distance to the target, so m steps leave that to the power m:
  // with coef 0.01 and m = 16, 0.851 of it.
  float k = 1.0f;
  const float base = 1.0f - s.coef;
  for (std::size_t i = 0; i < m; ++i) k *= base;
  s.current = s.target + (s.current - s.target) * k;
  // Without the landing a glide could stall just short of its target, and its band would be
  // redesigned in every block from then on.
  if (std::fabs(s.target - s.current) <= (std::fabs(s.target) + 1.0f) * 0.00001f) s.current = s.target;
}

void land(Smoothed& s) {
  if (std::fabs(s.target - s.current) <= (std::fabs(s.target) + 1.0f) * 0.00001f) s.current = s.target;
}

void store_if_finite(float& to, float v) {
  if (std::isfinite(v)) to = v;
}

}  // namespace

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const std::vector<std::string> on_off = {"Off", "On"};
  const std::vector<std::string> slopes = {"12 dB/oct", "24 dB/oct", "48 dB/oct"};
  // The order here fixes the indices read in update(): low cut from 0, five bands of four from 3,
  // high cut from 23, output at 26.
  std::vector<ParamSpec> p = {
      choice_param("b1On", "On", 0.0f, on_off, "Low cut"),
      param("b1Freq", "Freq", 20.0f, 2000.0f, 30.0f, "Hz", "log", "Low cut"),
      choice_param("b1Slope", "Slope", 1.0f, slopes, "Low cut"),
  };
  const struct {
    const char* group;
    float fmin, fmax, fdef, qmax, qdef;
  } bands[] = {{"Low shelf", 20.0f, 2000.0f, 100.0f, 4.0f, 0.7f},  {"Peak 1", 20.0f, 20000.0f, 400.0f, 18.0f, 1.0f},
               {"Peak 2", 20.0f, 20000.0f, 1500.0f, 18.0f, 1.0f}, {"Peak 3", 20.0f, 20000.0f, 5000.0f, 18.0f, 1.0f},
               {"High shelf", 1000.0f, 20000.0f, 10000.0f, 4.0f, 0.7f}};
  for (int b = 0; b < 5; ++b) {
    const std::string n = "b" + std::to_string(b + 2);
    const auto& d = bands[b];
    p.push_back(choice_param(n + "On", "On", 1.0f, on_off, d.group));
    p.push_back(param(n + "Freq", "Freq", d.fmin, d.fmax, d.fdef, "Hz", "log", d.group));
    p.push_back(param(n + "Gain", "Gain", -18.0f, 18.0f, 0.0f, "dB", "linear", d.group));
    p.push_back(param(n + "Q", "Q", 0.1f, d.qmax, d.qdef, "", "log", d.group));
  }
  p.push_back(choice_param("b7On", "On", 0.0f, on_off, "High cut"));
  p.push_back(param("b7Freq", "Freq", 1000.0f, 20000.0f, 18000.0f, "Hz", "log", "High cut"));
  p.push_back(choice_param("b7Slope", "Slope", 1.0f, slopes, "High cut"));
  p.push_back(param("output", "Output", -24.0f, 24.0f, 0.0f, "dB", "linear", "Output"));
  return p;
}

Eq::Eq(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  const float c_band = conventions::smoothing_coef(0.025f, sample_rate_);
  const float c_mix = conventions::smoothing_coef(0.01f, sample_rate_);
  low_cut_.freq.coef = high_cut_.freq.coef = c_band;
  low_cut_.mix.coef = high_cut_.mix.coef = c_mix;
  high_cut_.high = true;
  const SvfMode modes[] = {SvfMode::LowShelf, SvfMode::Peak, SvfMode::Peak, SvfMode::Peak, SvfMode::HighShelf};
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    bands_[b].mode = modes[b];
    bands_[b].freq.coef = bands_[b].gain.coef = bands_[b].q.coef = c_band;
  }
  output_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  update(true);
  design_all();
}

void Eq::update(bool snap) {
  const auto& v = bank_.value;
  const auto cut = [&](Cut& c, std::size_t at) {
    // A frequency of 0 gives a log2 of minus infinity, which is refused, so the last good target
    // stays.
    store_if_finite(c.freq.target, std::log2(v[at + 1]));
    c.mix.target = conventions::is_on(v[at]) ? 1.0f : 0.0f;
    c.slope = conventions::choice(v[at + 2], 3);
  };
  cut(low_cut_, 0);
  cut(high_cut_, 23);
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    const std::size_t at = 3 + 4 * b;
    Band& band = bands_[b];
    // Switching a band off glides its gain to 0 dB, and render() drops the band once it gets
    // there.
    store_if_finite(band.gain.target, conventions::is_on(v[at]) ? v[at + 2] : 0.0f);
    store_if_finite(band.freq.target, std::log2(v[at + 1]));
    store_if_finite(band.q.target, std::log2(v[at + 3]));
  }
  output_.target = conventions::db_to_gain(v[26], output_.target);
  if (snap) {
    for (Cut* c : {&low_cut_, &high_cut_}) {
      c->freq.snap();
      c->mix.snap();
    }
    for (Band& b : bands_) {
      b.freq.snap();
      b.gain.snap();
      b.q.snap();
    }
    output_.snap();
  }
  // A change of slope moves no smoother, so the settled() tests in render() would miss it without
  // this flag.
  redesign_ = true;
}

void Eq::design_cut(Cut& cut) {
  const double sr = sample_rate_;
  double f = std::exp2(static_cast<double>(cut.freq.current));
  if (cut.high) f = std::min(f, 0.49 * sr);
  double w = f / sr;
  if (w < 1e-6) w = 1e-6;
  // tan() grows without bound as w nears 0.5, so w is kept below it.
  if (w > 0.499) w = 0.499;
  const double g = std::tan(std::numbers::pi * w);
  const std::size_t n = kSections[cut.slope];
  for (auto& channel : cut.sections) {
    for (std::size_t s = 0; s < n; ++s) {
      Svf& sec = channel[s];
      blocks::filters::tune(sec, g, 1.0 / kButterworthQ[cut.slope][s]);
      // A low cut is a high pass: the input minus k times the band output minus the low output. A
      // high cut takes the low output alone. k is read after the tuning above, so the order
      // matters.
      sec.m0 = cut.high ? 0.0 : 1.0;
      sec.m1 = cut.high ? 0.0 : -sec.k;
      sec.m2 = cut.high ? 1.0 : -1.0;
    }
  }
}

void Eq::design_band(Band& band) {
  const double sr = sample_rate_;
  const double f = std::min(std::exp2(static_cast<double>(band.freq.current)), 0.49 * sr);
  const double q = std::exp2(static_cast<double>(band.q.current));
  for (Svf& s : band.sections) s.set(band.mode, f, q, band.gain.current, sr);
}

// Designs from the smoothers' current values whether or not redesign_ is set; callers run
// update(true) first to start without a glide.
void Eq::design_all() {
  for (Cut* c : {&low_cut_, &high_cut_}) {
    land(c->freq);
    design_cut(*c);
  }
  for (Band& b : bands_) {
    land(b.freq);
    land(b.gain);
    land(b.q);
    design_band(b);
  }
}

void Eq::prepare(float sample_rate) {
  rebuild(sample_rate);
  update(true);
  design_all();
}

void Eq::reset() {
  for (Cut* c : {&low_cut_, &high_cut_})
    for (auto& channel : c->sections)
      for (Svf& s : channel) s.reset();
  for (Band& b : bands_)
    for (Svf& s : b.sections) s.reset();
  snap_pending_ = true;
}

void Eq::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  using blocks::filters::SvfPair;
  using blocks::filters::V2;
  const std::size_t n = left.size();
  for (std::size_t first = 0; first < n; first += 16) {
    // The glides move by the true block length, so a short tail keeps its timing: 40 frames run as
    // 16, 16 and 8.
    const std::size_t m = std::min<std::size_t>(16, n - first);
    for (Cut* c : {&low_cut_, &high_cut_}) {
      if (!settled(c->freq) || redesign_) {
        advance(c->freq, m);
        design_cut(*c);
      }
    }
    for (Band& b : bands_) {
      if (!settled(b.freq) || !settled(b.gain) || !settled(b.q) || redesign_) {
        advance(b.freq, m);
        advance(b.gain, m);
        advance(b.q, m);
        design_band(b);
      }
    }
    redesign_ = false;
    for (Band& b : bands_) {
      // Both values must be 0: a gain passing through 0 dB on its way elsewhere still needs its
      // filter. The reset lets the band return later with empty memory.
      b.bypassed = b.gain.current == 0.0f && b.gain.target == 0.0f;
      if (b.bypassed)
        for (Svf& s : b.sections) s.reset();
    }
    for (Cut* c : {&low_cut_, &high_cut_})
      if (c->mix.current == 0.0f && c->mix.target == 0.0f)
        for (auto& channel : c->sections)
          for (Svf& s : channel) s.reset();

    // Both channels run side by side: the two sections of a stage share
    // their coefficients, and each lane does what the section alone does.
    const std::size_t n_low = kSections[low_cut_.slope];
    const std::size_t n_high = kSections[high_cut_.slope];
    SvfPair low[4], high[4], band[5];
    Band* band_of[5];
    std::size_t n_band = 0;
    for (std::size_t s = 0; s < n_low; ++s) low[s] = SvfPair::of(low_cut_.sections[0][s], low_cut_.sections[1][s]);
    for (std::size_t s = 0; s < n_high; ++s)
      high[s] = SvfPair::of(high_cut_.sections[0][s], high_cut_.sections[1][s]);
    for (Band& b : bands_)
      if (!b.bypassed) {
        band_of[n_band] = &b;
        band[n_band++] = SvfPair::of(b.sections[0], b.sections[1]);
      }

    for (std::size_t i = first; i < first + m; ++i) {
      low_cut_.mix.step();
      high_cut_.mix.step();
      const float out = output_.step();
      // A NaN or infinity would stay in the filter memory and spoil later samples too.
      V2 x = {conventions::finite_or_zero(left[i]), conventions::finite_or_zero(right[i])};
      if (low_cut_.mix.current > 0.0f) {
        V2 y = x;
        for (std::size_t s = 0; s < n_low; ++s) y = low[s].step(y);
        // A mix of 0.25 gives three quarters input and one quarter filtered signal, so switching
        // the cut fades.
        x = x + (y - x) * static_cast<double>(low_cut_.mix.current);
      }
      for (std::size_t k = 0; k < n_band; ++k) x = band[k].step(x);
      if (high_cut_.mix.current > 0.0f) {
        V2 y = x;
        for (std::size_t s = 0; s < n_high; ++s) y = high[s].step(y);
        x = x + (y - x) * static_cast<double>(high_cut_.mix.current);
      }
      left[i] = static_cast<float>(x[0]) * out;
      right[i] = static_cast<float>(x[1]) * out;
    }

    // The pairs are local to the block; unless they are stored back, the next block would start
    // from old filter memory.
    for (std::size_t s = 0; s < n_low; ++s) low[s].store(low_cut_.sections[0][s], low_cut_.sections[1][s]);
    for (std::size_t s = 0; s < n_high; ++s) high[s].store(high_cut_.sections[0][s], high_cut_.sections[1][s]);
    for (std::size_t k = 0; k < n_band; ++k) band[k].store(band_of[k]->sections[0], band_of[k]->sections[1]);
  }
}

}  // namespace dsp::effects::eq
