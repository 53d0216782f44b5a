/*
 * Tests the reverb from its parts up to its sound. The diffusion network is asked directly for its
 * seeded delay fractions and flip flags, and the complete effect is judged by what it makes of
 * impulses, noise, tones and silence. Impulse responses give the first arrival and the decay time.
 * The last tests change size or mode between blocks while sound rings, so they need a running
 * signal before the change and enough frames after it.
 */
#include "dsp/effects/reverb.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace reverb_test {

using dsp::effects::reverb::Fdn;
using dsp::effects::reverb::Reverb;

// Used as indexes for set_param, so the order must follow the effect's own parameter order.
enum P { kMode, kSize, kDecay, kPredelay, kDamping, kLowCut, kDiffusion, kWidth };

// The impulse goes into both channels; at must be below frames.
fxtest::Audio impulse(std::size_t frames, std::size_t at = 0) {
  fxtest::Audio a = fxtest::constant(frames, 0.0f);
  a.l[at] = a.r[at] = 1.0f;
  return a;
}

// An all-zero signal gives x.size(), which no real frame index can equal.
std::size_t first_nonzero(const std::vector<float>& x) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != 0.0f) return i;
  return x.size();
}

// RT60 from the Schroeder backward integral, fitted between -5 and -35 dB.
double schroeder_rt60(const std::vector<float>& l, const std::vector<float>& r, double rate) {
  // edc[i] holds the energy of both channels from frame i to the end, so it falls steadily even
  // where the response itself fluctuates. The input must not be empty, and r must be at least as
  // long as l.
  std::vector<double> edc(l.size());
  double acc = 0.0;
  // The index is tested before it is decremented, so the body runs from the last frame down to 0
  // without the unsigned value wrapping inside it.
  for (std::size_t i = l.size(); i-- > 0;) {
    acc += double(l[i]) * l[i] + double(r[i]) * r[i];
    edc[i] = acc;
  }
  const double total = edc[0];
  std::size_t a = 0, b = 0;
  for (std::size_t i = 0; i < edc.size(); ++i) {
    // A silent response gives 0 / 0 here; the comparisons with NaN are false, so the result is 0.
    // A silent end of a sounding response gives minus infinity, which counts as below -35 dB.
    const double level = 10.0 * std::log10(edc[i] / total);
    // Zero can stand for "not found yet" because frame 0 is at 0 dB by definition and never
    // qualifies.
    if (!a && level <= -5.0) a = i;
    if (level <= -35.0) {
      b = i;
      break;
    }
  }
  // The fall from -5 to -35 dB is 30 dB, so its length is doubled to reach 60: 24000 frames at
  // 48000 Hz give 1 second.
  return b > a ? 2.0 * double(b - a) / rate : 0.0;
}

TEST(FdnSeed, FractionsAndFlagsComeOutAsTabled) {
  // Channel i's fraction lies in the i-th eighth of the range: 0.2865 for channel 2 is between
  // 0.25 and 0.375. The table is rounded to four decimals, hence a tolerance just above 0.00005.
  const double fractions[4][8] = {{0.0914, 0.2174, 0.2865, 0.4032, 0.5085, 0.6960, 0.8075, 0.9635},
                                  {0.0799, 0.2395, 0.3490, 0.3990, 0.5247, 0.6553, 0.8071, 0.8947},
                                  {0.0288, 0.1648, 0.2896, 0.4843, 0.5983, 0.7220, 0.7696, 0.9004},
                                  {0.0975, 0.2417, 0.3186, 0.4113, 0.5723, 0.7143, 0.7930, 0.9710}};
  const std::vector<std::size_t> flags[4] = {{2, 4, 6, 7}, {0, 2}, {0, 1, 6, 7}, {1, 2, 3}};
  // The same table must hold at each rate, so the seeded values may not depend on it.
  for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
    Fdn fdn(rate);
    for (std::size_t s = 0; s < 4; ++s) {
      std::vector<std::size_t> raised;
      for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_NEAR(fdn.channel(s, i).fraction, fractions[s][i], 0.00006) << s << " " << i;
        if (fdn.channel(s, i).flip) raised.push_back(i);
      }
      EXPECT_EQ(raised, flags[s]) << "step " << s;
    }
  }
}

