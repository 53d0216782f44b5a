/*
 * Runs input through a pre-delay and a low cut into one of two networks, then applies the switch
 * fade and the stereo width. Modes 0 and 1 use the feedback delay network and mode 2 uses the
 * plate, a figure of eight whose two halves feed each other. update() turns parameters into
 * targets and configure() passes them to the active network. A mode change only marks a switch as
 * pending; render() fades down before apply_switch() clears both networks and configures the new
 * one. Size glides, and the network is configured again as it moves.
 */
#include "dsp/effects/reverb.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace dsp::effects::reverb {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Reverb";
  // This order fixes the indices of bank_.value used below, v[0] for the mode to v[7] for the
  // width.
  return {
      choice_param("mode", "Mode", 1.0f, {"Room", "Hall", "Plate"}, g),
      param("size", "Size", 0.0f, 1.0f, 0.6f, "%", "linear", g),
      param("decay", "Decay", 0.1f, 20.0f, 2.2f, "s", "log", g),
      param("predelay", "Pre-delay", 0.1f, 250.0f, 12.0f, "ms", "log", g),
      param("damping", "Damping", 1000.0f, 20000.0f, 7000.0f, "Hz", "log", g),
      param("lowCut", "Low cut", 20.0f, 1000.0f, 120.0f, "Hz", "log", g),
      param("diffusion", "Diffusion", 0.0f, 1.0f, 0.75f, "%", "linear", g),
      param("width", "Width", 0.0f, 1.0f, 1.0f, "%", "linear", g),
  };
}

namespace {

// Truncates the length and adds spare samples for taps that read past it.
std::size_t cap(double samples, std::size_t extra) { return static_cast<std::size_t>(samples) + extra; }
}  // namespace

Plate::Plate(float sr)
    : k_(sr / 29761.0f),
      mod_l_(cap(712 * 1.45 * (sr / 29761.0), 76), -0.7f),
      mod_r_(cap(948 * 1.45 * (sr / 29761.0), 76), -0.7f),
      rate_(0.9f / sr),
      depth_(16.0f * sr / 29761.0f) {
  const double k = sr / 29761.0;
  const double in_lengths[4] = {142, 107, 379, 277};
  for (std::size_t i = 0; i < 4; ++i) {
    // The tank lines below are sized for 1.45, the factor configure() reaches at size 1. These
    // input diffusers do not scale with size, so they need only the rate ratio.
    in_ap_[i] = blocks::delay::DelayLine(cap(in_lengths[i] * k, 16));
    in_len_[i] = std::max<std::size_t>(static_cast<std::size_t>(in_lengths[i] * k_), 1);
  }
  a_ = blocks::delay::DelayLine(cap(4453 * 1.45 * k, 72));
  c_ = blocks::delay::DelayLine(cap(3720 * 1.45 * k, 72));
  d_ = blocks::delay::DelayLine(cap(4217 * 1.45 * k, 72));
  f_ = blocks::delay::DelayLine(cap(3163 * 1.45 * k, 72));
  b_ = blocks::delay::DelayLine(cap(1800 * 1.45 * k, 76));
  e_ = blocks::delay::DelayLine(cap(2656 * 1.45 * k, 76));
  bandwidth_.c = OnePole::coefficient(std::min(0.45 * sr, 14000.0), sr);
}

