// The telemetry server's pieces in process: the token and its check, the
// start and accept mends, the frame cadence, frames written from shared
// state the test sets, and the spectrum against a numpy reference.
#include "engine/io/telemetry.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "engine/core/core.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/telemetry_socket.h"
#include "support/time_scale.h"

namespace telemetry_test {



// The directory walk holds a descriptor of its own while it counts, so the result is one higher
// than the real number. That happens at each call, so two calls can be compared with each other,
// but the number alone means little.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Cells hold a float's bits in a 32-bit integer, so NaN gets in unchanged, and 0.0f is the integer
// 0, which is what a taken cell is compared with.
void set_cell(std::atomic<std::uint32_t>& cell, float v) { cell.store(std::bit_cast<std::uint32_t>(v)); }

// A frame source over a fresh shared state and slot-name table.
struct Rig {
  std::shared_ptr<engine::core::Shared> shared = engine::core::Shared::create();
  std::shared_ptr<engine::compile::SharedNames> names = std::make_shared<engine::compile::SharedNames>();
  // The consumer end of this ring moves into the frames; the rig keeps the producer end so that
  // both ends live as long as the test.
  engine::rt::Producer<float> scope_tx;
  std::unique_ptr<engine::telemetry::Frames> frames;

  Rig() {
    auto [tx, rx] = engine::rt::ring<float>(32768);
    scope_tx = std::move(tx);
    frames = std::make_unique<engine::telemetry::Frames>(shared, names, std::move(rx));
  }
  // One whole tick in the order the frames need: begin, build, end. The text is copied before
  // end_tick, so the returned string stays valid whatever the frames do next. The default clock of
  // 16 ms is the "clockMs":16.0 of the golden frames.
  std::string tick(double clock_ms = 16.0) {
    frames->begin_tick();
    std::string text(frames->build(clock_ms));
    frames->end_tick();
    return text;
  }
};

}  // namespace telemetry_test

TEST(TelemetryToken, TwoLowerCaseHexDigitsPerByte) {
  // 0x0a, 0x00 and the single digits show that a leading zero is kept: sixteen bytes must always
  // give 32 characters, here starting "0a00ff10".
  const std::uint8_t bytes[16] = {0x0a, 0x00, 0xff, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xab, 0xcd, 0xef};
  EXPECT_EQ(engine::telemetry::token_text(bytes), "0a00ff10010203040506070809abcdef");
}

TEST(TelemetryToken, RequestCheckTable) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  std::string changed = t;
  // Differs from the right token in its last character only, so a comparison that stops early
  // would accept it.
  changed[31] = 'e';
  // The path does not matter, and one right token among the parameters is enough, even after a
  // wrong one. The name must match whole and in lower case. Nothing is percent-decoded: %30 stands
  // for the "0" the token starts with, yet that row is refused.
  struct Case {
    std::string target;
    bool accepted;
  } cases[] = {
      {"/?token=" + t, true},
      {"/?x=1&token=" + t, true},
      {"/other/path?token=" + t, true},
      {"/?token=" + changed + "&token=" + t, true},
      {"/?token=" + t + "&token", true},
      {"/", false},
      {"/?", false},
      {"/?TOKEN=" + t, false},
      {"/?token", false},
      {"/?token=", false},
      {"/?token=" + changed, false},
      {"/?token=" + t + "0", false},
      {"/?token=%30" + t.substr(1), false},
      {"/?token%3D" + t, false},
      {"/?xtoken=" + t, false},
  };
  for (const auto& c : cases) {
    // Each target is tried twice, bare and inside a full upgrade request, so that the two checks
    // cannot come to differ.
    EXPECT_EQ(engine::telemetry::token_matches(c.target, t), c.accepted) << c.target;
    EXPECT_EQ(engine::telemetry::check_request(testsupport::telemetry_upgrade_request(c.target), t),
              c.accepted ? engine::telemetry::Verdict::Accept : engine::telemetry::Verdict::WrongToken)
        << c.target;
  }
  // Two bytes short, the request has not ended: the answer must be Incomplete, so that the caller
  // can read on, although the right token is already there.
  const std::string whole = testsupport::telemetry_upgrade_request("/?token=" + t);
  EXPECT_EQ(engine::telemetry::check_request(whole.substr(0, whole.size() - 2), t), engine::telemetry::Verdict::Incomplete);
  // A right token does not make up for missing upgrade headers.
  EXPECT_EQ(engine::telemetry::check_request("GET /?token=" + t + " HTTP/1.1\r\nHost: x\r\n\r\n", t),
            engine::telemetry::Verdict::NotUpgrade);
  EXPECT_EQ(engine::telemetry::check_request("NOT HTTP AT ALL\r\n\r\n", t), engine::telemetry::Verdict::NotUpgrade);
}

