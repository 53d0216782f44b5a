// The take writer: take names, take files as sox reads them, the writer's
// loop on a clock of the test's own, and the private folder of takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "engine/io/input_writer.h"
#include "support/disk_full.h"
#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace input_writer_test {

namespace fs = std::filesystem;
using dsptest::q;
using dsptest::read_bytes;
using dsptest::u32_at;
using dsptest::sh_out;
using engine::input::AudioDone;
using engine::input::Chunk;
using engine::input::WCmd;

// The error code overload keeps a missing folder, or a path that is not a folder, from throwing:
// the loop then has nothing to walk and the result is empty. Tests rely on that when they expect
// no entries in a folder that was never made.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to let tests compare them with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Both `samples` and `zeros` count interleaved samples, not frames: 8 zeros in a stereo take are 4
// frames of silence. The flags `gap` and `lost` and the chunk's own `rate` keep their defaults
// unless a test sets them afterwards.
Chunk chunk_of(std::uint32_t take, std::vector<float> samples, bool end = false, std::uint64_t zeros = 0) {
  Chunk c;
  c.take = take;
  c.end = end;
  c.zeros = zeros;
  c.len = static_cast<std::uint16_t>(samples.size());
  // The copy has no bound of its own, so a caller must pass no more samples than the chunk's array
  // holds.
  std::copy(samples.begin(), samples.end(), c.samples.begin());
  return c;
}

// The writer loop on the test's thread and clock. The clock moves only when
// the writer sleeps or waits; hooks run there to send commands. With
// nothing left to do the writer is told to stop.
struct WriterRig {
  // Shared state of the fake clock. The clock's lambdas and the rig hold it through one shared
  // pointer, so a hook that sends a command reaches the same queue the writer reads.
  struct World {
    std::int64_t ms = 0;
    engine::channel::Sender<WCmd> commands;
    std::function<void(std::int64_t)> on_wait;  // fake time after the wait
  };

  // The channel ends are split here: the rig keeps the producer of chunks, the sender of commands
  // and the receiver of results, while the setup gets the opposite ends for the writer.
  explicit WriterRig(std::uint16_t channels = 2, std::uint32_t rate = 48000) : k(channels), rate(rate) {
    auto [cp, cc] = engine::rt::ring<Chunk>(engine::input::kChunkRing);
    chunks = cp;
    auto [tx, rx] = engine::channel::unbounded<WCmd>();
    auto [dtx, drx] = engine::channel::unbounded<AudioDone>();
    results = drx;
    world->commands = tx;
    setup.results = dtx;
    setup.commands = rx;
    setup.chunks = cc;
    setup.rate = rate;
    setup.channels = channels;
    // The private root is only named here. Tests check whether the writer creates it, or plant
    // something at that path before the run.
    setup.private_root = root;
    setup.clock.now = [w = world] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(w->ms)); };
    // A sleep means the writer has run out of work. Sending Stop from here is what makes run()
    // return, so a test without a stop of its own still ends.
    setup.clock.sleep = [w = world](std::chrono::milliseconds d) {
      w->ms += d.count();
      w->commands.send(WCmd{WCmd::Stop, {}, 0});
    };
    // A queued command is returned at once and costs no fake time. Otherwise the clock moves by
    // the whole wait, the hook runs, and Timeout is returned; a command sent by the hook is
    // therefore picked up at the next receive, not this one.
    setup.clock.wait = [w = world](engine::channel::Receiver<WCmd>& rx, std::chrono::milliseconds d, WCmd& out) {
      // A deadline at the earliest time point has long passed, so this polls the queue without
      // blocking the test's thread.
      auto got = rx.recv_until(std::chrono::steady_clock::time_point::min(), out);
      if (got != engine::channel::RecvStatus::Timeout) return got;
      w->ms += d.count();
      if (w->on_wait) w->on_wait(w->ms);
      return got;
    };
  }

  // A full ring fails the test instead of blocking. Nothing drains the ring before run(), so what
  // a test pushes ahead of it has to fit.
  void push(Chunk c) { ASSERT_TRUE(chunks.try_push(c)); }
  // Commands are queued, not acted on: the writer reads them in the order sent once run() is under
  // way.
  void start(std::uint32_t take, const fs::path& path) { world->commands.send(WCmd{WCmd::Start, path, take}); }
  void stop() { world->commands.send(WCmd{WCmd::Stop, {}, 0}); }
  // Runs on the caller's thread until the writer stops, so afterwards results and files can be
  // checked without any waiting.
  void run() { engine::input::run_writer(setup); }

  // Takes out the results that are queued at this moment, in order, without waiting. A second call
  // returns just what arrived since the first.
  std::vector<AudioDone> done() {
    std::vector<AudioDone> out;
    AudioDone d;
    while (results.recv_until(std::chrono::steady_clock::time_point::min(), d) == engine::channel::RecvStatus::Item)
      out.push_back(d);
    return out;
  }

  // Declared ahead of `dir` and `root`, because members are initialised in declaration order and
  // those two are built from this path.
  testsupport::TempDir td;
  fs::path dir{td.path()};
  fs::path root{dir / "private"};
  std::uint16_t k;
  std::uint32_t rate;
  // Set by a member initialiser, so it exists before the constructor's body stores the command
  // sender in it and the clock's lambdas copy it.
  std::shared_ptr<World> world = std::make_shared<World>();
  engine::input::ChunkProducer chunks;
  engine::channel::Receiver<AudioDone> results;
  engine::input::WriterSetup setup;
};

