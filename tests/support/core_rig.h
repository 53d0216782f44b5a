#pragma once
// Drives a real-time core in tests: a core with its rings (as the engine
// wires it) or a private one (as an offline render makes it), hand-built
// programs, and a render helper that writes what it rendered as a WAV file
// for outside tools.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/program.h"

namespace core_rig {

struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
};

// A core and the far ends of its rings.
struct Rig {
  std::shared_ptr<engine::core::Shared> shared;
  engine::rt::Producer<engine::core::Cmd> commands;
  engine::rt::Consumer<engine::core::Garbage> retired;
  engine::rt::Consumer<float> scope;
  std::unique_ptr<engine::core::Core> core;

  // Pushes a command; false when the ring is full.
  bool push(engine::core::Cmd cmd);
  bool install(std::unique_ptr<engine::program::Batch> batch);
  // Renders `frames` frames with process_stereo, in blocks of `block`.
  Rendered render(std::size_t frames, std::size_t block = 512);
  // Pops and drops every retired object (on the calling thread); returns the kinds.
  std::vector<engine::core::Garbage::Kind> drain_retired();
};

struct RigOptions {
  std::size_t command_ring = 1024;
  std::size_t retire_ring = 16384;
  std::size_t scope_ring = 32768;
  float sample_rate = 48000.0f;
};

// A core wired to its three rings, as the engine makes it.
Rig make_rig(RigOptions o = {});
// A private core without retire or scope ring (and with a command ring, so
// commands still reach it).
Rig make_private(float sample_rate = 48000.0f, bool offline = true);

// A program of `channels` channels at slots 0.., each feeding insert 0,
// which goes to the master; song mode off, 120 BPM, 4/4.
std::unique_ptr<engine::program::Program> basic_program(std::size_t channels = 1);
// A batch carrying `program`, version `version`.
std::unique_ptr<engine::program::Batch> batch_of(std::unique_ptr<engine::program::Program> program,
                                                 std::uint64_t version = 1);

// Installs `batch` into a private core and renders `frames` frames from a
// stopped transport (or playing from tick 0 when `play`).
struct RenderOptions {
  float sample_rate = 48000.0f;
  bool offline = true;
  bool play = true;
  std::size_t block = 512;
};
Rendered render(std::unique_ptr<engine::program::Batch> batch, std::size_t frames, RenderOptions o = {});

// Writes a render as a 32-bit float stereo WAV.
void write_wav(const std::filesystem::path& path, const Rendered& r, std::uint32_t sample_rate);

// Writes a 48 kHz stereo WAV whose frame i holds `value(i)` on both sides;
// returns the path.
template <class F>
std::string write_signal(const std::filesystem::path& path, std::size_t frames, F value) {
  Rendered r;
  r.left.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) r.left[i] = static_cast<float>(value(i));
  r.right = r.left;
  write_wav(path, r, 48000);
  return path.string();
}

}  // namespace core_rig
