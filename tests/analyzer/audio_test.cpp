// Audio loading checks and the mono, decimation and resampling maths.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <nlohmann/json.hpp>

#include "analyzer/audio.h"
#include "analyzer/protocol.h"
#include "dsp/decode.h"
#include "support/file_bytes.h"
#include "support/proc.h"

namespace audio_test {

using analyzer::audio::decimate;
using analyzer::audio::load;
using analyzer::audio::mono;
using analyzer::audio::resample;
using nlohmann::json;
using testsupport::TempDir;

TEST(AudioLoad, MessagesNameThePathAsGiven) {
  TempDir dir;
  EXPECT_EQ(load(" \t ").error(), "No audio file was given");
  EXPECT_EQ(load(dir.file("gone.wav ")).error(), "Cannot open " + dir.file("gone.wav ") + ": the file does not exist");
  std::string empty = dir.file("empty.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + empty + "' trim 0 0 2>/dev/null").c_str()), 0);
  // The decoder already refuses a file without frames, naming it.
  auto none = load(empty);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find(empty), std::string::npos) << none.error();
  std::string slow = dir.file("slow.wav");
  ASSERT_EQ(std::system(("sox -n -r 500 -c 1 '" + slow + "' synth 0.5 sine 100 2>/dev/null").c_str()), 0);
  EXPECT_EQ(load(slow).error(), slow + " has an unsupported sample rate (500 Hz)");
  std::string ok = dir.file("ok.wav");
  ASSERT_EQ(std::system(("sox -n -r 1000 -c 2 '" + ok + "' synth 0.5 sine 100 2>/dev/null").c_str()), 0);
  auto data = load(ok);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->channels.size(), 2u);
  EXPECT_EQ(data->sample_rate, 1000.0f);
}

// The block-by-block reads give load()'s data, mono() and resample() to the
// last bit, and load()'s sentences; a set cancel flag stops them.
TEST(AudioLoad, BlockReadsMatchTheWholeFileReads) {
  TempDir dir;
  const std::string stereo = dir.file("stereo.wav"), single = dir.file("mono.flac"), empty = dir.file("empty.wav");
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 '" + stereo + "' synth 1.3 sine 300 pinknoise 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 '" + single + "' synth 0.7 pinknoise 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + empty + "' trim 0 0 2>/dev/null").c_str()), 0);
  const analyzer::JobCtx ctx;
  for (const std::string& path : {stereo, single}) {
    auto whole = load(path);
    ASSERT_TRUE(whole) << whole.error();
    auto blocks = load(path, ctx);
    ASSERT_TRUE(blocks) << path;
    EXPECT_EQ(blocks->channels, whole->channels) << path;
    EXPECT_EQ(blocks->sample_rate, whole->sample_rate) << path;
    for (std::optional<uint32_t> target : {std::optional<uint32_t>{}, std::optional<uint32_t>{22050}}) {
      auto m = analyzer::audio::load_mono(path, ctx, target);
      ASSERT_TRUE(m) << path;
      const auto want = target ? resample(mono(whole->channels), whole->sample_rate, *target) : mono(whole->channels);
      EXPECT_EQ(m->samples, want) << path;
      EXPECT_EQ(m->sample_rate, whole->sample_rate) << path;
    }
  }
  for (const std::string& path : {empty, dir.file("gone.wav")}) {
    EXPECT_EQ(load(path, ctx).error().message, load(path).error()) << path;
    EXPECT_EQ(analyzer::audio::load_mono(path, ctx, 22050).error().message, load(path).error()) << path;
  }
  analyzer::JobCtx cancelled;
  cancelled.cancel->store(true);
  EXPECT_TRUE(load(stereo, cancelled).error().is_cancelled());
  EXPECT_TRUE(analyzer::audio::load_mono(stereo, cancelled, 22050).error().is_cancelled());
}

