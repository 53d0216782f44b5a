#include "analyzer/key.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "analyzer/audio.h"
#include "analyzer/features.h"
#include "analyzer/total_order.h"
#include "analyzer/trace.h"

namespace analyzer::key {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Magnitudes of a power spectrogram, median-smoothed over time.
std::vector<float> smoothed_magnitudes(features::Spectrogram& spec, size_t radius) {
  for (float& p : spec.power) p = std::sqrt(p);
  return temporal_median(spec.power, spec.frames, spec.bins, radius);
}

float largest(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) {
    if (total_greater(x, m)) m = x;
  }
  return m;
}

float cents(float a, float b) { return std::fabs(1200.0f * std::log2(a / b)); }

constexpr float kBassRegisterHz = 127.14f;  // MIDI 47.5, where the bass chroma ends

// Marks the wide peaks below 220 Hz that the fine spectrogram also saw, or
// the fine ones, whichever group is weaker.
std::vector<bool> overlapping(const std::vector<Peak>& peaks, size_t nlow) {
  std::vector<bool> removed(peaks.size(), false);
  for (size_t j = nlow; j < peaks.size(); ++j) {
    if (!(peaks[j].freq < 220.0f)) continue;
    for (size_t k = 0; k < nlow; ++k) {
      if (removed[k] || !(cents(peaks[k].freq, peaks[j].freq) < 40.0f)) continue;
      std::vector<size_t> group{k};
      for (size_t l = k + 1; l < nlow; ++l) {
        if (!removed[l] && cents(peaks[l].freq, peaks[j].freq) < 40.0f) group.push_back(l);
      }
      float mx = 0.0f;
      for (size_t g : group) {
        if (total_greater(peaks[g].amp, mx)) mx = peaks[g].amp;
      }
      if (peaks[j].amp >= mx) {
        for (size_t g : group) removed[g] = true;
      } else {
        removed[j] = true;
      }
      break;
    }
  }
  return removed;
}

}  // namespace

std::vector<float> temporal_median(std::span<const float> mags, size_t frames, size_t bins, size_t radius) {
  std::vector<float> out(frames * bins);
  if (frames == 0) return out;
  // One sorted window per bin, slid along the frames: each step drops the
  // frame that leaves and inserts the one that enters. Values are kept as
  // their total-order keys, so plain integer comparisons sort them.
  const size_t width = 2 * radius + 1;
  std::vector<int32_t> win(bins * width);
  size_t count = 0;
  auto insert = [&](size_t frame) {
    for (size_t b = 0; b < bins; ++b) {
      int32_t* w = &win[b * width];
      const int32_t k = total_key(mags[frame * bins + b]);
      size_t at = count;
      for (; at > 0 && k < w[at - 1]; --at) w[at] = w[at - 1];
      w[at] = k;
    }
    ++count;
  };
  auto erase = [&](size_t frame) {
    for (size_t b = 0; b < bins; ++b) {
      int32_t* w = &win[b * width];
      const int32_t k = total_key(mags[frame * bins + b]);
      size_t at = 0;
      while (w[at] != k) ++at;
      for (; at + 1 < count; ++at) w[at] = w[at + 1];
    }
    --count;
  };
  for (size_t u = 0; u <= std::min(radius, frames - 1); ++u) insert(u);
  for (size_t t = 0; t < frames; ++t) {
    if (t > 0) {
      if (t > radius) erase(t - radius - 1);
      if (t + radius < frames) insert(t + radius);
    }
    for (size_t b = 0; b < bins; ++b) out[t * bins + b] = from_total_key(win[b * width + count / 2]);
  }
  return out;
}

void frame_peaks(std::span<const float> v, const PeakBand& band, std::vector<double>& prefix,
                 std::vector<Peak>& peaks) {
  const size_t n = v.size();
  if (n < 3) return;
  prefix.assign(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + std::log(static_cast<double>(v[i]) + 1e-12);
  const size_t lo = std::max<size_t>(band.lo_bin, 1);
  const size_t hi = std::min(band.hi_bin, n - 2);
  for (size_t i = lo; i <= hi; ++i) {
    if (!(v[i] > v[i - 1] && v[i] > band.floor && v[i] >= v[i + 1])) continue;
    const size_t h = std::max<size_t>(static_cast<size_t>(std::lround(0.12 * static_cast<double>(i))), 3);
    const size_t a = i > h ? i - h : 0;
    const size_t b = std::min(n, i + 1 + h);
    const float g = static_cast<float>(std::exp((prefix[b] - prefix[a]) / static_cast<double>(b - a)));
    if (v[i] < 2.5118864f * g) continue;
    const float lc = std::log(v[i] + 1e-12f), ll = std::log(v[i - 1] + 1e-12f), lr = std::log(v[i + 1] + 1e-12f);
    const float den = ll - 2.0f * lc + lr;
    const float shift = std::fabs(den) >= 1e-12f ? std::clamp(0.5f * (ll - lr) / den, -0.5f, 0.5f) : 0.0f;
    peaks.push_back({(static_cast<float>(i) + shift) * band.bin_hz, v[i] * band.scale, band.high_band});
  }
}

std::vector<Note> sieve(std::vector<Peak>& peaks) {
  // A plucked or bowed bass often sounds its octave and twelfth louder than
  // its fundamental. Held to the 1/h fall-off, those partials stay behind as
  // treble notes an octave and a fifth above the bass and read as chord
  // tones, so a triad over its third turns into the triad on its bass. Below
  // MIDI 48 the second and third partials get twice and 4/3 the allowance
  // (an octave up to 1.5 x the fundamental, a twelfth up to 4/3 x the
  // octave); higher ones keep the usual one, as the fifth partial is the
  // major third of a chord over a bass root.
  constexpr float kBassLowPartials[2] = {3.0f, 2.0f};
  std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return total_less(a.freq, b.freq); });
  std::vector<Note> notes;
  for (const Peak& p : peaks) {
    bool absorbed = false;
    for (Note& note : notes) {
      const float ratio = p.freq / note.freq;
      const float hf = std::round(ratio);
      if (!(hf >= 2.0f && hf <= 16.0f)) continue;
      const int h = static_cast<int>(hf);
      if (!(cents(ratio, hf) <= hf + 20.0f)) continue;
      if (h >= 4 && h % 2 == 0) {
        bool lower_even = false;
        for (int j = 2; j <= h - 2; j += 2) lower_even |= note.harmonics[static_cast<size_t>(j)] > 0.0f;
        if (!lower_even) continue;
      }
      const float allow = note.freq < kBassRegisterHz && h <= 3 ? kBassLowPartials[h - 2] : 1.5f;
      float expected = 0.0f;
      const float below = note.harmonics[static_cast<size_t>(h - 1)];
      if (below > 0.0f) expected = std::max(0.0f, below * allow * static_cast<float>(h - 1) / hf);
      const float two_below = h >= 3 ? note.harmonics[static_cast<size_t>(h - 2)] : 0.0f;
      if (two_below > 0.0f) expected = std::max(expected, two_below * allow * static_cast<float>(h - 2) / hf);
      if (p.amp <= expected) {
        note.energy += p.amp * p.amp;
        float& slot = note.harmonics[static_cast<size_t>(h)];
        slot = std::max(slot, p.amp);
        absorbed = true;
        break;
      }
    }
    if (!absorbed) {
      Note n{p.freq, p.amp, p.amp * p.amp, {}};
      n.harmonics[1] = p.amp;
      notes.push_back(n);
    }
  }
  return notes;
}

