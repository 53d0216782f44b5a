// Sample references: factory, pack and plain paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dsp/decode.h"
#include "dsp/instruments/multisampler/set.h"
#include "dsp/sample_data.h"
#include "engine/media/samples.h"
#include "engine/media/samples_race.h"
#include "support/file_bytes.h"
#include "support/flac_bytes.h"
#include "support/proc.h"
#include "support/sh.h"

namespace samples_test {

namespace fs = std::filesystem;
using engine::samples::resolve_path;

// One table column holds both outcomes: the resolved path, or the error sentence when the
// reference fails. The second loop then takes malformed pack references, and the last check a
// well-formed one with no packs folder. Nothing creates /fac, so factory references have to
// resolve without the file being there.
TEST(ResolvePath, FactoryPackAndPlainReferences) {
  testsupport::TempDir dir;
  fs::path F = "/fac", P = dir.path();
  // Only lofi-keys is a directory under the packs root. plainfile is a regular file of that name,
  // which must count as a pack that isn't installed, just like gone, which has no entry at all.
  fs::create_directories(P / "lofi-keys");
  std::ofstream((P / "plainfile").string()) << "x";
  struct Case {
    const char* ref;
    std::optional<fs::path> base;
    std::string expect;  // the path, or the error sentence
  } cases[] = {
      {"factory:drums/kick.wav", {}, "/fac/drums/kick.wav"},
      {"factory:drums\\kick.wav", {}, "/fac/drums/kick.wav"},
      {"factory:a//b/./c", {}, "/fac/a/b/c"},
      {"factory:../x", {}, "/fac/../x"},
      {"pack:lofi-keys/loops/a.wav", {}, (P / "lofi-keys/loops/a.wav").string()},
      {"pack:gone/a.wav", {}, "Sound pack gone isn't installed: download it in Home > Sounds > Sound packs"},
      {"pack:plainfile/a.wav", {}, "Sound pack plainfile isn't installed: download it in Home > Sounds > Sound packs"},
      {"loops/a.wav", fs::path("/base"), "/base/loops/a.wav"},
      {"loops/a.wav", {}, "loops/a.wav"},
      {"/abs/a.wav", fs::path("/base"), "/abs/a.wav"},
  };
  for (auto& c : cases) {
    auto r = resolve_path(c.ref, F, P, c.base);
    EXPECT_EQ(r ? r->string() : r.error(), c.expect) << c.ref;
  }
  // Each string breaks one rule: an upper-case letter, a leading hyphen or nothing as the id, no
  // file part, an empty file part, an empty, "." or ".." segment, a colon, a backslash. Factory
  // references are looser: the table above has a backslash turned into a slash and empty and "."
  // segments dropped.
  for (const char* bad : {"pack:Lofi/a.wav", "pack:-x/a.wav", "pack:/a.wav", "pack:x", "pack:x/", "pack:x/a//b.wav",
                          "pack:x/./a.wav", "pack:x/../a.wav", "pack:x/a:b.wav", "pack:x/a\\b.wav"}) {
    auto r = resolve_path(bad, F, P, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("'") + bad + "' is not a valid sound pack path (expected pack:<pack id>/<file>)");
  }
  // The id is well formed and its folder exists, so the missing packs root alone decides the
  // sentence. It still names the pack.
  auto no_packs = resolve_path("pack:lofi-keys/a.wav", F, std::nullopt, std::nullopt);
  EXPECT_EQ(no_packs.error(),
            "Sound pack lofi-keys isn't installed or the packs folder is unknown (the engine was started without "
            "--packs-dir)");
}

TEST(ResolvePath, EmptyReferenceAndMissingPackHints) {
  // Joining a base with an empty path appends a separator in std::filesystem, hence "/base/" and
  // not "/base". Without a base the empty path comes back as it is, and neither case is an error.
  EXPECT_EQ(resolve_path("", "/fac", std::nullopt, fs::path("/base"))->string(), "/base/");
  EXPECT_EQ(resolve_path("", "/fac", std::nullopt, std::nullopt)->string(), "");

  using engine::samples::missing_pack_hint;
  testsupport::TempDir dir;
  fs::path P = dir.path();
  // The one installed pack, so a path below it gets no hint even though have/a.wav itself does not
  // exist: the hint is about the pack folder and not the file.
  fs::create_directories(P / "have");
  struct Case {
    fs::path path;
    std::optional<fs::path> packs;
    const char* hint;  // empty: none
  } cases[] = {
      {P / "gone/a.wav", P, "Sound pack gone isn't installed: download it in Home > Sounds > Sound packs"},
      {P / "./gone//deep/a.sfz", P / "", "Sound pack gone isn't installed: download it in Home > Sounds > Sound packs"},
      {P / "have/a.wav", P, ""},
      {"/elsewhere/gone/a.wav", P, ""},
      {P / "gone/a.wav", std::nullopt, ""},
      {P, P, ""},
      {P / "g\xff/a.wav", P, "Sound pack g\xef\xbf\xbd isn't installed: download it in Home > Sounds > Sound packs"},
  };
  // An absent hint and an empty one compare alike here. Hints come only for paths inside the packs
  // root whose first folder is absent: a path elsewhere, an unknown root and the root itself give
  // none. The comparison ignores "." segments, doubled slashes and a trailing slash on the root. A
  // byte that is not UTF-8 (0xff) appears in the sentence as the replacement character, EF BF BD.
  for (const auto& c : cases) EXPECT_EQ(missing_pack_hint(c.path, c.packs).value_or(""), c.hint) << c.path;
}

using engine::samples::SampleCache;

// The arguments become part of a shell command line, so callers pass file names through
// dsptest::q. With "-n" sox reads no input file and the synth effect makes the audio.
bool sox(const std::string& args) { return dsptest::sh("sox " + args); }

// Sets the file's modification time to the nanosecond.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  // The first entry is the access time and the second the modification time; both get the same
  // value. A failed ASSERT leaves only this helper, so the calling test would run on.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Two layers come back from lookup: the outer one says whether the cache knows the path in its
// present state, the inner one holds the audio or the error. That is why a hit is dereferenced
// twice, while EXPECT_FALSE on a lookup means "not known" and not "failed".
TEST(SampleCache, LoadsOnceUntilTheFileChanges) {
  testsupport::TempDir dir;
  const fs::path wav = dir.file("a.wav");
  ASSERT_TRUE(sox("-n -r 48000 -c 1 " + dsptest::q(wav) + " synth 0.1 sine 440"));
  // A fixed time, so that the later change can be exactly one nanosecond.
  set_mtime(wav, 1700000000, 100);
  SampleCache cache;
  auto first = cache.load(wav);
  ASSERT_TRUE(first);
  EXPECT_EQ(*cache.load(wav), *first);
  // One file however the path is spelled.
  for (const char* spelling : {"//a.wav", "/./a.wav"}) EXPECT_EQ(**cache.lookup(dir.path() + spelling), *first);
  EXPECT_EQ(engine::samples::path_key("a/b/"), engine::samples::path_key("a/b"));
  EXPECT_EQ(engine::samples::path_key("a//b"), engine::samples::path_key("a/./b"));
  // Paths that compare equal must also hash equal, or a hash table keyed by them would miss an
  // entry under another spelling.
  for (const char* same : {"/x//y/", "/x/./y", "/x/y"}) {
    EXPECT_TRUE(engine::samples::same_path(same, "/x/y")) << same;
    EXPECT_EQ(engine::samples::path_hash(same), engine::samples::path_hash("/x/y")) << same;
  }
  // The comparison is of the text of the path: a relative path does not equal the absolute one,
  // and a common prefix is not enough.
  EXPECT_FALSE(engine::samples::same_path("x/y", "/x/y"));
  EXPECT_FALSE(engine::samples::same_path("/x/yz", "/x/y"));
  // Size and contents stay as they were and the time moves from 100 to 101 ns within one second,
  // so a cache that compared whole seconds or sizes would still report a hit.
  set_mtime(wav, 1700000000, 101);  // touched
  EXPECT_FALSE(cache.lookup(wav));
  auto again = cache.load(wav);
  ASSERT_TRUE(again);
  // The audio is identical in both loads, so this compares the handles and shows that a new decode
  // took place. The first handle is still held, so the new object cannot have taken over its
  // address.
  EXPECT_NE(*again, *first);
  EXPECT_EQ(*cache.get_or_decode(wav), *again);  // a hit is shared, not decoded

  // get_or_decode stores nothing.
  const fs::path other = dir.file("b.wav");
  ASSERT_TRUE(sox("-n -r 48000 -c 1 " + dsptest::q(other) + " synth 0.1 sine 440"));
  EXPECT_TRUE(cache.get_or_decode(other));
  EXPECT_FALSE(cache.lookup(other));
}

TEST(SampleCache, RemembersFailuresUntilTheFileAppears) {
  testsupport::TempDir dir;
  const fs::path wav = dir.file("late.wav");
  SampleCache cache;
  auto missing = cache.load(wav);
  ASSERT_FALSE(missing);
  // A failed load leaves an entry: the outer layer is set and the inner one carries the same error
  // text, so a caller can tell "known to fail" from "never tried".
  auto known = cache.lookup(wav);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->error(), missing.error());
  EXPECT_TRUE(cache.get_or_decode(wav).ok() == false);
  ASSERT_TRUE(sox("-n -r 48000 -c 1 " + dsptest::q(wav) + " synth 0.1 sine 440"));
  // The entry was made while there was no file. Its appearance alone makes the entry stale, with
  // no call to clear it.
  EXPECT_FALSE(cache.lookup(wav));
  EXPECT_TRUE(cache.load(wav));

