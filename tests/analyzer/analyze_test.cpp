// The beat-model path with stand-in models run on the real ONNX Runtime,
// and the grid, metre and tempo rules built on model beats.

#include "analyzer/analyze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "analyzer/beat_frontend.h"
#include "analyzer/onnx.h"
#include "support/proc.h"

namespace analyze_test {

using namespace analyzer;
using namespace analyzer::analyze;
using testsupport::TempDir;

// 5 ms bursts at 1 kHz every 0.5 s, at 0.5 and at 0.9 on every fourth.
std::vector<float> clicks(double seconds, double first = 0.0) {
  const double rate = 22050.0;
  std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
  int k = 0;
  // The count starts at the first click, wherever that lies, so the first one is strong even when
  // the track begins with an offset.
  for (double t = first; t < seconds; t += 0.5, ++k) {
    const size_t at = static_cast<size_t>(std::lround(t * rate));
    const float amp = k % 4 == 0 ? 0.9f : 0.5f;
    for (size_t i = 0; i < static_cast<size_t>(0.005 * rate) && at + i < x.size(); ++i) {
      x[at + i] = amp * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / rate));
    }
  }
  return x;
}

class BeatModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The models run inside this test process, so the library path is set before any of them is
    // loaded.
    setenv("ORT_DYLIB_PATH", testsupport::bin_path("libonnxruntime.so").c_str(), 1);
    dir_ = new TempDir;
    const std::string cmd =
        std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" + dir_->path() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string folder(const std::string& name) { return dir_->file(name); }
  static TempDir* dir_;
};
TempDir* BeatModel::dir_ = nullptr;

// A job context that records its progress fractions.
struct Recorder {
  std::mutex mu;
  std::vector<float> fractions;
  JobCtx ctx;
  explicit Recorder(bool cancel_on_first = false) {
    // The callback keeps a pointer to this Recorder, so the object has to stay where it is while
    // its context is in use. The mutex member already prevents copying and moving.
    auto f = std::make_shared<std::function<void(const protocol::Event&)>>(
        [this, cancel_on_first](const protocol::Event& e) {
          std::lock_guard lock(mu);
          fractions.push_back(e.fraction);
          // Sets the flag from inside the report itself, so the code that reported finds it set as
          // soon as the callback returns. Later events store the same value again, without effect.
          if (cancel_on_first) ctx.cancel->store(true);
        });
    ctx.emit = f;
  }
};

TEST_F(BeatModel, ClickTrackGivesItsBeatsAndDownbeats) {
  Recorder rec;
  auto m = model_beats(folder("beat"), clicks(20.0), rec.ctx, 0.05f);
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_EQ(m->beats.size(), 40u);
  for (size_t i = 0; i < m->beats.size(); ++i) EXPECT_NEAR(m->beats[i], 0.5f * static_cast<float>(i), 0.02f);
  ASSERT_EQ(m->downbeats.size(), 10u);
  for (size_t i = 0; i < m->downbeats.size(); ++i) EXPECT_NEAR(m->downbeats[i], 2.0f * static_cast<float>(i), 0.02f);
  EXPECT_GT(m->confidence, 0.99f);
  // 40 onsets in 20 s are 2 per second, well above the rate that AcceptanceRules finds too low.
  EXPECT_TRUE(accept_model_beats(*m, 40, 20.0f));

  key::Chroma chroma;
  chroma.rate = 22050.0f / 2048.0f;
  // The chroma has a rate but no frames, and the other inputs are empty or absent, so the result
  // has to come from the model's beats and downbeats.
  const auto g = grid_from_model(*m, std::nullopt, {}, chroma, {}, 22050.0f / 256.0f, 20.0f);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->tempo.bpm, 120.0f, 0.3f);
  EXPECT_EQ(g->beats.beatsPerBar, 4u);
  ASSERT_FALSE(g->beats.downbeats.empty());
  EXPECT_NEAR(g->beats.downbeats[0], 0.0f, 0.02f);
  // Exact equality is stricter than the 0.3 allowed for the tempo above: the tempo has to round to
  // 120.00, since already 119.99 would double to 239.98.
  EXPECT_EQ(g->tempo.alternatives, (std::vector<float>{60.0f, 240.0f}));
}

