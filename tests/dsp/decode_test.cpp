#include "dsp/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/sh.h"

namespace decode_test {

using dsptest::q;
using dsptest::sh;

// A reference tone (float WAV, 44100 Hz, 0.5 s): 440 Hz left, 660 Hz right.
std::string make_reference(const testsupport::TempDir& dir, int channels) {
  std::string ref = dir.file("ref" + std::to_string(channels) + ".wav");
  std::string synth = channels == 1 ? "synth 0.5 sine 440" : "synth 0.5 sine 440 sine 660";
  EXPECT_TRUE(sh("sox -n -r 44100 -c " + std::to_string(channels) + " -e floating-point -b 32 " + q(ref) + " " +
                 synth + " gain -3"));
  return ref;
}

double rms_diff(const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(s / std::max<std::size_t>(n, 1));
}

struct FormatCase {
  const char* name;
  const char* file;     // output name
  const char* convert;  // command with {in} and {out}
  double tolerance;     // RMS difference to the reference
  bool exact_length;
};

std::string fill(std::string cmd, const std::string& in, const std::string& out) {
  cmd.replace(cmd.find("{in}"), 4, q(in));
  cmd.replace(cmd.find("{out}"), 5, q(out));
  return cmd;
}

TEST(Decode, EveryListedFormatMonoAndStereo) {
  testsupport::TempDir dir;
  const FormatCase cases[] = {
      {"WAV 8-bit", "u8.wav", "sox -D {in} -b 8 {out}", 0.01, true},
      {"WAV 16-bit", "s16.wav", "sox -D {in} -b 16 {out}", 1e-4, true},
      {"WAV 24-bit", "s24.wav", "sox -D {in} -b 24 {out}", 1e-6, true},
      {"WAV 32-bit", "s32.wav", "sox -D {in} -e signed-integer -b 32 {out}", 1e-6, true},
      {"WAV float", "f32.wav", "sox {in} -e floating-point -b 32 {out}", 0.0, true},
      {"WAV double", "f64.wav", "sox {in} -e floating-point -b 64 {out}", 1e-7, true},
      {"WAV IMA ADPCM", "ima.wav", "sox -D {in} -e ima-adpcm {out}", 0.05, false},
      {"WAV MS ADPCM", "ms.wav", "sox -D {in} -e ms-adpcm {out}", 0.05, false},
      {"AIFF 16-bit", "s16.aiff", "sox -D {in} -b 16 {out}", 1e-4, true},
      {"AIFF 24-bit", "s24.aif", "sox -D {in} -b 24 {out}", 1e-6, true},
      {"FLAC 16-bit", "s16.flac", "sox -D {in} -b 16 -t wav - | flac -s -o {out} -", 1e-4, true},
      {"FLAC 24-bit", "s24.flac", "sox -D {in} -b 24 -t wav - | flac -s -o {out} -", 1e-6, true},
      {"Ogg Vorbis", "v.ogg", "oggenc -Q -q 6 -o {out} {in}", -1, false},
      {"MP3", "a.mp3", "sox -D {in} -b 16 -t wav - | lame --quiet -b 192 - {out}", -1, false},
  };
  for (int channels : {1, 2}) {
    const std::string ref_path = make_reference(dir, channels);
    auto ref = dsp::decode::decode_file(ref_path);
    ASSERT_TRUE(ref.ok()) << ref.error();
    ASSERT_EQ(ref->channels.size(), std::size_t(channels));
    ASSERT_EQ(ref->frames(), 22050u);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " channels " + std::to_string(channels));
      const std::string out = dir.file(std::to_string(channels) + c.file);
      ASSERT_TRUE(sh(fill(c.convert, ref_path, out)));
      auto got = dsp::decode::decode_file(out);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->sample_rate, 44100.0f);
      ASSERT_EQ(got->channels.size(), std::size_t(channels));
      for (const auto& ch : got->channels) EXPECT_EQ(ch.size(), got->frames());
      EXPECT_FALSE(got->root_key.has_value());
      if (c.exact_length) {
        EXPECT_EQ(got->frames(), ref->frames());
      } else {
        EXPECT_NEAR(double(got->frames()), double(ref->frames()), 2500.0);
      }
      if (c.tolerance >= 0) {
        const std::size_t n = std::min(got->frames(), ref->frames());
        for (int ch = 0; ch < channels; ++ch) {
          EXPECT_LE(rms_diff(got->channels[ch], ref->channels[ch], n), c.tolerance) << "channel " << ch;
        }
      } else {
        // Lossy: compare levels only (the sine is at -3 dBFS, RMS about 0.5).
        for (int ch = 0; ch < channels; ++ch) {
          double s = 0;
          for (float v : got->channels[ch]) s += double(v) * v;
          EXPECT_NEAR(std::sqrt(s / got->frames()), 0.5, 0.05) << "channel " << ch;
        }
      }
    }
  }
}

TEST(Decode, KeepsTheFirstTwoOfSixChannels) {
  testsupport::TempDir dir;
  const std::string path = dir.file("six.wav");
  ASSERT_TRUE(sh("sox -n -r 48000 -c 6 -b 16 " + q(path) + " synth 0.1 sine 100 sine 200 sine 300 sine 400 sine 500 sine 600"));
  auto got = dsp::decode::decode_file(path);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->channels.size(), 2u);
  EXPECT_EQ(got->frames(), 4800u);
  EXPECT_EQ(got->sample_rate, 48000.0f);
}

// ---- hand-built RIFF files -------------------------------------------------

