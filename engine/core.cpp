#include "engine/core.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dsp/sample_data.h"
#include "engine/program.h"

namespace engine::core {

std::shared_ptr<Shared> Shared::create() { return std::make_shared<Shared>(); }

// ---- Cmd ----

Cmd& Cmd::operator=(Cmd&& o) noexcept {
  if (this != &o) {
    release();
    kind_ = o.kind_;
    arg8_ = o.arg8_;
    arg32_ = o.arg32_;
    payload_ = o.payload_;
    o.payload_ = 0;
  }
  return *this;
}

void Cmd::release() {
  if (!payload_) return;
  if (kind_ == Install) delete reinterpret_cast<program::Batch*>(payload_);
  if (kind_ == SetPreview) delete reinterpret_cast<Preview*>(payload_);
  payload_ = 0;
}

Cmd Cmd::install(std::unique_ptr<program::Batch> batch) {
  Cmd c;
  c.kind_ = Install;
  c.payload_ = reinterpret_cast<std::uint64_t>(batch.release());
  return c;
}

Cmd Cmd::simple(Kind k) {
  Cmd c;
  c.kind_ = k;
  return c;
}

Cmd Cmd::locate(double tick) {
  Cmd c;
  c.kind_ = Locate;
  c.payload_ = std::bit_cast<std::uint64_t>(tick);
  return c;
}

Cmd Cmd::note_on(std::uint8_t key, std::uint32_t slot, float velocity) {
  Cmd c;
  c.kind_ = NoteOn;
  c.arg8_ = key;
  c.arg32_ = slot;
  c.payload_ = std::bit_cast<std::uint32_t>(velocity);
  return c;
}

Cmd Cmd::note_off(std::uint8_t key, std::uint32_t slot) {
  Cmd c;
  c.kind_ = NoteOff;
  c.arg8_ = key;
  c.arg32_ = slot;
  return c;
}

Cmd Cmd::preview(std::unique_ptr<Preview> p) {
  Cmd c;
  c.kind_ = SetPreview;
  c.payload_ = reinterpret_cast<std::uint64_t>(p.release());
  return c;
}

Cmd Cmd::launcher(std::uint64_t word) {
  Cmd c;
  c.kind_ = Launcher;
  c.payload_ = word;
  return c;
}

double Cmd::tick() const { return std::bit_cast<double>(payload_); }
float Cmd::velocity() const { return std::bit_cast<float>(static_cast<std::uint32_t>(payload_)); }

std::unique_ptr<program::Batch> Cmd::take_batch() {
  if (kind_ != Install) return nullptr;
  auto* b = reinterpret_cast<program::Batch*>(payload_);
  payload_ = 0;
  return std::unique_ptr<program::Batch>(b);
}

std::unique_ptr<Preview> Cmd::take_preview() {
  if (kind_ != SetPreview) return nullptr;
  auto* p = reinterpret_cast<Preview*>(payload_);
  payload_ = 0;
  return std::unique_ptr<Preview>(p);
}

// ---- Core ----

Core::Core(std::shared_ptr<Shared> shared, rt::Consumer<Cmd> cmds, rt::Producer<Garbage> garbage,
           rt::Producer<float> scope, float sample_rate)
    : shared_(std::move(shared)),
      cmds_(std::move(cmds)),
      garbage_(std::move(garbage)),
      scope_(std::move(scope)),
      sample_rate_(sample_rate) {}

Core::~Core() = default;
Core::Core(Core&&) noexcept = default;

void Core::retire(Garbage g) {
  if (!g.object) return;
  if (!garbage_ || !garbage_.try_push(g)) {
    // Freeing here would break the audio thread's rules: leak and count it.
    (void)g.object.release();
    shared_->retire_overflow.fetch_add(1, std::memory_order_relaxed);
  }
}

void Core::drain_commands() {
  if (!cmds_) return;
  Cmd c;
  for (std::size_t n = 0; n < kMaxCommandsPerBlock && cmds_.try_pop(c); ++n) {
    switch (c.kind()) {
      case Cmd::Install: {
        auto batch = c.take_batch();
        if (!batch) break;
        std::uint64_t version = batch->version;
        if (batch->program) {
          auto old = std::exchange(program_, std::move(batch->program));
          if (old) retire(Garbage::of(Garbage::Program, std::move(old)));
        }
        retire(Garbage::of(Garbage::Batch, std::move(batch)));
        shared_->applied_version.store(version, std::memory_order_release);
        break;
      }
      case Cmd::Play: playing_ = true; break;
      case Cmd::Stop:
        playing_ = false;
        break;
      case Cmd::Pause: playing_ = false; break;
      case Cmd::Toggle: playing_ = !playing_; break;
      case Cmd::Locate: tick_ = std::max(0.0, c.tick()); break;
      case Cmd::SetPreview: {
        auto next = c.take_preview();
        auto old = std::exchange(preview_, std::move(next));
        if (old) retire(Garbage::of(Garbage::PreviewBox, std::move(old)));
        break;
      }
      default:
        // Notes and launcher words need a compiled graph to act on.
        break;
    }
  }
}

void Core::render(float* left, float* right, std::size_t frames) {
  std::fill(left, left + frames, 0.0f);
  std::fill(right, right + frames, 0.0f);
  if (!preview_ || !preview_->sample) return;
  const dsp::SampleData& s = *preview_->sample;
  const std::size_t len = s.frames();
  if (len == 0) {
    retire(Garbage::of(Garbage::PreviewBox, std::move(preview_)));
    return;
  }
  const double step = s.sample_rate / std::max(1.0f, sample_rate_);
  const auto& l = s.channels[0];
  const auto& r = s.channels.size() > 1 ? s.channels[1] : l;
  for (std::size_t i = 0; i < frames; ++i) {
    double pos = preview_->position;
    if (pos >= static_cast<double>(len)) break;
    auto i0 = static_cast<std::size_t>(pos);
    std::size_t i1 = std::min(i0 + 1, len - 1);
    float frac = static_cast<float>(pos - static_cast<double>(i0));
    left[i] += (l[i0] + (l[i1] - l[i0]) * frac) * preview_->gain;
    right[i] += (r[i0] + (r[i1] - r[i0]) * frac) * preview_->gain;
    preview_->position = pos + step;
  }
  if (preview_->position >= static_cast<double>(len))
    retire(Garbage::of(Garbage::PreviewBox, std::move(preview_)));
}

void Core::process_stereo(float* left, float* right, std::size_t frames) {
  drain_commands();
  for (std::size_t done = 0; done < frames; done += kSubBlock) {
    std::size_t n = std::min(kSubBlock, frames - done);
    render(left + done, right + done, n);
  }
}

void Core::process_interleaved(float* buffer, std::size_t samples, std::size_t channels) {
  channels = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples / channels;
  float l[kSubBlock], r[kSubBlock];
  drain_commands();
  for (std::size_t done = 0; done < frames; done += kSubBlock) {
    std::size_t n = std::min(kSubBlock, frames - done);
    render(l, r, n);
    for (std::size_t i = 0; i < n; ++i) {
      float* f = buffer + (done + i) * channels;
      std::fill(f, f + channels, 0.0f);
      f[0] = l[i];
      if (channels > 1) f[1] = r[i];
    }
  }
}

}  // namespace engine::core