void Plate::configure(float size, float diffusion, float sr, float fd, float t, bool glide) {
  gliding_ = glide;
  // The size factor runs from 0.45 to 1.45, so the reference lengths apply unscaled at size 0.55.
  s_ = k_ * (size + 0.45f);
  da_ = static_cast<std::size_t>(4453.0f * s_);
  dc_ = static_cast<std::size_t>(3720.0f * s_);
  dd_ = static_cast<std::size_t>(4217.0f * s_);
  df_ = static_cast<std::size_t>(3163.0f * s_);
  // Gain that loses 60 dB over t samples: a segment of length t gives 10^-3. Each of the four
  // gains covers its own delay line plus the allpass before it.
  const auto seg = [t](float len) { return std::pow(10.0f, -3.0f * len / t); };
  g1_ = seg(672.0f * s_ + static_cast<float>(da_));
  g2_ = seg(1800.0f * s_ + static_cast<float>(dc_));
  g3_ = seg(908.0f * s_ + static_cast<float>(dd_));
  g4_ = seg(2656.0f * s_ + static_cast<float>(df_));
  decay_diffusion_ = std::clamp(g2_ + 0.15f, 0.25f, 0.5f);
  // The default diffusion 0.75 gives q = 1 and coefficients 0.75 and 0.625. At 1.0, q stops at 1.2
  // and the first coefficient at 0.85, well below 1, where the allpass would cease to be stable.
  const float q = std::clamp(diffusion / 0.75f, 0.0f, 1.2f);
  in_g1_ = std::min(0.75f * q, 0.85f);
  in_g2_ = std::min(0.625f * q, 0.85f);
  damp_l_.c = damp_r_.c = OnePole::coefficient(fd, sr);
  bandwidth_.c = OnePole::coefficient(std::min(0.45 * sr, 14000.0), sr);
  // Longer decays build up more energy in the tank, so the output is turned down as the loop gain
  // approaches 1; the floor keeps the factor at 0.12 or above.
  const float g = seg(static_cast<float>(da_ + dd_));
  gain_ = 1.2f * std::pow(std::max(1.0f - g * g, 0.0001f), 0.25f);
}

float Plate::allpass(blocks::delay::DelayLine& line, std::size_t d, float g, float x) {
  // Read before the push, so tap d - 1 is d samples old. The length must be at least 1, because d
  // - 1 is unsigned and would wrap.
  const float f = line.tap(d - 1);
  float w = x + g * f;
  // Decaying tails would otherwise sink into denormal numbers, which can be very slow to compute
  // with.
  if (w < 1e-20f && w > -1e-20f) w = 0.0f;
  line.push(w);
  return f - g * w;
}

namespace {

// Line `line` read `back` samples back, between two samples.
inline float tap_between(const blocks::delay::DelayLine& line, float back) {
  const auto i = static_cast<std::size_t>(back);
  const float a = line.tap(i);
  return a + (back - static_cast<float>(i)) * (line.tap(i + 1) - a);
}

}  // namespace

float Plate::allpass_between(blocks::delay::DelayLine& line, float d, float g, float x) {
  // Same read as in allpass(), with the position held at zero or above for the fractional length.
  const float f = tap_between(line, std::max(d - 1.0f, 0.0f));
  float w = x + g * f;
  if (w < 1e-20f && w > -1e-20f) w = 0.0f;
  line.push(w);
  return f - g * w;
}

Plate::Input Plate::input(float hp_l, float hp_r) {
  float u = bandwidth_.step(0.5f * (hp_l + hp_r));
  u = allpass(in_ap_[0], in_len_[0], in_g1_, u);
  u = allpass(in_ap_[1], in_len_[1], in_g1_, u);
  u = allpass(in_ap_[2], in_len_[2], in_g2_, u);
  u = allpass(in_ap_[3], in_len_[3], in_g2_, u);
  // The phase counts in cycles, 0.9 of them a second. The step is far below 1, so one subtraction
  // is enough to wrap it.
  phase_ += static_cast<double>(rate_);
  if (phase_ >= 1.0) phase_ -= 1.0;
  const auto p = static_cast<float>(phase_);
  return {u, std::sin(kTwoPi * p), std::cos(kTwoPi * p)};
}

