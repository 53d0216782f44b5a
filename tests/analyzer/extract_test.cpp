// The "extract" job end to end through the real analyzer, and the WAV
// writers' failure paths.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "analyzer/wav.h"
#include "base/files.h"
#include <nlohmann/json.hpp>

#include "support/disk_full.h"
#include "support/proc.h"

namespace extract_test {

using nlohmann::json;
using testsupport::Proc;
using testsupport::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a shell command and returns what it printed to standard output, with trailing newlines and
// spaces removed, so that "44100\n" compares equal to "44100". The exit status is dropped: a
// command that fails or cannot start shows up as text that does not match.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty vector, not an
// error, so a size check has to come before indexing into the result.
std::vector<uint8_t> bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Reads a little-endian 32-bit field, the byte order of WAV headers: 44 AC 00 00 gives 0xAC44 =
// 44100. The top byte is made unsigned before its shift because a value from 0x80 up, moved 24
// bits, does not fit a signed int. There is no bounds check: the caller must know that four bytes
// exist from that offset.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool exists(const std::string& p) { return fs::exists(p); }

// Sends one job and waits up to 30 seconds for the reply with the same id. A timeout gives a null
// json, which equals none of the expected answers, so the comparison in the test fails without a
// separate check here.
json extract(Proc& p, uint64_t id, const std::string& in, const std::string& out) {
  p.send({{"cmd", "extract"}, {"id", id}, {"args", {{"path", in}, {"out", out}}}});
  auto a = p.read_reply(id, 30000ms);
  return a ? *a : json();
}

TEST(Extract, StereoFileBecomesA32BitFloatWavUnchanged) {
  TempDir dir;
  std::string in = dir.file("in.wav");
  // 24-bit samples fit exactly into the 24-bit significand of a 32-bit float, which is why the
  // samples can be compared byte for byte further down.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 24 '" + in + "' synth 2 sine 440 sine 660 gain -3 2>/dev/null").c_str()), 0);
  // The folder "x" does not exist yet, so the job has to make it before it can write.
  std::string out = dir.file("x/y.wav");
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  json a = extract(p, 1, in, out);
  // The path is pasted into the JSON text as it is, which works only while the temporary path
  // holds no character that JSON would need to escape.
  EXPECT_EQ(a, json::parse(R"({"id":1,"ok":true,"data":{"channels":2,"frames":88200,"path":")" + out +
                           R"(","sampleRate":44100}})"));
  EXPECT_FALSE(exists(dir.file("x/y.wav.partial")));
  EXPECT_EQ(run("soxi -c '" + out + "'"), "2");
  EXPECT_EQ(run("soxi -r '" + out + "'"), "44100");
  EXPECT_EQ(run("soxi -s '" + out + "'"), "88200");
  EXPECT_EQ(run("soxi -e '" + out + "'"), "Floating Point PCM");
  auto b = bytes(out);
  // The header takes 68 bytes: 12 for RIFF and WAVE, 8 + 40 for the extensible format chunk and 8
  // for the data chunk's name and size. The audio is 88200 frames * 2 channels * 4 bytes = 705600.
  ASSERT_EQ(b.size(), 68u + 705600u);
  // The RIFF size counts what follows it, so the 4-byte name and the size field itself are left
  // out.
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  // Offset 40 holds the channel mask: 0x1 is front left and 0x2 front right, so stereo gives 0x3.
  EXPECT_EQ(u32(b, 40), 0x3u);
  // Offset 64 holds the size of the data chunk in bytes; the samples begin right after it, at 68.
  EXPECT_EQ(u32(b, 64), 705600u);
  // Same samples as sox decodes them.
  std::string raw = dir.file("ref.f32");
  ASSERT_EQ(std::system(("sox '" + in + "' -t f32 '" + raw + "'").c_str()), 0);
  auto ref = bytes(raw);
  // Both sizes are settled before the comparison, because std::equal with three iterators trusts
  // the second range to be as long as the first.
  ASSERT_EQ(ref.size(), 705600u);
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), b.begin() + 68));
  // Progress: decoding (indeterminate), then writing.
  EXPECT_EQ(p.read_event("progress")->dump(), R"({"event":"progress","fraction":-1,"id":1,"stage":"decoding"})");
}