TEST(FdnSeed, DiffusionRangesFollowModeSizeAndDiffusion) {
  const struct {
    int mode;
    float size, diffusion, scale, ms;
  } cases[] = {{0, 0.0f, 1.0f, 0.5f, 14.0f}, {1, 1.0f, 1.0f, 1.45f, 33.0f}, {1, 1.0f, 0.0f, 1.45f * 0.25f, 33.0f}};
  for (const auto& c : cases) {
    Fdn fdn(48000.0f);
    fdn.configure(c.mode, c.size, c.diffusion, 48000.0f, 7000.0f, 48000.0f);
    // The first case gives 0.5 * 48000 * 0.014 = 336 frames; with the fraction 0.9710 that is
    // 326.26, cut to 326. Diffusion 0 still leaves a quarter of the range, as the last case shows.
    const float range = c.scale * 48000.0f * c.ms * 0.001f;
    EXPECT_EQ(fdn.channel(3, 7).delay, static_cast<std::size_t>(std::trunc(range * fdn.channel(3, 7).fraction)))
        << c.mode << " " << c.size << " " << c.diffusion;
  }
}

TEST(Reverb, SilenceInSilenceOutInEveryMode) {
  for (float mode : {0.0f, 1.0f, 2.0f}) {
    Reverb fx(48000.0f);
    fx.set_param(kMode, mode);
    fxtest::Audio a = fxtest::constant(9600, 0.0f);
    fxtest::run(fx, a);
    EXPECT_EQ(fxtest::peak(a.l), 0.0f);
    EXPECT_EQ(fxtest::peak(a.r), 0.0f);
  }
}

TEST(Reverb, PlateAnswersAnImpulseFirstAtItsTapDelays) {
  Reverb fx(48000.0f);
  fx.set_param(kMode, 2.0f);
  fx.set_param(kSize, 0.55f);
  fx.set_param(kPredelay, 0.1f);  // 4.8 frames: the cubic read first sees the impulse 3 frames later
  fxtest::Audio a = impulse(2000);
  fxtest::run(fx, a);
  // The arrival frames below hold for this scale only, so it is checked first.
  EXPECT_NEAR(fx.plate().scale(), 1.6128490f, 1e-6f);
  // The two sides have different earliest taps, so the same impulse appears at frame 432 on the
  // left and 572 on the right.
  EXPECT_EQ(first_nonzero(a.l), 3u + 429u);
  EXPECT_EQ(first_nonzero(a.r), 3u + 569u);
}

TEST(Reverb, DecayMeasuredOnTheImpulseResponseMatchesTheSetting) {
  const struct {
    float mode, decay;
  } cases[] = {{0.0f, 1.0f}, {1.0f, 2.2f}, {2.0f, 1.5f}};
  for (const auto& c : cases) {
    Reverb fx(48000.0f);
    fx.set_param(kMode, c.mode);
    fx.set_param(kDecay, c.decay);
    // Damping and low cut are moved to the ends of their ranges so that they shorten the measured
    // decay as little as possible.
    fx.set_param(kDamping, 20000.0f);
    fx.set_param(kLowCut, 20.0f);
    // One and a half decay times reach about -90 dB, so cutting the response off there hardly
    // disturbs the fit, which ends at -35 dB.
    fxtest::Audio a = impulse(static_cast<std::size_t>(48000 * c.decay * 1.5));
    fxtest::run(fx, a);
    const double rt = schroeder_rt60(a.l, a.r, 48000.0);
    EXPECT_NEAR(rt, c.decay, 0.2 * c.decay) << "mode " << c.mode;
  }
}

TEST(Reverb, WidthZeroGivesIdenticalChannels) {
  Reverb fx(48000.0f);
  fx.set_param(kWidth, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.5");
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, a.r);
  // Two silent channels would also be equal, so the output must be heard as well.
  EXPECT_GT(fxtest::peak(a.l), 0.01f);
}

