#pragma once
// The device model: the two interfaces every instrument and effect of the
// engine implements, the block context and buffers they are driven with, and
// the static description of a device and its parameters.
//
// Devices are built on a control thread, then driven by one thread at a time.
// Nothing reached from the audio thread allocates, locks or writes text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dsp {

struct SampleData;
namespace instruments::multisampler::set {
struct MultiSampleSet;
}
namespace instruments::slicer {
struct SliceSet;
}

struct ProcessCtx;

// The host's clock for audio that lags the transport: a device that hands
// its audio on late (a rack's chain) asks it where what follows stands.
class LateClock {
 public:
  // `ctx` for audio `frames` further behind than ctx's own.
  virtual ProcessCtx behind(const ProcessCtx& ctx, std::uint64_t frames) const = 0;

 protected:
  ~LateClock() = default;
};

// Per-block context. Devices substitute 120 for a tempo that is not finite or
// below 1 (see sane_bpm).
struct ProcessCtx {
  double bpm = 120.0;        // as the transport holds it, not sanitised
  double beat = 0.0;         // song position at block start, quarter-note beats
  // The song's time at block start along its tempo curve; NaN where the
  // tempo holds, whose time is beat * 60 / bpm.
  double seconds = std::numeric_limits<double>::quiet_NaN();
  double bar_beats = 4.0;    // numerator * 4 / max(denominator, 1)
  std::size_t frames = 0;    // frames in this block
  float sample_rate = 48000.0f;
  bool playing = false;
  std::uint64_t lag = 0;             // frames the audio lags the transport (beat and bpm are its own)
  const LateClock* clock = nullptr;  // none: audio further behind counts on this block's time
};

// The tempo a device should use for ctx.bpm.
inline double sane_bpm(double bpm) { return (std::isfinite(bpm) && bpm >= 1.0) ? bpm : 120.0; }

// A block of stereo audio. The two channels may differ in length; a device
// works on frames(ctx.frames) frames and leaves the rest alone.
struct StereoIo {
  std::span<float> left;
  std::span<float> right;

  std::size_t frames(std::size_t ctx_frames) const {
    std::size_t n = ctx_frames < left.size() ? ctx_frames : left.size();
    return n < right.size() ? n : right.size();
  }
};

// A read-only stereo block (a sidechain).
struct StereoIn {
  std::span<const float> left;
  std::span<const float> right;

  StereoIn() = default;
  StereoIn(std::span<const float> l, std::span<const float> r) : left(l), right(r) {}
  StereoIn(const StereoIo& io) : left(io.left), right(io.right) {}

  std::size_t frames(std::size_t ctx_frames) const {
    std::size_t n = ctx_frames < left.size() ? ctx_frames : left.size();
    return n < right.size() ? n : right.size();
  }
};

// Per-note expression, copied whole into the instrument's note queue.
struct NoteMeta {
  // How far into itself the note starts: a clip's place in its file, or a
  // note met part-way by a jump; 0 for a note starting on its own time.
  double start_sec = 0.0;
  // How far into itself a note met part-way had been let go: its release or
  // its one-shot tail is what sounds where it starts. Infinity for a note
  // still held there.
  double released_sec = std::numeric_limits<double>::infinity();
  // start_sec in the song's beats, for what counts the beats since a note
  // began (a tempo-synced LFO it retriggered).
  double start_beats = 0.0;
  float pan = 0.0f;        // -1..1
  float fine = 0.0f;       // cents, -100..100 (already in note_on's pitch)
  float mod_x = 0.5f;      // 0..1
  float mod_y = 0.5f;      // 0..1
  float release = 0.5f;    // release velocity 0..1
  bool slide = false;      // always glides from the previous note
  std::uint32_t gain_tag = 0;  // 0, or the tag `Instrument::note_gain` scales this note by
  std::uint32_t sample = 0;    // 0: the instrument's sample; k: the k-th of `Instrument::set_clip_samples`
};

enum class DeviceKind : std::uint8_t { Instrument, Effect };

