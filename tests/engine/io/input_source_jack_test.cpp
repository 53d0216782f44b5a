// The engine recording from another JACK client's ports while that client
// ends and a client of the same name comes back: the input is lost and
// found again as across a server loss, and the take goes on in one file.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace input_source_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

json ask(Proc& p, json req) {
  auto r = p.request(req, 15000ms);
  if (r) return *r;
  ADD_FAILURE() << "no reply to " << req.dump() << "; the engine wrote:\n" << p.stderr_text();
  return json::object();
}

// Plays an armed take and waits until it records.
bool play_until_recording(Proc& p, int& id) {
  if (ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"] != true) return false;
  return testsupport::eventually(
      [&] { return ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s, 20ms);
}

// The next "inputStatus" event whose "open" is `open`.
std::optional<json> input_status(Proc& p, bool open, std::chrono::milliseconds limit) {
  const testsupport::Deadline until(limit);
  while (!until.passed()) {
    auto e = p.read_event("inputStatus", until.left());
    if (!e) return std::nullopt;
    if ((*e)["status"]["open"] == open) return e;
  }
  return std::nullopt;
}

// The peak of the last half second of a file, as sox reads it; -1 when it
// cannot.
double tail_peak(const std::string& path) {
  const std::string label = "Maximum amplitude:";
  const std::string report = dsptest::sh_out("(sox " + dsptest::q(path) + " -n trim -0.5 stat 2>&1)");
  const auto at = report.find(label);
  return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + label.size());
}

using dsptest::take_left;

// Where a ramp sample stands against its place in the take, in frames mod
// 65536.
std::uint32_t ramp_offset(const std::vector<float>& take, std::size_t k) {
  return (testsupport::ramp_frame(take[k]) - static_cast<std::uint32_t>(k)) & 0xFFFF;
}

// The offset most of a take's sounding samples share.
std::uint32_t most_common_offset(const std::vector<float>& take) {
  std::vector<std::size_t> counts(0x10000, 0);
  for (std::size_t k = 0; k < take.size(); ++k)
    if (take[k] != 0.0f) ++counts[ramp_offset(take, k)];
  return static_cast<std::uint32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

// The frames from offset `a` to offset `b`, read as signed.
int offset_from(std::uint32_t a, std::uint32_t b) {
  const auto d = static_cast<int>((b - a) & 0xFFFF);
  return d >= 0x8000 ? d - 0x10000 : d;
}

// A run of silence in a take: [from, to).
struct Silence {
  std::size_t from = 0, to = 0;
  std::size_t length() const { return to - from; }
};

// The `n` longest runs of silence, in take order.
std::vector<Silence> longest_silences(const std::vector<float>& take, std::size_t n) {
  std::vector<Silence> runs;
  for (std::size_t k = 0; k < take.size();) {
    if (take[k] != 0.0f) {
      ++k;
      continue;
    }
    Silence r{k, k};
    while (r.to < take.size() && take[r.to] == 0.0f) ++r.to;
    runs.push_back(r);
    k = r.to;
  }
  std::sort(runs.begin(), runs.end(), [](const Silence& a, const Silence& b) { return a.length() > b.length(); });
  runs.resize(std::min(runs.size(), n));
  std::sort(runs.begin(), runs.end(), [](const Silence& a, const Silence& b) { return a.from < b.from; });
  return runs;
}

}  // namespace input_source_jack_test

TEST(InputSourceJack, ATakeGoesOnWhenItsSourceClientLeavesAndComesBack) {
  using namespace input_source_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.period = 1024});  // a long cycle, for fewer xruns on a busy machine
  ASSERT_TRUE(server.running());
  const testsupport::JackSineOptions sine_options{
      .server = server.name(), .name = "zelvo-source-sine", .frequency = 440.0, .amplitude = 0.5f};
  auto sine = testsupport::JackSine::start(sine_options);
  ASSERT_TRUE(sine);
  testsupport::TempDir dir;
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-source-sine"}});
  const json armed =
      ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
  ASSERT_EQ(armed["data"]["input"]["open"], true) << armed << p.stderr_text();
  ASSERT_EQ(armed["data"]["input"]["deviceId"], "jack:zelvo-source-sine") << armed;

  int id = 10;
  ASSERT_TRUE(play_until_recording(p, id)) << p.stderr_text();
  const auto recording = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);

  // The source ends: the application hears that the input is lost.
  const auto gone = std::chrono::steady_clock::now();
  sine.reset();
  auto lost = input_status(p, false, testsupport::scaled(10000ms));
  ASSERT_TRUE(lost) << p.stderr_text();
  EXPECT_TRUE((*lost)["status"].value("message", "").starts_with("Audio input lost: ")) << *lost;
  EXPECT_TRUE(p.wait_stderr("[warn] Audio input lost: ")) << p.stderr_text();
  std::this_thread::sleep_for(1000ms);

  // A client of the same name comes back, and the input with it.
  const auto returned = std::chrono::steady_clock::now();
  sine = testsupport::JackSine::start(sine_options);
  ASSERT_TRUE(sine);
  auto back = input_status(p, true, testsupport::scaled(20000ms));
  ASSERT_TRUE(back) << p.stderr_text();
  const auto reopened = std::chrono::steady_clock::now();
  EXPECT_EQ((*back)["status"]["deviceId"], "jack:zelvo-source-sine") << *back;
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();

  std::optional<json> last = p.read_final_recorded();
  ASSERT_TRUE(last) << p.stderr_text();
  ASSERT_TRUE((*last)["audio"].is_object()) << *last;
  const json& audio = (*last)["audio"];
  const std::string path = audio["path"];
  // One take, one file, as long as the take ran.
  const double sec = audio["frames"].get<double>() / audio["sampleRate"].get<double>();
  EXPECT_GT(sec, played - 1.0) << *last;
  EXPECT_LT(sec, played + 1.0) << *last;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string(), path);
    ++files;
  }
  EXPECT_EQ(files, 1);
  // The silence stands for the time the source was away, no less than its
  // absence and no more than until the input was back.
  EXPECT_GE(audio["gaps"], 1) << *last;
  ASSERT_TRUE(audio.contains("inputLostSec")) << *last;
  const double lost_sec = audio["inputLostSec"].get<double>();
  EXPECT_GT(lost_sec, std::chrono::duration<double>(returned - gone).count() - 0.5) << *last;
  const double margin = std::chrono::duration<double>(testsupport::scaled(500ms)).count();
  EXPECT_LT(lost_sec, std::chrono::duration<double>(reopened - gone).count() + margin) << *last;
  EXPECT_TRUE(p.wait_stderr("[warn] The audio input was lost for ", 5000ms)) << p.stderr_text();
  EXPECT_EQ(p.stderr_text().find("input closed before the take ended"), std::string::npos) << p.stderr_text();
  // After the return the take holds the source's sine again.
  EXPECT_NEAR(tail_peak(path), 0.5, 0.01) << path;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
}

