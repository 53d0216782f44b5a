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
  // One channel at a time, read from the 16-bit data itself: the float work
  // is one channel's copies, never the whole sample.
  for (std::size_t c = 0; c < ch; ++c) {
    const std::vector<std::vector<float>> made = blocks::sinc::octaves_i16(table, data.data() + c, ch, n, levels);
    if (c == 0) {
      octaves.resize(made.size());
      for (std::size_t k = 0; k < made.size(); ++k) {
        octaves[k].frames = made[k].size();
        octaves[k].data.resize(made[k].size() * ch);
      }
    }
    for (std::size_t k = 0; k < made.size(); ++k)
      for (std::size_t i = 0; i < made[k].size(); ++i) {
        const float v = std::round(made[k][i] * 32768.0f);
        octaves[k].data[i * ch + c] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
      }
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
// lowest rate a device commonly runs at. A voice sent higher still (a
// note's own pitch, or for a sample read once through, the instrument's
// Tune) reads the sample itself, through a wider kernel: those copies cost
// as much memory as the sample's own data, so only the reach of the mapping
// gets them.
double reach_ratio(const MsSample& s, const Region& r, double extra_semis) {
  constexpr double kLowestDeviceRate = 44100.0;
  const double top = (static_cast<double>(r.hikey) - static_cast<double>(r.root)) * static_cast<double>(r.keytrack);
  const double low = (static_cast<double>(r.lokey) - static_cast<double>(r.root)) * static_cast<double>(r.keytrack);
  const double semis = std::max(top, low) + static_cast<double>(r.tune) + extra_semis;
  return std::isfinite(semis) ? std::exp2(semis / 12.0) * static_cast<double>(s.sample_rate) / kLowestDeviceRate : 0.0;
}

// A loop's copies hold no more than the loop, so they also reach as far as
// the instrument's Tune and Fine raise it (24 and 1 semitones at most).
constexpr double kTuneReach = 25.0;

std::vector<std::size_t> levels_needed(const std::vector<MsSample>& samples, const std::vector<Region>& regions) {
  constexpr std::size_t kMaxLevels = 16;
  std::vector<double> reach(samples.size(), 0.0);
  for (const Region& r : regions)
    if (r.sample < samples.size()) reach[r.sample] = std::max(reach[r.sample], reach_ratio(samples[r.sample], r, 0.0));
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
std::vector<CopyPlan::Loop> loops_needed(const std::vector<MsSample>& samples, const std::vector<Region>& regions) {
  std::vector<CopyPlan::Loop> needs;
  for (const Region& r : regions) {
    if (r.sample >= samples.size() || !(r.loop_mode == 2 || r.loop_mode == 3) || !(r.loop_end > r.loop_start + 1) ||
        r.loop_end > samples[r.sample].frames)
      continue;
    const double ratio = reach_ratio(samples[r.sample], r, kTuneReach);
    const std::size_t m0 = static_cast<std::size_t>(r.loop_end - r.loop_start);
    const std::size_t top = blocks::sinc::loop_levels(m0);
    std::size_t k = 0;
    while (k < top && ratio * static_cast<double>(blocks::sinc::loop_frames(m0, k)) / static_cast<double>(m0) > 4.0) ++k;
    if (k == 0) continue;
    auto same = std::find_if(needs.begin(), needs.end(), [&](const CopyPlan::Loop& n) {
      return n.sample == r.sample && n.start == r.loop_start && n.end == r.loop_end;
    });
    if (same == needs.end())
      needs.push_back({r.sample, r.loop_start, r.loop_end, k});
    else
      same->levels = std::max(same->levels, k);
  }
  return needs;
}

// Own frames of octave copy k (k >= 1) of n frames, or 0 past the last one
// (a copy of a single frame is the last).
std::uint64_t octave_frames(std::uint64_t n, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) {
    if (n <= 1) return 0;
    n = (n + 1) / 2;
  }
  return n;
}

constexpr std::size_t kSideBySide = 4;

std::uint64_t channels_of(const MsSample& s) { return s.channels == 2 ? 2 : 1; }

// Bytes copy k of a sample holds, as make_octaves stores it.
std::uint64_t octave_bytes(const MsSample& s, std::size_t k) {
  const std::uint64_t own = octave_frames(s.frames, k);
  return own ? (own + 2 * blocks::sinc::kOctavePad) * channels_of(s) * 2 : 0;
}

std::uint64_t loop_bytes(const MsSample& s, std::uint64_t m, std::size_t k) {
  return (blocks::sinc::loop_frames(static_cast<std::size_t>(m), k) + 2 * blocks::sinc::kLoopPad) * channels_of(s) * 2;
}

// The float work of making a sample's first `levels` octave copies: one
// channel's copies and the window they are made through.
std::uint64_t octave_work(const MsSample& s, std::size_t levels) {
  if (levels == 0) return 0;
  std::uint64_t floats = 2 * blocks::sinc::kOctaveStretch + blocks::sinc::kMaxWeights + 8;
  for (std::size_t k = 1; k <= levels; ++k) floats += octave_frames(s.frames, k) + 2 * blocks::sinc::kOctavePad + 3;
  return floats * 4;
}

// ... and of a loop's: the loop's samples and both channels' copies.
std::uint64_t loop_work(const MsSample& s, std::uint64_t m, std::size_t levels) {
  std::uint64_t floats = m;
  for (std::size_t k = 1; k <= levels; ++k)
    floats += channels_of(s) * (blocks::sinc::loop_frames(static_cast<std::size_t>(m), k) + 2 * blocks::sinc::kLoopPad);
  return floats * 4;
}

}  // namespace

