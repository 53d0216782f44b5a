/*
 * Resolves a clip's warp settings into an integer key and renders audio along the time map that
 * key describes. resolve drops what it can't use and keeps at most one warning; knots turns the
 * key into (input frame, output frame) points, and plan checks the inputs and the resulting length
 * before anything large is allocated. render_along then picks the method for the mode.
 * render_looped adds context on both sides of the source first and trims it from the result. The
 * slice, grain and resampling renders fill buffers from zeros and poll the cancel flag as they go.
 */
#include "engine/media/warp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "dsp/blocks/sinc.h"
#include "engine/model/model_ext.h"

namespace engine::warp {

namespace {

constexpr std::size_t kMaxMarkers = 2048;
// Bounds seconds and beats alike: times 1e9 this is 1e16, well inside a 64-bit integer.
constexpr double kMaxPosition = 10'000'000.0;
constexpr double kMaxPitch = 48.0;
const char* const kStretchTiming = "playing with the Stretch timing";

std::int64_t round_i64(double v) { return static_cast<std::int64_t>(std::llround(v)); }
std::uint64_t round_u64(double v) { return static_cast<std::uint64_t>(std::llround(v)); }

// A value that is absent, infinite or not a number becomes the fallback, so the clamps in resolve
// see finite input.
double opt_finite(const std::optional<double>& v, double fallback) { return v && std::isfinite(*v) ? *v : fallback; }

// Tempo is in millionths of a bpm: 120,000,000 gives 0.5 s. The floor matters because knots calls
// this before it looks for markers, and a key without them can hold tempo 0.
double seconds_per_beat(std::uint64_t tempo) { return 60.0 / std::max(static_cast<double>(tempo) / 1e6, 1e-6); }

// b must lie in 1 to 63; at 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round. The order of the additions, rotations and xors is the algorithm itself;
// swapping steps changes each hash.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Writes the lowest byte first by shifting, so the bytes, and the hash over them, don't depend on
// the machine's byte order.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

stretch::StretchError failed(std::string text) { return stretch::StretchError::failed(std::move(text)); }

// The sum of source samples under the interpolation weights at x, over the
// taps inside the source.
float tap_sum(const std::vector<float>& src, std::int64_t first, std::size_t count,
              const std::array<float, dsp::blocks::sinc::kMaxWeights>& w) {
  const auto len = static_cast<std::int64_t>(src.size());
  // Taps before frame 0 or past the end count as silence. With first = -3 and 8 taps, lo is 3 and
  // the sum starts at source frame 0; a span wholly outside leaves hi at or below lo and returns
  // 0.
  std::int64_t lo = std::max<std::int64_t>(0, -first);
  std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(count), len - first);
  float sum = 0.0f;
  for (std::int64_t j = lo; j < hi; ++j) sum += src[static_cast<std::size_t>(first + j)] * w[static_cast<std::size_t>(j)];
  return sum;
}

// The shortest channel counts, so an index below the result is valid in each of them.
std::size_t frames_of(const Channels& c) {
  if (c.empty()) return 0;
  std::size_t f = c.front().size();
  for (const auto& ch : c) f = std::min(f, ch.size());
  return f;
}

}  // namespace

// resolve matches the map's mode text against these names, so renaming one makes maps that use it
// fall back to complex with a warning.
const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Complex: return "complex";
    case Mode::Tones: return "tones";
    case Mode::Beats: return "beats";
    case Mode::Texture: return "texture";
    case Mode::Repitch: return "repitch";
  }
  return "complex";
}

