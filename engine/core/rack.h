#pragma once
// Stock racks as the engine sees them: the plan the compiler makes of a rack
// definition, the running rack built from it, and the two device faces that
// play it as an instrument or an effect.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/device.h"
#include "engine/core/factories.h"

namespace engine::model {
struct Generator;
}
namespace engine::model_ext {
struct RackDef;
}

namespace engine::rack {

// The stock device descriptors followed by the three rack descriptors: the
// descriptor source of the device-factory triple.
std::vector<dsp::PluginDescriptor> stock_descriptors();

// The samples a generator plays: its own, then those of its rack's chain
// instruments in chain id order.
std::vector<std::string> generator_sample_ids(const model::Generator& gen);

// ---- The plan ------------------------------------------------------------

// Which rack device holds the definition; the device decides, not the text.
enum class RackKind : std::uint8_t { Instrument = 0, Drum = 1, Effect = 2 };
// "instrument", "drum" or "effect".
std::string_view kind_name(RackKind kind);

inline constexpr std::size_t kMaxChains = 128;
inline constexpr std::size_t kMaxChainDevices = 10;
inline constexpr std::size_t kMacros = 8;

// True for devices that may sound from silence (delays, grain clouds, hosted
// plug-ins): a chain or insert holding an enabled one never sleeps.
bool keeps_running(std::string_view type_id);

struct DevPlan {
  std::string type_id;
  bool keeps_running = false;
};

struct InstPlan {
  std::string type_id;
  std::optional<float> root_key;  // sample-playing instruments only
  std::shared_ptr<const dsp::SampleData> sample;
  std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> multisample;
};

struct ChainPlan {
  std::string id;
  std::vector<DevPlan> devices;
  std::optional<InstPlan> instrument;  // never in effect racks
};

enum TargetKind : std::uint8_t { ChainVolume = 0, ChainPan = 1, InstParam = 2, DevMix = 3, DevParam = 4 };

// One addressable parameter inside a rack.
struct TargetPlan {
  std::uint8_t kind = ChainVolume;
  std::size_t index = 0;        // kind 2: instrument parameter; kinds 3, 4: device in its chain
  std::size_t param_index = 0;  // kind 4: the device's parameter
  dsp::ParamSpec spec;
  std::size_t chain = 0;
};

// (chain id, "chain" / "instrument" / "device", device id or empty, parameter).
struct TargetKey {
  std::string chain;
  std::string scope;
  std::string device;
  std::string param;
  auto operator<=>(const TargetKey&) const = default;
};

struct RackPlan {
  std::vector<ChainPlan> chains;  // play order, at most kMaxChains
  std::vector<TargetPlan> targets;
  // Every rack parameter's first value, laid out as the flat index space:
  // macros, 7 per chain, one switch per device, 4 per target.
  std::vector<float> values;
  // Equal keys mean the same chains, instruments, samples and devices.
  std::string structure_key;
  std::map<TargetKey, std::size_t> target_keys;
};

// ---- The running rack ------------------------------------------------------

// Stands in for a chain device its factory cannot make.
class Thru final : public dsp::Effect {
 public:
  void prepare(float) override {}
  void set_param(std::size_t, float) override {}
  void process(const dsp::ProcessCtx&, dsp::StereoIo, const dsp::StereoIn*) override {}
  void reset() override {}
};

struct DevRt {
  std::unique_ptr<dsp::Effect> effect;  // a LatencyAligned around the device or a Thru
  float mix = 1.0f;
  float wet = 1.0f;  // the wet share played, gliding to the mix (0 while off)
  bool enabled = true;
  // New to a sounding chain: all dry, its dry path gliding up to its
  // latency, until its own output has caught up.
  bool hold = false;
};

// A latent device taken out of a sounding chain: it fades to its dry path,
// which then glides to no delay, carrying what follows it in the chain.
struct LeavingDev {
  std::unique_ptr<dsp::Effect> effect;  // a LatencyAligned; kept until the rack goes
  std::size_t at = 0;                   // plays before the chain's device `at` (after the last past them)
  float share = 0.0f;                   // its wet share, fading out
  bool active = false;
  bool out = false;  // its dry path glides to none
};

struct ChainRt {
  static constexpr std::size_t kRing = 8192;

