/*
 * Turns clip settings into exact keys, renders the audio a key names and keeps the results in a
 * map under a byte budget. compute_all hands jobs to threads; each job goes through run_job, which
 * asks the cache, calls compute when no ready audio is there, and stores the audio or a failure
 * text. One mutex guards the cache's map, counters and queued lines, and store and evict expect
 * the caller to hold it. Fresh renders enter pinned and stay so until set_pins says which keys are
 * still wanted.
 */
#include "engine/media/variants.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "dsp/sample_data.h"
#include "engine/media/warp.h"

namespace engine::variants {

namespace fs = std::filesystem;

namespace {

// Failures hold no audio, so the byte budget can't bound them; this count does.
constexpr std::uint32_t kMaxFailures = 256;
// Seconds of output, not input: at the top ratio of 16, a source of two minutes would give 32
// minutes and is refused.
constexpr double kLongestSeconds = 1800.0;

std::size_t mix_hash(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// slicing.grid stays out of the hash: keys that differ just there land in one bucket, and the
// map's equality test has to tell them apart.
std::size_t warp_hash(const warp::WarpKey& w) {
  std::size_t h = static_cast<std::size_t>(w.mode);
  for (const auto& [s, b] : w.markers) h = mix_hash(mix_hash(h, static_cast<std::size_t>(s)), static_cast<std::size_t>(b));
  for (std::uint64_t v : {w.tempo, w.fade, w.grain, w.flux, std::uint64_t{w.slicing.per_beat}}) h = mix_hash(h, v);
  for (const auto& [s, b] : w.beat_line) h = mix_hash(mix_hash(h, static_cast<std::size_t>(s)), static_cast<std::size_t>(b));
  return h;
}

// Rounds down, for log text: 1,048,575 bytes show as 0 MB.
std::uint64_t whole_mb(std::size_t bytes) { return bytes / 1048576; }

}  // namespace

// Stores the settings as rounded integers, so keys compare and hash exactly and nearly equal
// settings share one render. span and one_shot keep their defaults here; a caller that needs them
// sets them on the returned key.
std::pair<VariantKey, std::optional<std::string>> VariantKey::warped(const fs::path& source,
                                                                    std::optional<samples::FileTime> mtime,
                                                                    bool formants, const model_ext::WarpMap* warp,
                                                                    double ratio, double pitch, double tempo) {
  auto resolved = warp::resolve(warp, ratio, pitch, tempo);
  VariantKey k;
  k.source = source;
  k.mtime = mtime;
  const double r = resolved.ratio, p = resolved.pitch;
  // Clamping comes before scaling, so the rounded value stays within 62,500,000 to 16,000,000,000;
  // a ratio of 4/3 becomes 1,333,333,333.
  k.ratio = std::isfinite(r) ? static_cast<std::uint64_t>(std::llround(std::clamp(r, 1.0 / 16.0, 16.0) * 1e9)) : kUnitRatio;
  k.pitch = std::isfinite(p) ? static_cast<std::int32_t>(std::llround(std::clamp(p, -48.0, 48.0) * 1000.0)) : 0;
  // Tested on the rounded pitch: a shift of 0.0004 st is stored as 0 and drops the flag, so both
  // formant settings give the same key.
  k.formants = k.pitch != 0 && formants;
  // The warp is kept where it can change the sound: with markers, or in a mode other than Complex
  // that has a stretch or shift to do. Beats at ratio 1 and pitch 0 without markers thus shares
  // the plain key.
  if (resolved.key && (!resolved.key->markers.empty() ||
                       (resolved.key->mode != warp::Mode::Complex && (k.ratio != kUnitRatio || k.pitch != 0))))
    k.warp = std::move(resolved.key);
  return {std::move(k), std::move(resolved.warning)};
}

std::string VariantKey::describe() const {
  const fs::path name = source.filename();
  std::string s = fmt::format("'{}' ×{:.4f}", dsp::files::display(name.empty() ? source : name),
                              static_cast<double>(ratio) / 1e9);
  if (pitch != 0) s += fmt::format(" {:+.2f} st{}", pitch / 1000.0, formants ? " (formants kept)" : "");
  if (warp) s += fmt::format(" ({})", warp->describe());
  if (span.to > 0) s += fmt::format(" of {:.2f}..{:.2f} s", span.from / 1e9, span.to / 1e9);
  return s;
}

// Compares the cheap numbers first and leaves the path, the costliest test, for last.
bool VariantKey::operator==(const VariantKey& o) const {
  if (ratio != o.ratio || pitch != o.pitch || formants != o.formants || mtime != o.mtime || span != o.span ||
      one_shot != o.one_shot)
    return false;
  // Two keys resolved separately hold different pointers, so unequal pointers still match when
  // both are set and their contents are equal.
  if (warp != o.warp && (!warp || !o.warp || !(*warp == *o.warp))) return false;
  return samples::same_path(source, o.source);
}

// Keys that compare equal must hash equal, so path_hash has to agree for paths that same_path
// accepts. A field added to operator== may be left out here, but not the other way round.
std::size_t VariantKeyHash::operator()(const VariantKey& k) const {
  std::size_t h = samples::path_hash(k.source);
  if (k.mtime) h = mix_hash(mix_hash(h, static_cast<std::size_t>(k.mtime->sec)), k.mtime->nsec);
  h = mix_hash(h, k.ratio);
  h = mix_hash(h, static_cast<std::size_t>(static_cast<std::uint32_t>(k.pitch)));
  h = mix_hash(h, k.formants);
  if (k.warp) h = mix_hash(h, warp_hash(*k.warp));
  h = mix_hash(h, k.one_shot);
  if (k.span.to > 0) h = mix_hash(mix_hash(h, static_cast<std::size_t>(k.span.from)), static_cast<std::size_t>(k.span.to));
  return h;
}

// ---- the cache ----

Found VariantCache::lookup(const VariantKey& key) {
  std::lock_guard lk(mu_);
  // The counter is the cache's clock: lookups, misses included, and audio inserts advance it, so a
  // higher stamp means a later use.
  ++uses_;
  auto it = map_.find(key);
  if (it == map_.end()) return Missing{};
  if (auto* ready = std::get_if<Ready>(&it->second)) {
    ready->stamp = uses_;
    // The returned pointer raises the use count, which keeps evict away from this audio for as
    // long as the caller holds it.
    return ready->audio;
  }
  return std::get<Failed>(it->second);
}

// Needs mu_ held. It takes the replaced audio's bytes off the total but does not add the new ones;
// insert does that afterwards.
void VariantCache::store(const VariantKey& key, Entry entry) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(key, std::move(entry));
    return;
  }
  if (auto* old = std::get_if<Ready>(&it->second)) total_ -= old->size;
  it->second = std::move(entry);
}

