#pragma once
// The synthesis toolkit every factory generator builds from: notes on stock
// instruments, audio through stock effects, four kinds of reverb, mixing,
// filtering, pairing and modal banks, plus the factory noise source. Every
// call creates, uses and drops its own device, so equal inputs give equal
// samples. Misuse by a generator panics (throws); the driver reports it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/device.h"
#include "dsp/factory/maths.h"

namespace dsp::factory {

// 32-bit xorshift started from (max(seed, 1) × 0x9E3779B9) | 1.
struct Rng {
  std::uint32_t state;

  explicit Rng(std::uint32_t seed);
  std::uint32_t next_u32();
  float unit();     // [0, 1), 24 bits
  float bipolar();  // [-1, 1)
};

// The stock reverb's eight values, in parameter order.
struct ReverbParams {
  float mode = 1.0f;  // 0 room, 1 hall, 2 plate
  float size = 0.6f;
  float decay = 2.2f;
  float predelay = 12.0f;
  float damping = 7000.0f;
  float low_cut = 120.0f;
  float diffusion = 0.75f;
  float width = 1.0f;
};

// One mode of a modal bank.
struct Partial {
  float freq;   // Hz
  float amp;    // linear
  float decay;  // seconds to -60 dB
  float phase;  // turns
};

}  // namespace dsp::factory

namespace dsp::factory::synth {

using Params = std::vector<std::pair<std::string_view, float>>;

// Where the toolkit gets its devices: the stock catalogue, unless a test
// installs stubs.
struct Devices {
  std::function<std::optional<PluginDescriptor>(std::string_view)> descriptor;
  std::function<std::unique_ptr<Instrument>(std::string_view, std::size_t, float)> create_instrument;
  std::function<std::unique_ptr<Effect>(std::string_view, float)> create_effect;
};

// Installs `devices` until the guard ends. Not for use while a generation
// runs: the seam is process-wide.
class ScopedDevices {
 public:
  explicit ScopedDevices(Devices devices);
  ~ScopedDevices();
  ScopedDevices(const ScopedDevices&) = delete;
  ScopedDevices& operator=(const ScopedDevices&) = delete;

 private:
  const Devices* previous_;
  Devices devices_;
};

// Notes on a stock instrument: a stereo set of round(length × 48000) samples;
// every note is released at `gate` seconds unless that is past the end.
Channels play(std::string_view instrument, const Params& params, const std::vector<float>& notes, float velocity,
              float gate, float length);

// Both channels through a stock effect, zero-padded to the longer one plus
// `tail` seconds, with the effect's latency removed.
void effect(std::string_view id, const Params& params, std::vector<float>& left, std::vector<float>& right,
            float tail);

// The stock reverb's output alone.
Channels reverb_wet(const Channels& set, const ReverbParams& params, float tail);
// Dry plus mix × wet.
Channels reverb(const Channels& set, const ReverbParams& params, float mix, float tail);
std::vector<float> reverb_mono(const std::vector<float>& x, const ReverbParams& params, float mix, float tail);
// Dry plus mix × a wet held for `hold_ms` and closed by a cosine over
// `release_ms`.
Channels gated(const Channels& set, const ReverbParams& params, float mix, float hold_ms, float release_ms);

// target[offset + i] += gain × source[i], growing the target as needed.
void add(std::vector<float>& target, const std::vector<float>& source, std::size_t offset, float gain);
// Channel-wise add; a mono target becomes stereo first.
void add_ch(Channels& target, const Channels& source, float gain);
std::vector<float> mono_sum(const Channels& set);
// a and b mixed towards each other by width w (0: apart, 1: equal).
Channels stereo_pair(const std::vector<float>& a, const std::vector<float>& b, float w);
// One state-variable section (mode 0..6, gain 0 dB), cutoff limited to
// 10..21600 Hz.
void filt(std::vector<float>& x, std::uint8_t mode, float cutoff, float q);
// A bank of decaying sines, n samples.
std::vector<float> modes(const std::vector<Partial>& partials, std::size_t n);

}  // namespace dsp::factory::synth
