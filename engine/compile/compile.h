#pragma once
// The control thread's compiler session: it owns the project model and its
// version and turns them into batches for the audio thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <atomic>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/compile/rack_compile.h"
#include "engine/core/channel.h"
#include "engine/core/factories.h"
#include "engine/core/launcher.h"
#include "engine/core/program.h"
#include "engine/media/variants.h"
#include "engine/model/model.h"
#include "engine/model/params.h"

namespace dsp {
struct PluginDescriptor;
struct ParamSpec;
struct SampleData;
}  // namespace dsp
namespace dsp::instruments::slicer {
struct SliceSet;
}
namespace dsp::instruments::multisampler::set {
struct MultiSampleSet;
}
namespace engine::program {
struct Batch;
struct Program;
}  // namespace engine::program
namespace engine::model_ext {
struct RackDef;
struct WarpMap;
}
namespace engine::samples {
class SampleCache;
}
namespace engine::core {
struct Shared;
}
namespace engine::launcher {
class LauncherCompiler;
}

namespace engine::compile {

using SlotNames = std::vector<std::pair<std::uint32_t, std::string>>;  // (slot, id) by ascending slot

// Slot-to-id tables of the last completed build, read by telemetry.
struct Names {
  SlotNames inserts;
  SlotNames channels;
  SlotNames patterns;
  launcher::LaunchNames launch;
  SlotNames effects;

  Names clone() const { return *this; }
};

// The shared, mutex-guarded copy of the names that telemetry reads.
struct SharedNames {
  std::mutex mu;
  Names names;
};

// Stable slot numbers for text ids. A slot given up during a build is handed
// out again only after that build has completed (`end_pass`), most recently
// released first, so the audio thread never sees one slot change owner
// within one program.
class SlotAlloc {
 public:
  explicit SlotAlloc(std::uint32_t capacity) : capacity_(capacity) {}

  std::optional<std::uint32_t> alloc(const std::string& id);
  std::optional<std::uint32_t> get(const std::string& id) const;
  // Forgets every id not in `live` and answers what it forgot.
  std::vector<std::pair<std::string, std::uint32_t>> release_missing(const std::set<std::string>& live);
  // The same for the ids that are not keys of `live`, answering nothing.
  template <class Keys>
  void release_missing_keys(const Keys& live) {
    for (auto it = ids_.begin(); it != ids_.end();) {
      if (live.contains(it->first)) {
        ++it;
        continue;
      }
      released_.push_back(it->second);
      it = ids_.erase(it);
    }
  }
  SlotNames entries() const;
  // Called by the owner when a compile pass has completed.
  void end_pass();
  std::uint32_t capacity() const { return capacity_; }