// Static description of one parameter. `default` is a keyword, hence
// default_value.
struct ParamSpec {
  std::string id;
  std::string name;
  float min = 0.0f;
  float max = 1.0f;
  float default_value = 0.0f;
  std::string unit;
  std::string scale = "linear";  // "linear", "log" or "gain"; anything else maps linearly
  std::optional<float> step;     // values snap to min + k * step when > 0
  std::optional<std::vector<std::string>> options;  // choice labels; value = index
  std::optional<std::string> group;
  std::optional<bool> automatable;  // unset means automatable

  ParamSpec clone() const { return *this; }
};

// Static description of one device; immutable once built.
struct PluginDescriptor {
  std::string id;  // e.g. "zelvo.eq"; compared byte for byte
  std::string name;
  DeviceKind kind = DeviceKind::Effect;
  std::string category;
  std::string description;
  std::vector<ParamSpec> params;  // position = set_param index
  std::optional<bool> uses_sample;
  std::optional<bool> sidechain;
  std::optional<float> default_mix;  // 0..1

  // Position of the first parameter whose id equals `param_id` exactly.
  std::optional<std::size_t> param_index(std::string_view param_id) const;
};

// Sanitises a plain value for `spec`: not finite gives the default, then the
// value is limited to [min, max], snapped to the step when there is one and
// limited again (a snap may land past max). A spec with min > max or a NaN
// bound is a broken catalogue: throws std::logic_error.
float clamp_to_spec(const ParamSpec& spec, float value);

// Maps a normalised 0..1 value to a plain value by the parameter's scale, then
// sanitises it as clamp_to_spec does.
float from_normalized(const ParamSpec& spec, float x);

// JSON forms (written, never read), members in declaration order; Json is
// nlohmann::json (which sorts them) or nlohmann::ordered_json (which keeps
// them). Optional fields that are not set are left out; floats go through
// json_clean::f32.
template <class Json>
void to_json(Json& j, const ParamSpec& spec);
template <class Json>
void to_json(Json& j, const PluginDescriptor& desc);
std::string_view kind_name(DeviceKind kind);  // "instrument" / "effect"

// How the song moved a device's parameters over a note met part-way, in
// the note's own seconds from where it began, for a device whose note
// followed a parameter as it moved (a loop's end).
class ParamPath {
 public:
  // The plain value the song gives parameter `index` at `at`; NaN where it
  // does not move it (it stands as set).
  virtual float value_at(std::size_t index, double at) const = 0;
  // The next time after `at`, and at most `until`, at which the song gives
  // the value anew: where it steps, and while it glides each time the song
  // moves it on (a glide moves in short steps, on the song's own frames).
  virtual double next_move(std::size_t index, double at, double until) const = 0;

 protected:
  ~ParamPath() = default;
};

// A sound-producing device. process adds into the buffers; it never clears.
class Instrument {
 public:
  virtual ~Instrument() = default;

  // Called on the audio thread when this device replaces `old` on its
  // channel: takes over, without allocating, the running state of `old`
  // (a rack's chains, voices and notes), so that what rings goes on. True
  // when it took it all; false leaves `old` as it was.
  virtual bool take_state(Instrument& old) {
    (void)old;
    return false;
  }