void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
void put16(std::string& s, std::uint16_t v) {
  s += char(v & 0xff);
  s += char(v >> 8);
}
std::string chunk(const char* id, const std::string& body) {
  std::string s(id, 4);
  put32(s, std::uint32_t(body.size()));
  s += body;
  if (body.size() % 2) s += '\0';
  return s;
}
std::string smpl_body(std::uint32_t note) {
  std::string b;
  put32(b, 0);     // manufacturer
  put32(b, 0);     // product
  put32(b, 22675);  // sample period
  put32(b, note);  // MIDI unity note
  put32(b, 0);     // pitch fraction
  for (int i = 0; i < 4; ++i) put32(b, 0);
  return b;
}
// A mono 16-bit WAV of `frames` frames with extra chunks before and after the data.
std::string wav_bytes(std::size_t frames, const std::string& before, const std::string& after) {
  std::string fmt;
  put16(fmt, 1);
  put16(fmt, 1);
  put32(fmt, 44100);
  put32(fmt, 88200);
  put16(fmt, 2);
  put16(fmt, 16);
  std::string data;
  for (std::size_t i = 0; i < frames; ++i) put16(data, std::uint16_t(std::int16_t(i * 100)));
  std::string body = "WAVE" + chunk("fmt ", fmt) + before + chunk("data", data) + after;
  std::string s = "RIFF";
  put32(s, std::uint32_t(body.size()));
  return s + body;
}
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Decode, SmplUnityNoteIsTheRootKey) {
  testsupport::TempDir dir;
  // fmt, 62 fillers and data make 64 chunks before a trailing smpl.
  std::string filler, filler61;
  for (int i = 0; i < 62; ++i) {
    filler += chunk("junk", std::string(i % 3, 'x'));
    if (i == 60) filler61 = filler;
  }
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    std::optional<std::uint8_t> expected;
  } cases[] = {
      {"after the data", "a.wav", wav_bytes(10, "", chunk("smpl", smpl_body(60))), 60},
      {"before the data, odd chunk padded", "b.wav", wav_bytes(10, chunk("odd!", "abc") + chunk("smpl", smpl_body(61)), ""), 61},
      {"unity note 200 is no key", "c.wav", wav_bytes(10, "", chunk("smpl", smpl_body(200))), std::nullopt},
      {"upper-case extension counts", "d.WAV", wav_bytes(10, "", chunk("smpl", smpl_body(62))), 62},
      {"wave extension counts", "e.wave", wav_bytes(10, "", chunk("smpl", smpl_body(63))), 63},
      {"aif extension is never read", "f.aif", wav_bytes(10, "", chunk("smpl", smpl_body(60))), std::nullopt},
      {"smpl behind 64 chunks is not found", "g.wav", wav_bytes(10, filler, chunk("smpl", smpl_body(60))), std::nullopt},
      {"smpl as 64th chunk is found", "h.wav", wav_bytes(10, filler61, chunk("smpl", smpl_body(60))), 60},
      {"short smpl body", "i.wav", wav_bytes(10, "", std::string("smpl") + std::string("\x10\0\0\0\1\2", 6)), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.file);
    write_file(path, c.bytes);
    EXPECT_EQ(dsp::decode::read_wav_root_key(path), c.expected) << c.name;
  }
  auto got = dsp::decode::decode_file(dir.file("a.wav"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->root_key, std::optional<std::uint8_t>(60));
  EXPECT_EQ(got->frames(), 10u);
  EXPECT_NEAR(got->channels[0][3], 300.0 / 32768.0, 1e-7);
  EXPECT_EQ(dsp::decode::read_wav_root_key(dir.file("missing.wav")), std::nullopt);
}