 private:
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> released_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::uint32_t next_ = 0;
  std::uint32_t capacity_;
};

// Kahn's order with the smallest ready node first; nodes left on a cycle
// follow in index order. succ[i] lists node i's successors.
std::vector<std::size_t> topo_order(const std::vector<std::vector<std::size_t>>& succ);
bool reachable(const std::vector<std::vector<std::size_t>>& succ, std::size_t from, std::size_t to);

// The description of a parameter the engine itself owns (tempo, a channel's volume,
// a rack chain's mix), for automation targets.
dsp::ParamSpec builtin_spec(const char* id, const char* name, const char* unit, const char* scale, float min,
                            float max, float def);

// The ticks where the song's automation changes the value of the stepped
// target at `target` in `prog` (whose automation clips are in place), in
// order: read as the core reads it after a jump.
std::vector<double> value_changes(const program::Program& prog, std::uint64_t target);

using LogLine = std::pair<std::string, std::string>;  // (level, text)

// What was built for one channel.
struct InstRec {
  std::string type_id;
  std::vector<float> params;  // last sent, in descriptor order
  std::optional<std::filesystem::path> sample_path;
  std::optional<variants::VariantKey> variant;
  std::optional<std::string> structure_key;
  std::uint8_t mono = 0;
  float glide = 0.0f;
  std::shared_ptr<const dsp::instruments::slicer::SliceSet> slices;
  // Audio clips' own stretched copies (see Session::clip_samples_step); a
  // null one is still being made.
  std::vector<std::shared_ptr<const dsp::SampleData>> clip_samples;
  std::uint64_t latency = 0;
  std::uint64_t version = 0;  // when stored or last sent a parameter change
  std::size_t clip_room = 0;  // clips it has room to sound at once
  std::uint8_t installed = 0;  // 0: building it failed
};

// What was built for one effect slot.
struct FxRec {
  std::string type_id;
  std::vector<float> params;
  std::optional<std::string> structure_key;  // racks only
  std::uint64_t latency = 0;
  std::uint64_t version = 0;
  std::uint8_t installed = 0;
};

// The effect slot key of one slot of one mixer insert.
std::string effect_key(std::string_view insert, std::string_view slot);
// The ids of an insert's slotOrder that name one of its slots, each once.
std::vector<std::string> effect_slot_ids(const model::Insert& ins);

// One insert's compiled effect chain.
struct EffectChain {
  std::vector<program::FxProg> fx;
  std::uint64_t latency = 0;  // of the enabled, installed devices
  bool may_sleep = true;      // no enabled device makes sound from silence
};

// The insert slot that feeds a given effect slot's sidechain input, if any.
using SidechainSource = std::function<std::optional<std::uint32_t>(const std::string& slot_id)>;

// The program's tempo for a transport tempo: 140 when not finite, else
// within 10..999 BPM.
double program_bpm(double bpm);
// Whether a playlist clip plays: a usable span, not muted, on a track that
// plays; `end` is its end tick.
bool clip_plays(const model::Model& m, const model::Clip& clip, bool any_solo, double& end);
bool any_track_solo(const model::Model& m);
// Position of each insert slot's program in the program's insert list.
using InsertPositions = std::vector<std::uint64_t>;
inline constexpr std::uint64_t kNoPosition = UINT64_MAX;

class Session {
 public:
  // `sample_loader` is none in an offline session, which loads samples itself.
  Session(DeviceFactories factories, std::shared_ptr<samples::SampleCache> cache, std::filesystem::path factory_dir,
          std::optional<channel::Sender<std::string>> sample_loader, float sample_rate);
  ~Session();

  void set_packs_dir(std::optional<std::filesystem::path> packs) { packs_dir_ = std::move(packs); }
  void set_variant_sender(channel::Sender<variants::VariantJob> tx);

  // Compiles the model into a batch stamped with the project version. Never
  // fails: an internal fault becomes an "error" log line and a batch without
  // a new program.
  std::unique_ptr<program::Batch> build(bool full);

  // The stock or rack descriptor of a type, else a registered plug-in's. A
  // descriptor with a parameter whose range is broken counts as absent: such
  // a device could not be given any value safely.
  std::shared_ptr<const dsp::PluginDescriptor> descriptor(const std::string& type_id) const;
  // One sanitised value per parameter of the descriptor, in its order.
  static std::vector<float> param_values(const dsp::PluginDescriptor* desc, const model::NumMap& params);
  // The decoded sample, or none while it loads or when it failed (warned).
  std::shared_ptr<const dsp::SampleData> sample_for(const std::filesystem::path& path);
  // The multisample set of an SFZ file, or none while it loads or when it
  // failed (warned).
  std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> multi_for(
      const std::filesystem::path& path);
  // The variant an audio-clip channel plays instead of its source, or none
  // when it plays the source unchanged.
  std::optional<variants::VariantKey> clip_variant(const std::string& channel, const std::string& type,
                                                   const std::vector<dsp::ParamSpec>& specs,
                                                   const std::vector<float>& values, double tempo,
                                                   const std::filesystem::path& path, const model_ext::WarpMap* warp);
  // The channel's own copy of its file (clip_variant), made as a loop only
  // where some clip plays it on into its start.
  std::optional<variants::VariantKey> channel_copy(const model::Model& m, const std::string& id,
                                                   const std::string& type, const std::vector<dsp::ParamSpec>& specs,
                                                   const std::vector<float>& values, double tempo,
                                                   const std::filesystem::path& path,
                                                   const model_ext::WarpMap* warp, const dsp::SampleData& source);
  // Logs the message once per key while the problem lasts: a key met in one
  // build and again in the next stays quiet, one that a build no longer
  // meets (or any, after a project load) is given again when it comes back.
  void warn_once(const std::string& key, const std::string& message);
  // A sample reference of the model as a file path, or the reason it has none.
  dsp::Result<std::filesystem::path> resolve(std::string_view reference) const;