CopyPlan copy_plan(const std::vector<MsSample>& samples, const std::vector<Region>& regions, std::uint64_t max_bytes) {
  const std::vector<std::size_t> want = levels_needed(samples, regions);
  const std::vector<CopyPlan::Loop> loops = loops_needed(samples, regions);
  std::uint64_t held = 0;
  for (const MsSample& s : samples) held += s.data.size() * 2;
  const std::uint64_t room = max_bytes > held ? max_bytes - held : 0;

  CopyPlan plan;
  plan.octaves.assign(samples.size(), 0);
  // The most a sample's copies can take while made, as if all it wants
  // were made: what is taken must leave room for that beside it.
  std::vector<std::uint64_t> work(samples.size(), 0);
  for (std::size_t i = 0; i < samples.size(); ++i) work[i] = octave_work(samples[i], want[i]);
  for (const auto& l : loops) work[l.sample] = std::max(work[l.sample], loop_work(samples[l.sample], l.end - l.start, l.levels));
  // Room is kept for a few samples' copies made side by side, so that a
  // large set's copies do not take one thread's time each in turn. What is
  // made does not depend on the machine's cores, so a set sounds the same
  // everywhere.
  const auto wanting = static_cast<std::size_t>(std::count_if(work.begin(), work.end(), [](std::uint64_t w) { return w > 0; }));
  const std::uint64_t side = std::min<std::size_t>(kSideBySide, std::max<std::size_t>(wanting, 1));
  std::uint64_t most = 0;  // the most one sample's copies take while made
  const auto take = [&](std::uint32_t sample, std::uint64_t bytes) {
    const std::uint64_t w = std::max(most, work[sample]);
    if (plan.bytes + bytes + side * w > room) return false;
    plan.bytes += bytes;
    most = w;
    return true;
  };
  for (const auto& l : loops) {
    CopyPlan::Loop got = l;
    got.levels = 0;
    while (got.levels < l.levels && take(l.sample, loop_bytes(samples[l.sample], l.end - l.start, got.levels + 1)))
      ++got.levels;
    if (got.levels > 0) plan.loops.push_back(got);
  }
  // Level by level over all samples, so that every sample's reads an octave
  // past 4x are served before any sample's reads two octaves past it; the
  // first level that does not fit whole is the last.
  for (std::size_t k = 1;; ++k) {
    bool any = false, whole = true;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (want[i] < k || plan.octaves[i] + 1 != k) continue;
      any = true;
      if (take(static_cast<std::uint32_t>(i), octave_bytes(samples[i], k)))
        plan.octaves[i] = k;
      else
        whole = false;
    }
    if (!any || !whole) break;
  }
  std::size_t copied = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (plan.octaves[i] > 0 ||
        std::any_of(plan.loops.begin(), plan.loops.end(), [&](const CopyPlan::Loop& l) { return l.sample == i; }))
      ++copied;
  // As many samples side by side as their work fits beside what is held.
  const std::uint64_t spare = room - plan.bytes;
  const std::uint64_t fit = most > 0 ? std::max<std::uint64_t>(spare / most, 1) : copied;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  plan.threads = static_cast<std::size_t>(std::min<std::uint64_t>({copied, fit, cores}));
  plan.work_bytes = std::max<std::uint64_t>(plan.threads, side) * most;
  return plan;
}

MultiSampleSet::MultiSampleSet(std::string set_name, std::vector<MsSample> set_samples, std::vector<Region> set_regions,
                               std::uint64_t max_bytes)
    : name(std::move(set_name)), samples(std::move(set_samples)), regions(std::move(set_regions)) {
  const CopyPlan plan = copy_plan(samples, regions, max_bytes);
  // Each sample's copies on their own, side by side.
  std::atomic<std::size_t> next{0};
  std::exception_ptr failed;
  std::mutex failed_lock;
  const auto work = [&] {
    for (std::size_t i = next++; i < samples.size(); i = next++) {
      try {
        samples[i].make_octaves(plan.octaves[i]);
        for (const auto& l : plan.loops)
          if (l.sample == i) samples[i].make_loop_copies(l.start, l.end, l.levels);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failed_lock);
        failed = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < plan.threads; ++t) helpers.emplace_back(work);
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

MultiSampleSet MultiSampleSet::from_sample_data(std::string set_name, const SampleData& data,
                                                 std::uint64_t max_bytes) {
  std::span<const std::vector<float>> planar(data.channels.data(), std::min<std::size_t>(data.channels.size(), 2));
  std::vector<MsSample> samples;
  samples.push_back(MsSample::from_planar(planar, data.root_key, false, data.sample_rate));
  sfz::RegionDef def;
  def.lovel = 0;
  def.pitch_keycenter = -1000.0f;
  std::vector<Region> regions{Region::from_def(def, 0, samples[0], 0)};
  return MultiSampleSet(std::move(set_name), std::move(samples), std::move(regions), max_bytes);
}

std::uint64_t MultiSampleSet::bytes() const {
  std::uint64_t b = 0;
  for (const auto& s : samples) b += s.bytes();
  return b;
}

}  // namespace dsp::instruments::multisampler::set