// --- Names ---------------------------------------------------------------

TEST(TakePath, NamesAreCleanedTrimmedAndMadeUnique) {
  testsupport::TempDir td;
  const fs::path d = td.path();
  struct Case {
    const char* name;
    std::string base;
    std::uint32_t take;
    std::vector<std::string> existing;
    std::string expected;
  };
  // Replacement works on characters, not bytes: U+0085 takes two bytes in UTF-8 but gives one
  // underscore. A tab becomes an underscore and so survives the trimming, while plain and
  // ideographic spaces are trimmed away, and a name left empty falls back to "Recording". A number
  // in brackets, from 2 up, is added while either the final name or its part file exists.
  const Case cases[] = {
      {"forbidden characters", "  a<b>:c  ", 1, {}, "a_b__c take 1.wav"},
      {"a tab between spaces", " \t ", 1, {}, "_ take 1.wav"},
      {"empty", "", 3, {}, "Recording take 3.wav"},
      {"all blank", " \u3000 ", 3, {}, "Recording take 3.wav"},
      {"quote, slashes, bar, question, star", "\"/\\|?*", 1, {}, "______ take 1.wav"},
      {"C1 control and DEL", "x\u0085\x7fy", 1, {}, "x__y take 1.wav"},
      {"other text kept", "Vox \u00e9t\u00e9", 1, {}, "Vox \u00e9t\u00e9 take 1.wav"},
      {"final file exists", "x", 2, {"x take 2.wav"}, "x take 2 (2).wav"},
      {"only its part file exists", "x", 2, {"x take 2.wav.part"}, "x take 2 (2).wav"},
      {"second is taken too", "x", 2, {"x take 2.wav", "x take 2 (2).wav.part"}, "x take 2 (3).wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, named after it, keeps the files planted for one case from changing the
    // names found in another.
    const fs::path sub = d / c.name;
    fs::create_directories(sub);
    // The temporary stream closes at the end of the statement, so the file exists before take_path
    // looks for it.
    for (const auto& e : c.existing) std::ofstream(sub / e) << "x";
    EXPECT_EQ(engine::input::take_path(sub, c.base, c.take), sub / c.expected);
  }
}

// --- Take files ----------------------------------------------------------

TEST(TakeFiles, HeaderBytesAreTheExtensibleFloatForm) {
  for (std::uint16_t k : {1, 2}) {
    SCOPED_TRACE(k);
    WriterRig rig(k, 44100);
    const fs::path f = rig.dir / "h.wav";
    rig.start(1, f);
    // Two samples are 8 bytes of data for either layout: two mono frames or one stereo frame. That
    // is why the sizes below don't depend on the channel count.
    rig.push(chunk_of(1, {0.5f, -0.5f}, true));
    rig.run();
    auto b = read_bytes(f);
    // The header is 68 bytes: 12 for the RIFF start, 8 + 40 for the format chunk and 8 for the
    // start of the data chunk.
    ASSERT_EQ(b.size(), 68u + 8);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 76 bytes of file give 68.
    EXPECT_EQ(u32_at(b, 4), 68u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 40u);
    // The shift binds tighter than the or, so this reads a 16-bit value with its low byte first,
    // as do the other pairs below.
    EXPECT_EQ(b[20] | b[21] << 8, 0xFFFE);
    EXPECT_EQ(b[22] | b[23] << 8, k);
    EXPECT_EQ(u32_at(b, 24), 44100u);
    // Bytes per second are rate times 4 bytes times channels: 176400 for mono and 352800 for
    // stereo.
    EXPECT_EQ(u32_at(b, 28), 44100u * 4 * k);
    EXPECT_EQ(b[32] | b[33] << 8, 4 * k);
    EXPECT_EQ(b[34] | b[35] << 8, 32);
    EXPECT_EQ(b[36] | b[37] << 8, 22);
    EXPECT_EQ(b[38] | b[39] << 8, 32);
    EXPECT_EQ(u32_at(b, 40), k == 1 ? 0x1u : 0x3u);
    const std::vector<std::uint8_t> guid{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 44, b.begin() + 60), guid);
    EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
    EXPECT_EQ(u32_at(b, 64), 8u);
    EXPECT_EQ(std::bit_cast<float>(u32_at(b, 68)), 0.5f);
  }
}

