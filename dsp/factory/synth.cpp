/*
 * Renders sound offline through instruments and effects, and supplies the mixing, filtering and
 * modal synthesis used around them. Rendering looks up the device source, creates a device, sets
 * its parameters, runs it on silence and then processes the real audio in blocks of up to 512
 * samples. The reverb variants all go through one wet render and differ in how they shape it and
 * add it to the dry sound. The device source is a process-wide pointer read at each render; apart
 * from that, calls share no changing state. Unknown ids, unknown parameters and empty channel sets
 * end in an exception.
 */
#include "dsp/factory/synth.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "dsp/blocks/filters.h"
#include "dsp/blocks/shared.h"
#include "dsp/catalog.h"

namespace dsp::factory {

Rng::Rng(std::uint32_t seed) : state(blocks::shared::xorshift_seed(seed)) {}
// Each draw replaces the state, so the sequence depends on how many draws came before. Adding or
// reordering a draw in a generator changes everything it draws afterwards.
std::uint32_t Rng::next_u32() { return state = blocks::shared::xorshift(state); }
float Rng::unit() { return blocks::shared::xorshift_unit(next_u32()); }
float Rng::bipolar() { return unit() * 2.0f - 1.0f; }

}  // namespace dsp::factory

namespace dsp::factory::synth {

namespace {

constexpr std::size_t kBlock = 512;

// Null selects the stock catalogue. The pointer owns nothing; the guard that stored it keeps the
// target alive.
std::atomic<const Devices*> g_synth_devices{nullptr};

const Devices& synth_catalogue() {
  static const Devices d{
      [](std::string_view id) { return dsp::descriptor(id); },
      [](std::string_view id, std::size_t block, float rate) { return catalog::create_instrument(id, block, rate); },
      [](std::string_view id, float rate) { return catalog::create_effect(id, rate); },
  };
  return d;
}

const Devices& synth_devices() {
  // Acquire pairs with the release in the guard, so a thread that sees the pointer also sees the
  // finished Devices behind it.
  const Devices* d = g_synth_devices.load(std::memory_order_acquire);
  return d ? *d : synth_catalogue();
}

[[noreturn]] void synth_panic(std::string message) { throw std::runtime_error(std::move(message)); }

void synth_need_channels(const Channels& set) {
  if (set.empty()) synth_panic("factory: empty channel set");
}

template <class Device>
void synth_set_params(Device& device, const PluginDescriptor& desc, std::string_view id, const Params& params) {
  for (const auto& [name, value] : params) {
    const auto index = desc.param_index(name);
    if (!index) synth_panic(fmt::format("factory: {} has no param {}", id, name));
    device.set_param(*index, value);
  }
}

ProcessCtx synth_ctx(std::size_t frames, double beat) {
  ProcessCtx ctx;
  ctx.bpm = 128.0;
  ctx.beat = beat;
  ctx.bar_beats = 4.0;
  ctx.frames = frames;
  ctx.sample_rate = kRate;
  ctx.playing = true;
  return ctx;
}

std::uint8_t synth_key(float note) {
  const float r = std::round(note);
  // Written as a negated test so that NaN also becomes key 0, as negative notes do. Converting NaN
  // to an integer would be undefined.
  if (!(r > 0.0f)) return 0;
  return r >= 127.0f ? 127 : static_cast<std::uint8_t>(r);
}

// Lets a mono set serve as both sides. The set must not be empty, and the reference lives only as
// long as the set.
const std::vector<float>& synth_right(const Channels& set) { return set.size() > 1 ? set[1] : set[0]; }

}  // namespace

// Remembers the current source before publishing its own member. Because the published address
// lies inside this object, it cannot be copied, and nested guards must end in reverse order for
// the right source to return.
ScopedDevices::ScopedDevices(Devices devices)
    : previous_(g_synth_devices.load(std::memory_order_acquire)), devices_(std::move(devices)) {
  g_synth_devices.store(&devices_, std::memory_order_release);
}

ScopedDevices::~ScopedDevices() { g_synth_devices.store(previous_, std::memory_order_release); }

Channels play(std::string_view instrument, const Params& params, const std::vector<float>& notes, float velocity,
              float gate, float length) {
  const Devices& devices = synth_devices();
  const auto desc = devices.descriptor(instrument);
  if (!desc) synth_panic(fmt::format("factory: unknown instrument {}", instrument));
  auto inst = devices.create_instrument(instrument, kBlock, kRate);
  if (!inst) synth_panic(fmt::format("factory: cannot create {}", instrument));
  synth_set_params(*inst, *desc, instrument, params);

  std::vector<float> scratch_l(kBlock, 0.0f), scratch_r(kBlock, 0.0f);
  // Runs 24 blocks, 12288 samples or 256 ms, after the parameters are set and before any note. The
  // output is thrown away, so whatever the device does while settling stays out of the result.
  for (int i = 0; i < 24; ++i) inst->process(synth_ctx(kBlock, 0.0), StereoIo{scratch_l, scratch_r});

  const std::size_t n = samples(length);
  std::vector<float> left(n, 0.0f), right(n, 0.0f);
  // The key is the rounded note while the exact pitch travels beside it, so 60.3 plays under key
  // 60 without losing its 0.3.
  for (float note : notes) inst->note_on(0, synth_key(note), NoteMeta{}, note, velocity);
  const std::size_t g = samples(gate);
  for (std::size_t w = 0; w < n;) {
    const std::size_t b = std::min(kBlock, n - w);
    // Exactly one block contains the gate, if it lies before the end. A gate of 2400 samples falls
    // in the block at 2048 and is released at offset 352. The release must be sent before that
    // block is processed.
    if (w <= g && g < w + b) {
      for (float note : notes) inst->note_off(g - w, synth_key(note));
    }
    inst->process(synth_ctx(b, 0.0), StereoIo{std::span<float>(left).subspan(w, b), std::span<float>(right).subspan(w, b)});
    w += b;
  }
  return {std::move(left), std::move(right)};
}

void effect(std::string_view id, const Params& params, std::vector<float>& left, std::vector<float>& right,
            float tail) {
  const Devices& devices = synth_devices();
  const auto desc = devices.descriptor(id);
  if (!desc) synth_panic(fmt::format("factory: unknown effect {}", id));
  auto fx = devices.create_effect(id, kRate);
  if (!fx) synth_panic(fmt::format("factory: cannot create {}", id));
  synth_set_params(*fx, *desc, id, params);

  std::vector<float> scratch_l(kBlock), scratch_r(kBlock);
  for (int i = 0; i < 24; ++i) {
    // The effect works in place, so the buffers hold its last output and must be cleared to feed
    // it silence again.
    std::fill(scratch_l.begin(), scratch_l.end(), 0.0f);
    std::fill(scratch_r.begin(), scratch_r.end(), 0.0f);
    fx->process(synth_ctx(kBlock, 0.0), StereoIo{scratch_l, scratch_r}, nullptr);
  }
  const std::size_t latency = fx->latency();
  // The latency is added here and cut from the front afterwards, so the end is not lost. With
  // latency 64, 1000 input samples and a 4800-sample tail, 5864 are processed and 5800 remain.
  const std::size_t total = latency + std::max(left.size(), right.size()) + samples(tail);
  left.resize(total, 0.0f);
  right.resize(total, 0.0f);
  for (std::size_t w = 0; w < total;) {
    const std::size_t b = std::min(kBlock, total - w);
    // The beat advances with the audio at 128 bpm: sample 22500 is beat 1. The notes rendered by
    // play stay at beat 0 instead.
    const double beat = static_cast<double>(w) / 48000.0 * 128.0 / 60.0;
    fx->process(synth_ctx(b, beat),
                StereoIo{std::span<float>(left).subspan(w, b), std::span<float>(right).subspan(w, b)}, nullptr);
    w += b;
  }
  if (latency > 0) {
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(latency));
    right.erase(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(latency));
  }
}