// Without a map the ratio and pitch pass through and the key stays null. With one there is a key
// even when nothing in it has an effect; VariantKey::warped decides whether to keep it. A later
// warning replaces an earlier one.
Resolved resolve(const model_ext::WarpMap* map, double ratio, double pitch, double tempo) {
  Resolved r{nullptr, std::nullopt, ratio, pitch};
  if (!map) return r;
  auto key = std::make_shared<WarpKey>();

  bool known = false;
  for (Mode m : {Mode::Complex, Mode::Tones, Mode::Beats, Mode::Texture, Mode::Repitch})
    if (map->mode == mode_name(m)) {
      key->mode = m;
      known = true;
    }
  if (!known) r.warning = fmt::format("unknown warp mode '{}'; using complex", map->mode);
  if (key->mode == Mode::Repitch) r.pitch = 0.0;  // the pitch follows the playback speed

  const auto& given = map->markers;
  // Markers are taken all or none: when a check fails the key's list stays empty and the plain
  // ratio sets the timing.
  if (given.size() > kMaxMarkers) {
    r.warning = fmt::format("{} warp markers is more than the {} allowed; {}", given.size(), kMaxMarkers, kStretchTiming);
  } else if (!std::all_of(given.begin(), given.end(), [](const model_ext::WarpMarker& m) {
               auto fine = [](double v) { return std::isfinite(v) && v >= 0.0 && v < kMaxPosition; };
               return fine(m.sec) && fine(m.beat);
             })) {
    r.warning = fmt::format("a warp marker has a negative or invalid position; {}", kStretchTiming);
  } else {
    std::vector<std::pair<std::int64_t, std::int64_t>> ms;
    ms.reserve(given.size());
    bool ordered = true;
    for (const auto& m : given) {
      std::pair<std::int64_t, std::int64_t> q{round_i64(m.sec * 1e9), round_i64(m.beat * 1e9)};
      // Compared after rounding to nanoseconds, so markers 0.2 ns apart can count as equal and be
      // refused. Strictly rising pairs matter later: repitch divides by the output distance
      // between neighbours.
      if (!ms.empty() && (q.first <= ms.back().first || q.second <= ms.back().second)) ordered = false;
      ms.push_back(q);
    }
    if (ordered)
      key->markers = std::move(ms);
    else
      r.warning = fmt::format(
          "its warp markers are out of order (each marker needs a later source time AND a later beat than the one "
          "before); {}",
          kStretchTiming);
  }

  // A tempo that is unusable becomes 140; others are held to 10..999 so that beats convert to
  // sensible times.
  const double t = std::isfinite(tempo) && tempo > 0.0 ? std::clamp(tempo, 10.0, 999.0) : 140.0;
  // A marker is idle when its beat falls within a microsecond of where the slope alone would put
  // it. At 120 bpm, beat 4 is at 2 s, so with slope 1 a marker at source second 2 changes nothing.
  auto idle = [&](const std::pair<std::int64_t, std::int64_t>& m, double slope) {
    double s = static_cast<double>(m.first) / 1e9, b = static_cast<double>(m.second) / 1e9;
    return std::fabs(b * 60.0 / t - s * slope) < 1e-6;
  };
  // A lone marker fixes one position while the ratio still sets the slope, so it is idle when it
  // lies on the ratio's line through 0.
  if (key->markers.size() == 1) {
    if (idle(key->markers.front(), ratio)) key->markers.clear();
  } else if (key->markers.size() >= 2) {
    // Stays 1 even if the markers are cleared next: they then described unstretched playback.
    r.ratio = 1.0;  // the markers define the timing
    if (std::all_of(key->markers.begin(), key->markers.end(), [&](const auto& m) { return idle(m, 1.0); }))
      key->markers.clear();
  }

  const bool beats = key->mode == Mode::Beats;
  if (map->beats_slice && *map->beats_slice != "transients") {
    const std::string& s = *map->beats_slice;
    // Slices per quarter-note beat. An unknown value gives 0 and a warning in whatever mode, but a
    // known one is stored for Beats alone, so a leftover setting doesn't split the keys of other
    // modes.
    std::uint8_t per_beat = s == "1/4" ? 1 : s == "1/8" ? 2 : s == "1/16" ? 4 : 0;
    if (per_beat == 0)
      r.warning = fmt::format("unknown beats slicing '{}'; using transients", s);
    else if (beats)
      key->slicing = Slicing{true, per_beat};
  }
  // Tempo enters the key when markers or a slice grid depend on it. Otherwise it stays out, and a
  // tempo change with the same ratio keeps the same key.
  if (!key->markers.empty() || (beats && key->slicing.grid)) key->tempo = round_u64(t * 1e6);
  // In hundredths of a millisecond: the default of 20 ms is stored as 2,000, and beats divides by
  // 100 again.
  if (beats) key->fade = round_u64(std::clamp(opt_finite(map->beats_fade_ms, 20.0), 0.0, 200.0) * 100.0);
  if (key->mode == Mode::Texture) {
    key->grain = round_u64(std::clamp(opt_finite(map->grain_ms, 80.0), 10.0, 500.0) * 100.0);
    // In ten-thousandths: the default 0.2 is stored as 2,000.
    key->flux = round_u64(std::clamp(opt_finite(map->flux, 0.2), 0.0, 1.0) * 10000.0);
  }
  r.key = std::move(key);
  return r;
}