// Size glides like a delay's time: stepped or ramped while a sound rings,
// in every mode, the wet signal moves without a click.
TEST(Reverb, SizeMovesWithoutAClick) {
  const std::size_t rate = 48000, frames = 3 * rate, change = rate + 7 * devdrive::kSubBlock;
  for (float mode : {0.0f, 1.0f, 2.0f}) {
    for (float ramp_s : {0.0f, 0.25f}) {
      for (bool up : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << " ramp " << ramp_s << (up ? " up" : " down"));
        Reverb fx(48000.0f);
        fx.set_param(kMode, mode);
        const float from = up ? 0.1f : 0.9f, to = up ? 0.9f : 0.1f;
        fx.set_param(kSize, from);
        fxtest::Audio a{std::vector<float>(frames), std::vector<float>(frames)};
        for (std::size_t i = 0; i < frames; ++i) {
          const float t = static_cast<float>(i) / static_cast<float>(rate);
          a.l[i] = a.r[i] = 0.2f * (std::sin(6.2831853f * 220.0f * t) + std::sin(6.2831853f * 331.0f * t));
        }
        fxtest::run_moving(fx, a, [&](std::size_t first) {
          if (first < change) return;
          // Without a ramp k is 1 at once, which also avoids dividing by zero. With 0.25 s, 6000
          // frames after the change k is 0.5. The early return above keeps the unsigned difference
          // from wrapping.
          const float k = ramp_s > 0.0f ? std::min(static_cast<float>(first - change) / (ramp_s * rate), 1.0f) : 1.0f;
          fx.set_param(kSize, from + (to - from) * k);
        });
        auto largest_step = [&](std::size_t from_frame, std::size_t to_frame) {
          return fxtest::largest_step(a.l, from_frame, to_frame);
        };
        // The tones' ordinary steps, taken at the old size before the change and at the new size
        // in the last half second, set the measure for a click.
        const float own = std::max(largest_step(change - rate / 2, change), largest_step(frames - rate / 2, frames));
        EXPECT_LT(largest_step(change, change + rate / 2) / own, 3.0f);
      }
    }
  }
}

TEST(Reverb, ModeSwitchFadesOutDropsTheTailAndFadesIn) {
  Reverb fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 pinknoise vol 0.5");
  fxtest::run(fx, a);
  fx.set_param(kMode, 2.0f);
  fxtest::Audio quiet = fxtest::constant(4800, 0.0f);
  fxtest::run(fx, quiet);
  EXPECT_EQ(fx.mode(), 2);
  // The output fades over 15 ms (720 frames); then the Hall tail is gone and
  // the plate's first tap (about 450 frames deep at this size) is not reached.
  EXPECT_GT(fxtest::peak(quiet.l, 0, 100), 0.01f);
  EXPECT_LT(fxtest::peak(quiet.l, 650, 720), 0.2f * fxtest::peak(quiet.l, 0, 100));
  // The window stops at 1100 because the plate, started at 720, could first sound near 720 + 450 =
  // 1170.
  EXPECT_EQ(fxtest::peak(quiet.l, 721, 1100), 0.0f);

  // There and back within 15 ms keeps the Hall tail.
  Reverb back(48000.0f);
  fxtest::Audio b = fxtest::sox("synth 0.5 pinknoise vol 0.5");
  fxtest::run(back, b);
  back.set_param(kMode, 2.0f);
  // 320 frames are less than half of the 720-frame fade, so the way back begins before the old
  // tail would be dropped.
  fxtest::Audio gap = fxtest::constant(320, 0.0f);
  fxtest::run(back, gap);
  back.set_param(kMode, 1.0f);
  fxtest::Audio after = fxtest::constant(4800, 0.0f);
  fxtest::run(back, after);
  EXPECT_EQ(back.mode(), 1);
  EXPECT_GT(fxtest::peak(after.l, 2000), 0.001f);
}

}  // namespace reverb_test