TEST_F(BeatModel, StreamedMelEqualsOneWholeRun) {
  // The offset keeps clicks off the frame grid. A frame is 441 samples, and 0.5 s is exactly 25
  // frames, so clicks from 0.0 would all begin on a frame boundary; 0.123 s is sample 2712, or
  // 6.15 frames.
  const auto x = clicks(40.0, 0.123);
  auto loaded = onnx::OnnxModel::load(folder("beat") + "/mel_spectrogram.onnx", "Beat This! mel");
  ASSERT_TRUE(loaded) << loaded.error();
  auto streamed = beat_frontend::mel_stream(*loaded, x);
  ASSERT_TRUE(streamed);
  auto whole = loaded->run({{"audio_pcm", onnx::Tensor{x, {1, x.size()}}}});
  ASSERT_TRUE(whole);
  const auto& t = (*whole)["mel_spectrogram"];
  EXPECT_EQ(t.shape, (std::vector<size_t>{1, x.size() / 441 + 1, 128}));
  // Compared without tolerance: frames near the join of two windows must have the same bits as in
  // the single run. The 882000 samples make 2001 frames, more than one window holds, so there is
  // such a join.
  EXPECT_EQ(*streamed, t.data);
  EXPECT_EQ(loaded->runs(), 3u);  // two windows of 1536 frames, then the whole
  auto empty = beat_frontend::mel_stream(*loaded, {});
  ASSERT_FALSE(empty);
  // The error is a variant, and std::get throws if it holds something other than a text.
  EXPECT_EQ(std::get<std::string>(empty.error()), "cannot compute a mel spectrogram of empty input");
}

TEST_F(BeatModel, ProgressCountsEveryRun) {
  // 10 s: T = 501 frames, W = 2 runs: the mel run reports 0.05, the network
  // run 0.45.
  Recorder rec;
  auto m = model_beats(folder("beat"), clicks(10.0), rec.ctx, 0.05f);
  ASSERT_TRUE(m.ok());
  // The runs share the span from the given start, 0.05, up to 0.85, and each reports as it begins:
  // 0.05 + 0.8 * 0 / 2 = 0.05, then 0.05 + 0.8 * 1 / 2 = 0.45. The end of the span is not reported
  // here.
  ASSERT_EQ(rec.fractions.size(), 2u);
  EXPECT_NEAR(rec.fractions[0], 0.05f, 1e-6f);
  EXPECT_NEAR(rec.fractions[1], 0.45f, 1e-6f);
}

TEST_F(BeatModel, FailuresAndCancellation) {
  JobCtx ctx;
  const auto x = clicks(10.0);
  auto missing = model_beats(folder("beat_no_mel"), x, ctx, 0.05f);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "Beat This! mel model not found in " + folder("beat_no_mel") + " (mel_spectrogram.onnx)");
  auto narrow = model_beats(folder("beat64"), x, ctx, 0.05f);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().message,
            "Beat tracking failed (" + folder("beat64") + "): Expected mel shape [1, T, 128], got [1, 501, 64]");
  // Cancels at the first report, 0.05, so the run has to stop although its models are fine. The
  // error is marked as cancelled, which lets a caller tell it from the two failures above.
  Recorder rec(true);
  auto cancelled = model_beats(folder("beat"), x, rec.ctx, 0.05f);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

TEST(ModelGrid, AcceptanceRules) {
  ModelBeats m;
  for (int i = 0; i < 8; ++i) m.beats.push_back(0.5f * static_cast<float>(i));
  m.confidence = 0.25f;
  // Eight beats, 0.8 onsets per second and a confidence of 0.25 are just enough together. Each
  // check below lowers one of the three and leaves the others, so a refusal points to a single
  // rule.
  EXPECT_TRUE(accept_model_beats(m, 8, 10.0f));
  EXPECT_FALSE(accept_model_beats(m, 7, 10.0f));  // 0.7 onsets per second
  auto seven = m;
  seven.beats.pop_back();
  EXPECT_FALSE(accept_model_beats(seven, 8, 10.0f));
  auto unsure = m;
  unsure.confidence = 0.24f;
  EXPECT_FALSE(accept_model_beats(unsure, 8, 10.0f));
}