TEST(Extract, MonoFileHasOneChannelAndMask1) {
  TempDir dir;
  std::string in = dir.file("in.flac");
  ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 '" + in + "' synth 0.5 sine 300 2>/dev/null").c_str()), 0);
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  // The output name has no extension, and the answer and the file must both use "m" exactly as
  // given. The local variable hides the helper function of the same name for the rest of this
  // test.
  auto run = p.job({{"cmd", "extract"}, {"id", 2}, {"args", {{"path", in}, {"out", dir.file("m")}}}});
  ASSERT_TRUE(run);
  // Calling front() on an empty vector is undefined, so this has to stop the test and not just
  // record a failure.
  ASSERT_FALSE(run->events.empty());
  EXPECT_EQ(run->events.front().dump(), R"({"event":"progress","fraction":-1,"id":2,"stage":"decoding"})");
  for (const auto& e : run->events) EXPECT_EQ(e["id"], 2);
  const json& a = run->answer();
  EXPECT_EQ(a["data"]["channels"], 1);
  EXPECT_EQ(a["data"]["sampleRate"], 22050);
  EXPECT_EQ(a["data"]["path"], dir.file("m"));
  auto b = bytes(dir.file("m"));
  ASSERT_GE(b.size(), 68u);
  EXPECT_EQ(u32(b, 40), 0x1u);
  // The temporary name would carry ".wav" even though the output name does not.
  EXPECT_FALSE(exists(dir.file("m.wav.partial")));
}

TEST(Extract, FailuresAreSentencesAndLeaveNoPartialFile) {
  TempDir dir;
  std::string in = dir.file("in.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + in + "' synth 0.1 sine 300 2>/dev/null").c_str()), 0);
  // A regular file stands where the fourth case needs a folder, so "file/sub" cannot be created
  // below it.
  std::ofstream(dir.file("file")) << "x";
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  // Only the start of each message is compared; what follows it, such as the reason the system
  // gives, is left open.
  struct Case {
    std::string in, out, message_start;
  } cases[] = {
      {"  ", dir.file("a.wav"), "No audio file was given"},
      {dir.file("none.wav"), dir.file("a.wav"), "Cannot open " + dir.file("none.wav") + ": the file does not exist"},
      {in, " ", "No output path was given"},
      {in, dir.file("file/sub/a.wav"), "Cannot create the folder " + dir.file("file/sub") + ": "},
      {in, dir.file("dir.wav/"), "Cannot "},
  };
  // The table above holds only strings, so the folder can be made after it, but it must exist
  // before the jobs run: the last case names it as the output.
  fs::create_directory(dir.file("dir.wav"));
  uint64_t id = 10;
  for (const auto& c : cases) {
    json a = extract(p, id++, c.in, c.out);
    EXPECT_EQ(a["ok"], false) << c.out;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with"
    // and anything else gives npos.
    EXPECT_EQ(a["message"].get<std::string>().rfind(c.message_start, 0), 0u) << a.dump();
  }
  // The search goes into subfolders too, since a job may have got as far as working in one of
  // them.
  for (auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
}

// The system ends a file name at a NUL character: such an output path is
// refused as a whole, and nothing is written under its first part (before,
// "a\u0000b.wav" was answered ok with that path and the file was "a").
TEST(Extract, AnOutputPathHoldingANulIsRefused) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + in + "' synth 0.1 sine 300 2>/dev/null").c_str()), 0);
  using namespace std::string_literals;
  // The s suffix builds the string from the literal's full length. Without it the text would end
  // at the NUL, and the test would send the ordinary path "a".
  const std::string nul_file = dir.file("a\0b.wav"s), nul_folder = dir.file("c\0d/e.wav"s);
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  uint64_t id = 1;
  // Each path goes through three ways in: the job, write_mono and Writer::create. All must refuse
  // it with the same sentence, so the rule holds for direct callers of the writers as well.
  for (const std::string& out : {nul_file, nul_folder}) {
    json a = extract(p, id++, in, out);
    // The id was already raised by the call above, so the answer carries id - 1. The message
    // repeats the whole path, including the NUL and what comes after it.
    EXPECT_EQ(a, (json{{"id", id - 1}, {"ok", false},
                       {"message", "Cannot write " + out + ": a file name cannot contain a NUL character"}}));
    auto mono = analyzer::wav::write_mono(out, std::vector<float>(10, 0.1f), 8000);
    ASSERT_FALSE(mono);
    EXPECT_EQ(mono.error(), "Cannot write " + out + ": a file name cannot contain a NUL character");
    auto writer = analyzer::wav::Writer::create(out, 1, 8000);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error(), "Cannot write " + out + ": a file name cannot contain a NUL character");
  }
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // A listing of the top folder is enough: a path cut at its NUL would have left "a" or "c" right
  // here.
  EXPECT_EQ(left, std::vector<std::string>{"in.wav"});
}

