// Tempo-followed audio clips under tempo automation, rendered and held
// against the song's tempo map: where each beat's burst lands, what a
// one-shot holds past its file, how much memory the clips' copies take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/core/factories.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace render_tempo_test {

using engine::protocol::RenderRequest;
using engine::protocol::SongScope;
using nlohmann::json;
using render_support::Env;
using render_support::write_signal;

constexpr double kRate = 48000.0;

// 20 ms of a 1 kHz sine at 0.5 at the start of every beat at 120 BPM
// (every 24,000 frames); with `ending`, the 20 ms before each beat instead,
// so that the file played backwards has its bursts on the beats.
double beat_burst(std::size_t i, bool ending = false) {
  const std::size_t in_beat = (ending ? i + 960 : i) % 24000;
  return in_beat < 960 ? 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(in_beat) / kRate) : 0.0;
}

double tempo_value(double bpm) { return (bpm - 10.0) / 989.0; }

// The song's tempo as its automation points draw it, and its seconds.
struct TempoLine {
  struct Point {
    double tick, bpm, tension = 0.0;
  };
  std::vector<Point> points;

  json to_json() const {
    json out = json::object();
    for (std::size_t k = 0; k < points.size(); ++k)
      out[fmt::format("p{:03}", k)] = {
          {"tick", points[k].tick}, {"value", tempo_value(points[k].bpm)}, {"tension", points[k].tension}};
    return out;
  }
  double bpm_at(double t) const {
    std::size_t i = 0;
    while (i + 1 < points.size() && points[i + 1].tick <= t) ++i;
    if (i + 1 >= points.size() || points[i + 1].tick == points[i].tick) return points[i].bpm;
    double x = (t - points[i].tick) / (points[i + 1].tick - points[i].tick);
    if (points[i].tension != 0.0) x = std::pow(x, std::exp2(-3.0 * points[i].tension));
    return points[i].bpm + (points[i + 1].bpm - points[i].bpm) * x;
  }
  double seconds_at(double tick) const {
    double s = 0.0;
    for (double t = 0.5; t < tick; t += 1.0) s += 1.0 / 960.0 * 60.0 / bpm_at(t);
    return s;
  }
};