TEST(TakeFiles, SoxReadsTakesOfOneAndTwoChannels) {
  struct Case {
    std::uint16_t k;
    std::uint32_t rate;
  };
  for (const Case& c : {Case{1, 44100}, Case{2, 48000}}) {
    SCOPED_TRACE(c.k);
    WriterRig rig(c.k, c.rate);
    const fs::path f = rig.dir / "sine.wav";
    rig.start(9, f);
    // 3000 frames of a 1 kHz sine at 0.5, in chunks of at most 1024 samples,
    // the first with 100 frames of lead-in carried as zeros.
    std::vector<float> all;
    for (int i = 0; i < 3000; ++i)
      for (int ch = 0; ch < c.k; ++ch)
        all.push_back(0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / c.rate)));
    // Steps of 1000 samples give 3 mono chunks or 6 stereo ones. As 1000 is even, no stereo frame
    // is split between two chunks. The last chunk carries the end marker and the first one the
    // lead-in.
    for (std::size_t at = 0; at < all.size(); at += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, all.size() - at);
      rig.push(chunk_of(9, std::vector<float>(all.begin() + at, all.begin() + at + n), at + n == all.size(),
                        at == 0 ? 100u * c.k : 0));
    }
    rig.run();
    auto done = rig.done();
    ASSERT_EQ(done.size(), 1u);
    // The streamed part runs only when the check fails, so the error is read only when there is
    // one.
    EXPECT_FALSE(done[0].error) << *done[0].error;
    // The lead-in counts as part of the take: 100 frames of zeros and 3000 of the sine.
    EXPECT_EQ(done[0].frames, 3100u);
    EXPECT_EQ(done[0].channels, c.k);
    EXPECT_EQ(done[0].sample_rate, c.rate);
    EXPECT_EQ(done[0].take, 9u);
    EXPECT_EQ(done[0].path, f.string());
    // The peak gets a tolerance because the samples need not hit the crest of the sine: at 44100
    // Hz one period is 44.1 frames long.
    EXPECT_NEAR(done[0].peak, 0.5f, 1e-3);
    EXPECT_EQ(sh_out("soxi -e " + q(f.string())), "Floating Point PCM\n");
    EXPECT_EQ(sh_out("soxi -b " + q(f.string())), "32\n");
    EXPECT_EQ(sh_out("soxi -c " + q(f.string())), fmt::format("{}\n", c.k));
    EXPECT_EQ(sh_out("soxi -r " + q(f.string())), fmt::format("{}\n", c.rate));
    EXPECT_EQ(sh_out("soxi -s " + q(f.string())), "3100\n");
    // The samples, back through sox as raw floats (sox carries them as
    // 32-bit integers inside).
    const std::string raw = sh_out("sox " + q(f.string()) + " -t f32 -");
    // Raw floats have no header, so the size is exact: 3100 frames times channels times 4 bytes.
    // The loops below index by it.
    ASSERT_EQ(raw.size(), 3100u * c.k * 4);
    std::vector<float> back(raw.size() / 4);
    std::memcpy(back.data(), raw.data(), raw.size());
    for (std::size_t i = 0; i < 100u * c.k; ++i) ASSERT_EQ(back[i], 0.0f);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_NEAR(back[100u * c.k + i], all[i], 1e-7) << i;
  }
}

TEST(TakeFiles, NonFiniteSamplesAreKeptAndLeaveThePeak) {
  WriterRig rig(1);
  const fs::path f = rig.dir / "nan.wav";
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  rig.start(1, f);
  // The NaN and both infinities must reach the file unchanged, yet the peak has to come from the
  // finite samples: it is 0.5, the magnitude of the last one.
  rig.push(chunk_of(1, {0.25f, nan, -inf, inf, -0.5f}, true));
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].peak, 0.5f);
  auto b = read_bytes(f);
  ASSERT_EQ(b.size(), 68u + 20);
  // Sample i lies at byte 68 + 4 * i, so the NaN at index 1 is at 72 and the infinities follow at
  // 76 and 80.
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(u32_at(b, 72))));
  EXPECT_EQ(std::bit_cast<float>(u32_at(b, 76)), -inf);
  EXPECT_EQ(std::bit_cast<float>(u32_at(b, 80)), inf);
}

TEST(TakeFiles, AnEmptyEndChunkStillFinishesTheTake) {
  WriterRig rig;
  const fs::path f = rig.dir / "empty.wav";
  rig.start(4, f);
  // No samples and no zeros, just the end marker: the take must still get its final name and a
  // header that counts zero frames.
  rig.push(chunk_of(4, {}, true));
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].error);
  EXPECT_EQ(done[0].frames, 0u);
  EXPECT_EQ(read_bytes(f).size(), 68u);
  EXPECT_EQ(sh_out("soxi -s " + q(f.string())), "0\n");
  EXPECT_FALSE(fs::exists(rig.dir / "empty.wav.part"));
}

TEST(TakeFiles, ATakeLeftUnfinishedReadsAsTheSamplesOnDisk) {
  // What ends the process may leave a take's part file behind: its header
  // counts what was written, so it reads as a take up to there.
  testsupport::TempDir td;
  const fs::path f = fs::path(td.path()) / "cut.wav";
  const fs::path part = fs::path(td.path()) / "cut.wav.part";
  auto take = engine::input::open_writer(1, f, 48000, 2, {});
  ASSERT_TRUE(take.writer);
  auto b = read_bytes(part);
  ASSERT_EQ(b.size(), 68u);
  // With no data yet the RIFF size is 68 - 8 = 60, so even a take cut right after opening has a
  // valid header.
  EXPECT_EQ(u32_at(b, 4), 60u);
  EXPECT_EQ(u32_at(b, 64), 0u);
  // 40000 frames: several writes of the buffer, some samples still in it.
  for (int i = 0; i < 100; ++i)
    engine::input::write_chunk(take, chunk_of(1, std::vector<float>(800, 0.25f)), 2, 48000);
  // Read while the take is still open and unfinished, so the sizes seen are those the writer keeps
  // up to date as it goes, not those of a final fix at the end.
  b = read_bytes(part);
  ASSERT_GT(b.size(), 68u + 65536u);
  // The whole audio would be 100 * 800 * 4 = 320000 bytes. Less than that on disk proves that some
  // was still buffered, which makes the header check below meaningful: it must count the bytes
  // written, not those received.
  ASSERT_LT(b.size(), 68u + 320000u);
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  EXPECT_EQ(u32_at(b, 64), b.size() - 68);
  fs::copy_file(part, fs::path(td.path()) / "copy.wav");
  EXPECT_EQ(sh_out("soxi -s " + q((fs::path(td.path()) / "copy.wav").string())),
            fmt::format("{}\n", (b.size() - 68) / 8));
}