// A mono 8-bit WAV at 44100 Hz holding `frames` frames of silence, written
// sparse: only its header takes room on the disk.
void write_long_wav(const std::string& path, uint64_t frames) {
  std::vector<uint8_t> h(44);
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(&h[0], "RIFF", 4);
  put(4, static_cast<uint32_t>(36 + frames), 4);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);  // integer PCM
  put(22, 1, 2);
  put(24, 44100, 4);
  put(28, 44100, 4);
  put(32, 1, 2);
  put(34, 8, 2);
  std::memcpy(&h[36], "data", 4);
  put(40, static_cast<uint32_t>(frames), 4);
  dsptest::write_bytes(path, h);
  std::filesystem::resize_file(path, 44 + frames);  // 8-bit silence is 128, but any value serves
}

// A mono 8-bit FLAC at 8000 Hz of silence whose header does not state its
// length (as when it was written to a pipe), in blocks of 60000 frames.
void write_unsized_flac(const std::string& path, uint64_t blocks) {
  constexpr uint32_t kBlock = 60000;
  auto crc8 = [](const std::vector<uint8_t>& b, size_t from) {
    uint8_t c = 0;
    for (size_t i = from; i < b.size(); ++i) {
      c ^= b[i];
      for (int k = 0; k < 8; ++k) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
  };
  auto crc16 = [](const std::vector<uint8_t>& b, size_t from) {
    uint16_t c = 0;
    for (size_t i = from; i < b.size(); ++i) {
      c ^= static_cast<uint16_t>(b[i] << 8);
      for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
    }
    return c;
  };
  std::vector<uint8_t> f = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};  // the last metadata block: STREAMINFO
  f.insert(f.end(), {kBlock >> 8, kBlock & 0xFF, kBlock >> 8, kBlock & 0xFF, 0, 0, 0, 0, 0, 0});
  // 8000 Hz in 20 bits, 1 channel, 8 bits, 0 total frames (unknown), no MD5.
  f.insert(f.end(), {0x01, 0xF4, 0x00, 0x70, 0, 0, 0, 0});
  f.insert(f.end(), 16, 0);
  for (uint64_t n = 0; n < blocks; ++n) {
    const size_t start = f.size();
    f.insert(f.end(), {0xFF, 0xF8, 0x70, 0x02});  // fixed blocks, 16-bit size at the end, rate from STREAMINFO
    if (n < 0x80) {
      f.push_back(static_cast<uint8_t>(n));
    } else {
      f.push_back(static_cast<uint8_t>(0xC0 | (n >> 6)));
      f.push_back(static_cast<uint8_t>(0x80 | (n & 0x3F)));
    }
    f.insert(f.end(), {(kBlock - 1) >> 8, (kBlock - 1) & 0xFF});
    f.push_back(crc8(f, start));
    f.insert(f.end(), {0x00, 0x00});  // a constant subframe of 0
    const uint16_t c = crc16(f, start);
    f.insert(f.end(), {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF)});
  }
  dsptest::write_bytes(path, f);
}

// Runs stream() over a file keeping nothing; the log lines it gave.
std::vector<std::pair<std::string, std::string>> stream_logs(const std::string& path, analyzer::audio::Overlong o,
                                                             analyzer::JobResult<size_t>& result) {
  auto logs = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  analyzer::JobCtx ctx;
  ctx.emit = std::make_shared<const std::function<void(const analyzer::protocol::Event&)>>(
      [logs](const analyzer::protocol::Event& e) {
        if (e.kind == analyzer::protocol::Event::Kind::Log) logs->emplace_back(e.level, e.message);
      });
  result = analyzer::audio::stream(
      path, ctx, [](const analyzer::audio::StreamInfo&) {}, [](std::span<const float>, std::span<const float>) {}, o);
  return *logs;
}

