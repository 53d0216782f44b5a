/*
 * Finishes one rendered sound and encodes it as WAV bytes. The channels are cleaned and folded,
 * filtered, cut to length, faded and scaled in place, in that order; dithering works on a copy, so
 * the channels handed back carry no added noise. No state outlives a call, and the noise is seeded
 * from the entry's path, so neither the thread nor the sounds finished before can change the
 * bytes.
 */
#include "dsp/factory/master.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <stdexcept>

#include "dsp/blocks/filters.h"
#include "dsp/blocks/shared.h"
#include "dsp/blocks/truepeak.h"
#include "dsp/wav.h"

namespace dsp::factory::master {

namespace {

// One bar at 128 BPM: 4 beats × 60 / 128 = 1.875 s, and 1.875 × 48000 = 90000 samples.
constexpr std::size_t kBarSamples = 90000;
// Just above 2 s in single precision: the longest 24-bit one-shot.
constexpr float kLongest24Bit = 2.0000009536743164f;

// Leaves one or two equally long channels of finite samples; an empty set gains an empty channel
// because the caller reads ch[0]. Non-finite samples are zeroed before the mono test, which a NaN
// would fail.
void master_layout(Channels& ch) {
  if (ch.empty()) ch.emplace_back();
  if (ch.size() > 2) ch.resize(2);
  if (ch.size() == 2) {
    const std::size_t n = std::max(ch[0].size(), ch[1].size());
    ch[0].resize(n, 0.0f);
    ch[1].resize(n, 0.0f);
  }
  for (auto& c : ch) {
    for (float& x : c) {
      if (!std::isfinite(x)) x = 0.0f;
    }
  }
  if (ch.size() == 2) {
    bool same = true;
    for (std::size_t i = 0; i < ch[0].size() && same; ++i) same = std::fabs(ch[0][i] - ch[1][i]) <= 1.0e-7f;
    if (same) ch.pop_back();
  }
}

void master_high_pass(std::vector<float>& x, float hpf_hz) {
  double fc = hpf_hz;
  fc = std::clamp(fc, 10.0, 21600.0);
  const double w = std::clamp(fc / 48000.0, 1.0e-6, 0.499);
  blocks::filters::Svf s;
  const double k = 1.4142135865763297;
  blocks::filters::tune(s, std::tan(std::numbers::pi * w), k);
  // These weights give the input minus k times the band part minus the low part, which leaves the
  // highs.
  s.m0 = 1.0;
  s.m1 = -k;
  s.m2 = -1.0;
  s.reset();
  for (float& v : x) v = static_cast<float>(s.step(static_cast<double>(v)));
}

void master_length(Channels& ch, const library::Spec& spec) {
  if (spec.bars) {
    const std::size_t n = static_cast<std::size_t>(*spec.bars) * kBarSamples;
    for (auto& c : ch) c.resize(n, 0.0f);
    return;
  }
  float peak = 0.0f;
  for (const auto& c : ch) {
    for (float x : c) peak = std::max(peak, std::fabs(x));
  }
  // The test below is strict, so silence finds no sample and last stays 0. With an 8 ms fade-out
  // the tail is 384 samples: if the last loud sample is 9999, keep is 10384.
  const float threshold = peak * db_gain(spec.tail_db);
  std::size_t last = 0;
  for (const auto& c : ch) {
    for (std::size_t i = c.size(); i-- > 0;) {
      if (std::fabs(c[i]) > threshold) {
        last = std::max(last, i);
        break;
      }
    }
  }
  const std::size_t tail = trunc_count(spec.fade_out_ms * 0.001f * kRate);
  // The inner min keeps the sum from wrapping round when the tail count has saturated.
  const std::size_t keep = last + std::min(tail, SIZE_MAX - last - 1) + 1;
  for (auto& c : ch) {
    if (c.empty()) continue;
    c.resize(std::max<std::size_t>(std::min(c.size(), keep), 1));
  }
}

float master_fade_factor(std::size_t i, std::size_t c) {
  return 0.5f - 0.5f * std::cos(kPi * static_cast<float>(i) / static_cast<float>(c));
}

void master_fades(std::vector<float>& x, const library::Spec& spec) {
  const std::size_t n = x.size();
  const std::size_t in = std::min(n, round_count(spec.fade_in_ms * 0.001f * kRate));
  for (std::size_t i = 0; i < in; ++i) x[i] *= master_fade_factor(i, in);
  const std::size_t out = std::min(n, round_count(spec.fade_out_ms * 0.001f * kRate));
  // Runs backwards from the end, so the very last sample is multiplied by 0.
  for (std::size_t j = 0; j < out; ++j) x[n - 1 - j] *= master_fade_factor(j, out);
}

void master_normalise(Channels& ch, float peak_db) {
  float tp = 0.0f;
  for (const auto& c : ch) tp = std::max(tp, blocks::truepeak::true_peak(c));
  // Negated so that a NaN peak returns here too; silence is left alone.
  if (!(tp > 1.0e-9f)) return;
  const float gain = db_gain(peak_db) / tp;
  for (auto& c : ch) {
    for (float& x : c) x *= gain;
  }
}

// FNV-1a over the path's bytes, so renaming a 16-bit file changes its dither.
std::uint32_t master_dither_seed(const std::string& path) {
  std::uint32_t h = 2166136261u;
  for (unsigned char b : path) h = (h ^ b) * 16777619u;
  return blocks::shared::xorshift_seed(h);
}

Channels master_dither(const Channels& ch, const std::string& path) {
  Channels out = ch;
  // One generator runs through the channels in turn, so left and right get different noise. The
  // difference of two draws has a triangular spread of about one 16-bit step, 1/32767, to each
  // side.
  std::uint32_t s = master_dither_seed(path);
  for (auto& c : out) {
    for (float& x : c) {
      s = blocks::shared::xorshift(s);
      const float u1 = blocks::shared::xorshift_unit(s);
      s = blocks::shared::xorshift(s);
      const float u2 = blocks::shared::xorshift_unit(s);
      x = x + (u1 - u2) * 3.0518509e-5f;
    }
  }
  return out;
}

void master_put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void master_push_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  master_put_u32(b, b.size() - 4, v);
}

void master_riff_size(std::vector<std::uint8_t>& b) {
  master_put_u32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
}

}  // namespace