// A job never writes over the file it reads, whatever name reaches it: once
// a 4-channel file extracted onto its own path was left with 2 channels.
TEST(Extract, AnOutputThatWouldReplaceTheInputIsRefused) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 4 '" + in + "' synth 0.2 sine 300 2>/dev/null").c_str()), 0);
  // Keeps the input's bytes from before the first job, so that each case can prove that the file
  // is unchanged.
  const auto original = bytes(in);
  fs::create_directory(dir.file("sub"));
  fs::create_symlink(in, dir.file("soft.wav"));
  fs::create_hard_link(in, dir.file("hard.wav"));
  // Each case reaches the same file by another pair of names. Comparing the strings would catch
  // only the first, so the others need the files themselves to be compared. The last is special:
  // "new" does not exist, so the path leads to the input only once that folder has been made.
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"its own path", in, in},
      {"another spelling", in, dir.file("sub/../in.wav")},
      {"a symbolic link to it", in, dir.file("soft.wav")},
      {"a hard link to it", in, dir.file("hard.wav")},
      {"the input read through a link", dir.file("soft.wav"), in},
      {"a folder still to be made", in, dir.file("new/../in.wav")},
  };
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  uint64_t id = 1;
  for (const Case& c : cases) {
    json a = extract(p, id, c.in, c.out);
    // The message quotes both paths as the caller spelled them, not in a resolved form.
    EXPECT_EQ(a, (json{{"id", id}, {"ok", false},
                       {"message", "Cannot write " + c.out + ": the output would replace the input " + c.in}}))
        << c.name;
    EXPECT_TRUE(bytes(in) == original) << c.name << ": the input was written over";
    ++id;
  }
  // The folder of the last case must not be left behind, although its path runs through it.
  EXPECT_FALSE(exists(dir.file("new")));
  // A rename onto a link replaces the link and leaves its target as it was, so unchanged input
  // bytes alone would not show it. The symbolic link must still be one, and the hard link count
  // must still be 2: in.wav and hard.wav.
  EXPECT_TRUE(fs::is_symlink(dir.file("soft.wav")));
  EXPECT_EQ(fs::hard_link_count(in), 2u);
  for (auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  // A different file beside it is still written.
  json a = extract(p, id, in, dir.file("sub/in.wav"));
  EXPECT_EQ(a["ok"], true) << a.dump();
}

TEST(Extract, ConcurrentJobsToNamesOfOneStemEachWriteTheirOwnAudio) {
  // "o.wav" and "o.aif" once shared one temporary file: a job could answer
  // success while its output held the other job's audio.
  TempDir dir;
  const std::string ins[2] = {dir.file("a.wav"), dir.file("b.wav")};
  // Eight seconds of stereo per job give the two writes time to overlap.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + ins[0] + "' synth 8 sine 440 sine 660 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + ins[1] + "' synth 8 square 220 sine 90 2>/dev/null").c_str()), 0);
  std::vector<uint8_t> refs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string raw = ins[i] + ".f32";
    ASSERT_EQ(std::system(("sox '" + ins[i] + "' -t f32 '" + raw + "'").c_str()), 0);
    refs[i] = bytes(raw);
  }
  // If both inputs decoded to the same bytes, an output holding the other job's audio would go
  // unnoticed.
  ASSERT_NE(refs[0], refs[1]);
  const std::string outs[2] = {dir.file("o.wav"), dir.file("o.aif")};
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  for (uint64_t round = 0; round < 4; ++round) {
    for (uint64_t i = 0; i < 2; ++i)
      p.send({{"cmd", "extract"}, {"id", 2 * round + i}, {"args", {{"path", ins[i]}, {"out", outs[i]}}}});
    std::map<uint64_t, json> answers;  // in either order
    while (answers.size() < 2) {
      auto line = p.read_json(30000ms);
      ASSERT_TRUE(line);
      // Progress events arrive on the same stream as answers; only an answer has "ok", so other
      // lines are read and passed over.
      if (line->contains("ok")) answers[(*line)["id"].get<uint64_t>() - 2 * round] = *line;
    }
    for (uint64_t i = 0; i < 2; ++i) {
      const json& a = answers[i];
      // A job may be refused as long as it says why. What must not happen is an "ok" with the
      // wrong audio in the file.
      if (a["ok"] != true) {
        EXPECT_FALSE(a["message"].get<std::string>().empty()) << a.dump();
        continue;
      }
      auto b = bytes(outs[i]);
      ASSERT_EQ(b.size(), 68u + refs[i].size()) << outs[i];
      EXPECT_TRUE(std::equal(refs[i].begin(), refs[i].end(), b.begin() + 68)) << outs[i] << " round " << round;
    }
  }
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

