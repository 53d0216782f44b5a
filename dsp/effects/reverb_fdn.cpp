/*
 * Computes the feedback delay network in blocks. The stereo input is spread over eight channels
 * and passes through diffusion steps, each made of short delays, sign flips and a Hadamard mix.
 * The result feeds eight long lines, whose outputs are damped, attenuated, mixed by a Householder
 * matrix and written back. The diffusion rings and the long lines share one write position, pos_,
 * and one count of valid samples, written_. configure() sets delays and gains and works out
 * reach_, which decides whether a block may be read in whole runs or must go frame by frame.
 */
#include "dsp/effects/reverb_fdn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <xmmintrin.h>

#include "dsp/blocks/shared.h"
#include "dsp/blocks/sine.h"

namespace dsp::effects::reverb {

float OnePole::coefficient(double freq, double sample_rate) {
  // The tangent maps the cutoff for a trapezoidal one-pole: at a quarter of the sample rate t is 1
  // and the coefficient 0.5. The upper clamp stays below one half, where the tangent has its pole.
  const double t = std::tan(std::numbers::pi * std::clamp(freq / sample_rate, 0.000001, 0.499));
  return static_cast<float>(t / (1.0 + t));
}

namespace {
// Longest delay of each diffusion step in milliseconds; the line times further down are in
// seconds. The largest of each, 33 ms and 0.1174 s, set the ring sizes in the constructor.
constexpr float kRoomMs[4] = {2.5f, 4.5f, 8.0f, 14.0f};
constexpr float kHallMs[4] = {6.0f, 11.0f, 19.0f, 33.0f};
constexpr float kRoomTimes[8] = {0.0173f, 0.0211f, 0.0247f, 0.0289f, 0.0322f, 0.0365f, 0.0411f, 0.0454f};
constexpr float kHallTimes[8] = {0.0531f, 0.0617f, 0.0713f, 0.0799f, 0.0892f, 0.0973f, 0.1086f, 0.1174f};
constexpr float kRates[4] = {0.31f, 0.44f, 0.57f, 0.70f};

// Ring lengths must be powers of two because positions are wrapped with a mask of length - 1.
std::size_t power_of_two(std::size_t capacity) {
  std::size_t len = 1;
  while (len < capacity) len <<= 1;
  return len;
}

// What a ring stores: magnitudes below 1e-20 become 0.
inline float flushed(float x) { return (x < 1e-20f && x > -1e-20f) ? 0.0f : x; }

void scaled(const float* __restrict from, float* __restrict to, float sign, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to[i] = sign * from[i];
}

void store_flushed(const float* __restrict from, float* __restrict to, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to[i] = flushed(from[i]);
}

}  // namespace

Fdn::Fdn(float sample_rate) {
  // The factor 1.45 is the largest scale configure() produces, at size 1 in either mode. At 48 kHz
  // this asks for 2296 + 16 samples and gets 4096.
  diffusion_size_ = power_of_two(static_cast<std::size_t>(0.033 * 1.45 * sample_rate) + 16);
  line_size_ = power_of_two(static_cast<std::size_t>(0.1174 * 1.45 * sample_rate) + 72);
  diffusion_.assign(kSteps * kLines * diffusion_size_, 0.0f);
  lines_.assign(kLines * line_size_, 0.0f);
  // One sequence from a fixed seed supplies the fractions and then the flips of each step.
  // Changing the loop order or the number of draws would change the sound of the later ones.
  std::uint32_t x = kSeed;
  for (auto& step : steps_) {
    for (std::size_t i = 0; i < kLines; ++i) {
      x = blocks::shared::xorshift(x);
      // Line i draws from the i-th eighth of the range, which spreads the delays of a step instead
      // of letting them bunch together.
      step[i].fraction = (blocks::shared::xorshift_unit(x) + static_cast<float>(i)) / 8.0f;
    }
    for (std::size_t i = 0; i < kLines; ++i) {
      x = blocks::shared::xorshift(x);
      step[i].flip = blocks::shared::xorshift_unit(x) < 0.5f;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) rate_[i] = kRates[i] / sample_rate;
}

void Fdn::configure(int mode, float size, float diffusion, float sr, float fd, float t, bool glide) {
  // A glide starts where the last block stood, even from within a glide.
  if (glide) {
    from_delay_ = delay_;
    for (std::size_t k = 0; k < kSteps; ++k)
      for (std::size_t i = 0; i < kLines; ++i) from_tap_[k][i] = steps_[k][i].delay;
  }
  const bool hall = mode == 1;
  const float scale = hall ? 0.9f * size + 0.55f : 0.95f * size + 0.5f;
  const float* ms = hall ? kHallMs : kRoomMs;
  const float* times = hall ? kHallTimes : kRoomTimes;
  for (std::size_t k = 0; k < kSteps; ++k) {
    const float range = scale * (0.75f * diffusion + 0.25f) * sr * ms[k] * 0.001f;
    for (auto& c : steps_[k]) {
      const auto top = static_cast<float>(diffusion_size_ - 10);
      const float d = std::trunc(range * c.fraction);
      // At least one sample of delay, and short enough to stay inside the ring.
      c.delay = static_cast<std::size_t>(std::clamp(d, 1.0f, top));
    }
  }
  float mean_sq = 0.0f;
  for (std::size_t i = 0; i < kLines; ++i) {
    // The margin of 48 samples leaves room for the modulation and the cubic read's neighbours.
    delay_[i] = std::min(times[i] * sr * scale, static_cast<float>(line_size_ - 48));
    // Each line loses 60 dB over t samples whatever its length, so they decay together. A delay of
    // 2778 with t = 105600 gives about 0.83.
    gain_[i] = std::pow(10.0f, -3.0f * delay_[i] / t);
    mean_sq += gain_[i] * gain_[i];
  }
  mean_sq /= static_cast<float>(kLines);
  damp_c_ = OnePole::coefficient(fd, sr);
  depth_ = (hall ? 0.0006f : 0.00025f) * sr;
  // The nearest sample any feedback read touches, in frames before the
  // frame that reads it: a block no longer than this reads only older frames.
  moving_ = false;
  if (glide) {
    for (std::size_t k = 0; k < kSteps; ++k)
      for (std::size_t i = 0; i < kLines; ++i) moving_ = moving_ || from_tap_[k][i] != steps_[k][i].delay;
    for (std::size_t i = 0; i < kLines; ++i) moving_ = moving_ || from_delay_[i] != delay_[i];
  }
  float shortest = delay_[0];
  for (float d : delay_) shortest = std::min(shortest, d);
  if (moving_)
    for (float d : from_delay_) shortest = std::min(shortest, d);
  // The modulation can shorten a delay by depth_, and the cubic read touches one sample newer than
  // its position. A result below 1 becomes 0, which rules out the block path.
  const float nearest = std::floor(shortest - depth_) - 1.0f;
  reach_ = nearest >= 1.0f ? static_cast<std::size_t>(nearest) : 0;
  early_ = hall ? 0.25f : 0.55f;
  // Slow decays have line gains near 1 and pile up energy, so the input is turned down; the cap at
  // 0.9999 keeps the factor at 0.07 or above.
  input_gain_ = 0.7f * std::pow(1.0f - std::min(mean_sq, 0.9999f), 0.25f);
}

std::pair<float, float> Fdn::tick(float in_l, float in_r) {
  float l, r;
  run_block(&in_l, &in_r, &l, &r, 1);
  return {l, r};
}

void Fdn::run(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t n) {
  for (std::size_t done = 0; done < n; done += kBlock) {
    const std::size_t len = std::min(kBlock, n - done);
    run_block(in_l + done, in_r + done, out_l + done, out_r + done, len);
  }
}

// Step by step over the whole block, each step over every frame: the
// diffusion has no feedback, and the feedback lines read further back than
// the block is long. Every sample sees the same operations in the same
// order as frame-by-frame processing.
void Fdn::run_block(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t n) {
  // The full block gets its own instantiation with a constant frame count, so the compiler can
  // unroll and vectorise the loops; other lengths use the count passed in.
  if (n == kBlock)
    run_frames<kBlock>(in_l, in_r, out_l, out_r, n);
  else
    run_frames<0>(in_l, in_r, out_l, out_r, n);
}

template <std::size_t kFrames>
void Fdn::run_frames(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t count) {
  const std::size_t n = kFrames > 0 ? kFrames : count;
  alignas(16) float v[kLines][kBlock];
  alignas(16) float d[kLines][kBlock];
  for (std::size_t t = 0; t < n; ++t) {
    // Left goes to the even channels and right to the odd ones, with some signs turned so that the
    // channels are not plain copies.
    v[0][t] = in_l[t];
    v[1][t] = in_r[t];
    v[2][t] = in_l[t];
    v[3][t] = in_r[t];
    v[4][t] = -in_l[t];
    v[5][t] = -in_r[t];
    v[6][t] = in_l[t];
    v[7][t] = -in_r[t];
  }
  // pos_ is not wrapped itself. It only counts up, and masking gives the right slot even after
  // unsigned overflow because the ring lengths are powers of two.
  const std::size_t first = pos_ + 1;  // where this block's first frame is written
  const std::size_t dmask = diffusion_size_ - 1;
  for (std::size_t k = 0; k < kSteps; ++k) {
    for (std::size_t i = 0; i < kLines; ++i) {
      float* ring = diffusion_ring(k, i);
      const std::size_t delay = steps_[k][i].delay;
      const float sign = steps_[k][i].flip ? -1.0f : 1.0f;
      const float* in = v[i];
      float* out = d[(i + kLines - 3) % kLines];  // rotated left by three
      // The tap `delay` back after frame t's push: from this block when
      // t >= delay, else from the ring, 0 where nothing was written yet.
      const auto read = [&](std::size_t back, float* dest) {
        // Frames before `back` need samples from earlier blocks; later ones find theirs in this
        // block's input, which is not in the ring yet.
        const std::size_t from_ring = std::min(back, n);
        if (written_ >= diffusion_size_) {
          // Every tap is written: the ring's samples as they lie, in at most
          // two runs either side of its end.
          const std::size_t at = (first - back) & dmask;
          // In a ring of 4096, 8 samples starting at 4090 come as 6 up to the end and 2 from the
          // beginning.
          const std::size_t run = std::min(from_ring, diffusion_size_ - at);
          scaled(ring + at, dest, sign, run);
          scaled(ring, dest + run, sign, from_ring - run);
        } else {
          for (std::size_t t = 0; t < from_ring; ++t) {
            // The ring holds written_ samples from before this block. Slots beyond them may still
            // contain old audio after clear(), so they are read as 0.
            const bool written = back <= written_ + t && back < diffusion_size_;
            dest[t] = sign * (written ? ring[(first + t - back) & dmask] : 0.0f);
          }
        }
        // Flushed in the same way as the stored samples, so the value does not depend on whether
        // it came through the ring.
        for (std::size_t t = from_ring; t < n; ++t) dest[t] = sign * flushed(in[t - back]);
      };
      read(delay, out);
      if (moving_ && from_tap_[k][i] != delay) {
        // A tap that moves crosses over from its old place within the block.
        alignas(16) float old[kBlock];
        read(from_tap_[k][i], old);
        for (std::size_t t = 0; t < n; ++t) {
          const float w = static_cast<float>(t + 1) / static_cast<float>(n);
          out[t] = old[t] + w * (out[t] - old[t]);
        }
      }
      // Stored only after the reads: a delay close to the ring's length would otherwise find its
      // oldest samples already overwritten by this block.
      const std::size_t at = first & dmask;
      const std::size_t run = std::min(n, diffusion_size_ - at);
      store_flushed(in, ring + at, run);
      store_flushed(in + run, ring, n - run);
    }
    // The Sylvester-ordered Hadamard product by butterflies, the last
    // stage scaling into the next step's input.
    for (std::size_t h = 1; h < kLines / 2; h <<= 1)
      for (std::size_t i = 0; i < kLines; i += 2 * h)
        for (std::size_t j = i; j < i + h; ++j)
          for (std::size_t t = 0; t < n; ++t) {
            const float a = d[j][t], b = d[j + h][t];
            d[j][t] = a + b;
            d[j + h][t] = a - b;
          }
    // With eight lines this is the third stage. The factor is 1 / sqrt(8), which makes the matrix
    // orthogonal, so a step spreads the energy over the channels without changing the total.
    for (std::size_t j = 0; j < kLines / 2; ++j)
      for (std::size_t t = 0; t < n; ++t) {
        const float a = d[j][t], b = d[j + kLines / 2][t];
        v[j][t] = (a + b) * 0.35355338f;
        v[j + kLines / 2][t] = (a - b) * 0.35355338f;
      }
  }
  const auto& h = v;

  alignas(16) float mod[4][kBlock];
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t t = 0; t < n; ++t) {
      // Phases count in cycles, in double; the rates are tiny fractions of a cycle, so one
      // subtraction wraps them.
      phase_[i] += static_cast<double>(rate_[i]);
      if (phase_[i] >= 1.0) phase_[i] -= 1.0;
      mod[i][t] = kTwoPi * static_cast<float>(phase_[i]);
    }
  for (std::size_t i = 0; i < 4; ++i) {
    blocks::sine::sin_block(mod[i], mod[i], n);
    for (std::size_t t = 0; t < n; ++t) mod[i][t] *= depth_;
  }

  const std::size_t lmask = line_size_ - 1;
  const float top = static_cast<float>(line_size_) - 8.0f;
  // Needs completely written lines as well as reach_, because the reads below do not check for
  // slots that were never filled. After clear() the frame-by-frame path runs until the rings are
  // full.
  if (written_ >= line_size_ && reach_ >= n) {
    // Every read of the block lands on samples written before it: the reads
    // line by line over the whole block, then the damping, the mix and the
    // writes.
    alignas(16) float r[kLines][kBlock];
    alignas(16) float q[kLines][kBlock];
    for (std::size_t i = 0; i < kLines; ++i) {
      const float* ring = line_ring(i);
      const bool glides = moving_ && from_delay_[i] != delay_[i];
      if (i >= 4 && !glides) {
        // An unmodulated line reads at one delay all block: its four taps
        // are runs of the ring, read straight unless they cross its end.
        float delay = delay_[i] + 0.0f;
        // A NaN fails the comparison and an infinity exceeds the limit; both become a delay of 1,
        // so the conversion to an integer below stays defined.
        delay = std::fabs(delay) <= std::numeric_limits<float>::max() ? delay : 1.0f;  // not finite
        delay = delay < 1.0f ? 1.0f : delay;
        delay = delay > top ? top : delay;
        const auto whole = static_cast<std::int32_t>(delay);
        const float u = delay - static_cast<float>(whole);
        const std::size_t oldest = (pos_ - static_cast<std::size_t>(whole) - 2) & lmask;  // frame 0's p3
        // The cubic read needs n + 3 neighbouring samples. If they would cross the ring's end, the
        // line falls through to the general, masked reads.
        if (oldest + n + 3 <= line_size_) {
          const float* b = ring + oldest;
          for (std::size_t t = 0; t < n; ++t) {
            // The run goes from old to new, so the newest of the four points has the highest
            // index.
            const float q0 = b[t + 3], q1 = b[t + 2], q2 = b[t + 1], q3 = b[t];
            // Catmull-Rom cubic: u = 0 gives q1 and u = 1 gives q2, so the curve passes through
            // the stored samples and joins smoothly from one interval to the next.
            r[i][t] = q1 + u * (0.5f * (q2 - q0) +
                                u * (q0 - 2.5f * q1 + 2.0f * q2 - 0.5f * q3 +
                                     u * (1.5f * (q1 - q2) + 0.5f * (q3 - q0))));
          }
          continue;
        }
      }
      float frac[kBlock], p0[kBlock], p1[kBlock], p2[kBlock], p3[kBlock];
      std::int32_t whole[kBlock];
      for (std::size_t t = 0; t < n; ++t) {
        // The delay may differ from frame to frame here, through modulation or a glide, so each
        // frame gets its own whole part and fraction.
        float delay = line_delay_at(i, t, n) + (i < 4 ? mod[i][t] : 0.0f);
        delay = std::fabs(delay) <= std::numeric_limits<float>::max() ? delay : 1.0f;  // not finite
        delay = delay < 1.0f ? 1.0f : delay;
        delay = delay > top ? top : delay;
        whole[t] = static_cast<std::int32_t>(delay);  // delay >= 1: the floor
        frac[t] = delay - static_cast<float>(whole[t]);
      }
      for (std::size_t t = 0; t < n; ++t) {
        // The newest sample before frame t's own push is pos_ + t, and the delay counts back from
        // there. p0 is one sample newer than that point, p2 and p3 are older.
        const std::size_t at = pos_ + t - static_cast<std::size_t>(whole[t]);
        p0[t] = ring[(at + 1) & lmask];
        p1[t] = ring[at & lmask];
        p2[t] = ring[(at - 1) & lmask];
        p3[t] = ring[(at - 2) & lmask];
      }
      for (std::size_t t = 0; t < n; ++t) {
        const float u = frac[t];
        r[i][t] = p1[t] + u * (0.5f * (p2[t] - p0[t]) +
                               u * (p0[t] - 2.5f * p1[t] + 2.0f * p2[t] - 0.5f * p3[t] +
                                    u * (1.5f * (p1[t] - p2[t]) + 0.5f * (p3[t] - p0[t]))));
      }
    }
    // The eight one-poles step side by side, two groups of four lanes, four
    // frames at a time turned into lanes by a transpose; the arithmetic of
    // each sample is that of OnePole::step.
    const __m128 c = _mm_set1_ps(damp_c_);
    const __m128 tiny = _mm_set1_ps(1e-20f), neg_tiny = _mm_set1_ps(-1e-20f);
    for (std::size_t half = 0; half < kLines; half += 4) {
      __m128 z = _mm_loadu_ps(damp_z_.data() + half);
      const __m128 g = _mm_loadu_ps(gain_.data() + half);
      // Steps four lines by one frame and carries their state in z, so the calls must follow the
      // order of the frames. The gain is applied to the output alone and does not enter the filter
      // state.
      const auto step = [&](__m128 x) {
        const __m128 v = _mm_mul_ps(_mm_sub_ps(x, z), c);
        const __m128 y = _mm_add_ps(z, v);
        const __m128 next = _mm_add_ps(y, v);
        // Lanes whose magnitude is below 1e-20 are masked to 0, the vector form of flushed().
        z = _mm_andnot_ps(_mm_and_ps(_mm_cmplt_ps(next, tiny), _mm_cmpgt_ps(next, neg_tiny)), next);
        return _mm_mul_ps(y, g);
      };
      std::size_t t = 0;
      // Before the transpose a vector holds four frames of one line, afterwards one frame of four
      // lines. The aligned loads and stores require kBlock to be a multiple of four, so that each
      // row starts on a 16-byte boundary.
      for (; t + 4 <= n; t += 4) {
        __m128 a0 = _mm_load_ps(&r[half][t]), a1 = _mm_load_ps(&r[half + 1][t]);
        __m128 a2 = _mm_load_ps(&r[half + 2][t]), a3 = _mm_load_ps(&r[half + 3][t]);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        a0 = step(a0);
        a1 = step(a1);
        a2 = step(a2);
        a3 = step(a3);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _mm_store_ps(&q[half][t], a0);
        _mm_store_ps(&q[half + 1][t], a1);
        _mm_store_ps(&q[half + 2][t], a2);
        _mm_store_ps(&q[half + 3][t], a3);
      }
      // The one to three frames left over go through the same step, gathered and scattered by
      // hand.
      for (; t < n; ++t) {
        alignas(16) float y[4];
        _mm_store_ps(y, step(_mm_setr_ps(r[half][t], r[half + 1][t], r[half + 2][t], r[half + 3][t])));
        for (std::size_t i = 0; i < 4; ++i) q[half + i][t] = y[i];
      }
      _mm_storeu_ps(damp_z_.data() + half, z);
    }
    float mean[kBlock];
    for (std::size_t t = 0; t < n; ++t) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < kLines; ++i) sum += q[i][t];
      // Householder mix: 2 / 8 of the sum is subtracted from each line. The matrix preserves
      // energy, so the decay comes from the damping and the line gains alone.
      mean[t] = 0.25f * sum;
    }
    const std::size_t at = first & lmask;
    const std::size_t run = std::min(n, line_size_ - at);
    for (std::size_t i = 0; i < kLines; ++i) {
      float w[kBlock];
      // The diffused input enters here together with the feedback. The lines are written at the
      // same position as the diffusion rings, wrapped by their own mask.
      for (std::size_t t = 0; t < n; ++t) w[t] = h[i][t] * input_gain_ + q[i][t] - mean[t];
      store_flushed(w, line_ring(i) + at, run);
      store_flushed(w + run, line_ring(i), n - run);
    }
    for (std::size_t t = 0; t < n; ++t) {
      // The late part mixes the lines before damping and gain, with different signs for the two
      // sides to decorrelate them. The early part adds the diffused input directly, more strongly
      // in a room than in a hall.
      out_l[t] = 0.3535f * (r[0][t] - r[1][t] + r[2][t] - r[3][t] + r[4][t] - r[5][t] + r[6][t] - r[7][t]) +
                 0.5f * early_ * (h[0][t] + h[2][t] - h[5][t] - h[7][t]);
      out_r[t] = 0.3535f * (r[0][t] + r[1][t] - r[2][t] - r[3][t] + r[4][t] + r[5][t] - r[6][t] - r[7][t]) +
                 0.5f * early_ * (h[1][t] + h[3][t] - h[4][t] - h[6][t]);
    }
    pos_ += n;
    // Capped at the larger ring, so that the tests for both ring sizes can succeed and the count
    // cannot overflow.
    written_ = std::min(written_ + n, std::max(diffusion_size_, line_size_));
    // The glide is finished after one block; the next one starts from the new delays unless
    // configure() sets another.
    moving_ = false;
    return;
  }

  // Frame by frame, the lines lane by lane: each line's steps are those of
  // the delay line's cubic read, the one-pole damping and the Householder mix.
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t pos = pos_ + t;  // newest sample before this frame's push
    // Grows with each frame, since this path writes a sample before the next frame reads. That is
    // why it also works with delays shorter than the block.
    const std::size_t filled = std::min(written_ + t, line_size_);
    float frac[kLines], p0[kLines], p1[kLines], p2[kLines], p3[kLines];
    std::int32_t whole[kLines];
    for (std::size_t i = 0; i < kLines; ++i) {
      float delay = line_delay_at(i, t, n) + (i < 4 ? mod[i][t] : 0.0f);
      delay = std::fabs(delay) <= std::numeric_limits<float>::max() ? delay : 1.0f;  // not finite
      delay = delay < 1.0f ? 1.0f : delay;
      delay = delay > top ? top : delay;
      // delay >= 1: truncation is the floor.
      whole[i] = static_cast<std::int32_t>(delay);
      frac[i] = delay - static_cast<float>(whole[i]);
    }
    for (std::size_t i = 0; i < kLines; ++i) {
      const auto k = static_cast<std::size_t>(whole[i]);
      const float* ring = line_ring(i);
      // When the oldest of the four points is written, they are read directly; otherwise each one
      // is checked and missing ones count as silence. Since k is at least 1, k - 1 cannot wrap.
      if (k + 2 < filled) {
        p0[i] = ring[(pos - k + 1) & lmask];
        p1[i] = ring[(pos - k) & lmask];
        p2[i] = ring[(pos - k - 1) & lmask];
        p3[i] = ring[(pos - k - 2) & lmask];
      } else {
        const auto tap = [&](std::size_t j) { return j < filled ? ring[(pos - j) & lmask] : 0.0f; };
        p0[i] = tap(k - 1);
        p1[i] = tap(k);
        p2[i] = tap(k + 1);
        p3[i] = tap(k + 2);
      }
    }
    float r[kLines], q[kLines];
    for (std::size_t i = 0; i < kLines; ++i) {
      const float u = frac[i];
      r[i] = p1[i] + u * (0.5f * (p2[i] - p0[i]) +
                          u * (p0[i] - 2.5f * p1[i] + 2.0f * p2[i] - 0.5f * p3[i] +
                               u * (1.5f * (p1[i] - p2[i]) + 0.5f * (p3[i] - p0[i]))));
      // The same trapezoidal step as in the block path: v is half the state's change, y the output
      // at the midpoint, z the new state.
      const float v = (r[i] - damp_z_[i]) * damp_c_;
      const float y = damp_z_[i] + v;
      const float z = y + v;
      damp_z_[i] = (z < 1e-20f && z > -1e-20f) ? 0.0f : z;
      q[i] = y * gain_[i];
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < kLines; ++i) sum += q[i];
    const float mean = 0.25f * sum;
    // Written only after all eight lines have been read and summed, because the mean depends on
    // each of them.
    for (std::size_t i = 0; i < kLines; ++i) line_ring(i)[(pos + 1) & lmask] = flushed(h[i][t] * input_gain_ + q[i] - mean);
    out_l[t] = 0.3535f * (r[0] - r[1] + r[2] - r[3] + r[4] - r[5] + r[6] - r[7]) +
               0.5f * early_ * (h[0][t] + h[2][t] - h[5][t] - h[7][t]);
    out_r[t] = 0.3535f * (r[0] + r[1] - r[2] - r[3] + r[4] + r[5] - r[6] - r[7]) +
               0.5f * early_ * (h[1][t] + h[3][t] - h[4][t] - h[6][t]);
  }
  pos_ += n;
  written_ = std::min(written_ + n, std::max(diffusion_size_, line_size_));
  moving_ = false;
}

void Fdn::land(double seconds, float sample_rate) {
  // At the song's start they stand as made, to the bit.
  if (!(seconds > 0.0)) {
    phase_ = start_phases();
    return;
  }
  // rate_ is in cycles per frame, so multiplying by the sample rate gives cycles per second to
  // match the time in seconds.
  for (std::size_t i = 0; i < 4; ++i)
    phase_[i] =
        conventions::phase_at(static_cast<double>(kPhases[i]), static_cast<double>(rate_[i]) * sample_rate, seconds);
}

void Fdn::rest(std::size_t frames) {
  // Here both rate and length are in frames, continuing from the current phase rather than from
  // the start.
  for (std::size_t i = 0; i < 4; ++i)
    phase_[i] = conventions::phase_at(phase_[i], static_cast<double>(rate_[i]), static_cast<double>(frames));
}

void Fdn::clear() {
  // The rings themselves are not wiped: with the count at zero the reads treat old samples as
  // silence until new ones replace them. That keeps clear() cheap enough to call in the middle of
  // rendering. The modulation phases carry on.
  written_ = 0;
  damp_z_.fill(0.0f);
}

}  // namespace dsp::effects::reverb