namespace {

// temporal_median() over rows that arrive one by one: row t comes out once
// row t + radius is in (or at the end), with the same values.
class SlidingMedian {
 public:
  SlidingMedian(size_t frames, size_t bins, size_t radius)
      : frames_(frames), bins_(bins), radius_(radius), width_(2 * radius + 1), win_(bins * width_),
        rows_((width_ + 1) * bins), out_(bins) {}

  // Takes row `pushed_` and hands every row now complete to `use`.
  template <class F>
  void push(std::span<const float> row, F&& use) {
    std::copy(row.begin(), row.end(), rows_.begin() + static_cast<long>((pushed_ % (width_ + 1)) * bins_));
    if (pushed_ <= radius_) insert(pushed_);
    ++pushed_;
    while (next_ < frames_ && next_ + radius_ < pushed_) emit(use);
  }
  template <class F>
  void finish(F&& use) {
    while (next_ < frames_) emit(use);
  }

 private:
  // Emitting row t reads rows t - radius - 1 .. t + radius: one more than the window.
  const float* raw(size_t frame) const { return &rows_[(frame % (width_ + 1)) * bins_]; }
  void insert(size_t frame) {
    const float* m = raw(frame);
    for (size_t b = 0; b < bins_; ++b) {
      int32_t* w = &win_[b * width_];
      const int32_t k = total_key(m[b]);
      size_t at = count_;
      for (; at > 0 && k < w[at - 1]; --at) w[at] = w[at - 1];
      w[at] = k;
    }
    ++count_;
  }
  void erase(size_t frame) {
    const float* m = raw(frame);
    for (size_t b = 0; b < bins_; ++b) {
      int32_t* w = &win_[b * width_];
      const int32_t k = total_key(m[b]);
      size_t at = 0;
      while (w[at] != k) ++at;
      for (; at + 1 < count_; ++at) w[at] = w[at + 1];
    }
    --count_;
  }
  template <class F>
  void emit(F&& use) {
    const size_t t = next_;
    if (t > 0) {
      if (t > radius_) erase(t - radius_ - 1);
      if (t + radius_ < frames_) insert(t + radius_);
    }
    for (size_t b = 0; b < bins_; ++b) out_[b] = from_total_key(win_[b * width_ + count_ / 2]);
    use(t, std::span<const float>(out_));
    ++next_;
  }

  size_t frames_, bins_, radius_, width_;
  std::vector<int32_t> win_;
  std::vector<float> rows_;  // the last width_ + 1 raw rows, by frame modulo width_ + 1
  std::vector<float> out_;
  size_t count_ = 0, pushed_ = 0, next_ = 0;
};

// A wide-band peak found before the level floor was known: its magnitude
// for the floor test and, for the tonal share, the magnitudes of the bins
// around it.
struct Candidate {
  Peak peak;  // amp holds the magnitude
  std::array<float, 3> around;
  uint8_t around_count;
};

// What the profiles need of a note.
struct NoteWeight {
  float freq;
  float energy;
};

// A bass instrument often sounds its twelfth (its third partial) louder
// than its fundamental and louder than the chord tones around it. Folded
// into the treble it adds the bass's fifth to every chord, so a triad over
// its third reads as the triad on the bass. How loud the twelfth runs
// against the fundamental depends on the instrument, so it is measured on
// the piece: the median ratio over the frames with a bass note within five
// seconds, which follows a change of instrument between sections (a chord
// tone on the same pitch only raises it, and only as far as the chord's
// fifth, the tone the bass already names). Each frame hands the peak at the
// twelfth to the bass note, up to twice that ratio times the fundamental; a
// chord tone louder than that keeps the rest. Only the profiles that chords
// are read from change: for the key and the sections the twelfth reinforces
// the fifth above the root, which the key profiles expect.
constexpr int kBassTwelfth = 3;
constexpr float kBassTwelfthMargin = 2.0f;
constexpr float kBassTwelfthSeconds = 5.0f;

// The loudest note of the bass register among a frame's notes.
const Note* bass_fundamental(const std::vector<Note>& notes) {
  const Note* best = nullptr;
  for (const Note& n : notes) {
    if (n.freq < kBassRegisterHz && (!best || total_greater(n.amp, best->amp))) best = &n;
  }
  return best;
}

// The index of the loudest peak within the sieve's tolerance of partial h
// of `freq`, or the peak count when there is none.
size_t partial_peak(std::span<const Peak> peaks, float freq, int h) {
  size_t best = peaks.size();
  const float hf = static_cast<float>(h);
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (!(cents(peaks[i].freq, freq * hf) <= hf + 20.0f)) continue;
    if (best == peaks.size() || total_greater(peaks[i].amp, peaks[best].amp)) best = i;
  }
  return best;
}