// One damaged byte in a FLAC file costs only the frames it touched: the
// copy has every frame, and the warning says what was muted instead of
// calling a whole file cut short (before: 45056 of 529200 frames and "is
// cut short"). So in an Ogg Vorbis file: before, the damaged page's audio
// was left out, all after it came early, and nothing was said.
TEST(Extract, ADamagedFileIsCopiedWholeWithItsDamageMuted) {
  TempDir dir;
  const std::string wav = dir.file("src.wav");
  // The -R option makes sox's random numbers repeat, so the pink noise, and with it the place of
  // the damaged byte, is the same for each run. 12 seconds at 44100 give the 529200 frames
  // expected below.
  ASSERT_EQ(std::system(("sox -R -n -r 44100 -c 2 -b 16 '" + wav + "' synth 12 sine 440 pinknoise gain -6").c_str()), 0);
  for (const std::string kind : {"flac", "ogg"}) {
    SCOPED_TRACE(kind);
    const std::string file = dir.file("src." + kind);
    ASSERT_EQ(std::system((kind == "flac" ? "flac -s -o '" + file + "' '" + wav + "'"
                                          : "oggenc -Q -q 6 -o '" + file + "' '" + wav + "'")
                              .c_str()),
              0);
    auto b = bytes(file);
    // XOR with 0xFF turns over all eight bits, so the byte is sure to change whatever it was. It
    // lies a tenth of the way into the compressed file.
    b[b.size() / 10] ^= 0xFF;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
    auto r = p.job({{"cmd", "extract"}, {"id", 1}, {"args", {{"path", file}, {"out", dir.file("out.wav")}}}}, 30000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->answer()["data"]["frames"], 529200) << r->answer().dump();
    std::vector<std::string> warnings;
    // Progress events have no "level"; the default "" lets them be skipped without an exception.
    for (const json& e : r->events)
      if (e.value("level", "") == "warn") warnings.push_back(e["message"]);
    ASSERT_EQ(warnings.size(), 1u) << json(warnings).dump();
    // The start and the fixed middle of the sentence are checked separately, which leaves the
    // muted amount between them open.
    EXPECT_EQ(warnings[0].rfind(file + " is damaged in 1 place: ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(" were muted; the rest of the file was read to its end"), std::string::npos) << warnings[0];
  }
}

TEST(WavWriter, ALinkAtTheOldTemporaryNameIsLeftAlone) {
  TempDir dir;
  // The link stands at a predictable temporary name. A writer that opened this name would follow
  // the link and put the audio into "victim".
  const std::string victim = dir.file("victim"), link = dir.file("o.wav.partial");
  std::ofstream(victim) << "keep me";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::vector<float> s{0.25f, -0.5f};
  ASSERT_TRUE(analyzer::wav::write_mono(dir.file("o.wav"), s, 48000));
  // Two mono samples of 4 bytes follow the 68-byte header.
  EXPECT_EQ(bytes(dir.file("o.wav")).size(), 68u + 8u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), victim);
  auto kept = bytes(victim);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
}

TEST(WavWriter, AudioOver4GiBIsRefusedBeforeAnySampleIsRead) {
  // 2^30 mono frames of 32-bit float are 4 GiB of data, more than the size
  // fields hold. The memory is reserved but inaccessible: reading one sample
  // would crash the test.
  TempDir dir;
  const std::string out = dir.file("long.wav");
  std::ofstream(out) << "keep me";
  // 2^30 * 4 = 2^32 bytes, one more than the largest value of a 32-bit size field.
  const std::size_t n = std::size_t(1) << 30;
  void* mem = mmap(nullptr, n * sizeof(float), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto r = analyzer::wav::write_mono(out, std::span<const float>(static_cast<const float*>(mem), n), 48000);
  // Unmapped before the assertions, since a failing ASSERT leaves the function at once and would
  // keep the mapping.
  munmap(mem, n * sizeof(float));
  ASSERT_FALSE(r);
  const std::string& m = r.error();
  // The message names the temporary file, whose middle part is not known here, so only head and
  // tail are compared. The size test below asks for at least one character between them and keeps
  // the two from overlapping in a short message.
  const std::string head = "Cannot write " + dir.file("long."), tail = ".wav.partial: the audio is too long for a WAV file";
  EXPECT_EQ(m.rfind(head, 0), 0u) << m;
  EXPECT_TRUE(m.size() > head.size() + tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) << m;
  auto kept = bytes(out);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"long.wav"});
}