  // A set's failure is remembered the same way.
  const fs::path sfz = dir.file("none.sfz");
  // The .sfz is never written, so loading the set fails. The next two lines check the two layers
  // separately: an entry exists, and it holds a failure.
  EXPECT_FALSE(cache.load_multi(sfz));
  ASSERT_TRUE(cache.lookup_multi(sfz));
  EXPECT_FALSE(*cache.lookup_multi(sfz));
  cache.preload(sfz);
  EXPECT_FALSE(cache.lookup(sfz));  // an SFZ path warms the sets, not the samples
}

// An SFZ set is as new as its sample files: one copied in after the first
// load, or re-recorded in place, loads anew though the .sfz is untouched.
TEST(SampleCache, ASetFollowsItsSampleFiles) {
  testsupport::TempDir dir;
  const fs::path a = dir.file("a.wav"), b = dir.file("b.wav"), sfz = dir.file("k.sfz");
  ASSERT_TRUE(sox("-n -r 48000 -c 1 " + dsptest::q(a) + " synth 0.1 sine 440"));
  // Pinned so that the re-recorded file below can differ from it by nanoseconds only.
  set_mtime(a, 1700000000, 100);
  {
    // The inner scope closes the stream, so the text is on disk before the set is loaded.
    std::ofstream f(sfz);
    f << "<region> sample=a.wav key=60\n<region> sample=b.wav key=62\n";
  }
  // Looks through the set's report, a list of level and text pairs, for a line with the word
  // "missing".
  const auto warns_missing = [](const auto& set) {
    for (const auto& [level, text] : set->report)
      if (text.find("missing") != std::string::npos) return true;
    return false;
  };
  SampleCache cache;
  auto first = cache.load_multi(sfz);
  // A set with an absent sample still loads; b.wav shows up only as a line in the report. The
  // lookup that follows must therefore hit, although one of its files is not there.
  ASSERT_TRUE(first);
  EXPECT_TRUE(warns_missing(*first));
  ASSERT_TRUE(cache.lookup_multi(sfz));
  EXPECT_EQ(**cache.lookup_multi(sfz), *first);

  ASSERT_TRUE(sox("-n -r 48000 -c 1 " + dsptest::q(b) + " synth 0.1 sine 660"));  // copied in
  // The .sfz is unchanged, so the cached set must have kept note of b.wav being absent, and not
  // only of the files it did read.
  EXPECT_FALSE(cache.lookup_multi(sfz));
  auto second = cache.load_multi(sfz);
  ASSERT_TRUE(second);
  EXPECT_FALSE(warns_missing(*second));
  EXPECT_EQ((*second)->samples.size(), 2u);
  EXPECT_EQ(**cache.lookup_multi(sfz), *second);

  ASSERT_TRUE(sox("-n -r 48000 -c 1 " + dsptest::q(a) + " synth 0.1 sine 880"));  // re-recorded
  // The new tone has the same length and format as the old one, so the file's size does not give
  // the change away. The time differs from the first by 100 ns within the same second.
  set_mtime(a, 1700000000, 200);
  EXPECT_FALSE(cache.lookup_multi(sfz));
  auto third = cache.load_multi(sfz);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
}

