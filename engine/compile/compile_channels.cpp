// The channel pass: what each channel plays, whether its instrument can stay,
// and its channel program.

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "dsp/device.h"
#include "dsp/instruments/multisampler/load.h"
#include "dsp/instruments/slicer.h"
#include "dsp/sample_data.h"
#include "engine/compile/compile.h"
#include "engine/core/core.h"
#include "engine/core/program.h"
#include "engine/core/rack.h"
#include "engine/media/samples.h"
#include "pluginclient/api.h"
#include "pluginclient/registry.h"

namespace engine::compile {

namespace fs = std::filesystem;

namespace {

// Caps each instrument's reported latency. mixer_pass delays a channel by the difference between
// the largest latency feeding its insert and its own, with no further cap, so this value also
// bounds the length of those delay lines.
constexpr std::uint64_t kMaxLatency = 131072;

// std::clamp lets NaN through, so values from the model pass through here before they are clamped.
// Infinities take the fallback too, not the nearest limit.
float finite_or(double v, double fallback) { return static_cast<float>(std::isfinite(v) ? v : fallback); }

// Two absent paths count as equal, so a channel without media keeps its instrument. One absent
// path against a present one is a change.
bool same_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  return samples::same_path(*a, *b);
}

// A model value that is not a number sends again: it never equals itself.
bool differs(float a, float b) { return !(a == b); }

// Compares the contents when the pointers differ, so a set that was built again with equal slices
// does not cost the channel its instrument.
bool same_slices(const std::shared_ptr<const dsp::instruments::slicer::SliceSet>& a,
                 const std::shared_ptr<const dsp::instruments::slicer::SliceSet>& b) {
  if (!a || !b) return !a && !b;
  return a == b || a->slices == b->slices;
}

// The most clips that sound at once on each channel: arranged clips by
// their spans (muted ones too, which an unmute brings in), launched clips
// by their tracks, whose clips on a channel sound one at a time (`lanes`).
struct ClipsAtOnce {
  std::size_t arranged = 0;
  std::size_t lanes = 0;
};

// Sweeps over the clip edges of each channel: a start adds one, an end takes one away, and the
// highest count is the answer. Clips at 0–4, 2–6 and 4–8 give counts 1, 2, 1, 2, 1, 0, so two at
// once.
std::unordered_map<std::string, ClipsAtOnce> clips_at_once(const model::Model& m) {
  std::unordered_map<std::string, std::vector<std::pair<double, int>>> edges;
  for (const auto& [id, clip] : m.clips) {
    const double end = clip.start + clip.length;
    // The negated comparisons also reject NaN. A clip of zero length has to stay out: its end
    // would sort before its own start and take the unsigned count below zero.
    if (clip.kind != "audio" || !clip.channel_id || !(clip.length >= 1) || !(clip.start >= 0) || !std::isfinite(end))
      continue;
    auto& e = edges[*clip.channel_id];
    e.emplace_back(clip.start, 1);
    e.emplace_back(end, -1);
  }
  std::unordered_map<std::string, ClipsAtOnce> out;
  for (auto& [channel, e] : edges) {
    std::sort(e.begin(), e.end());  // an end before a start at the same tick
    std::size_t now = 0, most = 0;
    for (const auto& [tick, step] : e) {
      now = step > 0 ? now + 1 : now - 1;
      most = std::max(most, now);
    }
    out[channel].arranged = most;
  }
  // The views point into the strings of the model, which outlives this map. As a set, it counts
  // two launch clips of one track on the same channel once.
  std::unordered_map<std::string, std::set<std::string_view>> tracks;
  for (const auto& [id, clip] : m.launch_clips)
    if (clip.kind == "audio" && clip.channel_id) tracks[*clip.channel_id].insert(clip.track_id);
  // A channel with launched clips alone gets its entry here, with arranged left at 0.
  for (const auto& [channel, t] : tracks) out[channel].lanes = t.size();
  return out;
}

}  // namespace