// A file past the frame limit is read up to it and says so in a "warn" log
// line naming the file, the limit and the minutes read; one that only
// reaches the limit says nothing. Where the header does not tell the length,
// a read that must not cut refuses once it finds the file goes on (before,
// every such file was cut without a word).
TEST(AudioLoad, AFilePastTheFrameLimitIsToldOrRefused) {
  TempDir dir;
  const uint64_t limit = dsp::decode::kMaxFrames;
  const std::string longer = dir.file("long.wav"), exact = dir.file("exact.wav"), unsized = dir.file("unsized.flac");
  write_long_wav(longer, limit + 44100);
  write_long_wav(exact, limit);
  write_unsized_flac(unsized, limit / 60000 + 2);
  using analyzer::audio::Overlong;
  analyzer::JobResult<size_t> got = size_t{0};
  auto logs = stream_logs(longer, Overlong::Warn, got);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, limit);
  using Logs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(logs, (Logs{{"warn", longer + " is longer than the 86400000 frames read from one file: only its first "
                                          "32.7 minutes were read"}}));
  logs = stream_logs(exact, Overlong::Warn, got);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, limit);
  EXPECT_EQ(logs, Logs{});

  logs = stream_logs(unsized, Overlong::Warn, got);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, limit);
  EXPECT_EQ(logs, (Logs{{"warn", unsized + " is longer than the 86400000 frames read from one file: only its first "
                                           "180.0 minutes were read"}}));
  logs = stream_logs(unsized, Overlong::Refuse, got);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Cannot extract " + unsized + ": it is longer than the 86400000 frames (180.0 minutes at 8000 Hz) read from one file");
  EXPECT_EQ(logs, Logs{});
}

// The warning for a file cut short of the length its header gives.
std::string cut_short(const std::string& path, uint64_t declared, uint64_t read, double rate) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%s is cut short: its header gives %llu frames (%.2f s) but only %llu frames (%.2f s) could be read",
                path.c_str(), static_cast<unsigned long long>(declared), static_cast<double>(declared) / rate,
                static_cast<unsigned long long>(read), static_cast<double>(read) / rate);
  return text;
}