TEST(TakeFiles, SilenceForSkippedCyclesIsCountedInTheResult) {
  WriterRig rig;
  const fs::path f = rig.dir / "gaps.wav";
  rig.start(2, f);
  Chunk c = chunk_of(2, {0.5f, 0.5f}, false, 8);
  rig.push(c);  // a late take's lead-in is no gap
  // The flag stays set in `c`, so the last push, which also has the end marker, counts as the
  // second gap. The first push had the same zeros without the flag and counts as none.
  c.gap = true;
  rig.push(c);
  rig.push(chunk_of(2, {0.5f, 0.5f}));
  c.end = true;
  rig.push(c);
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].gaps, 2u);
  // Four chunks of one stereo frame, three of them after 8 zeros, which are 4 frames: 4 + 12 = 16.
  EXPECT_EQ(done[0].frames, 4u * 1 + 3u * 4);
}

// An input that comes back at another rate goes on in the take at the
// take's own rate: its chunks, and the silence for the time it was lost,
// are converted and keep their time, and the next take is written at the
// rate its own chunks come at.
TEST(TakeFiles, ChunksAtAnotherRateAreConvertedToTheTakesRateAndKeepTheirTime) {
  WriterRig rig(1, 48000);
  const fs::path first = rig.dir / "first.wav", second = rig.dir / "second.wav";
  // Both paths are registered before any chunk is pushed, so the writer waits for neither and no
  // fake time passes between the takes.
  rig.start(1, first);
  rig.start(2, second);
  // Chunks of `frames` of a 440 Hz sine at `rate` from its frame `from`;
  // the first one after `zeros` of silence for a lost input.
  auto sine = [&](std::uint32_t take, std::uint32_t rate, std::size_t from, std::size_t frames,
                  std::uint64_t zeros = 0, bool end = false) {
    for (std::size_t at = 0; at < frames; at += Chunk::kCapacity) {
      // The last chunk is shorter when the length is no multiple of the capacity; `from + at + i`
      // keeps the phase running across chunk borders.
      std::vector<float> s(std::min(Chunk::kCapacity, frames - at));
      for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(from + at + i) / rate));
      // Lead-in silence goes on the first chunk and the end marker on the last, so a longer run of
      // audio still has one gap and one end.
      Chunk c = chunk_of(take, s, end && at + s.size() >= frames, at == 0 ? zeros : 0);
      c.lost = at == 0 && zeros > 0;
      c.gap = c.lost;
      // The zeros are counted at this rate too: 11025 of them at 44100 Hz are 0.25 s and become
      // 12000 frames in a take at 48000 Hz.
      c.rate = rate;
      rig.push(c);
    }
  };
  sine(1, 48000, 0, 24000);             // 0.5 s at the take's rate
  sine(1, 44100, 0, 22050, 11025, true);  // 0.25 s lost, then 0.5 s at 44100 Hz
  sine(2, 44100, 0, 4410, 0, true);      // the next take, at the input's rate now
  rig.run();
  const auto done = rig.done();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].sample_rate, 48000u);
  EXPECT_EQ(done[0].converted_from, 44100u);
  // At 48000 Hz the parts are 24000 + 12000 + 24000 frames. The tolerance leaves room for rounding
  // in the conversion.
  EXPECT_NEAR(static_cast<double>(done[0].frames), 60000.0, 2.0);
  EXPECT_NEAR(static_cast<double>(done[0].lost_frames), 12000.0, 1.0);
  EXPECT_EQ(done[0].gaps, 1u);
  // The rig is set up at 48000 Hz, so this rate can only come from the take's own chunks; with
  // nothing to convert, `converted_from` stays 0.
  EXPECT_EQ(done[1].sample_rate, 44100u);
  EXPECT_EQ(done[1].converted_from, 0u);
  EXPECT_EQ(done[1].frames, 4410u);
  EXPECT_EQ(sh_out("soxi -r " + q(second.string())), "44100\n");
  // After the silence, the sine at its own pitch and phase from its first
  // frame on, in the take's rate.
  const auto take = dsptest::take_left(first.string());
  // Guards the indexing below, whose highest frame is 36000 + 23799 = 59799.
  ASSERT_GE(take.size(), 59990u);
  float silent = 0.0f, off = 0.0f;
  // The silence lies at frames 24000 to 36000. The 200 frames next to each border are left out,
  // since a rate conversion can smear the sound beside it across the edge.
  for (std::size_t i = 24000 + 200; i < 36000 - 200; ++i) silent = std::max(silent, std::fabs(take[i]));
  for (std::size_t j = 200; j < 23800; ++j) {
    const double want = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(j) / 48000.0);
    off = std::max(off, static_cast<float>(std::fabs(take[36000 + j] - want)));
  }
  EXPECT_LT(silent, 1e-4f);
  // Tight enough to catch a shift in time: near a zero crossing this sine changes by about 0.5 * 2
  // * pi * 440 / 48000 = 0.029 per frame, so a slip of a single frame would fail.
  EXPECT_LT(off, 1e-3f);
}

