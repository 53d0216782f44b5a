/*
 * Builds a rack's parallel device chains from a plan, runs them block by block and carries their
 * sounding state over into a rebuilt rack. Every parameter arrives through one flat index space in
 * set_param; those that are targets go on through apply_target, which picks the value that counts.
 * For each chain, audio in the work buffers passes the devices, then a ring that delays it to a
 * common latency, then the gains, and is last summed into the output. An edit builds a second
 * rack, and take_chains moves running devices, rings and gain states into it by matching chain
 * keys.
 */
#include "engine/core/rack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "dsp/catalog.h"
#include "engine/core/fxmix.h"
#include "engine/core/program.h"
#include "engine/core/rack_detail.h"
#include "engine/model/model.h"

namespace engine::rack {

using detail::rack_clean;
using detail::rack_clean_span;

namespace {

// Masking wraps a ring position only because kRing, 8192, is a power of two.
constexpr std::size_t kRackRingMask = ChainRt::kRing - 1;
// The furthest a ring can be read back: at 8192 frames the read would land on the frame just
// written.
constexpr std::size_t kRackMaxChainLatency = ChainRt::kRing - 1;

}  // namespace

std::vector<dsp::PluginDescriptor> stock_descriptors() {
  auto out = dsp::catalog::descriptors();
  auto racks = dsp::catalog::rack_descriptors();
  out.insert(out.end(), std::make_move_iterator(racks.begin()), std::make_move_iterator(racks.end()));
  return out;
}

// Ids are not made unique: two chains playing one sample list it twice.
std::vector<std::string> generator_sample_ids(const model::Generator& gen) {
  std::vector<std::string> ids;
  if (gen.sample_id) ids.push_back(*gen.sample_id);
  if (gen.rack)
    for (const auto& [id, chain] : gen.rack->chains)
      if (chain.instrument && chain.instrument->sample_id) ids.push_back(*chain.instrument->sample_id);
  return ids;
}

std::string_view kind_name(RackKind kind) {
  switch (kind) {
    case RackKind::Drum: return "drum";
    case RackKind::Effect: return "effect";
    default: return "instrument";
  }
}

// A type without the "zelvo." prefix always counts as running on; of those with it, only the four
// named here do.
bool keeps_running(std::string_view type_id) {
  // These play from their own history (the gate replays it) long after
  // their input fell silent.
  return !type_id.starts_with("zelvo.") || type_id == "zelvo.tapeecho" || type_id == "zelvo.delay" ||
         type_id == "zelvo.grain" || type_id == "zelvo.gate";
}

bool devices_may_sleep(const model_ext::RackDef& def) {
  for (const auto& [cid, chain] : def.chains)
    for (const auto& [did, dev] : chain.devices)
      if (dev.enabled && keeps_running(dev.type)) return false;
  return true;
}

// ---- RackCore ----------------------------------------------------------------

RackCore::RackCore(const RackPlan& plan, const DeviceFactories& factories, std::size_t block, float rate) {
  max_block = std::max<std::size_t>(block, 1);
  set_rate(rate);
  dry_l.assign(max_block, 0.0f);
  dry_r.assign(max_block, 0.0f);
  chains.resize(plan.chains.size());
  for (std::size_t c = 0; c < plan.chains.size(); ++c) {
    const ChainPlan& cp = plan.chains[c];
    ChainRt& ch = chains[c];
    ch.work_l.assign(max_block, 0.0f);
    ch.work_r.assign(max_block, 0.0f);
    ch.ring_l.assign(ChainRt::kRing, 0.0f);
    ch.ring_r.assign(ChainRt::kRing, 0.0f);
    // A new chain starts with its silence count already full, as it does after reset_chain.
    ch.silent = sleep_hold;
    // The places are made now so that take_chains can move devices into them without allocating.
    ch.leaving.resize(kMaxChainDevices);
    ch.key = cp.id;
    // The sample addresses are part of the key, so the same instrument type with another sample
    // counts as another instrument when chains are matched.
    if (cp.instrument)
      ch.key += fmt::format("|i:{}:{}:{}", cp.instrument->type_id, fmt::ptr(cp.instrument->sample.get()),
                            fmt::ptr(cp.instrument->multisample.get()));
    for (const DevPlan& d : cp.devices) ch.key += "|d:" + d.type_id;
    if (cp.instrument) {
      ch.root_key = cp.instrument->root_key;
      ch.by_key = cp.instrument->multisample != nullptr;
      // Without a factory, or when it makes nothing, the instrument stays null; apply_target and
      // prepare test for that.
      if (factories.instrument) ch.instrument = factories.instrument(cp.instrument->type_id, max_block, rate);
      if (ch.instrument) {
        if (cp.instrument->sample) ch.instrument->set_sample(cp.instrument->sample);
        if (cp.instrument->multisample) ch.instrument->set_multisample(cp.instrument->multisample);
      }
    }
    for (std::size_t d = 0; d < cp.devices.size(); ++d) {
      std::unique_ptr<dsp::Effect> fx;
      if (factories.effect) fx = factories.effect(cp.devices[d].type_id, rate);
      if (!fx) fx = std::make_unique<Thru>();
      // Every chain device is wrapped here, which is what allows the static casts to
      // LatencyAligned elsewhere.
      ch.devices.push_back(DevRt{std::make_unique<fxmix::LatencyAligned>(std::move(fx))});
      ch.keeps_running = ch.keeps_running || cp.devices[d].keeps_running;
      // Device switches are numbered chain by chain in this order; set_param looks them up by
      // position.
      device_list.emplace_back(c, d);
    }
  }
  heard_from.assign(chains.size(), 0.0);
  heard_to.assign(chains.size(), 0.0);
  targets.reserve(plan.targets.size());
  for (const TargetPlan& tp : plan.targets) {
    Target t;
    t.kind = tp.kind;
    t.index = tp.index;
    t.param_index = tp.param_index;
    t.spec = tp.spec;
    t.chain = tp.chain;
    targets.push_back(std::move(t));
  }
  // Values go in by rising index: the macros are set before any target names one, and each target
  // is applied again as each of its four fields arrives.
  for (std::size_t k = 0; k < plan.values.size(); ++k) set_param(k, plan.values[k]);
}

// The rate is kept as given; only the hold is worked out from a bounded one. It is half a second
// in frames: 24000 at 48000, and the same when the rate is not finite.
void RackCore::set_rate(float rate) {
  sample_rate = rate;
  const float r = std::isfinite(rate) ? std::clamp(rate, 8000.0f, 768000.0f) : 48000.0f;
  sleep_hold = static_cast<std::uint32_t>(r * 0.5f);
}

void RackCore::prepare(std::size_t block, float rate) {
  set_rate(rate);
  block = std::max<std::size_t>(block, 1);
  // Buffers only grow. A smaller block keeps the larger size, and the instruments are prepared for
  // that size too.
  if (block > max_block) {
    max_block = block;
    dry_l.assign(max_block, 0.0f);
    dry_r.assign(max_block, 0.0f);
    for (ChainRt& ch : chains) {
      ch.work_l.assign(max_block, 0.0f);
      ch.work_r.assign(max_block, 0.0f);
    }
  }
  for (ChainRt& ch : chains) {
    if (ch.instrument) ch.instrument->prepare(max_block, rate);
    for (DevRt& d : ch.devices) d.effect->prepare(rate);
  }
  reset_chains();
}

// Clears what the devices and the ring remember, but leaves switches, mixes, gains and the
// instrument alone. Marking the chain fresh makes wet shares and gains jump to their settings on
// its next run.
void RackCore::reset_chain(ChainRt& ch) {
  for (DevRt& d : ch.devices) d.effect->reset();
  std::fill(ch.ring_l.begin(), ch.ring_l.end(), 0.0f);
  std::fill(ch.ring_r.begin(), ch.ring_r.end(), 0.0f);
  ch.ring_pos = 0;
  ch.fresh = true;
  ch.silent = sleep_hold;
  ch.slept = 0;
  ch.woken = false;
}

void RackCore::reset_chains() {
  // Landing comes first: a device still on hold would otherwise start the next run dry and fade
  // in.
  land();
  for (ChainRt& ch : chains) reset_chain(ch);
}

void RackCore::land() {
  for (ChainRt& ch : chains) {
    for (DevRt& d : ch.devices)
      if (d.hold) {
        static_cast<fxmix::LatencyAligned*>(d.effect.get())->land_dry();
        d.hold = false;
      }
    // The effects stay in their places, so nothing is freed here.
    for (LeavingDev& l : ch.leaving) l.active = false;
    ch.leaving_count = 0;
  }
  steering = false;
}

// Adds up where the dry paths stand now, which may be between whole frames: two at 100.5 and 64
// give 164.5. Devices on their way out count until their glide is done.
double RackCore::heard_latency(const ChainRt& ch) const {
  double sum = 0.0;
  for (const DevRt& d : ch.devices) sum += static_cast<const fxmix::LatencyAligned*>(d.effect.get())->dry_delay();
  if (ch.leaving_count > 0)
    for (const LeavingDev& l : ch.leaving)
      if (l.active) sum += static_cast<const fxmix::LatencyAligned*>(l.effect.get())->dry_delay();
  return std::min(sum, static_cast<double>(kRackMaxChainLatency));
}

void RackCore::rest_chain(ChainRt& ch) {
  // A chain that is already fresh has been rested, so repeated calls do not reset its devices
  // again.
  if (ch.fresh) return;
  ch.fresh = true;
  // A switched-off device that sleeps with its chain hears nothing while it
  // sleeps; it holds nothing from before to replay when switched on.
  for (DevRt& d : ch.devices)
    if (!d.enabled) d.effect->reset();
}

namespace {

// A chain's key: its id, then "|i:" and what its instrument is, then "|d:"
// and a device's type for each device in order.
std::string_view key_id(std::string_view key) { return key.substr(0, key.find('|')); }

// Empty when the chain has no instrument, so two such chains compare as equal.
std::string_view key_instrument(std::string_view key) {
  const std::size_t at = key.find("|i:");
  if (at == std::string_view::npos) return {};
  const std::size_t end = key.find("|d:", at);
  return key.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// The type of device `d`, empty past the last.
std::string_view key_device(std::string_view key, std::size_t d) {
  std::size_t at = 0;
  for (std::size_t k = 0; k <= d; ++k) {
    at = key.find("|d:", at);
    if (at == std::string_view::npos) return {};
    at += 3;
  }
  return key.substr(at, key.find('|', at) == std::string_view::npos ? std::string_view::npos : key.find('|', at) - at);
}

}  // namespace

// Both racks are changed: what this one does not keep changes places into the old one and is freed
// with it. The blocks must be equal because the work buffers are swapped, and on a mismatch
// nothing is touched.
bool RackCore::take_chains(RackCore& old, bool glide) {
  if (old.max_block != max_block) return false;
  // Where the old rack's chains are heard now, before any device moves.
  const double was = old.steering ? std::max(old.steer_at, [&] {
    double most = 0.0;
    for (const ChainRt& o : old.chains) most = std::max(most, old.heard_latency(o));
    return most;
  }()) : static_cast<double>(old.latency());
  bool took = false;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    ChainRt& ch = chains[c];
    auto it = std::find_if(old.chains.begin(), old.chains.end(), [&](const ChainRt& o) { return o.key == ch.key; });
    // A chain whose devices were edited goes on with those that stay: each
    // takes the running one of its type in the old chain, in order, so that
    // a reverb rings on through a device added, moved or taken out beside it.
    if (it == old.chains.end())
      it = std::find_if(old.chains.begin(), old.chains.end(),
                        [&](const ChainRt& o) { return key_id(o.key) == key_id(ch.key); });
    if (it == old.chains.end()) continue;
    ChainRt& o = *it;
    // A fresh chain has nothing being heard, so its devices can change without a glide.
    const bool sounding = glide && !o.fresh;
    // One bit for each old device already taken, so that two devices of one type do not claim the
    // same one. The 32 bits cover the ten places a chain may have.
    std::uint32_t used = 0;
    // Maps an old device's place to its new one; SIZE_MAX marks a device that does not stay.
    std::size_t to_new[32];
    std::fill(std::begin(to_new), std::end(to_new), SIZE_MAX);
    for (std::size_t d = 0; d < ch.devices.size(); ++d) {
      const std::string_view type = key_device(ch.key, d);
      bool taken = false;
      // With old devices A, B, A and new ones A, A, the first new one takes place 0 and the second
      // takes place 2, leaving B without a match.
      for (std::size_t e = 0; e < o.devices.size() && e < 32; ++e) {
        if ((used >> e & 1u) != 0 || key_device(o.key, e) != type) continue;
        used |= 1u << e;
        std::swap(ch.devices[d].effect, o.devices[e].effect);
        // The wet share goes on from where it was heard, while the mix and the switch stay those
        // of the new rack.
        ch.devices[d].wet = o.devices[e].wet;
        ch.devices[d].hold = o.devices[e].hold;
        to_new[e] = d;
        taken = true;
        break;
      }
      // A latent device new to a sounding chain comes in as a slot does:
      // dry, its dry path gliding from none to its latency.
      auto* la = static_cast<fxmix::LatencyAligned*>(ch.devices[d].effect.get());
      if (!taken && sounding && la->latency() > 0) {
        la->glide_dry(0.0, static_cast<double>(la->latency()));
        ch.devices[d].hold = true;
        ch.devices[d].wet = 0.0f;
      }
    }
    // Where a device of the old chain's place `e` plays in this one: before
    // the first device after it that stays.
    const auto place = [&](std::size_t e) {
      std::size_t at = ch.devices.size();
      for (std::size_t k = e; k < o.devices.size() && k < 32; ++k)
        if (to_new[k] != SIZE_MAX) at = std::min(at, to_new[k]);
      return at;
    };
    if (glide) {
      // Devices still leaving the old chain go on leaving this one; those
      // done go with the old rack, to be freed off the audio thread.
      ch.leaving.swap(o.leaving);
      ch.leaving_count = o.leaving_count;
      o.leaving_count = 0;
      // After the swap the old rack holds this rack's places. Active entries are renumbered for
      // the new device order; a finished one hands its effect back, which empties its place for
      // the loop below.
      for (std::size_t k = 0; k < ch.leaving.size() && k < o.leaving.size(); ++k) {
        LeavingDev& l = ch.leaving[k];
        if (l.active) l.at = place(l.at);
        else if (l.effect) std::swap(l.effect, o.leaving[k].effect);
      }
      for (std::size_t e = 0; sounding && e < o.devices.size() && e < 32; ++e) {
        auto* la = static_cast<fxmix::LatencyAligned*>(o.devices[e].effect.get());
        // A removed device whose dry path has no delay shifts nothing in time, so it stays behind
        // with the old rack and gets no fade.
        if ((used >> e & 1u) != 0 || !la || la->dry_delay() <= 0.0) continue;
        // Takes the first empty place; when none is left, the device stays with the old rack and
        // is gone at once.
        for (LeavingDev& l : ch.leaving)
          if (!l.active && !l.effect) {
            l.effect = std::move(o.devices[e].effect);
            l.at = place(e);
            // The fade starts at the share that was being heard, so a device already half faded
            // does not jump back up.
            l.share = o.devices[e].wet;
            l.active = true;
            l.out = false;
            ++ch.leaving_count;
            break;
          }
      }
    }
    // Sounding voices carry over only with the same instrument and sample; otherwise this rack's
    // newly made instrument stays.
    if (key_instrument(o.key) == key_instrument(ch.key)) std::swap(ch.instrument, o.instrument);
    ch.work_l.swap(o.work_l);
    ch.work_r.swap(o.work_r);
    // The rings hold the audio that the alignment is still to read, and their position is only
    // right together with them.
    ch.ring_l.swap(o.ring_l);
    ch.ring_r.swap(o.ring_r);
    ch.ring_pos = o.ring_pos;
    // The last gains come along, so the next block ramps from what was heard to this rack's own
    // volume and pan.
    ch.last_l = o.last_l;
    ch.last_r = o.last_r;
    ch.silent = o.silent;
    ch.slept = o.slept;
    ch.fresh = o.fresh;
    ch.woken = o.woken;
    ch.quiet = o.quiet;
    // The devices taken over play this rack's values.
    for (std::size_t t = 0; t < targets.size(); ++t)
      if (targets[t].chain == c) {
        // Clearing the last value forces the call through even if the number is the same, and
        // keeps it from counting as a move that would restart the silence count.
        targets[t].last = std::numeric_limits<float>::quiet_NaN();
        apply_target(t);
      }
    took = true;
  }
  if (glide && took) {
    bool moving = false;
    for (const ChainRt& ch : chains) {
      moving = moving || ch.leaving_count > 0;
      for (const DevRt& d : ch.devices) moving = moving || d.hold;
    }
    const auto now = static_cast<double>(latency());
    // Devices may be coming and going while the total stays equal, as when one latent device
    // replaces another of the same latency, so either condition starts the glide.
    if (moving || was != now) {
      steering = true;
      steer_at = was;
      // The pace of a compensation line's glide (program::DelayLine::glide_to).
      steer_rate = std::max(1.0 / 64.0, std::fabs(now - was) / 24000.0);
    }
  }
  return took;
}

// With two chains and three devices, 0 to 7 are macros, 8 to 21 chain settings, 22 to 24 device
// switches, and targets start at 25. Index 17 is then setting 2 of chain 1, its lowest key.
void RackCore::set_param(std::size_t index, float value) {
  if (index >= program::kRackTargetBase) {
    const std::size_t t = index - program::kRackTargetBase;
    if (t >= targets.size()) return;
    // A value that is not finite takes the override away, and the target falls back to its macro
    // or plain value.
    const float v = std::isfinite(value) ? value : std::numeric_limits<float>::quiet_NaN();
    // Bits, not values: NaN never equals itself, and clearing twice is no change.
    if (std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(targets[t].override_value)) return;
    targets[t].override_value = v;
    apply_target(t);
    return;
  }
  // Outside the overrides a value that is not finite is dropped, and the old setting stands.
  if (!std::isfinite(value)) return;
  // One value is read three ways, as a share from 0 to 1, a whole number or a switch, and the
  // index decides which is used.
  const float b = std::clamp(value, 0.0f, 1.0f);
  const float r = std::max(std::round(value), 0.0f);
  const bool on = value >= 0.5f;
  if (index < kMacros) {
    if (macros[index] == b) return;
    macros[index] = b;
    for (std::size_t t = 0; t < targets.size(); ++t)
      if (targets[t].macro == index + 1) apply_target(t);
    return;
  }
  if (index < device_base()) {
    ChainRt& ch = chains[(index - 8) / 7];
    switch ((index - 8) % 7) {
      case 0: ch.muted = on; break;
      case 1: ch.soloed = on; break;
      case 2: ch.key_lo = static_cast<std::uint8_t>(std::min(r, 127.0f)); break;
      case 3: ch.key_hi = static_cast<std::uint8_t>(std::min(r, 127.0f)); break;
      case 4: ch.vel_lo = b; break;
      case 5: ch.vel_hi = b; break;
      default: ch.choke = static_cast<int>(std::min(r, 32.0f)); break;
    }
    return;
  }
  if (index < target_base()) {
    const auto [c, d] = device_list[index - device_base()];
    // Restarts the silence count, since the device's wet share now has a glide to play.
    if (chains[c].devices[d].enabled != on) chains[c].silent = 0;
    chains[c].devices[d].enabled = on;
    return;
  }
  // Each target takes four indices in a row: plain value, macro number, range start, range end.
  const std::size_t t = (index - target_base()) / 4;
  if (t >= targets.size()) return;
  Target& tg = targets[t];
  switch ((index - target_base()) % 4) {
    case 0: tg.plain = value; break;
    // The cap at 8 keeps the macro lookup in apply_target inside the array.
    case 1: tg.macro = static_cast<std::uint8_t>(std::min(r, 8.0f)); break;
    case 2: tg.range_start = b; break;
    default: tg.range_end = b; break;
  }
  apply_target(t);
}

// An override wins over a macro, and a macro over the plain value. The macro moves along the range
// before it is turned into the parameter's units: at 0.5 over 0.2 to 0.8 it stands at 0.5. A range
// whose start lies above its end runs backwards.
void RackCore::apply_target(std::size_t t) {
  Target& tg = targets[t];
  if (tg.chain >= chains.size()) return;
  float v = tg.plain;
  if (std::isfinite(tg.override_value))
    v = tg.override_value;
  else if (tg.macro > 0)
    v = dsp::from_normalized(tg.spec, tg.range_start + macros[tg.macro - 1] * (tg.range_end - tg.range_start));
  if (v == tg.last || !std::isfinite(v)) return;
  // The first application only sets the device up, so it does not count as a move.
  const bool moved = !std::isnan(tg.last);
  tg.last = v;
  ChainRt& ch = chains[tg.chain];
  // A device that moves while its chain sleeps wakes the chain for a while,
  // as a slot's wakes its insert, so that it glides there and the next note
  // meets it where a render from there would.
  if (moved && (tg.kind == DevMix || tg.kind == DevParam)) ch.silent = 0;
  switch (tg.kind) {
    case ChainVolume: ch.volume = std::clamp(v, 0.0f, 2.0f); break;
    case ChainPan: ch.pan = std::clamp(v, -1.0f, 1.0f); break;
    case InstParam:
      if (ch.instrument) ch.instrument->set_param(tg.index, v);
      break;
    case DevMix:
      if (tg.index < ch.devices.size()) ch.devices[tg.index].mix = std::clamp(v, 0.0f, 1.0f);
      break;
    case DevParam:
      if (tg.index < ch.devices.size()) ch.devices[tg.index].effect->set_param(tg.param_index, v);
      break;
    default: break;
  }
}

// Chains run side by side, so the longest one counts: devices of 64 and 128 beside a chain of 100
// give 192. Switched-off devices count too, because run_devices still delays their dry path.
std::size_t RackCore::latency() const {
  std::size_t most = 0;
  for (const ChainRt& ch : chains) {
    std::size_t sum = 0;
    for (const DevRt& d : ch.devices) sum += d.effect->latency();
    most = std::max(most, std::min(sum, kRackMaxChainLatency));
  }
  return most;
}

// Works out the same maximum as latency(), but asks each device that the change would reach for
// its latency at the new value. Nothing in the rack is changed.
std::size_t RackCore::latency_at(std::size_t index, float value) const {
  // The value each target would take: NaN where the change leaves it be.
  auto would = [&](std::size_t t) -> float {
    const Target& tg = targets[t];
    const bool overridden = std::isfinite(tg.override_value);
    if (index >= program::kRackTargetBase) {
      if (t != index - program::kRackTargetBase) return std::numeric_limits<float>::quiet_NaN();
      if (std::isfinite(value)) return value;
      if (tg.macro > 0)
        return dsp::from_normalized(tg.spec, tg.range_start + macros[tg.macro - 1] * (tg.range_end - tg.range_start));
      return tg.plain;
    }
    // An overridden target does not follow its macro or plain value, so moving those leaves its
    // device's latency alone.
    if (overridden || !std::isfinite(value)) return std::numeric_limits<float>::quiet_NaN();
    if (index < kMacros && tg.macro == index + 1)
      return dsp::from_normalized(tg.spec,
                                  tg.range_start + std::clamp(value, 0.0f, 1.0f) * (tg.range_end - tg.range_start));
    // Only the plain value, the first of the four fields, is looked at, and only while no macro
    // drives the target.
    if (index >= target_base() && (index - target_base()) / 4 == t && (index - target_base()) % 4 == 0 &&
        tg.macro == 0)
      return value;
    return std::numeric_limits<float>::quiet_NaN();
  };
  std::size_t most = 0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const ChainRt& ch = chains[c];
    std::size_t sum = 0;
    for (std::size_t d = 0; d < ch.devices.size(); ++d) {
      std::size_t lat = ch.devices[d].effect->latency();
      for (std::size_t t = 0; t < targets.size(); ++t) {
        const Target& tg = targets[t];
        if (tg.kind != DevParam || tg.chain != c || tg.index != d) continue;
        // Without a finite new value the device's present latency stands.
        if (const float v = would(t); std::isfinite(v)) lat = ch.devices[d].effect->latency_at(tg.param_index, v);
      }
      sum += lat;
    }
    most = std::max(most, std::min(sum, kRackMaxChainLatency));
  }
  return most;
}