  // The effect slot pass: keys first, then each insert's chain.
  void effect_keys(const model::Model& m, program::Batch& batch);
  EffectChain effect_chain(const std::string& insert_id, const model::Insert& ins, program::Batch& batch,
                           const SidechainSource& sidechain);
  const std::map<std::string, EffectChain>& chains() const { return chains_; }

  // Rack planning. `host` is the channel id or the effect slot key and
  // `samples` the project's; the plan of a rack with a definition also
  // replaces the host's entry in `rack_targets`. Never fails: every problem
  // is a warning.
  rack::RackPlan rack_plan(const model::IdMap<model::SampleRef>& samples, const std::string& host,
                           rack::RackKind kind, const model::NumMap& params, const model_ext::RackDef* def);

  // Moves the project-data warnings of one load or apply into the log as
  // "warn" lines; the next rebuild prints them.
  void take_warnings(model::Warnings& warnings);

  void forget_instances();
  void forget_plugins(bool all);
  void sample_loaded(const std::filesystem::path& path);
  void variant_done(const variants::VariantKey& key);
  std::set<std::string> referenced_samples() const;
  bool refresh_latencies(const core::Shared& shared);

  // The arrangement pass: patterns, clips and their automation targets, the
  // transport, the launcher program, names and the end of the pass.
  // One automation target text against this build's program, or none. Pure.
  std::optional<program::AutoTarget> resolve_target(const model::Model& m, std::string_view text,
                                                    const program::Program& prog,
                                                    const InsertPositions& insert_pos) const;
  std::unique_ptr<launcher::LauncherCompiler> launcher;

  // A private deep copy of the project model for an offline render, so later
  // edits never reach a render in progress.
  std::shared_ptr<const model::Model> snapshot() const;

  // The model's master insert id (empty when the project has none).
  std::string master_id() const;

  // The tempo the song plays when something other than the project steers
  // it (an external clock it follows); tempo-followed audio is made for the
  // tempo that plays. None: the project's.
  std::optional<double> played_tempo;
  // The passes of each launched audio clip that plays, is queued, or may
  // come in by a follow action under moving tempo (ticks): the one playing
  // (or where it lands) and the few around it get copies of their own, as
  // arranged clips at those ticks. `first` is where the launch's passes began, `now` the pass
  // playing, a whole number of lengths on.
  struct LaunchPass {
    double first = 0.0;
    double now = 0.0;
    // Where a launch from the stopped transport would land: only its first
    // pass, made ahead behind every other copy.
    bool ahead = false;
    bool operator==(const LaunchPass&) const = default;
  };
  std::map<std::string, LaunchPass> launch_passes;
  // While the transport plays under moving tempo, the ticks where each
  // audio launch clip pressed now or in a while would land: their first
  // passes are made ahead, behind every other copy, so that a launch however
  // near its landing starts on a copy of its own.
  std::map<std::string, std::vector<double>> launch_landings;
  // Takes the passes the launcher plays, the launches it has queued and the
  // follow actions due into `launch_passes`, and with the transport stopped
  // at tick `stopped_at`, where each clip launched would land; playing at
  // `playing_at`, where launches would land next (`launch_landings`);
  // whether they moved off the ones known.
  bool see_launch_passes(const launcher::LaunchShared& shared, std::optional<double> stopped_at = std::nullopt,
                         std::optional<double> playing_at = std::nullopt);
  // Replaced whole by "loadProject", edited in place by "apply".
  model::Model model;
  std::uint64_t version = 0;
  float build_sample_rate = 48000.0f;
  std::vector<LogLine> log;
  Names names;
  std::uint64_t names_pass = 0;  // counts the passes that set `names`, so a reader can tell a new set
  SlotAlloc channel_slots{1024};
  SlotAlloc insert_slots{256};
  SlotAlloc effect_slots{4096};
  SlotAlloc pattern_slots{65536};
  std::vector<std::string> waiting_channels;
  std::optional<std::filesystem::path> base_dir;
  std::map<std::string, InstRec> instruments;  // by channel id
  std::map<std::string, FxRec> effects;        // by effect slot key
  // The targets inside the racks of this build, by host.
  std::unordered_map<std::string, rack_compile::RackTargets> rack_targets;
  // Cancels the variant pre-pass of an offline session.
  std::shared_ptr<std::atomic<bool>> job_flag = std::make_shared<std::atomic<bool>>(false);
  // Hears how far the variant pre-pass of an offline session has got (0 to
  // 1, every 100 ms), so a render can show it while it waits.
  std::function<void(double)> variant_progress;

