#include "analyzer/drums.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "analyzer/features.h"
#include "analyzer/rounding.h"
#include "analyzer/total_order.h"
#include "analyzer/trace.h"

namespace analyzer::drums {

namespace {

using protocol::DrumRole;

constexpr size_t kRegions = 4;
// Least rise, dB, per region that counts as a rise there.
constexpr float kGate[kRegions] = {6.0f, 3.0f, 2.0f, 2.0f};
constexpr std::pair<float, float> kRegionHz[kRegions] = {
    {30.0f, 150.0f}, {150.0f, 800.0f}, {800.0f, 5000.0f}, {5000.0f, 11025.0f}};
// Above a kick's beater click: what rises here over a kick is a cymbal.
constexpr std::pair<float, float> kAirHz = {8000.0f, 11025.0f};

bool has_role(const std::vector<Candidate>& c, DrumRole r) {
  return std::any_of(c.begin(), c.end(), [&](const Candidate& x) { return x.role == r; });
}
bool has_hat(const std::vector<Candidate>& c) { return has_role(c, DrumRole::Hat) || has_role(c, DrumRole::OpenHat); }

float sum4(const std::array<float, 4>& v) { return v[0] + v[1] + v[2] + v[3]; }

// The events of the region-energy curves, measured at each onset.
std::vector<Ev> measure(const std::vector<std::array<float, kRegions>>& energy, std::span<const float> air,
                        const std::vector<std::vector<float>>& flatness,
                        const std::vector<std::vector<float>>& percussive, const std::vector<size_t>& onsets,
                        std::span<const float> full_flux, float fr) {
  const size_t frames = energy.size();
  std::array<float, kRegions> floor{};
  for (size_t r = 0; r < kRegions; ++r) {
    float mx = 0.0f;
    for (const auto& e : energy) {
      if (total_greater(e[r], mx)) mx = e[r];
    }
    floor[r] = std::max(mx * 3.2e-6f, 1e-20f);
  }
  std::vector<Ev> events;
  std::vector<size_t> high_peaks;  // frame of each event's high-region peak
  for (size_t i = 0; i < onsets.size(); ++i) {
    const size_t f = onsets[i];
    const bool last = i + 1 == onsets.size();
    const size_t next = last ? frames : onsets[i + 1];
    const size_t wend = std::min({frames, f + 5, std::max(next, f + 1)});
    Ev ev;
    ev.frame = f;
    std::array<float, kRegions> pre{}, peak{};
    size_t p3 = f;
    for (size_t r = 0; r < kRegions; ++r) {
      if (f > 0) {
        float lowest = FLT_MAX;
        for (size_t j = f >= 4 ? f - 4 : 0; j < f; ++j) lowest = std::min(lowest, energy[j][r]);
        pre[r] = lowest;
      }
      float top = 0.0f;
      for (size_t j = f; j < wend; ++j) {
        if (!total_greater(energy[j][r], top)) continue;
        top = energy[j][r];
        if (r == 3) p3 = j;
      }
      peak[r] = top;
    }
    std::array<float, kRegions> rise{};
    for (size_t r = 0; r < kRegions; ++r) rise[r] = std::max(peak[r] - pre[r], 0.0f);
    if (rise[1] / std::max(sum4(rise), 1e-30f) >= 0.4f) {
      for (size_t j = f; j < std::min(frames, f + 10); ++j) peak[0] = std::max(peak[0], energy[j][0]);
      rise[0] = std::max(peak[0] - pre[0], 0.0f);
    }
    for (size_t r = 0; r < kRegions; ++r) {
      ev.rise_db[r] = 10.0f * std::log10((floor[r] + peak[r]) / (floor[r] + pre[r]));
      if (ev.rise_db[r] < kGate[r]) rise[r] = 0.0f;
    }
    {
      float low = FLT_MAX, top = 0.0f;
      for (size_t j = f >= 4 ? f - 4 : 0; j < f; ++j) low = std::min(low, air[j]);
      if (f == 0) low = 0.0f;
      for (size_t j = f; j < wend; ++j) top = std::max(top, air[j]);
      const float air_floor = std::max(floor[3], 1e-20f);
      if (10.0f * std::log10((air_floor + top) / (air_floor + low)) >= 2.0f) ev.air = std::max(top - low, 0.0f);
    }
    const size_t tail_end = next < f + 7 ? std::min(frames, f + 10) : std::min({next, frames, f + 10});
    if (f + 6 < tail_end) {
      double sum = 0;
      for (size_t j = f + 6; j < tail_end; ++j) sum += energy[j][2];
      const float mean = static_cast<float>(sum / static_cast<double>(tail_end - f - 6));
      ev.tail_db = 10.0f * std::log10(std::max(mean - pre[2], floor[2]) / std::max(peak[2] - pre[2], floor[2]));
    }
    const float level = 0.01f * peak[3];
    bool fell = false;
    size_t above = 0;
    bool any_above = false;
    for (size_t j = p3 + 1; j < next; ++j) {
      if (energy[j][3] <= level) {
        fell = true;
        break;
      }
      above = j;
      any_above = true;
    }
    const float decay_frames = any_above ? static_cast<float>(above - p3) : 0.0f;
    ev.decay_ms = 1000.0f * decay_frames / fr;
    if (!fell && !last) ev.decay_ms = std::max(ev.decay_ms, 150.0f);
    // How much of the high region rings on 58 ms after its peak: an open hat keeps
    // most of it, a closed one has lost over 6 dB. Unknown when the next onset
    // comes sooner.
    const size_t ring = static_cast<size_t>(std::max(std::lround(0.058f * fr), 1L));
    if (p3 + ring < std::min(next, frames) && peak[3] > 0.0f) {
      ev.ring_db = 10.0f * std::log10(std::max(energy[p3 + ring][3], floor[3]) / peak[3]);
    }
    ev.flux = f < full_flux.size() ? full_flux[f] : 0.0f;
    for (size_t j = f; j < std::min(wend, f + 3); ++j) {
      ev.flat_high = std::max(ev.flat_high, flatness[j][0]);
      ev.flat_mid = std::max(ev.flat_mid, flatness[j][1]);
    }
    for (size_t r = 0; r < kRegions; ++r) {
      float plow = f > 0 ? FLT_MAX : 0.0f, ptop = 0.0f;
      for (size_t j = f >= 4 ? f - 4 : 0; j < f; ++j) plow = std::min(plow, percussive[j][r]);
      for (size_t j = f; j < wend; ++j) ptop = std::max(ptop, percussive[j][r]);
      const float prise = std::max(ptop - plow, 0.0f);
      ev.perc[r] = prise / std::max({peak[r] - pre[r], prise, floor[r]});
      ev.perc_db[r] = 10.0f * std::log10((floor[r] + ptop) / (floor[r] + plow));
    }
    {
      size_t p0 = f;
      for (size_t j = f; j < wend; ++j) {
        if (total_greater(energy[j][0], energy[p0][0])) p0 = j;
      }
      const size_t at = p0 + static_cast<size_t>(std::max(std::lround(0.07f * fr), 1L));
      if (at < std::min(next, frames) && energy[p0][0] > 0.0f) {
        ev.low_fall_db = 10.0f * std::log10(std::max(energy[at][0], floor[0]) / energy[p0][0]);
      }
    }
    {
      // A tick: the whole spectrum rises from silence and is gone within a
      // window's length, wherever it falls against the hop. Its measures
      // above swing with that place; these do not.
      auto total = [&](size_t j) { return energy[j][0] + energy[j][1] + energy[j][2] + energy[j][3]; };
      float before = 0.0f;
      if (f > 0) {
        before = FLT_MAX;
        for (size_t j = f >= 4 ? f - 4 : 0; j < f; ++j) before = std::min(before, total(j));
      }
      size_t top = f;
      for (size_t j = f; j < wend; ++j) {
        if (total_greater(total(j), total(top))) top = j;
      }
      const size_t at = top + static_cast<size_t>(std::max(std::lround(0.05f * fr), 1L));
      const float level = total(top);
      ev.tick = at < std::min(next, frames) && level > 0.0f && before <= 1e-3f * level && total(at) <= 1e-3f * level;
    }
    ev.rise = rise;
    ev.peak = peak;
    events.push_back(ev);
    high_peaks.push_back(p3);
  }
  // An onset that rose nothing above 5 kHz (a bass note starting under a
  // snare) leaves the high region's ring as it was: read it through.
  const size_t ring = static_cast<size_t>(std::max(std::lround(0.058f * fr), 1L));
  for (size_t i = 0; i < events.size(); ++i) {
    Ev& ev = events[i];
    const size_t at = high_peaks[i] + ring;
    if (ev.ring_db || at >= frames || !(ev.peak[3] > 0.0f)) continue;
    bool quiet = true;
    for (size_t j = i + 1; j < events.size() && events[j].frame <= at && quiet; ++j) {
      quiet = events[j].rise_db[3] < kGate[3];
    }
    if (quiet) ev.ring_db = 10.0f * std::log10(std::max(energy[at][3], floor[3]) / ev.peak[3]);
  }
  return events;
}

std::vector<EvClass> classify(const std::vector<Ev>& events, float& scale) {
  float s = 0.0f;
  for (const Ev& e : events) s = std::max(s, sum4(e.rise));
  scale = std::max(s, 1e-12f);
  std::vector<EvClass> out;
  for (const Ev& e : events) {
    const float sum = sum4(e.rise);
    const float d = std::max(sum, 1e-30f);
    const float top_db = *std::max_element(e.rise_db.begin(), e.rise_db.end(), total_less);
    const float s0 = e.rise[0] / d, s1 = e.rise[1] / d, s2 = e.rise[2] / d, s3 = e.rise[3] / d;
    EvClass c = EvClass::Other;
    if (sum < 1e-5f * scale || (sum < 1e-4f * scale && top_db < 15.0f)) {
      c = EvClass::Weak;
    } else if (s0 >= 0.3f) {
      c = EvClass::Low;
    } else if (s3 >= 0.5f || (s3 >= 0.3f && s0 + s1 <= 0.15f)) {
      // Cymbals leave the body range below 800 Hz nearly untouched; a snare never does.
      c = EvClass::High;
    } else if ((s3 + s2 >= 0.12f || (s3 + s2 >= 0.04f && e.rise_db[3] >= 20.0f)) && s2 + s1 >= 0.4f) {
      // A snare's body outweighs its wires in power, but the wires still rise far above the floor.
      c = e.tail_db && *e.tail_db < -14.0f ? EvClass::MidShort : EvClass::MidLong;
    }
    out.push_back(c);
  }
  return out;
}

float median_of(const std::vector<float>& v) { return features::percentile(v, 0.5f); }

// A kit plays around an event when a few strokes fall within this many
// seconds of it: the answer depends on the neighbourhood only, never on the
// file's length.
constexpr float kKitSeconds = 4.0f;
constexpr size_t kKitStrokes = 3;

// Least flatness of the rise above 5 kHz for a snare: its wires' noise.
constexpr float kWiresFlatHigh = 0.22f;

// The high region 58 ms after its peak, dB, at or below which nothing rang
// on after a mid stroke: no snare wires.
constexpr float kNoWiresRingDb = -12.0f;

// The high region 58 ms after its peak, dB, above which it is still being
// struck: the strings of a strum one after another, ringing on, where a
// snare's wires die away (unless a crash struck with the snare rings on: its
// noise is as flat as theirs, a string's partials are not).
constexpr float kStillStruckRingDb = 0.0f;
constexpr float kCrashFlatHigh = 0.38f;

// Silent frames before the signal: enough for a hit at 0 s to have its
// whole pre-onset window and rise lag in silence.
constexpr size_t kLeadFrames = 8;

}  // namespace

bool struck_high(const Ev& e) { return e.flat_high >= 0.33f && e.perc[3] >= 0.5f && e.perc_db[3] >= 6.0f; }
bool struck_mid(const Ev& e) { return e.flat_mid >= 0.6f && e.perc[2] >= 0.5f && e.perc_db[2] >= 6.0f; }

namespace {

// A tone switched off (or on, above 150 Hz) clicks across the spectrum and
// is gone within a window's length below 150 Hz, from 800 Hz up and above
// 5 kHz alike: no drum's body dies that fast everywhere.
bool click(const Ev& e) {
  return std::max(e.rise_db[0], e.rise_db[1]) >= 20.0f && e.rise_db[2] >= 20.0f && e.rise_db[3] >= 20.0f &&
         e.low_fall_db && *e.low_fall_db <= -25.0f && e.tail_db && *e.tail_db <= -20.0f && e.ring_db &&
         *e.ring_db <= -20.0f;
}

// A cymbal whose chord outweighs it below 5 kHz: struck above, not in the
// middle, and neither a kick nor a weak event.
bool cymbal_under_chord(EvClass c, const Ev& e) {
  return c != EvClass::Low && c != EvClass::Weak && struck_high(e) && !struck_mid(e);
}

// Under a chord, a snare's wires are told by what they leave above 5 kHz:
// they ring on after the stroke, and die away.
bool still_struck(const Ev& e) {
  return e.ring_db && *e.ring_db > kStillStruckRingDb && e.flat_high < kCrashFlatHigh;
}
bool wires_die_away(const Ev& e) { return e.ring_db && *e.ring_db > kNoWiresRingDb && !still_struck(e); }

// A snare under a chord whose partials hide its wires from 800 Hz up: the
// wires still rattle and ring on above 5 kHz, and below 5 kHz only its body
// rises, struck, from 150 to 800 Hz (a bass note or a chord starting there
// rises below 150 Hz or in partials; a cymbal leaves that range untouched).
bool snare_under_chord(EvClass c, const Ev& e) {
  const float sum = std::max(sum4(e.rise), 1e-30f);
  // The body outweighs the rest of the rise, or half of it where it rose
  // nearly all in the percussive part.
  const bool body = (e.rise[1] >= 0.7f * sum && e.perc[1] >= 0.35f) || (e.rise[1] >= 0.5f * sum && e.perc[1] >= 0.7f);
  return cymbal_under_chord(c, e) && body && e.rise[0] <= 0.1f * sum && e.perc_db[1] >= 5.0f && wires_die_away(e);
}

// A snare struck as a bass note starts: something rises below 150 Hz too,
// but the body, struck from 150 to 800 Hz, outweighs that rise, as a kick's
// never does, and the rise from 800 Hz to 5 kHz, where a chord's partials
// would rise; the wires ring on above 5 kHz.
bool struck_over_bass(EvClass c, const Ev& e) {
  return c != EvClass::Weak && struck_high(e) && e.rise[0] <= 0.8f * e.rise[1] && e.rise[1] >= 2.5f * e.rise[2] &&
         e.perc[1] >= 0.5f && e.perc_db[1] >= 10.0f;
}
bool snare_over_bass(EvClass c, const Ev& e) { return struck_over_bass(c, e) && wires_die_away(e); }

// A snare struck as notes start under held strings: they rise from 150 to
// 800 Hz with its body, so that less than half of that rise is percussive,
// but the body still rises about as much as the song's snares' bodies do
// (`body`), where a hat over a bass note rises there far less.
bool snare_under_notes(EvClass c, const Ev& e, float body) {
  return c != EvClass::Weak && struck_high(e) && e.rise[0] <= 0.8f * e.rise[1] && e.rise[1] >= 2.5f * e.rise[2] &&
         e.perc_db[1] >= 10.0f && e.rise[1] >= 0.75f * body && e.rise[1] <= 4.0f * body && wires_die_away(e);
}

}  // namespace

void continue_hat_streams(std::span<const Ev> events, std::span<const EvClass> classes,
                          std::vector<std::vector<Candidate>>& candidates, float hat_level, float fr) {
  if (std::find(classes.begin(), classes.end(), EvClass::High) == classes.end()) return;
  std::vector<size_t> hs;
  for (size_t i = 0; i < events.size(); ++i) {
    if (has_hat(candidates[i])) hs.push_back(i);
  }
  auto t = [&](size_t e) { return static_cast<float>(events[e].frame); };
  auto strong = [&](size_t e) { return events[e].rise[3] >= 0.1f * hat_level; };
  const float lo = 0.04f * fr, hi = fr, tmax = std::max(0.025f * fr, 2.0f);

  auto fill = [&](size_t from, size_t to, float p0, float p1, float dir) -> std::optional<std::vector<size_t>> {
    if (!(lo <= p0 && p0 <= hi && lo <= p1 && p1 <= hi)) return std::nullopt;
    std::vector<size_t> got;
    float cur = t(from);
    const size_t first = std::min(from, to) + 1, end = std::max(from, to);
    for (;;) {
      const float tol = std::min(std::max(0.2f * std::min(p0, p1), 2.0f), tmax);
      const float e = cur + dir * p0;
      if (std::fabs(e - t(to)) <= tol) return got;
      if (dir * (e - t(to)) > 0.0f) {
        if (got.empty()) return std::nullopt;
        return got;
      }
      std::optional<size_t> best;
      float best_d = 0.0f;
      for (size_t k = first; k < end; ++k) {
        const float d = std::fabs(t(k) - e);
        if (d <= tol && (!best || d < best_d)) {
          best = k;
          best_d = d;
        }
      }
      if (!best || !strong(*best)) return std::nullopt;
      got.push_back(*best);
      const float step = std::fabs(t(*best) - cur);
      p0 = p1;
      p1 = step;
      cur = t(*best);
      if (got.size() >= 64) return std::nullopt;
    }
  };

  std::vector<size_t> continued;
  for (size_t m = 0; m + 1 < hs.size(); ++m) {
    const size_t a = hs[m], b = hs[m + 1];
    if (b - a < 2) continue;
    std::vector<float> intervals;
    for (size_t j = 0; j + 1 < hs.size(); ++j) {
      const float d = t(hs[j + 1]) - t(hs[j]);
      if (t(hs[j]) >= t(a) - 3.0f * fr && t(hs[j + 1]) <= t(b) + 3.0f * fr && lo <= d && d <= hi) {
        intervals.push_back(d);
      }
    }
    auto support = [&](float c, float x) {
      return static_cast<int>(
          std::count_if(intervals.begin(), intervals.end(), [&](float d) { return std::fabs(d - x) <= 0.08f * c; }));
    };
    std::optional<float> period;
    int best_score = -1;
    for (float c : intervals) {
      if (support(c, c) < 3) continue;
      const int score = support(c, c) + support(c, 2.0f * c);
      if (score > best_score || (score == best_score && c > *period)) {
        best_score = score;
        period = c;
      }
    }
    std::optional<std::vector<size_t>> got;
    if (period) {
      got = fill(a, b, *period, *period, 1.0f);
      if (!got) got = fill(b, a, *period, *period, -1.0f);
    }
    if (!got && m >= 2 && m + 2 < hs.size()) {
      const float d1 = t(hs[m - 1]) - t(hs[m - 2]), d2 = t(a) - t(hs[m - 1]);
      if (std::fabs(t(hs[m + 2]) - t(b)) <= 2.2f * std::max(d1, d2)) got = fill(a, b, d1, d2, 1.0f);
    }
    if (!got && m >= 1 && m + 3 < hs.size()) {
      const float d1 = std::fabs(t(hs[m + 2]) - t(hs[m + 3])), d2 = std::fabs(t(b) - t(hs[m + 2]));
      if (std::fabs(t(hs[m - 1]) - t(a)) <= 2.2f * std::max(d1, d2)) got = fill(b, a, d1, d2, -1.0f);
    }
    if (got) continued.insert(continued.end(), got->begin(), got->end());
  }
  std::sort(continued.begin(), continued.end());
  continued.erase(std::unique(continued.begin(), continued.end()), continued.end());
  for (size_t e : continued) candidates[e].push_back({DrumRole::Hat, std::min(events[e].rise[3], hat_level)});
}

std::vector<RawHit> merge_split_hits(std::vector<RawHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const RawHit& a, const RawHit& b) { return total_less(a.time, b.time); });
  std::vector<RawHit> out;
  for (const RawHit& h : hits) {
    if (h.role != DrumRole::Kick || out.empty()) {
      out.push_back(h);
      continue;
    }
    auto look_back = [&](auto&& match) -> RawHit* {
      for (size_t k = out.size(); k-- > 0;) {
        if (!(h.time - out[k].time < 0.07f)) break;
        if (match(out[k])) return &out[k];
      }
      return nullptr;
    };
    if (RawHit* kick = look_back([](const RawHit& x) { return x.role == DrumRole::Kick; })) {
      kick->strength = std::max(kick->strength, h.strength);
    } else if (RawHit* perc = look_back([](const RawHit& x) { return x.role == DrumRole::Perc && x.absorbable; })) {
      perc->role = DrumRole::Kick;
      perc->strength = std::max(perc->strength, h.strength);
    } else {
      out.push_back(h);
    }
  }
  return out;
}