void VariantCache::insert(const VariantKey& key, std::shared_ptr<const dsp::SampleData> audio, bool pinned) {
  // Counted before the lock is taken, so other threads don't wait for it. Null audio counts as 0
  // bytes.
  std::size_t samples = 0;
  if (audio)
    for (const auto& ch : audio->channels) samples += ch.size();
  // Four bytes per float: a minute of stereo at 48 kHz is 5,760,000 samples, so 23,040,000 bytes.
  const std::size_t size = 4 * samples;
  std::lock_guard lk(mu_);
  ++uses_;
  store(key, Ready{pinned, size, uses_, std::move(audio)});
  total_ += size;
  // New audio has the newest stamp and is the last choice, yet when unpinned and unheld it can be
  // dropped by this very call if the rest doesn't free enough.
  evict();
}

void VariantCache::insert_failed(const VariantKey& key, std::string text) {
  std::lock_guard lk(mu_);
  // The 257th call clears the earlier texts; lookups of those keys then find nothing. total_ needs
  // no change, as failures carry no bytes.
  if (failures_ >= kMaxFailures) {
    std::erase_if(map_, [](const auto& e) { return std::holds_alternative<Failed>(e.second); });
    failures_ = 0;
  }
  store(key, Failed{std::move(text)});
  ++failures_;
}