// A source whose ramp follows the server's frame clock leaves and comes back
// under its name several times in one take, at a short and a long cycle.
// Every sample stays at its frame (a block an xrun left one cycle late
// aside), the silence of each absence is the frames the server served
// meanwhile, and the take is as long as the play by the server's clock.
TEST(InputSourceJack, EverySampleStaysAtItsFrameThroughRepeatedReturnsOfItsSource) {
  using namespace input_source_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  struct Case {
    unsigned period;
    int absences;
  };
  for (const Case c : {Case{128, 4}, Case{1024, 3}}) {
    SCOPED_TRACE(testing::Message() << c.period << " frames");
    JackServer server({.period = c.period});
    ASSERT_TRUE(server.running());
    // A client that only reads the server's clock, present throughout.
    auto clock = testsupport::JackSine::start({.server = server.name(), .name = "zelvo-source-clock", .channels = 1});
    ASSERT_TRUE(clock);
    const testsupport::JackSineOptions ramp_options{.server = server.name(), .name = "zelvo-source-ramp", .ramp = true};
    auto ramp = testsupport::JackSine::start(ramp_options);
    ASSERT_TRUE(ramp);
    testsupport::TempDir dir;
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
        << p.stderr_text();
    ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-source-ramp"}});
    const json armed =
        ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
    ASSERT_EQ(armed["data"]["input"]["open"], true) << armed << p.stderr_text();

    // The take runs from a frame between the play's request and the first
    // "recording" seen, to one between the stop's request and the first
    // state after it.
    int id = 10;
    auto state = [&] { return ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"]; };
    const std::uint64_t xruns = clock->xruns();
    std::uint64_t skips = 0;  // cycles the ramp did not run: its ports held the cycle before
    std::uint64_t repeats = 0;  // cycles the ramp read a clock already read
    const std::uint32_t play_sent = clock->clock();
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually([&] { return state() == "recording"; }, 5s, 1ms));
    const std::uint32_t play_seen = clock->clock();
    std::this_thread::sleep_for(400ms);

    // The frames each absence may span: from the source's leaving to its
    // return at the least, to the input's reopening at the most.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (int a = 0; a < c.absences; ++a) {
      const std::uint32_t leaving = clock->clock();
      skips += ramp->skips();
      repeats += ramp->repeats();
      ramp.reset();
      const std::uint32_t left = clock->clock();
      auto lost = input_status(p, false, testsupport::scaled(20000ms));
      ASSERT_TRUE(lost) << p.stderr_text();
      EXPECT_TRUE((*lost)["status"].value("message", "").starts_with("Audio input lost: ")) << *lost;
      std::this_thread::sleep_for(300ms);
      const std::uint32_t returning = clock->clock();
      ramp = testsupport::JackSine::start(ramp_options);
      ASSERT_TRUE(ramp);
      ASSERT_TRUE(input_status(p, true, testsupport::scaled(20000ms))) << p.stderr_text();
      const std::uint32_t reopened = clock->clock();
      spans.emplace_back(returning - left, reopened - leaving);
      std::this_thread::sleep_for(400ms);
    }
    const std::uint32_t stop_sent = clock->clock();
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually([&] { return state() != "recording"; }, 5s, 1ms));
    const std::uint32_t stop_seen = clock->clock();

    std::optional<json> last = p.read_final_recorded();
    ASSERT_TRUE(last) << p.stderr_text();
    ASSERT_TRUE((*last)["audio"].is_object()) << *last;
    const auto take = take_left((*last)["audio"]["path"]);
    ASSERT_FALSE(take.empty());
    skips += ramp->skips();
    repeats += ramp->repeats();
    // Only a take through which the server and the ramp ran on time is
    // evidence to the sample; through xruns, the stretches after each
    // return are still where they belong.
    const std::uint64_t upsets = clock->xruns() - xruns + skips;

    // Each sample at its frame: one offset for all. The take's own is the
    // one most of its samples share; the first block alone may be a cycle
    // late, and would put every later sample a cycle early.
    const std::uint32_t offset = most_common_offset(take);
    std::size_t first = 0;
    while (first < take.size() && take[first] == 0.0f) ++first;
    ASSERT_LT(first, take.size());
    // Where the server skipped cycles at an xrun, the song stood still and
    // the take leaves out the silence for them (its audio stays with the
    // song): from there on the ramp stands whole cycles ahead, a stretch of
    // its own. What the ramp delivered is all there.
    std::size_t misplaced = 0, late = 0;
    int stretch = offset_from(offset, ramp_offset(take, first));
    std::int64_t left_out = 0;
    std::vector<int> stretch_at(take.size(), stretch);  // the stretch each frame stands in
    for (std::size_t k = first; k < take.size(); ++k) {
      stretch_at[k] = stretch;
      if (take[k] == 0.0f) continue;
      const int o = offset_from(offset, ramp_offset(take, k)) - stretch;
      if (o == -static_cast<int>(c.period)) {
        ++late;
      } else if (o > 0 && o % static_cast<int>(c.period) == 0 && upsets > 0 &&
                 (take[k - 1] == 0.0f || offset_from(offset, ramp_offset(take, k - 1)) == stretch)) {
        stretch += o;
        left_out += o;
      } else if (o != 0) {
        ++misplaced;
      }
    }
    // Where the take's first sample and each stretch after an absence stand
    // against their frames: a return against the samples before it.
    const auto silences = longest_silences(take, static_cast<std::size_t>(c.absences));
    std::vector<int> returns;
    std::string stands;
    for (const Silence& r : silences) {
      if (r.to >= take.size()) continue;
      returns.push_back(offset_from(offset, ramp_offset(take, r.to)) - stretch_at[r.from]);
      stands += " " + std::to_string(returns.back());
    }
    const std::string figures = (testing::Message() << c.period << " frames: " << take.size() << " taken, "
                                                    << misplaced << " off their frame, " << late << " a cycle late, " << left_out
                                                    << " left out where the song stood still, "
                                                    << upsets << " xruns and skips (" << repeats
                                                    << " a cycle ahead); the first sample "
                                                    << offset_from(offset, ramp_offset(take, first))
                                                    << ", after each return:" << stands)
                                    .GetString();
    SCOPED_TRACE(figures);
    testing::Test::RecordProperty("figures" + std::to_string(c.period), figures);
    // A block an xrun left one cycle late is accepted. Where the server or
    // the ramp ran late, the ramp's first cycle after a return may have read
    // the clock of the next one, or of a later one when the server skipped
    // several: a return is then evidence to whole cycles only (up to four).
    const int cycle = static_cast<int>(c.period);
    for (const int o : returns)
      EXPECT_TRUE(o == 0 || o == -cycle || (upsets > 0 && o % cycle == 0 && std::abs(o) <= 4 * cycle))
          << "a return stands " << o << " frames off";
    EXPECT_LE(misplaced, upsets * c.period);
    EXPECT_LE(static_cast<std::uint64_t>(left_out), upsets * c.period) << "frames left out of the take";
    // Silence once per absence, as long as the frames served meanwhile:
    // with each sample at its frame it is that to the frame, up to whole
    // turns of the ramp (1.4 s), which the clock's bounds rule out.
    const std::uint32_t slack = 4800;
    ASSERT_EQ(silences.size(), spans.size());
    for (std::size_t a = 0; a < spans.size(); ++a) {
      EXPECT_GE(silences[a].length() + slack, spans[a].first) << "absence " << a;
      EXPECT_LE(silences[a].length(), spans[a].second + slack) << "absence " << a;
    }
    // As long as the play, within one cycle. A server that ran late serves
    // the frames of that time only when it catches up: the clock's reading
    // is evidence only where it ran on time throughout.
    if (upsets == 0) {
      EXPECT_GE(take.size() + c.period, static_cast<std::uint32_t>(stop_sent - play_seen));
      EXPECT_LE(take.size(), static_cast<std::uint32_t>(stop_seen - play_sent) + c.period);
    }
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
  }
}

