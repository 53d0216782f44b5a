#pragma once
// C-callable time-stretch and pitch-shift shim. Everything above it talks to
// the stretch library only through these functions; no library exception
// ever leaves them.
//
// Stream model: after zss_seek with the first zss_input_latency() frames of a
// signal, every zss_process call consumes exactly its input frames and writes
// exactly its output frames; the output runs zss_output_latency() frames late
// and zss_flush writes what is still owed.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZssStretch ZssStretch;

// A configured instance, or null when channels <= 0, block < 16,
// interval <= 0, block < interval, or construction fails. block is the
// analysis window and interval the hop, both in frames.
ZssStretch* zss_create(int channels, int block, int interval, int split_computation, uint32_t seed);
void zss_destroy(ZssStretch* s);  // null is ignored

int zss_input_latency(const ZssStretch* s);
int zss_output_latency(const ZssStretch* s);
// The input latency for a caller that drives the stream one hop at a time,
// as a moving pitch does. Such short calls never outrun it, and any more
// look-ahead would make every pitch change sound that much later.
int zss_hop_input_latency(const ZssStretch* s);

// Pitch factor 2^(semitones/12). Returns 0, or -1 when the library failed.
int zss_set_transpose_semitones(ZssStretch* s, float semitones, float tonality_limit);
// compensate != 0 keeps formants in place when the pitch moves; factor
// shifts them further. Returns 0, or -1 when the library failed.
int zss_set_formant(ZssStretch* s, int compensate, float factor, float base_hz);

// Restarts the stream with `frames` frames of history per channel, playing at
// `playback_rate` (input frames per output frame). 0, or -1 on failure.
int zss_seek(ZssStretch* s, const float* const* inputs, int frames, double playback_rate);
// Consumes in_frames, writes out_frames per channel. 0, or -1 on failure.
int zss_process(ZssStretch* s, const float* const* inputs, int in_frames, float* const* outputs,
                int out_frames);
// Writes the next `frames` frames of the tail. 0, or -1 on failure.
int zss_flush(ZssStretch* s, float* const* outputs, int frames);

#ifdef __cplusplus
}
#endif