// With devices of 64, 128 and 32, a parameter of the middle one acts 64 frames in and its mix 192.
// A macro is placed by the first target that follows it; an index that leads to no target gives 0.
std::size_t RackCore::param_latency(std::size_t index) const {
  std::size_t t = targets.size();
  if (index >= program::kRackTargetBase) {
    t = index - program::kRackTargetBase;
  } else if (index < kMacros) {
    for (std::size_t k = 0; k < targets.size() && t == targets.size(); ++k)
      if (targets[k].macro == index + 1) t = k;
  } else if (index >= target_base()) {
    t = (index - target_base()) / 4;
  }
  if (t >= targets.size() || targets[t].chain >= chains.size()) return 0;
  const Target& tg = targets[t];
  const ChainRt& ch = chains[tg.chain];
  std::size_t through = 0;
  switch (tg.kind) {
    case ChainVolume:
    case ChainPan: return latency();
    case DevMix: through = tg.index + 1; break;
    case DevParam: through = tg.index; break;
    // The instrument plays ahead of every device, so its parameters act with no delay.
    default: return 0;
  }
  std::size_t lat = 0;
  for (std::size_t d = 0; d < through && d < ch.devices.size(); ++d) lat += ch.devices[d].effect->latency();
  return std::min(lat, kRackMaxChainLatency);
}