Finished finish(const library::Spec& spec, Channels ch) {
  master_layout(ch);
  if (spec.hpf_hz > 0.0f && !spec.raw) {
    for (auto& c : ch) master_high_pass(c, spec.hpf_hz);
  }
  // Comes after the filter, so the tail is judged on the filtered signal, and before the fades,
  // which must land on the final ends.
  master_length(ch, spec);
  if (!spec.raw) {
    for (auto& c : ch) master_fades(c, spec);
  }
  master_normalise(ch, spec.peak_db);

  const std::size_t length = ch[0].size();
  // 96000 samples are exactly 2.0 s and stay 24-bit; 96001 are about 2.00002 s and become 16-bit.
  const bool pcm24 = !spec.bars && static_cast<float>(length) / kRate <= kLongest24Bit;
  auto encoded = pcm24 ? wav::encode_wav(ch, 48000, wav::WavFormat::Pcm24)
                       : wav::encode_wav(master_dither(ch, spec.path), 48000, wav::WavFormat::Pcm16);
  if (!encoded) throw std::runtime_error(encoded.error());
  std::vector<std::uint8_t> bytes = std::move(*encoded);
  // RIFF chunks start on even offsets, so an odd file gets a zero byte before anything is
  // appended.
  if (bytes.size() % 2 != 0) {
    bytes.push_back(0);
    master_riff_size(bytes);
  }
  if (spec.root) {
    static constexpr std::uint8_t kSmpl[4] = {'s', 'm', 'p', 'l'};
    bytes.insert(bytes.end(), kSmpl, kSmpl + 4);
    // The payload is nine 32-bit fields, 36 bytes: third the sample period in nanoseconds (1e9 /
    // 48000 ≈ 20833), fourth the root note.
    master_push_u32(bytes, 36);
    const std::uint32_t fields[9] = {0, 0, 20833, *spec.root, 0, 0, 0, 0, 0};
    for (std::uint32_t f : fields) master_push_u32(bytes, f);
    master_riff_size(bytes);
  }
  Finished out;
  out.bytes = std::move(bytes);
  out.channel_count = ch.size();
  out.length = length;
  out.channels = std::move(ch);
  return out;
}

}  // namespace dsp::factory::master