// Mend: a failing random source fails the start (no guessable fallback
// token) and releases the listener and every argument.
TEST(TelemetryStart, FailingRandomSourceFailsTheStartAndReleasesTheListener) {
  auto shared = engine::core::Shared::create();
  auto names = std::make_shared<engine::compile::SharedNames>();
  auto [tx, rx] = engine::rt::ring<float>(16);
  // Counted after the shared state, the names and the ring exist, so that only descriptors opened
  // by the start itself can make a difference.
  const std::size_t before = telemetry_test::open_descriptors();
  // The source reports failure by returning false with errno set, and the error text is built from
  // that errno: ENOSYS gives "Function not implemented".
  auto failing = [](std::span<std::uint8_t>) {
    errno = ENOSYS;
    return false;
  };
  auto r = engine::telemetry::start(shared, names, std::move(rx), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the system's random source failed (Function not implemented)");
  EXPECT_EQ(telemetry_test::open_descriptors(), before);
  // The failed result r is still alive here, so a count of 1 also shows that it holds on to
  // neither argument.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(names.use_count(), 1);
}

// Mend: an acceptor that keeps failing (out of descriptors) pauses between
// its tries instead of spinning.
TEST(TelemetryAccept, FailedAcceptsPauseBetweenTries) {
  // Both fakes write to one log, so the test sees the order of tries and pauses and not just how
  // many there were.
  std::vector<std::string> log;
  const engine::telemetry::AcceptFn accept = [&] {
    log.push_back("accept");
    // Failure comes back as a negative error number, not through errno.
    return -EMFILE;
  };
  // Records the length instead of sleeping, so the test takes no real time.
  const engine::telemetry::PauseFn pause = [&](std::chrono::milliseconds d) {
    log.push_back("pause " + std::to_string(d.count()));
  };
  // One pass is one try: three passes must leave three pairs of accept and pause in the log.
  for (int i = 0; i < 3; ++i) engine::telemetry::accept_pass(accept, pause, "token", nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"accept", "pause 50", "accept", "pause 50", "accept", "pause 50"}));
}

TEST(TelemetryCadence, LateTickGoesAtOnceThenSixteenMillisecondSteps) {
  using namespace std::chrono_literals;
  // Times are handed in and no clock is read, so the steps below are exact.
  const auto t0 = engine::telemetry::Cadence::Clock::time_point{} + 1s;
  engine::telemetry::Cadence c{t0};
  EXPECT_EQ(c.next(t0), t0 + 16ms);
  EXPECT_EQ(c.next(t0 + 16ms), t0 + 32ms);
  // This tick ran until t0 + 70 ms: the next goes at once, with no catch-up
  // burst, and the one after 16 ms later.
  EXPECT_EQ(c.next(t0 + 70ms), std::nullopt);
  // 86 is 70 + 16: the steps now count from the late tick, not from this call (87) and not from
  // the old grid of 48, 64, 80.
  EXPECT_EQ(c.next(t0 + 71ms), t0 + 86ms);
  EXPECT_EQ(c.next(t0 + 86ms), t0 + 102ms);
}