// Four entries meet one prune: one held by the test, one held by nobody, one named in the keep
// list and one remembered failure. The first and third survive.
TEST(SampleCache, PruneKeepsWhatIsStillHeld) {
  testsupport::TempDir dir;
  SampleCache cache;
  std::vector<fs::path> files;
  for (const char* name : {"held.wav", "free.wav", "kept.wav"}) {
    files.push_back(dir.file(name));
    ASSERT_TRUE(sox("-n -r 48000 -c 1 " + dsptest::q(files.back()) + " synth 0.05 sine 440"));
    // The returned handle is dropped at once, so after this loop the cache is the sole owner of
    // the three samples.
    ASSERT_TRUE(cache.load(files.back()));
  }
  // This copy of the handle is what protects held.wav: it is not in the list given to prune.
  auto held = *cache.load(files[0]);
  EXPECT_FALSE(cache.load(dir.file("missing.wav")));
  cache.prune({files[2].string()});
  EXPECT_TRUE(cache.lookup(files[0]));
  EXPECT_FALSE(cache.lookup(files[1]));
  EXPECT_TRUE(cache.lookup(files[2]));
  // A failure has no audio that anyone could hold, so prune forgets it unless its path is named.
  EXPECT_FALSE(cache.lookup(dir.file("missing.wav")));
}

TEST(SampleCache, ThreadsRacingOnOnePathAllGetAudio) {
  testsupport::TempDir dir;
  const fs::path wav = dir.file("race.wav");
  ASSERT_TRUE(sox("-n -r 48000 -c 2 " + dsptest::q(wav) + " synth 0.5 sine 440"));
  // The helper alternates load and get_or_decode between the six threads and puts 0 where a call
  // failed. Frames are counted per channel: 0.5 s at 48000 Hz is 24000 in stereo too.
  for (std::size_t f : samples_race::race(wav, 6)) EXPECT_EQ(f, 24000u);
}

