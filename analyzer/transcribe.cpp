/*
 * Turns audio into a list of notes, or of drum hits, by one of three routes chosen by the mode.
 * The file entry point checks the arguments, decodes to a fixed sample rate and hands the samples
 * to the signal entry point, which checks the arguments again and fills one result. Errors from
 * the stages it calls are returned unchanged, and the cancel flag is read between the long stages.
 */
#include "analyzer/transcribe.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "analyzer/audio.h"
#include "analyzer/basic_pitch.h"
#include "analyzer/drums.h"
#include "analyzer/lowline.h"
#include "analyzer/pitch.h"
#include "base/json_clean.h"
#include "base/numbers.h"

namespace analyzer::transcribe {

namespace {

using protocol::TranscribeMode;
// Samples given directly to transcribe_signal must already be at this rate, since it takes no rate
// of its own.
constexpr uint32_t kRate = 22050;

// Equal temperament around key 69 at 440 Hz: key 57 gives 440 * 2^-1 = 220 Hz. The key is signed,
// so keys below 69 give a negative exponent.
float key_hz(long key) { return static_cast<float>(440.0 * std::pow(2.0, static_cast<double>(key - 69) / 12.0)); }

}  // namespace

Result<std::pair<uint8_t, uint8_t>> validate(const protocol::TranscribeArgs& args) {
  using R = Result<std::pair<uint8_t, uint8_t>>;
  for (const auto& [name, value] : {std::pair{"onsetThreshold", args.onsetThreshold},
                                    std::pair{"frameThreshold", args.frameThreshold}}) {
    // The negated range test also rejects NaN, for which both comparisons are false.
    if (value && !(*value >= 0.0f && *value <= 1.0f))
      return R::fail(fmt::format("{} must be between 0 and 1 (got {})", name, dsp::number_text(*value)));
  }
  if (args.minNoteMs && !(std::isfinite(*args.minNoteMs) && *args.minNoteMs >= 0.0f && *args.minNoteMs <= 10000.0f))
    return R::fail(fmt::format("minNoteMs must be between 0 and 10000 (got {})", dsp::number_text(*args.minNoteMs)));
  const unsigned lo = args.minKey.value_or(0), hi = args.maxKey.value_or(127);
  // Equal bounds pass and select a single key. Passing this test also means the casts below cannot
  // truncate.
  if (lo > 127 || hi > 127 || lo > hi)
    return R::fail(fmt::format("The key range {}..{} is invalid (MIDI keys 0..127, minKey ≤ maxKey)", lo, hi));
  return std::pair{static_cast<uint8_t>(lo), static_cast<uint8_t>(hi)};
}

JobResult<protocol::TranscriptionResult> run(const protocol::TranscribeArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::TranscriptionResult>;
  auto failed = [](std::string s) { return R::fail(JobError::failed(std::move(s))); };
  // Checked before decoding, so that bad arguments fail without the cost of loading the audio.
  if (auto checked = validate(args); !checked) return failed(checked.error());
  if (args.mode == TranscribeMode::Poly && (!args.modelDir || dsp::json_clean::trim(*args.modelDir).empty()))
    return failed("Polyphonic transcription needs the Basic Pitch model, but no model directory was given");
  ctx.progress("decoding", -1.0f);
  auto loaded = audio::load_mono(args.path, ctx, kRate);
  if (!loaded) return R::fail(loaded.error());
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  return transcribe_signal(loaded->samples, args, ctx);
}

JobResult<protocol::TranscriptionResult> transcribe_signal(std::span<const float> samples,
                                                           const protocol::TranscribeArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::TranscriptionResult>;
  // Repeated because this function can be called without run, and because it needs the key range
  // with its defaults filled in.
  auto checked = validate(args);
  if (!checked) return R::fail(JobError::failed(checked.error()));
  const auto [min_key, max_key] = *checked;
  ctx.progress("transcribing", 0.0f);
  const float min_note_sec = args.minNoteMs.value_or(60.0f) / 1000.0f;
  const float sr = static_cast<float>(kRate);

  protocol::TranscriptionResult result;
  result.mode = args.mode;
  switch (args.mode) {
    case TranscribeMode::Poly: {
      const std::string dir(dsp::json_clean::trim(args.modelDir.value_or("")));
      auto act = basic_pitch::infer(dir, samples, ctx,
                                    [&](float fraction) { ctx.progress("transcribing", fraction); });
      if (!act) return R::fail(act.error());
      if (ctx.cancelled()) return R::fail(JobError::cancelled());
      basic_pitch::NoteParams params;
      // Converts seconds to model frames: the default 0.06 s gives 5.17, rounded to 5. The factor
      // is a literal and does not follow kRate.
      params.min_frames = static_cast<size_t>(std::max(std::round(min_note_sec * 86.1328125f), 0.0f));
      params.onset_threshold = args.onsetThreshold.value_or(0.5f);
      params.frame_threshold = args.frameThreshold.value_or(0.3f);
      params.min_key = std::max<uint8_t>(min_key, 21);
      params.max_key = std::min<uint8_t>(max_key, 108);
      result.notes = basic_pitch::notes(*act, params);
      result.source = "basic-pitch";
      break;
    }
    case TranscribeMode::Mono: {
      const long k_lo = std::max(20L, std::min(static_cast<long>(min_key), 21L) - 1);
      const float lo_hz = key_hz(k_lo);
      // The upper search limit stays between keys 97 and 109 whatever range was asked for: a
      // maxKey of 60 still searches up to key 97, about 2217 Hz. The requested range itself goes
      // to the segmentation through params.
      const long k_hi = std::min(109L, std::max(static_cast<long>(max_key), 96L) + 1);
      const float hi_hz = std::max(std::min(key_hz(k_hi), 5512.5f), 2.0f * lo_hz);
      auto track = pitch::track(samples, ctx, sr, lo_hz, hi_hz);
      if (!track) return R::fail(track.error());
      ctx.progress("transcribing", 0.8f);
      if (ctx.cancelled()) return R::fail(JobError::cancelled());
      pitch::SegmentParams params;
      params.voicing_threshold = args.frameThreshold.value_or(0.3f);
      // Maps the threshold 0..1 linearly to 3..12 dB; the default of 7.5 dB equals a threshold of
      // 0.5.
      params.split_db = args.onsetThreshold ? 9.0f * *args.onsetThreshold + 3.0f : 7.5f;
      params.min_note_sec = min_note_sec;
      params.min_key = min_key;
      params.max_key = max_key;
      result.notes = pitch::segment(*track, params, samples);
      // A line the tracker finds no note in may still be a low one: a slapped
      // low string reads as unvoiced, its partials swamping the fundamental.
      if (result.notes.empty() || lowline::is_low(result.notes)) {
        auto low = lowline::segment(samples, *track, params, ctx, sr);
        if (!low) return R::fail(low.error());
        // An empty second result never replaces the first. If the first pass found nothing, the
        // second must itself count as low to be accepted.
        if (!low->empty() && (!result.notes.empty() || lowline::is_low(*low))) result.notes = std::move(*low);
      }
      result.source = "pyin";
      break;
    }
    case TranscribeMode::Drums: {
      auto hits = drums::transcribe(samples, args.onsetThreshold.value_or(0.3f), ctx, sr);
      if (!hits) return R::fail(hits.error());
      result.hits = std::move(*hits);
      result.source = "onsets";
      break;
    }
  }
  // Reached only on success, as failures and cancellation return earlier.
  ctx.progress("transcribing", 1.0f);
  return result;
}

}  // namespace analyzer::transcribe