// Works on copies, so the caller's dry set survives to be mixed in again. A mono set feeds both
// sides.
Channels reverb_wet(const Channels& set, const ReverbParams& p, float tail) {
  synth_need_channels(set);
  std::vector<float> left = set[0], right = synth_right(set);
  effect("zelvo.reverb",
         {{"mode", p.mode},
          {"size", p.size},
          {"decay", p.decay},
          {"predelay", p.predelay},
          {"damping", p.damping},
          {"lowCut", p.low_cut},
          {"diffusion", p.diffusion},
          {"width", p.width}},
         left, right, tail);
  return {std::move(left), std::move(right)};
}

Channels reverb(const Channels& set, const ReverbParams& params, float mix, float tail) {
  // Must come first: it rejects an empty set before set[0] is read below.
  const Channels wet = reverb_wet(set, params, tail);
  Channels out = {set[0], synth_right(set)};
  add_ch(out, wet, mix);
  return out;
}

std::vector<float> reverb_mono(const std::vector<float>& x, const ReverbParams& params, float mix, float tail) {
  // The wet pair is averaged to one channel before mixing, and the result grows to hold the tail.
  const std::vector<float> m = mono_sum(reverb_wet({x}, params, tail));
  std::vector<float> out = x;
  if (out.size() < m.size()) out.resize(m.size(), 0.0f);
  for (std::size_t i = 0; i < m.size(); ++i) out[i] += mix * m[i];
  return out;
}

