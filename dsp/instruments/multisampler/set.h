#pragma once
// A loaded multisample instrument: its 16-bit samples, its playable regions
// and a per-key index. Built once off the audio thread, then shared
// read-only between the sample cache and every multisampler that plays it.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dsp/instruments/multisampler/sfz.h"
#include "dsp/sample_data.h"

namespace dsp::instruments::multisampler::set {

// Process-wide source of set ids.
inline std::atomic<std::uint64_t> next_set_id{0};

// What one instrument's sample data may hold when its loader names no
// budget (600 MB).
inline constexpr std::uint64_t kDefaultMaxBytes = 629145600;

// A float sample as stored: nearest of x·32767, clamped; non-finite gives 0.
std::int16_t to_i16(float x);
// to_i16 of a 16-bit sample read as s / 32768, in integers: s · 32767 / 32768
// rounded half away from zero, which is what to_i16 computes exactly there.
inline std::int16_t rescale_i16(std::int16_t s) {
  const std::int32_t m = s < 0 ? -std::int32_t{s} : std::int32_t{s};
  const std::int32_t r = (m * 32767 + 16384) >> 15;
  return static_cast<std::int16_t>(s < 0 ? -r : r);
}

// Frames of the end fade playback applies: max(1, min(a, b)); a cut range
// fades over a tenth of it or 100 ms, a whole file over a quarter or 2 ms.
std::uint64_t fade_frames(std::uint64_t frames, bool cut, float sample_rate);

struct MsSample {
  std::vector<std::int16_t> data;  // frames interleaved
  std::uint32_t channels = 1;
  std::uint64_t frames = 0;
  std::uint64_t fade = 1;
  float sample_rate = 48000.0f;
  std::optional<std::uint8_t> root_key;

  // At most the first two channels, cut to the shortest.
  static MsSample from_planar(std::span<const std::vector<float>> planar, std::optional<std::uint8_t> root_key,
                              bool cut, float sample_rate);
  // frames of one or (with right) two channels.
  static MsSample from_slice(const float* left, const float* right, std::size_t frames,
                             std::optional<std::uint8_t> root_key, bool cut, float sample_rate);
  // The sample data and its octave copies, all that it holds.
  std::uint64_t bytes() const;

  // Copies an octave apart for reads faster than 4x (blocks::sinc::octaves),
  // 16-bit and interleaved like `data`: octaves[k - 1] holds frame j of copy
  // k at frame j + kOctavePad, `frames` of them in all.
  struct Octave {
    std::vector<std::int16_t> data;
    std::uint64_t frames = 0;
  };
  std::vector<Octave> octaves;
  // Makes the first `levels` copies from `data` (off the audio thread).
  void make_octaves(std::size_t levels);

  // Copies of a loop [start, end) of the sample for reads faster than 4x
  // inside it (blocks::sinc::loop_octaves), 16-bit and interleaved like
  // `data`: levels[k - 1] holds copy k's period of `frames` frames from
  // frame kLoopPad on, with the periods beside it in the pads.
  struct LoopCopy {
    std::uint64_t start = 0, end = 0;
    std::vector<Octave> levels;
  };
  std::vector<LoopCopy> loops;
  // Makes the first `levels` copies of the loop [start, end) (off the
  // audio thread).
  void make_loop_copies(std::uint64_t start, std::uint64_t end, std::size_t levels);
  // The copies of the loop [start, end), or null.
  const LoopCopy* loop_copy(std::uint64_t start, std::uint64_t end) const {
    for (const auto& l : loops)
      if (l.start == start && l.end == end) return &l;
    return nullptr;
  }
};

struct Region {
  std::uint64_t loop_start = 0;  // frames into the sample data, end exclusive
  std::uint64_t loop_end = 0;
  std::int64_t group = 0;
  std::int64_t off_by = 0;
  std::uint32_t sample = 0;
  float root = 60.0f;
  float keytrack = 1.0f;  // semitones per key
  float tune = 0.0f;      // semitones
  float gain = 1.0f;
  float pan = 0.0f;       // -1..1
  float veltrack = 1.0f;  // -1..1
  float xfin_lo = 0.0f, xfin_hi = 0.0f, xfout_lo = 127.0f, xfout_hi = 127.0f;
  float delay_ms = 0.0f, attack_ms = 0.0f, hold_ms = 0.0f, decay_ms = 0.0f;
  float sustain = 1.0f;
  float release_ms = 0.0f;
  float rt_decay = 0.0f;  // dB per second
  std::uint32_t seq_length = 1;
  std::uint32_t seq_position = 1;
  float lorand = 0.0f, hirand = 1.0f;
  std::uint8_t lokey = 0, hikey = 127;
  std::uint8_t lovel = 1, hivel = 127;
  std::uint8_t loop_mode = 0;  // 0 no_loop, 1 one_shot, 2 loop_continuous, 3 loop_sustain
  std::uint8_t trigger = 0;    // 0 attack, 1 release
  std::uint8_t off_mode = 0;   // 0 fast, 1 normal

  // range_start: the file frame where the sample's data begins.
  static Region from_def(const sfz::RegionDef& def, std::uint32_t sample_index, const MsSample& sample,
                         std::uint64_t range_start);
};

using Report = std::vector<std::pair<std::string, std::string>>;  // (level "info"/"warn", text)

struct MultiSampleSet {
  std::string name;
  std::vector<MsSample> samples;
  std::vector<Region> regions;
  std::vector<std::uint32_t> key_regions;
  std::array<std::uint32_t, 129> key_start{};
  Report report;
  // The sample files an SFZ set reads, as resolved on disk, missing ones
  // included: the set is as new as the newest of them.
  std::vector<std::string> files;
  double load_ms = 0.0;
  std::uint64_t id = 0;

  // Builds the per-key index, makes each sample's octave copies and its
  // loops' copies as far as its regions read them past 4x and max_bytes
  // holds them (copy_plan), and takes a new id.
  MultiSampleSet(std::string name, std::vector<MsSample> samples, std::vector<Region> regions,
                 std::uint64_t max_bytes = kDefaultMaxBytes);

  // One sample over every key and velocity at its own root key (or 60).
  static MultiSampleSet from_sample_data(std::string name, const SampleData& data,
                                         std::uint64_t max_bytes = kDefaultMaxBytes);

  // The regions key k can play, in file order.
  std::span<const std::uint32_t> regions_for(std::uint8_t key) const {
    const std::size_t k = key > 127 ? 127 : key;
    return {key_regions.data() + key_start[k], key_start[k + 1] - key_start[k]};
  }
  std::uint64_t bytes() const;
};

// The copies a set makes: those its regions read past 4x, as far as they
// fit beside its samples in max_bytes together with the working memory of
// a few samples' copies being made side by side. Loops' copies come first (they are small and a
// loop read without them folds every tap), then the octave copies one level
// at a time over all samples. A read past what was made reads the sample
// itself, through a wider kernel.
struct CopyPlan {
  struct Loop {
    std::uint32_t sample = 0;
    std::uint64_t start = 0, end = 0;
    std::size_t levels = 0;
  };
  std::vector<std::size_t> octaves;  // levels per sample
  std::vector<Loop> loops;
  std::uint64_t bytes = 0;       // what the copies hold
  std::uint64_t work_bytes = 0;  // room kept for the copies' work, besides
  std::size_t threads = 0;       // samples copied side by side
};
CopyPlan copy_plan(const std::vector<MsSample>& samples, const std::vector<Region>& regions, std::uint64_t max_bytes);

}  // namespace dsp::instruments::multisampler::set
