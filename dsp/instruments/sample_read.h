#pragma once
// What the sample-playing voices share: which samples they accept, and one
// windowed-sinc read of a planar sample at a fractional position.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dsp/blocks/sinc.h"
#include "dsp/sample_data.h"

namespace dsp::instruments::sample_read {

// Frames a player uses: the first channel, or the shorter of the first two.
inline std::size_t frames(const SampleData& s) {
  if (s.channels.empty()) return 0;
  const std::size_t a = s.channels[0].size();
  return s.channels.size() >= 2 ? std::min(a, s.channels[1].size()) : a;
}

// A sample a player accepts: at least one frame at a positive finite rate.
inline std::shared_ptr<const SampleData> usable(std::shared_ptr<const SampleData> s) {
  if (!s || frames(*s) == 0 || !std::isfinite(s->sample_rate) || !(s->sample_rate > 0.0f)) return nullptr;
  return s;
}

struct Value {
  float left = 0.0f;
  float right = 0.0f;
};

// The frame at a whole position (both sides of a mono sample read channel 0).
inline Value at(const SampleData& s, std::size_t i) {
  const float l = s.channels[0][i];
  return {l, s.channels.size() >= 2 ? s.channels[1][i] : l};
}

// Interpolated value at pos for a read step; taps outside [0, len) count
// as 0, or, with fold_start >= 0 and below len, fold into [fold_start, len).
Value sinc(const blocks::sinc::SincTable& table, const SampleData& s, double pos, double step, std::int64_t len,
           std::int64_t fold_start = -1);

// sinc() at two positions with the same step, the two sums interleaved:
// the same values as two calls.
void sinc_pair(const blocks::sinc::SincTable& table, const SampleData& s, double pos0, double pos1, double step,
               std::int64_t len, std::int64_t fold_start, Value& v0, Value& v1);

// sinc() at four positions with one step when every tap of all four lies
// inside [0, len): the same values as four calls, the four sums carried side
// by side. Returns false, writing nothing, when a kernel reaches outside.
bool sinc_quad(const blocks::sinc::SincTable& table, const SampleData& s, const double (&pos)[4], double step,
               std::int64_t len, Value (&v)[4]);

}  // namespace dsp::instruments::sample_read