// A WAV, FLAC or MP3 cut short of the length its header gives (an
// interrupted recording) is read as far as it goes with a "warn" line naming
// it and both lengths (before, it was read as the shorter file without a
// word); a whole file says nothing, and so does a WAV whose data chunk is
// sized 0xFFFFFFFF, a streaming writer's "unknown".
TEST(AudioLoad, AFileCutShortOfItsHeaderIsTold) {
  TempDir dir;
  const std::string wav = dir.file("take.wav");
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth 2 sine 440 gain -3 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("sox '" + wav + "' '" + dir.file("take.flac") + "' 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("lame --quiet -b 128 '" + wav + "' '" + dir.file("take.mp3") + "'").c_str()), 0);
  for (const char* ext : {"wav", "flac", "mp3"}) {
    const std::string cut = dir.file(std::string("cut.") + ext);
    std::filesystem::copy_file(dir.file(std::string("take.") + ext), cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 4);
  }
  auto big = dsptest::read_bytes(wav);
  ASSERT_EQ(std::string(big.begin() + 36, big.begin() + 40), "data");
  for (int i = 40; i < 44; ++i) big[i] = 0xFF;
  dsptest::write_bytes(dir.file("big.wav"), big);

  using Logs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    uint64_t declared;  // 0: the whole file is there
    bool cut;
  };
  const Case cases[] = {
      {"take.wav", 0, false},      {"take.flac", 0, false},      {"take.mp3", 0, false},
      {"cut.wav", 96000, true},    {"cut.flac", 96000, true},    {"cut.mp3", 96000, true},
      {"big.wav", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    analyzer::JobResult<size_t> got = size_t{0};
    auto logs = stream_logs(path, analyzer::audio::Overlong::Warn, got);
    ASSERT_TRUE(got) << got.error().message;
    if (c.cut) {
      EXPECT_LT(*got, 96000u);
    } else {
      EXPECT_EQ(*got, 96000u);
    }
    EXPECT_EQ(logs, (c.declared ? Logs{{"warn", cut_short(path, c.declared, *got, 48000)}} : Logs{}));
  }

  // Through the program: the warning comes with the analysis, and a text
  // file named ".mp3" is said not to be audio.
  const std::string notes = dir.file("notes.mp3");
  std::ofstream(notes) << "not audio at all\n";
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  auto run = p.job({{"cmd", "analyze"}, {"id", 1}, {"args", {{"path", dir.file("cut.wav")}, {"sections", false}}}},
                   testsupport::Ms(60000));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->answer().value("ok", false), true) << run->answer().dump();
  std::vector<json> warnings;
  for (const auto& e : run->events) {
    if (e.value("event", "") == "log") warnings.push_back(e);
  }
  EXPECT_EQ(warnings, (std::vector<json>{{{"event", "log"},
                                          {"level", "warn"},
                                          {"message", cut_short(dir.file("cut.wav"), 96000,
                                                                dsp::decode::decode_file(dir.file("cut.wav"))->frames(),
                                                                48000)}}}));
  run = p.job({{"cmd", "analyze"}, {"id", 2}, {"args", {{"path", notes}}}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->answer(), (json{{"id", 2}, {"ok", false},
                                 {"message", "Unsupported or corrupt audio file " + notes + ": it cannot be decoded as audio"}}));
}

// Through the program: a WAV whose header gives no length is analysed whole;
// the one a recorder never finished says so in a "warn" line (before, it
// was refused as holding no audio), the streaming writer's form says
// nothing (before, it was warned as cut short of 48695.77 s). A VBR MP3
// without a frame count is analysed to its end (before, 1.7 s of 10 s,
// without a word).
TEST(AudioLoad, AFileWhoseHeaderGivesNoLengthIsReadToItsEnd) {
  TempDir dir;
  const std::string wav = dir.file("take.wav"), streamed = dir.file("streamed.wav"), unfinished = dir.file("unfinished.wav");
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 -b 16 '" + wav + "' synth 3 sine 440 gain -3 2>/dev/null").c_str()), 0);
  for (const auto& [path, size] : {std::pair{streamed, 0xFFFFFFFFu}, std::pair{unfinished, 0u}}) {
    auto b = dsptest::read_bytes(wav);
    ASSERT_TRUE(dsptest::set_wav_sizes(b, size));
    dsptest::write_bytes(path, b);
  }
  const std::string mp3 = dir.file("bare.mp3");
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 -b 16 '" + dir.file("noise.wav") + "' synth 1 whitenoise gain -1 && "
                         "sox -n -r 44100 -c 1 -b 16 '" + dir.file("tone.wav") + "' synth 9 sine 440 gain -30 && "
                         "sox '" + dir.file("noise.wav") + "' '" + dir.file("tone.wav") + "' -t wav - | "
                         "lame --quiet -V 0 -t - '" + mp3 + "'").c_str()), 0);
  struct Case {
    std::string path;
    double low, high;  // "durationSec"
    std::vector<json> logs;
  } cases[] = {
      {streamed, 3.0, 3.0, {}},
      {unfinished, 3.0, 3.0,
       {{{"event", "log"}, {"level", "warn"},
         {"message", unfinished + " has a header that gives no length: the file was read to its end (132300 frames, 3.00 s)"}}}},
      {mp3, 10.0, 10.0 + 3 * 1152 / 44100.0, {}},
  };
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto run = p.job({{"cmd", "analyze"}, {"id", ++id}, {"args", {{"path", c.path}, {"sections", false}}}},
                     testsupport::Ms(60000));
    ASSERT_TRUE(run);
    ASSERT_EQ(run->answer().value("ok", false), true) << run->answer().dump();
    const double duration = run->answer()["data"]["durationSec"].get<double>();
    EXPECT_GE(duration, c.low);
    EXPECT_LE(duration, c.high);
    std::vector<json> logs;
    for (const auto& e : run->events) {
      if (e.value("event", "") == "log") logs.push_back(e);
    }
    EXPECT_EQ(logs, c.logs);
  }
}

// Through the program: "extract" refuses a file past the frame limit
// before reading it, and writes nothing (before, it wrote a copy cut at
// 32:39 and answered ok); the jobs that analyse a cut file tell so.
TEST(AudioLoad, ExtractRefusesAFilePastTheFrameLimit) {
  TempDir dir;
  const std::string longer = dir.file("long.wav"), out = dir.file("copy.wav");
  write_long_wav(longer, dsp::decode::kMaxFrames + 1);
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  auto run = p.job({{"cmd", "extract"}, {"id", 1}, {"args", {{"path", longer}, {"out", out}}}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->answer(), (json{{"id", 1}, {"ok", false},
                                 {"message", "Cannot extract " + longer +
                                                 ": it is longer than the 86400000 frames (32.7 minutes at 44100 Hz) "
                                                 "read from one file"}}));
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"long.wav"});
}

