/*
 * Compresses stereo audio in three bands, pulling loud bands down and lifting quiet ones. For each
 * frame render() steps the smoothed settings, splits both channels, follows one shared peak per
 * band, turns its level into a gain with band_gain_db() and sums the weighted bands. update()
 * turns parameter values into targets and detector coefficients, and snap() has to follow it,
 * since it sets the splits from the frequencies update() stored.
 */
#include "dsp/effects/squash.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::squash {

std::vector<ParamSpec> param_specs() {
  using conventions::param;
  // The order here is the index update() reads by: lowFreq is the tenth entry and arrives as v[9].
  return {
      param("depth", "Depth", 0.0f, 1.0f, 1.0f, "%", "linear", "Squash"),
      param("time", "Time", 0.0f, 1.0f, 0.5f, "%", "linear", "Squash"),
      param("upward", "Upward", 0.0f, 1.0f, 1.0f, "%", "linear", "Squash"),
      param("downward", "Downward", 0.0f, 1.0f, 1.0f, "%", "linear", "Squash"),
      param("inGain", "Input", -24.0f, 24.0f, 0.0f, "dB", "linear", "Gain"),
      param("outGain", "Output", -24.0f, 24.0f, 0.0f, "dB", "linear", "Gain"),
      param("lowGain", "Low", -12.0f, 12.0f, 0.0f, "dB", "linear", "Bands"),
      param("midGain", "Mid", -12.0f, 12.0f, 0.0f, "dB", "linear", "Bands"),
      param("highGain", "High", -12.0f, 12.0f, 0.0f, "dB", "linear", "Bands"),
      param("lowFreq", "Low/mid split", 40.0f, 500.0f, 88.0f, "Hz", "log", "Bands"),
      param("highFreq", "Mid/high split", 1000.0f, 10000.0f, 2500.0f, "Hz", "log", "Bands"),
  };
}

float band_gain_db(float level_db, float upward, float downward) {
  float down = 0.0f, up = 0.0f;
  if (level_db > -180.0f) {
    const float o = level_db + 24.0f;
    // The 6 dB knee leads from no cut to 0.9 dB per dB over -24: at o = -3 the quadratic gives 0,
    // at o = 3 both branches give -2.7 dB.
    if (o >= 3.0f)
      down = -0.9f * o;
    else if (o > -3.0f)
      down = -0.9f * (o + 3.0f) * (o + 3.0f) / 12.0f;
  }
  const float u = -36.0f - level_db;
  // The lift is 0.75 dB per dB below -36, at most 30 dB, and fades out between -80 and -90 so that
  // near-silence is not raised. At -56 it is 15 dB; at -85 the capped 30 is halved, also 15.
  if (u > 0.0f) up = std::min(0.75f * u, 30.0f) * std::clamp((level_db + 90.0f) / 10.0f, 0.0f, 1.0f);
  return upward * up + downward * down;
}

Squash::Squash(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  const float c = conventions::smoothing_coef(0.015f, sample_rate_);
  for (auto* s : {&depth_, &in_gain_, &out_gain_, &band_gain_[0], &band_gain_[1], &band_gain_[2], &upward_, &downward_,
                  &low_freq_, &high_freq_}) {
    *s = {1.0f, 1.0f, c};
  }
  update();
  snap();
}

void Squash::snap() {
  for (auto* s : {&depth_, &in_gain_, &out_gain_, &band_gain_[0], &band_gain_[1], &band_gain_[2], &upward_, &downward_,
                  &low_freq_, &high_freq_})
    s->snap();
  set_split(split_hz_.first, split_hz_.second);
}

// The gliding split in Hz: exactly the set value once it has arrived.
float Squash::split_hz(conventions::Smoothed& s, float target_hz) {
  const float at = s.step();
  // Returning the set value avoids the rounding of log2 and exp2, so it equals what snap() left in
  // split_at_ and render() does not set the filters again.
  return at == s.target ? target_hz : std::exp2(at);
}

void Squash::set_split(float low, float high) {
  for (auto& s : split_) s.set(low, high, sample_rate_);
  split_at_ = {low, high};
}

