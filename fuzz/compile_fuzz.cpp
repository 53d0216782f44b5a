// Project documents and "apply" edits through the compiler and the real-time
// core: every build returns a batch stamped with its version, the program it
// carries holds only finite positions in the orders the audio thread searches,
// and installing it and rendering a few blocks never crashes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/core/channel.h"
#include "engine/core/core.h"
#include "engine/core/factories.h"
#include "engine/core/program.h"
#include "engine/core/rt.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"

namespace {

using engine::program::Program;
using nlohmann::json;

#define CHECK(x)            \
  do {                      \
    if (!(x)) std::abort(); \
  } while (0)

template <class Clip>
void check_clips(const std::vector<Clip>& clips, double reach) {
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const Clip& c = clips[i];
    CHECK(std::isfinite(c.start) && std::isfinite(c.end) && std::isfinite(c.offset) && c.start <= c.end);
    CHECK(c.end - c.start <= reach);
    if (i > 0) CHECK(clips[i - 1].start <= c.start);
  }
}

void check_program(const Program& p, bool fresh) {
  CHECK(std::isfinite(p.song_length) && p.song_length > 0);
  CHECK(std::isfinite(p.bpm) && p.bpm >= 10 && p.bpm <= 999);
  for (const auto& pattern : p.patterns) {
    if (!pattern) continue;
    CHECK(std::isfinite(pattern->length) && pattern->length > 0);
    for (std::size_t i = 0; i < pattern->notes.size(); ++i) {
      const auto& n = pattern->notes[i];
      CHECK(std::isfinite(n.tick + n.length) && n.length >= 1 && n.key < 128);
      CHECK(p.channel(n.channel) != nullptr);
      if (i > 0) CHECK(pattern->notes[i - 1].tick <= n.tick);
    }
  }
  check_clips(p.pattern_clips, p.pattern_clip_reach);
  check_clips(p.audio_clips, p.audio_clip_reach);
  check_clips(p.auto_clips, INFINITY);
  for (const auto& c : p.auto_clips) {
    CHECK(c.target < p.targets.size());
    for (std::size_t i = 1; i < c.points.size(); ++i) CHECK(!(c.points[i].tick < c.points[i - 1].tick));
  }
  if (fresh)
    for (const auto& t : p.targets) CHECK(!t.previous);  // no earlier program to carry from
}

struct Run {
  // A live session: samples go to a loader that never answers, so no input
  // can make the fuzzer read a file.
  std::pair<engine::channel::Sender<std::string>, engine::channel::Receiver<std::string>> loader =
      engine::channel::unbounded<std::string>();
  engine::compile::Session session{engine::stock_factories(), engine::samples::SampleCache::create(),
                                   "/nonexistent-factory", loader.first, 48000.0f};
  std::shared_ptr<engine::core::Shared> shared = engine::core::Shared::create();
  std::pair<engine::rt::Producer<engine::core::Cmd>, engine::rt::Consumer<engine::core::Cmd>> commands =
      engine::rt::ring<engine::core::Cmd>(16);
  engine::core::Core core{shared, std::move(commands.second), engine::rt::Producer<engine::core::Garbage>{},
                          engine::rt::Producer<float>{}, 48000.0f};
  std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);

  void build_and_play(std::uint64_t version, bool full, int blocks, bool first) {
    session.version = version;
    auto batch = session.build(full);
    CHECK(batch && batch->version == version);
    if (batch->program) check_program(*batch->program, first);
    core.apply_batch(std::move(batch));
    CHECK(shared->applied_version.load() == version);
    for (int i = 0; i < blocks; ++i) core.process_stereo(left, right);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!engine::model::json_depth_within(text, 512)) return 0;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;

  Run run;
  engine::model::Warnings w;
  const json* project = &doc;
  if (doc.is_object())
    if (auto it = doc.find("project"); it != doc.end()) project = &*it;
  run.session.model = engine::model::Model::from_project(*project, w);
  run.session.take_warnings(w);
  run.build_and_play(1, true, 0, true);
  run.core.play();
  for (int i = 0; i < 4; ++i) run.core.process_stereo(run.left, run.right);

  // The same document as the edits of an "apply", built twice: the second
  // build finds nothing changed.
  run.session.model.apply_edits(doc, w);
  run.session.take_warnings(w);
  run.build_and_play(2, false, 2, false);
  run.build_and_play(3, false, 2, false);
  return 0;
}

#undef CHECK
