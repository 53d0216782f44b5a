#include "dsp/instruments/multisampler/set.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "dsp/blocks/sinc.h"

namespace dsp::instruments::multisampler::set {
namespace {

float clamp_or(float x, float lo, float hi, float otherwise) {
  return std::isfinite(x) ? std::clamp(x, lo, hi) : otherwise;
}

float usable_rate(float rate) { return (std::isfinite(rate) && rate > 0.0f) ? rate : 48000.0f; }

std::uint8_t velocity_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 127)); }

}  // namespace

std::int16_t to_i16(float x) {
  if (!std::isfinite(x)) return 0;
  const double r = std::round(static_cast<double>(x) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

std::uint64_t fade_frames(std::uint64_t frames, bool cut, float sample_rate) {
  const double rate = usable_rate(sample_rate);
  const std::uint64_t a = cut ? frames / 10 : frames / 4;
  const std::uint64_t b = static_cast<std::uint64_t>(rate * (cut ? 0.1 : 0.002));
  return std::max<std::uint64_t>(1, std::min(a, b));
}

MsSample MsSample::from_slice(const float* left, const float* right, std::size_t frames,
                             std::optional<std::uint8_t> root_key, bool cut, float sample_rate) {
  MsSample s;
  s.channels = right ? 2 : 1;
  s.frames = frames;
  s.data.resize(frames * s.channels);
  for (std::size_t i = 0; i < frames; ++i) {
    s.data[i * s.channels] = to_i16(left[i]);
    if (right) s.data[i * 2 + 1] = to_i16(right[i]);
  }
  s.sample_rate = usable_rate(sample_rate);
  s.root_key = root_key;
  s.fade = fade_frames(frames, cut, s.sample_rate);
  return s;
}

MsSample MsSample::from_planar(std::span<const std::vector<float>> planar, std::optional<std::uint8_t> root_key,
                               bool cut, float sample_rate) {
  if (planar.empty()) return from_slice(nullptr, nullptr, 0, root_key, cut, sample_rate);
  if (planar.size() == 1) return from_slice(planar[0].data(), nullptr, planar[0].size(), root_key, cut, sample_rate);
  return from_slice(planar[0].data(), planar[1].data(), std::min(planar[0].size(), planar[1].size()), root_key, cut,
                    sample_rate);
}

Region Region::from_def(const sfz::RegionDef& d, std::uint32_t sample_index, const MsSample& sample,
                        std::uint64_t range_start) {
  Region r;
  r.sample = sample_index;
  r.group = d.group;
  r.off_by = d.off_by;
  // -1000 means the file's own root key; it must be seen before the clamp.
  if (d.pitch_keycenter == -1000.0f)
    r.root = sample.root_key ? static_cast<float>(*sample.root_key) : 60.0f;
  else
    r.root = clamp_or(d.pitch_keycenter, -127.0f, 254.0f, 60.0f);
  r.keytrack = std::isfinite(d.pitch_keytrack) ? std::clamp(d.pitch_keytrack, -1200.0f, 1200.0f) / 100.0f : 1.0f;
  r.tune = static_cast<float>(std::clamp(d.transpose, -127, 127));
  if (std::isfinite(d.tune)) r.tune += std::clamp(d.tune, -9600.0f, 9600.0f) / 100.0f;
  r.gain = std::isfinite(d.volume) ? std::pow(10.0f, std::clamp(d.volume, -144.0f, 24.0f) / 20.0f) : 1.0f;
  r.pan = clamp_or(d.pan, -100.0f, 100.0f, 0.0f) / 100.0f;
  r.veltrack = std::isfinite(d.amp_veltrack) ? std::clamp(d.amp_veltrack, -100.0f, 100.0f) / 100.0f : 1.0f;
  r.xfin_lo = static_cast<float>(velocity_byte(d.xfin_lovel));
  r.xfin_hi = static_cast<float>(velocity_byte(d.xfin_hivel));
  r.xfout_lo = static_cast<float>(velocity_byte(d.xfout_lovel));
  r.xfout_hi = static_cast<float>(velocity_byte(d.xfout_hivel));
  const auto ms = [](float seconds) { return clamp_or(seconds, 0.0f, 100.0f, 0.0f) * 1000.0f; };
  r.delay_ms = ms(d.ampeg_delay);
  r.attack_ms = ms(d.ampeg_attack);
  r.hold_ms = ms(d.ampeg_hold);
  r.decay_ms = ms(d.ampeg_decay);
  r.release_ms = ms(d.ampeg_release);
  r.sustain = std::isfinite(d.ampeg_sustain) ? std::clamp(d.ampeg_sustain, 0.0f, 100.0f) / 100.0f : 1.0f;
  r.rt_decay = clamp_or(d.rt_decay, 0.0f, 200.0f, 0.0f);
  r.seq_length = std::max<std::uint32_t>(d.seq_length, 1);
  r.seq_position = std::min(std::max<std::uint32_t>(d.seq_position, 1), r.seq_length);
  r.lorand = clamp_or(d.lorand, 0.0f, 1.0f, 0.0f);
  r.hirand = clamp_or(d.hirand, 0.0f, 1.0f, 1.0f);
  if (d.lokey > 127 || d.hikey < 0 || d.hikey < d.lokey) {
    r.lokey = 1;
    r.hikey = 0;
  } else {
    r.lokey = static_cast<std::uint8_t>(std::max(d.lokey, 0));
    r.hikey = static_cast<std::uint8_t>(std::min(d.hikey, 127));
  }
  r.lovel = velocity_byte(d.lovel);
  r.hivel = velocity_byte(d.hivel);
  r.loop_mode = d.loop_mode == 255 ? 0 : d.loop_mode;
  r.trigger = d.trigger;
  r.off_mode = d.off_mode;

  // The loop against the decoded range; loop_end is inclusive, and + 1 must
  // not wrap at the largest value.
  const std::uint64_t frames = sample.frames;
  const auto into_range = [&](std::uint64_t file_frame) {
    return file_frame <= range_start ? 0 : std::min(file_frame - range_start, frames);
  };
  const std::uint64_t ls = d.loop_start ? into_range(*d.loop_start) : 0;
  std::uint64_t le = frames;
  if (d.loop_end) {
    const std::uint64_t past =
        *d.loop_end == std::numeric_limits<std::uint64_t>::max() ? *d.loop_end : *d.loop_end + 1;
    le = into_range(past);
  }
  if (le > ls + 1) {
    r.loop_start = ls;
    r.loop_end = le;
  } else {
    r.loop_start = 0;
    r.loop_end = frames;
  }
  return r;
}

std::uint64_t MsSample::bytes() const {
  std::uint64_t b = data.size() * 2;
  for (const auto& o : octaves) b += o.data.size() * 2;
  for (const auto& l : loops)
    for (const auto& o : l.levels) b += o.data.size() * 2;
  return b;
}

void MsSample::make_octaves(std::size_t levels) {
  static const blocks::sinc::SincTable table;
  octaves.clear();
  const std::size_t n = static_cast<std::size_t>(frames);
  const std::size_t ch = channels == 2 ? 2 : 1;
  if (levels == 0 || n < 2 || data.size() < n * ch) return;
  std::vector<std::vector<std::vector<float>>> per_channel;
  std::vector<float> x(n);
  for (std::size_t c = 0; c < ch; ++c) {
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(data[i * ch + c]) * (1.0f / 32768.0f);
    per_channel.push_back(blocks::sinc::octaves(table, x, levels));
  }
  for (std::size_t k = 0; k < per_channel[0].size(); ++k) {
    Octave o;
    o.frames = per_channel[0][k].size();
    o.data.resize(o.frames * ch);
    for (std::size_t c = 0; c < ch; ++c)
      for (std::size_t i = 0; i < o.frames; ++i) {
        const float v = std::round(per_channel[c][k][i] * 32768.0f);
        o.data[i * ch + c] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
      }
    octaves.push_back(std::move(o));
  }
}

void MsSample::make_loop_copies(std::uint64_t start, std::uint64_t end, std::size_t levels) {
  static const blocks::sinc::SincTable table;
  const std::size_t ch = channels == 2 ? 2 : 1;
  if (levels == 0 || end > frames || end < start + 2 || data.size() < frames * ch) return;
  const std::size_t m = static_cast<std::size_t>(end - start);
  std::vector<std::vector<std::vector<float>>> per_channel;
  std::vector<float> x(m);
  for (std::size_t c = 0; c < ch; ++c) {
    for (std::size_t i = 0; i < m; ++i) x[i] = static_cast<float>(data[(start + i) * ch + c]) * (1.0f / 32768.0f);
    per_channel.push_back(blocks::sinc::loop_octaves(table, x, levels));
  }
  LoopCopy copy;
  copy.start = start;
  copy.end = end;
  for (std::size_t k = 0; k < per_channel[0].size(); ++k) {
    Octave o;
    const std::size_t stored = per_channel[0][k].size();
    o.frames = stored - 2 * blocks::sinc::kLoopPad;
    o.data.resize(stored * ch);
    for (std::size_t c = 0; c < ch; ++c)
      for (std::size_t i = 0; i < stored; ++i) {
        const float v = std::round(per_channel[c][k][i] * 32768.0f);
        o.data[i * ch + c] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
      }
    copy.levels.push_back(std::move(o));
  }
  loops.push_back(std::move(copy));
}

namespace {

// Halvings a sample needs for its regions' reads to stay at 4x or below:
// the highest key each region maps it to, past its root and tune, at the
// lowest rate a device commonly runs at. A voice sent higher still (the
// instrument's Tune, a note's own pitch) reads the sample itself, through a
// wider kernel: the copies cost memory and load time, so only the reach of
// the mapping gets them.
// A loop's copies a sample needs: as many as bring the loop's reads to 4x
// or below, for the reach of the mapping as above.
struct LoopNeed {
  std::uint32_t sample;
  std::uint64_t start, end;
  std::size_t levels;
};

double reach_ratio(const MsSample& s, const Region& r) {
  constexpr double kLowestDeviceRate = 44100.0;
  const double top = (static_cast<double>(r.hikey) - static_cast<double>(r.root)) * static_cast<double>(r.keytrack);
  const double low = (static_cast<double>(r.lokey) - static_cast<double>(r.root)) * static_cast<double>(r.keytrack);
  const double semis = std::max(top, low) + static_cast<double>(r.tune);
  return std::isfinite(semis) ? std::exp2(semis / 12.0) * static_cast<double>(s.sample_rate) / kLowestDeviceRate : 0.0;
}

std::vector<std::size_t> levels_needed(const std::vector<MsSample>& samples, const std::vector<Region>& regions) {
  constexpr std::size_t kMaxLevels = 16;
  std::vector<double> reach(samples.size(), 0.0);
  for (const Region& r : regions)
    if (r.sample < samples.size()) reach[r.sample] = std::max(reach[r.sample], reach_ratio(samples[r.sample], r));
  std::vector<std::size_t> levels(samples.size(), 0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double ratio = reach[i];
    while (ratio > 4.0 && levels[i] < kMaxLevels) {
      ratio *= 0.5;
      ++levels[i];
    }
  }
  return levels;
}

// The loops that play (as a voice plays them) and are read past 4x.
std::vector<LoopNeed> loops_needed(const std::vector<MsSample>& samples, const std::vector<Region>& regions) {
  std::vector<LoopNeed> needs;
  for (const Region& r : regions) {
    if (r.sample >= samples.size() || !(r.loop_mode == 2 || r.loop_mode == 3) || !(r.loop_end > r.loop_start + 1) ||
        r.loop_end > samples[r.sample].frames)
      continue;
    const double ratio = reach_ratio(samples[r.sample], r);
    const std::size_t m0 = static_cast<std::size_t>(r.loop_end - r.loop_start);
    const std::size_t top = blocks::sinc::loop_levels(m0);
    std::size_t k = 0;
    while (k < top && ratio * static_cast<double>(blocks::sinc::loop_frames(m0, k)) / static_cast<double>(m0) > 4.0) ++k;
    if (k == 0) continue;
    auto same = std::find_if(needs.begin(), needs.end(), [&](const LoopNeed& n) {
      return n.sample == r.sample && n.start == r.loop_start && n.end == r.loop_end;
    });
    if (same == needs.end())
      needs.push_back({r.sample, r.loop_start, r.loop_end, k});
    else
      same->levels = std::max(same->levels, k);
  }
  return needs;
}

}  // namespace

MultiSampleSet::MultiSampleSet(std::string set_name, std::vector<MsSample> set_samples,
                               std::vector<Region> set_regions)
    : name(std::move(set_name)), samples(std::move(set_samples)), regions(std::move(set_regions)) {
  const std::vector<std::size_t> levels = levels_needed(samples, regions);
  const std::vector<LoopNeed> loops = loops_needed(samples, regions);
  // Each sample's copies on their own, side by side.
  std::atomic<std::size_t> next{0};
  std::exception_ptr failed;
  std::mutex failed_lock;
  const auto work = [&] {
    for (std::size_t i = next++; i < samples.size(); i = next++) {
      try {
        samples[i].make_octaves(levels[i]);
        for (const LoopNeed& l : loops)
          if (l.sample == i) samples[i].make_loop_copies(l.start, l.end, l.levels);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failed_lock);
        failed = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (levels[i] > 0 || std::any_of(loops.begin(), loops.end(), [&](const LoopNeed& l) { return l.sample == i; }))
      ++copied;
  const std::size_t threads = std::min<std::size_t>(copied, std::max(1u, std::thread::hardware_concurrency()));
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers: the ones started and this thread do the rest.
  }
  work();
  for (auto& h : helpers) h.join();
  if (failed) std::rethrow_exception(failed);
  for (std::size_t k = 0; k < 128; ++k) {
    key_start[k] = static_cast<std::uint32_t>(key_regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const Region& r = regions[i];
      if (r.lokey <= k && k <= r.hikey && r.sample < samples.size())
        key_regions.push_back(static_cast<std::uint32_t>(i));
    }
  }
  key_start[128] = static_cast<std::uint32_t>(key_regions.size());
  id = next_set_id.fetch_add(1) + 1;
}

MultiSampleSet MultiSampleSet::from_sample_data(std::string set_name, const SampleData& data) {
  std::span<const std::vector<float>> planar(data.channels.data(), std::min<std::size_t>(data.channels.size(), 2));
  std::vector<MsSample> samples;
  samples.push_back(MsSample::from_planar(planar, data.root_key, false, data.sample_rate));
  sfz::RegionDef def;
  def.lovel = 0;
  def.pitch_keycenter = -1000.0f;
  std::vector<Region> regions{Region::from_def(def, 0, samples[0], 0)};
  return MultiSampleSet(std::move(set_name), std::move(samples), std::move(regions));
}

std::uint64_t MultiSampleSet::bytes() const {
  std::uint64_t b = 0;
  for (const auto& s : samples) b += s.bytes();
  return b;
}

}  // namespace dsp::instruments::multisampler::set