TEST(Decode, ErrorsNameTheFile) {
  testsupport::TempDir dir;
  const std::string garbage = "this is a text file, not audio\n";
  write_file(dir.file("clip.M4A"), garbage);
  write_file(dir.file("notes.wav"), garbage);
  write_file(dir.file("empty.wav"), wav_bytes(0, "", ""));
  write_file(dir.file("cut.wav"), wav_bytes(100, "", "").substr(0, 20));
  write_file(dir.file("notes.mp3"), garbage);
  write_file(dir.file("empty.mp3"), "");
  ASSERT_TRUE(sh("sox -n -r 8000 -c 1 " + q(dir.file("tone.au")) + " synth 0.1 sine 300"));
  ASSERT_TRUE(sh("sox -n -r 8000 -c 1 -e u-law " + q(dir.file("ulaw.wav")) + " synth 0.1 sine 300"));

  struct Case {
    std::string path;
    std::string expected;  // whole message, or its start when ending in "…"
  } cases[] = {
      {dir.file("clip.M4A"), "Unsupported audio file " + dir.file("clip.M4A") +
                                 ": .M4A files need Windows Media Foundation, which this build doesn't include"},
      {dir.file("missing.m4a"), "Cannot open " + dir.file("missing.m4a") + ": No such file or directory"},
      {dir.file("missing.wav"), "Cannot open " + dir.file("missing.wav") + ": No such file or directory"},
      {dir.path(), "Cannot open " + dir.path() + ": Is a directory"},
      {dir.file("notes.wav"), "Unsupported or corrupt audio file " + dir.file("notes.wav") + ": …"},
      {dir.file("cut.wav"), "Unsupported or corrupt audio file " + dir.file("cut.wav") + ": …"},
      {dir.file("notes.mp3"), "Unsupported or corrupt audio file " + dir.file("notes.mp3") + ": it cannot be decoded as audio"},
      {dir.file("empty.mp3"), "Unsupported or corrupt audio file " + dir.file("empty.mp3") + ": it cannot be decoded as audio"},
      {dir.file("empty.wav"), dir.file("empty.wav") + " contains no decodable audio"},
      {dir.file("tone.au"), "Unsupported or corrupt audio file " + dir.file("tone.au") + ": AU (Sun/NeXT) files are not supported"},
      {dir.file("ulaw.wav"), "No decoder for " + dir.file("ulaw.wav") + ": unsupported codec U-Law"},
  };
  for (const auto& c : cases) {
    auto got = dsp::decode::decode_file(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    const std::string ell = "…";
    if (c.expected.size() > ell.size() && c.expected.ends_with(ell)) {
      const std::string head = c.expected.substr(0, c.expected.size() - ell.size());
      EXPECT_EQ(got.error().substr(0, head.size()), head);
      EXPECT_GT(got.error().size(), head.size()) << "the library's reason is missing";
    } else {
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

// The length a header gives, which a file cut short no longer holds; none
// where the header leaves it open (an MP3 without a frame count, whose
// length the library estimates from the file's size).
TEST(Decode, TheDeclaredLengthIsTheHeaders) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("whole.wav");
  ASSERT_TRUE(sh("sox -n -r 44100 -c 2 -b 16 " + q(wav) + " synth 1 sine 440 sine 660 gain -3"));
  auto make = [&](const std::string& name, const std::string& command) {
    EXPECT_TRUE(sh(command + " " + q(wav) + " " + q(dir.file(name)))) << name;
  };
  make("whole.flac", "sox");
  make("whole.aiff", "sox");
  ASSERT_TRUE(sh("sox " + q(wav) + " -e ima-adpcm " + q(dir.file("adpcm.wav"))));
  make("tagged.mp3", "lame --quiet -b 128");
  make("untagged.mp3", "lame --quiet -t -b 128");
  ASSERT_TRUE(sh("lame --quiet -m m -b 64 " + q(wav) + " " + q(dir.file("mono.mp3"))));
  ASSERT_TRUE(sh("sox -n -r 44100 -c 1 " + q(dir.file("sox.mp3")) + " synth 1 sine 300"));
  for (const char* whole : {"whole.wav", "whole.flac", "whole.aiff", "tagged.mp3", "untagged.mp3"}) {
    const std::string name = std::string("cut-") + whole;
    std::filesystem::copy_file(dir.file(whole), dir.file(name));
    std::filesystem::resize_file(dir.file(name), std::filesystem::file_size(dir.file(name)) / 3);
  }
  // A data chunk sized 0xFFFFFFFF: a streaming writer's "unknown".
  auto big = dsptest::read_bytes(wav);
  const auto data = std::search(big.begin(), big.end(), std::begin("data"), std::end("data") - 1) - big.begin();
  for (int i = 0; i < 4; ++i) big[static_cast<std::size_t>(data) + 4 + i] = 0xFF;
  dsptest::write_bytes(dir.file("big.wav"), big);

  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"whole.wav", 44100},      {"cut-whole.wav", 44100},   {"big.wav", std::nullopt}, {"adpcm.wav", std::nullopt},
      {"whole.flac", 44100},     {"cut-whole.flac", 44100},  {"whole.aiff", 44100},   {"cut-whole.aiff", 44100},
      {"tagged.mp3", 44100},     {"cut-tagged.mp3", 44100},  {"mono.mp3", 44100},     {"untagged.mp3", std::nullopt},
      {"cut-untagged.mp3", std::nullopt}, {"sox.mp3", std::nullopt},
  };
  for (const auto& [name, declared] : cases) {
    auto opened = dsp::decode::open_format(dir.file(name));
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    EXPECT_EQ(dsp::decode::declared_frames(dir.file(name), opened->track()), declared) << name;
  }
}

// A WAV whose "data" size gives no length, 0xFFFFFFFF as a streaming writer
// leaves it or 0 with audio after it as an unfinished recording does, is read
// in whole frames to the end of the file (before, the first was said to
// declare 2^32 bytes, the second held no audio), up to the chunks a recorder
// appends (before, read as audio) when they run to the end. An empty
// data chunk at the end, or one followed only by chunks, still holds none; a
// real size larger than the file keeps its length.
TEST(Decode, AWavWhoseHeaderGivesNoLengthIsReadToItsEnd) {
  testsupport::TempDir dir;
  const std::string whole = dir.file("whole.wav");
  ASSERT_TRUE(sh("sox -n -r 8000 -c 2 -b 16 " + q(whole) + " synth 0.125 sine 300 sine 500 gain -3"));
  auto ref = dsp::decode::decode_file(whole);
  ASSERT_TRUE(ref.ok()) << ref.error();
  ASSERT_EQ(ref->frames(), 1000u);
  const auto bytes = dsptest::read_bytes(whole);
  ASSERT_EQ(bytes.size(), 44u + 4000u);
  auto with = [&](std::uint32_t size, std::size_t keep, const std::vector<std::uint8_t>& after) {
    auto b = bytes;
    EXPECT_TRUE(dsptest::set_wav_sizes(b, size));
    b.resize(keep);
    b.insert(b.end(), after.begin(), after.end());
    return b;
  };
  const std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 0};
  const std::vector<std::uint8_t> bext = {'b', 'e', 'x', 't', 4, 0, 0, 0, 1, 2, 3, 4};
  const std::vector<std::uint8_t> odd = {'a', 'b', 'c', 'd', 4, 0, 0, 0, 1, 2, 3, 4};
  const std::vector<std::uint8_t> cut = {'L', 'I', 'S', 'T', 9, 0, 0, 0, 'I', 'N', 'F', 'O'};
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  using dsp::decode::WavLength;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t frames;  // 0: no audio
    WavLength length;
    std::optional<std::uint64_t> declared;
  } cases[] = {
      {"streamed", with(0xFFFFFFFF, bytes.size(), {}), 1000, WavLength::Streamed, std::nullopt},
      {"streamed, a partial frame after", with(0xFFFFFFFF, bytes.size(), {1, 2, 3}), 1000, WavLength::Streamed,
       std::nullopt},
      {"unfinished", with(0, bytes.size(), {}), 1000, WavLength::Unfinished, std::nullopt},
      {"unfinished, an odd byte after", with(0, bytes.size(), {1}), 1000, WavLength::Unfinished, std::nullopt},
      {"unfinished, less than a frame", with(0, 47, {}), 0, WavLength::Given, 0},
      {"empty data chunk at the end", with(0, 44, {}), 0, WavLength::Given, 0},
      {"empty data chunk, then a chunk", with(0, 44, list), 0, WavLength::Given, 0},
      {"a real size larger than the file", with(8000, bytes.size(), {}), 1000, WavLength::Given, 2000},
      {"streamed, metadata after", with(0xFFFFFFFF, bytes.size(), list), 1000, WavLength::Streamed, std::nullopt},
      {"unfinished, metadata after", with(0, bytes.size(), cat(list, bext)), 1000, WavLength::Unfinished,
       std::nullopt},
      {"streamed, only metadata", with(0xFFFFFFFF, 44, list), 0, WavLength::Streamed, std::nullopt},
      // Chunks of any kind that end with the file, and a list cut short
      // by the end of the file, are no audio either.
      {"streamed, an unknown chunk after", with(0xFFFFFFFF, bytes.size(), odd), 1000, WavLength::Streamed,
       std::nullopt},
      {"unfinished, metadata cut short after", with(0, bytes.size(), cut), 1000, WavLength::Unfinished,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.wav");
    dsptest::write_bytes(path, c.bytes);
    auto opened = dsp::decode::open_format(path);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->track().wav_length, c.length);
    EXPECT_EQ(dsp::decode::declared_frames(path, opened->track()), c.declared);
    auto got = dsp::decode::decode_file(path);
    if (c.frames == 0) {
      EXPECT_EQ(got.ok() ? std::string("decoded") : got.error(), path + " contains no decodable audio");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->frames(), c.frames);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      EXPECT_TRUE(std::equal(ref->channels[ch].begin(), ref->channels[ch].end(), got->channels[ch].begin()));
    }
    if (c.length != WavLength::Given) {
      EXPECT_EQ(opened->track().frames, std::optional<std::int64_t>(c.frames));
    }
  }
}