void VariantCache::set_pins(const KeySet& keys) {
  std::lock_guard lk(mu_);
  // Keys without ready audio are passed over and their pin is not remembered. Audio absent from
  // `keys` loses its pin and may go in the evict below.
  for (auto& [key, entry] : map_)
    if (auto* ready = std::get_if<Ready>(&entry)) ready->pinned = keys.contains(key);
  evict();
}

// Letting go of audio outside the cache evicts nothing by itself; this call makes use of what was
// released.
void VariantCache::trim() {
  std::lock_guard lk(mu_);
  evict();
}

// Audio that is pinned or still held outside the cache is never dropped;
// while only such audio is left over budget, one warning says so.
void VariantCache::evict() {
  while (total_ > budget_) {
    auto victim = map_.end();
    std::uint64_t oldest = UINT64_MAX;
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      const auto* ready = std::get_if<Ready>(&it->second);
      // A count of 1 is the cache's own pointer. lookup, which hands out copies, needs the same
      // lock, so it can't add a holder during the scan.
      if (!ready || ready->pinned || ready->audio.use_count() > 1) continue;
      if (ready->stamp < oldest) {
        oldest = ready->stamp;
        victim = it;
      }
    }
    if (victim == map_.end()) {
      // The flag silences repeats until the total fits the budget again and the last line resets
      // it.
      if (!over_) {
        over_ = true;
        logs_.emplace_back("warn", fmt::format("Stretched audio in use needs {} MB, over the {} MB stretch cache; "
                                               "keeping it (nothing unused to evict)",
                                               whole_mb(total_), whole_mb(budget_)));
        has_logs_.store(true, std::memory_order_release);
      }
      return;
    }
    // Size and name are read before the erase, which ends the entry's life.
    const std::size_t size = std::get<Ready>(victim->second).size;
    std::string name = victim->first.describe();
    map_.erase(victim);
    total_ -= size;
    logs_.emplace_back("info", fmt::format("Stretch cache: evicted {} ({} MB; cache {} MB of {} MB)", name,
                                           whole_mb(size), whole_mb(total_), whole_mb(budget_)));
    has_logs_.store(true, std::memory_order_release);
  }
  over_ = false;
}

