#pragma once
// Signal-analysis building blocks shared by the analysis, transcription and
// speech jobs: robust statistics, smoothing, peak picking, a centred power
// spectrogram, log-spaced bands and their flux, region rises,
// autocorrelation and the onset feature of a whole signal. All values are
// 32-bit floats; only power_spectrogram (and onsets) look at the job's
// cancel flag.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analyzer/job.h"

namespace analyzer::features {

struct Spectrogram {
  std::vector<float> power;  // frame-major: bin k of frame t at t * bins + k
  size_t fft_size = 0;
  size_t hop = 0;
  size_t frames = 0;
  size_t bins = 0;
  float sample_rate = 0;

  float at(size_t frame, size_t bin) const { return power[frame * bins + bin]; }
  std::span<const float> frame(size_t t) const { return {power.data() + t * bins, bins}; }
};

struct Bands {
  std::vector<std::pair<size_t, size_t>> ranges;  // first bin, end bin (exclusive)
  std::vector<float> centres;                     // Hz
};

struct Onsets {
  std::vector<float> envelope;             // flux over all bands
  std::vector<float> low;                  // bands centred below 150 Hz
  std::vector<float> high;                 // bands centred from 5000 Hz
  std::vector<std::vector<float>> levels;  // band_db, per frame
  Bands bands;
  std::vector<std::vector<float>> rises;  // 30-150, 150-5000, 5000-11025 Hz
  std::vector<size_t> frames;             // onset frames, ascending
  float frame_rate = 0;                   // frames per second
};

// What frame_features() reduces each spectrogram frame to.
struct FrameRequest {
  size_t fft_size = 1024, hop = 256, highest_bin = 512;
  size_t band_count = 48;  // log_bands
  float band_lo_hz = 30.0f, band_hi_hz = 11025.0f;
  std::vector<std::pair<float, float>> regions;  // region_rise, Hz
  size_t lag = 1;
  std::vector<std::pair<size_t, size_t>> sums;  // plain power sums over bins [first, end)
  // Spectral flatness of the power's rise over `lag` frames, over bins
  // [first, end) as a whole, and in pieces of `rise_flatness_piece` bins.
  std::vector<std::pair<size_t, size_t>> rise_flatness, rise_flatness_in_pieces;
  size_t rise_flatness_piece = 16;
  // Power sums over bins [first, end) of the percussive part: each pair of
  // bins weighted by P / (H + P), P its median across +-percussive_bins
  // bins and H its median over +-percussive_frames frames (range ends
  // rounded to a pair).
  std::vector<std::pair<size_t, size_t>> percussive_sums;
  size_t percussive_bins = 8, percussive_frames = 12;
  // Frames of the silence before the signal, first in every result (even,
  // so frames pair up as without them): a hit at 0 s rises from silence.
  size_t lead_frames = 0;
};

struct FrameFeatures {
  size_t frames = 0, bins = 0;
  Bands bands;
  std::vector<std::vector<float>> levels;  // band_db, per frame
  std::vector<std::vector<float>> rises;   // region_rise, per region
  std::vector<std::vector<float>> sums;    // per frame, one per requested range
  // per frame, one per rise_flatness range, then one per rise_flatness_in_pieces range
  std::vector<std::vector<float>> flatness;
  std::vector<std::vector<float>> percussive;  // per frame, one per percussive_sums range
};

// Geometric over arithmetic mean of the power's rise, each bin floored at a
// twentieth of the mean rise, in pieces of `piece` bins averaged weighed by
// their rises: about 0.6 for noise, near 0.1 for a few partials, 0 when
// nothing rises. Over the whole, a falling slope lowers it too; in pieces,
// noise confined to a band is as flat as broad noise.
float rise_flatness(std::span<const float> now, std::span<const float> before, size_t piece);

// Upper median of the finite values (0 when there is none).
float median(std::span<const float> values);
// Value of rank round(p * (n - 1)) among the finite values, p clamped to 0..1.
float percentile(std::span<const float> values, float p);
// Centred mean with half-width max(n / 2, 1), shrinking at the ends.
std::vector<float> moving_average(std::span<const float> curve, size_t n);
// Local maxima above the threshold, at least `min_distance` frames apart
// (stronger peaks first), in ascending order.
std::vector<size_t> pick_peaks(std::span<const float> curve, std::span<const float> threshold, size_t min_distance);
// Peaks of several (curve, floor) pairs, pooled and thinned to one per gap.
std::vector<size_t> merged_onsets(const std::vector<std::pair<std::span<const float>, float>>& curves,
                                  float frame_rate, float k, float gap_sec);
// Hann-windowed frames centred on t * hop; nothing once the job is cancelled.
std::optional<Spectrogram> power_spectrogram(std::span<const float> signal, size_t fft_size, size_t hop,
                                             size_t highest_bin, const JobCtx& ctx, float sample_rate);
// power_spectrogram() in pieces of at most piece_frames frames (even), each
// handed to `use` with the index of its first frame; the same values, never
// the whole at once. False once the job is cancelled. `lead_frames` even
// frames of the silence before the signal come first.
bool spectrogram_pieces(std::span<const float> signal, size_t fft_size, size_t hop, size_t highest_bin,
                        const JobCtx& ctx, float sample_rate, size_t piece_frames,
                        const std::function<void(const Spectrogram& piece, size_t first)>& use,
                        size_t lead_frames = 0);
// At most `count` contiguous log-spaced bands between lo_hz and hi_hz,
// never holding bin 0 or the highest bin.
Bands log_bands(const Spectrogram& spec, size_t count, float lo_hz, float hi_hz);
// Band levels in dB per frame, floored 55 dB below the loudest.
std::vector<std::vector<float>> band_db(const Spectrogram& spec, const Bands& bands);
// Mean rise of the bands whose centre lies in [lo_hz, hi_hz); 0 at frame 0.
std::vector<float> flux(const std::vector<std::vector<float>>& levels, const Bands& bands, float lo_hz, float hi_hz);
// Level rise over `lag` frames per region (lo Hz, hi Hz).
std::vector<std::vector<float>> region_rise(const Spectrogram& spec, const std::vector<std::pair<float, float>>& regions,
                                            size_t lag);
// Unnormalised linear autocorrelation of the mean-removed curve, lags 0..max_lag.
// Once the job's cancel flag is set, stops early with zeros.
std::vector<float> autocorr(std::span<const float> curve, size_t max_lag, const JobCtx& ctx = {});
// band_db, region_rise and bin sums of the power spectrogram, made from its
// pieces: the same values without the whole spectrogram. Nothing once the
// job is cancelled.
std::optional<FrameFeatures> frame_features(std::span<const float> signal, const FrameRequest& request,
                                            const JobCtx& ctx, float sample_rate);
// The onset feature of a mono signal; nothing once the job is cancelled.
std::optional<Onsets> onsets(std::span<const float> signal, const JobCtx& ctx, float sample_rate);

}  // namespace analyzer::features
