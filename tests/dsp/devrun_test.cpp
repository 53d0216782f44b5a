// The WAV runner from the outside: sox makes the input and measures the output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "dsp/decode.h"
#include "dsp/wav.h"
#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/sh.h"

namespace devrun_test {

using dsptest::q;
using dsptest::sh;
using dsptest::sh_out;

// Drives the devrun program as a shell user would and judges it by its output file, printed text
// and exit status. A typical test makes a WAV in a temporary directory, passes a device id, input,
// output and settings to the runner, then reads the result back. Levels come from sox's report,
// while the byte and sample comparisons read the file directly. Every path is quoted before it
// enters a command line.
std::string devrun() { return q(testsupport::bin_path("devrun")); }

// The number after `label` in sox's "stat" report.
double stat_value(const std::string& report, const std::string& label) {
  const auto at = report.find(label);
  if (at == std::string::npos) return -1.0;
  // Parsing starts just past the first colon after the label; atof skips the padding and stops at
  // the end of the number.
  return std::atof(report.c_str() + report.find(':', at) + 1);
}

TEST(Devrun, ClipsASoxSineAndPrintsTheRealTimeFactor) {
  testsupport::TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 -b 32 -e floating-point " + q(in) + " synth 1 sine 440"));
  const std::string said =
      sh_out(devrun() + " zelvo.clipper " + q(in) + " " + q(out) + " softness=0 ceiling=-6 oversample=0");
  // Searching backwards from position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(said.rfind("real-time factor: ", 0), 0u) << said;
  // sox writes its stat report to standard error, hence the redirection.
  const std::string report = sh_out("sox " + q(out) + " -n stat 2>&1 | cat");
  // The ceiling of -6 dB is 10^(-6/20) = 0.501187 of full scale.
  EXPECT_NEAR(stat_value(report, "Maximum amplitude"), 0.501187, 1e-5) << report;
}

TEST(Devrun, PumpsWithTheTransportPlaying) {
  testsupport::TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 -b 32 -e floating-point " + q(in) + " synth 2 sine 220"));
  ASSERT_TRUE(sh(devrun() + " zelvo.duck " + q(in) + " " + q(out) + " depth=1 --tempo 120 --playing"));
  const double ducked = stat_value(sh_out("sox " + q(out) + " -n stat 2>&1 | cat"), "RMS     amplitude");
  const double plain = stat_value(sh_out("sox " + q(in) + " -n stat 2>&1 | cat"), "RMS     amplitude");
  // A full-scale sine has an RMS of about 0.707. This bound also catches a missing label, which
  // reads as -1.
  EXPECT_GT(plain, 0.6);
  EXPECT_LT(ducked, 0.9 * plain);
}

TEST(Devrun, SameInputGivesTheSameBytesAnotherSecond) {
  testsupport::TempDir dir;
  const std::string in = dir.file("in.wav"), a = dir.file("a.wav"), b = dir.file("b.wav");
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 -b 32 -e floating-point " + q(in) + " synth 0.2 sine 440"));
  ASSERT_TRUE(sh(devrun() + " zelvo.drive " + q(in) + " " + q(a)));
  // Anything stamped with the time of writing (whole seconds) shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(sh(devrun() + " zelvo.drive " + q(in) + " " + q(b)));
  const auto first = dsptest::read_bytes(a);
  // 0.2 s is 9600 frames, or 38400 bytes as two 16-bit channels, so two empty or header-only files
  // cannot pass as equal.
  EXPECT_GT(first.size(), 38400u);
  EXPECT_TRUE(first == dsptest::read_bytes(b));
}

TEST(Devrun, RunsTheDeviceWithSubnormalsFlushed) {
  // A constant 1e-39 (subnormal in 32 bits) reads as 0, as on the engine's
  // threads: the equaliser's output is silence, not a subnormal trickle.
  testsupport::TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  const std::vector<std::vector<float>> tiny(2, std::vector<float>(4800, 1e-39f));
  // The input must be float: in a 16-bit file the value would already be 0 before the device saw
  // it.
  ASSERT_TRUE(dsp::wav::write_wav(in, tiny, 48000, dsp::wav::WavFormat::Float32));
  ASSERT_TRUE(sh(devrun() + " zelvo.eq " + q(in) + " " + q(out) + " b2Gain=3"));
  auto got = dsp::decode::decode_file(out);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->channels.size(), 2u);
  for (const auto& c : got->channels) {
    ASSERT_EQ(c.size(), 4800u);
    for (float x : c) ASSERT_EQ(x, 0.0f);
  }
}

TEST(Devrun, RefusesWithASentence) {
  testsupport::TempDir dir;
  const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
  ASSERT_TRUE(sh("sox -n -r 48000 -c 2 " + q(in) + " synth 0.1 sine 440"));
  const struct {
    std::string args, said;
  } cases[] = {
      {"zelvo.nothing " + q(in) + " " + q(out), "No stock device has the id zelvo.nothing"},
      {"zelvo.comp " + q(in) + " " + q(out) + " nothing=1", "zelvo.comp has no parameter nothing"},
      {"zelvo.comp " + q(in) + " " + q(out) + " ratio=x", "Parameter value is not a number: ratio=x"},
      {"zelvo.comp " + q(in) + " " + q(out) + " --tempo", "Option --tempo needs a value"},
  };
  for (const auto& c : cases) {
    // The shell appends the exit status, so each refusal must be exactly one sentence followed by
    // status 1, with nothing else on either stream.
    EXPECT_EQ(sh_out(devrun() + " " + c.args + " 2>&1; echo $?"), c.said + "\n1\n");
  }
}

}  // namespace devrun_test