TEST(WavWriter, NonFiniteSamplesAreWrittenAsZero) {
  TempDir dir;
  std::vector<float> s{0.5f, NAN, INFINITY, -INFINITY, -0.25f};
  ASSERT_TRUE(analyzer::wav::write_mono(dir.file("n.wav"), s, 48000));
  auto b = bytes(dir.file("n.wav"));
  ASSERT_EQ(b.size(), 68u + 20u);
  float got[5];
  // The samples start at a byte offset in a byte vector, so they are copied into floats instead of
  // being read through a cast pointer. This expects a little-endian machine, as the file's samples
  // are little-endian.
  std::memcpy(got, b.data() + 68, sizeof got);
  EXPECT_EQ(got[0], 0.5f);
  EXPECT_EQ(got[1], 0.0f);
  EXPECT_EQ(got[2], 0.0f);
  EXPECT_EQ(got[3], 0.0f);
  EXPECT_EQ(got[4], -0.25f);
  // Offset 24 holds the sample rate.
  EXPECT_EQ(u32(b, 24), 48000u);
}

TEST(WavWriter, CancelledWriteLeavesNothingAndKeepsAnOldFile) {
  TempDir dir;
  std::string out = dir.file("old.wav");
  std::ofstream(out) << "old";
  analyzer::JobCtx ctx;
  // The flag is set before the write starts, so the writer has to notice it by itself and report a
  // cancellation, not an ordinary error.
  ctx.cancel->store(true);
  std::vector<float> a(1000, 0.1f), b(1000, 0.2f);
  auto r = analyzer::wav::write_channels(out, {a, b}, 44100, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "old.wav");
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old");
}

TEST(WavWriter, ShortestChannelSetsTheLengthAndOnlyTwoAreWritten) {
  TempDir dir;
  analyzer::JobCtx ctx;
  std::vector<float> a(10, 0.1f), b(8, 0.2f), c(5, 0.3f);
  ASSERT_TRUE(analyzer::wav::write_channels(dir.file("s.wav"), {a, b, c}, 8000, ctx));
  auto bts = bytes(dir.file("s.wav"));
  // The third channel is not written, yet with 5 samples it is the shortest and still sets the
  // length: 5 frames * 2 channels * 4 bytes = 40, not the 8 frames that the first two share.
  EXPECT_EQ(u32(bts, 64), 5u * 2u * 4u);
}

}  // namespace extract_test

namespace extract_test {

// A path that names a folder ("x/", "x//", "x/.") could never be renamed
// onto: it is refused before the job decodes anything, and no folder is made
// (before, the whole job ran, then "x/" was answered "Device or resource
// busy" and the folder "x" stayed).
TEST(Extract, APathThatNamesNoFileIsRefusedAtOnceAndLeavesNothing) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + in + "' synth 0.5 sine 300 2>/dev/null").c_str()), 0);
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  uint64_t id = 1;
  for (const char* cmd : {"extract", "sing"}) {
    // "x/y/.." has no trailing slash but still names a folder, x itself, even though neither x nor
    // y exists.
    for (const std::string& out : {dir.file("x/"), dir.file("x//"), dir.file("x/."), dir.file("x/y/..")}) {
      SCOPED_TRACE(std::string(cmd) + " " + out);
      json args = {{"path", in}, {"out", out}};
      // The "sing" job gets a segment that lies inside the 0.5 second input, so that the path is
      // what it is refused for.
      if (std::string(cmd) == "sing")
        args["segments"] = json::array({{{"srcStartSec", 0.1}, {"srcEndSec", 0.3}, {"outStartSec", 0.0},
                                         {"durSec", 0.2}, {"midi", 60}}});
      auto run = p.job({{"cmd", cmd}, {"id", id}, {"args", args}}, 60000ms);
      ASSERT_TRUE(run);
      EXPECT_EQ(run->answer(), (json{{"id", id}, {"ok", false}, {"message", "Cannot write " + out + ": Is a directory"}}));
      // Even the "decoding" event must be absent, which puts the path check before the first step
      // of the job.
      EXPECT_EQ(run->events, std::vector<json>{}) << "the job ran before its path was refused";
      EXPECT_FALSE(exists(dir.file("x")));
      ++id;
    }
  }
}