// After unsized audio, the bytes of chunks never become samples: a chain of
// whole chunks with ids in text that ends with the file ends the audio
// whatever the ids, and so does a chunk cut short by the end of the file of
// a known kind whose bytes have its form. Before, an unknown chunk, a list
// then an unknown chunk, and every cut chunk were read as samples. A frame
// that merely spells an id, known or not, and a size past the end stays
// audio, in float data as in integer data: samples can spell anything.
TEST(Decode, ChunksAfterUnsizedAudioAreNeverSamples) {
  testsupport::TempDir dir;
  using Bytes = std::vector<std::uint8_t>;
  auto chunk = [](const char* id, std::uint32_t size, Bytes body) {
    Bytes b(id, id + 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes list = chunk("LIST", 18, cat({text("INFOINAM"), {6, 0, 0, 0}, text("tone"), {0, 0}}));
  struct Tail {
    const char* name;
    Bytes bytes;
    bool audio;  // these bytes are read as audio
  };
  const Tail tails[] = {
      {"an unknown chunk", chunk("zzzz", 4, {1, 2, 3, 4}), false},
      {"a list, then an unknown chunk", cat({list, chunk("zzzz", 4, {1, 2, 3, 4})}), false},
      {"an odd chunk whose pad byte is missing", chunk("ab1!", 3, {9, 9, 9}), false},
      {"a list cut short", chunk("LIST", 40, cat({text("INFOINAM"), {16, 0, 0, 0}, text("Zelv")})), false},
      {"a description cut short", chunk("bext", 602, text("Recorded on stage, take 3")), false},
      {"a list, then an ID3 tag cut short",
       cat({list, chunk("id3 ", 900, cat({text("ID3"), {4, 0, 0, 0, 0, 16, 0}, text("TIT2")}))}), false},
      {"an unknown chunk cut short", chunk("zzzz", 100, Bytes(20, 7)), true},
      {"a known id whose bytes lack its form", chunk("fact", 100, Bytes(20, 7)), true},
  };
  struct Form {
    const char* sox;
    int channels;
  };
  const Form forms[] = {{"-b 16", 2}, {"-b 24", 1}, {"-e floating-point -b 32", 2}, {"-e floating-point -b 64", 1}};
  for (const auto& form : forms) {
    const std::string whole = dir.file("whole.wav");
    ASSERT_TRUE(sh("sox -n -r 8000 -c " + std::to_string(form.channels) + " " + form.sox + " " + q(whole) +
                   " synth 0.125 sine 300 sine 500 gain -3"));
    auto ref = dsp::decode::decode_file(whole);
    ASSERT_TRUE(ref.ok()) << ref.error();
    ASSERT_EQ(ref->frames(), 1000u);
    const auto bytes = dsptest::read_bytes(whole);
    for (std::uint32_t size : {0xFFFFFFFFu, 0u}) {
      for (const auto& tail : tails) {
        SCOPED_TRACE(std::string(form.sox) + ", size " + std::to_string(size) + ", " + tail.name);
        auto b = bytes;
        ASSERT_TRUE(dsptest::set_wav_sizes(b, size));
        b.insert(b.end(), tail.bytes.begin(), tail.bytes.end());
        const std::string path = dir.file("case.wav");
        dsptest::write_bytes(path, b);
        auto got = dsp::decode::decode_file(path);
        ASSERT_TRUE(got.ok()) << got.error();
        if (tail.audio) {
          EXPECT_GT(got->frames(), 1000u);
          continue;
        }
        ASSERT_EQ(got->frames(), 1000u);
        float peak = 0;
        for (std::size_t ch = 0; ch < got->channels.size(); ++ch) {
          for (float v : got->channels[ch]) peak = std::max(peak, std::fabs(v));
          EXPECT_TRUE(std::equal(ref->channels[ch].begin(), ref->channels[ch].end(), got->channels[ch].begin()));
        }
        EXPECT_LE(peak, 1.0f);
      }
    }
  }
}

// Float audio whose "data" size is 0 or 0xFFFFFFFF is read to its last
// frame whatever its values, up to the list a recorder wrote after it. A
// sine's sample at a zero crossing, a fade through 1e-6 ... 1e-30 and noise
// all hold values whose bytes spell a chunk id with a size past the end
// (1.08e-14 reads "qbB("); before, the audio ended at the first of them
// (25,200 of 48,000 frames of the sine).
TEST(Decode, FloatAudioOfNoLengthIsReadWhateverItsValues) {
  testsupport::TempDir dir;
  constexpr double kRate = 48000, kPi = 3.141592653589793;
  auto tone = [&](std::size_t i) { return 0.5 * std::sin(2 * kPi * 440 * double(i) / kRate); };
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  auto white = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return double(x >> 11) / double(1ull << 53) * 2 - 1;
  };
  // A second of tone; the tone fading by 0.26 dB a frame down to 1e-30, then
  // on again; noise, then a tail of it decaying as far, then more noise.
  std::vector<double> sine(48000), fade, noise;
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = tone(i);
  for (std::size_t i = 0; i < 4800; ++i) fade.push_back(tone(i));
  for (double g = 1; g > 1e-31; g *= 0.97) fade.push_back(g * tone(fade.size()));
  while (fade.size() < 52800) fade.push_back(tone(fade.size()));
  for (std::size_t i = 0; i < 4800; ++i) noise.push_back(white());
  for (double g = 1; g > 1e-31; g *= 0.97) noise.push_back(g * white());
  while (noise.size() < 52800) noise.push_back(white());
  auto le = [](std::vector<std::uint8_t>& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  // A mono float WAV: "fmt " of format 3, "data" of `size`, the samples, then
  // a whole LIST chunk.
  auto wav = [&](const std::vector<double>& s, int bits, std::uint32_t size) {
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F'};
    le(b, size, 4);
    for (char c : std::string("WAVEfmt ")) b.push_back(std::uint8_t(c));
    le(b, 16, 4), le(b, 3, 2), le(b, 1, 2), le(b, 48000, 4), le(b, 48000u * bits / 8, 4), le(b, bits / 8, 2), le(b, bits, 2);
    for (char c : std::string("data")) b.push_back(std::uint8_t(c));
    le(b, size, 4);
    for (double v : s) {
      if (bits == 32) {
        const float f = float(v);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        le(b, u, 4);
      } else {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        le(b, u, 8);
      }
    }
    for (char c : std::string("LIST\x0c\0\0\0INFOISFT\0\0\0\0", 20)) b.push_back(std::uint8_t(c));
    return b;
  };
  const struct {
    const char* name;
    const std::vector<double>& samples;
  } signals[] = {{"sine", sine}, {"fade to 1e-30, then more", fade}, {"noise with a tail to 1e-30", noise}};
  for (const auto& sig : signals) {
    std::vector<float> want(sig.samples.begin(), sig.samples.end());
    for (int bits : {32, 64}) {
      for (std::uint32_t size : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(std::string(sig.name) + ", " + std::to_string(bits) + "-bit, size " + std::to_string(size));
        const std::string path = dir.file("case.wav");
        dsptest::write_bytes(path, wav(sig.samples, bits, size));
        auto got = dsp::decode::decode_file(path);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->frames(), want.size());
        EXPECT_TRUE(got->frames() == want.size() && std::equal(want.begin(), want.end(), got->channels[0].begin()));
      }
    }
  }
}

// A VBR MP3 without a Xing, Info or VBRI frame count is read to its last
// frame (before, decoding stopped at a length estimated from the first
// frame's bitrate: here a loud second coded densely, then nine quiet ones
// coded sparsely, read as 1.7 s), and the probe gives that length; with the
// frame count it reads as it did.
TEST(Decode, AVbrMp3WithoutAFrameCountIsReadToItsEnd) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("a.wav"), counted = dir.file("counted.mp3"), bare = dir.file("bare.mp3");
  ASSERT_TRUE(sh("sox -n -r 44100 -c 1 -b 16 " + q(dir.file("noise.wav")) + " synth 1 whitenoise gain -1"));
  ASSERT_TRUE(sh("sox -n -r 44100 -c 1 -b 16 " + q(dir.file("tone.wav")) + " synth 9 sine 440 gain -30"));
  ASSERT_TRUE(sh("sox " + q(dir.file("noise.wav")) + " " + q(dir.file("tone.wav")) + " " + q(wav)));
  ASSERT_TRUE(sh("lame --quiet -V 0 " + q(wav) + " " + q(counted)));
  ASSERT_TRUE(sh("lame --quiet -V 0 -t " + q(wav) + " " + q(bare)));
  auto with_count = dsp::decode::decode_file(counted);
  ASSERT_TRUE(with_count.ok()) << with_count.error();
  EXPECT_EQ(with_count->frames(), 441000u);
  auto got = dsp::decode::decode_file(bare);
  ASSERT_TRUE(got.ok()) << got.error();
  // The whole stream: the encoder's delay and padding stay, as no header names them.
  EXPECT_GE(got->frames(), 441000u);
  EXPECT_LE(got->frames(), 441000u + 3 * 1152u);
  double tail = 0;
  for (std::size_t i = got->frames() - 44100; i < got->frames() - 4410; ++i) tail += double(got->channels[0][i]) * got->channels[0][i];
  EXPECT_NEAR(std::sqrt(tail / 39690), 0.0224, 0.003) << "the last second is the tone (-30 dB sine)";
  auto opened = dsp::decode::open_format(bare);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->track().frames, std::optional<std::int64_t>(got->frames()));
  EXPECT_EQ(opened->track().sample_rate, 44100);
  EXPECT_EQ(dsp::decode::declared_frames(bare, opened->track()), std::nullopt);
}