TEST(ModelGrid, MetreAndPhaseFromModelDownbeats) {
  key::Chroma chroma;
  chroma.rate = 22050.0f / 2048.0f;
  struct Case {
    const char* name;
    size_t every;
    float shift;  // seconds added to each downbeat
    uint32_t bpb;
    float first_downbeat;
  };
  // Downbeats every 2 or 8 beats are both turned into bars of 4, while 3 is kept. In the last row
  // each downbeat lies 0.2 s from its nearest beat, too far to count, so the metre falls back to 4
  // and the first downbeat to beat 3, at 3 * 0.5 = 1.5 s.
  const Case cases[] = {
      {"every 2 beats: bars of 4", 2, 0.0f, 4, 0.0f},
      {"every 3 beats", 3, 0.0f, 3, 0.0f},
      {"every 8 beats count as bars of 4", 8, 0.0f, 4, 0.0f},
      {"none near the grid: 4 beats, phase 3", 4, 0.2f, 4, 1.5f},
  };
  for (const Case& c : cases) {
    ModelBeats m;
    for (int i = 0; i < 48; ++i) m.beats.push_back(0.5f * static_cast<float>(i));
    for (size_t i = 0; i < m.beats.size(); i += c.every) m.downbeats.push_back(m.beats[i] + c.shift);
    m.confidence = 0.9f;
    auto g = grid_from_model(m, std::nullopt, {}, chroma, {}, 22050.0f / 256.0f, 24.0f);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->beats.beatsPerBar, c.bpb) << c.name;
    ASSERT_FALSE(g->beats.downbeats.empty()) << c.name;
    EXPECT_NEAR(g->beats.downbeats[0], c.first_downbeat, 1e-3f) << c.name;
    EXPECT_EQ(g->tempo.bpm, 120.0f) << c.name;
    // The same value in all four cases, also where the downbeats are ignored, so the metre does
    // not affect the tempo's confidence.
    EXPECT_EQ(g->tempo.confidence, 0.94f) << c.name;
    EXPECT_EQ(g->frames.size(), g->beats.times.size()) << c.name;
  }
  ModelBeats few;
  few.beats = {0.0f, 0.5f, 1.0f};
  // Three beats are too few for a grid, and the result is empty rather than a guess.
  EXPECT_FALSE(grid_from_model(few, std::nullopt, {}, chroma, {}, 86.0f, 2.0f));
}

TEST(ModelGrid, Alternatives) {
  EXPECT_EQ(alternatives(std::nullopt, 100.0f), (std::vector<float>{50.0f, 200.0f}));
  // The double, 600, is dropped. For 600 itself even the half, 300, is dropped, while 240 is kept
  // elsewhere, so the upper limit lies between 240 and 300.
  EXPECT_EQ(alternatives(std::nullopt, 300.0f), (std::vector<float>{150.0f}));
  EXPECT_TRUE(alternatives(std::nullopt, 600.0f).empty());
  tempo::TempoEstimate e;
  e.bpm = 190.0f;
  // The candidate nearer to the estimate comes first: 200 is close to 190, 50 is not.
  EXPECT_EQ(alternatives(e, 100.0f), (std::vector<float>{200.0f, 50.0f}));
  // Distance is measured as a ratio: 50 and 200 are each a factor of two from 100, though they
  // differ from it by 50 and 100 BPM.
  e.bpm = 100.0f;  // equally far: half first
  EXPECT_EQ(alternatives(e, 100.0f), (std::vector<float>{50.0f, 200.0f}));
  // Of the tempo as written: 120.006 is written 120.01.
  EXPECT_EQ(alternatives(std::nullopt, 120.006f), (std::vector<float>{60.01f, 240.02f}));
}

TEST(ModelGrid, HarmonicChange) {
  key::Chroma c;
  c.rate = 10.0f;
  c.treble_reach = 0.05f;  // each frame hears half a frame either side
  for (int t = 0; t < 40; ++t) {
    key::Profile p{};
    // At 10 frames per second the change at frame 20 falls at 2.0 s. The two profiles share no
    // pitch class, so their likeness is 0 and the change is 1; equal profiles give 0.
    p[t < 20 ? 0 : 7] = 1.0f;
    c.frames.push_back(p);
  }
  c.frames_treble = c.frames;
  EXPECT_TRUE(harmonic_change(c, {}).empty());
  // One beat compares the half second before it with the half second after.
  EXPECT_NEAR(harmonic_change(c, std::vector<float>{2.0f})[0], 1.0f, 1e-6f);
  EXPECT_NEAR(harmonic_change(c, std::vector<float>{1.0f})[0], 0.0f, 1e-6f);
  const auto h = harmonic_change(c, std::vector<float>{0.5f, 1.0f, 2.0f, 3.0f});
  ASSERT_EQ(h.size(), 4u);
  EXPECT_NEAR(h[0], 0.0f, 1e-6f);
  EXPECT_NEAR(h[2], 1.0f, 1e-6f);
  // Silence on one side counts as no likeness.
  key::Chroma quiet;
  quiet.rate = 10.0f;
  // All-zero profiles on both sides leave nothing to compare, and the result still has to be
  // exactly 1, not NaN from a division by zero.
  quiet.frames.assign(10, key::Profile{});
  quiet.frames_treble = quiet.frames;
  EXPECT_EQ(harmonic_change(quiet, std::vector<float>{0.5f})[0], 1.0f);
}

}  // namespace analyze_test
