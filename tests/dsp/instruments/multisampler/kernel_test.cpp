// The pitch-shift kernel bank: sizes, unit gain, band choice and rows
// against an independent numpy build.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/multisampler/kernel.h"
#include "support/sh.h"

namespace kernel_test {

namespace kernel = dsp::instruments::multisampler::kernel;

TEST(KernelBank, SizesAndUnitGainRows) {
  const auto& bank = kernel::bank();
  // Repeated calls must return the same object, not a fresh copy.
  EXPECT_EQ(&bank, &kernel::bank());
  EXPECT_EQ(bank.band(1).taps, 28u);
  EXPECT_EQ(bank.band(12).taps, 50u);
  EXPECT_EQ(bank.band(24).taps, 100u);
  std::size_t total = 0;
  for (std::size_t a = 1; a <= kernel::kBands; ++a) {
    const auto& b = bank.band(a);
    EXPECT_EQ(b.taps, 2 * b.half);
    total += b.table.size();
    // The bound is inclusive: each band has one row past the last phase, which blending needs as
    // its upper neighbour.
    for (std::size_t i = 0; i <= kernel::kPhases; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < b.taps; ++j) sum += b.row(i)[j];
      ASSERT_NEAR(sum, 1.0, 1e-5) << "band " << a << " row " << i;
    }
  }
  // This equals 513 rows times 1360, the taps of all bands added up.
  EXPECT_EQ(total, 697680u);
}

// The band is the ratio in semitones rounded up, so 2.0 gives 12 and 2.0001 gives 13. Ratios above
// 4 stay in band 24.
TEST(KernelBank, BandChoice) {
  const struct {
    double ratio;
    std::size_t band;
  } rows[] = {{1.0000001, 1}, {2.0, 12}, {2.0001, 13}, {std::exp2(5.0 / 12.0), 5}, {4.0, 24}, {16.0, 24}, {1000.0, 24}};
  for (const auto& r : rows) EXPECT_EQ(kernel::band_for(r.ratio), r.band) << r.ratio;
}

TEST(KernelBank, RowsMatchAnIndependentBuild) {
  const std::vector<std::pair<int, int>> picks = {{1, 0}, {1, 300}, {12, 256}, {24, 511}, {7, 512}};
  std::string cmd = "/usr/bin/python3 " + dsptest::q(std::string(ZELVO_FIXTURES_DIR) +
                                                     "/../dsp/instruments/multisampler/kernel_ref.py");
  for (const auto& [b, p] : picks) cmd += " " + std::to_string(b) + " " + std::to_string(p);
  // The script's output is read back one line per pair, in the order the pairs were passed.
  std::istringstream out(dsptest::sh_out(cmd));
  const auto& bank = kernel::bank();
  for (const auto& [b, p] : picks) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line)) << "numpy gave no row";
    std::istringstream vals(line);
    const auto& band = bank.band(static_cast<std::size_t>(b));
    for (std::size_t j = 0; j < band.taps; ++j) {
      double v = 0.0;
      ASSERT_TRUE(vals >> v);
      EXPECT_NEAR(band.row(static_cast<std::size_t>(p))[j], v, 1e-6) << "band " << b << " phase " << p << " tap " << j;
    }
  }
}

TEST(KernelBank, WeightsBlendNeighbouringRows) {
  const auto& band = kernel::bank().band(12);
  float w[kernel::kMaxTaps];
  // The result is the index of the first input frame under the kernel: floor of the position,
  // minus half, plus 1, here 76.
  EXPECT_EQ(band.weights(100.0, w), 100 - 25 + 1);
  for (std::size_t j = 0; j < band.taps; ++j) EXPECT_EQ(w[j], band.row(0)[j]);
  // Floor takes -0.5 to -1 and leaves a fraction of 0.5, which is row 256 of 512. Rounding toward
  // zero would start one frame late.
  EXPECT_EQ(band.weights(-0.5, w), -1 - 25 + 1);
  for (std::size_t j = 0; j < band.taps; ++j) EXPECT_EQ(w[j], band.row(256)[j]);
  // The fraction lies halfway between rows 511 and 512, so the extra last row is read.
  band.weights(7.0 + 511.5 / 512.0, w);
  for (std::size_t j = 0; j < band.taps; ++j)
    EXPECT_FLOAT_EQ(w[j], band.row(511)[j] + (band.row(512)[j] - band.row(511)[j]) * 0.5f);
}

}  // namespace kernel_test
