/*
 * Runs one device, described by a Row, through checks that each return a gtest AssertionResult
 * naming the row and the first thing that went wrong. Most checks build their device with make,
 * feed it a repeatable signal or the row's notes through devdrive, and then inspect the samples.
 * Because signals depend only on length and seed, two runs can be compared bit for bit. Flags in
 * the Row switch off the reset and restart checks a device is not expected to meet.
 */
#include "support/device_checks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "dsp/blocks/shared.h"
#include "support/alloc_guard.h"

namespace devharness {
namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

constexpr float kRate = 48000.0f;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Stereo {
  std::vector<float> left, right;
  explicit Stereo(std::size_t frames = 0) : left(frames, 0.0f), right(frames, 0.0f) {}
};

Stereo loud(std::size_t frames, std::uint32_t seed) {
  Stereo s;
  s.left = loud_signal(frames, seed);
  // The offset gives the right channel its own noise and its own pitch: seed 1 puts a 117 Hz sine
  // on the left and, from seed 102, a 187 Hz one on the right.
  s.right = loud_signal(frames, seed + 101);
  return s;
}

std::optional<Device> make(const Row& row, float sample_rate) {
  // A row's own factory takes precedence over the catalogue. Setup runs before the settings, so a
  // setting wins where both touch the same parameter.
  std::optional<Device> dev = row.factory ? row.factory(sample_rate) : catalogue_factory(row.id)(sample_rate);
  if (!dev) return dev;
  if (row.setup) row.setup(*dev);
  for (const auto& [id, v] : row.settings) dev->set(id, v);
  return dev;
}

// Runs `io` in place: effects process it, instruments add the row's notes
// into it. A loud sidechain goes along when the row asks for one.
void drive(const Row& row, Device& dev, Stereo& io, bool with_notes = true, bool with_sidechain = true) {
  devdrive::RunOptions opts;
  opts.transport = row.transport;
  // Declared outside the branch because opts keeps a pointer to side, which refers to the samples
  // in sc; both must live until run returns.
  Stereo sc;
  dsp::StereoIn side;
  if (row.feed_sidechain && with_sidechain) {
    sc = loud(io.left.size(), 977);
    side = dsp::StereoIn(sc.left, sc.right);
    opts.sidechain = &side;
  }
  if (with_notes) opts.notes = row.notes;
  devdrive::run(dev, io.left, io.right, opts);
}

// The output of a device on the row's standard input.
Stereo output_of(const Row& row, Device& dev, std::size_t frames, std::uint32_t seed) {
  // An instrument adds into the buffer, so it starts from silence and the result is its sound
  // alone. An effect gets the loud signal to work on.
  Stereo io = dev.is_instrument() ? Stereo(frames) : loud(frames, seed);
  drive(row, dev, io);
  return io;
}

std::optional<std::size_t> first_non_finite(const Stereo& s) {
  for (std::size_t i = 0; i < s.left.size(); ++i)
    if (!std::isfinite(s.left[i]) || !std::isfinite(s.right[i])) return i;
  return std::nullopt;
}

// Compares bytes, not values: 0.0 and -0.0 count as different, while NaNs with the same bits count
// as equal.
bool bit_equal(const Stereo& a, const Stereo& b) {
  return a.left.size() == b.left.size() &&
         std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)) == 0 &&
         std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)) == 0;
}

// Meant for pairs that bit_equal rejected: if the frames both have are identical, only the lengths
// can differ.
std::string describe_difference(const Stereo& a, const Stereo& b) {
  for (std::size_t i = 0; i < std::min(a.left.size(), b.left.size()); ++i)
    if (std::memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 ||
        std::memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0)
      return "first difference at frame " + std::to_string(i) + ": " + std::to_string(a.left[i]) + "/" +
             std::to_string(a.right[i]) + " vs " + std::to_string(b.left[i]) + "/" + std::to_string(b.right[i]);
  return "sizes differ";
}