TEST(TelemetryFrame, GoldenFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // Changes a fresh rig before its single tick; what a case leaves alone shows the defaults in
    // the expected text.
    std::function<void(telemetry_test::Rig&)> setup;
    std::string expected;
  } cases[] = {
      {"pattern mode, meters, clamps and no optional keys",
       [&](telemetry_test::Rig& r) {
         auto& n = r.names->names;
         // Slot 300 lies past the meters and is left out. Two slots are called "master", and the
         // frame shows the 0.1 of slot 2, not the 0.5 of slot 0. The names are out of order here
         // but sorted in the frame.
         n.inserts = {{0, "master"}, {1, "ins \"b\""}, {300, "beyond"}, {2, "master"}};
         n.channels = {{3, "ch1"}, {0, "ch0"}, {1, "ch2"}, {2000, "beyond"}};
         n.patterns = {{5, "pat"}};
         n.effects = {{0, "ins/comp"}};
         auto& s = *r.shared;
         s.position = 3.5;
         s.position_sec = 0.1;
         s.pattern = 5;
         telemetry_test::set_cell(s.insert_peaks[0][0], 0.5f);
         telemetry_test::set_cell(s.insert_peaks[2][0], 0.1f);
         // NaN is not a JSON number; it goes out as 0.0, the second value of "master".
         telemetry_test::set_cell(s.insert_peaks[2][1], nan);
         telemetry_test::set_cell(s.insert_peaks[1][1], 0.25f);
         // Channel peaks stop at 1.0, as does the load of 1.5 set below, which goes out as
         // "cpu":1.0.
         telemetry_test::set_cell(s.channel_peaks[3], 1.5f);
         telemetry_test::set_cell(s.channel_peaks[1], 0.7f);
         // 0.04 rounds to 0.0 at one decimal, and a reduction of zero is not written, so this
         // frame has no "gr" key at all.
         telemetry_test::set_cell(s.meters.gain_reduction[0], 0.04f);
         s.dsp_load = 1.5f;
         s.xruns = 3;
         s.applied_version = 7;
         s.live->midi_received = 9;
       },
       R"({"t":"frame","playing":false,"tick":3.5,"sec":0.1,"bpm":140.0,"mode":"pattern","patternId":"pat",)"
       R"("clockMs":16.0,"meters":{"ins \"b\"":[0.0,0.25],"master":[0.1,0.0]},"channels":{"ch0":0.0,"ch1":1.0,)"
       R"("ch2":0.7},"cpu":1.0,"xruns":3,"appliedVersion":7,"midiIn":9})"},
      {"song mode, counting in, live input, sync and gain reduction",
       [&](telemetry_test::Rig& r) {
         auto& n = r.names->names;
         n.patterns = {{5, "pat"}};
         n.effects = {{0, "b/eq"}, {1, "a/comp"}, {9000, "far/x"}};
         auto& s = *r.shared;
         s.playing = true;
         // Song mode makes patternId null although pattern 5 is set and has a name.
         s.song_mode = true;
         s.pattern = 5;
         s.position = std::numeric_limits<double>::infinity();
         s.bpm = 92.125;
         s.dsp_load = nan;
         auto& live = *s.live;
         // State 1 is the count-in, the one state here that also writes the "countIn" number.
         live.state = 1;
         live.count_in = 2;
         live.input_open = true;
         telemetry_test::set_cell(live.input_peak_l, 0.5f);
         live.monitoring = true;
         telemetry_test::set_cell(live.monitor_peak, 0.125f);
         // Following a clock brings in the "sync" object. The tempo is not set in this case, so
         // its bpm is null rather than a number.
         s.clock->follow = true;
         s.clock->running = true;
         telemetry_test::set_cell(s.meters.gain_reduction[0], 2.96f);
         // Just enough to show: 0.05 rounds up to 0.1, where the 0.04 of the first case vanished.
         // 2.96 becomes 3.0 in the same way.
         telemetry_test::set_cell(s.meters.gain_reduction[1], 0.05f);
       },
       R"({"t":"frame","playing":true,"tick":0.0,"sec":0.0,"bpm":92.125,"mode":"song","patternId":null,)"
       R"("clockMs":16.0,"meters":{},"channels":{},"cpu":0.0,"xruns":0,"appliedVersion":0,"midiIn":0,)"
       R"("rec":"countIn","countIn":2,"inputPeak":[0.5,0.0],"monitorPeak":0.125,)"
       R"("sync":{"bpm":null,"running":true,"locked":false},"gr":{"a/comp":0.1,"b/eq":3.0}})"},
      {"recording, pattern without a name, sync tempo rounded",
       [&](telemetry_test::Rig& r) {
         auto& s = *r.shared;
         s.pattern = 4;
         s.live->state = 2;
         // Left over from a count-in: while recording it must not appear in the frame.
         s.live->count_in = 3;
         s.clock->follow = true;
         s.clock->locked = true;
         // The sync tempo is rounded and goes out as 120.0, unlike the transport's own bpm, which
         // kept all of 92.125 above.
         s.clock->tempo = 120.004999;
       },
       R"({"t":"frame","playing":false,"tick":0.0,"sec":0.0,"bpm":140.0,"mode":"pattern","patternId":null,)"
       R"("clockMs":16.0,"meters":{},"channels":{},"cpu":0.0,"xruns":0,"appliedVersion":0,"midiIn":0,)"
       R"("rec":"recording","sync":{"bpm":120.0,"running":false,"locked":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry_test::Rig rig;
    c.setup(rig);
    // The whole text is compared, so the order of the keys and the form of each number are fixed
    // too.
    EXPECT_EQ(rig.tick(), c.expected);
    // Every cell a frame reads was taken.
    EXPECT_EQ(rig.shared->insert_peaks[0][0].load(), 0u);
    // In the first case this cell held the 0.04 that was too small to write: reading empties a
    // cell even when nothing of it is sent.
    EXPECT_EQ(rig.shared->meters.gain_reduction[0].load(), 0u);
  }
}