// Rates the decoder library cannot hold in its int (0 Hz, 2^31 Hz and up)
// are named in the same sentence as any other unusable rate, not in the
// library's "SF_INFO struct incomplete".
TEST(Decode, AnUnholdableDeclaredRateIsNamed) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("tone.wav"), aiff = dir.file("tone.aiff");
  ASSERT_TRUE(sh("sox -n -r 44100 -c 1 -b 16 " + q(wav) + " synth 0.1 sine 440"));
  ASSERT_TRUE(sh("sox -n -r 44100 -c 1 -b 16 " + q(aiff) + " synth 0.1 sine 440"));
  const auto wav_bytes = dsptest::read_bytes(wav), aiff_bytes = dsptest::read_bytes(aiff);
  ASSERT_EQ(dsptest::u32_at(wav_bytes, 24), 44100u);
  EXPECT_EQ(dsp::decode::declared_rate(wav), 44100.0);
  EXPECT_EQ(dsp::decode::declared_rate(aiff), 44100.0);
  for (std::uint32_t rate : {0u, 2147483648u, 4294967295u}) {
    const std::string bad = dir.file("rate" + std::to_string(rate) + ".wav");
    auto b = wav_bytes;
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    dsptest::write_bytes(bad, b);
    const std::string sentence = bad + " has an unsupported sample rate (" + std::to_string(rate) + " Hz)";
    EXPECT_EQ(dsp::decode::decode_file(bad).error(), sentence);
    EXPECT_EQ(dsp::decode::open_format(bad).error(), sentence);
  }
  // An AIFF rate is an 80-bit float; a negative one is refused by the
  // library the same way.
  auto b = aiff_bytes;
  const std::string comm = "COMM";
  auto at = std::search(b.begin(), b.end(), comm.begin(), comm.end());
  ASSERT_NE(at, b.end());
  const std::size_t rate_at = static_cast<std::size_t>(at - b.begin()) + 16;
  ASSERT_EQ(b[rate_at], 0x40);
  b[rate_at] = 0xC0;
  const std::string negative = dir.file("negative.aiff");
  dsptest::write_bytes(negative, b);
  EXPECT_EQ(dsp::decode::decode_file(negative).error(), negative + " has an unsupported sample rate (-44100 Hz)");
}

TEST(Decode, MediaFoundationNameOnAReadableFileDecodes) {
  testsupport::TempDir dir;
  write_file(dir.file("really-a-wav.m4a"), wav_bytes(16, "", ""));
  EXPECT_TRUE(dsp::decode::is_mf_extension(dir.file("really-a-wav.m4a")));
  auto got = dsp::decode::decode_file(dir.file("really-a-wav.m4a"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->frames(), 16u);
}

TEST(Decode, TruncatedMp3DecodesUpToTheDamage) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("t.wav"), mp3 = dir.file("t.mp3"), cut = dir.file("cut.mp3");
  ASSERT_TRUE(sh("sox -n -r 44100 -c 2 " + q(wav) + " synth 2 sine 440 gain -6"));
  ASSERT_TRUE(sh("lame --quiet -b 128 " + q(wav) + " " + q(mp3)));
  ASSERT_TRUE(sh("head -c 16001 " + q(mp3) + " > " + q(cut)));
  auto full = dsp::decode::decode_file(mp3);
  auto part = dsp::decode::decode_file(cut);
  ASSERT_TRUE(full.ok()) << full.error();
  ASSERT_TRUE(part.ok()) << part.error();
  EXPECT_GT(part->frames(), 20000u);
  EXPECT_LT(part->frames(), full->frames());
  EXPECT_EQ(part->channels.size(), 2u);
}