// Channel "c" plays file `path` following the tempo (made at 120 BPM) in
// `mode`, in the clips given, under the tempo automation of `line` over the
// first `song` ticks.
json tempo_project(const std::string& path, const json& clips, const TempoLine& line, double song, const char* mode,
                   json params = json::object()) {
  params.update({{"tempo_sync", 1}, {"src_bpm", 120}});
  json all = clips;
  all["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", song}, {"automationId", "t"}};
  return {{"transport", {{"bpm", line.points.front().bpm}}},
          {"samples", {{"s", {{"path", path}}}}},
          {"channels",
           {{"c",
             {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", params}, {"warp", {{"mode", mode}}}}},
              {"volume", 1},
              {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
          {"automations", {{"t", {{"target", "transport/bpm"}, {"points", line.to_json()}}}}},
          {"playlist", {{"clips", all}}}};
}

json clip(double start, double length, double offset = 0.0) {
  return {{"kind", "audio"}, {"channelId", "c"}, {"start", start}, {"length", length}, {"offset", offset}};
}

// `count` back-to-back clips of `length` ticks, each from the file's start.
json repeated(int count, double length) {
  json clips = json::object();
  for (int k = 0; k < count; ++k) clips["c" + std::to_string(k)] = clip(length * k, length);
  return clips;
}

struct Rendered {
  std::vector<float> left;
  std::size_t copy_bytes = 0;  // of the clips' stretched copies
};

Rendered render(const json& project) {
  engine::model::Warnings w;
  const auto model = engine::model::Model::from_project(project, w);
  Env e;
  e.env.factories = engine::stock_factories();
  RenderRequest req;
  req.path = "/unused.wav";
  req.scope = SongScope{};
  req.tailSec = 0.5;
  auto r = engine::render::render_audio(model, req, e.env);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  return {std::move(r->left), e.env.cache->variants().total_bytes()};
}

// Where the bursts land against the beats the tempo map gives: the worst
// gap in ms, the beats with no burst, and bursts where no beat is.
struct Beats {
  double worst_ms = 0.0;
  int missing = 0, extra = 0;
};

Beats check_beats(const std::vector<float>& out, const TempoLine& line, int beats) {
  Beats b;
  std::vector<double> want;
  for (int k = 0; k < beats; ++k) want.push_back(line.seconds_at(960.0 * k) * kRate);
  for (double w : want) {
    const auto from = static_cast<std::size_t>(std::max(0.0, w - 0.04 * kRate));
    const auto to = std::min(out.size(), static_cast<std::size_t>(w + 0.04 * kRate));
    std::size_t at = to;
    for (std::size_t i = from; i < to; ++i)
      if (std::fabs(out[i]) > 0.1f) {
        at = i;
        break;
      }
    if (at == to) {
      ++b.missing;
      continue;
    }
    b.worst_ms = std::max(b.worst_ms, std::fabs(static_cast<double>(at) - w) / kRate * 1000.0);
  }
  // A burst starts after 10 ms below 0.05; one that is no beat's is extra.
  std::size_t quiet = 480;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float v = std::fabs(out[i]);
    if (v > 0.1f && quiet >= 480) {
      const auto i_d = static_cast<double>(i);
      if (std::none_of(want.begin(), want.end(), [&](double w) { return std::fabs(i_d - w) < 0.04 * kRate; })) ++b.extra;
    }
    quiet = v < 0.05f ? quiet + 1 : 0;
  }
  return b;
}

// A 2-bar loop made at 120 BPM in four back-to-back 2-bar clips that
// follow the tempo, under a tempo step or ramp (the transport at 120): every
// burst of every clip starts on its beat as the song's tempo places it, and
// no clip ends early or is cut short.
TEST(RenderTempo, TempoFollowedClipsKeepTheirBeatsThroughTempoChanges) {
  testsupport::TempDir dir;
  const std::string loop = write_signal(dir, "loop.wav", 192000, [](std::size_t i) { return beat_burst(i); });
  struct Row {
    const char* what;
    TempoLine line;
    const char* mode;
  };
  const TempoLine step_down{{{0, 120}, {7680, 120}, {7680, 90}}};
  const TempoLine step_up{{{0, 90}, {7680, 90}, {7680, 120}}};
  const TempoLine ramp{{{0, 120}, {3840, 120}, {11520, 90}}};
  const Row rows[] = {
      {"a step from 120 to 90", step_down, "complex"},
      {"a step from 90 to 120", step_up, "complex"},
      {"a ramp from 120 to 90", ramp, "complex"},
      {"a step from 120 to 90, tones", step_down, "tones"},
      {"a ramp from 120 to 90, repitch", ramp, "repitch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json p = tempo_project(loop, repeated(4, 7680), row.line, 30720, row.mode);
    p["transport"]["bpm"] = 120;
    const auto r = render(p);
    ASSERT_FALSE(r.left.empty());
    const Beats b = check_beats(r.left, row.line, 32);
    EXPECT_EQ(b.missing, 0) << "bursts missing where their beat is";
    EXPECT_LT(b.worst_ms, 5.0) << "ms, the worst burst";
  }
}

// Short clips cut from places all over one long recording, under a ramp:
// every burst on its beat, and each clip's copy only as long as what it
// plays, half a second before and its 8 s lead and half a second after,
// where each copied the whole file.
TEST(RenderTempo, ClipsFromALongRecordingCopyWhatTheyPlay) {
  testsupport::TempDir dir;
  const std::string file = write_signal(dir, "long.wav", 24 * 48000, [](std::size_t i) { return beat_burst(i); });
  const TempoLine ramp{{{0, 120}, {46080, 100}}};
  // Six 2-bar clips, each from its own place in the 24 s (48-beat) file.
  const double offsets[] = {19200, 3840, 30720, 11520, 26880, 36480};
  json clips = json::object();
  for (int k = 0; k < 6; ++k) clips["c" + std::to_string(k)] = clip(7680.0 * k, 7680, offsets[k]);
  const auto r = render(tempo_project(file, clips, ramp, 46080, "repitch"));
  ASSERT_FALSE(r.left.empty());
  const Beats b = check_beats(r.left, ramp, 48);
  EXPECT_EQ(b.missing, 0);
  EXPECT_EQ(b.extra, 0);
  EXPECT_LT(b.worst_ms, 3.0);
  // What the clips play: 2 bars each at 100 to 120 BPM, at most 4.8 s.
  const double most = 6 * (4.8 + 8.0 + 2 * 0.5) * kRate * 2 * 4;
  EXPECT_LE(static_cast<double>(r.copy_bytes), most) << "bytes of copies, against at most " << most;
}

// Short clips cut from a long recording, each at a tempo step of its own:
// every burst on its beat, and the copies hold about what the clips play
// (in all no more than twice it and a second a clip), where each clip
// copied the whole file at its tempo and the channel its own whole-file
// copy that no clip plays.
TEST(RenderTempo, ClipsAtTempoStepsCopyWhatTheyPlay) {
  testsupport::TempDir dir;
  const std::string file = write_signal(dir, "long.wav", 24 * 48000, [](std::size_t i) { return beat_burst(i); });
  const double tempos[] = {120, 100, 110, 90, 105, 95};
  const double offsets[] = {19200, 3840, 30720, 11520, 26880, 36480};
  TempoLine steps;
  json clips = json::object();
  double played = 0.0;  // seconds
  for (int k = 0; k < 6; ++k) {
    if (k > 0) steps.points.push_back({7680.0 * k, tempos[k - 1]});
    steps.points.push_back({7680.0 * k, tempos[k]});
    clips["c" + std::to_string(k)] = clip(7680.0 * k, 7680, offsets[k]);
    played += 2 * 8 * 60.0 / tempos[k] + 2 * 0.5;
  }
  for (const char* mode : {"complex", "repitch"}) {
    SCOPED_TRACE(mode);
    json p = tempo_project(file, clips, steps, 46080, mode);
    p["transport"]["bpm"] = 100;  // no clip plays the file at the project's tempo
    const auto r = render(p);
    ASSERT_FALSE(r.left.empty());
    const Beats b = check_beats(r.left, steps, 48);
    EXPECT_EQ(b.missing, 0);
    EXPECT_EQ(b.extra, 0);
    EXPECT_LT(b.worst_ms, 3.0);
    // Two channels of floats, a frame's rounding each side of each copy.
    const double most = (played * kRate + 12) * 2 * 4;
    EXPECT_LE(static_cast<double>(r.copy_bytes), most) << "bytes of copies, against at most " << most;
  }
}

// Tempo-followed clips in beats mode sliced on a grid, under a ramp or a
// curve: every hit on its beat as the song's tempo map places it, and no
// hit where no beat is.
TEST(RenderTempo, AGridSlicesOnTheSongsBeats) {
  testsupport::TempDir dir;
  const std::string loop = write_signal(dir, "loop.wav", 192000, [](std::size_t i) { return beat_burst(i); });
  struct Row {
    const char* what;
    TempoLine line;
    const char* slice;
  };
  const TempoLine ramp{{{0, 120}, {3840, 120}, {26880, 90}}};
  const TempoLine curve{{{0, 120, 0.5}, {30720, 80}}};
  const Row rows[] = {
      {"a ramp from 120 to 90, 1/4", ramp, "1/4"},
      {"a ramp from 120 to 90, 1/8", ramp, "1/8"},
      {"a ramp from 120 to 90, 1/16", ramp, "1/16"},
      {"a curve from 120 to 80, 1/4", curve, "1/4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json p = tempo_project(loop, repeated(4, 7680), row.line, 30720, "beats");
    p["channels"]["c"]["generator"]["warp"]["beatsSlice"] = row.slice;
    const auto r = render(p);
    ASSERT_FALSE(r.left.empty());
    const Beats b = check_beats(r.left, row.line, 32);
    EXPECT_EQ(b.missing, 0);
    EXPECT_EQ(b.extra, 0);
    EXPECT_LT(b.worst_ms, 3.0);
  }
}

// A loop played backwards under a tempo step or ramp: its bursts fall on
// the song's beats, 500 ms apart at 120 and 667 ms at 90.
TEST(RenderTempo, AReversedLoopPlaysTheTempoMapForwards) {
  testsupport::TempDir dir;
  const std::string loop = write_signal(dir, "loop.wav", 192000, [](std::size_t i) { return beat_burst(i, true); });
  struct Row {
    const char* what;
    TempoLine line;
    const char* mode;
  };
  // The step inside the first clip, at bar 2.
  const TempoLine step{{{0, 120}, {3840, 120}, {3840, 90}}};
  const TempoLine ramp{{{0, 120}, {3840, 120}, {26880, 90}}};
  const Row rows[] = {
      {"a step from 120 to 90 at bar 2, complex", step, "complex"},
      {"a step from 120 to 90 at bar 2, repitch", step, "repitch"},
      {"a ramp from 120 to 90, repitch", ramp, "repitch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto r = render(tempo_project(loop, repeated(4, 7680), row.line, 30720, row.mode, {{"reverse", 1}}));
    ASSERT_FALSE(r.left.empty());
    const Beats b = check_beats(r.left, row.line, 32);
    EXPECT_EQ(b.missing, 0);
    EXPECT_LT(b.worst_ms, 5.0);
  }
}

// A hit followed by silence, made at 120 and played at 90 in a clip longer
// than the file: the copy is silent where the file is, to its end; a pad
// that ends loud starts as quietly as its file. A loop repeated as clips
// still joins without a dip.
TEST(RenderTempo, AOneShotHoldsNothingPastItsFile) {
  testsupport::TempDir dir;
  // 1 s: a 1 kHz hit decaying over 0.2 s, then silence.
  const std::string hit = write_signal(dir, "hit.wav", 48000, [](std::size_t i) {
    const double t = static_cast<double>(i) / kRate;
    return t < 0.25 ? 0.9 * std::exp(-t / 0.04) * std::sin(2.0 * std::numbers::pi * 1000.0 * t) : 0.0;
  });
  // 1 s of a 440 Hz tone rising from silence to 0.8.
  const std::string pad = write_signal(dir, "pad.wav", 48000, [](std::size_t i) {
    const double t = static_cast<double>(i) / kRate;
    return 0.8 * t * std::sin(2.0 * std::numbers::pi * 440.0 * t);
  });
  const std::string tone = write_signal(dir, "tone.wav", 48000, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * std::numbers::pi * 750.0 * static_cast<double>(i) / kRate);
  });
  const TempoLine at90{{{0, 90}}};
  const double copy_end = 2 * 60.0 / 90.0 * kRate;  // 2 beats at 90
  for (const char* mode : {"complex", "tones", "repitch"}) {
    SCOPED_TRACE(mode);
    {
      const auto r = render(tempo_project(hit, {{"a", clip(0, 3840)}}, at90, 3840, mode));
      ASSERT_GT(r.left.size(), static_cast<std::size_t>(copy_end));
      float tail = 0.0f;
      for (auto i = static_cast<std::size_t>(copy_end - 0.05 * kRate); i < static_cast<std::size_t>(copy_end); ++i)
        tail = std::max(tail, std::fabs(r.left[i]));
      EXPECT_LT(tail, 0.01f) << "the peak of the copy's last 50 ms, where its file is silent";
    }
    {
      const auto r = render(tempo_project(pad, {{"a", clip(0, 3840)}}, at90, 3840, mode));
      ASSERT_FALSE(r.left.empty());
      float head = 0.0f;
      for (std::size_t i = 0; i < 480; ++i) head = std::max(head, std::fabs(r.left[i]));
      EXPECT_LT(head, 0.02f) << "the peak of the first 10 ms, where its file is near silent";
    }
    {
      const auto r = render(tempo_project(tone, repeated(2, 1920), at90, 3840, mode));
      ASSERT_GT(r.left.size(), static_cast<std::size_t>(copy_end) + 4800);
      auto rms = [&](std::size_t from, std::size_t n) {
        double s = 0;
        for (std::size_t i = from; i < from + n; ++i) s += double(r.left[i]) * r.left[i];
        return std::sqrt(s / double(n));
      };
      const auto join = static_cast<std::size_t>(copy_end / 2);
      const double body = rms(join / 2, 4800);
      double lowest = body;
      for (std::size_t at = join - 480; at + 48 <= join + 480; ++at) lowest = std::min(lowest, rms(at, 48));
      EXPECT_GT(20 * std::log10(std::max(lowest, 1e-9) / body), -1.5) << "dB at the join of two clips";
    }
  }
}

// A tempo-followed tone cut in two, the second part carrying on in the
// file where the first stops, renders as the uncut clip in every warp mode
// under a steady tempo, a step, a ramp and a curve: no click at the cut and
// nothing different after it.
TEST(RenderTempo, AClipCutInTwoPlaysAsTheUncutClip) {
  testsupport::TempDir dir;
  const std::string tone = write_signal(dir, "tone.wav", 20 * 48000, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * std::numbers::pi * 441.0 * static_cast<double>(i) / kRate);
  });
  struct Map {
    const char* what;
    TempoLine line;
  };
  const Map maps[] = {
      {"steady at 100", TempoLine{{{0, 100}}}},
      {"a step from 120 to 90 at bar 2", TempoLine{{{0, 120}, {3840, 120}, {3840, 90}}}},
      {"a ramp from 120 to 90", TempoLine{{{0, 120}, {15360, 90}}}},
      {"a curve from 120 to 80", TempoLine{{{0, 120, 0.5}, {15360, 80}}}},
  };
  // Four bars, cut a beat past bar 2.
  const double cut = 8640;
  json whole = json::object(), halves = json::object();
  whole["a"] = clip(0, 15360);
  halves["a"] = clip(0, cut);
  halves["b"] = clip(cut, 15360 - cut, cut);
  for (const Map& map : maps)
    for (const char* mode : {"complex", "tones", "beats", "texture", "repitch"}) {
      SCOPED_TRACE(std::string(map.what) + ", " + mode);
      const auto one = render(tempo_project(tone, whole, map.line, 15360, mode));
      const auto two = render(tempo_project(tone, halves, map.line, 15360, mode));
      ASSERT_FALSE(one.left.empty());
      ASSERT_EQ(one.left.size(), two.left.size());
      float worst = 0.0f;
      std::size_t at = 0;
      for (std::size_t i = 0; i < one.left.size(); ++i)
        if (const float d = std::fabs(one.left[i] - two.left[i]); d > worst) {
          worst = d;
          at = i;
        }
      EXPECT_LE(worst, 1e-3f) << "the largest difference, at " << static_cast<double>(at) / kRate << " s";
    }
}

}  // namespace render_tempo_test