// The frame's own number and id writers give the bytes of the shared JSON
// writers: a sweep over the 32-bit floats, 64-bit values of every
// magnitude, and ids that need escapes or are not UTF-8.
TEST(TelemetryFrame, NumbersAndIdsAsTheSharedJsonWritersWriteThem) {
  namespace jc = dsp::json_clean;
  engine::telemetry::Frame f;
  std::vector<float> floats = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1e-4f, 9.999e-5f, 1e15f, 1e16f, 123456789.0f,
                               std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  // The step is odd, so the low bits change as well as the exponent; about 524,000 values result,
  // NaNs among them. The counter has 64 bits because a 32-bit one would wrap before reaching the
  // end.
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 8191) {
    floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  }
  f.spectrum = floats;
  std::string out;
  engine::telemetry::write_frame(f, out);
  std::string want = "\"spectrum\":[";
  for (std::size_t i = 0; i < floats.size(); ++i) {
    if (i) want += ',';
    jc::append_f32(want, floats[i]);
  }
  want += "],";
  EXPECT_NE(out.find(want), std::string::npos);

  // Without this, each of the thousands of frames below would write the half million numbers
  // again.
  f.spectrum.reset();
  std::mt19937_64 rng(7);
  std::vector<double> doubles = {0.0, -0.0, 1.0, 140.0, 0.1, 1e-4, 1e-5, 1e15, 1e16, 1e300, 5e-324, -2.5e-7,
                                 std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 5000; ++i) {
    // Random bits, not random values, spread the exponents over the whole range, and can give NaN
    // too.
    double d = std::bit_cast<double>(rng());
    doubles.push_back(d);
  }
  for (const double d : doubles) {
    f.tick = d;
    engine::telemetry::write_frame(f, out);
    std::string w = "\"tick\":";
    jc::append_f64(w, d);
    // The key that follows closes the number: without it, an expected 1.0 would also be found in
    // 1.05.
    w += ",\"sec\"";
    ASSERT_NE(out.find(w), std::string::npos) << w;
  }

  // Some ids have their special character just before or after the eighth place, or after the
  // sixteenth; "bad\xff" has a stray byte and "\xe2\x82" is a sequence cut short.
  const std::vector<std::string> ids = {"", "plain-id", "q\"uote", "back\\slash", "tab\there", "\x01", "caf\xc3\xa9",
                                        "bad\xff", "\xe2\x82",
                                        "insert-12/fx-3", "longer id \"quoted\" inside", "0123456\x1f",
                                        "01234567\x7f", "abcdefg\xc3\xa9xyz", "abcdefgh\\ij", "abcdefghijklmnop\n"};
  f.channels.clear();
  for (const auto& id : ids) f.channels.emplace_back(id, 0.5f);
  engine::telemetry::write_frame(f, out);
  std::string w = "\"channels\":{";
  // The ids are expected in the order they were added: write_frame does not sort them.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) w += ',';
    jc::append_string(w, ids[i]);
    w += ":0.5";
  }
  w += '}';
  EXPECT_NE(out.find(w), std::string::npos) << out;
}

