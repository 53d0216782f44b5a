#pragma once
// The multisampler ("zelvo.multisampler"): plays a multisample set (the
// regions of an SFZ file, or one sample over the keyboard) with velocity
// layers and crossfades, round robin, release triggers, exclusive groups and
// loops, reading 16-bit samples through windowed-sinc kernels (anti-aliased
// when shifted up), then a global tune, tone low pass, width and gain.
//
// It keeps the voice framework's queueing rules but has its own pool: one
// note-on may start several voices and its note-off releases them all.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/blocks/env.h"
#include "dsp/blocks/sinc.h"
#include "dsp/device.h"
#include "dsp/instruments/multisampler/kernel.h"
#include "dsp/instruments/multisampler/set.h"
#include "dsp/params.h"

namespace dsp::instruments::multisampler {

inline constexpr std::size_t kParams = 10;
inline constexpr std::size_t kMaxSounding = 112;
// As many voices again as sound at once, so that every voice a chord steals
// fades out beside the one that takes its place, however many arrive at once.
inline constexpr std::size_t kVoices = 2 * kMaxSounding;
inline constexpr std::size_t kMaxMatches = 64;
inline constexpr std::size_t kSegment = 32;

std::vector<ParamSpec> param_specs();

struct Event {
  std::uint8_t kind = 0;  // 0 note-on, 1 note-off, 2 choke, 3 stop
  std::uint8_t note = 0;
  bool hard = false;  // a stop: at once rather than over a short fade
  float pitch = 0.0f;
  float velocity = 0.0f;
  float pan = 0.0f;
  std::uint64_t offset = 0;
  std::uint64_t skip = 0;  // a note-on met part-way: the frames it has sounded already
  // of those, the frames before its note-off (all of them: still held)
  std::uint64_t held = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t tag = 0;  // the note's gain tag; an off or stop with one ends only that note
  std::uint32_t seq = 0;
};

struct Voice {
  blocks::env::Ahdsr env;
  blocks::env::AhdsrParams settings;
  float region_release_ms = 0.0f;  // as written, before the Release knob
  std::uint64_t note_id = 0;
  std::uint64_t stamp = 0;
  std::uint32_t tag = 0;  // the gain tag of the note that started it
  double loop_start = 0.0, loop_end = 0.0, frames = 0.0, position = 0.0, tail_start = 0.0;
  double ratio = 1.0;
  float inv_tail = 1.0f;
  std::int64_t off_by = 0;
  std::uint32_t sample = 0;
  std::uint8_t note = 0;
  float amplitude = 0.0f, pan_left = 1.0f, pan_right = 1.0f;
  float fade_out = 1.0f, fade_out_step = 0.0f, fade_in = 1.0f, fade_in_step = 0.0f;
  std::uint32_t delay = 0;
  const set::MsSample::LoopCopy* loop_copy = nullptr;  // its loop's copies, for reads past 4x
  bool active = false, held = false, one_shot = false, loop_sustain = false, looping = false, fading = false,
       fast_off = false, wrapped = false;