// Where each MPEG-1 layer III frame of a file starts, after an ID3v2 tag.
std::vector<std::size_t> mp3_frames(const std::vector<std::uint8_t>& b) {
  static constexpr unsigned kKbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr unsigned kRates[3] = {44100, 48000, 32000};
  std::size_t at = 0;
  if (b.size() > 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
    at = 10 + (std::size_t(b[6]) << 21 | std::size_t(b[7]) << 14 | std::size_t(b[8]) << 7 | b[9]);
  }
  std::vector<std::size_t> starts;
  while (at + 4 <= b.size() && b[at] == 0xFF && (b[at + 1] & 0xFE) == 0xFA) {
    starts.push_back(at);
    at += 144 * kKbps[b[at + 2] >> 4] * 1000 / kRates[(b[at + 2] >> 2) & 3] + ((b[at + 2] >> 1) & 1);
  }
  return starts;
}

// An MP3 damaged in the middle (a frame cut short, stray bytes that read
// as frame headers of another rate) is read to its end past the damage, and
// the probe's length, which "sampleInfo" and "peaks" give, is what decoding
// gives (before, decoding stopped at the damage: at 30 % and at the first
// stray bytes). Stray bytes alone lose nothing: the file decodes as it did
// without them; a frame cut short loses that frame, and what follows is
// the undamaged audio one frame earlier.
TEST(Decode, AnMp3IsReadPastADamagedFrame) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("a.wav");
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 -b 16 " + q(wav) + " synth 3 sine 440 pinknoise gain -10"));
  ASSERT_TRUE(sh("lame --quiet -b 192 " + q(wav) + " " + q(dir.file("cbr.mp3"))));
  ASSERT_TRUE(sh("lame --quiet -V 2 -t " + q(wav) + " " + q(dir.file("bare.mp3"))));
  const auto cbr = dsptest::read_bytes(dir.file("cbr.mp3")), bare = dsptest::read_bytes(dir.file("bare.mp3"));
  const auto cbr_frames = mp3_frames(cbr), bare_frames = mp3_frames(bare);
  ASSERT_GT(cbr_frames.size(), 120u);
  ASSERT_GT(bare_frames.size(), 120u);

  auto cut = cbr;  // the frame at 30 % cut to its first half
  const std::size_t at = cbr_frames[cbr_frames.size() * 3 / 10], next = cbr_frames[cbr_frames.size() * 3 / 10 + 1];
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(at + (next - at) / 2), cut.begin() + static_cast<std::ptrdiff_t>(next));
  dsptest::write_bytes(dir.file("cut.mp3"), cut);
  // Header-like bytes of 32000, 44100 and 22050 Hz before every 40th frame.
  const std::uint8_t strays[3][4] = {{0xFF, 0xFB, 0x98, 0x44}, {0xFF, 0xFB, 0x90, 0xC4}, {0xFF, 0xF3, 0x80, 0x00}};
  auto stray = bare;
  for (std::size_t i = bare_frames.size() - 1; i > 0; --i) {
    if (i % 40 == 0) stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(bare_frames[i]), strays[i / 40 % 3], strays[i / 40 % 3] + 4);
  }
  dsptest::write_bytes(dir.file("stray.mp3"), stray);

  auto decode = [&](const char* name) {
    auto got = dsp::decode::decode_file(dir.file(name));
    EXPECT_TRUE(got.ok()) << name << ": " << got.error();
    auto opened = dsp::decode::open_format(dir.file(name));
    EXPECT_TRUE(opened.ok()) << name;
    if (got.ok() && opened.ok()) {
      EXPECT_EQ(opened->track().frames, std::optional<std::int64_t>(got->frames())) << name;
    }
    return got.ok() ? std::move(got).value() : dsp::SampleData{};
  };
  const auto whole = decode("cbr.mp3"), damaged = decode("cut.mp3");
  ASSERT_EQ(whole.frames(), 144000u);
  ASSERT_GE(damaged.frames(), whole.frames() - 1152);
  ASSERT_LT(damaged.frames(), whole.frames());
  // The last second as it was, one frame earlier.
  for (std::size_t ch = 0; ch < 2; ++ch) {
    float worst = 0;
    for (std::size_t i = whole.frames() - 48000; i < whole.frames() - 1152; ++i) {
      worst = std::max(worst, std::fabs(whole.channels[ch][i] - damaged.channels[ch][i - 1152]));
    }
    EXPECT_LT(worst, 1e-6f) << "channel " << ch;
  }
  float loudest = 0;
  for (float v : damaged.channels[0]) loudest = std::max(loudest, std::fabs(v));
  float was = 0;
  for (float v : whole.channels[0]) was = std::max(was, std::fabs(v));
  EXPECT_LT(loudest, was * 1.5f) << "no burst where the frame was cut";

  const auto clean = decode("bare.mp3"), strayed = decode("stray.mp3");
  ASSERT_GT(clean.frames(), 144000u);
  EXPECT_EQ(strayed.frames(), clean.frames());
  EXPECT_TRUE(strayed.channels == clean.channels);
}