  std::string key;  // the chain's id and what it is built of
  std::vector<DevRt> devices;
  std::vector<LeavingDev> leaving;  // kMaxChainDevices places, made with the chain
  std::size_t leaving_count = 0;    // active ones
  std::vector<float> work_l, work_r;  // maximum block
  std::vector<float> ring_l, ring_r;  // aligns the chain to the rack latency
  std::size_t ring_pos = 0;
  std::optional<float> root_key;
  std::unique_ptr<dsp::Instrument> instrument;
  float volume = 1.0f;  // 0..2
  float pan = 0.0f;     // -1..1
  float vel_lo = 0.0f;  // 0..1
  float vel_hi = 1.0f;
  int choke = 0;  // 0 none, 1..32
  float last_l = 0.0f, last_r = 0.0f;
  std::uint32_t silent = 0;  // frames, saturating
  std::uint64_t slept = 0;   // frames of the rest going on
  bool muted = false, soloed = false;
  bool fresh = true;  // the next mix jumps to its gains
  bool keeps_running = false;
  bool woken = false;
  bool audible = false;  // run_chain left sound in the work buffers
  bool quiet = true;     // what the chain's devices gave in its last run was silence
  bool by_key = false;  // plays a multisample, whose regions follow the key itself
  std::uint8_t key_lo = 0, key_hi = 127;
};

struct Target {
  std::uint8_t kind = ChainVolume;
  std::size_t index = 0;
  std::size_t param_index = 0;
  dsp::ParamSpec spec;
  std::size_t chain = 0;
  float plain = 0.0f;
  float range_start = 0.0f, range_end = 1.0f;
  float last = std::numeric_limits<float>::quiet_NaN();            // first application always goes through
  float override_value = std::numeric_limits<float>::quiet_NaN();  // NaN: none
  std::uint8_t macro = 0;                                          // 0 none, 1..8
};

// The chains of a rack and its parameter space. Built on the control thread;
// after installation only the audio thread touches it, and nothing here
// allocates after construction except `prepare` growing the block.
class RackCore {
 public:
  RackCore(const RackPlan& plan, const DeviceFactories& factories, std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate);
  void reset_chain(ChainRt& chain);
  void reset_chains();
  // The chain stops running for now (asleep): its gains and glides jump to
  // their settings when it runs again.
  void rest_chain(ChainRt& chain);
  // Takes over the running state of `old`'s chains that this rack holds
  // unchanged (same id, instrument and devices); true when any. Allocates
  // nothing: the chains' devices and rings change places.
  // With `glide` (an effect rack), a sounding chain's edit that moves its
  // latency glides: a latent device added comes in dry and fades in once
  // caught up, one taken out fades to its dry path, and every chain's
  // alignment glides from where the old rack stood to the new latency at
  // the pace of the compensation lines, so the chains left alone ring on.
  bool take_chains(RackCore& old, bool glide = false);
  // The flat parameter space; kRackTargetBase + t overrides target t.
  void set_param(std::size_t index, float value);
  void apply_target(std::size_t t);
  // Runs chain c's devices over its work buffers, applies its gains (ramped
  // over n) and aligns it to `rack_latency`.
  void run_chain(std::size_t c, const dsp::ProcessCtx& ctx, std::size_t n, std::size_t rack_latency, bool any_solo);
  // Runs chain c's devices (and those leaving it) over its work buffers.
  void run_devices(std::size_t c, const dsp::ProcessCtx& ctx, std::size_t n);
  // Aligns chain c by a delay gliding from `from` to `to` frames over the
  // block and applies its gains.
  void align_gliding(std::size_t c, std::size_t n, double from, double to, bool any_solo);
  // The latency chain c is heard at now: gliding dry paths where they stand.
  double heard_latency(const ChainRt& chain) const;
  // Every glide inside the rack ends where it is going (asleep, nothing to hear).
  void land();
  // The largest chain latency (enabled devices whatever their mix, at most 8191).
  std::size_t latency() const;
  // How far into its chain's latency parameter `index` acts: a device's
  // parameters behind the devices before it, its mix behind it too; the
  // chains' gains behind the whole rack's latency.
  std::size_t param_latency(std::size_t index) const;
  // The latency the rack would have with parameter `index` set to `value`
  // (a device's oversampling through a target or a macro), asked before the
  // change is made so that the rack's slot can move across it as a plain
  // slot does.
  std::size_t latency_at(std::size_t index, float value) const;
  bool any_soloed() const;
  // Adds the chain's work buffers, as run_chain left them, into dst.
  void mix_chain(const ChainRt& chain, float* dst_l, float* dst_r, std::size_t n);

  std::size_t device_base() const { return 8 + 7 * chains.size(); }
  std::size_t target_base() const { return device_base() + device_list.size(); }

  std::vector<ChainRt> chains;
  std::vector<Target> targets;
  std::vector<std::pair<std::size_t, std::size_t>> device_list;  // (chain, device) in parameter order
  std::vector<float> dry_l, dry_r;
  std::size_t max_block = 1;
  float sample_rate = 48000.0f;
  std::uint32_t sleep_hold = 24000;
  float macros[kMacros] = {};
  // After an edit that moved the latency: the alignment the chains are
  // brought to glides from `steer_at` to latency().
  bool steering = false;
  double steer_at = 0.0;
  double steer_rate = 1.0 / 64.0;
  std::vector<double> heard_from, heard_to;  // a chain each

 private:
  void set_rate(float rate);
  // Scales the chain's work buffers by its gains; false when they are silent.
  bool chain_gains(ChainRt& chain, bool any_solo, std::size_t n);
};

// An instrument or drum rack.
class RackInstrument final : public dsp::Instrument {
 public:
  // `held_notes`: the most notes the rack can be handed at once without
  // their note-offs, which it keeps a record of each.
  RackInstrument(std::unique_ptr<RackCore> core, bool drum, std::size_t held_notes);