bool RackCore::any_soloed() const {
  return std::any_of(chains.begin(), chains.end(), [](const ChainRt& ch) { return ch.soloed; });
}

// The work buffers must already hold the chain's input or its instrument's sound; the result is
// left there for mix_chain.
void RackCore::run_chain(std::size_t c, const dsp::ProcessCtx& ctx, std::size_t n, std::size_t rack_latency,
                         bool any_solo) {
  ChainRt& ch = chains[c];
  n = std::min(n, max_block);
  run_devices(c, ctx, n);
  std::size_t lat = 0;
  for (const DevRt& d : ch.devices) lat += d.effect->latency();
  lat = std::min(lat, kRackMaxChainLatency);
  // In a rack of 192, a chain of 100 waits 92 frames more, so that all chains line up when summed.
  const std::size_t delay = rack_latency > lat ? rack_latency - lat : 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The ring is written even when no delay is needed, so that a delay beginning later finds real
    // audio behind it.
    ch.ring_l[ch.ring_pos] = ch.work_l[i];
    ch.ring_r[ch.ring_pos] = ch.work_r[i];
    if (delay > 0) {
      // Adding the ring's length first keeps the unsigned subtraction from going below zero: at
      // position 5 with a delay of 92 it reads position 8105.
      const std::size_t read = (ch.ring_pos + ChainRt::kRing - delay) & kRackRingMask;
      ch.work_l[i] = ch.ring_l[read];
      ch.work_r[i] = ch.ring_r[read];
    }
    ch.ring_pos = (ch.ring_pos + 1) & kRackRingMask;
  }
  // Every chain's gains meet the audio after the alignment, on the rack's
  // frames: a macro moving chains of different latency together moves them
  // on one frame, and each meets the audio of its tick (param_latency).
  ch.audible = chain_gains(ch, any_solo, n);
}