TEST(Peaks, BucketsAverageAndLimit) {
  dsp::SampleData two;
  two.channels = {{0.5f, -0.25f}};
  two.sample_rate = 44100.7f;
  // The data is a lowest and a highest value for each bucket. With 2 frames in 4 buckets no bucket
  // is left empty: the first two both show frame 0 (0.5, 0.5) and the last two frame 1 (-0.25,
  // -0.25), eight values in all.
  auto p = engine::samples::compute_peaks(two, 4);
  EXPECT_EQ(p.data, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, -0.25f, -0.25f, -0.25f, -0.25f}));
  // The fraction is cut off and not rounded, which would give 44101.
  EXPECT_EQ(p.sample_rate, 44100u);
  // Zero buckets is treated as one, which spans both frames: lowest -0.25, highest 0.5.
  EXPECT_EQ(engine::samples::compute_peaks(two, 0).data, (std::vector<float>{-0.25f, 0.5f}));
  dsp::SampleData wide;
  wide.channels = {std::vector<float>(100, 1.0f), std::vector<float>(100, -1.0f)};
  // Channels are averaged before the extremes are taken: (1 + -1) / 2 is 0. Taking the extremes
  // across the channels would give -1 and 1.
  for (float v : engine::samples::compute_peaks(wide, 8).data) EXPECT_EQ(v, 0.0f);

  // The 513th (path, buckets) pair still goes in; the 514th empties the map.
  testsupport::TempDir dir;
  const fs::path wav = dir.file("p.wav");
  ASSERT_TRUE(sox("-n -r 8000 -c 1 " + dsptest::q(wav) + " synth 0.01 sine 440"));
  SampleCache cache;
  auto first = *cache.peaks(wav, 1);
  for (std::size_t b = 2; b <= 513; ++b) ASSERT_TRUE(cache.peaks(wav, b));
  // With 513 pairs stored the first is still the same object. One more pair makes the last line
  // get a newly computed one.
  EXPECT_EQ(*cache.peaks(wav, 1), first);
  ASSERT_TRUE(cache.peaks(wav, 514));
  EXPECT_NE(*cache.peaks(wav, 1), first);
}

// Read straight from the decoder, the overview is the one of the decoded file.
TEST(Peaks, StreamedEqualsDecoded) {
  testsupport::TempDir dir;
  const fs::path stereo = dir.file("s.wav"), six = dir.file("six.flac"), piped = dir.file("piped.flac");
  // The two channels carry different tones, so the averaging matters to the result. 0.31 s at
  // 44100 Hz is 13671 frames.
  ASSERT_TRUE(sox("-n -r 44100 -c 2 " + dsptest::q(stereo) + " synth 0.31 sine 440 sine 97 vol 0.9"));
  ASSERT_TRUE(sox("-n -r 48000 -c 6 " + dsptest::q(six) + " synth 0.2 sine 440"));
  // Going through cat makes sox's output a pipe, where the encoder cannot go back to fill in the
  // total length.
  ASSERT_TRUE(dsptest::sh("sox -n -r 48000 -c 2 -t flac - synth 0.1 sine 440 | cat > " + dsptest::q(piped)));
  for (const auto& file : {stereo, six}) {
    auto decoded = dsp::decode::decode_file(file);
    ASSERT_TRUE(decoded);
    // From one bucket for the whole file to one bucket per frame, the finest division in which no
    // two buckets share a frame. The 9600 frames of the FLAC do not divide evenly by 7 or 512, so
    // bucket edges that were rounded differently would show.
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{512}, decoded->frames()}) {
      auto streamed = engine::samples::stream_peaks(file, n);
      ASSERT_TRUE(streamed) << file << " " << n;
      auto whole = engine::samples::compute_peaks(*decoded, n);
      EXPECT_EQ(streamed->data, whole.data) << file << " " << n;
      EXPECT_EQ(streamed->frames, whole.frames);
      EXPECT_EQ(streamed->sample_rate, whole.sample_rate);
      EXPECT_EQ(streamed->channels, whole.channels);
    }
  }
  // Buckets that share frames, and a stream without a stated length, go
  // through the whole decode.
  EXPECT_FALSE(engine::samples::stream_peaks(stereo, 100000));
  EXPECT_FALSE(engine::samples::stream_peaks(piped, 16));
  SampleCache cache;
  // The cache falls back to the whole decode where streaming declined: 16 buckets with two values
  // each make 32.
  EXPECT_EQ((*cache.peaks(piped, 16))->data.size(), 32u);
}