// SipHash with one round for each 8-byte word and three to finish. Words are assembled by shifts,
// so the result is the same on machines of either byte order.
std::uint64_t siphash13(const std::uint8_t* data, std::size_t size) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word carries the size in its top byte and up to seven leftover bytes below. For 10
  // bytes, two are left in the low 16 bits and the top byte is 10, so trailing zeros still change
  // the hash.
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  for (std::size_t i = whole; i < size; ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// 0 means no markers. The final `| 1` makes other results odd, so a real hash can't be mistaken
// for that; it costs the lowest bit.
std::uint64_t WarpKey::timing_hash() const {
  if (markers.empty()) return 0;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(16 + 16 * markers.size());
  put_le(bytes, markers.size());
  for (const auto& [sec, beat] : markers) {
    put_le(bytes, static_cast<std::uint64_t>(sec));
    put_le(bytes, static_cast<std::uint64_t>(beat));
  }
  // Tempo belongs to the timing because it turns the markers' beats into output seconds.
  put_le(bytes, tempo);
  return siphash13(bytes.data(), bytes.size()) | 1;
}

// Returns at least two points, which repitch relies on when it reads a segment's both ends.
std::vector<stretch::WarpPoint> WarpKey::knots(double ratio, double rate) const {
  const double spb = seconds_per_beat(tempo);
  auto at = [&](const std::pair<std::int64_t, std::int64_t>& m) {
    // At 48 kHz and 120 bpm, a marker at 1 s on beat 3 gives input 48,000 and output 48,000 x 0.5
    // x 3 = 72,000.
    return stretch::WarpPoint{rate * static_cast<double>(m.first) / 1e9, rate * spb * static_cast<double>(m.second) / 1e9};
  };
  if (markers.empty()) return {{0.0, 0.0}, {rate, ratio * rate}};
  // One marker has no slope, so a second point is made one source second later and `ratio` output
  // seconds further on.
  if (markers.size() == 1) {
    double t = static_cast<double>(markers.front().first) / 1e9, b = static_cast<double>(markers.front().second) / 1e9;
    return {at(markers.front()), {rate * (t + 1.0), rate * (ratio + spb * b)}};
  }
  std::vector<stretch::WarpPoint> out;
  out.reserve(markers.size());
  for (const auto& m : markers) out.push_back(at(m));
  return out;
}

std::string WarpKey::describe() const {
  std::string s = fmt::format("warp {}", mode_name(mode));
  if (!markers.empty())
    s += fmt::format(", {} marker{} @ {:.2f} bpm", markers.size(), markers.size() == 1 ? "" : "s",
                     static_cast<double>(tempo) / 1e6);
  return s;
}

// ---- renders ----

Rendered zeros(std::size_t channels, std::size_t frames) {
  // Tried rather than assumed: a huge result fails with a sentence instead
  // of ending the process.
  try {
    return Channels(channels, std::vector<float>(frames, 0.0f));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Reached from either catch: memory ran out, or the frame count is beyond what a vector can
  // hold.
  return failed("not enough memory for the warped audio");
}

namespace {

// The render along a time map into n frames, then the fade-in and the
// clean-up of the slice, grain and resampling modes.
Rendered render_along(const Channels& source, bool formant, const WarpKey& key, const stretch::WarpMap knots,
                      std::size_t f, std::size_t n, const std::atomic<bool>& cancel, double rate, double pitch) {
  // A placeholder that the slice, grain and resampling cases overwrite. Complex and Tones return
  // from inside the switch and skip the fade and clean-up below.
  Rendered out = stretch::StretchError::failed("");
  switch (key.mode) {
    case Mode::Complex:
    case Mode::Tones: {
      Channels cut;
      const Channels* src = &source;
      // Channels longer than f are trimmed to it; the copy is made just when some length differs.
      // f must not exceed any channel's length.
      if (std::any_of(source.begin(), source.end(), [&](const auto& c) { return c.size() != f; })) {
        for (const auto& c : source) cut.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(f));
        src = &cut;
      }
      return stretch::stretch_mapped(*src, knots, n, formant, key.mode == Mode::Tones, cancel, rate, pitch);
    }
    case Mode::Beats: out = beats(source, knots, n, rate, pitch, formant, key, cancel); break;
    case Mode::Texture: out = texture(source, knots, n, rate, pitch, key, cancel); break;
    // Takes no pitch or formant setting: its pitch follows the speed of the map.
    case Mode::Repitch: out = repitch(source, knots, n, cancel); break;
  }
  if (!out) return out;
  // One millisecond, 48 frames at 48 kHz, but at least 1 and at most n. The first frame is
  // multiplied by 0, so the render starts without a click.
  const std::size_t fade = std::min<std::size_t>(n, std::max<std::size_t>(1, static_cast<std::size_t>(rate * 0.001)));
  for (auto& ch : out.value()) {
    for (std::size_t i = 0; i < fade && i < ch.size(); ++i)
      ch[i] *= static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fade)));
    for (float& v : ch)
      if (!std::isfinite(v)) v = 0.0f;
  }
  return out;
}

}  // namespace