TEST(TelemetryFrame, SpectrumOnEverySecondTickAndScopesAfterAWatch) {
  telemetry_test::Rig rig;
  rig.names->names.effects = {{3, "ins/comp"}};
  auto has = [](const std::string& text, const char* key) { return text.find(key) != std::string::npos; };
  const std::string first = rig.tick();
  EXPECT_FALSE(has(first, "\"spectrum\""));
  EXPECT_FALSE(has(first, "\"scopes\""));
  // The client is known by its address text, which drop_client needs again below. "gone/x" names
  // no effect, so it may be watched but never shows in a frame.
  EXPECT_TRUE(rig.frames->watcher().on_message("127.0.0.1:5000", R"({"t":"watch","slots":["ins/comp","gone/x"]})"));
  const std::string second = rig.tick();
  EXPECT_TRUE(has(second, ",\"spectrum\":[-120.0,")) << second;
  EXPECT_TRUE(has(second, R"("scopes":{"ins/comp":{"lufsM":)")) << second;
  EXPECT_TRUE(has(second, R"(,"scope":[)")) << second;
  EXPECT_FALSE(has(second, "gone/x"));
  // The meters are switched on by the tick that finds a watched slot, and off again by the one
  // after the last client has gone.
  EXPECT_TRUE(rig.shared->meters.enabled.load());
  const std::string third = rig.tick();
  EXPECT_FALSE(has(third, "\"spectrum\""));
  EXPECT_TRUE(has(third, R"("scopes":{"ins/comp":{"lufsM":)"));
  rig.frames->watcher().drop_client("127.0.0.1:5000");
  EXPECT_FALSE(has(rig.tick(), "\"scopes\""));
  EXPECT_FALSE(rig.shared->meters.enabled.load());
}

TEST(TelemetrySpectrum, SilenceAndTheTopBandsAtLowRates) {
  engine::telemetry::Spectrum s;
  for (float v : s.compute(48000.0f)) EXPECT_EQ(v, -120.0f);
  // A full-scale sine at the Nyquist frequency of 8 kHz lands in the last
  // bin, which every band above 4 kHz reads; non-finite samples count as 0.
  for (int i = 0; i < 2048; ++i) s.write(i % 2 ? 1.0f : -1.0f);
  // One sample more than the 2048 before it; counted as infinite it would spoil every band.
  s.write(std::numeric_limits<float>::infinity());
  const auto bands = s.compute(8000.0f);
  int above = 0;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // The band's lower edge: 64 bands from 20 Hz to 20 kHz in equal ratios. Band 50 is the first
    // above 4000 Hz, at about 4.4 kHz, which leaves 14 bands to compare.
    const float f_lo = 20.0f * std::pow(1000.0f, static_cast<float>(i) / 64.0f);
    if (f_lo <= 4000.0f) continue;
    ++above;
    EXPECT_EQ(bands[i], bands.back()) << i;
  }
  // Makes sure the loop did not skip every band and so pass without comparing anything.
  EXPECT_GT(above, 10);
  EXPECT_GT(bands.back(), 0.0f);  // 1024 × 2 / 512 at the Nyquist bin: +6 dB
  EXPECT_LE(bands.back(), 6.0f);
}