TEST(ProbeInfo, ContainerLengthOrDecode) {
  testsupport::TempDir dir;
  const fs::path six = dir.file("six.wav"), piped = dir.file("piped.flac");
  ASSERT_TRUE(sox("-n -r 48000 -c 6 " + dsptest::q(six) + " synth 0.5 sine 440"));
  auto i = engine::samples::probe_info(six, "six.wav");
  ASSERT_TRUE(i) << i.error();
  EXPECT_EQ(i->channels, 6u);
  EXPECT_EQ(i->frames, 24000u);
  // The second argument is only a label that is handed back; the file is opened through the first.
  EXPECT_EQ(i->path, "six.wav");
  // Written to a pipe, the stream cannot state its length.
  ASSERT_TRUE(dsptest::sh("sox -n -r 48000 -c 6 -t flac - synth 0.5 sine 440 | cat > " + dsptest::q(piped)));
  auto j = engine::samples::probe_info(piped, "p");
  ASSERT_TRUE(j) << j.error();
  // The same six channels as above, but with no stated length the file has to be decoded, and the
  // answer then describes the decoded audio, which has two.
  EXPECT_EQ(j->channels, 2u);
  EXPECT_EQ(j->frames, 24000u);
  EXPECT_DOUBLE_EQ(j->duration_sec, 0.5);
}

// The probe refuses the rates the analyzer refuses, with its sentence:
// those the header declares and the decoder library cannot hold, and those
// it holds but no recording has.
TEST(ProbeInfo, AnOutOfRangeRateIsNamed) {
  testsupport::TempDir dir;
  const fs::path ok = dir.file("ok.wav");
  ASSERT_TRUE(sox("-n -r 44100 -c 1 -b 16 " + dsptest::q(ok) + " synth 0.1 sine 440"));
  const auto bytes = dsptest::read_bytes(ok);
  // The patches below write at byte 24. This makes sure that sox put the format chunk first and
  // that the rate really is there.
  ASSERT_EQ(dsptest::u32_at(bytes, 24), 44100u);
  // 999 and 768001 lie just outside the accepted 1000 to 768000. The last two do not fit a signed
  // 32-bit integer, and the sentence must still print them as the unsigned values in the header.
  for (std::uint32_t rate : {0u, 1u, 999u, 768001u, 2147483647u, 2147483648u, 4294967295u}) {
    const fs::path bad = dir.file("rate" + std::to_string(rate) + ".wav");
    auto b = bytes;
    // WAV fields are little-endian, lowest byte first: 768001 is 0x000BB801 and is written 01 B8
    // 0B 00.
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    dsptest::write_bytes(bad, b);
    auto info = engine::samples::probe_info(bad, "x.wav");
    ASSERT_FALSE(info) << rate;
    // The sentence names the path that was opened, not the label "x.wav".
    EXPECT_EQ(info.error(), bad.string() + " has an unsupported sample rate (" + std::to_string(rate) + " Hz)");
  }
  // Both limits are themselves accepted. Only the rate is patched, so the byte rate next to it no
  // longer matches, and the probe must not object to that.
  for (std::uint32_t rate : {1000u, 768000u}) {
    const fs::path good = dir.file("good" + std::to_string(rate) + ".wav");
    auto b = bytes;
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    dsptest::write_bytes(good, b);
    auto info = engine::samples::probe_info(good, "x.wav");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->sample_rate, rate);
  }
}

// The file commands through the real program, on files in three formats.
TEST(SampleCommands, AnswerOnWavFlacAndMp3) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  int id = 0;
  for (const char* ext : {"wav", "flac", "mp3"}) {
    const std::string file = dir.file(std::string("tone.") + ext);
    ASSERT_TRUE(sox("-n -r 44100 -c 2 " + dsptest::q(file) + " synth 1 sine 440 vol 0.5")) << ext;
    auto peaks = p.request({{"id", ++id}, {"cmd", "peaks"}, {"path", file}, {"buckets", 16}}, 20000ms);
    // A request without a reply gives an empty result, so it is tested before the fields are read.
    ASSERT_TRUE(peaks && (*peaks)["ok"] == true) << ext << (peaks ? peaks->dump() : "");
    EXPECT_EQ((*peaks)["data"]["data"].size(), 32u) << ext;
    EXPECT_EQ((*peaks)["data"]["channels"], 2) << ext;
    auto info = p.request({{"id", ++id}, {"cmd", "sampleInfo"}, {"path", file}}, 20000ms);
    ASSERT_TRUE(info && (*info)["ok"] == true) << ext << (info ? info->dump() : "");
    EXPECT_EQ((*info)["data"]["sampleRate"], 44100) << ext;
    // An MP3 encoder adds delay and padding. 0.06 s is 2646 frames at 44100 Hz, a little over two
    // MP3 frames of 1152.
    EXPECT_NEAR((*info)["data"]["durationSec"].get<double>(), 1.0, 0.06) << ext;
    auto preview = p.request({{"id", ++id}, {"cmd", "previewFile"}, {"path", file}}, 20000ms);
    ASSERT_TRUE(preview && (*preview)["ok"] == true) << ext << (preview ? preview->dump() : "");
  }
}

