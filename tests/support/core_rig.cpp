/*
 * Builds a real-time core, feeds it commands and collects the audio it renders. Both makers split
 * each ring they create: the core takes the end it works from and the Rig keeps the opposite one.
 * Commands enter through push, and objects come back through drain_retired when a retire ring
 * exists. With ZELVO_CORE_RIG_GUARD defined, rendering also checks the heap use of each block.
 */
#include "support/core_rig.h"

#include <stdexcept>

#include "dsp/wav.h"

#ifdef ZELVO_CORE_RIG_GUARD
#include <gtest/gtest.h>

#include "support/alloc_guard.h"
#endif

namespace core_rig {

using engine::core::Cmd;
using engine::core::Core;
using engine::core::Garbage;

bool Rig::push(Cmd cmd) { return commands.try_push(cmd); }

bool Rig::install(std::unique_ptr<engine::program::Batch> batch) { return push(Cmd::install(std::move(batch))); }

Rendered Rig::render(std::size_t frames, std::size_t block) {
  Rendered r;
  r.left.assign(frames, 0.0f);
  r.right.assign(frames, 0.0f);
  for (std::size_t done = 0; done < frames;) {
    // The last block is cut to what remains: 1200 frames in blocks of 512 run as 512, 512 and 176.
    // A block of 0 would keep done from advancing, so it must be positive.
    const std::size_t n = std::min(block, frames - done);
#ifdef ZELVO_CORE_RIG_GUARD
    // This thread plays the audio thread: the core must not allocate, nor
    // free while it has a retire ring to hand objects back through.
    alloc_guard::Scope audio;
#endif
    core->process_stereo(std::span<float>(r.left.data() + done, n), std::span<float>(r.right.data() + done, n));
#ifdef ZELVO_CORE_RIG_GUARD
    if (audio.allocations() != 0 || (retired && audio.frees() != 0))
      ADD_FAILURE() << "the core allocated " << audio.allocations() << " and freed " << audio.frees()
                    << " times while rendering";
#endif
    done += n;
  }
  return r;
}

std::vector<Garbage::Kind> Rig::drain_retired() {
  std::vector<Garbage::Kind> kinds;
  if (!retired) return kinds;
  Garbage g;
  while (retired.try_pop(g)) {
    kinds.push_back(g.kind);
    // Drops the popped object here, before the next pop, so that it is released on the draining
    // thread.
    g = Garbage{};
  }
  return kinds;
}

Rig make_rig(RigOptions o) {
  Rig rig;
  rig.shared = engine::core::Shared::create();
  auto [ctx, crx] = engine::rt::ring<Cmd>(o.command_ring);
  auto [gtx, grx] = engine::rt::ring<Garbage>(o.retire_ring);
  auto [stx, srx] = engine::rt::ring<float>(o.scope_ring);
  rig.commands = std::move(ctx);
  rig.retired = std::move(grx);
  rig.scope = std::move(srx);
  rig.core = std::make_unique<Core>(rig.shared, std::move(crx), std::move(gtx), std::move(stx), o.sample_rate);
  return rig;
}

Rig make_private(float sample_rate, bool offline) {
  Rig rig;
  rig.shared = engine::core::Shared::create();
  auto [ctx, crx] = engine::rt::ring<Cmd>(1024);
  rig.commands = std::move(ctx);
  // The empty producers mean no retire or scope ring. The Rig's retired end stays empty too, so
  // drain_retired returns nothing and the guard in render tolerates frees.
  rig.core = std::make_unique<Core>(rig.shared, std::move(crx), engine::rt::Producer<Garbage>{},
                                    engine::rt::Producer<float>{}, sample_rate);
  rig.core->offline = offline;
  return rig;
}

std::unique_ptr<engine::program::Program> basic_program(std::size_t channels) {
  auto p = std::make_unique<engine::program::Program>();
  p->bpm = 120.0;
  for (std::size_t i = 0; i < channels; ++i) {
    engine::program::ChannelProg ch;
    ch.slot = static_cast<std::uint32_t>(i);
    ch.insert = 0;
    // Read before the push_back, so the size is the index this channel is about to get.
    p->channel_index[i] = static_cast<std::uint32_t>(p->channels.size());
    p->channels.push_back(std::move(ch));
  }
  engine::program::InsertProg master;
  master.slot = 0;
  master.to_master = true;
  p->inserts.push_back(std::move(master));
  p->master = 0;
  return p;
}

std::unique_ptr<engine::program::Batch> batch_of(std::unique_ptr<engine::program::Program> program,
                                                 std::uint64_t version) {
  auto b = std::make_unique<engine::program::Batch>();
  b->program = std::move(program);
  b->version = version;
  return b;
}

Rendered render(std::unique_ptr<engine::program::Batch> batch, std::size_t frames, RenderOptions o) {
  Rig rig = make_private(o.sample_rate, o.offline);
  // Applied directly rather than through the command ring, so the program is in place before play
  // and the first block.
  rig.core->apply_batch(std::move(batch));
  if (o.play) rig.core->play();
  return rig.render(frames, o.block);
}

void write_wav(const std::filesystem::path& path, const Rendered& r, std::uint32_t sample_rate) {
  auto st = dsp::wav::write_wav(path, std::vector<std::vector<float>>{r.left, r.right}, sample_rate,
                                dsp::wav::WavFormat::Float32);
  if (!st) throw std::runtime_error(st.error());
}

}  // namespace core_rig