// Takes the place of run_chain's alignment while the latency moves, so run_devices must have
// filled the work buffers first.
void RackCore::align_gliding(std::size_t c, std::size_t n, double from, double to, bool any_solo) {
  ChainRt& ch = chains[c];
  n = std::min(n, max_block);
  // One frame less than the ring can reach, because the interpolation also reads the frame behind.
  const double top = static_cast<double>(ChainRt::kRing - 2);
  for (std::size_t i = 0; i < n; ++i) {
    ch.ring_l[ch.ring_pos] = ch.work_l[i];
    ch.ring_r[ch.ring_pos] = ch.work_r[i];
    // Frame i stands where the dry paths' glides stand before their step i.
    const double delay =
        std::clamp(from + (to - from) * static_cast<double>(i) / static_cast<double>(n), 0.0, top);
    // A delay of 2.25 mixes three quarters of the frame 2 back with a quarter of the frame 3 back,
    // so the glide moves smoothly between whole frames.
    const double whole = std::floor(delay);
    const auto back = static_cast<std::size_t>(whole);
    const auto frac = static_cast<float>(delay - whole);
    const std::size_t a = (ch.ring_pos + ChainRt::kRing - back) & kRackRingMask;
    const std::size_t b = (a + ChainRt::kRing - 1) & kRackRingMask;
    ch.work_l[i] = ch.ring_l[a] + (ch.ring_l[b] - ch.ring_l[a]) * frac;
    ch.work_r[i] = ch.ring_r[a] + (ch.ring_r[b] - ch.ring_r[a]) * frac;
    ch.ring_pos = (ch.ring_pos + 1) & kRackRingMask;
  }
  ch.audible = chain_gains(ch, any_solo, n);
}