// Through the program: a FLAC file whose header claims 2^36 - 1 frames and
// whose third frame is numbered 2^33 (2^28), its checksums right, is read as
// the three frames it holds. Once "loadProject" answered and the engine then
// aborted (std::bad_alloc) as it muted the whole gap in one allocation.
TEST(SampleCommands, AFlacFrameNumberedFarPastItsBytesIsNoGap) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  int id = 0;
  for (std::uint64_t number : {std::uint64_t{1} << 33, std::uint64_t{1} << 28}) {
    SCOPED_TRACE(number);
    flacbytes::Stream s{.channels = 2, .bits = 16, .total = (std::uint64_t{1} << 36) - 1};
    auto bytes = flacbytes::head(s);
    for (std::uint64_t k = 0; k < 3; ++k) {
      std::vector<std::vector<std::int32_t>> block(2, std::vector<std::int32_t>(4096));
      // The pattern stays within 0 to 19999, so it fits 16 bits, and k shifts it so that the three
      // blocks differ.
      for (std::size_t i = 0; i < 4096; ++i) block[0][i] = block[1][i] = static_cast<std::int32_t>((i * 37 + k) % 20000);
      // The first two frames start at samples 0 and 4096. The third would follow at 8192 but
      // carries the far number instead.
      auto f = flacbytes::frame(s, k < 2 ? k * 4096 : number, block);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const std::string file = dir.file("far" + std::to_string(number) + ".flac");
    dsptest::write_bytes(file, bytes);
    // The sample is listed and also used by a channel's generator, so the project refers to it the
    // way a real one does.
    const nlohmann::json project = {
        {"samples", {{"s", {{"path", file}}}}},
        {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}}}}}};
    auto loaded = p.request({{"id", ++id}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}}, 20000ms);
    ASSERT_TRUE(loaded && (*loaded)["ok"] == true) << (loaded ? loaded->dump() : p.stderr_text());
    auto peaks = p.request({{"id", ++id}, {"cmd", "peaks"}, {"path", file}, {"buckets", 16}}, 20000ms);
    ASSERT_TRUE(peaks && (*peaks)["ok"] == true) << (peaks ? peaks->dump() : p.stderr_text());
    auto analyzed = p.request({{"id", ++id}, {"cmd", "analyzeFile"}, {"path", file}}, 20000ms);
    ASSERT_TRUE(analyzed && (*analyzed)["ok"] == true) << (analyzed ? analyzed->dump() : p.stderr_text());
    // Three blocks of 4096 are 12288 frames, at 44100 Hz 278.64 ms, which rounds to 0.279 s. Had
    // the gap been counted, the result would be hours.
    EXPECT_DOUBLE_EQ((*analyzed)["data"]["durationSec"].get<double>(), std::round(3 * 4096 / 44.1) / 1000.0);
  }
  // Still running: it answers once more, and ends as it should.
  auto again = p.request({{"id", ++id}, {"cmd", "peaks"}, {"path", dir.file("far268435456.flac")}, {"buckets", 4}},
                         20000ms);
  ASSERT_TRUE(again && (*again)["ok"] == true) << p.stderr_text();
  // The end of its input is what tells the engine to quit. Status 0 then shows that it did not
  // abort along the way.
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// Through the program: a WAV whose header gives no length (0xFFFFFFFF, or 0
// with the audio after it) and a VBR MP3 without a frame count are probed and
// loaded whole (before, the unfinished WAV was refused as holding no audio
// and the MP3 read as 1.7 s of 10 s).
TEST(SampleCommands, FilesWhoseHeaderGivesNoLengthLoadWhole) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  const std::string wav = dir.file("take.wav"), mp3 = dir.file("bare.mp3");
  ASSERT_TRUE(sox("-n -r 44100 -c 2 -b 16 " + dsptest::q(wav) + " synth 3 sine 440 gain -3"));
  ASSERT_TRUE(sox("-n -r 44100 -c 1 -b 16 " + dsptest::q(dir.file("noise.wav")) + " synth 1 whitenoise gain -1"));
  ASSERT_TRUE(sox("-n -r 44100 -c 1 -b 16 " + dsptest::q(dir.file("tone.wav")) + " synth 9 sine 440 gain -30"));
  // One loud second of noise followed by nine quiet ones makes the first MP3 frames far larger
  // than the rest, so a length estimated from the opening bit rate comes out much too short.
  // lame's "-t" leaves out the tag that would hold the frame count.
  ASSERT_TRUE(dsptest::sh("sox " + dsptest::q(dir.file("noise.wav")) + " " + dsptest::q(dir.file("tone.wav")) +
                          " -t wav - | lame --quiet -V 0 -t - " + dsptest::q(mp3)));
  const std::pair<std::string, std::uint32_t> unsized[] = {{dir.file("streamed.wav"), 0xFFFFFFFFu},
                                                           {dir.file("unfinished.wav"), 0u}};
  for (const auto& [path, size] : unsized) {
    auto b = dsptest::read_bytes(wav);
    ASSERT_TRUE(dsptest::set_wav_sizes(b, size));
    // A stereo 16-bit frame takes 4 bytes, so this single byte must not add to the count.
    b.push_back(7);  // a partial frame, dropped
    dsptest::write_bytes(path, b);
  }
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  int id = 0;
  for (const auto& path : {unsized[0].first, unsized[1].first, mp3}) {
    SCOPED_TRACE(path);
    auto info = p.request({{"id", ++id}, {"cmd", "sampleInfo"}, {"path", path}}, 20000ms);
    ASSERT_TRUE(info && (*info)["ok"] == true) << (info ? info->dump() : "");
    const auto frames = (*info)["data"]["frames"].get<std::uint64_t>();
    if (path == mp3) {
      // Ten seconds are 441000 frames; up to three MP3 frames of 1152 are allowed on top for the
      // encoder's delay and padding.
      EXPECT_GE(frames, 441000u);
      EXPECT_LE(frames, 441000u + 3 * 1152u);
    } else {
      // Exactly 3 s at 44100 Hz.
      EXPECT_EQ(frames, 132300u);
    }
    auto loaded = p.request({{"id", ++id}, {"cmd", "analyzeFile"}, {"path", path}}, 20000ms);
    ASSERT_TRUE(loaded && (*loaded)["ok"] == true) << (loaded ? loaded->dump() : "");
    // The analyzer gives seconds rounded to the millisecond: 132300 / 44.1 is 3000 ms, so 3.0.
    EXPECT_DOUBLE_EQ((*loaded)["data"]["durationSec"].get<double>(), std::round(frames / 44.1) / 1000.0);
  }
}