namespace {

// What a render works from once its inputs are checked: the map's knots,
// the source's frames and the warped length.
struct Plan {
  std::vector<stretch::WarpPoint> knots;
  std::size_t f = 0;
  // A whole number kept as a double so that it can be tested for sign, size and infinity before it
  // becomes an unsigned count.
  double nd = 0.0;
};

stretch::Result<Plan> plan(const Channels& source, const WarpKey& key, double rate, double ratio, double pitch,
                           double max_seconds) {
  // Written as a negation so that a rate that is not a number fails too.
  if (!(std::isfinite(rate) && rate > 0.0) || source.empty())
    return failed("cannot warp audio without channels or sample rate");
  if (!std::isfinite(pitch) || std::fabs(pitch) > kMaxPitch)
    return failed(fmt::format("pitch shift {} st is outside ±{}", pitch, kMaxPitch));
  Plan p{key.knots(ratio, rate), frames_of(source), 0.0};
  // The length is where the source's end lands on the map: 48,000 frames at a plain ratio of 1.5
  // give 72,000.
  p.nd = std::round(stretch::map_in_to_out(p.knots, static_cast<double>(p.f)));
  // Caught here because converting an infinite or huge value to an integer is undefined, and the
  // buffers are sized from it.
  if (!std::isfinite(p.nd) || p.nd > rate * max_seconds)
    return failed(fmt::format(
        "the warped result would be longer than {} minutes; check the warp markers", max_seconds / 60.0));
  return p;
}

}  // namespace

Rendered render(const Channels& source, bool formant, const WarpKey& key, const std::atomic<bool>& cancel,
                double rate, double ratio, double pitch, double max_seconds) {
  auto planned = plan(source, key, rate, ratio, pitch, max_seconds);
  if (!planned) return planned.error();
  const auto& [knots, f, nd] = planned.value();
  // An empty source, or a map that ends at or before output 0, is a success with empty channels,
  // not an error.
  if (f == 0 || nd <= 0.0) return Channels(source.size());
  return render_along(source, formant, key, knots, f, static_cast<std::size_t>(nd), cancel, rate, pitch);
}

// Gives each channel f + 2 x context frames. With frames a b c d and a context of 1, a loop
// becomes d a b c d a, and a one-shot gets a zero at each end. context must not exceed f, nor f
// any channel's length, or the iterators leave the data.
Channels with_seam(const Channels& source, std::size_t f, std::size_t context, bool one_shot) {
  Channels ext;
  ext.reserve(source.size());
  for (const auto& c : source) {
    std::vector<float> e;
    e.reserve(f + 2 * context);
    if (one_shot)
      e.insert(e.end(), context, 0.0f);
    else
      e.insert(e.end(), c.begin() + static_cast<std::ptrdiff_t>(f - context), c.begin() + static_cast<std::ptrdiff_t>(f));
    e.insert(e.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(f));
    if (one_shot)
      e.insert(e.end(), context, 0.0f);
    else
      e.insert(e.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(context));
    ext.push_back(std::move(e));
  }
  return ext;
}

