/*
 * Cuts pieces out of a decoded mono recording, stretches each to a note's length and pitch, and
 * adds them into one line that is scaled and written as a WAV file. The arguments are checked and
 * clamped before decoding, and the renderer counts on that. For each segment, a voicing track
 * gives the median pitch and the voiced range; these shape the time warp and a pitch curve, and
 * both go to the stretcher. Pieces overlap by a short crossfade centred on the note's start. The
 * previous note is carried from one segment to the next, as a glide starts from its key, so
 * segments must be rendered in order.
 */
#include "analyzer/sing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>

#include <fmt/format.h>

#include "analyzer/audio.h"
#include "analyzer/wav.h"
#include "base/numbers.h"

namespace analyzer::sing {

namespace {

// Source sound taken from before the note's range, so that the fade-in has real audio under it.
constexpr double kPreRollSec = 0.04;
constexpr double kHopSec = 0.01;
constexpr double kGlideGapSec = 0.06;
// About 1 dB below full scale.
constexpr double kTargetPeak = 0.891;
// At most about 12 dB of boost, so a very quiet take stays quieter than the target.
constexpr double kMaxGain = 4.0;
constexpr std::size_t kMinSourceFrames = 17;

// round(x) as a frame index, with x clamped to 0..limit first so that any
// finite time gives an index.
std::size_t sing_frames(double x, double limit) {
  const double r = std::round(x);
  // NaN passes through clamp unchanged and has no valid integer value, so it becomes 0 here.
  return static_cast<std::size_t>(std::isnan(r) ? 0.0 : std::clamp(r, 0.0, limit));
}

double midi_hz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

// Quarter-sine fade in and quarter-cosine fade out, which keep the summed power of two overlapping
// pieces nearly level. A length of 0 leaves that end untouched.
void fade_piece(std::vector<float>& piece, std::size_t fade_in, std::size_t fade_out) {
  for (std::size_t k = 0; k < std::min(fade_in, piece.size()); ++k)
    piece[k] *= static_cast<float>(std::sin(static_cast<double>(k) * std::numbers::pi / 2.0 /
                                            static_cast<double>(fade_in)));
  // A fade-out longer than the piece is shortened to fit, so it still reaches zero on the last
  // sample.
  const std::size_t q = std::min(piece.size(), fade_out);
  for (std::size_t k = 1; k <= q; ++k)
    piece[piece.size() - q + k - 1] *=
        static_cast<float>(std::cos(static_cast<double>(k) * std::numbers::pi / 2.0 / static_cast<double>(q)));
}

}  // namespace

// Returns nullopt when the arguments are usable. The bound on the end time also bounds the buffer
// that render allocates.
std::optional<std::string> validate(const protocol::SingArgs& args) {
  if (args.segments.empty()) return "Nothing to sing: no segments were given";
  if (args.segments.size() > kMaxSegments)
    return fmt::format("Too many segments ({}; at most {})", args.segments.size(), kMaxSegments);
  for (std::size_t i = 0; i < args.segments.size(); ++i) {
    const protocol::SingSegment& s = args.segments[i];
    const std::size_t n = i + 1;
    // This comes first because every comparison with NaN is false, so a NaN would slip through the
    // range checks below.
    for (double v : {s.srcStartSec, s.srcEndSec, s.outStartSec, s.durSec, s.midi})
      if (!std::isfinite(v)) return fmt::format("Segment {} has a value that is not a number", n);
    if (s.srcStartSec < 0.0 || s.srcStartSec >= s.srcEndSec)
      return fmt::format("Segment {}: the source range {:.3f}–{:.3f} s is empty", n, s.srcStartSec, s.srcEndSec);
    if (s.outStartSec < 0.0 || s.durSec <= 0.0 || s.outStartSec + s.durSec > kMaxEndSec)
      return fmt::format("Segment {}: the note must start at 0 s or later, last more than 0 s and end within {} s", n,
                         kMaxEndSec);
    if (s.midi < 0.0 || s.midi > 127.0)
      return fmt::format("Segment {}: MIDI key {} is outside 0..127", n, dsp::number_text(s.midi));
  }
  return std::nullopt;
}

Settings settings(const protocol::SingArgs& args) {
  Settings s;
  const float v = args.vibrato.value_or(0.0f);
  // A missing or NaN depth means no vibrato; clamp alone would let NaN through.
  s.vibrato = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
  const float g = args.glideMs.value_or(0.0f);
  // Milliseconds to seconds after clamping: 2500 becomes 1000, then 1.0 s.
  s.glide_sec = (std::isnan(g) ? 0.0 : std::clamp(static_cast<double>(g), 0.0, 1000.0)) / 1000.0;
  return s;
}

// `median_f0` must be above 0. The result has one value per frame and is all zeros when no frame
// can be trusted.
std::vector<float> contour(std::span<const syllables::VoiceFrame> frames, float median_f0) {
  const std::size_t n = frames.size();
  std::vector<float> cents(n, 0.0f);
  std::vector<std::size_t> trusted;
  for (std::size_t j = 0; j < n; ++j) {
    if (!frames[j].voiced) continue;
    const float ratio = frames[j].f0_hz / median_f0;
    const float c = 1200.0f * std::log2(ratio);
    // Frames more than 700 cents from the median are left out as if unvoiced: 220 Hz against a
    // median of 110 Hz is 1200 cents, an octave jump, and would otherwise be "corrected" audibly.
    if (std::fabs(c) <= 700.0f) {
      cents[j] = c;
      trusted.push_back(j);
    }
  }
  // This also covers an empty input, so n - 1 below cannot wrap around.
  if (trusted.empty()) return std::vector<float>(n, 0.0f);
  std::vector<float> filled(n);
  // Before the first trusted frame and after the last one, the nearest trusted value is held.
  for (std::size_t j = 0; j <= trusted.front(); ++j) filled[j] = cents[trusted.front()];
  for (std::size_t j = trusted.back(); j < n; ++j) filled[j] = cents[trusted.back()];
  for (std::size_t k = 0; k + 1 < trusted.size(); ++k) {
    const std::size_t a = trusted[k], b = trusted[k + 1];
    for (std::size_t j = a; j <= b; ++j) {
      // Trusted indices rise strictly, so b - a is at least 1.
      const float t = static_cast<float>(j - a) / static_cast<float>(b - a);
      filled[j] = cents[a] + (cents[b] - cents[a]) * t;
    }
  }
  std::vector<float> med(n);
  for (std::size_t m = 0; m < n; ++m) {
    float w[5];
    std::size_t c = 0;
    // The window shrinks at the edges: frame 0 sees at most three values.
    for (std::size_t j = m >= 2 ? m - 2 : 0; j <= std::min(m + 2, n - 1); ++j) w[c++] = filled[j];
    std::sort(w, w + c);
    med[m] = w[c / 2];
  }
  std::vector<float> out(n);
  for (std::size_t m = 0; m < n; ++m) {
    const std::size_t a = m >= 1 ? m - 1 : 0, b = std::min(m + 1, n - 1);
    float sum = 0.0f;
    for (std::size_t j = a; j <= b; ++j) sum += med[j];
    out[m] = sum / static_cast<float>(b - a + 1);
  }
  return out;
}

// Each knot pairs a source frame with an output frame. For 1000 frames onto 2000 with voice in
// 400..800, the 600 other frames keep their length and the voice takes 1400, a stretch of 3.5:
// (0,0), (400,400), (800,1800), (1000,2000).
Knots knots_for(std::size_t n_frames, std::size_t post, std::size_t out_len,
                std::optional<std::pair<std::size_t, std::size_t>> voiced) {
  const double n = static_cast<double>(n_frames), out = static_cast<double>(out_len);
  const double ratio = out / n;
  Knots k;
  k.tail_slope = ratio;
  std::vector<stretch::WarpPoint> raw;
  // Shortening, or a voiced range under 5% of the source, gets one uniform slope instead.
  if (ratio > 1.0 && voiced && voiced->first < voiced->second &&
      static_cast<double>(voiced->second - voiced->first) >= 0.05 * n) {
    const double start = static_cast<double>(voiced->first), end = static_cast<double>(voiced->second);
    const double w = end - start;
    double r = (out - (n - w)) / w;
    double g = 1.0;
    // The voice is stretched at most 8 times and the rest takes up what remains. With 1000 frames
    // onto 2000 and voice in 400..500, r would be 11, so g becomes (2000 - 800) / 900, about 1.33.
    // Without unvoiced frames there is nowhere to move the excess, so no cap applies.
    if (n - w > 0.0 && r > 8.0) {
      g = (out - 8.0 * w) / (n - w);
      r = 8.0;
    }
    raw.push_back({0.0, 0.0});
    if (start > 0.0) raw.push_back({start, g * start});
    if (n > end && out > g * start + w * r) raw.push_back({end, g * start + w * r});
    raw.push_back({n, out});
    k.tail_slope = g;
  } else {
    raw = {{0.0, 0.0}, {n, out}};
  }
  // The sound after the range goes on at the rate of the unvoiced part, so the fade-out tail does
  // not change speed at the note's end.
  if (post > 0) raw.push_back({n + static_cast<double>(post), out + k.tail_slope * static_cast<double>(post)});
  // Only points that rise on both axes are kept, so every slope is finite and positive and the map
  // can be inverted.
  for (const auto& p : raw)
    if (k.points.empty() || (p.first > k.points.back().first + 1e-9 && p.second > k.points.back().second + 1e-9))
      k.points.push_back(p);
  return k;
}

double glide_cents(const std::optional<LastNote>& last, const protocol::SingSegment& note, bool has_pitch) {
  // Overlapping notes have a negative gap and glide too. The negated comparison also turns a NaN
  // gap into no glide.
  if (!has_pitch || !last || !last->has_pitch || !(note.outStartSec - last->end_sec < kGlideGapSec)) return 0.0;
  // The sign is where the pitch starts relative to the note: from key 60 to 64 gives -400, a rise
  // from four semitones below. The limit is an octave either way.
  return std::clamp((last->midi - note.midi) * 100.0, -1200.0, 1200.0);
}

double NoteCurve::operator()(std::size_t out_frame) const {
  const double x = static_cast<double>(out_frame);
  double d = 0.0;
  if (!contour.empty()) {
    const double u = stretch::map_out_to_in(map, x);
    const double last = static_cast<double>(contour.size() - 1);
    double c = (u - pre) / hop;
    // The pre-roll gives a negative position and the tail one past the end; both hold the nearest
    // contour value.
    c = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, last);
    const auto i = static_cast<std::size_t>(std::floor(c));
    d = i + 1 < contour.size() ? contour[i] + (contour[i + 1] - contour[i]) * (c - static_cast<double>(i))
                               : contour[i];
  }
  // Time counts from the note's start, so the pre-roll stays at the glide's starting pitch.
  const double t = std::max((x - pre_out) / sample_rate, 0.0);
  double o = 0.0;
  // A raised cosine: the full offset at t = 0, half of it midway and 0 at the end, with no kink at
  // either end.
  if (t < glide_sec && glide != 0.0 && glide_sec > 0.0)
    o = glide * 0.5 * (std::cos(std::numbers::pi * t / glide_sec) + 1.0);
  if (vibrato > 0.0) {
    // Vibrato waits for 35% of the note, within 0.12 to 0.6 s: a 1 s note starts it at 0.35 s, and
    // a 0.1 s note has none. It then swells over 0.25 s to at most 50 cents either way at 5.5 Hz.
    const double onset = std::clamp(dur_sec * 0.35, 0.12, 0.6);
    if (t > onset)
      o += std::sin((t - onset) * 2.0 * std::numbers::pi * 5.5) * vibrato * 50.0 * std::min((t - onset) * 4.0, 1.0);
  }
  return shift + (o - d) / 100.0;
}