// A file cut short (an interrupted download) of 12 s cut at 60 %: MP3s
// whose Info or Xing frame counts 12 s, and a WAV. "sampleInfo" gives the
// length that decodes, which "peaks" and "analyzeFile" give, and the engine
// says once per file in a "warn" that it is cut short, however often it is
// asked for. Before, "sampleInfo" gave the MP3 header's 529200 frames
// against 316847 decoded, and nothing was said.
TEST(SampleCommands, AFileCutShortGivesTheLengthThatDecodesAndIsToldOnce) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  const std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(sox("-n -r 44100 -c 2 -b 16 " + dsptest::q(wav) + " synth 12 sine 440 gain -20"));
  ASSERT_TRUE(sox("-n -r 22050 -c 1 -b 16 " + dsptest::q(dir.file("low.wav")) + " synth 12 sine 440 gain -20"));
  const std::pair<std::string, std::string> encodings[] = {
      {"cbr.mp3", "lame --quiet -b 128 " + dsptest::q(wav)},
      {"vbr.mp3", "lame --quiet -V 5 " + dsptest::q(wav)},
      {"low.mp3", "lame --quiet -V 2 " + dsptest::q(dir.file("low.wav"))},
  };
  std::vector<std::pair<std::string, std::uint64_t>> cut;  // path, frames its header gives
  for (const auto& [name, command] : encodings) {
    ASSERT_TRUE(dsptest::sh(command + " " + dsptest::q(dir.file(name)))) << name;
    // Twelve seconds at each file's own rate: 12 * 22050 is 264600 and 12 * 44100 is 529200.
    cut.emplace_back(dir.file("cut-" + name), name == "low.mp3" ? 264600u : 529200u);
  }
  fs::copy_file(wav, dir.file("cut-tone.wav"));
  cut.emplace_back(dir.file("cut-tone.wav"), 529200u);
  for (const auto& [path, declared] : cut) {
    // Drops the "cut-" after the last slash to find the uncut file: "cut-vbr.mp3" comes from
    // "vbr.mp3". The offset 5 is the slash and those four characters.
    const std::string whole = path.substr(0, path.rfind('/') + 1) + path.substr(path.rfind('/') + 5);
    // The WAV was copied above already, and copy_file throws when its target exists.
    if (path != dir.file("cut-tone.wav")) fs::copy_file(whole, path);
    fs::resize_file(path, fs::file_size(path) * 6 / 10);
  }
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  int id = 0;
  std::vector<nlohmann::json> expected;
  for (const auto& [path, declared] : cut) {
    SCOPED_TRACE(path);
    std::uint64_t frames = 0;
    double rate = 0;
    // The second round repeats every request, so a warning given per request would turn up more
    // than once in the log.
    for (int round = 0; round < 2; ++round) {
      auto info = p.request({{"id", ++id}, {"cmd", "sampleInfo"}, {"path", path}}, 20000ms);
      ASSERT_TRUE(info && (*info)["ok"] == true) << (info ? info->dump() : "");
      frames = (*info)["data"]["frames"].get<std::uint64_t>();
      rate = (*info)["data"]["sampleRate"].get<double>();
      auto peaks = p.request({{"id", ++id}, {"cmd", "peaks"}, {"path", path}, {"buckets", 8}}, 20000ms);
      ASSERT_TRUE(peaks && (*peaks)["ok"] == true) << (peaks ? peaks->dump() : "");
      EXPECT_EQ((*peaks)["data"]["frames"].get<std::uint64_t>(), frames);
      auto analysis = p.request({{"id", ++id}, {"cmd", "analyzeFile"}, {"path", path}}, 20000ms);
      ASSERT_TRUE(analysis && (*analysis)["ok"] == true) << (analysis ? analysis->dump() : "");
      EXPECT_DOUBLE_EQ((*analysis)["data"]["durationSec"].get<double>(), std::round(frames / rate * 1000.0) / 1000.0);
    }
    // The cut is by bytes and not by time, so the length is only bracketed: for 529200 declared
    // frames, above 264600 and below 370440.
    EXPECT_LT(frames, declared * 7 / 10);
    EXPECT_GT(frames, declared / 2);
    // The files are asked about one after the other, so the warnings must arrive in this order.
    // The rate is a floating-point value, which keeps the divisions in the message from being cut
    // to whole seconds.
    expected.push_back({{"event", "log"},
                        {"level", "warn"},
                        {"message", fmt::format("{} is cut short: its header gives {} frames ({:.2f} s) but only {} "
                                                "frames ({:.2f} s) could be read",
                                                path, declared, declared / rate, frames, frames / rate)}});
  }
  // Events are read until none comes for 300 ms, so a repeated or unexpected warning is collected
  // as well and makes the comparison fail.
  std::vector<nlohmann::json> warnings;
  while (auto l = p.read_event("log", 300ms)) warnings.push_back(*l);
  EXPECT_EQ(warnings, expected);
}

}  // namespace samples_test

