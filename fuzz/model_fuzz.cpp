// Project documents and "apply" edit lists into the project model: every
// input is read to the end without a crash or a hang, and the model keeps its
// invariants whatever the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/model/model.h"
#include "engine/model/params.h"
#include "engine/model/time.h"

namespace {

using engine::model::Model;
using engine::model::Warnings;
using nlohmann::json;

#define CHECK(x)            \
  do {                      \
    if (!(x)) std::abort(); \
  } while (0)

template <class Map>
void check_ids(const Map& map) {
  for (const auto& [key, value] : map) CHECK(key == value.id);
}

void check(const Model& m, Warnings& w) {
  CHECK(w.drain_messages().size() <= Warnings::kKept + 1);
  check_ids(m.channels);
  check_ids(m.patterns);
  check_ids(m.tracks);
  check_ids(m.clips);
  check_ids(m.automations);
  check_ids(m.inserts);
  check_ids(m.samples);
  check_ids(m.scenes);
  check_ids(m.launch_clips);
  for (const auto& [id, c] : m.clips) {
    CHECK(std::isfinite(c.start) && std::isfinite(c.length) && std::isfinite(c.offset));
  }
  for (const auto& [id, c] : m.launch_clips) CHECK(c.length >= 1 && std::isfinite(c.offset));
  for (const auto& [id, p] : m.patterns) {
    if (p.length) CHECK(*p.length > 0);
    for (const auto& [group, notes] : p.notes) {
      for (const auto& n : notes) CHECK(std::isfinite(n.tick) && std::isfinite(n.dur) && std::isfinite(n.key));
    }
    double len = engine::time::pattern_length(p, m.transport.time_sig.num, m.transport.time_sig.den);
    // The audio thread loops on this length: it must be a finite positive number.
    CHECK(len > 0 && std::isfinite(len));
  }
  for (const auto& [id, a] : m.automations) {
    if (a.target) (void)engine::params::parse_param_ref(*a.target);
  }
  for (const auto& [id, in] : m.inserts) {
    for (const auto& [sid, s] : in.slots) {
      if (s.rack) (void)s.rack->ordered_chains();
    }
  }
  CHECK(m.ordered_insert_ids().size() == m.inserts.size());
  CHECK(m.clone() == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)engine::params::parse_param_ref(text.substr(0, 256));

  // The request reader refuses absurdly nested lines before parsing them.
  if (!engine::model::json_depth_within(text, 512)) return 0;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;

  // A whole document loads as a project, or its "project" member does.
  Warnings w;
  const json* project = &doc;
  if (doc.is_object()) {
    auto it = doc.find("project");
    if (it != doc.end()) project = &*it;
  }
  Model m = Model::from_project(*project, w);
  check(m, w);

  // The same document as the arguments of "apply".
  m.apply_edits(doc, w);
  check(m, w);

  // Each top-level member as one upsert and one delete of the kind its name
  // gives, so every kind's reader sees arbitrary values directly.
  if (doc.is_object()) {
    for (const auto& [kind, value] : doc.items()) {
      m.upsert_entity(kind, "fz", value, w);
      m.upsert_entity(kind, "", value, w);
    }
    check(m, w);
    for (const auto& [kind, value] : doc.items()) m.delete_entity(kind, "fz", w);
    check(m, w);
  }
  return 0;
}