Rendered render_looped(const Channels& source, bool formant, const WarpKey& key, const std::atomic<bool>& cancel,
                       double rate, double ratio, double pitch, double max_seconds, bool one_shot) {
  // Beats plays its slices unstretched on the song's grid: nothing of one
  // slice reaches another, and the grid is counted from the clip's start.
  if (key.mode == Mode::Beats) return render(source, formant, key, cancel, rate, ratio, pitch, max_seconds);
  auto planned = plan(source, key, rate, ratio, pitch, max_seconds);
  if (!planned) return planned.error();
  const auto& [knots, f, nd] = planned.value();
  if (f == 0 || nd <= 0.0) return Channels(source.size());
  const auto n = static_cast<std::size_t>(nd);
  // The context can't be longer than the source, since with_seam takes it from one pass of the
  // audio.
  const std::size_t context = std::min(f, seam_frames(rate));
  // The map moved by the context: the source's first frame at input
  // `context`, its output where the map's first segment, extended, puts it.
  const double lead = -stretch::map_in_to_out(knots, -static_cast<double>(context));
  // Both axes move by a constant, so each slope stays as it was. With a plain ratio of 1.5 and
  // 4,800 frames of context, lead is 7,200 and source frame 0 moves to input 4,800, output 7,200.
  std::vector<stretch::WarpPoint> moved;
  moved.reserve(knots.size());
  for (const auto& [in, o] : knots) moved.push_back({in + static_cast<double>(context), o + lead});
  const std::size_t from = static_cast<std::size_t>(std::max(0.0, std::round(lead)));
  // The render stops with the source's last frame; it reads on into the
  // context after it all the same.
  const std::size_t total = from + n;
  auto out = render_along(with_seam(source, f, context, one_shot), formant, key, moved, f + 2 * context, total, cancel, rate, pitch);
  if (!out) return out;
  for (auto& ch : out.value()) {
    // The min guards against a render shorter than `from`; the resize then gives each channel n
    // frames, padded with silence if need be.
    ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(std::min(from, ch.size())));
    ch.resize(n, 0.0f);
  }
  return out;
}

// Finds slice starts from jumps in energy. The list starts with 0 and rises, with neighbours at
// least 40 ms apart, so a source too short to measure or without attacks gives one slice.
std::vector<std::size_t> transients(const Channels& source, double rate) {
  std::vector<std::size_t> out{0};
  const std::size_t f = frames_of(source);
  if (f < 4 || source.empty()) return out;
  std::vector<float> m(f, 0.0f);
  const float scale = 1.0f / static_cast<float>(source.size());
  for (std::size_t i = 0; i < f; ++i) {
    float sum = 0.0f;
    for (const auto& ch : source) sum += ch[i];
    m[i] = scale * sum;
  }
  // Energy is measured in windows of 2.5 ms, 120 frames at 48 kHz, with 16 as the floor for low
  // rates. The count rounds up, so the last window may be short.
  const std::size_t h = std::max<std::size_t>(16, static_cast<std::size_t>(std::llround(rate * 0.0025)));
  const std::size_t k_count = (f + h - 1) / h;
  std::vector<double> d(k_count, -200.0);
  double top = -200.0;
  for (std::size_t k = 0; k < k_count; ++k) {
    // Starts at 1 at the earliest because the difference reads the frame before.
    const std::size_t lo = std::max<std::size_t>(1, k * h), hi = std::min(f, (k + 1) * h);
    if (lo < hi) {
      double e = 0.0;
      for (std::size_t i = lo; i < hi; ++i) {
        // The step between neighbouring samples weighs fast changes above slow bass swings, which
        // makes attacks stand out.
        const float diff = m[i] - m[i - 1];
        e += static_cast<double>(diff) * static_cast<double>(diff);
      }
      // The tiny addend keeps the logarithm finite: a silent window comes out at -200 dB.
      d[k] = 10.0 * std::log10(e + 1e-20);
    }
    top = k == 0 ? d[k] : std::max(top, d[k]);
  }
  // Windows more than 50 dB under the loudest are not taken for attacks, however steep their rise.
  const double threshold = top - 50.0;
  const auto back = std::max<std::size_t>(1, static_cast<std::size_t>(rate * 0.001));
  const auto gap = static_cast<std::size_t>(rate * 0.04);
  for (std::size_t k = 1; k < k_count; ++k) {
    double prev = d[k - 1];
    for (std::size_t j = k >= 3 ? k - 3 : 0; j < k; ++j) prev = std::max(prev, d[j]);
    // Either 9 dB above the loudest of up to three windows before, or 30 dB above the last one.
    // After -20, -55, -55 a window at -22 fails the first test but is 33 dB over its neighbour, so
    // a hit after a short gap still counts.
    if (!(d[k] >= threshold && (d[k] - prev >= 9.0 || d[k] - d[k - 1] >= 30.0))) continue;
    const std::size_t s = k * h, e = std::min(f, (k + 2) * h);
    float peak = 0.0f;
    for (std::size_t i = s; i < e; ++i) peak = std::max(peak, std::fabs(m[i]));
    const float level = 0.2f * peak;
    std::size_t p = s;
    // The window only says roughly where the attack is. The search starts one window earlier and
    // stops at the first sample that reaches a fifth of the local peak.
    for (std::size_t i = s >= h ? s - h : 0; i < e; ++i)
      if (std::fabs(m[i]) >= level) {
        p = i;
        break;
      }
    // From there it walks back at most 1 ms to a zero or a change of sign, so that the slice
    // starts near silence. If there is none, it stays at the limit.
    const std::size_t limit = p > back ? p - back : 0;
    while (p > limit) {
      const float a = m[p - 1], b = m[p];
      if (a == 0.0f || ((a > 0.0f) != (b > 0.0f))) break;
      --p;
    }
    // An attack within 40 ms of the last point is dropped; since 0 is in the list, one right at
    // the start joins the first slice.
    if (p >= out.back() + gap) out.push_back(p);
  }
  return out;
}