// Channels past the second are not read; every job says so, and analyze
// reports the file's own count (before, a 4-channel file with music only
// in channels 3 and 4 was analysed as silence, reported as 2 channels, and
// "extract" wrote silence without a word).
TEST(AudioLoad, ChannelsPastTheSecondAreTold) {
  TempDir dir;
  const std::string quad = dir.file("quad.wav");
  ASSERT_EQ(std::system(("sox -n -r 22050 -c 4 -b 16 '" + quad +
                         "' synth 1 sine 0 sine 0 sine 440 sine 660 2>/dev/null").c_str()),
            0);
  const json warning = {{"event", "log"}, {"level", "warn"},
                        {"message", quad + " has 4 channels: only the first two were read"}};
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  const std::pair<const char*, json> jobs[] = {
      {"extract", {{"path", quad}, {"out", dir.file("copy.wav")}}},
      {"analyze", {{"path", quad}, {"sections", false}}},
      {"fingerprint", {{"path", quad}}},
      {"syllables", {{"path", quad}}},
  };
  uint64_t id = 0;
  for (const auto& [cmd, args] : jobs) {
    auto run = p.job({{"cmd", cmd}, {"id", ++id}, {"args", args}}, testsupport::Ms(60000));
    ASSERT_TRUE(run) << cmd;
    ASSERT_EQ(run->answer().value("ok", false), true) << run->answer().dump();
    std::vector<json> logs;
    for (const auto& e : run->events) {
      if (e.value("event", "") == "log") logs.push_back(e);
    }
    EXPECT_EQ(logs, std::vector<json>{warning}) << cmd;
    if (std::string(cmd) == "analyze") {
      EXPECT_EQ(run->answer()["data"]["channels"], 4) << cmd;
    }
    if (std::string(cmd) == "extract") {
      EXPECT_EQ(run->answer()["data"]["channels"], 2) << cmd;
    }
  }
}

// WAV headers that declare a rate no file is recorded at, from 0 Hz to
// 2^32 - 1 Hz: every job that reads audio answers with the sentence naming
// that rate, at once and without growing (before, the resampler's table grew
// with the rate ratio to gigabytes, and the rates the decoder library cannot
// hold were answered with its "SF_INFO struct incomplete").
TEST(AudioLoad, AnOutOfRangeDeclaredRateIsRefusedByEveryJob) {
  TempDir dir;
  const std::string ok = dir.file("ok.wav");
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + ok + "' synth 30 sine 440 2>/dev/null").c_str()), 0);
  const auto bytes = dsptest::read_bytes(ok);
  ASSERT_EQ(dsptest::u32_at(bytes, 24), 44100u);

  const std::string models = dir.file("models");
  ASSERT_EQ(std::system(("/usr/bin/python3 " ZELVO_ANALYZER_TEST_DIR "/make_models.py '" + models + "' separate")
                            .c_str()),
            0);
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  uint64_t id = 0;
  for (uint32_t declared : {2147483647u, 2147483648u, 4294967295u, 0u, 1u}) {
    const std::string bad = dir.file("rate" + std::to_string(declared) + ".wav");
    auto changed = bytes;
    for (int i = 0; i < 4; ++i) changed[24 + i] = static_cast<uint8_t>((declared >> (8 * i)) & 0xFF);
    dsptest::write_bytes(bad, changed);
    const std::string sentence = bad + " has an unsupported sample rate (" + std::to_string(declared) + " Hz)";
    EXPECT_EQ(load(bad).error(), sentence);

    const json segment = {{"srcStartSec", 0.0}, {"srcEndSec", 1.0}, {"outStartSec", 0.0}, {"durSec", 1.0}, {"midi", 60}};
    const std::pair<const char*, json> jobs[] = {
        {"analyze", {{"path", bad}, {"drums", true}}},
        {"transcribe", {{"path", bad}, {"mode", "mono"}}},
        {"transcribe", {{"path", bad}, {"mode", "drums"}}},
        {"fingerprint", {{"path", bad}}},
        {"sing", {{"path", bad}, {"out", dir.file("sung.wav")}, {"segments", json::array({segment})}}},
        {"syllables", {{"path", bad}}},
        {"extract", {{"path", bad}, {"out", dir.file("copy.wav")}}},
        {"separate",
         {{"path", bad}, {"model", "htdemucs"}, {"modelDir", models + "/htdemucs"}, {"outDir", dir.file("stems")}}},
    };
    for (const auto& [cmd, args] : jobs) {
      auto run = p.job({{"cmd", cmd}, {"id", ++id}, {"args", args}}, testsupport::Ms(60000));
      ASSERT_TRUE(run) << cmd;
      EXPECT_EQ(run->answer().value("message", ""), sentence) << cmd << " " << run->answer().dump();
    }
    for (const char* out : {"sung.wav", "copy.wav", "stems"}) {
      EXPECT_FALSE(std::filesystem::exists(dir.file(out))) << out << " at " << declared << " Hz";
    }
  }
}