// Each device's dry copy is delayed by its own aligned path and blended with its output, so both
// reach the next device together. The dry buffers are scratch shared by all chains and hold
// nothing between devices.
void RackCore::run_devices(std::size_t c, const dsp::ProcessCtx& ctx, std::size_t n) {
  ChainRt& ch = chains[c];
  n = std::min(n, max_block);
  dsp::ProcessCtx sub = ctx;
  sub.frames = n;
  const dsp::StereoIo work{std::span<float>(ch.work_l.data(), n), std::span<float>(ch.work_r.data(), n)};
  std::size_t lat = 0;
  // The wet step for each frame of a 20 ms fade: 1/960 at 48000.
  const float glide = 1.0f / std::max(0.02f * sample_rate, 1.0f);
  // A device behind latent ones counts its beats on its audio's time;
  // devices behind the same latency share one look at the clock.
  dsp::ProcessCtx late = sub;
  std::size_t late_at = 0;
  // A device leaving the chain: its wet share fades out over its dry path,
  // which then glides to no delay.
  const auto play_leaving = [&](std::size_t at) {
    for (LeavingDev& l : ch.leaving) {
      if (!l.active || l.at != at) continue;
      auto* la = static_cast<fxmix::LatencyAligned*>(l.effect.get());
      std::copy_n(ch.work_l.data(), n, dry_l.data());
      std::copy_n(ch.work_r.data(), n, dry_r.data());
      // The dry path runs even once the wet share is gone, because its glide still has to move on.
      la->align_dry({std::span<float>(dry_l.data(), n), std::span<float>(dry_r.data(), n)});
      if (l.share > 0.0f) {
        la->process(sub, work, nullptr);
        for (std::size_t i = 0; i < n; ++i) {
          const float g = std::max(l.share - glide * static_cast<float>(i + 1), 0.0f);
          ch.work_l[i] = dry_l[i] * (1.0f - g) + ch.work_l[i] * g;
          ch.work_r[i] = dry_r[i] * (1.0f - g) + ch.work_r[i] * g;
        }
        l.share = std::max(l.share - glide * static_cast<float>(n), 0.0f);
      } else {
        std::copy_n(dry_l.data(), n, ch.work_l.data());
        std::copy_n(dry_r.data(), n, ch.work_r.data());
      }
      // The delay starts to shrink only when the wet share has reached zero, so the device's own
      // output is never blended with a dry path that has moved away from it.
      if (l.share <= 0.0f && !l.out) {
        l.out = true;
        la->glide_dry(la->dry_delay(), 0.0);
      }
      if (l.out && !la->dry_gliding()) {
        // The effect stays in its place after it is done and is not freed here.
        l.active = false;
        --ch.leaving_count;
      }
    }
  };
  for (std::size_t k = 0; k < ch.devices.size(); ++k) {
    DevRt& d = ch.devices[k];
    if (ch.leaving_count > 0) play_leaving(k);
    // The shifted clock is worked out again only when the latency so far has changed; without a
    // clock the context stays as it came in.
    if (lat != late_at && ctx.clock) {
      late = ctx.clock->behind(sub, lat);
      late_at = lat;
    }
    // Once the hold is lifted, the wet share starts to climb from zero in this same block.
    if (d.hold && static_cast<fxmix::LatencyAligned*>(d.effect.get())->settled()) d.hold = false;
    // The dry path and the device both run at every mix, switched off too,
    // so that a mix that moves finds each of them in time and a device
    // switched back on has nothing stale to replay. At mix 0 the chain
    // carries the dry signal alone, but as late as the device's latency.
    // The wet share glides to its setting as a slot's does.
    const float mix = std::clamp(d.mix, 0.0f, 1.0f);
    const float target = !d.hold && d.enabled && mix > 0.0f ? mix : 0.0f;  // NaN too
    // A fresh chain starts at its setting; chain_gains clears the mark later in the same run, so
    // it has to come after this.
    if (ch.fresh) d.wet = target;
    const float from = d.wet;
    // From 0 to 1 at 48000, frame 0 gets 1/960 and frame 959 reaches 1. The clamp at the target
    // stops the glide exactly there.
    const auto wet_at = [&](std::size_t i) {
      const float step = glide * static_cast<float>(i + 1);
      return target > from ? std::min(from + step, target) : std::max(from - step, target);
    };
    // Saves the share of the block's last frame so that the next block goes on from it; the blend
    // below still counts from the old one.
    d.wet = n > 0 ? wet_at(n - 1) : from;
    const float m = from == target ? target : -1.0f;  // -1: gliding
    // Must be copied before the device runs, because it writes over the work buffers in place.
    std::copy_n(ch.work_l.data(), n, dry_l.data());
    std::copy_n(ch.work_r.data(), n, dry_r.data());
    d.effect->align_dry({std::span<float>(dry_l.data(), n), std::span<float>(dry_r.data(), n)});
    d.effect->process(lat == 0 ? sub : late, work, nullptr);
    // A steady mix of 1 matches no branch, since the work buffers already hold just the device's
    // output.
    if (m < 0.0f) {
      for (std::size_t i = 0; i < n; ++i) {
        const float w = wet_at(i);
        ch.work_l[i] = dry_l[i] * (1.0f - w) + ch.work_l[i] * w;
        ch.work_r[i] = dry_r[i] * (1.0f - w) + ch.work_r[i] * w;
      }
    } else if (!(m > 0.0f)) {
      std::copy_n(dry_l.data(), n, ch.work_l.data());
      std::copy_n(dry_r.data(), n, ch.work_r.data());
    } else if (m < 1.0f) {
      for (std::size_t i = 0; i < n; ++i) {
        ch.work_l[i] = dry_l[i] * (1.0f - m) + ch.work_l[i] * m;
        ch.work_r[i] = dry_r[i] * (1.0f - m) + ch.work_r[i] * m;
      }
    }
    lat += d.effect->latency();
  }
  if (ch.leaving_count > 0) play_leaving(ch.devices.size());
  // A value that is not finite would stay in the ring and in the devices' memories, so it becomes
  // zero before the alignment. All the chain's devices are reset, as the one that made it is not
  // known.
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(ch.work_l[i])) ch.work_l[i] = 0.0f, bad = true;
    if (!std::isfinite(ch.work_r[i])) ch.work_r[i] = 0.0f, bad = true;
  }
  if (bad)
    for (DevRt& d : ch.devices) d.effect->reset();
  // Measured before the chain's gains, so a muted chain whose devices still sound does not count
  // as quiet.
  bool quiet = true;
  for (std::size_t i = 0; i < n && quiet; ++i)
    quiet = std::fabs(ch.work_l[i]) < 1e-7f && std::fabs(ch.work_r[i]) < 1e-7f;
  ch.quiet = quiet;
}