// Cuts the source into slices and places each where the map puts its start, played at its own
// speed. Gaps that a stretch opens stay silent, and cuts come from attacks, from beat_line or from
// the output's beat grid.
Rendered beats(const Channels& source, stretch::WarpMap map, std::size_t n, double rate, double pitch, bool formant,
               const WarpKey& key, const std::atomic<bool>& cancel) {
  auto made = zeros(source.size(), n);
  if (!made) return made;
  Channels& out = made.value();
  const std::size_t f = frames_of(source);
  const auto ff = static_cast<double>(f);

  std::vector<std::size_t> points;
  if (!key.slicing.grid) {
    const auto onsets = transients(source, rate);
    const auto most = std::max<std::size_t>(1, static_cast<std::size_t>(rate * 0.25));
    for (std::size_t j = 0; j < onsets.size(); ++j) {
      const std::size_t a = onsets[j], b = j + 1 < onsets.size() ? onsets[j + 1] : f;
      const std::size_t len = b > a ? b - a : 0;
      // Slices longer than a quarter second are split evenly. At 48 kHz, 30,000 frames make 3
      // parts, starting at 0, 10,000 and 20,000.
      const std::size_t parts = std::max<std::size_t>(1, (len + most - 1) / most);
      for (std::size_t k = 0; k < parts; ++k) points.push_back(a + k * len / parts);
    }
  } else if (key.beat_line.size() >= 2) {
    // Here the beats are tied to source time directly, so the grid comes from these pairs and not
    // from the output map.
    std::vector<stretch::WarpPoint> line;
    line.reserve(key.beat_line.size());
    for (const auto& [ns, beat] : key.beat_line)
      line.push_back({rate * static_cast<double>(ns) / 1e9, static_cast<double>(beat) / 1e9});
    const double per = key.slicing.per_beat;
    const double b0 = stretch::map_in_to_out(line, 0.0), b1 = stretch::map_in_to_out(line, ff);
    points.push_back(0);
    // k counts slices, not beats: with 4 to a beat and the source starting at beat 0.3, ceil(1.2)
    // = 2 makes beat 0.5 the first cut.
    for (double k = std::ceil(b0 * per); k / per < b1; k += 1.0) {
      const double p = std::round(stretch::map_out_to_in(line, k / per));
      if (p > 0.0 && p < ff) points.push_back(static_cast<std::size_t>(p));
    }
  } else {
    // Output frames per slice: at 48 kHz, 120 bpm and two slices a beat, 24,000 / 2 = 12,000. Each
    // grid line is taken back through the map to find its source frame.
    const double step = rate * seconds_per_beat(key.tempo) / key.slicing.per_beat;
    const double o0 = stretch::map_in_to_out(map, 0.0), o1 = stretch::map_in_to_out(map, ff);
    points.push_back(0);
    for (double k = std::ceil(o0 / step); step * k < o1; k += 1.0) {
      const double p = std::round(stretch::map_out_to_in(map, step * k));
      if (p > 0.0 && p < ff) points.push_back(static_cast<std::size_t>(p));
    }
  }
  // The loop below takes the next point as a slice's end, so they must rise. Lines that round to
  // the same frame become one.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // Attack slices fade in over 0.1 ms to keep their punch; grid cuts can fall inside a sound and
  // get 1 ms.
  const auto fi = static_cast<std::int64_t>(std::llround(rate * (key.slicing.grid ? 0.001 : 0.0001)));
  const auto fo = static_cast<std::int64_t>(std::llround(rate * static_cast<double>(key.fade) / 100.0 * 0.001));
  const auto total = static_cast<std::int64_t>(n);
  Channels slice(source.size());
  for (std::size_t j = 0; j < points.size(); ++j) {
    if (cancel.load(std::memory_order_relaxed)) return stretch::StretchError::cancelled();
    stretch::report_progress(static_cast<double>(j), static_cast<double>(points.size()));
    const std::size_t a = points[j], b = j + 1 < points.size() ? points[j + 1] : f;
    const std::int64_t s = std::llround(stretch::map_in_to_out(map, static_cast<double>(a)));
    const std::int64_t e = std::llround(stretch::map_in_to_out(map, static_cast<double>(b)));
    // The shorter of the room in the output and the slice itself. A slice of 12,000 frames in a
    // slot of 18,000 leaves 6,000 silent; in a slot of 9,000 it loses its last 3,000.
    const std::int64_t len = std::min<std::int64_t>(e - s, static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a));
    if (!(s < total && len > 0 && s + len > 0)) continue;
    for (std::size_t c = 0; c < source.size(); ++c)
      slice[c].assign(source[c].begin() + static_cast<std::ptrdiff_t>(a),
                      source[c].begin() + static_cast<std::ptrdiff_t>(a) + len);
    const Channels* audio = &slice;
    Channels shifted;
    // Shifted at ratio 1, so the slice keeps its length and place. Any frames the shift comes up
    // short are read as silence below.
    if (pitch != 0.0) {
      auto r = stretch::stretch_planar(slice, stretch::StretchParams{1.0, pitch, formant}, cancel, rate);
      if (!r) return r.error();
      shifted = std::move(r.value());
      audio = &shifted;
    }
    // The fade-in takes at most half the slice, while the fade-out may cover all of it, so on
    // short slices the two gains multiply.
    const std::int64_t f1 = std::min(fi, len / 2), f2 = std::min(fo, len);
    // A slice placed before output 0 starts partway in, at u = -s.
    for (std::int64_t u = std::max<std::int64_t>(0, -s); u < len && s + u < total; ++u) {
      double g = 1.0;
      if (u < f1) g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(u) / static_cast<double>(f1));
      if (fo > 0 && u >= len - f2)
        g *= 0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(u - (len - f2) + 1) / static_cast<double>(f2));
      for (std::size_t c = 0; c < out.size(); ++c) {
        const auto& src = (*audio)[c];
        const float v = static_cast<std::size_t>(u) < src.size() ? src[static_cast<std::size_t>(u)] : 0.0f;
        out[c][static_cast<std::size_t>(s + u)] += v * static_cast<float>(g);
      }
    }
  }
  return made;
}