AssertionResult missing(const Row& row, float sr) {
  return AssertionFailure() << row.id << ": no device at rate " << sr;
}

}  // namespace

Factory catalogue_factory(std::string id) {
  // The id is moved into the closure, so the factory stays valid after the argument is gone and
  // can build a new device on each call.
  return [id = std::move(id)](float sr) { return Device::create(id, sr); };
}

std::vector<float> loud_signal(std::size_t frames, std::uint32_t seed) {
  std::vector<float> out(frames);
  dsp::blocks::shared::Xorshift32 rng(seed);
  // The sine's step assumes 48000 Hz whatever rate the device runs at, so every rate gets
  // identical samples. At 48000 Hz the seed picks a pitch from 110 to 194 Hz.
  const double w = 2.0 * std::numbers::pi * (110.0 + 7.0 * (seed % 13)) / 48000.0;
  for (std::size_t i = 0; i < frames; ++i) {
    // A burst every 4800 frames decaying over ~1000 frames, over a steady sine.
    const double burst = std::exp(-static_cast<double>(i % 4800) / 1000.0);
    out[i] = static_cast<float>(0.5 * std::sin(w * static_cast<double>(i)) + 0.5 * burst * rng.bipolar());
  }
  return out;
}

AssertionResult check_rates(const Row& row) {
  constexpr std::size_t kFrames = 4096;
  for (float sr : {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
    auto dev = make(row, sr);
    if (!dev) return missing(row, sr);
    const Stereo out = output_of(row, *dev, kFrames, 1);
    if (auto i = first_non_finite(out)) return AssertionFailure() << row.id << " at " << sr << " Hz: non-finite output at frame " << *i;
  }
  // Each pair holds a rate out of range and the rate the device must fall back to. Too low or NaN
  // means 48000, so 7999 is not rounded up to 8000, while 800000 is held at 768000.
  const struct {
    float asked, used;
  } guarded[] = {{0.0f, 48000.0f}, {kNan, 48000.0f}, {7999.0f, 48000.0f}, {800000.0f, 768000.0f}};
  for (const auto& g : guarded) {
    auto asked = make(row, g.asked);
    auto used = make(row, g.used);
    if (!asked) return missing(row, g.asked);
    if (!used) return missing(row, g.used);
    const Stereo a = output_of(row, *asked, kFrames, 1);
    const Stereo b = output_of(row, *used, kFrames, 1);
    // Both devices had the same input, so any differing bit means the asked rate was not replaced
    // by the expected one.
    if (!bit_equal(a, b))
      return AssertionFailure() << row.id << " built for " << g.asked << " Hz does not run at " << g.used << " Hz: "
                                << describe_difference(a, b);
  }
  return AssertionSuccess();
}

AssertionResult check_no_allocation(const Row& row) {
  auto dev = make(row, kRate);
  if (!dev) return missing(row, kRate);
  const auto& params = dev->descriptor().params;
  // The buffers are allocated before the Scope opens, so the test's own set-up is not counted.
  Stereo io = loud(devdrive::kSubBlock, 3);
  const Stereo input = io;
  Stereo sc = loud(devdrive::kSubBlock, 5);
  const dsp::StereoIn side(sc.left, sc.right);
  std::size_t sink = 0;
  std::size_t allocations = 0, frees = 0;
  {
    alloc_guard::Scope scope;
    std::size_t first = 0;
    const auto block = [&] {
      io = input;  // same size: copies in place
      devdrive::deliver_notes(*dev, row.notes, first, devdrive::kSubBlock);
      dev->process(devdrive::context_at(row.transport, first, devdrive::kSubBlock), {io.left, io.right}, &side);
      // Summing the results into sink gives the latency and meter calls a use, so they are
      // exercised under the guard as well.
      sink += dev->latency();
      if (auto m = dev->meter()) sink += static_cast<std::size_t>(*m > 0.0f);
      // Moving on by one sub-block makes the transport and the note script continue across calls
      // instead of replaying the start.
      first += devdrive::kSubBlock;
    };
    // The row's own script first, then every parameter through its range.
    for (int k = 0; k < 64; ++k) block();
    for (std::size_t i = 0; i < params.size(); ++i) {
      // The default comes last, so each parameter is back at it before the next one is swept. For
      // a range of -12 to 12 with default 0 the values are -12, 12, 0 and 0.
      for (float v : {params[i].min, params[i].max, 0.5f * (params[i].min + params[i].max), params[i].default_value}) {
        dev->set_param(i, v);
        block();
      }
    }
    dev->reset();
    block();
    // The counts are copied out while the Scope is open; building the failure message afterwards
    // may allocate without affecting them.
    allocations = scope.allocations();
    frees = scope.frees();
  }
  if (allocations != 0 || frees != 0)
    return AssertionFailure() << row.id << ": " << allocations << " allocation(s) and " << frees
                              << " free(s) in process, set_param, latency, meter, reset or the note calls";
  (void)sink;
  return AssertionSuccess();
}

AssertionResult check_non_finite(const Row& row) {
  auto dev = make(row, kRate);
  if (!dev) return missing(row, kRate);
  constexpr std::size_t kFrames = 4800;
  // Samples. An instrument adds into what the buffer holds and has no input
  // of its own, so only an effect gets non-finite samples.
  Stereo io = dev->is_instrument() ? Stereo(kFrames) : loud(kFrames, 11);
  // Spreads bad samples thinly so that good ones follow each: NaN lands on the left at 7, 104 and
  // so on, and the right gets -infinity at 8, +infinity at 105, alternating from there.
  for (std::size_t i = 7; i < kFrames && !dev->is_instrument(); i += 97) {
    io.left[i] = kNan;
    io.right[i + 1 < kFrames ? i + 1 : i] = (i / 97) % 2 ? kInf : -kInf;
  }
  Stereo sc = loud(kFrames, 13);
  // The sidechain is poisoned too and passed whether or not the row asks for one.
  sc.left[100] = kNan;
  sc.right[300] = kInf;
  const dsp::StereoIn side(sc.left, sc.right);
  devdrive::RunOptions opts;
  opts.transport = row.transport;
  opts.sidechain = &side;
  opts.notes = row.notes;
  devdrive::run(*dev, io.left, io.right, opts);
  if (auto i = first_non_finite(io)) return AssertionFailure() << row.id << ": non-finite input gave non-finite output at frame " << *i;

  // Parameters: non-finite values, then every slot at its minimum, then its maximum.
  const auto& params = dev->descriptor().params;
  // Reuses the same device without a reset, so a non-finite value that lodged in its state during
  // an earlier step also shows up here.
  const auto rerun = [&](const char* what) -> AssertionResult {
    Stereo again = output_of(row, *dev, 2400, 17);
    if (auto i = first_non_finite(again))
      return AssertionFailure() << row.id << ": non-finite output after " << what << " at frame " << *i;
    return AssertionSuccess();
  };
  for (float v : {kNan, kInf, -kInf}) {
    // All parameters receive the bad value before anything is rendered, so the device meets them
    // in combination.
    for (std::size_t i = 0; i < params.size(); ++i) dev->set_param(i, v);
    if (auto r = rerun("non-finite parameter values"); !r) return r;
  }
  for (std::size_t i = 0; i < params.size(); ++i) dev->set_param(i, params[i].min);
  if (auto r = rerun("every parameter at its minimum"); !r) return r;
  for (std::size_t i = 0; i < params.size(); ++i) dev->set_param(i, params[i].max);
  if (auto r = rerun("every parameter at its maximum"); !r) return r;

  // Notes with non-finite pitch, velocity, pan and start offset.
  if (dev->is_instrument()) {
    std::vector<NoteEvent> odd;
    const float bad[] = {kNan, kInf, -kInf};
    // Rotating through the three values gives each field a different one per note. The first note
    // has NaN pitch, +infinity velocity and -infinity pan; over three notes each field sees all of
    // them.
    for (std::size_t k = 0; k < 3; ++k) {
      NoteEvent e;
      e.frame = 10 + 50 * k;
      e.note = static_cast<std::uint8_t>(60 + k);
      e.pitch = bad[k];
      e.velocity = bad[(k + 1) % 3];
      e.meta.pan = bad[(k + 2) % 3];
      e.meta.start_sec = bad[k];
      e.meta.fine = bad[(k + 1) % 3];
      odd.push_back(e);
    }
    Stereo out(4800);
    devdrive::RunOptions o;
    o.transport = row.transport;
    o.notes = odd;
    // The notes play on the same device, whose parameters are still at their maximum from the step
    // above.
    devdrive::run(*dev, out.left, out.right, o);
    if (auto i = first_non_finite(out)) return AssertionFailure() << row.id << ": non-finite note values gave non-finite output at frame " << *i;
  }
  return AssertionSuccess();
}

AssertionResult check_unequal_channels(const Row& row) {
  auto dev = make(row, kRate);
  if (!dev) return missing(row, kRate);
  constexpr float kMark = 7.0f;
  // Context longer than the shorter channel, then shorter than both.
  const struct {
    std::size_t ctx, left, right;
  } shapes[] = {{32, 40, 25}, {32, 19, 32}, {20, 32, 32}};
  std::size_t first = 0;
  for (const auto& s : shapes) {
    Stereo io = loud(std::max(s.left, s.right), 19);
    io.left.resize(s.left);
    io.right.resize(s.right);
    // A device may process only the frames that the context and both channels share: 25, 19 and 20
    // for the three shapes.
    const std::size_t n = std::min({s.ctx, s.left, s.right});
    // Frames past n get a marker after the signal is filled in. Since 7.0 is exact in a float, a
    // plain comparison afterwards detects a write there.
    for (std::size_t i = n; i < s.left; ++i) io.left[i] = kMark;
    for (std::size_t i = n; i < s.right; ++i) io.right[i] = kMark;
    devdrive::deliver_notes(*dev, row.notes, first, n);
    dev->process(devdrive::context_at(row.transport, first, s.ctx), {io.left, io.right}, nullptr);
    // Advances by the frames actually processed, not by the context's length, so the next shape's
    // notes and transport carry on from there.
    first += n;
    for (std::size_t i = n; i < s.left; ++i)
      if (io.left[i] != kMark) return AssertionFailure() << row.id << ": left frame " << i << " past the " << n << " processed was changed";
    for (std::size_t i = n; i < s.right; ++i)
      if (io.right[i] != kMark) return AssertionFailure() << row.id << ": right frame " << i << " past the " << n << " processed was changed";
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(io.left[i]) || !std::isfinite(io.right[i])) return AssertionFailure() << row.id << ": non-finite output at frame " << i;
  }
  return AssertionSuccess();
}

