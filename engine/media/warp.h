#pragma once
// Warp settings of audio clips: the raw map of the project resolved into an
// exact, hashable key, the time map it implies, and the offline renders of
// the five warp modes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stretch/stretch.h"

namespace engine::model_ext {
struct WarpMap;
}

namespace engine::warp {

enum class Mode : std::uint8_t { Complex, Tones, Beats, Texture, Repitch };

const char* mode_name(Mode m);

// Slices at transients, or `per_beat` (1, 2 or 4) slices per beat.
struct Slicing {
  bool grid = false;
  std::uint8_t per_beat = 0;  // 0 with transients
  bool operator==(const Slicing&) const = default;
};

// Resolved warp settings, all integers so keys compare and hash exactly.
struct WarpKey {
  Mode mode = Mode::Complex;
  std::vector<std::pair<std::int64_t, std::int64_t>> markers;  // (source ns, beat in 1e-9)
  std::uint64_t tempo = 0;  // BPM in 1e-6; 0 when the timing does not depend on it
  Slicing slicing;
  std::uint64_t fade = 0;   // beats slice fade-out, 1e-2 ms
  std::uint64_t grain = 0;  // texture grain, 1e-2 ms
  std::uint64_t flux = 0;   // texture jitter, 1e-4
  // Where a grid's beats fall in the source, as (source ns, beat in 1e-9)
  // points, piecewise linear and extended at both ends, when they are not
  // where the time map puts beats at `tempo` (a copy that follows tempo
  // changes runs on the song's seconds).
  std::vector<std::pair<std::int64_t, std::int64_t>> beat_line;

  bool operator==(const WarpKey&) const = default;

  // Over the markers and the tempo only; 0 without markers, odd otherwise.
  std::uint64_t timing_hash() const;
  // The time map in frames, for the clip's stretch ratio and source rate.
  std::vector<stretch::WarpPoint> knots(double ratio, double sample_rate) const;
  // "warp beats, 3 markers @ 128.00 bpm".
  std::string describe() const;
};

struct Resolved {
  std::shared_ptr<const WarpKey> key;  // none without a warp map
  std::optional<std::string> warning;
  double ratio = 1.0;
  double pitch = 0.0;  // semitones
};

// Never fails: every problem becomes the warning and a safe fallback.
Resolved resolve(const model_ext::WarpMap* map, double ratio, double pitch, double tempo);

// SipHash-1-3 under the all-zero key.
std::uint64_t siphash13(const std::uint8_t* data, std::size_t size);

using Channels = stretch::Channels;
using Rendered = stretch::Result<Channels>;

// The warped clip: source channels of equal length at `sample_rate`, at
// most `max_seconds` long.
Rendered render(const Channels& source, bool formant, const WarpKey& key, const std::atomic<bool>& cancel,
                double sample_rate, double ratio, double pitch, double max_seconds);

// Audio on each side of a loop's seam that a stretch reads across it: more
// than the stretcher's look-ahead and window.
inline std::size_t seam_frames(double sample_rate) { return static_cast<std::size_t>(sample_rate * 0.5); }

// The source's end before its start and its start after its end, the
// `context` frames each side (at most f); silence there instead for a
// one-shot.
Channels with_seam(const Channels& source, std::size_t f, std::size_t context, bool one_shot = false);

// As render, for audio that plays on into its own start: the stretch reads
// across the seam as it reads across any other frame, so copies back to
// back join as the source does, with no fade or edge at the join. A
// one-shot reads silence across it instead: nothing of its start comes
// after its end, and its edges keep their level as the middle does. Beats
// mode renders as render does.
Rendered render_looped(const Channels& source, bool formant, const WarpKey& key, const std::atomic<bool>& cancel,
                       double sample_rate, double ratio, double pitch, double max_seconds, bool one_shot = false);

// The mode renderers, over the time map into n output frames.
Rendered beats(const Channels& source, stretch::WarpMap map, std::size_t n, double sample_rate, double pitch,
               bool formant, const WarpKey& key, const std::atomic<bool>& cancel);
Rendered texture(const Channels& source, stretch::WarpMap map, std::size_t n, double sample_rate, double pitch,
                 const WarpKey& key, const std::atomic<bool>& cancel);
Rendered repitch(const Channels& source, stretch::WarpMap map, std::size_t n, const std::atomic<bool>& cancel);

// Slice starts at the onsets of the source, ascending, beginning with 0.
std::vector<std::size_t> transients(const Channels& source, double sample_rate);

// `channels` channels of `frames` zeros, or a sentence when memory is short.
Rendered zeros(std::size_t channels, std::size_t frames);

}  // namespace engine::warp