  // Called again whenever the device's sample rate changes; keeps parameters.
  virtual void prepare(std::size_t max_block, float sample_rate) = 0;
  // Plain value; non-finite values and unknown indices are ignored.
  virtual void set_param(std::size_t index, float value) = 0;
  virtual void set_sample(std::shared_ptr<const SampleData> sample) { (void)sample; }
  // Samples of single notes beside the instrument's own (see NoteMeta::sample);
  // a missing one leaves its notes silent.
  virtual void set_clip_samples(std::vector<std::shared_ptr<const SampleData>> samples) { (void)samples; }
  // Room for `clips` clips of the song sounding at once, each as its own
  // note; set before the device plays. Devices that keep no room per note
  // ignore it.
  virtual void set_clip_room(std::size_t clips) { (void)clips; }
  virtual void set_multisample(std::shared_ptr<const instruments::multisampler::set::MultiSampleSet> set) {
    (void)set;
  }
  virtual void set_slices(std::shared_ptr<const instruments::slicer::SliceSet> slices) { (void)slices; }
  virtual void set_voice_mode(bool mono, float glide_ms) {
    (void)mono;
    (void)glide_ms;
  }
  // offset: frame within the next process block; pitch: fractional MIDI note.
  virtual void note_on(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch,
                       float velocity) = 0;
  // note_on for a note met part-way (meta.start_sec > 0) with how the song
  // moved the device's parameters since the note began; `path` is good only
  // during the call. Devices whose notes follow no parameter call note_on.
  virtual void note_on_met(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity,
                           const ParamPath& path) {
    (void)path;
    note_on(offset, note, meta, pitch, velocity);
  }
  virtual void note_off(std::size_t offset, std::uint8_t note) = 0;
  // Releases only the note of key `note` whose meta carried gain tag `tag`,
  // where notes of one key each play their own clip. Devices that cannot
  // tell such notes apart release the key as `note_off` does.
  virtual void note_off_tagged(std::size_t offset, std::uint8_t note, std::uint32_t tag) {
    (void)tag;
    note_off(offset, note);
  }
  // Ends the note of key `note` (only the one with gain tag `tag`, when not
  // 0) at `offset` whatever its own release would do, a one-shot note's
  // included: at once when `hard`, else over the voice's short fade. A
  // note the song no longer plays stops this way. Devices that cannot stop
  // one note apart release it as `note_off_tagged` does.
  virtual void note_stop(std::size_t offset, std::uint8_t note, std::uint32_t tag, bool hard) {
    (void)hard;
    note_off_tagged(offset, note, tag);
  }
  virtual void choke(std::size_t offset) = 0;
  // Whether a note of key `by` at velocity `by_velocity` chokes every sound
  // of a note of key `note` at `velocity` (a drum rack's choke groups), and
  // whether any note can choke another at all.
  virtual bool cuts(std::uint8_t note, float velocity, std::uint8_t by, float by_velocity) {
    (void)note;
    (void)velocity;
    (void)by;
    (void)by_velocity;
    return false;
  }
  virtual bool cuts_itself() { return false; }
  // Whether a note that begins while none is held ends what still sounds of
  // the notes let go before it (a mono line, which glides only from a held one).
  virtual bool ends_let_go() { return false; }
  // For a device whose notes depend on the notes before them (a round
  // robin): whether it does, and, at a jump, a new count from the song's
  // start, then each note the song played before the landing that does not
  // sound there, in the song's order, taken as if it had played.
  virtual bool follows_notes() { return false; }
  virtual void rewind_notes() {}
  virtual void pass_note(std::uint8_t note, float velocity) {
    (void)note;
    (void)velocity;
  }
  virtual void all_off() = 0;
  virtual void process(const ProcessCtx& ctx, StereoIo out) = 0;
  // Display level of the last block, 0..1.
  virtual float activity() const = 0;
  // Any voice sounding or note pending.
  virtual bool is_active() const = 0;
  virtual std::size_t latency() const { return 0; }
  // Frames by which the audio parameter `index` meets lags what the device
  // makes (a rack chain's gain behind a latent device in its chain).
  virtual std::size_t param_latency(std::size_t index) const {
    (void)index;
    return 0;
  }
  // At most how long a note at `pitch` can sound past its note-off with the
  // settings set so far (its release, a one-shot's sample, a drum's decay),
  // so that a jump can find what still rings; 0 where a note ends at its
  // note-off or the device cannot say. A NaN pitch asks for the longest of
  // any note. Called on the audio thread.
  virtual double ring_seconds(float pitch) {
    (void)pitch;
    return 0.0;
  }
  // ring_seconds for a note of key `note` at `pitch`, for devices that pick
  // what a note plays by its key (a region, a rack's chain) rather than by
  // its pitch.
  virtual double key_ring_seconds(std::uint8_t note, float pitch) {
    (void)note;
    return ring_seconds(pitch);
  }
  // The host let `frames` frames pass without calling process (the device
  // was idle): its smoothed values keep time, so that the next note starts
  // on the values set meanwhile.
  virtual void idle(std::size_t frames) { (void)frames; }
  // Scales the notes whose meta carries `tag` over the next process block by
  // a ramp from `from` to `to` (reached on its last frame), and by `to` after
  // it until told otherwise. Devices that cannot scale one note apart ignore it.
  virtual void note_gain(std::uint32_t tag, float from, float to) {
    (void)tag;
    (void)from;
    (void)to;
  }
};