AssertionResult check_reset_silence(const Row& row) {
  if (!row.silent_after_reset) return AssertionSuccess();
  auto dev = make(row, kRate);
  if (!dev) return missing(row, kRate);
  // The output is discarded; this second of loud input or notes is there to fill delays, tails and
  // envelopes that reset must then clear.
  output_of(row, *dev, 48000, 23);
  dev->reset();
  Stereo quiet(48000);
  drive(row, *dev, quiet, /*with_notes=*/false, /*with_sidechain=*/false);
  // Silence must be exact, so even a tiny leftover tail fails. A -0.0 passes because it equals
  // zero, and a NaN fails because it is unequal to everything.
  for (std::size_t i = 0; i < quiet.left.size(); ++i)
    if (quiet.left[i] != 0.0f || quiet.right[i] != 0.0f)
      return AssertionFailure() << row.id << ": silence after reset gave " << quiet.left[i] << "/" << quiet.right[i]
                                << " at frame " << i;
  return AssertionSuccess();
}

AssertionResult check_fresh_equivalence(const Row& row) {
  constexpr std::size_t kFrames = 24000;
  auto fresh = make(row, kRate);
  if (!fresh) return missing(row, kRate);
  // The reference is a new device's output for seed 29, which both cases below must reproduce.
  const Stereo want = output_of(row, *fresh, kFrames, 29);
  const struct {
    bool enabled;
    const char* what;
    void (*restart)(Device&);
  } cases[] = {
      {row.fresh_after_reset, "reset", [](Device& d) { d.reset(); }},
      {row.fresh_after_prepare, "prepare", [](Device& d) {
         // Going through 44100 makes the second prepare a real change of rate, so anything sized
         // or computed for the other rate must be rebuilt.
         d.prepare(44100.0f);
         d.prepare(kRate);
       }},
  };
  for (const auto& c : cases) {
    if (!c.enabled) continue;
    auto dev = make(row, kRate);
    // A different seed from the reference, so state left over from this run would alter the
    // comparison run instead of matching it by chance.
    output_of(row, *dev, kFrames, 31);
    c.restart(*dev);
    const Stereo got = output_of(row, *dev, kFrames, 29);
    if (!bit_equal(got, want))
      return AssertionFailure() << row.id << ": output after " << c.what << " differs from a fresh device's, "
                                << describe_difference(got, want);
  }
  return AssertionSuccess();
}