JobResult<std::vector<protocol::DrumHit>> transcribe(std::span<const float> samples, float onset_threshold,
                                                     const JobCtx& ctx, float sr) {
  using R = JobResult<std::vector<protocol::DrumHit>>;
  const float fr = sr / 128.0f, bw = sr / 1024.0f;
  const size_t lag = static_cast<size_t>(std::max(std::lround(0.012f * fr), 1L));
  features::FrameRequest req;
  req.fft_size = 1024;
  req.hop = 128;
  req.highest_bin = 512;
  req.band_count = 48;
  req.band_lo_hz = 30.0f;
  req.band_hi_hz = sr * 0.5f * 0.98f;
  req.regions.assign(std::begin(kRegionHz), std::end(kRegionHz));
  req.lag = lag;
  const size_t bins = std::min<size_t>(1024 / 2, 512) + 1;
  for (size_t r = 0; r < kRegions; ++r) {
    const size_t lo = std::max(static_cast<size_t>(std::floor(kRegionHz[r].first / bw)), size_t{1});
    const size_t hi = std::max(std::min(static_cast<size_t>(std::ceil(kRegionHz[r].second / bw)), bins), lo + 1);
    req.sums.emplace_back(lo, hi);
  }
  {
    const size_t lo = std::min(static_cast<size_t>(std::floor(kAirHz.first / bw)), bins - 1);
    const size_t hi = std::max(std::min(static_cast<size_t>(std::ceil(kAirHz.second / bw)), bins), lo + 1);
    req.sums.emplace_back(lo, hi);  // the air band, after the regions
  }
  req.rise_flatness = {req.sums[3]};
  req.rise_flatness_in_pieces = {req.sums[2]};
  req.percussive_sums.assign(req.sums.begin(), req.sums.begin() + kRegions);
  // Before the file is silence: a loop that starts on a hit rises from it,
  // as every later hit rises from what came before.
  req.lead_frames = kLeadFrames;
  auto spec = features::frame_features(samples, req, ctx, sr);
  if (!spec) return R::fail(JobError::cancelled());
  if (spec->frames <= 7 + kLeadFrames) return std::vector<protocol::DrumHit>{};
  if (ctx.cancelled()) return R::fail(JobError::cancelled());

  const float t = std::isnan(onset_threshold) ? 0.0f : std::clamp(onset_threshold, 0.0f, 1.0f);
  const float k = 0.5f * t + 0.75f, b = 1.2f * t + 0.2f;
  const auto& bands = spec->bands;
  const auto& levels = spec->levels;
  const auto full = features::flux(levels, bands, 0.0f, FLT_MAX);
  const auto high = features::flux(levels, bands, 5000.0f, FLT_MAX);

  const size_t frames = spec->frames;
  std::vector<std::array<float, kRegions>> energy(frames);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t r = 0; r < kRegions; ++r) energy[f][r] = spec->sums[f][r];
  }
  std::vector<float> air(frames);
  for (size_t f = 0; f < frames; ++f) air[f] = spec->sums[f][kRegions];
  spec->sums = {};
  const auto& rises = spec->rises;
  auto onsets = features::merged_onsets({{full, 2.2f * k},
                                               {high, 1.1f * k},
                                               {rises[0], 8.0f * k},
                                               {rises[1], 8.0f * k},
                                               {rises[2], 8.0f * k},
                                               {rises[3], 8.0f * k}},
                                              fr, b, 0.025f);
  // Where a frame's window reaches past the last sample, a file that stops
  // while it sounds clicks: no hit can be told there.
  const size_t end_frame = kLeadFrames + (samples.size() > 512 ? (samples.size() - 512) / 128 + 1 : 0);
  std::erase_if(onsets, [&](size_t f) { return f >= end_frame; });
  if (onsets.empty()) return std::vector<protocol::DrumHit>{};

  const auto events = measure(energy, air, spec->flatness, spec->percussive, onsets, full, fr);
  if (ctx.cancelled()) return R::fail(JobError::cancelled());

  float scale = 0;
  auto classes = classify(events, scale);
  const size_t n = events.size();
  // Strokes take part, and low thumps that die away as a kick does (or
  // that the next onset cuts short among other strokes); other onsets are
  // pitched. They would otherwise be hits themselves and set the levels the
  // real hits are measured against.
  std::vector<bool> kick_only(n, false);
  {
    std::vector<size_t> strokes;
    for (size_t i = 0; i < n; ++i) {
      if (click(events[i]) && !events[i].tick) {
        classes[i] = EvClass::Weak;
      } else if (struck_high(events[i]) || struck_mid(events[i])) {
        strokes.push_back(events[i].frame);
      }
    }
    const size_t reach = static_cast<size_t>(kKitSeconds * fr);
    for (size_t i = 0; i < n; ++i) {
      const Ev& e = events[i];
      if (classes[i] == EvClass::Weak || struck_high(e) || struck_mid(e) || e.tick) continue;
      const auto lo = std::lower_bound(strokes.begin(), strokes.end(), e.frame >= reach ? e.frame - reach : 0);
      const auto hi = std::upper_bound(strokes.begin(), strokes.end(), e.frame + reach);
      const bool kit = static_cast<size_t>(hi - lo) >= kKitStrokes;
      const bool thump = classes[i] == EvClass::Low && (e.low_fall_db ? *e.low_fall_db <= -8.0f : kit);
      kick_only[i] = thump;
      if (!thump) classes[i] = EvClass::Weak;
    }
  }
  {
    std::vector<float> p0, r1;
    for (size_t i = 0; i < n; ++i) {
      if (classes[i] != EvClass::Low) continue;
      p0.push_back(events[i].peak[0]);
      r1.push_back(events[i].rise[1]);
    }
    if (!p0.empty()) {
      const float mp = median_of(p0), mr = median_of(r1);
      for (size_t i = 0; i < n; ++i) {
        if (classes[i] == EvClass::Other && events[i].peak[0] >= 0.3f * mp && events[i].rise[1] >= 0.3f * mr &&
            events[i].perc_db[0] >= 6.0f) {
          classes[i] = EvClass::Low;
        }
      }
    }
  }

  std::optional<float> kick_ratio;
  {
    std::vector<float> ratios;
    for (size_t i = 0; i < n; ++i) {
      // A kick that rose nothing from 800 Hz up (alone, its click under the
      // gate) says nothing of what a kick under a chord rises there.
      if (classes[i] == EvClass::Low && events[i].rise[0] > 0.0f && events[i].rise[2] > 0.0f) {
        ratios.push_back(events[i].rise[2] / events[i].rise[0]);
      }
    }
    if (ratios.size() >= 4) kick_ratio = features::percentile(ratios, 0.25f);
  }
  // What the snares alone rise from 800 Hz to 5 kHz: a snare struck with a
  // kick adds as much, where a chord struck with it varies with its voicing.
  // And from 150 to 800 Hz, their bodies.
  std::optional<float> lone_snare, snare_body;
  {
    std::vector<float> r1, r2;
    for (size_t i = 0; i < n; ++i) {
      if (classes[i] != EvClass::MidLong) continue;
      r1.push_back(events[i].rise[1]);
      r2.push_back(events[i].rise[2]);
    }
    if (!r2.empty()) {
      lone_snare = median_of(r2);
      snare_body = median_of(r1);
    }
  }
  std::vector<bool> kick_snare(n, false), with_snare(n, false);
  std::vector<float> hats, hat_airs, snares;
  std::vector<float> under_hats, under_airs;  // cymbals alone under a chord that outweighs them below 5 kHz
  float top_flux = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const Ev& e = events[i];
    if (classes[i] == EvClass::Low && e.rise[2] > 0.0f && e.tail_db && *e.tail_db >= -10.0f &&
        (!kick_ratio || e.rise[2] >= 1.3f * *kick_ratio * e.rise[0])) {
      kick_snare[i] = true;
      // A chord struck with the kick rises there too, by as much as its
      // voicing gives: a snare needs a rise well past the kicks' own or as
      // large as the snares', and its wires ringing on above 5 kHz.
      with_snare[i] = (!kick_ratio || e.rise[2] >= 2.0f * *kick_ratio * e.rise[0] ||
                       (lone_snare && e.rise[2] >= 0.8f * *lone_snare)) &&
                      (!e.ring_db || *e.ring_db > kNoWiresRingDb);
    }
    if (classes[i] == EvClass::High) {
      hats.push_back(e.rise[3]);
      hat_airs.push_back(e.air);
    } else if (cymbal_under_chord(classes[i], e)) {
      under_hats.push_back(e.rise[3]);
      under_airs.push_back(e.air);
    }
    if (classes[i] == EvClass::MidLong || kick_snare[i]) snares.push_back(e.rise[2]);
    if (total_greater(e.flux, top_flux)) top_flux = e.flux;
  }
  // The cymbals' level from those that stand alone, unless most sit under chords.
  if (under_hats.size() > hats.size()) {
    hats.insert(hats.end(), under_hats.begin(), under_hats.end());
    hat_airs.insert(hat_airs.end(), under_airs.begin(), under_airs.end());
  }
  const float hat_level = hats.empty() ? FLT_MAX : median_of(hats);
  const float hat_air = hat_airs.empty() ? FLT_MAX : median_of(hat_airs);
  const bool known_snare = !snares.empty();
  const float snare_level = known_snare ? median_of(snares) : 0.0f;
  const float flux_level = 0.1f * std::max(top_flux, 1e-9f), weak_level = 0.01f * scale;

  std::vector<std::vector<Candidate>> cands(n);
  for (size_t i = 0; i < n; ++i) {
    const Ev& e = events[i];
    const DrumRole hat = e.ring_db && *e.ring_db > -5.5f ? DrumRole::OpenHat : DrumRole::Hat;
    auto& c = cands[i];
    const float r0 = e.rise[0], r1 = e.rise[1], r2 = e.rise[2], r3 = e.rise[3];
    switch (classes[i]) {
      case EvClass::Low: {
        c.push_back({DrumRole::Kick, r0});
        if (kick_only[i]) break;
        const bool snare = (e.tail_db && kick_snare[i] && (!known_snare || r2 >= 0.15f * snare_level)) ||
                           (!e.tail_db && known_snare && r2 >= 0.5f * snare_level);
        if (snare) {
          if (!e.tail_db || with_snare[i]) c.push_back({DrumRole::Snare, r2});
        } else if ((r3 >= 0.5f * hat_level && r3 >= 2.0f * r2) || (hat_air > 0.0f && e.air >= 0.5f * hat_air)) {
          c.push_back({hat, r3});
        }
        break;
      }
      case EvClass::MidLong:
        if (known_snare && r2 < 0.1f * snare_level) break;
        c.push_back({DrumRole::Snare, r2});
        if (r3 >= 0.5f * hat_level && r3 >= 3.0f * r2) c.push_back({hat, r3});
        break;
      case EvClass::MidShort:
        c.push_back({DrumRole::Perc, r1 + r2});
        if (r3 >= 0.5f * hat_level && r3 >= 0.5f * r2) c.push_back({hat, r3});
        break;
      case EvClass::High:
        c.push_back({hat, r3});
        break;
      case EvClass::Other:
        if (struck_mid(e)) {
          c.push_back({DrumRole::Snare, r2});  // wires heard under a chord that outweighs them
          if (r3 >= 0.5f * hat_level && r3 >= 3.0f * r2) c.push_back({hat, r3});
        } else if (e.flux >= flux_level || sum4(e.rise) >= weak_level) {
          c.push_back({DrumRole::Perc, sum4(e.rise)});
        }
        break;
      case EvClass::Weak:
        break;
    }
    // A snare's wires are noise; a chord's rise from 800 Hz up is partials.
    // They rattle above 5 kHz too, where a mallet's or a plucked string's
    // attack is a few partials (unless a cymbal rings on there).
    if (!struck_mid(e) || (e.flat_high < kWiresFlatHigh && e.rise_db[3] >= 12.0f)) {
      std::erase_if(c, [](const Candidate& x) { return x.role == DrumRole::Snare; });
    }
    // Without wires nothing rings on above 5 kHz: a hand drum, a cowbell or a
    // wood block struck in the middle of the spectrum.
    if (classes[i] != EvClass::Low && e.ring_db && *e.ring_db <= kNoWiresRingDb) {
      for (Candidate& x : c) {
        if (x.role == DrumRole::Snare) x = {DrumRole::Perc, r1 + r2};
      }
    }
    // A cymbal over a chord that outweighs it below 5 kHz; the chord's
    // upper partials ring on with it, so its own ring is not heard: a hat.
    if (classes[i] != EvClass::Low && struck_high(e) && !struck_mid(e) && !has_hat(c)) {
      std::erase_if(c, [](const Candidate& x) { return x.role == DrumRole::Perc; });
      c.push_back({DrumRole::Hat, r3});
    }
    if (snare_under_chord(classes[i], e) || snare_over_bass(classes[i], e) ||
        (snare_body && snare_under_notes(classes[i], e, *snare_body))) {
      // What rose below 150 Hz and holds on 70 ms later is a bass note; a
      // kick struck with the snare dies away. Where the next onset comes
      // sooner, a bass note swelling rises there again, and is no hit itself.
      const bool swells = !e.low_fall_db && i + 1 < n && classes[i + 1] == EvClass::Weak &&
                          events[i + 1].rise_db[0] >= kGate[0] &&
                          static_cast<float>(events[i + 1].frame - e.frame) <= 0.07f * fr;
      if ((e.low_fall_db && *e.low_fall_db > -3.0f) || swells) {
        std::erase_if(c, [](const Candidate& x) { return x.role == DrumRole::Kick; });
      }
      if (!has_role(c, DrumRole::Snare)) c.push_back({DrumRole::Snare, r1 + r2});
    } else if (struck_over_bass(classes[i], e) && still_struck(e) && e.low_fall_db && *e.low_fall_db > -3.0f) {
      // A strum as a bass note starts: the low rise holds on as the bass's.
      std::erase_if(c, [](const Candidate& x) { return x.role == DrumRole::Kick; });
    }
    // A tick is a hit whatever its spectrum: a click track's clicks.
    if (e.tick && c.empty() && classes[i] != EvClass::Weak) c.push_back({DrumRole::Perc, sum4(e.rise)});
    // A flam: a soft snare right after another snare is the same stroke.
    if (e.rise_db[2] < 6.5f && has_role(c, DrumRole::Snare)) {
      for (size_t j = i; j-- > 0;) {
        if (static_cast<float>(e.frame - events[j].frame) > 0.05f * fr) break;
        if (has_role(cands[j], DrumRole::Snare)) {
          std::erase_if(c, [](const Candidate& x) { return x.role == DrumRole::Snare; });
          break;
        }
      }
    }
  }
  if (trace::on("ZELVO_DRUM_DEBUG")) {
    static const char* kClass[] = {"Low", "MidLong", "MidShort", "High", "Other", "Weak"};
    for (size_t i = 0; i < n; ++i) {
      const Ev& e = events[i];
      const float sum = std::max(sum4(e.rise), 1e-30f);
      std::string roles;
      for (const Candidate& c : cands[i]) roles += fmt::format(" {}", static_cast<int>(c.role));
      trace::write_line(fmt::format(
          "drum debug: {:8.3f} {:8} share {:.2f} {:.2f} {:.2f} {:.2f} db {:5.1f} {:5.1f} {:5.1f} {:5.1f} tail {:6.1f} "
          "ring {:6.1f} lowfall {:6.1f} flat {:.2f} {:.2f} perc {:.2f} {:.2f} {:.2f} {:.2f} pdb {:5.1f} {:5.1f} "
          "{:5.1f} {:5.1f} sum {:.3g} roles{}\n",
          (static_cast<float>(e.frame) - static_cast<float>(kLeadFrames)) / fr, kClass[static_cast<int>(classes[i])],
          e.rise[0] / sum, e.rise[1] / sum, e.rise[2] / sum, e.rise[3] / sum, e.rise_db[0], e.rise_db[1],
          e.rise_db[2], e.rise_db[3], e.tail_db.value_or(99.0f), e.ring_db.value_or(99.0f),
          e.low_fall_db.value_or(99.0f), e.flat_high, e.flat_mid, e.perc[0], e.perc[1], e.perc[2], e.perc[3],
          e.perc_db[0], e.perc_db[1], e.perc_db[2], e.perc_db[3], sum4(e.rise), roles));
    }
  }
  {
    // Cymbals under a chord are hat-like events as much as those alone.
    auto hat_like = classes;
    for (size_t i = 0; i < n; ++i) {
      if (cymbal_under_chord(hat_like[i], events[i])) hat_like[i] = EvClass::High;
    }
    continue_hat_streams(events, hat_like, cands, hat_level, fr);
  }

  std::vector<RawHit> raw;
  const float offset = 256.0f / sr;
  for (size_t i = 0; i < n; ++i) {
    const float frame = static_cast<float>(events[i].frame) - static_cast<float>(kLeadFrames);
    for (const Candidate& c : cands[i]) {
      raw.push_back({std::max(frame / fr + offset, 0.0f), c.role, c.strength, classes[i] != EvClass::MidShort});
    }
  }
  const auto merged = merge_split_hits(std::move(raw));

  std::vector<protocol::DrumHit> out;
  for (DrumRole role : {DrumRole::Kick, DrumRole::Snare, DrumRole::Hat, DrumRole::OpenHat, DrumRole::Perc}) {
    float m = 0.0f;
    for (const RawHit& h : merged) {
      if (h.role == role && total_greater(h.strength, m)) m = h.strength;
    }
    m = std::max(m, 1e-9f);
    for (const RawHit& h : merged) {
      if (h.role != role) continue;
      const float vel = std::min(std::max(std::sqrt(h.strength / m), 0.1f), 1.0f);
      out.push_back({role, round3(h.time), round3(vel)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const protocol::DrumHit& a, const protocol::DrumHit& b) {
    return total_less(a.timeSec, b.timeSec);
  });
  return out;
}

}  // namespace analyzer::drums
