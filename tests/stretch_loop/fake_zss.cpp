/*
 * Stands in for the zss_ C functions without processing any audio. Calls that do work go through
 * record, which appends them to the one shared Fake and turns the chosen op into a failure, while
 * the latency queries just return the configured numbers. A test resets the Fake, sets latencies
 * and failure, runs the code, then reads the calls back in order. There is no locking, so one
 * thread at a time.
 */
#include "tests/stretch_loop/fake_zss.h"

#include "stretch/shim/zss.h"

// The channel count tells the helpers how many buffer pointers they may follow.
struct ZssStretch {
  int channels = 0;
};

namespace fake_zss {

Fake& fake() {
  static Fake f;
  return f;
}

// Clears the settings as well as the calls, so set them after this.
void reset() { fake() = Fake{}; }

std::vector<Call> Fake::of(const std::string& op) const {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

namespace {

int record(Call c) {
  // Compared before the move below empties c. A failing call is still logged, and an empty fail
  // matches no op.
  const bool failing = fake().fail == c.op;
  fake().calls.push_back(std::move(c));
  return failing ? -1 : 0;
}

double energy_of(const ZssStretch* s, const float* const* inputs, int frames) {
  double e = 0.0;
  for (int c = 0; c < s->channels; ++c)
    for (int i = 0; i < frames; ++i) e += static_cast<double>(inputs[c][i]) * inputs[c][i];
  return e;
}

void ones(const ZssStretch* s, float* const* outputs, int frames) {
  for (int c = 0; c < s->channels; ++c)
    for (int i = 0; i < frames; ++i) outputs[c][i] = 1.0f;
}

}  // namespace
}  // namespace fake_zss

using fake_zss::Call;

extern "C" {

ZssStretch* zss_create(int channels, int block, int interval, int, uint32_t) {
  // Block and interval travel in the in and out fields.
  if (fake_zss::record({"create", 0.0, block, interval}) != 0) return nullptr;
  return new ZssStretch{channels};
}

void zss_destroy(ZssStretch* s) {
  // A null handle leaves no record, so the destroy count matches stretchers really made.
  if (!s) return;
  fake_zss::record({"destroy"});
  delete s;
}

int zss_input_latency(const ZssStretch*) { return fake_zss::fake().input_latency; }
int zss_output_latency(const ZssStretch*) { return fake_zss::fake().output_latency; }
int zss_hop_input_latency(const ZssStretch*) { return fake_zss::fake().hop_input_latency; }

int zss_set_transpose_semitones(ZssStretch*, float semitones, float) {
  return fake_zss::record({"transpose", semitones});
}

int zss_set_formant(ZssStretch*, int compensate, float, float) {
  return fake_zss::record({"formant", static_cast<double>(compensate)});
}

int zss_seek(ZssStretch* s, const float* const* inputs, int frames, double rate) {
  return fake_zss::record({"seek", rate, frames, 0, fake_zss::energy_of(s, inputs, frames)});
}

int zss_process(ZssStretch* s, const float* const* inputs, int in_frames, float* const* outputs, int out_frames) {
  fake_zss::ones(s, outputs, out_frames);
  return fake_zss::record({"process", 0.0, in_frames, out_frames, fake_zss::energy_of(s, inputs, in_frames)});
}

int zss_flush(ZssStretch* s, float* const* outputs, int frames) {
  fake_zss::ones(s, outputs, frames);
  return fake_zss::record({"flush", 0.0, 0, frames});
}

}  // extern "C"
