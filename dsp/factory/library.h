#pragma once
// The factory library list: one entry per sound the generator renders
// (besides the legacy kit), in the fixed order of jobs, report and index.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/factory/maths.h"

namespace dsp::factory::library {

using Generator = std::function<Channels()>;

// One library entry: where the file goes, how it is named and tagged, what
// renders it and how the master chain finishes it.
struct Spec {
  std::string path;  // relative, "/"-separated, ends in ".wav"
  std::string name;
  std::vector<std::string_view> tags;
  std::vector<std::string_view> genres;
  std::optional<std::uint32_t> bars;  // tempo-synced length at 128 BPM
  std::string_view kind;
  Generator generator;  // called once per run, on a worker thread
  float fade_in_ms = 0.15f;
  float fade_out_ms = 8.0f;
  float hpf_hz = 12.0f;   // 0 or less: off
  float tail_db = -60.0f; // relative to the sample peak
  bool raw = false;       // no high-pass, no fades
  float peak_db = -1.0f;  // true-peak target, dBTP
  std::optional<std::uint8_t> root;
};

// An entry with every finishing setting at its default.
Spec spec(std::string_view path, std::string_view name, std::string_view kind,
          std::vector<std::string_view> tags, std::vector<std::string_view> genres, Generator generator);

// The whole library list, family after family.
std::vector<Spec> specs();

}  // namespace dsp::factory::library

// The family lists, in library order. Each returns its entries in its own
// fixed order.
namespace dsp::factory::drums {
std::vector<library::Spec> specs();
}
namespace dsp::factory::perc {
std::vector<library::Spec> specs();
}
namespace dsp::factory::tonal {
std::vector<library::Spec> eights();
std::vector<library::Spec> basses();
std::vector<library::Spec> stabs();
}  // namespace dsp::factory::tonal
namespace dsp::factory::fx {
std::vector<library::Spec> specs();
}
namespace dsp::factory::textures {
std::vector<library::Spec> specs();
}
namespace dsp::factory::transitions {
std::vector<library::Spec> specs();
}
namespace dsp::factory::hits {
std::vector<library::Spec> specs();
}
namespace dsp::factory::vox {
std::vector<library::Spec> specs();
}
namespace dsp::factory::fills {
std::vector<library::Spec> specs();
}
namespace dsp::factory::ambient {
std::vector<library::Spec> specs();
}
