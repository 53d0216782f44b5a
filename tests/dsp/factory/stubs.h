#pragma once
// Stand-in devices for the factory toolkit's device seam: an instrument that
// sounds while a note is held and logs its calls, and an effect that only
// delays its input (the "reverb" among them passes audio through).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/factory/synth.h"

namespace factorytest {

// An instrument that sounds 1.0 while any note is held and logs its calls.
struct StubInstrument : dsp::Instrument {
  std::vector<std::string>* log;
  std::size_t block_start = 0;
  int held = 0;
  std::size_t off_at = SIZE_MAX;
  explicit StubInstrument(std::vector<std::string>* l) : log(l) {}
  void prepare(std::size_t, float) override { log->push_back("prepare"); }
  void set_param(std::size_t i, float v) override { log->push_back("param " + std::to_string(i) + "=" + std::to_string(int(v))); }
  void note_on(std::size_t offset, std::uint8_t key, const dsp::NoteMeta&, float, float) override {
    log->push_back("on " + std::to_string(offset) + " " + std::to_string(key));
    ++held;
  }
  void note_off(std::size_t offset, std::uint8_t key) override {
    log->push_back("off " + std::to_string(block_start + offset) + " " + std::to_string(key));
    off_at = block_start + offset;
  }
  void choke(std::size_t) override {}
  void all_off() override {}
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo out) override {
    for (std::size_t i = 0; i < ctx.frames; ++i) {
      const bool on = held > 0 && block_start + i < off_at;
      out.left[i] += on ? 1.0f : 0.0f;
      out.right[i] += on ? 1.0f : 0.0f;
    }
    if (held > 0) block_start += ctx.frames;  // counts only after the warm-up
  }
  float activity() const override { return 0.0f; }
  bool is_active() const override { return held > 0; }
};

// An effect that delays both channels by `latency` samples.
struct StubDelay : dsp::Effect {
  std::size_t delay;
  std::deque<float> l, r;
  explicit StubDelay(std::size_t d) : delay(d), l(d, 0.0f), r(d, 0.0f) {}
  void prepare(float) override {}
  void set_param(std::size_t, float) override {}
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn*) override {
    for (std::size_t i = 0; i < ctx.frames; ++i) {
      l.push_back(io.left[i]);
      r.push_back(io.right[i]);
      io.left[i] = l.front();
      io.right[i] = r.front();
      l.pop_front();
      r.pop_front();
    }
  }
  std::size_t latency() const override { return delay; }
  void reset() override {}
};

struct Stubs {
  std::vector<std::string> log;
  std::size_t latency = 0;

  dsp::factory::synth::Devices devices() {
    return {
        [](std::string_view id) -> std::optional<dsp::PluginDescriptor> {
          if (id == "unknown") return std::nullopt;
          dsp::PluginDescriptor d;
          d.id = std::string(id);
          for (const char* p : {"mode", "size", "decay", "predelay", "damping", "lowCut", "diffusion", "width"}) {
            dsp::ParamSpec spec;
            spec.id = p;
            d.params.push_back(spec);
          }
          return d;
        },
        [this](std::string_view id, std::size_t, float) -> std::unique_ptr<dsp::Instrument> {
          if (id == "broken") return nullptr;
          return std::make_unique<StubInstrument>(&log);
        },
        [this](std::string_view id, float) -> std::unique_ptr<dsp::Effect> {
          if (id == "broken") return nullptr;
          return std::make_unique<StubDelay>(latency);
        },
    };
  }
};

}  // namespace factorytest