// A damaged MP3 has no burst where a reference decoder (libmad, through
// sox) is clean: half a frame cut out, 200 bytes zeroed or 300 bytes of
// noise written over a frame, in a passage of a quiet sine coded at a low
// rate, where the frames after the damage take most of their data from the
// frames before. Before, such frames decoded as bursts of noise (up to 0.43
// against 0.065), in 26 of the 36 files with a cut or zeroed bytes: a frame
// muted for its reservoir lost its reach into the reservoir too, so the
// frames after it read stale bytes in its place; and noise inside a frame
// whose header stood was decoded as it came (9 of the 12 files with noise
// in one run, one up to 9.4). The noise is the same on every run (-R), so
// a run tells the same files as the last.
TEST(Decode, ADamagedMp3HasNoBurstWhereAReferenceDecoderIsClean) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("src.wav");
  ASSERT_TRUE(sh("sox -R -n -r 44100 -c 2 -b 16 " + q(dir.file("n.wav")) + " synth 2 pinknoise gain -12"));
  ASSERT_TRUE(sh("sox -n -r 44100 -c 2 -b 16 " + q(dir.file("s.wav")) + " synth 5 sine 440 vol 0.05"));
  ASSERT_TRUE(sh("sox " + q(dir.file("n.wav")) + " " + q(dir.file("s.wav")) + " " + q(wav)));
  auto read_raw = [](const std::string& path) {
    const auto b = dsptest::read_bytes(path);
    std::vector<float> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
  };
  auto peak = [](const std::vector<float>& v, double from, double to) {
    float p = 0;
    for (std::size_t i = static_cast<std::size_t>(from * 44100); i < std::min(v.size(), std::size_t(to * 44100)); ++i)
      p = std::max(p, std::fabs(v[i]));
    return p;
  };
  int bursts = 0, files = 0;
  for (const char* encoding : {"-V 5", "-V 7 --resample 44.1", "-b 128", "-m m -b 96"}) {
    const std::string mp3 = dir.file("a.mp3");
    ASSERT_TRUE(sh(std::string("lame --quiet ") + encoding + " " + q(wav) + " " + q(mp3)));
    const auto bytes = dsptest::read_bytes(mp3);
    const auto starts = mp3_frames(bytes);
    for (double at : {3.0, 4.25, 5.5}) {
      const std::size_t k = static_cast<std::size_t>(at * 44100 / 1152) + 1;
      ASSERT_LT(k + 1, starts.size());
      const std::size_t from = starts[k], size = starts[k + 1] - starts[k];
      for (const char* damage : {"second half cut", "first half cut", "200 bytes zeroed", "300 bytes of noise"}) {
        SCOPED_TRACE(std::string(encoding) + ", " + damage + " at " + std::to_string(at) + " s");
        auto b = bytes;
        const auto it = b.begin() + static_cast<std::ptrdiff_t>(from);
        if (damage[0] == 's') b.erase(it + static_cast<std::ptrdiff_t>(size / 2), it + static_cast<std::ptrdiff_t>(size));
        if (damage[0] == 'f') b.erase(it, it + static_cast<std::ptrdiff_t>(size / 2));
        if (damage[0] == '2') std::fill(it + 7, it + 207, 0);
        // Noise after the header, which stands.
        std::uint32_t x = static_cast<std::uint32_t>(k);
        if (damage[0] == '3')
          for (auto n = it + 4; n != it + 304; ++n) *n = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        const std::string damaged = dir.file("damaged.mp3"), ref = dir.file("ref.raw");
        dsptest::write_bytes(damaged, b);
        ASSERT_TRUE(sh("sox -t mp3 " + q(damaged) + " -t f32 -c 1 " + q(ref) + " remix 1"));
        auto got = dsp::decode::decode_file(damaged);
        ASSERT_TRUE(got.ok()) << got.error();
        const float ours = peak(got->channels[0], at - 0.6, at + 0.9), theirs = peak(read_raw(ref), at - 0.6, at + 0.9);
        ++files;
        if (ours > 1.5f * theirs) {
          ++bursts;
          ADD_FAILURE() << "peak " << ours << " where the reference decoder gives " << theirs;
        }
      }
    }
  }
  EXPECT_EQ(bursts, 0) << "of " << files;
}

// A FLAC file with damaged bytes is read to its end: a frame that fails
// its checks is muted (or, lost to a damaged header, stood in for by
// silence of its length), every other sample is the source's exactly, and
// the reader says what it muted. Before, decoding stopped at the first
// damaged frame (at 10 % of a 12 s file: 45056 of 529200 frames). A file
// that really ends early is still read only as far as it goes.
TEST(Decode, AFlacIsReadPastDamagedFrames) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("src.wav");
  ASSERT_TRUE(sh("sox -R -n -r 44100 -c 2 -b 16 " + q(wav) + " synth 12 sine 440 pinknoise gain -6"));
  const std::string encoders[] = {"flac -s -o {out} {in}", "sox {in} {out}"};
  auto source = dsp::decode::decode_file(wav);
  ASSERT_TRUE(source.ok()) << source.error();
  ASSERT_EQ(source->frames(), 529200u);
  for (std::size_t e = 0; e < std::size(encoders); ++e) {
    const std::string flac = dir.file("whole" + std::to_string(e) + ".flac");
    ASSERT_TRUE(sh(fill(encoders[e], wav, flac)));
    auto whole = dsp::decode::decode_file(flac);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_TRUE(whole->channels == source->channels) << "an undamaged file decodes exactly";
    const auto bytes = dsptest::read_bytes(flac);
    for (std::size_t width : {1u, 8u}) {
      for (int percent = 5; percent <= 95; percent += 10) {
        SCOPED_TRACE("encoder " + std::to_string(e) + ", " + std::to_string(width) + " bytes at " +
                     std::to_string(percent) + " %");
        auto damaged = bytes;
        const std::size_t at = damaged.size() * static_cast<std::size_t>(percent) / 100;
        for (std::size_t i = at; i < at + width; ++i) damaged[i] ^= 0x5A;
        const std::string path = dir.file("damaged.flac");
        dsptest::write_bytes(path, damaged);
        auto got = dsp::decode::decode_file(path);
        ASSERT_TRUE(got.ok()) << got.error();
        ASSERT_EQ(got->frames(), source->frames());
        std::size_t muted = 0;
        for (std::size_t i = 0; i < got->frames(); ++i) {
          if (got->channels[0][i] == source->channels[0][i] && got->channels[1][i] == source->channels[1][i]) continue;
          ASSERT_EQ(got->channels[0][i], 0.0f) << "frame " << i;
          ASSERT_EQ(got->channels[1][i], 0.0f) << "frame " << i;
          ++muted;
        }
        EXPECT_LE(muted, 3u * 4608u) << "at most the frames the damage touched";
        auto reader = dsp::decode::open_format(path);
        ASSERT_TRUE(reader.ok());
        std::vector<float> buf(4096 * 2);
        while (reader->read(buf.data(), 4096) > 0) {
        }
        EXPECT_GE(reader->damage().frames, muted);
        EXPECT_GE(reader->damage().places, muted > 0 ? 1u : 0u);
      }
    }
    // Cut short, not damaged: read as far as it goes, and nothing is muted.
    const std::string cut = dir.file("cut.flac");
    ASSERT_TRUE(sh("head -c " + std::to_string(bytes.size() / 2) + " " + q(flac) + " > " + q(cut)));
    auto reader = dsp::decode::open_format(cut);
    ASSERT_TRUE(reader.ok());
    std::vector<float> buf(4096 * 2);
    std::size_t frames = 0;
    while (std::size_t n = reader->read(buf.data(), 4096)) frames += n;
    EXPECT_GT(frames, 200000u);
    EXPECT_LT(frames, 300000u);
    EXPECT_EQ(reader->damage().frames, 0u);
  }
}