  void prepare(std::size_t max_block, float sample_rate) override { core_->prepare(max_block, sample_rate); }
  void set_param(std::size_t index, float value) override { core_->set_param(index, value); }
  // Chains take their samples from the plan.
  void set_sample(std::shared_ptr<const dsp::SampleData>) override {}
  void set_multisample(std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet>) override {}
  void set_slices(std::shared_ptr<const dsp::instruments::slicer::SliceSet>) override {}
  void set_voice_mode(bool mono, float glide_ms) override;
  void note_on(std::size_t offset, std::uint8_t note, const dsp::NoteMeta& meta, float pitch, float velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void note_off_tagged(std::size_t offset, std::uint8_t note, std::uint32_t tag) override;
  void note_stop(std::size_t offset, std::uint8_t note, std::uint32_t tag, bool hard) override;
  void choke(std::size_t offset) override;
  bool cuts(std::uint8_t note, float velocity, std::uint8_t by, float by_velocity) override;
  bool cuts_itself() override;
  bool ends_let_go() override;
  bool follows_notes() override;
  void rewind_notes() override;
  void pass_note(std::uint8_t note, float velocity) override;
  void all_off() override;
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo out) override;
  float activity() const override { return peak_; }
  bool is_active() const override;
  double ring_seconds(float pitch) override;
  double key_ring_seconds(std::uint8_t note, float pitch) override;
  void idle(std::size_t frames) override;
  std::size_t latency() const override { return core_->latency(); }
  std::size_t param_latency(std::size_t index) const override { return core_->param_latency(index); }
  bool take_state(dsp::Instrument& old) override;

  RackCore& core() { return *core_; }

 private:
  // Which chains each held note went to, with its gain tag, in one list a
  // key, oldest first: a note-off ends the key's oldest note in those chains
  // only, as each instrument ends its own oldest note of the key; a tagged
  // one ends its own note in the chains that note went to. The records are
  // made for every note the core tracks at once; one it does not (a command
  // note past those it holds) reaches every chain, as a note from before
  // the rack.
  static constexpr std::uint32_t kNoRecord = 0xFFFFFFFFu;
  bool hits(const ChainRt& ch, std::uint8_t note, float velocity, bool any_solo) const;
  // The semitones a chain moves the pitch of a note of key `note` by.
  float shift(const ChainRt& ch, std::uint8_t note) const;
  std::uint64_t* routed(std::uint32_t record) { return routed_.data() + std::size_t{record} * words_; }
  // Hands `end` each chain instrument that the key's note went to (its
  // oldest, or the one of gain tag `tag` when not 0) and forgets the note;
  // every chain instrument when the rack holds no record of it.
  template <class End>
  void end_routed(std::uint8_t key, std::uint32_t tag, End&& end);
  // Forgets every note of the key.
  void forget_key(std::uint8_t key);

  std::unique_ptr<RackCore> core_;
  std::vector<std::uint64_t> routed_;  // records × words_
  std::vector<std::uint32_t> routed_tags_;  // a record's note's gain tag
  std::vector<std::uint32_t> routed_next_;  // the key's next newer record, or the next free one
  std::array<std::uint32_t, 128> oldest_{}, newest_{};
  std::uint32_t free_ = kNoRecord;
  std::size_t words_ = 1;
  float peak_ = 0.0f;
  bool drum_ = false;
};

// An effect rack: parallel chains over one cleaned copy of the input, summed.
class RackEffect final : public dsp::Effect {
 public:
  explicit RackEffect(std::unique_ptr<RackCore> core);

  void prepare(float sample_rate) override;
  void set_param(std::size_t index, float value) override { core_->set_param(index, value); }
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) override;
  std::size_t latency() const override { return core_->latency(); }
  std::size_t param_latency(std::size_t index) const override { return core_->param_latency(index); }
  std::size_t latency_at(std::size_t index, float value) const override { return core_->latency_at(index, value); }
  void reset() override { core_->reset_chains(); }
  // A rack settles as its devices do: its chains' gains and wet shares jump
  // to their settings with them.
  bool settles() const override;
  void settle() override;
  void rest(std::size_t frames) override;
  bool take_state(dsp::Effect& old) override;
  void relocate(const dsp::Landing& at) override;
  double reads_back_beats() const override;

  RackCore& core() { return *core_; }

 private:
  // One block while an edit's glide goes on.
  void steer(const dsp::ProcessCtx& sub, std::size_t len, bool any_solo);

  std::unique_ptr<RackCore> core_;
  std::vector<float> in_l_, in_r_, sum_l_, sum_r_;
};

// A RackEffect for an effect slot holding "zelvo.fxrack".
std::unique_ptr<dsp::Effect> build_effect(const RackPlan& plan, const DeviceFactories& factories, std::size_t max_block,
                                          float sample_rate);

// False when some chain holds an enabled device that keeps running, listed
// in its device order or not.
bool devices_may_sleep(const model_ext::RackDef& def);

}  // namespace engine::rack
