/*
 * Puts an effect or an instrument behind one set of calls and streams buffers through it block by
 * block. Creation fills one of two pointers, and the forwarding methods choose their target by
 * testing which one is set. A run walks the buffers from frame 0: each block first receives its
 * note events, then gets a context, is processed in place and has latency and meter polled. Notes
 * go in before processing because their offsets count from the start of the coming block.
 */
#include "support/device_driver.h"

#include <algorithm>

#include "dsp/catalog.h"

namespace devdrive {

std::optional<Device> Device::create(std::string_view id, float sample_rate, std::size_t max_block) {
  auto desc = dsp::descriptor(id);
  if (!desc) return std::nullopt;
  if (desc->kind == dsp::DeviceKind::Effect) {
    auto fx = dsp::create_effect(id, sample_rate);
    if (!fx) return std::nullopt;
    return Device(std::move(fx), std::move(*desc));
  }
  auto inst = dsp::create_instrument(id, max_block, sample_rate);
  if (!inst) return std::nullopt;
  return Device(std::move(inst), std::move(*desc));
}

Device::Device(std::unique_ptr<dsp::Effect> fx, dsp::PluginDescriptor desc) : fx_(std::move(fx)), desc_(std::move(desc)) {}
Device::Device(std::unique_ptr<dsp::Instrument> inst, dsp::PluginDescriptor desc)
    : inst_(std::move(inst)), desc_(std::move(desc)) {}

void Device::prepare(float sample_rate, std::size_t max_block) {
  if (fx_) fx_->prepare(sample_rate);
  if (inst_) inst_->prepare(max_block, sample_rate);
}

void Device::set_param(std::size_t index, float value) {
  if (fx_) fx_->set_param(index, value);
  if (inst_) inst_->set_param(index, value);
}

bool Device::set(std::string_view param_id, float value) {
  const auto i = desc_.param_index(param_id);
  if (!i) return false;
  set_param(*i, value);
  return true;
}

// Reads inst_ whenever fx_ is empty, without a test of its own, so one of the two must be set.
std::size_t Device::latency() const { return fx_ ? fx_->latency() : inst_->latency(); }

// An instrument gives no reading, which leaves max_meter at 0 in run().
std::optional<float> Device::meter() const { return fx_ ? fx_->meter() : std::nullopt; }

void Device::reset() {
  if (fx_) fx_->reset();
  if (inst_) inst_->all_off();
}

void Device::process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) {
  if (fx_) fx_->process(ctx, io, sidechain);
  if (inst_) inst_->process(ctx, io);
}

dsp::ProcessCtx context_at(const Transport& t, std::size_t first, std::size_t frames) {
  dsp::ProcessCtx ctx;
  ctx.bpm = t.bpm;
  ctx.bar_beats = t.bar_beats;
  ctx.playing = t.playing;
  ctx.sample_rate = t.sample_rate;
  ctx.frames = frames;
  // At 120 BPM and 48000 Hz, if sane_bpm() keeps the 120, one frame is 120 / 60 / 48000 = 1/24000
  // beat. The position is computed from `first` each time, not summed block by block, so rounding
  // errors do not pile up.
  const double beats_per_frame = dsp::sane_bpm(t.bpm) / 60.0 / static_cast<double>(t.sample_rate);
  ctx.beat = t.playing ? t.start_beat + static_cast<double>(first) * beats_per_frame : t.start_beat;
  return ctx;
}

void deliver_notes(Device& dev, std::span<const NoteEvent> notes, std::size_t first, std::size_t frames) {
  dsp::Instrument* inst = dev.instrument();
  if (!inst) return;
  for (const auto& e : notes) {
    // The range is half-open, so an event on a boundary is delivered once: with blocks of 32,
    // frame 32 is skipped in [0, 32) and arrives at offset 0 of [32, 64). The whole list is
    // scanned for each block, so it need not be sorted; events of one block go out in list order.
    if (e.frame < first || e.frame >= first + frames) continue;
    const std::size_t offset = e.frame - first;
    if (e.on)
      inst->note_on(offset, e.note, e.meta, e.pitch, e.velocity);
    else
      inst->note_off(offset, e.note);
  }
}

Poll run(Device& dev, std::span<float> left, std::span<float> right, const RunOptions& opts) {
  Poll poll;
  const std::size_t total = std::min(left.size(), right.size());
  // A block of 0 would never advance `first` and the loop would not end.
  const std::size_t block = opts.block == 0 ? 1 : opts.block;
  for (std::size_t first = 0; first < total; first += block) {
    const std::size_t n = std::min(block, total - first);
    deliver_notes(dev, opts.notes, first, n);
    const dsp::ProcessCtx ctx = context_at(opts.transport, first, n);
    dsp::StereoIn side;
    const dsp::StereoIn* sc = nullptr;
    if (opts.sidechain) {
      const auto cut = [&](std::span<const float> s) {
        // A sidechain may be shorter than the run: 40 frames in blocks of 32 give slices of 32, 8
        // and then empty ones. The test on `first` matters because subspan() past the end is
        // undefined.
        return first < s.size() ? s.subspan(first, std::min(n, s.size() - first)) : std::span<const float>{};
      };
      side = dsp::StereoIn(cut(opts.sidechain->left), cut(opts.sidechain->right));
      sc = &side;
    }
    dev.process(ctx, {left.subspan(first, n), right.subspan(first, n)}, sc);
    poll.max_latency = std::max(poll.max_latency, dev.latency());
    if (const auto m = dev.meter(); m && *m > poll.max_meter) poll.max_meter = *m;
    if (opts.on_block) opts.on_block(first, n);
  }
  return poll;
}

}  // namespace devdrive