// A write that fails (a full disk) or is cancelled takes away the folders
// it made and its partial file; a folder that was there stays.
TEST(Extract, AFailedOrCancelledWriteLeavesNoFolderItMade) {
  TempDir dir;
  fs::create_directory(dir.file("there"));
  const std::vector<float> audio(48000, 0.25f);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full disk" : "cancelled");
    analyzer::JobCtx ctx;
    // Only one cause acts in each pass: the flag is set exactly when no size limit is in place.
    ctx.cancel->store(!full);
    // Declared outside the inner block because the result is examined after the limit has gone out
    // of scope. The starting value is replaced by the write in both passes.
    analyzer::JobResult<analyzer::Ok> written = analyzer::JobResult<analyzer::Ok>::fail(analyzer::JobError::cancelled());
    {
      std::optional<testsupport::FileSizeLimit> limit;
      // The file would need 68 + 48000 * 2 * 4 = 384068 bytes, so a limit of 4096 stops it partway
      // through.
      if (full) limit.emplace(4096);
      written = analyzer::wav::write_channels(dir.file("there/new/deeper/out.wav"), {audio, audio}, 48000, ctx);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().is_cancelled(), !full) << written.error().message;
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path().lexically_relative(dir.path()));
    // Both "new" and "deeper" must be gone, while "there", which existed before the write, stays.
    EXPECT_EQ(left, std::vector<std::string>{"there"});
  }
}

// A job killed while it wrote leaves its partial file; the next job that
// writes into that folder takes it away, and only it: a file that a
// running job holds, and other files, stay.
TEST(Extract, PartialFilesOfAKilledJobGoWithTheNextJobWritingThere) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + in + "' synth 0.5 sine 300 2>/dev/null").c_str()), 0);
  fs::create_directory(dir.file("out"));
  auto plant = [&](const std::string& name) { std::ofstream(dir.file("out/" + name)) << "partial"; };
  // These have the full shape of a temporary name: stem, six letters or digits, ".wav.partial".
  const std::vector<std::string> gone = {"take.Ab3xY9.wav.partial", "drums.q0Zz12.wav.partial"};
  // Each of these lacks one piece of that shape: the six characters, the ".partial" ending, or the
  // ".wav" before it.
  const std::vector<std::string> kept = {"take.wav.partial", "take.Ab3xY9.wav", "notes.Ab3xY9.txt.partial"};
  for (const auto& name : gone) plant(name);
  for (const auto& name : kept) plant(name);
  plant("held.Q1w2E3.wav.partial");
  const int held = ::open(dir.file("out/held.Q1w2E3.wav.partial").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // This name has the full shape too, so only the lock can save it. The descriptor must stay open
  // until the job has answered, as closing it would give up the lock. The analyzer is a separate
  // process and so sees it as another job's file.
  dsp::files::lock_temp(held);
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  json a = extract(p, 1, in, dir.file("out/copy.wav"));
  ::close(held);
  EXPECT_EQ(a["ok"], true) << a.dump();
  for (const auto& name : gone) EXPECT_FALSE(exists(dir.file("out/" + name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(exists(dir.file("out/" + name))) << name;
  EXPECT_TRUE(exists(dir.file("out/held.Q1w2E3.wav.partial")));
}

// Every name the folder takes is written, however much longer the partial
// file's name would be.
TEST(Extract, TheLongestNamesAreWritten) {
  TempDir dir;
  const std::string in = dir.file("in.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + in + "' synth 0.1 sine 300 2>/dev/null").c_str()), 0);
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
  uint64_t id = 1;
  // With a temporary name such as "take.Ab3xY9.wav.partial", 15 characters are added. At 240 that
  // makes 255, the usual limit for one name on Linux, while 250 and 255 would go past it and need
  // a shorter temporary name.
  for (std::size_t len : {240u, 250u, 255u}) {
    const std::string out = dir.file(std::string(len - 4, 'n') + ".wav");
    json a = extract(p, id++, in, out);
    EXPECT_EQ(a["ok"], true) << len << ": " << a.dump();
    EXPECT_TRUE(exists(out)) << len;
  }
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++files;
  // The input and three outputs; a fifth entry would be a leftover.
  EXPECT_EQ(files, 4u);
}

}  // namespace extract_test