AssertionResult check_latency(const Row& row) {
  auto dev = make(row, kRate);
  if (!dev) return missing(row, kRate);
  // Applied on top of the row's own settings, to bring the device to the state whose latency is
  // measured.
  for (const auto& [id, v] : row.latency_settings) dev->set(id, v);
  const std::size_t latency = dev->latency();
  // The impulse test needs an input to delay and a delay to find, so instruments and devices
  // reporting 0 skip it.
  if (latency > 0 && !dev->is_instrument()) {
    constexpr std::size_t kAt = 64;
    // Leaves 4096 frames beyond the expected peak, so a late one is still caught. With a latency
    // of 256 the buffer has 4416 frames and the peak belongs at 320.
    Stereo io(kAt + latency + 4096);
    io.left[kAt] = 0.5f;
    io.right[kAt] = 0.5f;
    devdrive::RunOptions opts;
    opts.transport = row.transport;
    devdrive::run(*dev, io.left, io.right, opts);
    std::size_t peak = 0;
    // The strict comparison keeps the earliest of equal peaks. Only the left channel is searched,
    // as both sides carry the same impulse.
    for (std::size_t i = 1; i < io.left.size(); ++i)
      if (std::fabs(io.left[i]) > std::fabs(io.left[peak])) peak = i;
    // The lateness in the message is signed because a peak can come early: an all-zero output
    // leaves peak at 0 and reads as -64 frames.
    if (peak != kAt + latency)
      return AssertionFailure() << row.id << ": reports latency " << latency << " but its impulse response peaks "
                                << static_cast<long long>(peak) - static_cast<long long>(kAt) << " frames late";
  }
  if (!row.latency_steps.empty()) {
    // Starts from a new device so that latency_settings do not carry over. The steps then build on
    // one another, each keeping the parameters set before it.
    auto fresh = make(row, kRate);
    for (const auto& s : row.latency_steps) {
      fresh->set(s.param, s.value);
      // No audio is processed between the set and this read, so the new latency must be reported
      // at once and not from the next block.
      if (fresh->latency() != s.latency)
        return AssertionFailure() << row.id << ": latency " << fresh->latency() << " right after " << s.param << "="
                                  << s.value << ", expected " << s.latency;
    }
  }
  return AssertionSuccess();
}

}  // namespace devharness