// Lays overlapping windowed grains at even output steps, each read from the source near where the
// map points. Timing comes from the map and pitch from the reading speed, so either can change
// without the other.
Rendered texture(const Channels& source, stretch::WarpMap map, std::size_t n, double rate, double pitch,
                 const WarpKey& key, const std::atomic<bool>& cancel) {
  auto made = zeros(source.size(), n);
  if (!made) return made;
  Channels& out = made.value();
  const auto ff = static_cast<double>(frames_of(source));
  // A quarter of the grain, at least 4 frames: 80 ms at 48 kHz gives a hop of 960 and a grain of
  // 3,840, so four grains overlap at a given frame.
  const auto hop = std::max<std::int64_t>(
      4, std::llround(rate * static_cast<double>(key.grain) / 100.0 / 1000.0 * 0.25));
  const std::int64_t grain = 4 * hop;
  std::vector<float> window(static_cast<std::size_t>(grain));
  for (std::int64_t i = 0; i < grain; ++i)
    window[static_cast<std::size_t>(i)] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(grain)));
  const double speed = std::pow(2.0, pitch / 12.0);
  // Even at flux 0 a grain's centre may stray by a quarter of its length; at full flux it may
  // stray by its whole length.
  const double jitter = (static_cast<double>(key.flux) / 10000.0 * 0.75 + 0.25) * static_cast<double>(grain);
  const double reach = speed * static_cast<double>(grain) + 104.0;
  const dsp::blocks::sinc::SincTable table;
  std::array<float, dsp::blocks::sinc::kMaxWeights> w{};
  // A fixed seed, so the same input and key give the same texture each time.
  std::uint64_t state = 0x5A53545854520001ULL;
  const auto total = static_cast<std::int64_t>(n);
  const std::int64_t last = (total + 2 * hop) / hop + 1;
  constexpr float kGain = 0.8164966f;
  // Grain k covers output (k - 2) x hop to (k + 2) x hop, so the run goes from before 0 to past n
  // and the edges get their full overlap.
  for (std::int64_t k = -3; k <= last; ++k) {
    if (k % 256 == 0) {
      if (cancel.load(std::memory_order_relaxed)) return stretch::StretchError::cancelled();
      stretch::report_progress(static_cast<double>(k), static_cast<double>(last));
    }
    // The generator steps before the skip below, so the offset of grain k doesn't depend on
    // whether earlier grains were heard.
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The top 53 bits divided by 2^52 give 0 up to 2, and the subtraction makes that -1 up to 1.
    const double r = static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0;  // 2^52
    const double centre = stretch::map_out_to_in(map, static_cast<double>(k * hop)) + jitter * r;
    // Grains that can't touch the source are skipped. The margin covers the reading speed and the
    // width of the interpolation.
    if (!(centre + reach >= 0.0 && centre - reach < ff)) continue;
    const std::int64_t t0 = k * hop - 2 * hop;
    for (std::int64_t i = std::max<std::int64_t>(0, -t0); i < grain && t0 + i < total; ++i) {
      const double x = centre + speed * static_cast<double>(i - 2 * hop);
      const auto [first, count] = table.weights(x, speed, w);
      const float gain = window[static_cast<std::size_t>(i)] * kGain;
      for (std::size_t c = 0; c < out.size(); ++c)
        out[c][static_cast<std::size_t>(t0 + i)] += gain * tap_sum(source[c], first, count, w);
    }
  }
  return made;
}

