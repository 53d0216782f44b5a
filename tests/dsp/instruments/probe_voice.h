#pragma once
// A voice for testing the voice framework: it logs every start, release,
// fade, glide, kill and end with the frame at which it happened, and adds
// 1 per sounding frame to the left channel and its pitch to the right.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dsp/instruments/voice.h"

namespace probe {

struct Log {
  std::vector<std::string> lines;
  std::uint64_t chunk_base = 0;       // frames rendered before the current chunk
  const std::size_t* event_pos = nullptr;  // the manager's position in the chunk

  std::uint64_t now() const { return chunk_base + (event_pos ? *event_pos : 0); }
};

struct Shared {
  Log* log = nullptr;
  std::uint32_t release_frames = 8;  // a released voice ends after these
  std::uint32_t fade_frames = 4;     // a fading voice ends after these
};

struct ProbeVoice {
  std::size_t slot = 0;
  Log* log = nullptr;
  bool active = false;
  bool fading = false;
  bool released = false;
  std::uint32_t left_frames = 0;
  std::uint32_t fade_left = 0;
  std::size_t block_pos = 0;
  dsp::instruments::Glide glide;
  float sample_rate = 1000.0f;  // glides of 0.1 s take 100 frames

  void start(const Shared& sh, const dsp::instruments::NoteStart& s) {
    sh.log->lines.push_back(fmt::format("start s{} f{} n{} p{} v{} r{}", slot, sh.log->now(), s.note, s.pitch,
                                        s.velocity, s.retrigger ? 1 : 0));
    active = true;
    fading = false;
    released = false;
    fade_left = sh.fade_frames;
    glide.start(s.pitch);
  }
  void release(const Shared& sh) {
    sh.log->lines.push_back(fmt::format("release s{} f{}", slot, sh.log->now()));
    released = true;
    left_frames = sh.release_frames;
  }
  void fade() {
    if (!fading) log->lines.push_back(fmt::format("fade s{} f{}", slot, log->now()));
    fading = true;
  }
  void kill() {
    if (active) log->lines.push_back(fmt::format("kill s{} f{}", slot, log->now()));
    active = false;
    fading = false;
  }
  void glide_to(float pitch, float seconds) {
    log->lines.push_back(fmt::format("glide s{} f{} p{} t{}", slot, log->now(), pitch, seconds));
    glide.glide_to(pitch, seconds, sample_rate);
  }
  void render(const Shared& sh, std::span<float> left, std::span<float> right) {
    for (std::size_t i = 0; i < left.size(); ++i) {
      glide.advance();
      left[i] += 1.0f;
      right[i] += glide.current;
      bool end = false;
      if (released && left_frames-- <= 1) end = true;
      if (fading && fade_left-- <= 1) end = true;
      if (end) {
        sh.log->lines.push_back(fmt::format("end s{} f{}", slot, sh.log->chunk_base + block_pos + i + 1));
        active = false;
        fading = false;
        return;
      }
    }
  }
};

inline std::vector<dsp::ParamSpec> probe_specs() {
  dsp::ParamSpec p;
  p.id = "gain";
  p.name = "Gain";
  p.min = -24.0f;
  p.max = 12.0f;
  p.default_value = 0.0f;
  return {p};
}

// A framework instrument of `slots` probe voices, `max_sounding` of them
// sounding at once.
class ProbeInstrument : public dsp::instruments::VoiceInstrument<ProbeInstrument, ProbeVoice, 1> {
 public:
  ProbeInstrument(std::size_t slots, std::size_t max_sounding, std::size_t max_block)
      : VoiceInstrument(make_voices(slots), max_sounding, probe_specs(), max_block, 1000.0f) {
    log_.event_pos = &voices.event_pos;
    sh_.log = &log_;
    for (auto& v : voices.voices) v.log = &log_;
  }
  void prepare(std::size_t max_block, float sample_rate) override { reset_framework(max_block, sample_rate); }
  void update() { set_gain_db(bank.value[0]); }
  Shared& shared() { return sh_; }
  void after_chunk(std::size_t chunk) { log_.chunk_base += chunk; }

  Log& log() { return log_; }
  dsp::instruments::VoiceManager<ProbeVoice>& mgr() { return voices; }

 private:
  static std::vector<ProbeVoice> make_voices(std::size_t n) {
    std::vector<ProbeVoice> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i].slot = i;
    return v;
  }
  Log log_;
  Shared sh_;
};

}  // namespace probe