TEST(AudioMono, AveragesOverTheShortestAndZeroesNonFinite) {
  std::vector<std::vector<float>> two{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, NAN, 1, 1, 1, 1, 1, 1}};
  auto m = mono(two);
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0], 1.0f);
  EXPECT_EQ(m[1], 0.0f);
  EXPECT_EQ(m[2], 2.0f);
  auto one = mono({{1, INFINITY, -2}});
  EXPECT_EQ(one, (std::vector<float>{1, 0, -2}));
  EXPECT_TRUE(mono({}).empty());
}

TEST(AudioDecimate, UnitGainInsideAndSmallerAtTheEdges) {
  std::vector<float> x(101, 1.0f);
  auto y = decimate(x, 2);
  ASSERT_EQ(y.size(), 51u);
  EXPECT_NEAR(y[25], 1.0f, 1e-5);
  EXPECT_LT(y[0], 0.9f);
  EXPECT_LT(y[50], 0.9f);
  EXPECT_EQ(decimate(x, 1), x);
  EXPECT_EQ(decimate(x, 0), x);
}

TEST(AudioResample, LengthsCopiesAndEmptyResults) {
  std::vector<float> x(44100, 0.25f);
  EXPECT_EQ(resample(x, 44100.4f, 44100), x);
  EXPECT_EQ(resample(std::vector<float>(48000, 0.0f), 48000.0f, 22050).size(), 22050u);
  EXPECT_EQ(resample(x, 44100.0f, 12000).size(), 12001u);
  EXPECT_TRUE(resample(x, 44100.0f, 0).empty());
  EXPECT_TRUE(resample({}, 44100.0f, 22050).empty());
  EXPECT_TRUE(resample(x, NAN, 22050).empty());
  // More than 4096 phases: rounded fractional positions.
  auto y = resample(x, 44101.0f, 22050);
  EXPECT_EQ(y.size(), static_cast<size_t>(std::ceil(22050.0 / 44101.0 * 44100.0)));
  EXPECT_NEAR(y[y.size() / 2], 0.25f, 1e-3);
}

// The polyphase formula written out directly, one output at a time.
std::vector<float> resample_by_formula(const std::vector<float>& x, uint64_t src, uint64_t dst) {
  const uint64_t g = std::gcd(src, dst), L = dst / g, M = src / g;
  const double r = static_cast<double>(dst) / static_cast<double>(src);
  const double c = std::min(r, 1.0) * 0.97;
  const long h = static_cast<long>(std::ceil(16.0 / c));
  const size_t P = std::min<uint64_t>(L, 4096), T = static_cast<size_t>(2 * h);
  auto tap = [&](size_t p, size_t n, double& sum) {
    const double d =
        static_cast<double>(p) / static_cast<double>(P) + static_cast<double>(h) - 1.0 - static_cast<double>(n);
    const double x = c * d;
    const double s = std::fabs(x) < 1e-12 ? c : c * std::sin(M_PI * x) / (M_PI * x);
    const double v = analyzer::audio::kaiser(d / static_cast<double>(h)) * s;
    sum += v;
    return v;
  };
  std::vector<float> out(static_cast<size_t>(std::ceil(r * static_cast<double>(x.size()))));
  for (size_t k = 0; k < out.size(); ++k) {
    long base;
    size_t phase;
    if (L <= 4096) {
      base = static_cast<long>(k * M / L);
      phase = static_cast<size_t>(k * M % L);
    } else {
      const double t = static_cast<double>(k) / r;
      base = static_cast<long>(std::floor(t));
      phase = std::min<size_t>(static_cast<size_t>(std::round((t - std::floor(t)) * 4096.0)), 4095);
    }
    double sum = 0;
    std::vector<float> row(T);
    for (size_t n = 0; n < T; ++n) row[n] = static_cast<float>(tap(phase, n, sum));
    if (std::fabs(sum) > 1e-9) {
      for (auto& v : row) v = static_cast<float>(static_cast<double>(v) / sum);
    }
    // Four interleaved partial sums joined pairwise, then the taps past
    // the last multiple of four in order.
    auto sample = [&](size_t n) {
      const long i = base - h + 1 + static_cast<long>(n);
      return i >= 0 && i < static_cast<long>(x.size()) ? x[static_cast<size_t>(i)] : 0.0f;
    };
    float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const size_t body = T / 4 * 4;
    for (size_t n = 0; n < body; ++n) part[n % 4] += row[n] * sample(n);
    float acc = (part[0] + part[1]) + (part[2] + part[3]);
    for (size_t n = body; n < T; ++n) acc += row[n] * sample(n);
    out[k] = acc;
  }
  return out;
}