TEST(TakeFiles, TheSizeLimitKeepsWholeFramesWithinTheRiffSize) {
  struct Case {
    std::uint16_t channels;
    std::uint64_t samples;
  };
  // (2^32 - 1 - 60) bytes of data, in whole frames of 4 or 8 bytes.
  for (const Case& c : {Case{1, 1073741808}, Case{2, 1073741808}}) {
    SCOPED_TRACE(c.channels);
    const std::uint64_t limit = engine::input::take_sample_limit(c.channels);
    EXPECT_EQ(limit, c.samples);
    EXPECT_EQ(limit % c.channels, 0u);
    EXPECT_LE(limit * 4 + 60, 0xFFFFFFFFull);
    // One more frame must no longer fit, which shows the limit is the largest allowed and not
    // merely a low enough one. For mono, 1073741809 * 4 + 60 is 2^32, one past the largest 32-bit
    // size.
    EXPECT_GT((limit + c.channels) * 4 + 60, 0xFFFFFFFFull);
  }
}

TEST(TakeFiles, ATakeCutAtTheLimitIsFinishedWithValidSizesAndKeepsCounting) {
  // The limit is lowered so the cut happens after a few frames; the take
  // still reports every frame it received.
  testsupport::TempDir td;
  const fs::path f = fs::path(td.path()) / "long.wav";
  auto [tx, rx] = engine::channel::unbounded<AudioDone>();
  auto take = engine::input::open_writer(3, f, 48000, 2, {});
  ASSERT_TRUE(take.writer);
  // The final argument lowers the limit to 6 samples. Two zeros and four samples fill it exactly,
  // and reaching it is not yet an error.
  engine::input::write_chunk(take, chunk_of(3, {0.1f, 0.1f, 0.2f, 0.2f}, false, 2), 2, 48000, 6);
  EXPECT_FALSE(take.error);
  engine::input::write_chunk(take, chunk_of(3, {0.9f, 0.9f, 0.3f, 0.3f}, false), 2, 48000, 6);
  engine::input::write_chunk(take, chunk_of(3, {0.4f, 0.4f}, false), 2, 48000, 6);
  ASSERT_TRUE(take.error);
  EXPECT_EQ(*take.error, f.string() +
                             " was cut at the WAV format's 4 GiB limit: it holds the first 0:00:00 of the take; the "
                             "rest was not saved.");
  engine::input::finish(std::move(take), 48000, 2, tx);
  AudioDone d;
  ASSERT_EQ(rx.recv_until(std::chrono::steady_clock::now(), d), engine::channel::RecvStatus::Item);
  // Counts what was received: 6 + 4 + 2 = 12 samples, or 6 frames. The file holds the first 6
  // samples, so sox sees 3 frames.
  EXPECT_EQ(d.frames, 6u);
  EXPECT_EQ(d.peak, 0.2f);  // the cut samples were never written
  EXPECT_EQ(sh_out("soxi -s " + q(f.string())), "3\n");
  auto b = read_bytes(f);
  EXPECT_EQ(b.size(), 68u + 24);
  EXPECT_EQ(u32_at(b, 4), 60u + 24);
  EXPECT_EQ(u32_at(b, 64), 24u);
}

// --- The writer's loop ---------------------------------------------------

TEST(TakeWriter, AStartWithinThreeSecondsOfTheFirstChunkIsUsed) {
  WriterRig rig;
  const fs::path f = rig.dir / "late start.wav";
  rig.world->on_wait = [&](std::int64_t ms) {
    // The test is for equality, so the writer's waits must land on exactly 2980 ms. If they
    // skipped it the path would never be sent and the take would go to the private folder.
    if (ms == 2980) rig.start(1, f);
  };
  rig.push(chunk_of(1, {0.5f, 0.5f}, true));
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].path, f.string());
  EXPECT_EQ(done[0].frames, 1u);
  EXPECT_TRUE(fs::exists(f));
  // The private root must not even be created when a path arrives in time.
  EXPECT_FALSE(fs::exists(rig.root));
}

