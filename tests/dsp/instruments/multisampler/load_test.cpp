// The multisample loader over sox-made files: the decode plan, the 16-bit
// chunked decode against the whole-file path, the budget, the report texts,
// loops, plain files and files that are not files.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/multisampler/build.h"
#include "dsp/instruments/multisampler/load.h"
#include "dsp/instruments/multisampler/ms_fixtures.h"

namespace load_test {

namespace ms = dsp::instruments::multisampler;
using ms::load::LoadLimits;

const LoadLimits kPlenty{1u << 30, 0};

ms::set::MultiSampleSet loaded(const std::string& path, const LoadLimits& limits = kPlenty) {
  auto r = ms::load::load_set(path, limits);
  if (!r) ADD_FAILURE() << r.error();
  return std::move(r).value();
}

std::vector<std::string> texts(const ms::set::Report& report) {
  std::vector<std::string> out;
  for (const auto& [level, text] : report) out.push_back(level + " " + text);
  return out;
}

TEST(MultisampleLoad, SharedFileDecodedOnceAndMissingFilesListedOnce) {
  ms_fixtures::Folder f;
  f.sox("s.wav", "-r 48000 -b 16 -c 1", "0.25 sine 440");
  f.text("kit.sfz",
         "<region> sample=s.wav key=60\n<region> sample=s.wav key=62\n<region> sample=s.wav key=64\n"
         "<region> sample=gone.wav offset=10\n<region> sample=gone.wav key=30\n<region> sample=s.wav end=0 "
         "offset=100\n");
  const auto set = loaded(f.file("kit.sfz"));
  ASSERT_EQ(set.samples.size(), 1u);
  EXPECT_EQ(set.regions.size(), 3u);
  EXPECT_EQ(set.samples[0].frames, 12000u);
  const auto lines = texts(set.report);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("info Loaded kit.sfz: 3 regions, 2 silent, 1 samples, 0.0 MB in ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "warn kit.sfz: 1 sample file(s) are missing (gone.wav); their regions stay silent");
  EXPECT_EQ(set.regions_for(62).size(), 1u);
  EXPECT_EQ(set.regions_for(61).size(), 0u);
  // A leading "/" stays under the SFZ's folder.
  f.text("lead.sfz", "<region> sample=/s.wav\n");
  EXPECT_EQ(loaded(f.file("lead.sfz")).samples.size(), 1u);
}

// Octave copies are made only for samples that the set's regions read past
// 4x, as far as they read them, and what the set reports and the budget
// counts is all it holds, copies included.
TEST(MultisampleLoad, OctaveCopiesOnlyWhereTheMappingReachesAndCounted) {
  ms_fixtures::Folder f;
  // At 44.1 kHz, the lowest device rate the copies are made for: a read
  // two octaves up is exactly 4x.
  f.sox("s.wav", "-r 44100 -b 16 -c 1", "1 sine 440");
  const std::uint64_t data = 44100 * 2;
  const struct {
    const char* name;
    std::string sfz;
    std::size_t levels;
  } rows[] = {
      // A drum kit: each sample on its own key, or the same sample over keys without tracking.
      {"own_key", "<region> sample=s.wav key=36\n<region> sample=s.wav key=49\n", 0},
      {"no_tracking", "<region> sample=s.wav lokey=0 hikey=127 pitch_keycenter=36 pitch_keytrack=0\n", 0},
      {"two_octaves_up", "<region> sample=s.wav lokey=36 hikey=60 pitch_keycenter=36\n", 0},
      {"three_octaves_up", "<region> sample=s.wav lokey=36 hikey=72 pitch_keycenter=36\n", 1},
      {"tuned_up", "<region> sample=s.wav lokey=36 hikey=60 pitch_keycenter=36 tune=1300\n", 2},
      {"five_octaves_up", "<region> sample=s.wav lokey=36 hikey=96 pitch_keycenter=36\n", 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    f.text("k.sfz", r.sfz);
    const auto set = loaded(f.file("k.sfz"));
    ASSERT_EQ(set.samples.size(), 1u);
    EXPECT_EQ(set.samples[0].octaves.size(), r.levels);
    std::uint64_t held = data;
    for (const auto& o : set.samples[0].octaves) held += o.data.size() * 2;
    EXPECT_EQ(set.bytes(), held);
    EXPECT_EQ(held > data, r.levels > 0);
    // A byte short of all the copies, the set still loads, with fewer.
    if (r.levels > 0) {
      const auto fewer = loaded(f.file("k.sfz"), {held - 1, 0});
      EXPECT_LT(fewer.samples[0].octaves.size(), r.levels);
      EXPECT_LE(fewer.bytes(), held - 1);
    }
  }
}

// A set whose samples fit its budget loads, whatever its key range: the
// copies are made only as far as the budget holds them, with room left for
// the working memory of those being made, one level at a time over all
// samples. Six stereo samples each over every key from root 60 want four
// levels of copies, about as much again as the samples.
TEST(MultisampleLoad, ASetWhoseSamplesFitLoadsWithTheCopiesItsBudgetHolds) {
  ms_fixtures::Folder f;
  std::string sfz;
  for (int i = 0; i < 6; ++i) {
    f.sox("s" + std::to_string(i) + ".wav", "-r 48000 -b 16 -c 2", "1 sine " + std::to_string(300 + 50 * i));
    sfz += "<region> sample=s" + std::to_string(i) + ".wav lokey=0 hikey=127 pitch_keycenter=60\n";
  }
  f.text("layers.sfz", sfz);
  const std::uint64_t samples = 6 * 48000 * 2 * 2;
  const auto whole = loaded(f.file("layers.sfz"));
  const std::uint64_t copies = whole.bytes() - samples;
  ASSERT_GT(copies, samples / 2);
  // What making one sample's copies takes besides what it holds.
  const std::uint64_t work = ms::set::copy_plan(whole.samples, whole.regions, ~std::uint64_t{0}).work_bytes;
  for (const std::uint64_t budget :
       {samples, samples + work + copies / 3, samples + work + copies * 2 / 3, samples + work + copies}) {
    SCOPED_TRACE(budget);
    const auto set = loaded(f.file("layers.sfz"), {budget, 0});
    ASSERT_EQ(set.samples.size(), 6u);
    const auto plan = ms::set::copy_plan(set.samples, set.regions, budget);
    EXPECT_LE(set.bytes() + plan.work_bytes, budget);
    EXPECT_EQ(set.bytes(), samples + plan.bytes);
    std::size_t least = 4, most = 0;
    for (const auto& s : set.samples) {
      least = std::min(least, s.octaves.size());
      most = std::max(most, s.octaves.size());
    }
    EXPECT_LE(most, least + 1);
    EXPECT_EQ(budget == samples, most == 0);
    if (budget == samples + work + copies) EXPECT_EQ(least, 4u);
  }
  // Samples past the budget are refused before they are all decoded, and
  // the sentence names them.
  const auto refused = ms::load::load_set(f.file("layers.sfz"), {samples - 1, 1});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("trim long samples"), std::string::npos) << refused.error();
}

TEST(MultisampleLoad, FailuresAndTheirSentences) {
  ms_fixtures::Folder f;
  f.sox("s.wav", "-r 48000 -b 16 -c 2", "1 sine 440 sine 660");
  f.text("big.sfz", "<region> sample=s.wav\n");
  f.text("none.sfz", "<region> sample=s.wav end=0 offset=100\n<region> sample=*sine\n");
  f.text("empty.sfz", "<region> lokey=c\n");
  f.text("six.sfz",
         "<region> sample=a.wav\n<region> sample=b.wav\n<region> sample=c.wav\n<region> sample=d.wav\n"
         "<region> sample=e.wav\n<region> sample=f.wav\n<region> sample=s.wav\n");
  f.text("clip.m4a", "not audio at all");
  f.text("mf.sfz", "<region> sample=clip.m4a\n");
  ASSERT_EQ(::mkfifo(f.file("x.sfz").c_str(), 0600), 0);

  const struct {
    std::string file;
    LoadLimits limits;
    std::string error;
  } rows[] = {
      {"big.sfz", {100000, 1},
       "big.sfz needs more than 0 MB of RAM (the limit per instrument), so it was not loaded; trim long samples "
       "with end= or map fewer layers"},
      {"s.wav", {100000, 0}, "s.wav needs 0 MB of RAM, over the 0 MB limit per instrument"},
      {"none.sfz", kPlenty, "None of the 2 regions of none.sfz could be loaded (no region maps a sample)"},
      {"empty.sfz", kPlenty, "empty.sfz has no playable <region> (line 1: lokey=c is not a key (use 60 or c4))"},
      {"mf.sfz", kPlenty,
       "None of the 1 regions of mf.sfz could be loaded (Unsupported audio file " + f.file("clip.m4a") +
           ": .m4a files need Windows Media Foundation, which this build doesn't include)"},
      {"x.sfz", kPlenty, "Cannot open " + f.file("x.sfz") + ": not a regular file"},
      {"nothere.sfz", kPlenty, "Cannot open " + f.file("nothere.sfz") + ": No such file or directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = ms::load::load_set(f.file(r.file), r.limits);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), r.error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  const auto six = loaded(f.file("six.sfz"));
  EXPECT_EQ(texts(six.report).back(),
            "warn six.sfz: 6 sample file(s) are missing (a.wav, b.wav, c.wav, d.wav, e.wav and 1 more); their "
            "regions stay silent");
}

TEST(MultisampleLoad, RegionConversionsAndLoops) {
  ms_fixtures::Folder f;
  f.sox("s.wav", "-r 44100 -b 16 -c 1", "0.1 sine 440");
  f.smpl("s.wav", 48);
  f.text("loops.sfz",
         "<region> sample=s.wav offset=50 loop_start=100 loop_end=199 loop_mode=loop_continuous\n"
         "<region> sample=s.wav loop_start=100 loop_end=100\n"
         "<region> sample=s.wav pitch_keycenter=sample\n"
         "<region> sample=s.wav end=9223372036854775807 loop_end=18446744073709551615 loop_start=10\n"
         "<region> sample=s.wav offset=1e300 end=1e300\n<region> sample=s.wav offset=1e300\n"
         "<region> sample=s.wav lokey=80 hikey=70 volume=1e30 pan=-400 tune=250 transpose=-1000\n");
  const auto set = loaded(f.file("loops.sfz"));
  ASSERT_EQ(set.regions.size(), 5u);  // one range holds no audio, one is empty
  const auto& r = set.regions;
  EXPECT_EQ(r[0].loop_start, 50u);
  EXPECT_EQ(r[0].loop_end, 150u);
  EXPECT_EQ(r[0].loop_mode, 2);
  EXPECT_EQ(r[1].loop_start, 0u);
  EXPECT_EQ(r[1].loop_end, 4410u);
  EXPECT_EQ(r[2].root, 48.0f);
  EXPECT_EQ(r[3].loop_start, 10u);
  EXPECT_EQ(r[3].loop_end, 4410u);
  EXPECT_EQ(set.samples[r[3].sample].frames, 4410u);
  EXPECT_EQ(r[4].lokey, 1);
  EXPECT_EQ(r[4].hikey, 0);
  EXPECT_FLOAT_EQ(r[4].gain, std::pow(10.0f, 24.0f / 20.0f));
  EXPECT_EQ(r[4].pan, -1.0f);
  EXPECT_FLOAT_EQ(r[4].tune, -127.0f + 2.5f);
  EXPECT_EQ(texts(set.report).back(),
            "warn loops.sfz: 1 sample file(s) could not be decoded (s.wav (no audio in the mapped range)); their "
            "regions stay silent");

  // A plain WAV: one region over every key and velocity at the file's root.
  const auto plain = loaded(f.file("s.wav"));
  ASSERT_EQ(plain.regions.size(), 1u);
  EXPECT_EQ(plain.regions[0].root, 48.0f);
  EXPECT_EQ(plain.regions[0].lovel, 0);
  EXPECT_EQ(plain.regions_for(0).size(), 1u);
  EXPECT_EQ(plain.regions_for(127).size(), 1u);
  EXPECT_EQ(plain.samples[0].fade, 88u);  // 2 ms at 44.1 kHz
  EXPECT_TRUE(plain.report.empty());
}

// Decodes [start, end) of a file by the chunked path and by the whole-file
// path and checks that they agree; the chunked sample and its budget's use.
struct Decoded {
  ms::set::MsSample sample;
  std::size_t used = 0;
};
std::optional<Decoded> decode_both(const std::filesystem::path& file, std::uint64_t start,
                                   std::optional<std::uint64_t> end) {
  ms::load::Budget b1, b2;
  b1.max_bytes = b2.max_bytes = 1u << 30;
  auto chunked = ms::load::decode_range(file, start, end, b1);
  auto whole = ms::load::decode_range_whole(file, start, end, b2);
  if (!std::holds_alternative<ms::set::MsSample>(chunked) || !std::holds_alternative<ms::set::MsSample>(whole)) {
    ADD_FAILURE() << "a path refused " << file;
    return std::nullopt;
  }
  auto& a = std::get<ms::set::MsSample>(chunked);
  const auto& w = std::get<ms::set::MsSample>(whole);
  EXPECT_EQ(a.channels, w.channels);
  EXPECT_EQ(a.frames, w.frames);
  EXPECT_EQ(a.fade, w.fade);
  EXPECT_TRUE(a.data == w.data);
  return Decoded{std::move(a), b1.used.load()};
}

// Every format the loader reads: the chunked 16-bit decode of a range gives
// exactly what the whole-file path gives.
TEST(MultisampleLoad, ChunkedDecodeMatchesWholeFile) {
  ms_fixtures::Folder f;
  const struct {
    const char* name;
    const char* format;
    std::uint32_t channels;
    float rate;
  } rows[] = {
      {"a16.wav", "-r 48000 -b 16 -c 1", 1, 48000},   {"a24.wav", "-r 96000 -b 24 -c 2", 2, 96000},
      {"af.wav", "-r 44100 -e float -b 32 -c 2", 2, 44100}, {"a.aiff", "-r 44100 -b 16 -c 2", 2, 44100},
      {"a.flac", "-r 48000 -b 24 -c 2", 2, 48000},    {"a.ogg", "-r 44100 -c 2", 2, 44100},
      {"a.mp3", "-r 48000 -c 1", 1, 48000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    f.sox(r.name, r.format, "1.5 sine 300 sine 500");
    for (const auto& [start, end] : std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>{
             {0, std::nullopt}, {20000, 40000}, {5, std::nullopt}}) {
      const auto got = decode_both(f.file(r.name), start, end);
      ASSERT_TRUE(got);
      const auto& a = got->sample;
      EXPECT_EQ(a.channels, r.channels);
      EXPECT_EQ(a.sample_rate, r.rate);
      EXPECT_GE(got->used, a.bytes());
      if (end) {
        EXPECT_EQ(a.frames, 20000u);
      }
    }
  }
}

// 16-bit tracks take the integer path: every sample value, full scale
// included, and a third channel left out, as the float path gives them.
TEST(MultisampleLoad, SixteenBitChunkedDecodeMatchesWholeFile) {
  for (int s = -32768; s <= 32767; ++s) {
    ASSERT_EQ(ms::set::rescale_i16(static_cast<std::int16_t>(s)), ms::set::to_i16(static_cast<float>(s) / 32768.0f))
        << s;
  }
  ms_fixtures::Folder f;
  const struct {
    const char* name;
    const char* format;
    const char* synth;
  } rows[] = {
      {"n.flac", "-r 48000 -b 16 -c 2", "1.5 whitenoise"},
      {"sq.flac", "-r 44100 -b 16 -c 2", "1.5 square 300 square 500"},
      {"three.flac", "-r 48000 -b 16 -c 3", "1.5 whitenoise"},
      {"n.wav", "-r 48000 -b 16 -c 1", "1.5 whitenoise"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    f.sox(r.name, r.format, r.synth);
    for (const auto& [start, end] : std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>{
             {0, std::nullopt}, {20001, 40000}}) {
      EXPECT_TRUE(decode_both(f.file(r.name), start, end));
    }
  }
}

TEST(MultisampleLoad, OneAndEightThreadsGiveTheSameSet) {
  ms_fixtures::Folder f;
  std::string sfz;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "n" + std::to_string(i) + (i % 2 ? ".flac" : ".wav");
    f.sox(name, i % 3 ? "-r 48000 -b 16 -c 2" : "-r 44100 -b 16 -c 1", "0.3 sine " + std::to_string(200 + 50 * i));
    sfz += "<region> sample=" + name + " key=" + std::to_string(40 + i) + " offset=" + std::to_string(i * 7) + "\n";
  }
  f.text("multi.sfz", sfz);
  const auto one = loaded(f.file("multi.sfz"), {1u << 30, 1});
  const auto eight = loaded(f.file("multi.sfz"), {1u << 30, 8});
  ASSERT_EQ(one.samples.size(), 12u);
  ASSERT_EQ(eight.samples.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(one.samples[i].data == eight.samples[i].data) << i;
    EXPECT_EQ(one.regions[i].sample, eight.regions[i].sample);
    EXPECT_EQ(one.regions[i].lokey, eight.regions[i].lokey);
  }
  EXPECT_EQ(one.key_regions, eight.key_regions);
  EXPECT_NE(one.id, eight.id);
}

TEST(MultisampleLoad, PlanSharesRangesAndSkipsImpossibleOnes) {
  std::vector<dsp::instruments::multisampler::sfz::RegionDef> defs(5);
  defs[0].sample = defs[1].sample = defs[2].sample = defs[3].sample = "a.wav";
  defs[4].sample = "*noise";
  defs[1].end = 99;
  defs[2].end = std::numeric_limits<std::int64_t>::max();
  defs[2].offset = std::numeric_limits<std::uint64_t>::max();
  defs[3].end = std::numeric_limits<std::int64_t>::max();
  const auto p = ms::build::plan(defs);
  ASSERT_EQ(p.jobs.size(), 3u);
  EXPECT_EQ(p.job_of_region[0], 0u);
  EXPECT_EQ(p.jobs[1].end, 100u);
  EXPECT_EQ(p.job_of_region[2], std::nullopt);  // end below a huge offset
  EXPECT_EQ(p.jobs[2].end, 9223372036854775808ull);
  EXPECT_EQ(p.generators, 1u);
}

}  // namespace load_test