  void kill() {
    active = false;
    fading = false;
    env.reset();
  }
};

class Multisampler : public Instrument {
 public:
  explicit Multisampler(float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void set_param(std::size_t index, float value) override { bank_.set(index, value); }
  void set_sample(std::shared_ptr<const SampleData> sample) override;
  void set_multisample(std::shared_ptr<const set::MultiSampleSet> s) override;
  void set_voice_mode(bool mono, float glide_ms) override;
  void note_on(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void note_off_tagged(std::size_t offset, std::uint8_t note, std::uint32_t tag) override;
  void note_stop(std::size_t offset, std::uint8_t note, std::uint32_t tag, bool hard) override;
  void choke(std::size_t offset) override;
  void all_off() override;
  void process(const ProcessCtx& ctx, StereoIo io) override;
  void idle(std::size_t frames) override;
  float activity() const override;
  bool is_active() const override;
  double ring_seconds(float pitch) override;
  double key_ring_seconds(std::uint8_t note, float pitch) override;
  bool cuts(std::uint8_t note, float velocity, std::uint8_t by, float by_velocity) override;
  bool cuts_itself() override { return cuts_ || mono_; }
  bool follows_notes() override;
  void rewind_notes() override;
  void pass_note(std::uint8_t note, float velocity) override;

  const std::array<Voice, kVoices>& voices() const { return voices_; }
  // Sample frames the voices' kernels have read since creation, copies
  // included: what a voice's reads cost.
  std::uint64_t frames_read() const { return frames_read_; }

 private:
  struct Match {
    std::uint32_t region;
    float gain;
  };
  struct Smooth {
    float current = 0.0f;
    float target = 0.0f;
    float coef = 1.0f;
  };

  void queue(const Event& e);
  void update();
  // Takes the parameters set since the last block; after a prepare the
  // smoothed values start on their targets.
  void settle();
  void clear_notes();
  void apply(const Event& e);
  void apply_on(const Event& e);
  // Releases the key's oldest held note (of gain tag `tag` when not 0).
  void apply_off(std::uint8_t key, std::uint32_t tag);
  // Ends every voice of the key (of gain tag `tag` when not 0), one-shot
  // and released ones included: killed when `hard`, else faded out.
  void apply_stop(std::uint8_t key, std::uint32_t tag, bool hard);
  std::size_t match(std::uint8_t key, std::uint8_t trigger, float velocity);
  void stop_groups(std::size_t matches);
  // Starts the key's release samples for a note held `held` frames, `since`
  // frames after its note-off.
  void start_release(std::uint8_t key, float pitch, float velocity, std::uint32_t tag, std::uint64_t held,
                     std::uint64_t since);
  // `skip`: the frames the note has sounded already (met part-way), `held`
  // those of them before its note-off.
  void start_voice(const set::Region& r, float pitch, float velocity, float pan, float xf_gain, float extra,
                   bool release, bool fade_in, std::uint8_t note, std::uint64_t note_id, std::uint32_t tag,
                   std::uint64_t skip, std::uint64_t held = std::numeric_limits<std::uint64_t>::max());
  // Moves a voice just started `frames` frames on, released after `held`
  // of them; false when it has ended by then.
  bool skip_voice(Voice& v, std::uint64_t frames, std::uint64_t held);
  void release_voice(Voice& v);
  void fade(Voice& v, float seconds);
  // Fades the voice out within `seconds`, sooner when it already fades faster.
  void fade_within(Voice& v, float seconds);
  void render_segment(StereoIo io, std::size_t from, std::size_t len);
  void render_voice(Voice& v, float pitch_factor, float* left, float* right, std::size_t len);

  float sample_rate_;
  params::ParamBank<kParams> bank_;
  blocks::sinc::SincTable table_;
  const kernel::KernelBank* kernels_;
  std::array<Voice, kVoices> voices_{};
  std::vector<std::uint32_t> rr_counters_;
  std::vector<Event> events_;
  std::shared_ptr<const set::MultiSampleSet> set_;
  std::array<std::uint16_t, 128> held_{};
  std::array<float, 128> last_velocity_{};
  std::array<float, 128> last_pitch_{};
  std::array<std::uint64_t, 128> note_time_{};
  std::uint64_t clock_ = 0;
  std::uint64_t stamp_counter_ = 0;
  std::uint64_t note_id_counter_ = 0;
  std::array<Match, kMaxMatches> matches_{};
  double tone_s1_[2] = {0.0, 0.0};
  double tone_s2_[2] = {0.0, 0.0};
  std::uint32_t seq_ = 0;
  static constexpr std::uint32_t kRngSeed = 2142633443u;
  std::uint32_t rng_ = kRngSeed;
  float attack_ms_ = 0.0f, release_factor_ = 1.0f, vel_sens_ = 1.0f, release_samples_ = 1.0f;
  Smooth gain_, tone_, tune_, width_;
  float peak_ = 0.0f;
  std::uint64_t frames_read_ = 0;
  bool mono_ = false, round_robin_ = true, snap_ = true;
  bool cuts_ = false;  // some region is turned off by a group
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::multisampler