// Expects segments that passed validate. The result has one entry per segment, in the same order,
// including those too short to sing.
JobResult<Rendered> render(std::span<const float> x, const std::vector<protocol::SingSegment>& segments,
                           const JobCtx& ctx, float sample_rate, float vibrato, double glide_sec) {
  using R = JobResult<Rendered>;
  const double sr = sample_rate;
  // The crossfade lasts 8 ms, half of it on each side of a note boundary: 384 and 192 frames at 48
  // kHz.
  const auto cf = static_cast<std::size_t>(std::max(std::round(0.008 * sr), 0.0));
  const std::size_t half = cf / 2;
  double latest = 0.0;
  for (const auto& s : segments) latest = std::max(latest, s.outStartSec + s.durSec);
  // Any finite end gives a length; one the memory cannot hold fails here.
  const double body = std::ceil(std::clamp(sr * latest, 0.0, 0x1p60));
  Rendered result;
  // The extra half crossfade leaves room for the last note's fade-out beyond its end.
  result.samples.assign(half + static_cast<std::size_t>(body) + 1, 0.0f);
  std::vector<float>& buffer = result.samples;
  ctx.progress("singing", 0.0f);

  const std::size_t len = x.size();
  const double len_d = static_cast<double>(len);
  const double hop = sr * kHopSec;
  std::optional<LastNote> last;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (ctx.cancelled()) return R::fail(JobError::cancelled());
    const protocol::SingSegment& seg = segments[i];
    const std::size_t s0 = sing_frames(sr * seg.srcStartSec, len_d);
    const std::size_t s1 = sing_frames(sr * seg.srcEndSec, len_d);
    if (s1 < s0 + kMinSourceFrames) {
      // An empty entry keeps results lined up with the segments. `last` is not touched, so the
      // next note may still glide from the one before this.
      result.segments.push_back({std::nullopt, 0.0f});
      continue;
    }
    const std::size_t n = s1 - s0;
    const std::size_t out_len = std::max<std::size_t>(sing_frames(sr * seg.durSec, 0x1p60), 1);

    const auto frames = syllables::voicing_track(x.subspan(s0, n), sample_rate, static_cast<float>(kHopSec));
    // Fewer than three voiced frames count as no pitch; the piece is then stretched but not
    // shifted.
    const std::optional<float> f0 = syllables::median_f0(frames, 3);
    std::optional<std::pair<std::size_t, std::size_t>> voiced;
    double shift = 0.0;
    if (f0) {
      std::size_t a = frames.size(), b = 0;
      for (std::size_t j = 0; j < frames.size(); ++j)
        if (frames[j].voiced) {
          a = std::min(a, j);
          b = j;
        }
      // A voicing frame stands for half a hop on either side of its centre. At 48 kHz, frames 10
      // to 30 give 4560 up to 14640, cut at n.
      const double start = std::max(hop * (static_cast<double>(a) - 0.5), 0.0);
      const double end = std::min(static_cast<double>(n), hop * (static_cast<double>(b) + 0.5));
      voiced = std::pair{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
      // Semitones from the median to the note: 220 Hz to key 69 (440 Hz) is +12.
      shift = std::clamp(12.0 * std::log2(midi_hz(seg.midi) / *f0), -48.0, 48.0);
    }

    const std::size_t pre = std::min(static_cast<std::size_t>(std::floor(sr * kPreRollSec)), s0);
    // A shortened note uses up source faster, so the tail needs more of it: at ratio 0.5, a
    // 384-frame crossfade reads 768 source frames. The floor of 0.125 limits that to eight
    // crossfades.
    const double ratio = std::clamp(static_cast<double>(out_len) / static_cast<double>(n), 0.125, 1.0);
    const std::size_t post =
        std::min(len - s1, static_cast<std::size_t>(std::ceil(static_cast<double>(cf) / ratio)));
    const Knots knots = knots_for(n, post, out_len, voiced);
    // Two knots always exist here, since n is at least 17 and out_len at least 1.
    const auto& k0 = knots.points[0];
    const auto& k1 = knots.points[1];
    const double slope = (k1.second - k0.second) / (k1.first - k0.first);
    // The pre-roll runs at the slope of the note's first stretch, so the speed does not jump at
    // the note's start.
    const auto pre_out = static_cast<std::size_t>(std::round(static_cast<double>(pre) * slope));
    std::vector<stretch::WarpPoint> map;
    if (pre > 0 && pre_out > 0) map.push_back({0.0, 0.0});
    // The knots move past the pre-roll, so the note itself begins at (pre, pre_out).
    for (const auto& p : knots.points)
      map.push_back({p.first + static_cast<double>(pre), p.second + static_cast<double>(pre_out)});

    const std::size_t start = sing_frames(sr * seg.outStartSec, static_cast<double>(buffer.size()));
    // Only this much of the pre-roll is heard before the note. It is 0 for a note at the very
    // start of the output or without source before it.
    const std::size_t lead = std::min({pre_out, half, start});
    const std::size_t stretched = out_len + half + pre_out;

    NoteCurve curve;
    curve.glide = glide_cents(last, seg, f0.has_value());
    // The glide ends by the middle of the note at the latest, so a short note still reaches its
    // own pitch.
    curve.glide_sec = std::min(glide_sec, seg.durSec * 0.5);

    const std::span<const float> slice = x.subspan(s0 - pre, pre + n + post);
    const std::vector<std::span<const float>> channels{slice};
    // A long note is heard the moment a cancel comes, not at its end.
    std::atomic<bool> never{false};
    const std::atomic<bool>& cancel = ctx.cancel ? *ctx.cancel : never;
    auto piece = [&]() -> stretch::Result<stretch::Channels> {
      if (!f0)
        return stretch::stretch_mapped(stretch::ChannelsIn(channels), map, stretched, true, true, cancel, sr, 0.0);
      curve.map = map;
      curve.pre = static_cast<double>(pre);
      curve.hop = hop;
      curve.contour = contour(frames, *f0);
      curve.pre_out = static_cast<double>(pre_out);
      curve.sample_rate = sr;
      curve.shift = shift;
      curve.vibrato = vibrato;
      curve.dur_sec = seg.durSec;
      return stretch::stretch_mapped_curve(channels, map, stretched, std::cref(curve), true, sr, true, cancel);
    }();
    if (!piece.ok() && piece.error().is_cancelled()) return R::fail(JobError::cancelled());
    if (!piece.ok()) return R::fail(JobError::failed(fmt::format("Singing failed: {}", piece.error().message)));

    std::vector<float>& y = piece.value()[0];
    // Drops the part of the pre-roll that is not heard; lead never exceeds pre_out, so the count
    // cannot go negative.
    y.erase(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(pre_out - lead));
    // With a full lead, the fade-in spans the same frames around the boundary as the fade-out of a
    // note ending there; both are twice `half` long, hence the even length.
    fade_piece(y, lead + half, cf & ~std::size_t{1});
    const std::size_t at = start - lead;
    // Added rather than copied, because neighbouring pieces share the crossfade and notes may
    // overlap.
    for (std::size_t k = 0; k < y.size() && at + k < buffer.size(); ++k) buffer[at + k] += y[k];

    result.segments.push_back({f0, static_cast<float>(shift)});
    ctx.progress("singing", static_cast<float>(i + 1) / static_cast<float>(segments.size()));
    // A note without pitch is stored too, so the next one does not glide from an older note.
    last = LastNote{seg.outStartSec + seg.durSec, seg.midi, f0.has_value()};
  }

  // Scaling waits until all pieces are summed, since overlaps can pass full scale. A peak of 1.5
  // gets a gain of 0.594; one of 0.1 would need 8.91 and is held to 4. Silence is left alone,
  // which avoids dividing by 0.
  float peak = 0.0f;
  for (float v : buffer) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0f) {
    const auto gain = static_cast<float>(std::min(kTargetPeak / peak, kMaxGain));
    for (float& v : buffer) v *= gain;
  }
  return result;
}