// Pan only turns the far side down: at volume 1 and pan 0.5 the left gain is 0.5 and the right
// stays 1. Mute wins over solo, and both work by ramping to zero, so neither cuts in the middle of
// the sound.
bool RackCore::chain_gains(ChainRt& ch, bool any_solo, std::size_t n) {
  float gl = 0.0f, gr = 0.0f;
  if (!ch.muted && (!any_solo || ch.soloed)) {
    const float p = std::clamp(ch.pan, -1.0f, 1.0f);
    gl = ch.volume * (1.0f - std::max(p, 0.0f));
    gr = ch.volume * (1.0f + std::min(p, 0.0f));
  }
  float sl = ch.last_l, sr = ch.last_r;
  // After a reset or a rest there is no earlier gain worth ramping from, so the block begins at
  // its target.
  if (ch.fresh) {
    ch.fresh = false;
    sl = gl;
    sr = gr;
  }
  ch.last_l = gl;
  ch.last_r = gr;
  // Silent at both ends of the ramp: the buffers are cleared, and the false result makes mix_chain
  // skip the chain.
  if (sl == 0.0f && sr == 0.0f && gl == 0.0f && gr == 0.0f) {
    std::fill_n(ch.work_l.data(), n, 0.0f);
    std::fill_n(ch.work_r.data(), n, 0.0f);
    return false;
  }
  const float inv = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Counting from i + 1 lands the last frame exactly on the new gain: over four frames the steps
    // are 0.25, 0.5, 0.75 and 1.
    const float k = static_cast<float>(i + 1) * inv;
    ch.work_l[i] = ch.work_l[i] * (sl + (gl - sl) * k);
    ch.work_r[i] = ch.work_r[i] * (sr + (gr - sr) * k);
  }
  return true;
}