std::pair<float, float> Plate::tick(float hp_l, float hp_r) {
  if (gliding_) return tick_between(hp_l, hp_r);
  const auto [u, sn, cs] = input(hp_l, hp_r);

  const std::size_t len_b = std::max<std::size_t>(static_cast<std::size_t>(1800.0f * s_), 1);
  const std::size_t len_e = std::max<std::size_t>(static_cast<std::size_t>(2656.0f * s_), 1);

  // Left half of the tank: modulated allpass, long delay, damping, gain, decay diffuser, second
  // delay. It takes the right half's output from the previous frame.
  a_.push(mod_l_.tick_mod(u + r2l_, 672.0f * s_ + depth_ * sn));
  float x = damp_l_.step(a_.tap(da_)) * g1_;
  c_.push(allpass(b_, len_b, decay_diffusion_, x));
  float new_l2r = c_.tap(dc_) * g2_;

  // Still uses the old l2r_, as the new value is stored further down. Both halves therefore hear
  // each other one frame late, and neither depends on which is computed first.
  d_.push(mod_r_.tick_mod(u + l2r_, 908.0f * s_ + depth_ * cs));
  x = damp_r_.step(d_.tap(dd_)) * g3_;
  f_.push(allpass(e_, len_e, decay_diffusion_, x));
  float new_r2l = f_.tap(df_) * g4_;

  l2r_ = (new_l2r < 1e-20f && new_l2r > -1e-20f) ? 0.0f : new_l2r;
  r2l_ = (new_r2l < 1e-20f && new_r2l > -1e-20f) ? 0.0f : new_r2l;

  const auto at = [this](const blocks::delay::DelayLine& line, float offset) {
    return line.tap(static_cast<std::size_t>(offset * s_));
  };
  // The output is gathered from taps inside the tank, each side drawing mainly on the other half.
  // The tap positions scale with s_, so they stay inside their lines at any size.
  const float l = at(d_, 266) + at(d_, 2974) - at(e_, 1913) + at(f_, 1996) - at(a_, 1990) - at(b_, 187) - at(c_, 1066);
  const float r = at(a_, 353) + at(a_, 3627) - at(b_, 1228) + at(c_, 2673) - at(d_, 2111) - at(e_, 335) - at(f_, 121);
  return {0.6f * gain_ * l, 0.6f * gain_ * r};
}

// tick() while the size moves: every length and tap at its exact place.
std::pair<float, float> Plate::tick_between(float hp_l, float hp_r) {
  const auto [u, sn, cs] = input(hp_l, hp_r);

  a_.push(mod_l_.tick_mod(u + r2l_, 672.0f * s_ + depth_ * sn));
  // Uses the fractional length instead of the truncated da_, which would move in whole-sample
  // jumps as the size glides.
  float x = damp_l_.step(tap_between(a_, 4453.0f * s_)) * g1_;
  c_.push(allpass_between(b_, std::max(1800.0f * s_, 1.0f), decay_diffusion_, x));
  float new_l2r = tap_between(c_, 3720.0f * s_) * g2_;

  d_.push(mod_r_.tick_mod(u + l2r_, 908.0f * s_ + depth_ * cs));
  x = damp_r_.step(tap_between(d_, 4217.0f * s_)) * g3_;
  f_.push(allpass_between(e_, std::max(2656.0f * s_, 1.0f), decay_diffusion_, x));
  float new_r2l = tap_between(f_, 3163.0f * s_) * g4_;

  l2r_ = (new_l2r < 1e-20f && new_l2r > -1e-20f) ? 0.0f : new_l2r;
  r2l_ = (new_r2l < 1e-20f && new_r2l > -1e-20f) ? 0.0f : new_r2l;

  const auto at = [this](const blocks::delay::DelayLine& line, float offset) { return tap_between(line, offset * s_); };
  const float l = at(d_, 266) + at(d_, 2974) - at(e_, 1913) + at(f_, 1996) - at(a_, 1990) - at(b_, 187) - at(c_, 1066);
  const float r = at(a_, 353) + at(a_, 3627) - at(b_, 1228) + at(c_, 2673) - at(d_, 2111) - at(e_, 335) - at(f_, 121);
  return {0.6f * gain_ * l, 0.6f * gain_ * r};
}

// Empties the audio memory but leaves the modulation phase where it is.
void Plate::clear() {
  for (auto& l : in_ap_) l.clear();
  mod_l_.clear();
  mod_r_.clear();
  for (auto* l : {&a_, &b_, &c_, &d_, &e_, &f_}) l->clear();
  bandwidth_.z = damp_l_.z = damp_r_.z = 0.0f;
  l2r_ = r2l_ = 0.0f;
}