// Per frame with a bass note: its fundamental and the twelfth's peak.
struct BassTwelfth {
  float freq = 0;  // 0: no bass note
  float amp = 0;
  float ratio = 0;  // the twelfth's amplitude over the fundamental's
};

// Also gives each frame's notes as the sieve finds them, and as the key
// hears them: the sieve takes a bass note's twelfth into the note only where
// the fundamental is loud, which varies from note to note of one instrument
// (a D under a G of the same bass), and so would hand the fifth of some
// chords to their roots and not of others, tilting the key towards the
// chords on the loud notes. The key takes every twelfth as the fifth.
std::vector<BassTwelfth> bass_twelfths(const std::vector<std::vector<Peak>>& frames,
                                       std::vector<std::vector<NoteWeight>>& weights,
                                       std::vector<std::vector<NoteWeight>>& key_weights) {
  std::vector<BassTwelfth> out(frames.size());
  std::vector<Peak> scratch;
  for (size_t t = 0; t < frames.size(); ++t) {
    scratch = frames[t];
    const std::vector<Note> notes = sieve(scratch);
    for (const Note& note : notes) {
      weights[t].push_back({note.freq, note.energy});
      const float twelfth = note.freq < kBassRegisterHz ? note.harmonics[kBassTwelfth] : 0.0f;
      const float moved = std::min(twelfth * twelfth, note.energy - note.amp * note.amp);
      if (moved > 0.0f) {
        key_weights[t].push_back({note.freq, note.energy - moved});
        key_weights[t].push_back({note.freq * static_cast<float>(kBassTwelfth), moved});
      } else {
        key_weights[t].push_back({note.freq, note.energy});
      }
    }
    const Note* bass = bass_fundamental(notes);
    if (!bass || !(bass->amp > 0.0f)) continue;
    const size_t p = partial_peak(frames[t], bass->freq, kBassTwelfth);
    out[t] = {bass->freq, bass->amp, p < frames[t].size() ? frames[t][p].amp / bass->amp : 0.0f};
  }
  return out;
}

// The typical ratio around each frame with a bass note.
std::vector<float> typical_twelfths(const std::vector<BassTwelfth>& measured, size_t radius) {
  const size_t n = measured.size();
  std::vector<float> out(n, 0.0f), window;
  for (size_t t = 0; t < n; ++t) {
    if (!(measured[t].freq > 0.0f)) continue;
    window.clear();
    for (size_t u = t > radius ? t - radius : 0; u < std::min(n, t + radius + 1); ++u) {
      if (measured[u].freq > 0.0f) window.push_back(measured[u].ratio);
    }
    auto mid = window.begin() + static_cast<long>(window.size() / 2);
    std::nth_element(window.begin(), mid, window.end(), total_less);
    out[t] = *mid;
  }
  return out;
}

// Takes the bass's share out of the peak at its twelfth; returns the energy
// taken.
float twelfth_to_bass(std::vector<Peak>& peaks, const BassTwelfth& bass, float typical) {
  const size_t p = partial_peak(peaks, bass.freq, kBassTwelfth);
  if (p == peaks.size()) return 0.0f;
  const float share = kBassTwelfthMargin * typical * bass.amp;
  const float power = peaks[p].amp * peaks[p].amp, taken = std::min(share * share, power);
  peaks[p].amp = std::sqrt(power - taken);
  if (!(peaks[p].amp > 0.0f)) peaks.erase(peaks.begin() + static_cast<long>(p));
  return taken;
}

}  // namespace