TEST(TakeWriter, UnregisteredTakesGoToUniqueNamesInThePrivateFolder) {
  // Two takes of one number without a path: two files, neither replacing
  // the other, in a folder only this user can enter.
  WriterRig rig;
  rig.push(chunk_of(1, {0.1f, 0.1f}, true));
  rig.push(chunk_of(1, {0.2f, 0.2f}, true));
  rig.run();
  EXPECT_EQ(rig.world->ms, 6004);  // two 3 s waits, then one idle turn
  auto done = rig.done();
  ASSERT_EQ(done.size(), 2u);
  const fs::path folder = rig.root / "Zelvo Studio recordings";
  EXPECT_EQ(done[0].path, (folder / "take 1.wav").string());
  EXPECT_EQ(done[1].path, (folder / "take 1 (2).wav").string());
  EXPECT_FALSE(done[0].error);
  EXPECT_FALSE(done[1].error);
  // The numbered name sorts first because a space comes before a dot.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"take 1 (2).wav", "take 1.wav"}));
  EXPECT_EQ(std::bit_cast<float>(u32_at(read_bytes(folder / "take 1.wav"), 68)), 0.1f);
  EXPECT_EQ(std::bit_cast<float>(u32_at(read_bytes(folder / "take 1 (2).wav"), 68)), 0.2f);
  struct stat st {};
  ASSERT_EQ(::stat(rig.root.c_str(), &st), 0);
  // Compares all nine permission bits, so a folder that the owner cannot fully use fails as well
  // as one open to others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TakeWriter, StopDropsChunksOfUnregisteredTakes) {
  WriterRig rig;
  const fs::path f = rig.dir / "kept.wav";
  rig.start(1, f);
  rig.push(chunk_of(1, {0.5f, 0.5f}, true));
  rig.push(chunk_of(2, {0.5f, 0.5f}));
  rig.push(chunk_of(2, {0.5f, 0.5f}, true));
  // Queued before the run, so the writer learns of the stop without waiting. Take 1 is still
  // written since its path and chunks were there; take 2 has no path and leaves neither a result
  // nor a file.
  rig.stop();
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].take, 1u);
  // Zero fake time shows that the usual wait for a missing path is skipped once a stop has been
  // asked for.
  EXPECT_EQ(rig.world->ms, 0);
  // Lists the whole test folder, so it also proves that neither a part file nor the private root
  // was left there.
  EXPECT_EQ(names_in(rig.dir), (std::vector<std::string>{"kept.wav"}));
}

TEST(TakeWriter, ALostEndMarkerIsReportedOnStandardErrorOnly) {
  struct Case {
    const char* name;
    bool next_take;
    const char* reason;
  };
  for (const Case& c : {Case{"next take arrives", true, "take ended without its end marker"},
                        Case{"input closes", false, "input closed before the take ended"}}) {
    SCOPED_TRACE(c.name);
    WriterRig rig;
    // Both takes get a path in both cases, so the missing end marker is the one thing out of
    // order.
    rig.start(1, rig.dir / "one.wav");
    rig.start(2, rig.dir / "two.wav");
    rig.push(chunk_of(1, {0.5f, 0.5f}));
    if (c.next_take) rig.push(chunk_of(2, {0.5f, 0.5f}, true));
    rig.stop();
    // Capturing starts just before the run and ends right after it, so the comparison covers
    // exactly what the writer printed.
    testing::internal::CaptureStderr();
    rig.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt::format("[input] take 1: {}\n", c.reason));
    auto done = rig.done();
    ASSERT_EQ(done.size(), c.next_take ? 2u : 1u);
    // A lost marker is no failure of the take: the result has no error and the file is finished
    // with its one frame.
    EXPECT_FALSE(done[0].error);
    EXPECT_EQ(done[0].frames, 1u);
    EXPECT_EQ(sh_out("soxi -s " + q((rig.dir / "one.wav").string())), "1\n");
  }
}

TEST(TakeWriter, AFailedRenameKeepsThePartFile) {
  WriterRig rig;
  const fs::path f = rig.dir / "busy.wav";
  // A file cannot be renamed over a folder, so the audio is written in full and the failure comes
  // at the very last step.
  fs::create_directories(f / "inside");  // a folder that is not empty sits at the final path
  rig.start(1, f);
  rig.push(chunk_of(1, {0.5f, 0.5f}, true));
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].error);
  EXPECT_EQ(*done[0].error, "Couldn't save " + f.string() + ": Is a directory");
  EXPECT_EQ(sh_out("soxi -s " + q((rig.dir / "busy.wav.part").string())), "1\n");
}

TEST(TakeWriter, TakesThatCannotBeCreatedAreCountedAndReported) {
  WriterRig rig;
  const fs::path f = rig.dir / "missing" / "deeper";
  // A plain file sits where the path needs a folder, so the folders above the take cannot be made.
  std::ofstream(rig.dir / "missing") << "a file where a folder should be";
  rig.start(1, f / "take.wav");
  rig.push(chunk_of(1, {0.5f, 0.5f, 0.5f, 0.5f}, true));
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  // Frames are counted even without a file: 4 samples in stereo are 2 frames. The peak covers
  // written samples, so it stays 0.
  EXPECT_EQ(done[0].frames, 2u);
  EXPECT_EQ(done[0].peak, 0.0f);
  ASSERT_TRUE(done[0].error);
  EXPECT_EQ(*done[0].error, "Couldn't create " + (f / "take.wav").string() + ": Not a directory");
}