// True for a type that is known to the catalog or the registry but has no descriptor. A type that
// neither knows gives false, so the callers still try to create it.
bool Session::unavailable(const std::string& type_id) const {
  return (catalog_.contains(type_id) || pluginclient::registry::descriptor(type_id)) && !descriptor(type_id);
}

// For each channel, gathers media and parameter values, compares them with the record in
// instruments, and either queues the differences or builds a new instrument. Then it appends the
// channel program. Insert slots must be assigned before this runs, and mixer_pass must run after
// it, since it reads the insert and latency of every program added here.
void Session::channel_pass(const model::Model& m, program::Batch& batch, program::Program& prog) {
  wanted_.clear();
  const double bpm = played_tempo.value_or(m.transport.bpm);
  // played_tempo wins over the tempo of the project. The result stays within 10 to 999, and a
  // value that is not finite becomes 140.
  const double tempo = std::isfinite(bpm) ? std::clamp(bpm, 10.0, 999.0) : 140.0;
  const auto at_once = clips_at_once(m);
  for (const auto& [id, ch] : m.channels) {
    // A channel without a slot gets neither an instrument nor a program, and the pass goes on with
    // the next one.
    auto slot = channel_slots.alloc(id);
    if (!slot) {
      warn_once(fmt::format("ch-cap:{}", id), fmt::format("Too many channels; channel {} is ignored", id));
      continue;
    }
    const model::Generator& gen = ch.generator;
    const std::string& type = gen.type;
    auto desc = descriptor(type);

    ChannelMedia media;
    if (desc && desc->uses_sample.value_or(false) && gen.sample_id) {
      auto ref = m.samples.find(*gen.sample_id);
      // The empty path only fills the place of a result when the reference is missing. The test
      // for a missing reference comes first below, so that path is never used.
      auto path = ref != m.samples.end() ? resolve(ref->second.path) : dsp::Result<fs::path>(fs::path());
      if (ref == m.samples.end()) {
        warn_once(fmt::format("ch-sample:{}:{}", id, *gen.sample_id),
                  fmt::format("Channel {} references missing sample {}", id, *gen.sample_id));
      } else if (!path) {
        // The key is the error text, not the channel, so channels that fail with the same text
        // share one warning.
        warn_once(fmt::format("resolve:{}", path.error()), fmt::format("{}. Channels that use it stay silent.", path.error()));
      } else if (dsp::instruments::multisampler::load::is_sfz(*path)) {
        if (type == "zelvo.multisampler")
          media.set = multi_for(*path);
        else
          warn_once(fmt::format("sfz-inst:{}", id),
                    fmt::format("Channel {}: {} is an SFZ instrument, which only Zelvo Multisampler plays; the channel "
                                "stays silent",
                                id, path->string()));
      } else {
        media.sample = sample_for(*path);
      }
      // Only media in hand counts: a record of a path still loading would
      // keep the silent instrument once the file arrives.
      if (media.sample || media.set) media.path = *path;
    }

    const bool is_rack = type == "zelvo.rack" || type == "zelvo.drumrack";
    const bool drum = type == "zelvo.drumrack";
    std::optional<rack::RackPlan> plan;
    if (is_rack)
      plan = rack_plan(m.samples, id, drum ? rack::RackKind::Drum : rack::RackKind::Instrument, gen.params, gen.rack.get());
    std::vector<float> values = plan ? plan->values : param_values(desc.get(), gen.params);
    // Stays empty for anything but a rack. For a rack, a changed key means a rebuild, while
    // changed values alone are sent to the running one.
    std::optional<std::string> structure_key;
    if (plan) structure_key = plan->structure_key;
    // These steps get the media before the comparison below, which looks at its variant and clip
    // samples. They must stay ahead of it.
    if (media.sample && desc) {
      clip_samples_step(m, id, type, *desc, values, tempo, gen, media);
      variant_step(m, id, type, *desc, values, tempo, gen, media);
    }
    const auto& sample = media.sample;
    auto slices = slice_set(gen);
    const std::uint8_t mono = gen_mono(ch);
    const float glide = std::isfinite(ch.poly.glide_ms) ? static_cast<float>(std::max(0.0, ch.poly.glide_ms)) : 0.0f;

    auto warn_unavailable = [&] {
      const auto why = pluginclient::api::unavailable_reason(type, "instrument");
      warn_once(fmt::format("inst:{}", type),
                why ? fmt::format("Instrument '{}' is not available ({}); its channels stay silent", type, *why)
                    : fmt::format("Instrument '{}' is not available; its channels stay silent", type));
    };
    // An audio-clip player has a voice for every clip that sounds at once:
    // more clips than its room build it anew, with room to spare.
    const ClipsAtOnce clips = at_once.contains(id) ? at_once.at(id) : ClipsAtOnce{};
    // Zero for every other type, which makes the room test below pass for them.
    const std::size_t clip_voices = type == "zelvo.audioclip" ? clips.arranged + clips.lanes : 0;
    auto old = instruments.find(id);
    // Lists what makes a running instrument unfit to stay. Parameters, mono and glide are left out
    // because they can be sent to it. A new input that is only applied while building belongs in
    // this test and in InstRec, or a change to it would go unnoticed.
    const bool keep = old != instruments.end() && old->second.type_id == type &&
                      old->second.clip_room >= clip_voices &&
                      same_path(old->second.sample_path, media.path) && old->second.variant == media.variant &&
                      old->second.structure_key == structure_key && same_slices(old->second.slices, slices) &&
                      old->second.clip_samples == media.clip_samples;
    if (keep) {
      InstRec& rec = old->second;
      if (!rec.installed) warn_unavailable();  // still missing: the warning stays in force
      if (rec.installed) {
        // Sends only values that differ from the record, or that the record has no entry for.
        for (std::size_t i = 0; i < values.size(); ++i)
          if (i >= rec.params.size() || differs(rec.params[i], values[i])) {
            batch.instrument_params.push_back({i, *slot, values[i]});
            rec.version = version;
          }
        if (rec.mono != mono || differs(rec.glide, glide)) batch.voice_modes.push_back({*slot, mono, glide});
      }
      rec.params = std::move(values);
      rec.mono = mono;
      rec.glide = glide;
    } else {
      // A rack is built from its plan. Other types go to the host's factory first, and to the
      // plugin client only when that gives nothing.
      std::unique_ptr<dsp::Instrument> inst;
      if (plan)
        inst = std::make_unique<rack::RackInstrument>(
            std::make_unique<rack::RackCore>(*plan, factories_, 1024, build_sample_rate), drum,
            core::Core::kMaxNotesHeld);
      if (!unavailable(type) && !is_rack && factories_.instrument) inst = factories_.instrument(type, 1024, build_sample_rate);
      if (!inst && !unavailable(type) && !is_rack)
        inst = pluginclient::api::create_instrument(type, id, gen.state, gen.params, sample_loader_.has_value(),
                                                    build_sample_rate);
      InstRec rec;
      rec.type_id = type;
      rec.params = values;
      rec.sample_path = media.path;
      rec.variant = media.variant;
      rec.structure_key = structure_key;
      rec.slices = slices;
      rec.clip_samples = media.clip_samples;
      rec.mono = mono;
      rec.glide = glide;
      rec.version = version;
      // Rounds up to a power of two: 5 clips get room for 8, so the instrument stays until a ninth
      // arrives and then gets 16. Zero is handled apart because std::bit_ceil(0) is 1.
      rec.clip_room = clip_voices > 0 ? std::bit_ceil(clip_voices) : 0;
      if (!inst) {
        warn_unavailable();
        // A null instrument empties the slot, and is needed only if the previous record had put
        // one there.
        if (old != instruments.end() && old->second.installed) batch.instruments.emplace_back(*slot, nullptr);
      } else {
        // The new instrument is set up completely before it goes into the batch, so its first
        // values need no instrument_params entries.
        for (std::size_t i = 0; i < values.size(); ++i) inst->set_param(i, values[i]);
        inst->set_voice_mode(mono != 0, glide);
        if (rec.clip_room > 0) inst->set_clip_room(rec.clip_room);
        if (sample) inst->set_sample(sample);
        if (!media.clip_samples.empty()) inst->set_clip_samples(media.clip_samples);
        if (media.set) inst->set_multisample(media.set);
        if (slices) inst->set_slices(slices);
        // Read after parameters and media are set, and before the move below leaves inst empty.
        rec.latency = std::min<std::uint64_t>(inst->latency(), kMaxLatency);
        rec.installed = 1;
        batch.instruments.emplace_back(*slot, std::move(inst));
        if (old != instruments.end() && type == "zelvo.audioclip" && sample) batch.reset_channels.push_back(*slot);
      }
      // Overwrites the record that old points to, so every look at the previous one has to come
      // before this.
      instruments.insert_or_assign(id, std::move(rec));
    }

    program::ChannelProg cp;
    cp.slot = *slot;
    auto ins = insert_slots.get(ch.insert_id);
    // A channel whose insert is gone or has no slot plays into the master. Without a master slot
    // either, it gets kNone.
    if (!ins || !m.inserts.contains(ch.insert_id)) ins = insert_slots.get(m.master_id);
    cp.insert = ins.value_or(program::kNone);
    cp.volume = std::isfinite(ch.volume) ? static_cast<float>(std::max(0.0, ch.volume)) : 0.0f;
    cp.pan = std::clamp(finite_or(ch.pan, 0.0), -1.0f, 1.0f);
    cp.pitch = static_cast<float>(ch.pitch);
    cp.swing = std::clamp(finite_or(ch.swing, 0.0), 0.0f, 1.0f);
    cp.silenced = ch.mute;
    if (auto copies = tempo_samples_.find(id); copies != tempo_samples_.end())
      std::tie(cp.tempo_samples, cp.tempo_step, cp.launch_copies) = copies->second;
    // The core keeps the clips sounding on the channel: those of the song,
    // and per track of the launcher the clip it plays and the one it left.
    if (const std::size_t room = clips.arranged + 2 * clips.lanes + 1; room > program::kClipRoom)
      cp.clip_room.resize(room);
    cp.latency = instruments.at(id).installed ? instruments.at(id).latency : 0;
    // Shifts from the channel's root key to the sample's, taken as 60 when the sample names none.
    // A root key of 72 with such a sample gives 60 - 72 = -12.
    if (desc && desc->uses_sample.value_or(false) && type != "zelvo.slicer" && type != "zelvo.multisampler") {
      double root = std::isfinite(ch.root_key) ? std::clamp(std::round(ch.root_key), 0.0, 127.0) : 0.0;
      double source = sample && sample->root_key ? *sample->root_key : 60.0;
      cp.transpose = static_cast<float>(source - root);
    }
    // The size before the push is the index that the program is about to get.
    prog.channel_index[*slot] = static_cast<std::uint32_t>(prog.channels.size());
    prog.channels.push_back(std::move(cp));
  }
}

std::uint8_t Session::gen_mono(const model::Channel& ch) { return ch.poly.mono ? 1 : 0; }

// Needs the programs that channel_pass adds. A channel in group 2 lists the slot of every channel
// whose cut_by is 2, itself included if that matches.
void Session::cut_groups(const model::Model& m, program::Program& prog) const {
  std::vector<std::pair<std::uint32_t, double>> cut_by;
  for (const auto& [id, ch] : m.channels)
    if (auto slot = channel_slots.get(id)) cut_by.emplace_back(*slot, std::round(ch.poly.cut_by));
  for (const auto& [id, ch] : m.channels) {
    auto slot = channel_slots.get(id);
    program::ChannelProg* cp = slot ? prog.channel(*slot) : nullptr;
    if (!cp) continue;
    double group = std::round(ch.poly.cut_group);
    // Groups start at 1 after rounding; zero, negative values and NaN mean no group.
    if (!(group >= 1)) continue;
    for (const auto& [s, by] : cut_by)
      if (by == group) cp->chokes.push_back(s);
  }
}

}  // namespace engine::compile