Reverb::Reverb(float sample_rate)
    : EffectBase(sample_rate, param_specs()),
      pre_l_(cap(0.26 * sample_rate_, 16)),
      pre_r_(cap(0.26 * sample_rate_, 16)),
      fdn_(sample_rate_),
      plate_(sample_rate_) {
  predelay_.coef = conventions::smoothing_coef(0.06f, sample_rate_);
  width_.coef = conventions::smoothing_coef(0.02f, sample_rate_);
  size_.coef = conventions::smoothing_coef(0.08f, sample_rate_);
  // The size has to be in place before update(), which configures the network from size_.current.
  // The pre-delay and width get their targets in update(), so they snap after it.
  size_.target = bank_.value[1];
  size_.snap();
  update();
  predelay_.snap();
  width_.snap();
}

void Reverb::configure(bool glide) {
  const auto& v = bank_.value;
  const float sr = sample_rate_;
  const float fd = std::min(v[4], 0.45f * sr);
  // Decay time in samples, at least 50 ms worth, which also keeps the gain formulas from dividing
  // by zero.
  const float t = sr * std::max(v[2], 0.05f);
  const float size = size_.current;
  // Only the active network is configured. The plate drops back to whole-sample taps on the call
  // where the size arrives at its target.
  if (mode_ == 2)
    plate_.configure(size, v[6], sr, fd, t, glide && size != size_.target);
  else
    fdn_.configure(mode_, size, v[6], sr, fd, t, glide);
}

void Reverb::update() {
  const auto& v = bank_.value;
  const int m = static_cast<int>(conventions::choice(v[0], 3));
  // Choosing the old mode again before the fade has finished cancels the switch, and the level
  // climbs back from where it stood.
  pending_ = m != mode_;
  pending_mode_ = m;
  if (std::isfinite(v[1])) size_.target = v[1];
  configure();
  predelay_.target = sample_rate_ * v[3] * 0.001f;
  for (auto* f : {&low_cut_l_, &low_cut_r_}) f->set(blocks::filters::SvfMode::HighPass, v[5], 0.707, 0.0, sample_rate_);
  width_.target = v[7];
}

void Reverb::apply_switch() {
  mode_ = pending_mode_;
  pending_ = false;
  // The new network starts silent. It is configured after mode_ has changed and without a glide,
  // since it has no earlier position to glide from.
  fdn_.clear();
  plate_.clear();
  configure(false);
}

void Reverb::snap() {
  predelay_.snap();
  width_.snap();
  // Configured without a glide, so the delays jump straight to the final size.
  if (size_.current != size_.target) {
    size_.snap();
    configure(false);
  }
  // A waiting switch happens at once here, with no fade.
  if (pending_) apply_switch();
  fade_ = 1.0f;
}

void Reverb::rest(std::size_t frames) {
  if (song_.rest(frames, sample_rate_)) return;
  if (mode_ == 2) plate_.rest(frames);
  else fdn_.rest(frames);
}