TEST(TakeWriter, ADiskThatFillsUpFailsTheTakeAndKeepsWhatWasWritten) {
  // A file size limit stands in for a full disk: the write fails when the
  // buffer is flushed, during the take or at its end. During the take, what
  // the disk holds becomes the take (here nothing past the header).
  struct Case {
    const char* name;
    int chunks;
    std::string error;  // after the path
    std::uint64_t frames;
    std::string left;
    bool kept;
  };
  // Forty chunks are 163840 bytes, more than the buffer holds, so the write fails while the take
  // runs and the error belongs to write_chunk. Two chunks are 8192 bytes, which stay buffered
  // until finish() flushes them; the part file then keeps its name and the result still counts
  // 1024 frames.
  for (const Case& c :
       {Case{"during the take", 40,
             "Disk write failed for {}: File too large. Recording stopped; the first 0 s of the take are saved.", 0,
             "full.wav", true},
        Case{"at the end", 2, "Couldn't finish writing {}: File too large", 2 * 512, "full.wav.part", false}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir td;
    const fs::path f = fs::path(td.path()) / "full.wav";
    auto [tx, rx] = engine::channel::unbounded<AudioDone>();
    {
      // The limit applies inside this block, so the checks after it run without it. At 4096 bytes
      // it leaves room for the 68-byte header, which lets opening succeed.
      testsupport::FileSizeLimit full(4096);
      auto take = engine::input::open_writer(1, f, 48000, 2, {});
      for (int i = 0; i < c.chunks; ++i)
        engine::input::write_chunk(take, chunk_of(1, std::vector<float>(1024, 0.5f)), 2, 48000);
      engine::input::finish(std::move(take), 48000, 2, tx);
    }
    AudioDone d;
    ASSERT_EQ(rx.recv_until(std::chrono::steady_clock::now(), d), engine::channel::RecvStatus::Item);
    EXPECT_EQ(d.frames, c.frames);
    ASSERT_TRUE(d.error);
    // The pattern comes from the table at run time, so fmt needs fmt::runtime to accept it in
    // place of a constant format string.
    EXPECT_EQ(*d.error, fmt::format(fmt::runtime(c.error), f.string()));
    EXPECT_EQ(d.kept, c.kept);
    EXPECT_EQ(names_in(td.path()), (std::vector<std::string>{c.left}));
    if (c.kept) {
      // Just the header: the limit had room for some audio too, but the file must match the 0
      // frames reported.
      EXPECT_EQ(fs::file_size(f), 68u);
    }
  }
}

// --- The private folder --------------------------------------------------

// Chunk n of a ramp: 128 samples (64 stereo frames) numbered on from n * 128.
Chunk ramp_chunk(std::uint32_t take, std::size_t n, bool end = false) {
  std::vector<float> s(128);
  // Every sample holds its own position in the take, so a lost or moved chunk shows at once.
  // Counting starts at 1 to keep 0 free for silence: chunk 1 runs from 129 to 256.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(n * 128 + i + 1);
  return chunk_of(take, s, end);
}

// The samples of a stereo take file.
std::vector<float> take_samples(const fs::path& f) {
  const auto b = read_bytes(f);
  // A file with nothing past the header, or shorter than it, gives an empty list; the test also
  // keeps the subtraction from wrapping around.
  std::vector<float> out(b.size() > 68 ? (b.size() - 68) / 4 : 0);
  if (!out.empty()) std::memcpy(out.data(), b.data() + 68, out.size() * 4);
  return out;
}

// The writer held (here while it waits for its take's path) as the capture
// goes on: the ring keeps draining into memory, and none of four rings'
// worth of chunks is lost or moved.
TEST(TakeWriter, TheRingKeepsDrainingWhileTheWriterIsHeld) {
  using namespace std::chrono_literals;
  WriterRig rig(2, 96000);
  const fs::path f = rig.dir / "held.wav";
  constexpr std::size_t kChunks = 4 * engine::input::kChunkRing;
  std::size_t pushed = 0;
  bool stuck = false;
  // One chunk has to be there before the run, or the writer would have no take whose path it could
  // wait for.
  rig.push(ramp_chunk(1, pushed++));
  // This hook runs on the writer's own thread and so holds it up. Room in the ring can then come
  // only from something that drains it on another thread, which is what the test is about.
  rig.world->on_wait = [&](std::int64_t) {
    if (pushed == kChunks || stuck) return;
    // Large batches keep the number of waits low: each wait uses up fake time, and the path must
    // arrive before the writer's three seconds for a missing one are over.
    for (int i = 0; i < 256 && pushed < kChunks; ++i) {
      Chunk c = ramp_chunk(1, pushed, pushed + 1 == kChunks);
      // This wait is in real time, since the fake clock stands still inside the hook. After 5 s
      // without room the test gives up.
      stuck = !testsupport::eventually([&] { return rig.chunks.try_push(c); }, 5s, std::chrono::milliseconds(1));
      if (stuck) break;
      ++pushed;
    }
    // The path is sent in the stuck case too, so the writer is released and the failure is
    // reported after the run.
    if (pushed == kChunks || stuck) rig.start(1, f);
  };
  rig.run();
  EXPECT_FALSE(stuck) << "the ring stayed full after " << pushed << " chunks";
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].error) << *done[0].error;
  EXPECT_EQ(done[0].frames, kChunks * 64);
  EXPECT_EQ(done[0].dropped_frames, 0u);
  const auto got = take_samples(f);
  ASSERT_EQ(got.size(), kChunks * 128);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i + 1)) << i;
}