std::vector<LogLine> VariantCache::drain_logs() {
  // Lets a caller poll often without taking the lock. A line queued just after this check waits
  // for the next call.
  if (!has_logs_.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(mu_);
  has_logs_.store(false, std::memory_order_relaxed);
  return std::exchange(logs_, {});
}

std::size_t VariantCache::total_bytes() const {
  std::lock_guard lk(mu_);
  return total_;
}

// ---- computing ----

stretch::Result<std::shared_ptr<dsp::SampleData>> compute(const dsp::SampleData& source, const VariantKey& key,
                                                          const std::atomic<bool>& cancel) {
  // Channels after the second are ignored, and the shortest one used sets the length.
  const std::size_t used = std::min<std::size_t>(source.channels.size(), 2);
  std::size_t frames = used ? source.channels.front().size() : 0;
  for (std::size_t c = 0; c < used; ++c) frames = std::min(frames, source.channels[c].size());
  const double rate = source.sample_rate;
  // A copy of part of the source reads only that part.
  std::size_t first = 0;
  if (key.span.to > 0 && rate > 0.0) {
    // Turns nanoseconds into a frame within the source: 0.5 s at 48 kHz gives 24,000.
    auto frame = [&](std::int64_t ns) {
      return static_cast<std::size_t>(std::clamp(std::round(static_cast<double>(ns) / 1e9 * rate), 0.0,
                                                 static_cast<double>(frames)));
    };
    first = frame(key.span.from);
    // The max turns a span that ends before it starts into an empty one instead of wrapping the
    // unsigned difference.
    frames = std::max(first, frame(key.span.to)) - first;
  }
  stretch::Channels cut;
  cut.reserve(used);
  for (std::size_t c = 0; c < used; ++c) {
    const auto at = source.channels[c].begin() + static_cast<std::ptrdiff_t>(first);
    cut.emplace_back(at, at + static_cast<std::ptrdiff_t>(frames));
  }
  const double ratio = static_cast<double>(key.ratio) / 1e9, pitch = key.pitch / 1000.0;

  stretch::Result<stretch::Channels> out = stretch::Channels{};
  // A variant that plays as a loop reads across the seam from its end into
  // its start, so copies back to back join as the source does; a one-shot
  // reads silence there. Either way the stretch has audio on both sides of
  // the file, so its first and last frames keep their level (with nothing
  // there each copy faded in over 1 ms and tailed off at its end: up to
  // 24 dB down).
  if (key.warp) {
    out = warp::render_looped(cut, key.formants, *key.warp, cancel, rate, ratio, pitch, kLongestSeconds, key.one_shot);
  } else {
    const double n = std::max(0.0, std::round(ratio * static_cast<double>(frames)));
    // The length is checked before any rendering; the floor of 1 keeps the limit above zero for a
    // rate of 0.
    if (n > std::max(rate, 1.0) * kLongestSeconds)
      return stretch::StretchError::failed(fmt::format(
          "the result would be longer than {} minutes; shorten the sample or lower the stretch", kLongestSeconds / 60));
    if (frames > 0 && n > 0) {
      // Its exact length, round(ratio x frames): the stretch alone floors,
      // and a ratio known to a billionth is a hair short (255,999 frames of
      // 256,000 for 4 s at 120/90).
      const std::size_t context = std::min(frames, warp::seam_frames(rate));
      out = stretch::stretch_planar(warp::with_seam(cut, frames, context, key.one_shot),
                                    stretch::StretchParams{ratio, pitch, key.formants}, cancel, rate);
      if (out) {
        // The stretched lead-in goes from the front: 4,800 frames of context at ratio 1.5 take
        // 7,200 with them. The resize then cuts the trailing context, or pads with silence, to n.
        const auto from = static_cast<std::size_t>(std::round(ratio * static_cast<double>(context)));
        for (auto& ch : out.value()) {
          ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(std::min(from, ch.size())));
          ch.resize(static_cast<std::size_t>(n), 0.0f);
        }
      }
    } else {
      out = stretch::stretch_planar(cut, stretch::StretchParams{ratio, pitch, key.formants}, cancel, rate);
    }
  }
  if (!out) return out.error();
  auto data = std::make_shared<dsp::SampleData>();
  data->channels = std::move(out.value());
  data->sample_rate = source.sample_rate;
  data->root_key = source.root_key;
  return data;
}

Outcome run_job(VariantCache& cache, const VariantJob& job) {
  if (job.cancel && job.cancel->load()) return Skipped{};
  // Ready audio alone ends the job here; a stored failure is tried again.
  if (std::holds_alternative<std::shared_ptr<const dsp::SampleData>>(cache.lookup(job.key))) return Done{0.0};
  // Stands in when the job has no cancel flag, since compute needs a reference; being static, it
  // outlives the call.
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancel = job.cancel ? *job.cancel : never;
  const auto start = std::chrono::steady_clock::now();
  std::optional<stretch::Result<std::shared_ptr<dsp::SampleData>>> made;
  try {
    // Thrown inside the try so that a missing source is stored and reported like any other
    // exception.
    if (!job.source) throw std::invalid_argument("no source audio");
    made = compute(*job.source, job.key, cancel);
  } catch (...) {
    std::string text = fmt::format("Time-stretch crashed on {}", job.key.describe());
    cache.insert_failed(job.key, text);
    return Failed{std::move(text)};
  }
  if (!*made) {
    const auto& err = made->error();
    // Nothing is stored for a cancelled job, so the same key can be computed later.
    if (err.is_cancelled()) return Skipped{};
    std::string text = fmt::format("Could not time-stretch {}: {}", job.key.describe(), err.message);
    cache.insert_failed(job.key, text);
    return Failed{std::move(text)};
  }
  // Pinned, so the evict inside insert can't drop the audio before set_pins has had its say.
  cache.insert(job.key, std::move(made->value()), true);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Done{std::max(0.0, secs)};
}

