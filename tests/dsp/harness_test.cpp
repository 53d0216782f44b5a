// The device harness catches the faults it is there for.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_checks.h"

namespace harness_test {

// A plain delay of `delay` frames that reports `reported` frames, and can be
// told to misbehave.
class Probe : public dsp::Effect {
 public:
  // The defaults describe a sound device: the true delay and the reported one agree at 10 frames.
  // Each test changes one field, so a failed check points at that fault alone.
  struct Faults {
    std::size_t delay = 10;
    std::size_t reported = 10;
    bool allocate = false;
    bool leak_nan = false;
    bool overrun = false;
  };
  // One slot more than the delay, because step() writes the new sample before it reads the oldest.
  explicit Probe(Faults f) : f_(f), ring_l_(f.delay + 1), ring_r_(f.delay + 1) {}

  void prepare(float) override { reset(); }
  void set_param(std::size_t, float) override {}
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn*) override {
    if (f_.allocate) scratch_ = std::make_unique<std::vector<float>>(ctx.frames);
    // The overrun takes the whole length of the shorter buffer, whatever frame count the context
    // gives.
    const std::size_t n = f_.overrun ? std::min(io.left.size(), io.right.size()) : io.frames(ctx.frames);
    for (std::size_t i = 0; i < n; ++i) {
      io.left[i] = step(ring_l_, io.left[i]);
      io.right[i] = step(ring_r_, io.right[i]);
      if (f_.leak_nan && !std::isfinite(io.left[i])) io.left[i] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  std::size_t latency() const override { return f_.reported; }
  void reset() override {
    std::fill(ring_l_.begin(), ring_l_.end(), 0.0f);
    std::fill(ring_r_.begin(), ring_r_.end(), 0.0f);
  }

 private:
  // With a delay of 10 the ring has 11 slots: the write at position 10 goes to slot 10 and the
  // read wraps to slot 0, written 10 frames earlier. Both channels share pos_, which moves on only
  // after the right one, so process() must call left first and right second in every frame.
  float step(std::vector<float>& ring, float x) {
    if (!f_.leak_nan && !std::isfinite(x)) x = 0.0f;
    ring[pos_ % ring.size()] = x;
    const float y = ring[(pos_ + 1) % ring.size()];
    if (&ring == &ring_r_) ++pos_;
    return y;
  }

  Faults f_;
  std::vector<float> ring_l_, ring_r_;
  std::size_t pos_ = 0;
  std::unique_ptr<std::vector<float>> scratch_;
};

// The faults are captured by value, so the factory builds a fresh Probe with the same faults on
// each call, after the caller's copy is gone.
devharness::Row row_of(Probe::Faults f) {
  devharness::Row r;
  r.id = "probe";
  r.factory = [f](float) {
    dsp::PluginDescriptor d;
    d.id = "probe";
    return std::optional<devharness::Device>(devharness::Device(std::make_unique<Probe>(f), d));
  };
  return r;
}

TEST(DeviceHarness, PassesAWellBehavedEffect) {
  const auto r = row_of({});
  EXPECT_TRUE(devharness::check_no_allocation(r));
  EXPECT_TRUE(devharness::check_latency(r));
  EXPECT_TRUE(devharness::check_non_finite(r));
  EXPECT_TRUE(devharness::check_unequal_channels(r));
  EXPECT_TRUE(devharness::check_reset_silence(r));
}

TEST(DeviceHarness, CatchesAnAllocationInProcess) {
  Probe::Faults f;
  f.allocate = true;
  EXPECT_FALSE(devharness::check_no_allocation(row_of(f)));
}

TEST(DeviceHarness, CatchesALatencyOneFrameShort) {
  Probe::Faults f;
  // The ring still delays by 10 frames; only the report is wrong.
  f.reported = 9;
  EXPECT_FALSE(devharness::check_latency(row_of(f)));
}

TEST(DeviceHarness, CatchesNonFiniteOutputAndOverruns) {
  Probe::Faults nan;
  nan.leak_nan = true;
  EXPECT_FALSE(devharness::check_non_finite(row_of(nan)));
  Probe::Faults over;
  over.overrun = true;
  EXPECT_FALSE(devharness::check_unequal_channels(row_of(over)));
}

}  // namespace harness_test
