#pragma once
// Checking a whole factory family: its entries rendered and finished, the
// root read back from the written file, and the pitch YIN hears.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dsp/blocks/pitch.h"
#include "dsp/decode.h"
#include "dsp/factory/library.h"
#include "dsp/factory/master.h"
#include "support/proc.h"
#include "tests/dsp/factory/wav_bytes.h"

namespace factorytest {

// Shape of one entry as a family table gives it.
struct Expected {
  std::string path;
  std::size_t channels;  // of the generator's output
  std::optional<std::uint8_t> root;
};

struct Rendered {
  dsp::factory::Channels raw;
  dsp::factory::Channels finished;  // normalised, before dither
  std::optional<std::uint8_t> root_read_back;
  std::size_t file_channels = 0;
};

// Renders every entry once, finishes it and reads its root back from the
// written file.
inline std::vector<Rendered> render_all(const std::vector<dsp::factory::library::Spec>& list) {
  testsupport::TempDir dir;
  std::vector<Rendered> out;
  for (const auto& s : list) {
    Rendered r;
    r.raw = s.generator();
    const auto done = dsp::factory::master::finish(s, r.raw);
    const std::string file = dir.file("entry.wav");
    write_bytes(file, done.bytes);
    r.root_read_back = dsp::decode::read_wav_root_key(file);
    r.file_channels = done.channel_count;
    r.finished = done.channels;
    out.push_back(std::move(r));
  }
  return out;
}

// Paths, channel counts and roots of a rendered family against its table.
inline void expect_family(const std::vector<dsp::factory::library::Spec>& list, const std::vector<Rendered>& rendered,
                          const std::vector<Expected>& table) {
  ASSERT_EQ(list.size(), table.size());
  ASSERT_EQ(rendered.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].path);
    EXPECT_EQ(list[i].path, table[i].path);
    EXPECT_EQ(rendered[i].raw.size(), table[i].channels);
    EXPECT_EQ(rendered[i].file_channels, table[i].channels);
    EXPECT_EQ(list[i].root, table[i].root);
    EXPECT_EQ(rendered[i].root_read_back, table[i].root);
  }
}

// The median frequency YIN reports over [from, to) samples of x, 0 when it
// never hears a pitch.
inline float median_pitch(const std::vector<float>& x, std::size_t from, std::size_t to, float fmin, float fmax) {
  dsp::blocks::pitch::Yin yin(48000.0f, fmin, fmax);
  std::vector<float> heard;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) {
    yin.push(x[i]);
    if (i >= from + 4800 && i % 256 == 0 && yin.frequency > 0.0f) heard.push_back(yin.frequency);
  }
  if (heard.empty()) return 0.0f;
  std::nth_element(heard.begin(), heard.begin() + heard.size() / 2, heard.end());
  return heard[heard.size() / 2];
}

}  // namespace factorytest