 private:
  void pass(model::Model& m, program::Batch& batch);
  void channel_pass(const model::Model& m, program::Batch& batch, program::Program& prog);
  void cut_groups(const model::Model& m, program::Program& prog) const;
  // The mixer graph pass: the master check runs early, the rest after the
  // channel pass (effect chains, sends, order, solo, latency, insert programs).
  void master_check(const model::Model& m);
  void mixer_pass(const model::Model& m, program::Batch& batch, program::Program& prog);

  // Clip variants and slices (compile_variants.cpp).
  // What a channel plays: a sample (or its variant) or a multisample set,
  // with the resolved path and variant key its record keeps.
  struct ChannelMedia {
    std::shared_ptr<const dsp::SampleData> sample;
    std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> set;
    std::optional<std::filesystem::path> path;
    std::optional<variants::VariantKey> variant;
    std::vector<std::shared_ptr<const dsp::SampleData>> clip_samples;
    bool own_unplayed = false;  // every clip plays a copy of its own: the channel's is not made
  };
  // The variant step of the channel pass: the sample becomes the variant,
  // or nothing while it is made or when it failed.
  void variant_step(const model::Model& m, const std::string& id, const std::string& type,
                    const dsp::PluginDescriptor& desc, const std::vector<float>& values, double tempo,
                    const model::Generator& gen, ChannelMedia& media);
  // Schedules a missing variant (live: missing means pending) or makes it
  // now (offline).
  // `later`: the job waits for the end of the channel pass.
  // `due`: where a later job's copy is first played (ticks), the nearest
  // sent first.
  variants::Found make_variant(const variants::VariantKey& key, std::shared_ptr<const dsp::SampleData> source,
                               bool later = false, double due = 0.0);
  // Under tempo automation, the copies of a tempo-followed channel's audio
  // clips, each stretched along the song's tempo from where it starts and
  // made of what the clip plays: the copies (none: the source as it is) and,
  // by clip id, which one each clip plays (1-based; clips that play the
  // channel's own are absent) and where it begins on the clip's time line.
  struct ClipCopy {
    std::uint32_t index = 0;
    double from = 0.0;  // seconds
  };
  struct ClipKeys {
    std::vector<std::optional<variants::VariantKey>> keys;
    std::map<std::string, ClipCopy> by_clip;
    std::vector<std::pair<double, std::uint32_t>> by_tempo;  // for launched clips: (BPM, copy; 0 the own)
    double tempo_step = 0.0;  // the ratio between the copies made along a ramp (0: none)
    std::vector<program::LaunchCopy> launched;  // launched clips' passes where the tempo moves, by start
    std::size_t launched_from = 0;  // keys from here on only launched clips play
    std::vector<double> due;  // by key from `launched_from` on: where it is first played (ticks)
  };
  // A clip's copy in the last build: kept while its new one is made.
  struct HeldCopy {
    std::shared_ptr<const dsp::SampleData> sample;  // none: the channel's own
    double from = 0.0;
  };
  ClipKeys clip_keys(const model::Model& m, const std::string& id, const std::string& type,
                     const dsp::PluginDescriptor& desc, const std::vector<float>& values, double tempo,
                     const model::Generator& gen, const std::filesystem::path& path, const dsp::SampleData& source);
  void clip_samples_step(const model::Model& m, const std::string& id, const std::string& type,
                         const dsp::PluginDescriptor& desc, const std::vector<float>& values, double tempo,
                         const model::Generator& gen, ChannelMedia& media);
  // The program's tempo and tempo automation alone, read ahead of the
  // arrangement pass for the clips that follow the tempo.
  program::Program tempo_program(const model::Model& m) const;
  void variant_prepass(const model::Model& m);
  void variant_bookkeeping();
  static std::shared_ptr<const dsp::instruments::slicer::SliceSet> slice_set(const model::Generator& gen);