// Resamples along the map one output frame at a time, so pitch and speed move together. The map
// needs at least two points, with rising outputs.
Rendered repitch(const Channels& source, stretch::WarpMap map, std::size_t n, const std::atomic<bool>& cancel) {
  auto made = zeros(source.size(), n);
  if (!made) return made;
  Channels& out = made.value();
  const dsp::blocks::sinc::SincTable table;
  std::array<float, dsp::blocks::sinc::kMaxWeights> w{};
  // Moves forward only, as u rises, so the search costs one pass over the map in total. Frames
  // before the first point or after the last use the nearest segment, extended.
  std::size_t seg = 0;
  for (std::size_t u = 0; u < n; ++u) {
    if (u % 65536 == 0) {
      if (cancel.load(std::memory_order_relaxed)) return stretch::StretchError::cancelled();
      stretch::report_progress(static_cast<double>(u), static_cast<double>(n));
    }
    const auto uf = static_cast<double>(u);
    while (seg + 2 < map.size() && map[seg + 1].second < uf) ++seg;
    const auto& [in0, out0] = map[seg];
    const auto& [in1, out1] = map[seg + 1];
    // Source frames per output frame: 48,000 in over 96,000 out is 0.5, half speed and an octave
    // down. The weights take it too, as the interpolation depends on the reading speed.
    const double speed = (in1 - in0) / (out1 - out0);
    const double x = in0 + (uf - out0) * speed;
    const auto [first, count] = table.weights(x, speed, w);
    for (std::size_t c = 0; c < out.size(); ++c) out[c][u] = tap_sum(source[c], first, count, w);
  }
  return made;
}

}  // namespace engine::warp