Channels gated(const Channels& set, const ReverbParams& params, float mix, float hold_ms, float release_ms) {
  const float end = (hold_ms + release_ms) / 1000.0f;
  Channels wet = reverb_wet(set, params, end + 0.05f);
  const std::size_t h = samples(hold_ms / 1000.0f);
  const std::size_t e = samples(end);
  for (auto& c : wet) {
    // The render asks for 50 ms more than needed, so the cut always falls at e and every wet
    // channel ends there.
    if (c.size() > e) c.resize(e);
    for (std::size_t i = h + 1; i < c.size(); ++i) {
      // With a 200 ms hold and a 100 ms release, h is 9600 and e is 14400; sample 12000 is halfway
      // and gets 0.5. A release of zero makes h equal e, so the loop does not run and never
      // divides by zero. The dry sound is not gated.
      c[i] *= 0.5f + 0.5f * std::cos(kPi * static_cast<float>(i - h) / static_cast<float>(e - h));
    }
  }
  Channels out = {set[0], synth_right(set)};
  add_ch(out, wet, mix);
  return out;
}

void add(std::vector<float>& target, const std::vector<float>& source, std::size_t offset, float gain) {
  // An offset past the end leaves silence in the gap.
  if (target.size() < offset + source.size()) target.resize(offset + source.size(), 0.0f);
  for (std::size_t i = 0; i < source.size(); ++i) target[offset + i] += gain * source[i];
}

void add_ch(Channels& target, const Channels& source, float gain) {
  synth_need_channels(target);
  synth_need_channels(source);
  // Copying the channel before anything is added gives both sides the same dry signal.
  if (target.size() == 1) target.push_back(target[0]);
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<float>& src = c == 0 ? source[0] : synth_right(source);
    std::vector<float>& dst = target[c];
    if (dst.size() < src.size()) dst.resize(src.size(), 0.0f);
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] += gain * src[i];
  }
}

std::vector<float> mono_sum(const Channels& set) {
  synth_need_channels(set);
  if (set.size() == 1) return set[0];
  const auto& a = set[0];
  const auto& b = set[1];
  std::vector<float> out(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Past the end of the shorter channel the other is still halved, so the level stays consistent
    // with the shared part.
    out[i] = ((i < a.size() ? a[i] : 0.0f) + (i < b.size() ? b[i] : 0.0f)) * 0.5f;
  }
  return out;
}

Channels stereo_pair(const std::vector<float>& a, const std::vector<float>& b, float w) {
  const std::size_t n = std::max(a.size(), b.size());
  const float h = w * 0.5f;
  std::vector<float> left(n), right(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = i < a.size() ? a[i] : 0.0f;
    const float y = i < b.size() ? b[i] : 0.0f;
    // At w = 0.5, h is 0.25 and the left side gets 0.75 of a and 0.25 of b. The two weights always
    // sum to 1.
    left[i] = (1.0f - h) * x + h * y;
    right[i] = h * x + (1.0f - h) * y;
  }
  return {std::move(left), std::move(right)};
}

void filt(std::vector<float>& x, std::uint8_t mode, float cutoff, float q) {
  const float fc = std::clamp(cutoff, 10.0f, 21600.0f);
  // Each call starts a new filter, so filtering a sound in pieces would not match filtering it
  // whole.
  auto s = blocks::filters::Svf::design(mode, fc, q, 0.0, 48000.0);
  for (float& v : x) v = static_cast<float>(s.step(static_cast<double>(v)));
}

// Each partial is a pair of values turned by a fixed angle and shrunk a little per sample, which
// needs no sine call inside the loop. Partials at or above 23040 Hz, at or below zero, or with no
// amplitude are skipped.
std::vector<float> modes(const std::vector<Partial>& partials, std::size_t n) {
  std::vector<float> out(n, 0.0f);
  for (const Partial& p : partials) {
    if (!(p.freq > 0.0f && p.freq < 23040.0f) || p.amp == 0.0f) continue;
    const double w = 2.0 * std::numbers::pi * double(p.freq) / 48000.0;
    const double d = std::max(p.decay, 0.001f);
    // The factor that, applied once per sample, reaches 0.001 or -60 dB after d seconds. For one
    // second it is about 0.999856.
    const double r = std::pow(0.001, 1.0 / (48000.0 * d));
    const double cw = std::cos(w), sw = std::sin(w);
    const double ph = 2.0 * std::numbers::pi * double(p.phase);
    double s = double(p.amp) * std::sin(ph), c = double(p.amp) * std::cos(ph);
    for (std::size_t k = 0; k < n; ++k) {
      out[k] += static_cast<float>(s);
      // Both new values need the old pair, so neither may be stored before the other is computed.
      const double ns = r * (cw * s + sw * c);
      const double nc = r * (cw * c - sw * s);
      s = ns;
      c = nc;
      // Stops once the partial is negligible; at amplitude 1 that comes after about three decay
      // times.
      if (std::fabs(s) + std::fabs(c) < 1e-9) break;
    }
  }
  return out;
}

}  // namespace dsp::factory::synth