// Relies on the audible mark of the chain's latest run, so it must follow that run in the same
// block.
void RackCore::mix_chain(const ChainRt& ch, float* dst_l, float* dst_r, std::size_t n) {
  if (!ch.audible) return;
  for (std::size_t i = 0; i < n; ++i) {
    dst_l[i] += ch.work_l[i];
    dst_r[i] += ch.work_r[i];
  }
}

// All the checks come before the first swap, so a refusal leaves both racks as they were.
bool RackInstrument::take_state(dsp::Instrument& old) {
  auto* other = dynamic_cast<RackInstrument*>(&old);
  if (!other || other->drum_ != drum_) return false;
  // The notes' records name chains by place: they hold only where the
  // chains stand as they stood, each edited in its devices at most.
  RackCore& was = *other->core_;
  if (was.chains.size() != core_->chains.size() || was.max_block != core_->max_block || other->words_ != words_ ||
      other->routed_.size() != routed_.size())
    return false;
  // An instrument of its own in a chain fades as the whole rack does.
  for (std::size_t c = 0; c < core_->chains.size(); ++c)
    if (key_id(was.chains[c].key) != key_id(core_->chains[c].key) ||
        key_instrument(was.chains[c].key) != key_instrument(core_->chains[c].key))
      return false;
  // Called without a glide, so a latent device added or removed changes the chain at once.
  core_->take_chains(was);
  // The note records move together with the instruments that play those notes, so that a later
  // note-off still finds the chains its note went to.
  routed_.swap(other->routed_);
  routed_tags_.swap(other->routed_tags_);
  routed_next_.swap(other->routed_next_);
  std::swap(oldest_, other->oldest_);
  std::swap(newest_, other->newest_);
  std::swap(free_, other->free_);
  peak_ = other->peak_;
  return true;
}

// When the old effect is not a rack, or no chain could be matched, this returns false.
bool RackEffect::take_state(dsp::Effect& old) {
  auto* other = dynamic_cast<RackEffect*>(&old);
  // An edit that moves the rack's latency glides inside it, so that the
  // chains it leaves alone ring on.
  return other && core_->take_chains(*other->core_, true);
}

// The plan is only read; the returned effect owns the core, and the core's buffers are allocated
// in this call.
std::unique_ptr<dsp::Effect> build_effect(const RackPlan& plan, const DeviceFactories& factories, std::size_t max_block,
                                          float sample_rate) {
  return std::make_unique<RackEffect>(std::make_unique<RackCore>(plan, factories, max_block, sample_rate));
}

}  // namespace engine::rack