// Past the backlog's bound a chunk's audio is silence of its length, so the
// take keeps its timeline; the result counts it apart from lost input.
TEST(TakeWriter, AudioPastTheBacklogsBoundIsSilenceAtItsPlaceAndCounted) {
  WriterRig rig;
  // The bound counts samples and a chunk goes in whole or not at all: seven chunks are 896
  // samples, an eighth would make 1024. The other 13 of the 20 become silence.
  rig.setup.backlog = 1000;  // seven chunks of 128 samples
  const fs::path f = rig.dir / "bound.wav";
  rig.start(1, f);
  for (std::size_t n = 0; n < 20; ++n) rig.push(ramp_chunk(1, n, n == 19));
  rig.run();
  auto done = rig.done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].error);
  // Nothing is cut from the length, and the end marker on the last chunk still works although that
  // chunk's audio was dropped.
  EXPECT_EQ(done[0].frames, 20u * 64);
  EXPECT_EQ(done[0].dropped_frames, 13u * 64);
  EXPECT_EQ(done[0].lost_frames, 0u);
  EXPECT_EQ(done[0].gaps, 0u);
  const auto got = take_samples(f);
  ASSERT_EQ(got.size(), 20u * 128);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], i < 7 * 128 ? static_cast<float>(i + 1) : 0.0f) << i;
}

TEST(TakeFolder, UnsafeFoldersAndPlantedLinksFailTheTake) {
  struct Case {
    const char* name;
    // An assertion inside a plant returns from that function alone; the case itself goes on and
    // fails at its later checks.
    std::function<void(const fs::path& root)> plant;
    std::string reason;  // after "Couldn't create <file>: "
    std::size_t left_in_folder;  // entries of the recordings folder afterwards
  };
  const std::vector<Case> cases = {
      {"open to others", [](const fs::path& r) { ASSERT_EQ(::mkdir(r.c_str(), 0777), 0); ::chmod(r.c_str(), 0777); },
       "{root} is open to other users", 0},
      {"group may read", [](const fs::path& r) { ASSERT_EQ(::mkdir(r.c_str(), 0750), 0); },
       "{root} is open to other users", 0},
      {"a link to a folder",
       [](const fs::path& r) {
         // The folder behind the link has mode 0700, so its permissions give no reason to refuse
         // it: the link itself must be the reason.
         fs::create_directories(r.string() + "-real");
         ::chmod((r.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(r.string() + "-real", r);
       },
       "{root} is a link, not a folder of our own", 0},
      {"a file", [](const fs::path& r) { std::ofstream(r) << "x"; }, "{root} is not a folder", 0},
      {"a link at the part name",
       [](const fs::path& r) {
         fs::create_directories(r / "Zelvo Studio recordings");
         ::chmod(r.c_str(), 0700);
         // The link points at nothing. Opening the part file through it would create the target,
         // and the check for "-target" below would find it.
         fs::create_symlink(r.string() + "-target", r / "Zelvo Studio recordings" / "take 1.wav.part");
       },
       "File exists", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRig rig;
    c.plant(rig.root);
    rig.push(chunk_of(1, {0.5f, 0.5f}, true));
    rig.run();
    auto done = rig.done();
    ASSERT_EQ(done.size(), 1u);
    const fs::path file = rig.root / "Zelvo Studio recordings" / "take 1.wav";
    std::string reason = c.reason;
    // The root differs for every rig, so the table holds a placeholder of 6 characters that is
    // replaced here. The last case has none and is compared as it stands.
    if (auto at = reason.find("{root}"); at != std::string::npos) reason.replace(at, 6, rig.root.string());
    ASSERT_TRUE(done[0].error);
    EXPECT_EQ(*done[0].error, "Couldn't create " + file.string() + ": " + reason);
    EXPECT_FALSE(fs::exists(rig.root.string() + "-target"));
    EXPECT_FALSE(fs::exists(rig.root.string() + "-real/Zelvo Studio recordings"));
    // A root that is missing or not a folder counts as 0 entries. In the last case the one entry
    // left is the planted link, which the writer must not remove.
    EXPECT_EQ(names_in(rig.root / "Zelvo Studio recordings").size(), c.left_in_folder);
  }
}

TEST(TakeFolder, AFolderOfAnotherUserIsRefused) {
  testsupport::TempDir td;
  const fs::path root = fs::path(td.path()) / "theirs";
  // Nothing has made this folder yet, so the check creates it as well as approving it.
  ASSERT_TRUE(engine::input::check_private_folder(root));
  // Asking on behalf of a different user id makes our own folder look like someone else's, which
  // tests the owner check without special rights.
  auto other = engine::input::check_private_folder(root, ::getuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), root.string() + " belongs to another user");
  // Handing a folder to another user takes root's rights, so this half runs only for root.
  if (::geteuid() == 0) {
    // Through a take: the folder handed to someone else is not written.
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    // The last argument names the private root. Passing the take's own folder there makes
    // open_writer check it before creating anything.
    auto take = engine::input::open_writer(1, root / "take 1.wav", 48000, 2, root);
    ASSERT_TRUE(take.error);
    EXPECT_EQ(*take.error, "Couldn't create " + (root / "take 1.wav").string() + ": " + root.string() +
                               " belongs to another user");
    EXPECT_TRUE(names_in(root).empty());
  }
}

TEST(TakeFolder, TheDefaultFolderIsPrivateToThisUser) {
  const fs::path p = engine::input::private_temp_folder();
  EXPECT_EQ(p, fs::temp_directory_path() / fmt::format("zelvo-studio-{}", ::getuid()));
  EXPECT_EQ(engine::input::default_take_folder(), p / "Zelvo Studio recordings");
  // Works on the real folder in the system's temporary directory, not on one of the test's own; it
  // may already exist from an earlier run.
  ASSERT_TRUE(engine::input::check_private_folder(p));
  struct stat st {};
  // lstat looks at the path itself, so a link there would not be judged by the mode of its target.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace input_writer_test