void Squash::update() {
  static constexpr float kAttackMs[] = {12.0f, 5.0f, 2.0f};
  static constexpr float kReleaseMs[] = {140.0f, 90.0f, 60.0f};
  const auto& v = bank_.value;
  if (std::isfinite(v[0])) depth_.target = v[0];
  // Time 0 gives a factor of 0.25, 0.5 gives 1 and 1 gives 4, so the low attack runs from 3 to 48
  // ms.
  const float f = std::exp2(4.0f * v[1] - 2.0f);
  for (std::size_t b = 0; b < 3; ++b) {
    det_[b].attack = conventions::smoothing_coef(kAttackMs[b] * f * 0.001f, sample_rate_);
    det_[b].release = conventions::smoothing_coef(kReleaseMs[b] * f * 0.001f, sample_rate_);
  }
  if (std::isfinite(v[2])) upward_.target = v[2];
  if (std::isfinite(v[3])) downward_.target = v[3];
  in_gain_.target = conventions::db_to_gain(v[4], in_gain_.target);
  out_gain_.target = conventions::db_to_gain(v[5], out_gain_.target);
  for (std::size_t b = 0; b < 3; ++b) band_gain_[b].target = conventions::db_to_gain(v[6 + b], band_gain_[b].target);
  // Glides in octaves, so that a sweep over the range is even.
  split_hz_ = {v[9], v[10]};
  low_freq_.target = std::log2(v[9]);
  high_freq_.target = std::log2(v[10]);
}

void Squash::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  snap();
}

void Squash::reset() {
  for (auto& s : split_) s.reset();
  for (auto& d : det_) d.env = 0.0f;
  meter_ = 0.0f;
  snap_pending_ = true;
}

void Squash::rest(std::size_t frames) {
  // Pending settings go in first, so that the envelopes fall at the release time now set.
  if (bank_.dirty) {
    bank_.dirty = false;
    update();
  }
  for (Detector& d : det_) d.env = conventions::released(d.env, d.release, frames, 1e-12f);
}

void Squash::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  if (left.empty()) {
    meter_ = 0.0f;
    return;
  }
  double reference = 0.0, processed = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float in = in_gain_.step();
    const float depth = depth_.step();
    const float out = out_gain_.step();
    const float upward = upward_.step(), downward = downward_.step();
    // The split frequencies glide too; the bands' filters take new
    // coefficients frame by frame only while they move.
    const float low = split_hz(low_freq_, split_hz_.first), high = split_hz(high_freq_, split_hz_.second);
    if (low != split_at_.first || high != split_at_.second) set_split(low, high);
    float band[2][3];
    for (int ch = 0; ch < 2; ++ch) {
      const float x = conventions::finite_or_zero(ch == 0 ? left[i] : right[i]);
      const auto [lo, mid, hi] = split_[static_cast<std::size_t>(ch)].split(static_cast<double>(in * x));
      band[ch][0] = static_cast<float>(lo);
      band[ch][1] = static_cast<float>(mid);
      band[ch][2] = static_cast<float>(hi);
    }
    float w[3], bg[3];
    for (std::size_t b = 0; b < 3; ++b) {
      Detector& d = det_[b];
      // The louder channel sets the level for both, so equal gains keep the stereo image in place.
      const float peak = std::max(std::fabs(band[0][b]), std::fabs(band[1][b]));
      d.env += (peak > d.env ? d.attack : d.release) * (peak - d.env);
      if (d.env < 1e-12f) d.env = 0.0f;
      // The floor keeps log10 away from zero; at -180 dB band_gain_db() gives 0, so silence gets
      // unity gain.
      const float level = d.env <= 1e-9f ? -180.0f : 20.0f * std::log10(d.env);
      const float g = std::exp(band_gain_db(level, upward, downward) * 0.115129255f);
      bg[b] = band_gain_[b].step();
      // Depth blends the gain itself, so dry and compressed parts share the same filters: 0 leaves
      // bg alone, 0.5 with g = 0.5 gives 0.75 of it.
      w[b] = bg[b] * (1.0f + depth * (g - 1.0f));
    }
    for (int ch = 0; ch < 2; ++ch) {
      const float* s = band[ch];
      const float ref = s[0] * bg[0] + s[1] * bg[1] + s[2] * bg[2];
      const float wet = s[0] * w[0] + s[1] * w[1] + s[2] * w[2];
      reference += static_cast<double>(ref) * ref;
      processed += static_cast<double>(wet) * wet;
      (ch == 0 ? left[i] : right[i]) = wet * out;
    }
  }
  // Net reduction over both channels and the whole block, before the output gain: a quarter of the
  // energy reads about 6 dB, a net lift reads 0.
  meter_ = (reference > 1e-12 && processed > 1e-20 && reference > processed)
               ? std::min(static_cast<float>(10.0 * std::log10(reference / processed)), 60.0f)
               : 0.0f;
}

}  // namespace dsp::effects::squash
