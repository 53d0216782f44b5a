#pragma once
// Device proxies that play a hosted plug-in on the engine's audio thread like
// a stock device: once per block the input goes into the instance's shared
// block, the host is asked to process it, and its output comes back. Nothing
// on the audio path allocates or locks.

#include <array>
#include <cfloat>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/device.h"
#include "pluginclient/manager.h"
#include "pluginclient/shm.h"

namespace pluginclient::remote {

// The engine side of one proxy: queued events, pending parameter values and
// the exchange of one block with the host.
class Core {
 public:
  // `initial` holds one value per descriptor parameter; NaN for none.
  Core(std::shared_ptr<manager::Inst> inst, std::shared_ptr<const std::vector<std::uint32_t>> param_numbers,
       std::vector<float> initial, bool realtime, float sample_rate);

  // Tells the host a new rate when it moved by more than 0.5 Hz.
  void prepare(float sample_rate);
  // Publishes one block of n frames (at most 1024) and waits for the host;
  // true when its output is ready in the block. No input: silence goes in.
  bool exchange(const dsp::ProcessCtx& ctx, const float* in_left, const float* in_right, std::size_t n);

  // Ignored before the first exchange and for an unknown index.
  void set_param(std::size_t index, float value);
  // Queues an event unless 1024 already wait.
  void queue(const shm::Ev& ev);
  void clear_queue() { queue_.clear(); }
  std::size_t queued() const { return queue_.size(); }
  void request_reset() { reset_ = true; }

  const manager::Inst& inst() const { return *inst_; }
  std::uint32_t status() const { return inst_->status(); }
  bool crashed() const { return inst_->crashed.load(std::memory_order_acquire); }
  std::uint32_t latency() const;
  float sample_rate() const { return sample_rate_; }
  const float* output(std::size_t offset) const { return inst_->channel.samples(offset); }

 private:
  std::shared_ptr<manager::Inst> inst_;
  std::shared_ptr<const std::vector<std::uint32_t>> numbers_;
  std::vector<float> pending_;
  std::vector<shm::Ev> queue_;  // capacity reserved at creation
  std::chrono::nanoseconds timeout_;
  std::uint32_t seq_ = 0;
  float missed_ = 0.0f;
  float sample_rate_;
  bool dirty_ = false;
  bool waiting_ = false;
  bool started_ = false;
  bool reset_ = false;
};

class RemoteInstrument final : public dsp::Instrument {
 public:
  explicit RemoteInstrument(Core core) : core_(std::move(core)) {}

  void prepare(std::size_t max_block, float sample_rate) override;
  void set_param(std::size_t index, float value) override { core_.set_param(index, value); }
  void note_on(std::size_t offset, std::uint8_t note, const dsp::NoteMeta& meta, float pitch,
               float velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void choke(std::size_t offset) override;
  void all_off() override;
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo out) override;
  float activity() const override { return peak_ < 1.0f ? peak_ : 1.0f; }
  bool is_active() const override;
  std::size_t latency() const override { return core_.latency(); }

  const Core& core() const { return core_; }

 private:
  void release_keys();

  Core core_;
  std::array<bool, 128> held_{};
  std::array<std::uint8_t, 128> sent_{};
  std::uint32_t held_count_ = 0;
  float idle_frames_ = FLT_MAX;  // a new instrument is not active
  float peak_ = 0.0f;
};

class RemoteEffect final : public dsp::Effect {
 public:
  explicit RemoteEffect(Core core) : core_(std::move(core)) {}

  void prepare(float sample_rate) override { core_.prepare(sample_rate); }
  void set_param(std::size_t index, float value) override { core_.set_param(index, value); }
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) override;
  std::size_t latency() const override { return core_.latency(); }
  void reset() override { core_.request_reset(); }

  const Core& core() const { return core_; }

 private:
  Core core_;
};

}  // namespace pluginclient::remote