// Where the song position lands at a jump (a locate, a loop wrap, a range's
// start, a resume), with what the song holds there: for a device whose sound
// runs on from the song's past rather than from where the playhead landed.
class Landing {
 public:
  double beat = 0.0;  // where the playhead lands, quarter-note beats
  // The song's time there along its tempo curve, seconds from its start;
  // NaN where the host does not know it.
  double seconds = std::numeric_limits<double>::quiet_NaN();
  // Frames the device goes through before the landing, counted from the
  // first frame of its next block (where the jump falls inside it, or the
  // device's audio lags) or, while it rests, from the first frame of its
  // rest (the frames its next rest() covers).
  double ahead = 0.0;

  // The beat since which the song has held choice parameter `index` at its
  // value here: where its automation last switched it, else the song's
  // start (0).
  virtual double held_since(std::size_t index) const = 0;

 protected:
  explicit Landing(double at) : beat(at) {}
  ~Landing() = default;
};

// A sound-processing device, processing its buffer in place.
class Effect {
 public:
  virtual ~Effect() = default;

  virtual void prepare(float sample_rate) = 0;
  virtual void set_param(std::size_t index, float value) = 0;
  // sidechain is null when there is none.
  virtual void process(const ProcessCtx& ctx, StereoIo io, const StereoIn* sidechain) = 0;
  // Frames of delay the effect adds.
  virtual std::size_t latency() const { return 0; }
  // The latency the effect would have with parameter `index` set to
  // `value` (an oversampling, a mode), asked before the change is made so
  // that the path can be moved across it without a jump.
  virtual std::size_t latency_at(std::size_t index, float value) const {
    (void)index;
    (void)value;
    return latency();
  }
  // Frames by which the audio parameter `index` meets lags the effect's
  // input (a rack chain's gain behind a latent device in its chain).
  virtual std::size_t param_latency(std::size_t index) const {
    (void)index;
    return 0;
  }
  // Clears all internal audio state.
  virtual void reset() = 0;
  // The effect slept through moves of its parameters: its smoothed values
  // stand on their settings from the next process, as after the glides it
  // would have made awake. Only where settles(); others need the time awake
  // to glide.
  virtual bool settles() const { return false; }
  virtual void settle() {}
  // The effect slept through `frames` frames of silence: what silence moves
  // in it (a detector's release) stands where it would have come awake,
  // before the next process.
  virtual void rest(std::size_t frames) { (void)frames; }
  // Delays a dry signal by latency() so a dry/wet blend lines up.
  virtual void align_dry(StereoIo dry) { (void)dry; }
  // Current gain reduction in dB, for devices that have a meter.
  virtual std::optional<float> meter() const { return std::nullopt; }
  // Called on the audio thread when this device replaces `old` in its slot:
  // takes over, without allocating, whatever running state of `old` it can
  // go on with (a rack's unchanged chains). True when it took any.
  virtual bool take_state(Effect& old) {
    (void)old;
    return false;
  }
  // Called on the audio thread where the song position jumps, before the
  // frames played from there.
  virtual void relocate(const Landing& at) { (void)at; }
  // At most how many beats back the effect's own output reads its input (a
  // pattern that plays the past), so that a render starting part-way can
  // feed it what the song fed it there first; 0 for none.
  virtual double reads_back_beats() const { return 0.0; }
};

}  // namespace dsp