JobResult<Chroma> chroma(std::span<const float> samples, const JobCtx& ctx, float sr) {
  using R = JobResult<Chroma>;
  // The fine low spectrogram is small and is made whole first; the wide one
  // goes by in pieces, each frame leaving only its candidate peaks, because
  // the level floor that picks among them depends on the loudest frame.
  const float bw1 = sr / 8192.0f;
  const size_t highest1 = std::min(static_cast<size_t>(std::floor(5000.0f / bw1)) + 2, size_t{4096});

  const float sr2 = sr / 8.0f, bw2 = sr2 / 4096.0f;
  std::optional<features::Spectrogram> fine;
  {
    const auto low = audio::decimate(samples, 8, ctx);
    if (!low) return R::fail(JobError::cancelled());
    const size_t highest2 = std::min(static_cast<size_t>(std::floor(242.0f / bw2)) + 2, size_t{2048});
    fine = features::power_spectrogram(*low, 4096, 512, highest2, ctx, sr2);
  }
  if (!fine || ctx.cancelled()) return R::fail(JobError::cancelled());
  const auto fmag = smoothed_magnitudes(*fine, 2);
  const size_t f2 = fine->frames, n2 = fine->bins;
  fine.reset();
  const float fine_top = largest(fmag);

  const size_t f1 = samples.empty() ? 0 : samples.size() / 2048 + 1;
  const size_t n1 = std::min<size_t>(8192 / 2, highest1) + 1;
  const size_t wide_lo = static_cast<size_t>(std::ceil(110.0f / bw1));
  const size_t e220 = std::clamp(static_cast<size_t>(std::ceil(220.0f / bw1)), wide_lo, n1 - 2);
  const auto floor_level = [&](float wide_top) {
    return std::max(wide_top / 2048.0f, fine_top / 1024.0f) * 0.00031622776f;
  };

  std::vector<std::vector<Candidate>> candidates(f1);
  std::vector<double> totals(f1, 0.0);
  float wide_top = 0.0f;
  {
    std::vector<double> prefix;
    std::vector<Peak> found;
    SlidingMedian median(f1, n1, 4);
    auto take = [&](size_t t, std::span<const float> frame) {
      wide_top = std::max(wide_top, largest(frame), total_less);
      // A floor from the loudest frame so far is never above the final one.
      // Scale 1 keeps each peak's magnitude for the final floor test.
      const PeakBand band{wide_lo, n1 - 2, bw1, 1.0f, floor_level(wide_top) * 2048.0f, true};
      found.clear();
      frame_peaks(frame, band, prefix, found);
      auto& kept = candidates[t];
      kept.reserve(found.size());
      for (const Peak& p : found) {
        Candidate c{p, {}, 0};
        if (p.freq >= 220.0f) {
          const long centre = std::lround(p.freq / bw1);
          const long first = std::max(centre - 1, 0L), end = std::min(centre + 2, static_cast<long>(n1));
          for (long b = first; b < end; ++b) c.around[c.around_count++] = frame[static_cast<size_t>(b)];
        }
        kept.push_back(c);
      }
      double total = 0;
      for (size_t b = e220; b <= n1 - 2; ++b) total += static_cast<double>(frame[b]) * frame[b];
      totals[t] = total;
    };
    std::vector<float> mag;
    auto smooth = [&](const features::Spectrogram& piece, size_t) {
      for (size_t t = 0; t < piece.frames; ++t) {
        auto row = piece.frame(t);
        mag.assign(row.begin(), row.end());
        for (float& p : mag) p = std::sqrt(p);
        median.push(mag, take);
      }
    };
    const bool done = features::spectrogram_pieces(samples, 8192, 2048, highest1, ctx, sr, 64, smooth);
    if (!done || ctx.cancelled()) return R::fail(JobError::cancelled());
    median.finish(take);
  }

  const float level = floor_level(wide_top);
  const PeakBand fine_band{static_cast<size_t>(std::floor(26.0f / bw2)),
                           std::min(n2 - 2, static_cast<size_t>(std::floor(220.0f / bw2))), bw2, 1.0f / 1024.0f,
                           level * 1024.0f, false};
  const float wide_floor = level * 2048.0f;

  Chroma c;
  c.rate = sr / 2048.0f;
  c.treble_reach = 4096.0f / sr;
  c.tonal.assign(f1, 0.0f);
  std::vector<std::vector<NoteWeight>> notes(f1);
  std::vector<std::vector<Peak>> frame_peak_lists(f1);
  std::vector<double> prefix;
  std::vector<Peak> peaks;
  std::vector<const Candidate*> wide_kept;
  for (size_t t = 0; t < f1; ++t) {
    if (t % 256 == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
    peaks.clear();
    if (f2 > 0) {
      const size_t ft = std::min(f2 - 1, (t + 1) / 2);
      frame_peaks({fmag.data() + ft * n2, n2}, fine_band, prefix, peaks);
    }
    const size_t nlow = peaks.size();
    wide_kept.clear();
    for (const Candidate& cand : candidates[t]) {
      if (cand.peak.amp > wide_floor) {
        peaks.push_back({cand.peak.freq, cand.peak.amp * (1.0f / 2048.0f), true});
        wide_kept.push_back(&cand);
      }
    }
    const std::vector<bool> removed = overlapping(peaks, nlow);
    // The tonal share: the bins around each wide peak that stays, from
    // 220 Hz up, in order.
    double peak_energy = 0;
    for (size_t i = nlow; i < peaks.size(); ++i) {
      if (removed[i] || !(peaks[i].freq >= 220.0f)) continue;
      const Candidate& cand = *wide_kept[i - nlow];
      for (uint8_t b = 0; b < cand.around_count; ++b) {
        peak_energy += static_cast<double>(cand.around[b]) * cand.around[b];
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < peaks.size(); ++i) {
      if (!removed[i]) peaks[kept++] = peaks[i];
    }
    peaks.resize(kept);
    const double total = totals[t];
    c.tonal[t] = total > 0 ? static_cast<float>(std::min(peak_energy / total, 1.0)) : 0.0f;
    frame_peak_lists[t] = peaks;
    std::vector<Candidate>().swap(candidates[t]);
  }
  std::vector<std::vector<NoteWeight>> key_notes(f1);
  const std::vector<BassTwelfth> twelfths = bass_twelfths(frame_peak_lists, notes, key_notes);
  const std::vector<float> typical =
      typical_twelfths(twelfths, static_cast<size_t>(std::lround(kBassTwelfthSeconds * c.rate)));
  // The notes the chord profiles take, where the bass took its twelfth.
  std::vector<std::vector<NoteWeight>> chord_notes(f1);
  std::vector<bool> handed(f1, false);
  for (size_t t = 0; t < f1; ++t) {
    if (t % 256 == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
    const BassTwelfth& bass = twelfths[t];
    const float to_bass = bass.freq > 0.0f ? twelfth_to_bass(frame_peak_lists[t], bass, typical[t]) : 0.0f;
    if (to_bass > 0.0f) {
      handed[t] = true;
      bool given = false;
      for (const Note& note : sieve(frame_peak_lists[t])) {
        const bool owner = !given && note.freq == bass.freq;
        given |= owner;
        chord_notes[t].push_back({note.freq, owner ? note.energy + to_bass : note.energy});
      }
    }
    std::vector<Peak>().swap(frame_peak_lists[t]);
  }

  double cs = 0, sn = 0;
  for (const auto& frame_notes : notes) {
    for (const NoteWeight& note : frame_notes) {
      if (!(note.freq > 100.0f)) continue;
      const double m = 69.0 + 12.0 * std::log2(static_cast<double>(note.freq) / 440.0);
      const double d = m - std::round(m);
      const double w = std::sqrt(static_cast<double>(note.energy));
      cs += w * std::cos(2.0 * std::numbers::pi * d);
      sn += w * std::sin(2.0 * std::numbers::pi * d);
    }
  }
  c.tuning = std::fabs(cs) + std::fabs(sn) > 0 ? static_cast<float>(std::atan2(sn, cs) / (2.0 * std::numbers::pi)) : 0.0f;

  c.treble.assign(f1, Profile{});
  c.bass.assign(f1, Profile{});
  c.lowest.assign(f1, Profile{});
  double treble_total = 0, bass_total = 0;
  struct Folded {
    size_t pc;
    float weight;
    float strength;
    bool treble;
  };
  std::vector<Folded> folded;
  // Adds one frame's notes to its treble, bass and lowest-note profiles;
  // returns the treble and bass weights.
  auto fold = [&](const std::vector<NoteWeight>& frame_notes, Profile& treble, Profile& bass, Profile& lowest) {
    folded.clear();
    float strongest = 0.0f;
    for (const NoteWeight& note : frame_notes) {
      const float m = 69.0f + 12.0f * std::log2(note.freq / 440.0f) - c.tuning;
      const float r = std::round(m);
      const long pc = ((static_cast<long>(r) % 12) + 12) % 12;
      const float cw = std::cos(kPi * (m - r));
      const float strength = std::sqrt(note.energy);
      folded.push_back({static_cast<size_t>(pc), strength * cw * cw, strength, r >= 48.0f});
      if (r >= 48.0f && total_greater(strength, strongest)) strongest = strength;
    }
    const float threshold = 0.2f * strongest;
    bool lowest_taken = false;
    double tw = 0, bw = 0;
    for (const Folded& f : folded) {
      if (f.treble) {
        if (!lowest_taken && f.strength >= threshold) {
          lowest[f.pc] += f.weight;
          lowest_taken = true;
        }
        treble[f.pc] += f.weight;
        tw += f.weight;
      } else {
        bass[f.pc] += f.weight;
        bw += f.weight;
      }
    }
    return std::pair{tw, bw};
  };
  // `frames` keeps the notes as found; the chord profiles take the handed ones.
  std::vector<Profile> found_treble(f1), found_bass(f1);
  Profile key_treble{}, key_bass{};
  for (size_t t = 0; t < f1; ++t) {
    Profile lowest{}, unused{};
    fold(key_notes[t], key_treble, key_bass, unused);
    std::vector<NoteWeight>().swap(key_notes[t]);
    const auto [tw, bw] = fold(notes[t], found_treble[t], found_bass[t], lowest);
    treble_total += tw;
    bass_total += bw;
    if (handed[t]) {
      fold(chord_notes[t], c.treble[t], c.bass[t], c.lowest[t]);
    } else {
      c.treble[t] = found_treble[t];
      c.bass[t] = found_bass[t];
      c.lowest[t] = lowest;
    }
  }

  const float tt = static_cast<float>(treble_total), bt = static_cast<float>(bass_total);
  const float tot = std::max(tt + bt, 1e-12f);
  const float fl = 0.2f * tot;
  const float ts = 1.0f / std::max(tt, fl), bs = 0.6f / std::max(bt, fl);
  c.frames.assign(f1, Profile{});
  c.frames_treble.assign(f1, Profile{});
  for (size_t t = 0; t < f1; ++t) {
    for (size_t b = 0; b < 12; ++b) {
      c.frames_treble[t][b] = found_treble[t][b] * ts;
      c.frames[t][b] = c.frames_treble[t][b] + found_bass[t][b] * bs;
      c.treble[t][b] *= ts;
      c.lowest[t][b] /= tot;
      c.bass[t][b] /= tot;
    }
  }
  c.treble_share = tt + bt > 0.0f ? tt / tot : 0.0f;
  Profile whole{};
  for (size_t b = 0; b < 12; ++b) whole[b] = key_treble[b] * ts + key_bass[b] * bs;
  c.whole = whole;
  return c;
}

namespace {

Profile unit_length(Profile p) {
  float sq = 0;
  for (float x : p) sq += x * x;
  const float len = std::sqrt(sq);
  if (len > 1e-12f) {
    for (float& x : p) x /= len;
  }
  return p;
}

}  // namespace

Profile Chroma::mean_between(float start_sec, float end_sec) const {
  const double n = static_cast<double>(frames.size());
  auto index = [&](double x) { return std::isnan(x) ? 0.0 : std::min(n, std::max(x, 0.0)); };
  const size_t lo = static_cast<size_t>(index(std::floor(static_cast<double>(start_sec * rate))));
  size_t hi = static_cast<size_t>(index(std::ceil(static_cast<double>(end_sec * rate))));
  hi = std::min(frames.size(), std::max(hi, lo + 1));
  Profile sum{};
  for (size_t t = lo; t < hi; ++t) {
    for (size_t b = 0; b < 12; ++b) sum[b] += frames[t][b];
  }
  return unit_length(sum);
}

namespace {

// The frames of one band whose centres lie in [first_sec, last_sec].
std::pair<size_t, size_t> frames_within(float first_sec, float last_sec, float rate, size_t frames) {
  const double n = static_cast<double>(frames);
  auto index = [&](double x) { return std::isnan(x) ? 0.0 : std::min(n, std::max(x, 0.0)); };
  const size_t lo = static_cast<size_t>(index(std::ceil(static_cast<double>(first_sec) * rate)));
  const size_t hi = static_cast<size_t>(index(std::floor(static_cast<double>(last_sec) * rate) + 1.0));
  return {lo, std::max(hi, lo)};
}

}  // namespace

Profile Chroma::treble_before(float at_sec, float span_sec) const { return treble_beside(at_sec, span_sec, -1.0f); }

Profile Chroma::treble_after(float at_sec, float span_sec) const { return treble_beside(at_sec, span_sec, 1.0f); }

Profile Chroma::treble_beside(float at_sec, float span_sec, float side) const {
  const float near = at_sec + side * treble_reach, far = near + side * span_sec;
  auto [lo, hi] = frames_within(std::min(near, far), std::max(near, far), rate, frames_treble.size());
  if (lo == hi && !frames_treble.empty()) {
    // Too near an end for a whole window: the frame nearest the side.
    lo = static_cast<size_t>(std::clamp(std::lround(near * rate), 0L, static_cast<long>(frames_treble.size()) - 1));
    hi = lo + 1;
  }
  Profile sum{};
  for (size_t t = lo; t < hi; ++t) {
    for (size_t b = 0; b < 12; ++b) sum[b] += frames_treble[t][b];
  }
  return unit_length(sum);
}

Profile Chroma::sum() const {
  if (whole) return *whole;
  std::array<double, 12> acc{};
  for (const Profile& f : frames) {
    for (size_t b = 0; b < 12; ++b) acc[b] += f[b];
  }
  Profile out{};
  for (size_t b = 0; b < 12; ++b) out[b] = static_cast<float>(acc[b]);
  return out;
}

// ---- key -----------------------------------------------------------------

namespace {

constexpr Profile kMajor = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr Profile kMinor = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};

constexpr const char* kMajorNames[] = {"C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
constexpr const char* kMinorNames[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"};

float total(const Profile& v) {
  float s = 0;
  for (float x : v) s += x;
  return s;
}

std::string key_text(unsigned tonic, bool minor) { return std::string(tonic_name(tonic, minor)) + (minor ? "m" : ""); }

std::vector<KeyScore> scores_of(const Profile& s) {
  const float mean = total(s) / 12.0f;
  float d = 0;
  for (float x : s) d += (x - mean) * (x - mean);
  std::vector<KeyScore> out;
  for (unsigned t = 0; t < 12; ++t) {
    for (bool minor : {false, true}) {
      const Profile& p = minor ? kMinor : kMajor;
      const float mp = total(p) / 12.0f;
      float num = 0, pp = 0;
      for (unsigned k = 0; k < 12; ++k) {
        const float dp = p[k] - mp;
        num += (s[(t + k) % 12] - mean) * dp;
        pp += dp * dp;
      }
      const float r = d <= 1e-12f || pp <= 1e-12f ? 0.0f : num / std::sqrt(d * pp);
      out.push_back({t, minor, r});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const KeyScore& a, const KeyScore& b) { return total_greater(a.r, b.r); });
  return out;
}

// How far the parallel minor's correlation may trail the major key's for
// the third heard to choose between them.
constexpr float kParallelReach = 0.2f;

std::optional<KeyGuess> detect(const Profile& s, const std::vector<KeyScore>& scores, bool debug) {
  if (debug) {
    const float top = largest(s);
    std::string bins, best;
    for (size_t i = 0; i < 12; ++i) bins += fmt::format("{}{:.2f}", i ? " " : "", s[i] / top);
    for (size_t i = 0; i < std::min<size_t>(4, scores.size()); ++i) {
      best += fmt::format("{}{} {:.3f}", i ? ", " : "", key_text(scores[i].tonic, scores[i].minor), scores[i].r);
    }
    trace::write_line(
        fmt::format("key debug: chroma C..B [{}] contrast {:.2f} top {}\n", bins, contrast(s).ratio, best));
  }
  if (!is_tonal(s)) return std::nullopt;
  const KeyScore& best = scores[0];
  const unsigned relative = best.minor ? (best.tonic + 3) % 12 : (best.tonic + 9) % 12;
  float runner = 0;
  for (size_t i = 1; i < scores.size(); ++i) {
    if (!(scores[i].tonic == relative && scores[i].minor != best.minor)) {
      runner = scores[i].r;
      break;
    }
  }
  if (best.r < 0.65f) return std::nullopt;
  const float margin = std::clamp((best.r - runner) / 0.1f, 0.0f, 1.0f);
  const float confidence = std::clamp(best.r * (0.6f + 0.4f * margin), 0.0f, 1.0f);
  // A profile of little but tonic and fifth (a loud bass whose partials
  // swamp the chords' thirds) correlates best with the major key whatever
  // the mode; the third that does sound names it.
  if (!best.minor && s[(best.tonic + 3) % 12] > s[(best.tonic + 4) % 12]) {
    for (size_t i = 1; i < scores.size(); ++i) {
      const KeyScore& k = scores[i];
      if (k.tonic == best.tonic && k.minor) {
        if (best.r - k.r < kParallelReach) return KeyGuess{k.tonic, confidence * k.r / best.r, true, false};
        break;
      }
    }
  }
  return KeyGuess{best.tonic, confidence, best.minor, false};
}

bool major_family(protocol::ChordQuality q) {
  using Q = protocol::ChordQuality;
  return q == Q::Maj || q == Q::Dom7 || q == Q::Maj7;
}
bool minor_family(protocol::ChordQuality q) {
  using Q = protocol::ChordQuality;
  return q == Q::Min || q == Q::Min7;
}
// The tonic chord of the key's mode.
bool tonic_quality(protocol::ChordQuality q, bool minor) {
  using Q = protocol::ChordQuality;
  return minor ? (q == Q::Min || q == Q::Min7) : (q == Q::Maj || q == Q::Maj7);
}

}  // namespace

const char* tonic_name(unsigned pitch_class, bool minor) {
  return minor ? kMinorNames[pitch_class % 12] : kMajorNames[pitch_class % 12];
}

std::vector<KeyScore> key_scores(const Chroma& chroma) { return scores_of(chroma.sum()); }

Contrast contrast(const Profile& v) {
  Profile s = v;
  std::stable_sort(s.begin(), s.end(), total_greater);
  float top = 0, bottom = 0;
  for (size_t i = 0; i < 7; ++i) top += s[i];
  for (size_t i = 7; i < 12; ++i) bottom += s[i];
  top /= 7.0f;
  bottom /= 5.0f;
  return {top / std::max(bottom, 1e-6f * std::max(0.0f, s[0])), top, bottom};
}

bool is_tonal(const Profile& v) {
  const float sum = total(v);
  if (!std::isfinite(sum) || !(sum > 1e-9f)) return false;
  if (!(contrast(v).ratio >= 1.8f)) return false;
  const float floor = 0.15f * largest(v);
  return std::count_if(v.begin(), v.end(), [&](float x) { return x >= floor; }) >= 3;
}

std::optional<KeyGuess> detect_key(const Chroma& chroma) {
  const bool debug = trace::on("ZELVO_KEY_DEBUG");
  const Profile s = chroma.sum();
  const float sum = total(s);
  if (std::isnan(sum) || sum <= 1e-9f) return std::nullopt;
  return detect(s, scores_of(s), debug);
}

float chord_weight(unsigned tonic, bool minor, uint8_t root, protocol::ChordQuality quality) {
  static constexpr float kMajorInMajor[] = {1.0f, 0.08f, 0.25f, 0.15f, 0.2f, 0.7f, 0.08f, 0.75f, 0.2f, 0.15f, 0.35f, 0.08f};
  static constexpr float kMajorInMinor[] = {0.15f, 0.15f, 0.08f, 0.5f, 0.08f, 0.35f, 0.08f, 0.6f, 0.6f, 0.08f, 0.6f, 0.08f};
  static constexpr float kMinorInMajor[] = {0.1f, 0.08f, 0.5f, 0.08f, 0.4f, 0.25f, 0.08f, 0.08f, 0.08f, 0.6f, 0.08f, 0.08f};
  static constexpr float kMinorInMinor[] = {1.0f, 0.08f, 0.2f, 0.08f, 0.08f, 0.6f, 0.08f, 0.5f, 0.08f, 0.08f, 0.08f, 0.08f};
  const size_t m = (static_cast<size_t>(root) + 12 - tonic % 12) % 12;
  const float maj = minor ? kMajorInMinor[m] : kMajorInMajor[m];
  const float min = minor ? kMinorInMinor[m] : kMinorInMajor[m];
  if (major_family(quality)) return maj;
  if (minor_family(quality)) return min;
  if (quality == protocol::ChordQuality::Dim) {
    if (m == 11) return 0.25f;
    if (minor && m == 2) return 0.3f;
    return 0.08f;
  }
  return 0.8f * std::max(maj, min);
}

std::optional<KeyGuess> detect_key_with_chords(const Chroma& chroma, std::span<const protocol::ChordSpan> chords,
                                               const Profile& bass) {
  const bool debug = trace::on("ZELVO_KEY_DEBUG");
  const auto base = detect_key(chroma);
  if (!base) return std::nullopt;
  float total_dur = -0.0f, weighted = -0.0f;
  for (const auto& c : chords) {
    const float dur = c.endSec - c.startSec;
    total_dur += dur;
    weighted += c.confidence * dur;
  }
  const float mean_conf = weighted / std::max(total_dur, 1e-9f);
  if (debug) {
    trace::write_line(fmt::format("key debug: {:.1f} s of key-neutral chords, mean confidence {:.2f}\n", total_dur,
                                  mean_conf));
  }
  if (chords.size() < 3 || total_dur < 8.0f || mean_conf < 0.3f) return base;

  const auto scores = key_scores(chroma);
  const float best = scores[0].r;
  // The chord the music opens on: the first that lasts half a second (a
  // misread sliver where one chord turns into the next is passed over), if
  // it was read with some confidence; a doubtful opening names no chord
  // rather than handing the part to the next one.
  const protocol::ChordSpan* first = nullptr;
  for (const auto& c : chords) {
    if (c.endSec - c.startSec >= 0.5f) {
      if (c.confidence >= 0.3f) first = &c;
      break;
    }
  }
  std::vector<std::pair<const protocol::ChordSpan*, const protocol::ChordSpan*>> pairs;
  for (size_t i = 1; i < chords.size(); ++i) {
    if (chords[i].startSec - chords[i - 1].endSec < 0.05f) pairs.emplace_back(&chords[i - 1], &chords[i]);
  }

  struct Candidate {
    KeyScore key;
    float combined;
  };
  std::vector<Candidate> cands;
  // The relative key of the best has the same notes; only how much its tonic
  // triad weighs tells them apart in the profile, and a loud bass under one
  // chord (its octave and twelfth folded into it) outweighs that: between
  // the two, the chords decide where the profile hardly tells them apart,
  // where the chords clearly name the relative or where the music opens on
  // the relative's tonic chord. Otherwise the profile's lead
  // counts: a major song's chorus that dwells on vi names both keys about
  // equally. The voicing can also put the key the chords are diatonic to well
  // behind a key they are not (B minor's i-iv-VII-III heard as A major), so
  // each of the four best keys is weighed by the chords, however far its
  // correlation trails.
  const unsigned relative = scores[0].minor ? (scores[0].tonic + 3) % 12 : (scores[0].tonic + 9) % 12;
  auto is_relative = [&](const KeyScore& k) { return k.tonic == relative && k.minor != scores[0].minor; };
  auto function_of = [&](const KeyScore& k) {
    float num = 0, den = 0;
    for (const auto& c : chords) {
      const float w = (c.endSec - c.startSec) * (0.5f * c.confidence + 0.5f);
      num += w * std::log(chord_weight(k.tonic, k.minor, c.root, c.quality));
      den += w;
    }
    return den > 0.0f ? num / den : 0.0f;
  };
  auto predominant = [](const protocol::ChordSpan& c, const KeyScore& k) {
    if (k.minor && c.root == (k.tonic + 5) % 12 && minor_family(c.quality)) return true;
    if (k.minor) return c.root == (k.tonic + 2) % 12 && c.quality == protocol::ChordQuality::Dim;
    return c.root == (k.tonic + 2) % 12 && minor_family(c.quality);
  };
  const float best_function = function_of(scores[0]);
  for (size_t i = 0; i < scores.size(); ++i) {
    const KeyScore& k = scores[i];
    if (!(i < 4 || is_relative(k))) continue;
    const float function = function_of(k);
    const bool first_tonic = first && first->root == k.tonic && tonic_quality(first->quality, k.minor);
    size_t cadences = 0;
    for (const auto& [prev, next] : pairs) {
      // A dominant resolves with its leading tone: a minor v going to i
      // is a minor song's mere change of chord (and a major song's iii-vi).
      if (prev->root == (k.tonic + 7) % 12 && major_family(prev->quality) && next->root == k.tonic &&
          tonic_quality(next->quality, k.minor)) {
        ++cadences;
      }
      // So does the way into it, the predominant going to that dominant:
      // ii-V, or iv-V or ii°-V in a minor key. A major song's ii-V-iii-vi
      // seldom lands on I, and its ii, iii and vi are the relative minor's
      // iv, v and i; the relative minor's own iv goes to VII, which has no
      // leading tone.
      if (next->root == (k.tonic + 7) % 12 && major_family(next->quality) && predominant(*prev, k)) ++cadences;
    }
    const float cadence =
        pairs.empty() ? 0.0f
                      : std::min(4.0f * static_cast<float>(cadences) / static_cast<float>(pairs.size()), 1.0f);
    const bool chords_alone = best - k.r < 0.05f || function - best_function >= 0.12f || first_tonic;
    const float r = is_relative(k) && chords_alone ? std::max(k.r, best) : k.r;
    const float combined =
        (first_tonic ? 0.05f : 0.0f) + 0.5f * r + 0.5f * function + 0.15f * cadence + 0.1f * bass[k.tonic];
    if (debug) {
      trace::write_line(fmt::format(
          "key debug:   {}: r {:.3f} function {:.3f} cadence {:.2f} ({} of {}) first tonic {} bass {:.2f}\n",
          key_text(k.tonic, k.minor), k.r, function, cadence, cadences, pairs.size(), first_tonic, bass[k.tonic]));
    }
    cands.push_back({k, combined});
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return total_greater(a.combined, b.combined); });

  if (debug) {
    std::vector<std::pair<std::string, float>> names;
    for (const auto& c : chords) {
      const std::string name = std::string(tonic_name(c.root, false)) + protocol::quality_name(c.quality);
      auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == name; });
      if (it == names.end()) {
        names.emplace_back(name, c.endSec - c.startSec);
      } else {
        it->second += c.endSec - c.startSec;
      }
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return total_greater(a.second, b.second); });
    std::string listed;
    for (size_t i = 0; i < std::min<size_t>(8, names.size()); ++i) {
      listed += fmt::format("{}{} {:.1f}s", i ? ", " : "", names[i].first, names[i].second);
    }
    const std::string first_text =
        first ? fmt::format("Some(\"{}{}\")", tonic_name(first->root, false), protocol::quality_name(first->quality))
              : "None";
    trace::write_line(fmt::format("key debug: neutral chords {} (first {})\n", listed, first_text));
    std::string ranked;
    for (size_t i = 0; i < cands.size(); ++i) {
      ranked += fmt::format("{}{} r {:.3f} → {:.3f}", i ? ", " : "", key_text(cands[i].key.tonic, cands[i].key.minor),
                            cands[i].key.r, cands[i].combined);
    }
    trace::write_line(fmt::format("key debug: chord re-rank over {:.1f} s of chords: {}\n", total_dur, ranked));
  }

  const Candidate& top = cands[0];
  if (top.key.tonic == base->tonic && top.key.minor == base->minor) return base;
  const float margin = std::clamp((top.combined - cands[1].combined) / 0.1f, 0.0f, 1.0f);
  const float confidence = std::clamp(top.key.r * (0.6f + 0.4f * margin) * 0.8f, 0.0f, 1.0f);
  return KeyGuess{top.key.tonic, confidence, top.key.minor, true};
}

}  // namespace analyzer::key