// Another input picked while the take's source is away leaves the take on
// its source: the take's file covers the whole take, with silence for the
// time the source was away (or gone to the end), and the new choice opens
// once the take has ended.
TEST(InputSourceJack, AnotherInputPickedWhileTheTakesSourceIsAwayWaitsForTheTakesEnd) {
  using namespace input_source_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  struct Case {
    bool returns;  // the take's source comes back before the stop
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.returns ? "the source comes back" : "the source stays away");
    JackServer server({.period = 1024});
    ASSERT_TRUE(server.running());
    const testsupport::JackSineOptions a_options{
        .server = server.name(), .name = "zelvo-source-a", .frequency = 440.0, .amplitude = 0.5f};
    auto a = testsupport::JackSine::start(a_options);
    auto b = testsupport::JackSine::start(
        {.server = server.name(), .name = "zelvo-source-b", .frequency = 440.0, .amplitude = 0.25f});
    ASSERT_TRUE(a && b);
    testsupport::TempDir dir;
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
        << p.stderr_text();
    ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-source-a"}});
    const json armed =
        ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
    ASSERT_EQ(armed["data"]["input"]["deviceId"], "jack:zelvo-source-a") << armed << p.stderr_text();

    int id = 10;
    ASSERT_TRUE(play_until_recording(p, id)) << p.stderr_text();
    const auto recording = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);

    const auto gone = std::chrono::steady_clock::now();
    a.reset();
    ASSERT_TRUE(input_status(p, false, testsupport::scaled(10000ms))) << p.stderr_text();
    // B is picked while A is away: the take stays on A.
    const json picked = ask(p, {{"id", ++id}, {"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-source-b"}});
    EXPECT_EQ(picked["data"]["open"], false) << picked;
    EXPECT_TRUE(p.wait_stderr("[info] The audio input changes once the take being recorded has ended."))
        << p.stderr_text();
    std::this_thread::sleep_for(1000ms);
    // The silence may stand from A's leaving up to its return, or up to the
    // input's reopening at the most.
    std::optional<std::chrono::steady_clock::time_point> returned, reopened;
    if (c.returns) {
      returned = std::chrono::steady_clock::now();
      a = testsupport::JackSine::start(a_options);
      ASSERT_TRUE(a);
      auto back = input_status(p, true, testsupport::scaled(20000ms));
      ASSERT_TRUE(back) << p.stderr_text();
      reopened = std::chrono::steady_clock::now();
      EXPECT_EQ((*back)["status"]["deviceId"], "jack:zelvo-source-a") << *back;
      std::this_thread::sleep_for(1000ms);
    }
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    const auto stopped = std::chrono::steady_clock::now();
    const double played = std::chrono::duration<double>(stopped - recording).count();

    std::optional<json> last = p.read_final_recorded();
    ASSERT_TRUE(last) << p.stderr_text();
    ASSERT_TRUE((*last)["audio"].is_object()) << *last;
    const json& audio = (*last)["audio"];
    // The take's file covers the whole take, the time without A silence.
    const double sec = audio["frames"].get<double>() / audio["sampleRate"].get<double>();
    EXPECT_GT(sec, played - 1.0) << *last;
    EXPECT_LT(sec, played + 1.0) << *last;
    ASSERT_TRUE(audio.contains("inputLostSec")) << *last;
    const double lost_sec = audio["inputLostSec"].get<double>();
    const double least = std::chrono::duration<double>(returned.value_or(stopped) - gone).count();
    const double most = std::chrono::duration<double>(reopened.value_or(stopped) - gone).count();
    const double margin = std::chrono::duration<double>(testsupport::scaled(500ms)).count();
    EXPECT_GT(lost_sec, least - 0.5) << *last << p.stderr_text();
    EXPECT_LT(lost_sec, most + margin) << *last << p.stderr_text();
    testing::Test::RecordProperty(c.returns ? "returns" : "stays_away",
                                  (testing::Message() << sec << " s of a " << played << " s take, "
                                                      << lost_sec << " s lost")
                                      .GetString());
    // Its end is A again when A came back, silence when it did not; B is in
    // no take.
    const double tail = tail_peak(audio["path"]);
    if (c.returns)
      EXPECT_NEAR(tail, 0.5, 0.01) << audio;
    else
      EXPECT_EQ(tail, 0.0) << audio;
    // Once the take has ended, B opens.
    std::optional<json> now_b;
    const testsupport::Deadline until(20000ms);
    while (!until.passed() && (!now_b || (*now_b)["status"]["deviceId"] != "jack:zelvo-source-b"))
      now_b = input_status(p, true, until.left());
    ASSERT_TRUE(now_b) << p.stderr_text();
    EXPECT_EQ((*now_b)["status"]["deviceId"], "jack:zelvo-source-b") << *now_b;
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
  }
}