// Jobs are taken from the back, so the last listed starts first. Failures come back as texts,
// while an exception that escapes run_job is rethrown once the threads have ended.
std::vector<std::string> compute_all(VariantCache& cache,
                                     std::vector<std::pair<VariantKey, std::shared_ptr<const dsp::SampleData>>> jobs,
                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                     const std::function<void(double)>& progress) {
  std::vector<std::string> failures;
  if (jobs.empty()) return failures;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t cpus = online > 0 ? static_cast<std::size_t>(online) : 2;
  const std::size_t count = std::min(jobs.size(), std::min<std::size_t>(cpus, 8));
  const std::size_t total = jobs.size();
  std::mutex jobs_mu, out_mu, wait_mu;
  std::condition_variable wake;
  std::exception_ptr fault;
  // Each thread's share of its current job, the jobs done, the threads done.
  std::vector<std::atomic<double>> cells(count);
  std::atomic<std::size_t> done{0}, finished{0};
  auto work = [&](std::size_t slot) {
    const stretch::ProgressScope scope(&cells[slot]);
    try {
      for (;;) {
        VariantJob job;
        {
          std::lock_guard lk(jobs_mu);
          if (jobs.empty()) break;
          job.key = std::move(jobs.back().first);
          job.source = std::move(jobs.back().second);
          jobs.pop_back();
        }
        job.cancel = cancel;
        cells[slot].store(0.0);
        // After a cancel, run_job returns at once for each job left, so the queue empties without
        // an exit of its own.
        const Outcome outcome = run_job(cache, job);
        done.fetch_add(1);
        cells[slot].store(0.0);
        if (const auto* f = std::get_if<Failed>(&outcome)) {
          std::lock_guard lk(out_mu);
          failures.push_back(f->message);
        }
      }
    } catch (...) {
      std::lock_guard lk(out_mu);
      // The first exception is kept. It ends this thread's loop, while the others go on with the
      // queue.
      if (!fault) fault = std::current_exception();
    }
    {
      // Raised under wait_mu, or the wake could fall between the caller's check and its sleep and
      // be missed.
      std::lock_guard lk(wait_mu);
      finished.fetch_add(1);
    }
    wake.notify_all();
  };
  {
    // The threads join at the end of this block, also when `progress` throws, so the locals they
    // use outlive them and `fault` and `failures` can be read without a lock afterwards.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work, i);
    // The caller hears how far the jobs have got every 100 ms, never less
    // than before, so a long warp never looks stalled.
    double told = 0.0;
    while (progress) {
      std::unique_lock lk(wait_mu);
      if (wake.wait_for(lk, std::chrono::milliseconds(100), [&] { return finished.load() == count; })) break;
      // Released before the callback, so a slow `progress` can't hold up a thread that is
      // finishing.
      lk.unlock();
      // With 4 jobs, 1 done and two cells at 0.5 and 0.25, the share is 1.75 / 4 = 0.4375.
      double sum = static_cast<double>(done.load());
      for (const auto& c : cells) sum += c.load();
      const double share = std::min(sum / static_cast<double>(total), 1.0);
      if (share > told) {
        told = share;
        progress(share);
      }
    }
  }
  if (fault) std::rethrow_exception(fault);
  return failures;
}

}  // namespace engine::variants