TEST(TelemetrySpectrum, MatchesTheNumpyReference) {
  testsupport::TempDir dir;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float rate : {48000.0f, 44100.0f, 8000.0f}) {
    SCOPED_TRACE(rate);
    engine::telemetry::Spectrum s;
    // More than the 2048 samples the reference is given, so the first 952 must have no effect on
    // the result.
    std::vector<float> all(3000);
    for (float& v : all) v = u(rng) * u(rng);
    for (float v : all) s.write(v);
    const std::string path = dir.file("samples.f32");
    {
      // The inner block closes the file, and so writes it out, before the script reads it.
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(all.data() + all.size() - 2048), 2048 * sizeof(float));
    }
    const std::string out = dsptest::sh_out("/usr/bin/python3 " + dsptest::q(ZELVO_FIXTURES_DIR "/../engine/io/telemetry_spectrum_ref.py") +
                                            " " + dsptest::q(path) + " " + std::to_string(rate));
    std::istringstream in(out);
    std::vector<double> expected;
    // Reading stops at the first word that is not a number, so a script that failed shows up in
    // the count of 64, with its output printed.
    for (double v; in >> v;) expected.push_back(v);
    ASSERT_EQ(expected.size(), 64u) << out;
    const auto got = s.compute(rate);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(got[i], expected[i], 0.01) << "band " << i;
  }
}

// Two clients over the real engine: one client's watches of slots that do
// not exist take no place from another's watch of one that does (before,
// four missing slots watched by one client left the other's "M/u" out of
// every frame; with the first client watching nothing, it was in all).
TEST(TelemetryWatch, EachClientsExistingSlotsAreServedWhateverAnotherWatches) {
  using nlohmann::json;
  using namespace std::chrono_literals;
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // No answer in time becomes a null value, so the check on "ok" fails with a message.
  const json hello = p.request({{"id", 1}, {"cmd", "hello"}, {"protocol", 1}}, 10000ms).value_or(json());
  ASSERT_EQ(hello["ok"], true) << hello.dump();
  // Insert "M" with slot "u" makes the one key that exists, "M/u".
  const json project = json::parse(R"({"mixer": {"masterId": "M", "inserts": {"M": {"isMaster": true,
      "slots": {"u": {"type": "zelvo.limiter", "params": {}}}, "slotOrder": ["u"]}}}})");
  ASSERT_EQ(p.request({{"id", 2}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}}, 10000ms)
                .value_or(json())["ok"],
            true);
  const auto port = static_cast<std::uint16_t>(hello["data"]["telemetry"]["port"].get<unsigned>());
  const std::string token = hello["data"]["telemetry"]["token"];
  testsupport::TelemetrySocket one(port, token, 200ms), two(port, token, 200ms);
  ASSERT_TRUE(one.ok() && two.ok());
  // Keys that sort before "M/u", and name no slot.
  ASSERT_TRUE(one.send_text(R"({"t":"watch","slots":["A/1","A/2","A/3","A/4"]})"));
  ASSERT_TRUE(two.send_text(R"({"t":"watch","slots":["M/u"]})"));
  auto scoped = [](const std::string& text) {
    // Parsing without exceptions gives a discarded value for bad text; that is no object, so it
    // counts as a frame without the scope.
    const json frame = json::parse(text, nullptr, false);
    return frame.is_object() && frame.contains("scopes") && frame["scopes"].contains("M/u");
  };
  // The watch takes effect within a few frames; from then on every frame has it.
  bool seen = false;
  for (testsupport::Deadline until(5s); !seen && !until.passed();) {
    auto text = two.read_text();
    seen = text && scoped(*text);
  }
  ASSERT_TRUE(seen) << "no frame held the scope of M/u";
  int with = 0, frames = 0;
  for (testsupport::Deadline until(10s); frames < 25 && !until.passed();) {
    auto text = two.read_text();
    // A read that brought nothing is not a frame, and must not count against the scope.
    if (!text) continue;
    ++frames;
    with += scoped(*text) ? 1 : 0;
  }
  // Checked first, since no frames at all would make the next comparison pass as 0 == 0.
  EXPECT_EQ(frames, 25);
  EXPECT_EQ(with, frames);
}