namespace samples_test {

// An 8-bit mono WAV at 44100 Hz of `frames` frames, its data left sparse.
void write_long_wav(const std::string& path, std::uint64_t frames) {
  std::vector<std::uint8_t> h(44);
  // Writes the low n bytes of a value, lowest first, as WAV fields need.
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 44 + frames - 8. The field is 32 bits wide,
  // so frames has to stay below 2^32 - 36.
  put(4, static_cast<std::uint32_t>(36 + frames), 4);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put(16, 16, 4);
  // Format 1 is plain PCM. One channel of one byte makes a frame one byte, so the byte rate equals
  // the sample rate, the block size is 1 and the data size equals the frame count.
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, 44100, 4);
  put(28, 44100, 4);
  put(32, 1, 2);
  put(34, 8, 2);
  std::memcpy(&h[36], "data", 4);
  put(40, static_cast<std::uint32_t>(frames), 4);
  dsptest::write_bytes(path, h);
  // Growing the file makes the added bytes read as zero without writing them, so its size agrees
  // with the header at little cost.
  fs::resize_file(path, 44 + frames);
}

// A file past the frame limit: "sampleInfo" gives its own length, "peaks"
// the kept one, and loading it says so in one "warn" naming the file and
// the kept length, however often it is asked for; a file of exactly the
// limit says nothing (before, every such file was cut without a word).
TEST(SampleCommands, AFilePastTheFrameLimitIsToldOnce) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  const std::uint64_t limit = dsp::decode::kMaxFrames;
  const std::string longer = dir.file("long.wav"), exact = dir.file("exact.wav");
  // One second past the limit; the other file ends exactly on it.
  write_long_wav(longer, limit + 44100);
  write_long_wav(exact, limit);
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  auto info = p.request({{"id", 1}, {"cmd", "sampleInfo"}, {"path", longer}}, 20000ms);
  ASSERT_TRUE(info && (*info)["ok"] == true) << (info ? info->dump() : "");
  EXPECT_EQ((*info)["data"]["frames"], limit + 44100);
  int id = 1;
  // Two bucket counts are two separate entries in the peaks cache, so the second request cannot be
  // answered from the first, and still no second warning may come.
  for (std::size_t buckets : {4, 8}) {
    auto peaks = p.request({{"id", ++id}, {"cmd", "peaks"}, {"path", longer}, {"buckets", buckets}}, 60000ms);
    ASSERT_TRUE(peaks && (*peaks)["ok"] == true) << (peaks ? peaks->dump() : "");
    EXPECT_EQ((*peaks)["data"]["frames"], limit);
  }
  auto peaks = p.request({{"id", ++id}, {"cmd", "peaks"}, {"path", exact}, {"buckets", 4}}, 60000ms);
  ASSERT_TRUE(peaks && (*peaks)["ok"] == true) << (peaks ? peaks->dump() : "");
  std::vector<nlohmann::json> warnings;
  while (auto l = p.read_event("log", 300ms)) warnings.push_back(*l);
  // The single entry also shows that exact.wav caused none. The frame count is spelled out in the
  // text, so a change of kMaxFrames has to be made here too. 86400000 / 44100 is 1959.18 s, shown
  // as 1959.1.
  EXPECT_EQ(warnings, (std::vector<nlohmann::json>{
                          {{"event", "log"},
                           {"level", "warn"},
                           {"message", longer + " is longer than the 86400000 frames the engine reads from one file: "
                                                "only its first 1959.1 s are used"}}}));
}

}  // namespace samples_test