// One flipped byte in any page of an Ogg Vorbis file past its headers: the
// page fails its checksum and its audio is lost. What is lost is muted in
// place (with the stretch the decoder laps across the gap), every other
// frame is the undamaged file's own at its own place, and the length is
// kept. Before, the page's audio was left out and everything after it came
// early; damage in the page before the last lost the rest of the file.
TEST(Decode, AnOggVorbisFileKeepsItsTimeAcrossADamagedPage) {
  testsupport::TempDir dir;
  for (const int rate : {44100, 48000}) {
    const std::string wav = dir.file("src.wav"), ogg = dir.file("whole.ogg");
    ASSERT_TRUE(sh("sox -R -n -r " + std::to_string(rate) + " -c 2 -b 16 " + q(wav) +
                   " synth 3 sine 440 pinknoise gain -6"));
    ASSERT_TRUE(sh("oggenc -Q -q 6 -o " + q(ogg) + " " + q(wav)));
    auto whole = dsp::decode::decode_file(ogg);
    ASSERT_TRUE(whole.ok()) << whole.error();
    ASSERT_EQ(whole->frames(), std::size_t(3 * rate));
    // The pages: where each starts and the granule position it ends on.
    const auto bytes = dsptest::read_bytes(ogg);
    std::vector<std::size_t> starts;
    std::vector<std::int64_t> granules;
    for (std::size_t at = 0; at + 27 <= bytes.size();) {
      ASSERT_EQ(std::memcmp(&bytes[at], "OggS", 4), 0) << at;
      std::int64_t g = 0;
      for (int i = 7; i >= 0; --i) g = g << 8 | bytes[at + 6 + static_cast<std::size_t>(i)];
      std::size_t body = 0;
      for (std::size_t i = 0; i < bytes[at + 26]; ++i) body += bytes[at + 27 + i];
      starts.push_back(at);
      granules.push_back(g);
      at += 27 + bytes[at + 26] + body;
    }
    ASSERT_GE(starts.size(), 6u);
    std::size_t rows = 0;
    // Page 0 and 1 hold the headers; the last page has no page after it to
    // tell where its audio goes.
    for (std::size_t page = 2; page + 1 < starts.size(); ++page) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, page " + std::to_string(page) + " of " + std::to_string(starts.size()));
      auto damaged = bytes;
      const std::size_t end = page + 1 < starts.size() ? starts[page + 1] : bytes.size();
      damaged[(starts[page] + 27 + end) / 2] ^= 0x5A;
      const std::string path = dir.file("damaged.ogg");
      dsptest::write_bytes(path, damaged);
      auto got = dsp::decode::decode_file(path);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->frames(), whole->frames());
      std::size_t muted = 0, first = got->frames(), last = 0;
      const bool last_audio = page + 2 == starts.size();
      for (std::size_t i = 0; i < got->frames(); ++i) {
        if (got->channels[0][i] == whole->channels[0][i] && got->channels[1][i] == whole->channels[1][i]) continue;
        // After damage in the page before the last, the decoder cannot trim
        // the last block: what follows is placed by the stream's end.
        if (last_audio && i >= static_cast<std::size_t>(granules[page])) continue;
        ASSERT_EQ(got->channels[0][i], 0.0f) << "frame " << i;
        ASSERT_EQ(got->channels[1][i], 0.0f) << "frame " << i;
        ++muted;
        first = std::min(first, i);
        last = i;
      }
      // The muted stretch lies about the lost page's audio.
      EXPECT_GT(muted, 0u);
      EXPECT_GE(first + 4096, static_cast<std::size_t>(granules[page - 1]));
      EXPECT_LE(last, static_cast<std::size_t>(granules[page]) + 4096);
      auto reader = dsp::decode::open_format(path);
      ASSERT_TRUE(reader.ok());
      std::vector<float> buf(4096 * 2);
      while (reader->read(buf.data(), 4096) > 0) {
      }
      EXPECT_EQ(reader->damage().places, 1u);
      EXPECT_GE(reader->damage().frames, muted);
      ++rows;
    }
    EXPECT_GE(rows, 4u);
  }
}

TEST(Decode, Extensions) {
  using dsp::decode::extension;
  EXPECT_EQ(extension("/a/b/kick.WAV"), "WAV");
  EXPECT_EQ(extension("/a/b.c/kick"), std::nullopt);
  EXPECT_EQ(extension("/a/.hidden"), std::nullopt);
  EXPECT_EQ(extension("/a/.."), std::nullopt);
  EXPECT_EQ(extension("x.tar.gz"), "gz");
  EXPECT_EQ(extension("x.\xff"), std::nullopt);
  EXPECT_EQ(dsp::decode::display("/a/\xff.wav"), "/a/\xef\xbf\xbd.wav");
  for (const char* p : {"a.m4a", "a.M4B", "a.mp4", "a.m4v", "a.aac", "a.adts", "a.3gp", "a.3g2", "a.wma", "a.asf",
                        "a.wmv", "a.mov", "a.ac3", "a.ec3", "a.AMR"}) {
    EXPECT_TRUE(dsp::decode::is_mf_extension(p)) << p;
  }
  EXPECT_FALSE(dsp::decode::is_mf_extension("a.mp3"));
  EXPECT_FALSE(dsp::decode::is_mf_extension("m4a"));
}

TEST(OpenFormat, ProbesWithoutDecoding) {
  testsupport::TempDir dir;
  const std::string path = dir.file("p.flac");
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 -b 24 " + q(path) + " synth 1.5 sine 440"));
  auto r = dsp::decode::open_format(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->track().container, "FLAC");
  EXPECT_EQ(r->track().channels, 2);
  EXPECT_EQ(r->track().sample_rate, 48000);
  EXPECT_EQ(r->track().frames, std::optional<std::int64_t>(72000));
  EXPECT_TRUE(r->track().codec_supported);
}

}  // namespace decode_test
