#pragma once
// The sampler ("zelvo.sampler"): one sample across the keyboard, read with
// windowed-sinc interpolation, with a start/end region, reverse, loop, an
// AHDSR envelope, a per-note filter and a decaying pitch envelope. One-shot
// by default: a note plays its region to the end unless it loops.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/blocks/env.h"
#include "dsp/blocks/sinc.h"
#include "dsp/instruments/note_filter.h"
#include "dsp/instruments/sample_read.h"
#include "dsp/instruments/voice.h"
#include "dsp/sample_data.h"

namespace dsp::instruments::sampler {

inline constexpr std::size_t kParams = 17;

std::vector<ParamSpec> param_specs();

struct SamplerShared {
  blocks::sinc::SincTable sinc;
  std::shared_ptr<const SampleData> sample;
  std::shared_ptr<const sample_read::Octaves> octaves;  // the sample's, for reads past 4x
  sample_read::LoopCopies loop_copies;                  // the loop's, for reads past 4x inside it
  std::size_t filter_type = 0;  // 0 low pass, 1 high pass, 2 band pass, 3 notch
  float sample_rate = 48000.0f;
  float start = 0.0f;  // region bounds as fractions of the sample
  float end = 1.0f;
  blocks::env::AhdsrParams amp;
  float cutoff = 20000.0f;  // Hz
  float reso = 0.0f;        // 0..1
  float pitch_env_amount = 0.0f;  // semitones
  float pitch_env_decay = 100.0f;  // ms
  bool one_shot = true, reverse = false, looped = false, key_track = true;
};

// The playable region of the current sample under the current parameters.
struct Region {
  std::size_t n = 0;      // frames
  double s_pos = 0.0;     // region start
  double e_pos = 0.0;     // region end (exclusive)
  double loop_start = 0.0;
};
Region region_of(const SamplerShared& sh);

class SamplerVoice {
 public:
  static constexpr bool kReadsAhead = true;

  explicit SamplerVoice(float sample_rate);

  void start(const SamplerShared& sh, const NoteStart& s);
  void render(const SamplerShared& sh, std::span<float> left, std::span<float> right);
  void release(const SamplerShared& sh);
  void fade() { fading = true; }
  void kill();
  void glide_to(float pitch, float seconds) { glide.glide_to(pitch, seconds, sample_rate); }

  blocks::env::Ahdsr env;
  Glide glide;
  NoteFilter filter;  // with the note's mod X and mod Y
  double pos = 0.0;
  double dir = 1.0;
  double rate_ratio = 1.0;
  float pitch_env_level = 0.0f;
  float pitch_env_coef = 0.0f;
  float root = 60.0f;
  float velocity_gain = 0.0f;
  float gain_left = 1.0f, gain_right = 1.0f;
  float fade_gain = 1.0f, fade_step = 0.0f;
  float ramp = 1.0f, ramp_step = 0.0f;
  float sample_rate = 48000.0f;
  bool active = false;
  bool fading = false;
  bool wrapped = false;  // has passed its loop's end (or start, in reverse)
  // The region the note plays in: the one at its start, then each one Start
  // and End move it to, unless the move passes where it reads. A note read
  // once through then ends in a short release inside the region it had; a
  // loop crossfades from where it read into the new loop.
  Region own;
  // While a loop crossfades: where the note read before, in the region it
  // had then, and that read's falling gain.
  Region outgoing;
  double out_pos = 0.0;
  float out_gain = 0.0f, out_step = 0.0f;

 private:
  // The region to read from this call, given the one the parameters make.
  Region follow(const SamplerShared& sh, const Region& now);
  // The short release of a note that an edit ends, inside the region it had.
  void end_by_edit();
  // Fades out a read going on from where the note reads now, in `from`.
  void begin_crossfade(const Region& from);
};

class Sampler : public VoiceInstrument<Sampler, SamplerVoice, kParams> {
 public:
  Sampler(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void set_sample(std::shared_ptr<const SampleData> sample) override;
  // Also starts the loop's copies over, so that the notes after it play as
  // on a fresh sampler.
  void all_off() override;
  // A looped note met part-way reads where the song's read went as the
  // song moved the loop's bounds since the note began.
  void note_on_met(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity,
                   const ParamPath& path) override;
  void update();
  const SamplerShared& shared() const { return shared_; }
  double ring_seconds(float pitch) override;
  // Moves the loop's copies on (to the loop in hand).
  void begin_block(const ProcessCtx& ctx, std::size_t frames);

 private:
  static std::vector<SamplerVoice> make_voices(float sample_rate);
  SamplerShared shared_;
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::sampler
