#pragma once
// The "sing" job: pieces of a recording re-timed to notes, moved to the
// notes' pitches with the speaker's own intonation flattened, with optional
// vibrato and glides, crossfaded into one mono line at the recording's rate.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"
#include "analyzer/syllables.h"
#include "stretch/stretch.h"

namespace analyzer::sing {

constexpr std::size_t kMaxSegments = 5000;
constexpr double kMaxEndSec = 1800.0;

JobResult<protocol::SingResult> run(const protocol::SingArgs& args, const JobCtx& ctx);

// The first fault of the arguments as its sentence, segments counted from 1.
std::optional<std::string> validate(const protocol::SingArgs& args);

// Vibrato depth 0..1 and glide time in seconds (0..1 s), from the arguments.
struct Settings {
  float vibrato = 0.0f;
  double glide_sec = 0.0;
};
Settings settings(const protocol::SingArgs& args);

struct Rendered {
  std::vector<float> samples;
  std::vector<protocol::SungSegment> segments;
};
JobResult<Rendered> render(std::span<const float> mono, const std::vector<protocol::SingSegment>& segments,
                           const JobCtx& ctx, float sample_rate, float vibrato, double glide_sec);

// Cents from the median f0 per frame, trusted frames only, filled between
// them, then a median of 5 and a mean of 3.
std::vector<float> contour(std::span<const syllables::VoiceFrame> frames, float median_f0);

struct Knots {
  std::vector<stretch::WarpPoint> points;
  double tail_slope = 1.0;
};
// Warp knots for n source frames (plus `post` after them) onto out_len
// output frames, putting most of a lengthening into the voiced range
// [first, second) when there is one.
Knots knots_for(std::size_t n, std::size_t post, std::size_t out_len,
                std::optional<std::pair<std::size_t, std::size_t>> voiced);

// What a note keeps of the note rendered before it.
struct LastNote {
  double end_sec = 0.0;
  double midi = 0.0;
  bool has_pitch = false;
};
// The glide into a note in cents (0 for none): from the previous note when
// both have a pitch and the gap between them is under 60 ms.
double glide_cents(const std::optional<LastNote>& last, const protocol::SingSegment& note, bool has_pitch);

// The pitch curve of one note: semitones for an output frame of its
// stretched piece.
struct NoteCurve {
  std::vector<stretch::WarpPoint> map;  // output frames of the piece to its source frames
  double pre = 0.0;                     // source frames before the note's range
  double hop = 0.0;                     // source frames per contour frame
  std::vector<float> contour;           // cents
  double pre_out = 0.0;                 // output frames before the note starts
  double sample_rate = 48000.0;
  double shift = 0.0;      // semitones from the speaker's median to the note
  double glide = 0.0;      // cents, where the note starts from
  double glide_sec = 0.0;  // how long the glide lasts
  double vibrato = 0.0;    // depth 0..1
  double dur_sec = 0.0;

  double operator()(std::size_t out_frame) const;
};

}  // namespace analyzer::sing