void Reverb::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  // Both networks take the song position, so a later mode switch finds its modulation placed as
  // well.
  if (double t = 0.0; song_.take(t)) {
    fdn_.land(t, sample_rate_);
    plate_.land(t, sample_rate_);
  }
  // A full fade takes 15 ms, 720 frames at 48 kHz.
  const float fade_step = 1.0f / (0.015f * sample_rate_);
  constexpr std::size_t kBlock = Fdn::kBlock;
  float hl[kBlock], hr[kBlock], wl[kBlock], wr[kBlock];
  for (std::size_t done = 0; done < left.size();) {
    // A pending switch can change the network at any frame: one at a time then.
    const std::size_t n = pending_ ? 1 : std::min(kBlock, left.size() - done);
    float* l = left.data() + done;
    float* r = right.data() + done;
    // Both low-cut sections share their coefficients: one step for the pair.
    auto low_cut = blocks::filters::SvfPair::of(low_cut_l_, low_cut_r_);
    const float settled = std::max(predelay_.target, 1.0f);
    const float top = static_cast<float>(pre_l_.size()) - 8.0f;
    // The block path needs a pre-delay at rest and lines that are completely written; otherwise
    // each frame steps the smoother and reads for itself.
    const bool steady = predelay_.current == predelay_.target && pre_l_.filled() == pre_l_.size() &&
                        pre_r_.filled() == pre_r_.size() && settled <= top && n > 1;
    // After n pushes the oldest read lies up to n frames further back, so the ring must hold the
    // delay, the block and the neighbours used for interpolation.
    if (steady && static_cast<std::size_t>(settled) + 2 + n < pre_l_.size()) {
      // A settled pre-delay with full lines: the whole block is pushed
      // first, each frame then read that many frames further back.
      const auto whole = static_cast<std::ptrdiff_t>(settled);
      const float frac = settled - static_cast<float>(whole);
      for (std::size_t i = 0; i < n; ++i) {
        pre_l_.push(conventions::finite_or_zero(l[i]));
        pre_r_.push(conventions::finite_or_zero(r[i]));
      }
      float xl[kBlock], xr[kBlock];
      pre_l_.cubic_run(whole, frac, xl, n);
      pre_r_.cubic_run(whole, frac, xr, n);
      for (std::size_t i = 0; i < n; ++i) {
        const blocks::filters::V2 x{xl[i], xr[i]};
        const blocks::filters::V2 y = low_cut.step(x);
        hl[i] = static_cast<float>(y[0]);
        hr[i] = static_cast<float>(y[1]);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        pre_l_.push(conventions::finite_or_zero(l[i]));
        pre_r_.push(conventions::finite_or_zero(r[i]));
        // The smoother steps once per frame, and the read never comes closer than one sample.
        const float d = std::max(predelay_.step(), 1.0f);
        const blocks::filters::V2 x{pre_l_.read_frac(d), pre_r_.read_frac(d)};
        const blocks::filters::V2 y = low_cut.step(x);
        hl[i] = static_cast<float>(y[0]);
        hr[i] = static_cast<float>(y[1]);
      }
    }
    low_cut.store(low_cut_l_, low_cut_r_);
    // A size on its way: the plate follows it frame by frame, the network
    // block by block with its delays moving across the block.
    const bool sizing = size_.current != size_.target;
    if (mode_ == 2) {
      for (std::size_t i = 0; i < n; ++i) {
        // Configuring for each frame costs more, but the plate has no crossfade of its own within
        // a block.
        if (sizing) {
          size_.step();
          configure();
        }
        std::tie(wl[i], wr[i]) = plate_.tick(hl[i], hr[i]);
      }
    } else {
      if (sizing) {
        // The smoother takes as many steps as the block has frames, so the size glides at the same
        // speed as in the plate.
        for (std::size_t i = 0; i < n; ++i) size_.step();
        configure();
      }
      fdn_.run(hl, hr, wl, wr, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      // While a switch is pending the block is one frame long, so the network changes exactly at
      // silence and no frame already computed by the old one remains.
      if (pending_) {
        fade_ -= fade_step;
        if (fade_ <= 0.0f) {
          fade_ = 0.0f;
          apply_switch();
        }
      } else if (fade_ < 1.0f) {
        fade_ = std::min(fade_ + fade_step, 1.0f);
      }
      const float width = width_.step();
      const float a = wl[i] * fade_, b = wr[i] * fade_;
      // Width scales only the difference of the channels. With a = 1, b = 0 and width 0.5, mid is
      // 0.5 and side 0.25, giving 0.75 and 0.25; width 0 gives mono.
      const float mid = 0.5f * (a + b);
      const float side = 0.5f * (a - b) * width;
      l[i] = mid + side;
      r[i] = mid - side;
    }
    done += n;
  }
}

void Reverb::reset() {
  pre_l_.clear();
  pre_r_.clear();
  low_cut_l_.reset();
  low_cut_r_.reset();
  fdn_.clear();
  plate_.clear();
  snap_pending_ = true;
}

}  // namespace dsp::effects::reverb