JobResult<protocol::SingResult> run(const protocol::SingArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::SingResult>;
  // Arguments and output path are checked before decoding, so a bad request fails without that
  // work.
  if (auto fault = validate(args)) return R::fail(JobError::failed(*fault));
  if (auto fault = wav::output_fault(args.out)) return R::fail(JobError::failed(*fault));
  if (auto clash = wav::replaces_input(args.path, args.out)) return R::fail(JobError::failed(*clash));
  const Settings set = settings(args);
  ctx.progress("decoding", -1.0f);
  auto loaded = audio::load_mono(args.path, ctx);
  if (!loaded) return R::fail(loaded.error());
  const float rate = loaded->sample_rate;
  const std::vector<float> mono = std::move(loaded->samples);
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  auto rendered = render(mono, args.segments, ctx, rate, set.vibrato, set.glide_sec);
  if (!rendered) return R::fail(rendered.error());
  // A cancel that came while the last note was rendered still keeps the
  // take that is there; the writer hears one that comes while it writes.
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  ctx.progress("writing", -1.0f);
  const std::vector<float>& samples = rendered->samples;
  if (auto w = wav::write_channels(args.out, {samples}, static_cast<uint32_t>(std::round(rate)), ctx); !w)
    return R::fail(w.error());
  protocol::SingResult result;
  result.path = args.out;
  // The length of the whole file, fade-out tail included: a last note ending at 2 s gives 96193
  // frames at 48 kHz, about 2.004 s.
  result.durationSec = static_cast<float>(static_cast<double>(samples.size()) / rate);
  result.segments = std::move(rendered->segments);
  return result;
}

}  // namespace analyzer::sing
