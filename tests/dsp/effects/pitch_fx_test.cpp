/*
 * Runs the scale snapping on bare note numbers, then the whole pitch corrector on sines. The
 * corrected tone is judged by a frequency taken from its zero crossings after the first second.
 * With the effect turned down, the output must equal the input moved by latency() frames, so that
 * count has to be exact.
 */
#include "dsp/effects/pitch.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace pitch_fx_test {

using dsp::effects::pitch::Pitch;
using dsp::effects::pitch::scale_mask;
using dsp::effects::pitch::snap_to_scale;

enum P { kRoot, kScale, kSpeed, kHumanize, kAmount, kMix };

// Mean frequency from the rising zero crossings of [from, to).
double frequency(const std::vector<float>& x, std::size_t from, std::size_t to, double rate) {
  double first = -1.0, last = -1.0;
  int count = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // Interpolates between the two samples: -0.25 followed by 0.75 crosses a quarter of a frame
      // after i - 1.
      const double t = double(i - 1) + x[i - 1] / double(x[i - 1] - x[i]);
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  // The crossings enclose count - 1 whole periods; fewer than two crossings give 0.
  return count > 1 ? (count - 1) * rate / (last - first) : 0.0;
}

TEST(Pitch, SnapToScale) {
  const auto c_major = scale_mask(0, 1);
  const auto d_major = scale_mask(2, 1);
  EXPECT_EQ(d_major, (1u << 2) | (1u << 4) | (1u << 6) | (1u << 7) | (1u << 9) | (1u << 11) | (1u << 1));
  // On a tie the lower note wins: in D major 60.0 lies 1 away from both 59 and 61 and gives 59.
  const struct {
    std::uint16_t mask;
    double x;
    int want;
  } cases[] = {
      {c_major, 61.5, 62}, {c_major, 64.5, 64}, {d_major, 60.0, 59}, {scale_mask(0, 0), 69.39, 69},
      {c_major, -1.2, -1}, {0, 60.7, 61},  // no note in the mask: the rounded note
  };
  for (const auto& c : cases) EXPECT_EQ(snap_to_scale(c.mask, c.x), c.want) << c.x;
}

TEST(Pitch, LatencyByRate) {
  // The latency is a fixed time: 728 * 44100 / 48000 = 668.85, rounded to 669.
  EXPECT_EQ(Pitch(48000.0f).latency(), 728u);
  EXPECT_EQ(Pitch(44100.0f).latency(), 669u);
}

TEST(Pitch, CorrectsA450HzToneTo440) {
  Pitch fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 3 sine 450");
  fxtest::run(fx, a);
  EXPECT_NEAR(frequency(a.l, 48000, 3 * 48000, 48000.0), 440.0, 1.0);
  EXPECT_NEAR(frequency(a.r, 48000, 3 * 48000, 48000.0), 440.0, 1.0);
}

TEST(Pitch, AmountZeroOrMixZeroIsTheInputDelayed) {
  for (int param : {kAmount, kMix}) {
    Pitch fx(48000.0f);
    fx.set_param(static_cast<std::size_t>(param), 0.0f);
    fxtest::Audio a = fxtest::sox("synth 1 sine 450");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    const std::size_t d = fx.latency();
    for (std::size_t i = d; i < a.size(); ++i) ASSERT_EQ(a.l[i], in.l[i - d]) << param << " at " << i;
  }
}

}  // namespace pitch_fx_test