  static std::uint8_t gen_mono(const model::Channel& ch);
  // Types that cannot be built whatever the factories say: a broken
  // descriptor.
  bool unavailable(const std::string& type_id) const;
  void start_over();
  void retire_stale(program::Batch& batch);

  // The arrangement pass (see resolve_target).
  void pattern_step(const model::Model& m, program::Program& prog);
  void arrange(const model::Model& m, program::Program& prog);
  void finish_pass(const model::Model& m);
  // A device parameter automated by the previous build and by nothing now is
  // given its saved value again: the device still holds the automated one.
  void release_targets(const program::Program& prog, program::Batch& batch);
  struct DeviceTarget {
    program::AutoKind kind = program::AutoKind::InstrumentParam;
    std::string host;  // channel id or effect slot key
    std::uint64_t index = 0;
    bool operator==(const DeviceTarget&) const = default;
  };
  std::vector<DeviceTarget> device_targets_;  // of the previous build
  program::Program tempo_;  // this build's tempo_program
  std::map<std::string, ClipCopy> clip_samples_;  // this build's ClipKeys::by_clip, of every channel
  // ClipKeys::by_tempo, tempo_step and launched by channel
  std::map<std::string,
           std::tuple<std::vector<std::pair<double, std::uint32_t>>, double, std::vector<program::LaunchCopy>>>
      tempo_samples_;
  // Launched clips' copies, sent after the channel pass, with where each is
  // first played.
  std::vector<std::pair<double, variants::VariantJob>> later_jobs_;
  // By channel, the launched passes' copies in the places they took among
  // its copies: a copy keeps its place while it is wanted.
  std::map<std::string, std::vector<std::optional<variants::VariantKey>>> launch_slots_;
  std::map<std::string, HeldCopy> held_copies_, last_copies_;  // by clip id: this build's, the last one's
  // By channel and tempo, the copies launched clips play at a tempo: this
  // build's, the last one's.
  std::map<std::pair<std::string, double>, std::shared_ptr<const dsp::SampleData>> held_tempo_copies_,
      last_tempo_copies_;
  struct RackHit {
    dsp::ParamSpec spec;
    std::uint64_t index = 0;
    float value = 0.0f;
  };
  // A target inside the rack the host (channel id or effect slot key) holds.
  std::optional<RackHit> rack_target(const std::string& host, const std::string& chain,
                                     const params::RackParam& what) const;
  // Target text to position, of the previous build.
  std::unordered_map<std::string, std::uint64_t> targets_;

  DeviceFactories factories_;
  std::unordered_map<std::string, std::shared_ptr<const dsp::PluginDescriptor>> catalog_;
  std::shared_ptr<samples::SampleCache> cache_;
  std::filesystem::path factory_dir_;
  std::optional<std::filesystem::path> packs_dir_;
  std::optional<channel::Sender<std::string>> sample_loader_;
  std::unique_ptr<channel::Sender<variants::VariantJob>> variant_tx_;
  std::unordered_set<std::string> warned_;
  std::unordered_set<std::string> met_;  // keys warned since the last build ended
  std::set<std::string> loading_;  // path keys
  // Variant jobs in flight with their cancel flags, and the keys this build wants.
  std::unordered_map<variants::VariantKey, std::shared_ptr<std::atomic<bool>>, variants::VariantKeyHash> jobs_;
  variants::KeySet wanted_;
  // Set when a pass failed half-way: its records no longer describe what the
  // audio thread plays, so the next build starts from nothing.
  bool start_over_ = false;
  std::vector<std::uint32_t> stale_instruments_;
  std::vector<std::uint32_t> stale_effects_;
  // This build's effect chains by insert id, for the mixer graph.
  std::map<std::string, EffectChain> chains_;
};

}  // namespace engine::compile