TEST(AudioResample, PiecesGiveTheFormulasOutputsWithABoundedTable) {
  std::vector<float> x(9000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.05 * i) + 0.3 * std::sin(0.9 * i));
  for (auto [src, dst] : {std::pair<uint32_t, uint32_t>{48000, 22050}, {44100, 12000}, {44101, 22050}, {8000, 22050}}) {
    const auto want = resample_by_formula(x, src, dst);
    EXPECT_EQ(resample(x, static_cast<float>(src), dst), want) << src << " -> " << dst;
    analyzer::audio::Resampler r(static_cast<float>(src), dst);
    std::vector<float> got;
    for (size_t at = 0, step = 1; at < x.size(); at += step, step = step * 3 % 1031 + 1) {
      r.push(std::span<const float>(x).subspan(at, std::min(step, x.size() - at)), got);
    }
    r.finish(got);
    EXPECT_EQ(got, want) << src << " -> " << dst << " in pieces";
  }
  // Ratios far beyond any accepted rate keep the table within its bound.
  for (float src : {700001.0f, 2147483647.0f}) {
    analyzer::audio::Resampler r(src, 12000);
    EXPECT_LE(r.table_taps(), analyzer::audio::Resampler::kMaxTableTaps) << src;
    std::vector<float> out;
    r.push(x, out);
    r.finish(out);
    EXPECT_EQ(out.size(), r.output_length(x.size())) << src;
  }
}

TEST(AudioResample, AWatchedFlagStopsALongConversion) {
  std::vector<float> x(200000, 0.5f);
  analyzer::JobCtx ctx;
  ASSERT_TRUE(analyzer::audio::resample(x, 48000.0f, 22050, ctx).has_value());
  ctx.cancel->store(true);
  EXPECT_FALSE(analyzer::audio::resample(x, 48000.0f, 22050, ctx).has_value());
  // Set while one push runs: that push stops within kPollOutputs outputs.
  analyzer::JobCtx late;
  analyzer::audio::Resampler r(48000.0f, 22050);
  r.watch(late);
  std::vector<float> out;
  r.push(std::span<const float>(x).first(1000), out);
  late.cancel->store(true);
  r.push(x, out);
  EXPECT_TRUE(r.cancelled());
  EXPECT_LE(out.size(), 1000u + analyzer::audio::Resampler::kPollOutputs);
  r.finish(out);
  EXPECT_LE(out.size(), 1000u + analyzer::audio::Resampler::kPollOutputs);
}

TEST(AudioResample, KeepsASineInTheBand) {
  std::vector<float> x(48000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * M_PI * 1000.0 * i / 48000.0);
  auto y = resample(x, 48000.0f, 22050);
  double err = 0;
  for (size_t i = 1000; i < 21000; ++i) err = std::max(err, std::fabs(y[i] - std::sin(2 * M_PI * 1000.0 * i / 22050.0)));
  EXPECT_LT(err, 1e-3);
}

}  // namespace audio_test
