#pragma once
// A private folder of sox-made samples and hand-written SFZ files for the
// multisample loader and player tests.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/proc.h"
#include "support/sh.h"

namespace ms_fixtures {

class Folder {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // sox -n [format options] NAME synth ARGS; fails the test when sox fails.
  std::string sox(const std::string& name, const std::string& format, const std::string& synth) const {
    const std::string out = file(name);
    EXPECT_TRUE(dsptest::sh("sox -n " + format + " " + dsptest::q(out) + " synth " + synth)) << name;
    return out;
  }
  std::string text(const std::string& name, const std::string& body) const {
    const std::string out = file(name);
    std::ofstream(out, std::ios::binary) << body;
    return out;
  }
  // Appends a WAV "smpl" chunk with the unity note.
  void smpl(const std::string& name, int note) const {
    EXPECT_TRUE(dsptest::sh("/usr/bin/python3 " + dsptest::q(std::string(ZELVO_FIXTURES_DIR) +
                                                              "/../dsp/instruments/multisampler/smpl_chunk.py") +
                            " " + dsptest::q(file(name)) + " " + std::to_string(note)));
  }

 private:
  testsupport::TempDir dir_;
};

}  // namespace ms_fixtures
