// Racks at play: an instrument rack's notes and an effect rack's blocks
// through their chains.

#include "engine/core/rack.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/fxmix.h"
#include "engine/core/program.h"
#include "engine/core/rack_detail.h"

namespace engine::rack {

using detail::rack_clean;
using detail::rack_clean_span;
// ---- RackInstrument ----------------------------------------------------------

void RackInstrument::set_voice_mode(bool mono, float glide_ms) {
  for (ChainRt& ch : core_->chains)
    if (ch.instrument) ch.instrument->set_voice_mode(mono, glide_ms);
}

// Sets up a fixed pool of note records whose storage note_on reuses rather than grows. Each record
// holds a bit mask of chains, a tag and a link; the link threads it either into the free list or
// into the list of one key, oldest to newest.
RackInstrument::RackInstrument(std::unique_ptr<RackCore> core, bool drum, std::size_t held_notes)
    : core_(std::move(core)), drum_(drum) {
  // One bit per chain, rounded up to whole 64-bit words: 64 chains take 1 word, 65 take 2. A rack
  // without chains still gets one word.
  words_ = std::max<std::size_t>((core_->chains.size() + 63) / 64, 1);
  // Capped at kNoRecord so that no record index can equal the value that marks the end of a list.
  const std::size_t records = std::min<std::size_t>(held_notes, kNoRecord);
  routed_.assign(records * words_, 0);
  routed_tags_.assign(records, 0);
  routed_next_.resize(records);
  // At first all records are free, chained 0, 1, 2 and so on, with the last one ending the list.
  for (std::size_t r = 0; r < records; ++r)
    routed_next_[r] = r + 1 < records ? static_cast<std::uint32_t>(r + 1) : kNoRecord;
  free_ = records > 0 ? 0 : kNoRecord;
  oldest_.fill(kNoRecord);
  newest_.fill(kNoRecord);
}

// Decides whether a note plays a chain, and note_on, pass_note and cuts all ask it so that they
// agree. A solo anywhere silences the chains that are not soloed, and a muted chain stays silent
// even when soloed. Callers use ch.instrument unchecked after a true result.
bool RackInstrument::hits(const ChainRt& ch, std::uint8_t note, float velocity, bool any_solo) const {
  if (!ch.instrument || ch.muted || (any_solo && !ch.soloed)) return false;
  if (note < ch.key_lo || note > ch.key_hi) return false;
  // Both velocity bounds are inclusive, widened by 1e-6 against float rounding, so a velocity
  // right on the border of two adjoining zones plays both.
  return !(velocity < ch.vel_lo - 1e-6f || velocity > ch.vel_hi + 1e-6f);
}

// Returns the semitones to add to the incoming pitch.
float RackInstrument::shift(const ChainRt& ch, std::uint8_t note) const {
  // A pad plays its sample as recorded on its lowest key; a pad without a
  // zone (all keys) on every key that triggers it.
  const bool every_key = ch.key_lo == 0 && ch.key_hi == 127;
  const float base = drum_ ? static_cast<float>(every_key ? note : ch.key_lo) : 60.0f;
  // A root key wins over the other cases. With root 48, a pad whose lowest key is 36 gets +12, so
  // key 36 sounds at pitch 48; outside drum mode the base is 60, so root 72 raises every note by
  // 12.
  if (ch.root_key) return *ch.root_key - base;
  // Brings the pad's base key to pitch 60: a lowest key of 36 gives +24, and 36 + 24 = 60. For a
  // pad on all keys the base is the note itself, so note 50 gets +10 and each key lands on 60.
  if (drum_ && !ch.by_key) return 60.0f - base;
  return 0.0f;
}

// Starts the note in every chain it hits and records which ones those were. The note-off follows
// that record instead of testing the zones again, so a mute, solo or zone change while the key is
// held cannot leave a note hanging.
void RackInstrument::note_on(std::size_t offset, std::uint8_t note, const dsp::NoteMeta& meta, float pitch,
                             float velocity) {
  auto& chains = core_->chains;
  const bool any_solo = core_->any_soloed();
  // Only the index into the per-key lists is clamped; the chains still get the note as it came.
  const std::uint8_t key = std::min<std::uint8_t>(note, 127);
  std::uint64_t* mask = nullptr;
  // With the pool used up, mask stays null and the note plays unrecorded; end_routed then sends
  // its note-off to every chain, unless an older record of the same key matches first.
  if (const std::uint32_t r = free_; r != kNoRecord) {
    free_ = routed_next_[r];
    mask = routed(r);
    std::fill(mask, mask + words_, 0);
    routed_tags_[r] = meta.gain_tag;
    routed_next_[r] = kNoRecord;
    // Appended at the tail, so that walking from oldest_ meets the notes of a key in the order
    // they were struck.
    if (newest_[key] == kNoRecord) oldest_[key] = r;
    else routed_next_[newest_[key]] = r;
    newest_[key] = r;
  }
  for (std::size_t c = 0; c < chains.size(); ++c) {
    ChainRt& ch = chains[c];
    if (!hits(ch, note, velocity, any_solo)) continue;
    // Chains this hit starts never choke each other: layers of one pad
    // sound together; the group's other pads are cut.
    if (drum_ && ch.choke > 0)
      for (ChainRt& other : chains)
        if (&other != &ch && other.choke == ch.choke && other.instrument && !hits(other, note, velocity, any_solo))
          other.instrument->choke(offset);
    ch.instrument->note_on(offset, note, meta, pitch + shift(ch, note), velocity);
    // Makes the next process() render this chain even if its instrument does not yet report itself
    // active; process() clears the flag.
    ch.woken = true;
    if (mask) mask[c / 64] |= std::uint64_t{1} << (c % 64);
  }
}

template <class End>
void RackInstrument::end_routed(std::uint8_t key, std::uint32_t tag, End&& end) {
  auto& chains = core_->chains;
  // before trails r by one link, since the list is singly linked and unlinking r needs its
  // predecessor.
  std::uint32_t before = kNoRecord, r = oldest_[key];
  while (r != kNoRecord && !(tag == 0 || routed_tags_[r] == tag)) {
    before = r;
    r = routed_next_[r];
  }
  if (r == kNoRecord) {
    // A note from before the rack knew it (or past the notes tracked): every chain.
    for (ChainRt& ch : chains)
      if (ch.instrument) end(*ch.instrument);
    return;
  }
  const std::uint64_t* mask = routed(r);
  for (std::size_t c = 0; c < chains.size(); ++c)
    if (chains[c].instrument && (mask[c / 64] >> (c % 64) & 1u)) end(*chains[c].instrument);
  // Read before the link is reused for the free list. Removing b from a, b, c links a to c;
  // removing the last record moves newest_ back to before, which is kNoRecord if the list is now
  // empty.
  const std::uint32_t after = routed_next_[r];
  if (before == kNoRecord) oldest_[key] = after;
  else routed_next_[before] = after;
  if (newest_[key] == r) newest_[key] = before;
  routed_next_[r] = free_;
  free_ = r;
}

// Gives all records of a key back at once by splicing its whole list onto the front of the free
// list. No chain is told, so callers must have ended the notes themselves.
void RackInstrument::forget_key(std::uint8_t key) {
  if (newest_[key] == kNoRecord) return;
  routed_next_[newest_[key]] = free_;
  free_ = oldest_[key];
  oldest_[key] = newest_[key] = kNoRecord;
}

void RackInstrument::note_off(std::size_t offset, std::uint8_t note) {
  end_routed(std::min<std::uint8_t>(note, 127), 0, [&](dsp::Instrument& inst) { inst.note_off(offset, note); });
}

void RackInstrument::note_off_tagged(std::size_t offset, std::uint8_t note, std::uint32_t tag) {
  end_routed(std::min<std::uint8_t>(note, 127), tag,
             [&](dsp::Instrument& inst) { inst.note_off_tagged(offset, note, tag); });
}

void RackInstrument::note_stop(std::size_t offset, std::uint8_t note, std::uint32_t tag, bool hard) {
  const std::uint8_t key = std::min<std::uint8_t>(note, 127);
  if (tag != 0) {
    end_routed(key, tag, [&](dsp::Instrument& inst) { inst.note_stop(offset, note, tag, hard); });
    return;
  }
  // Every note of the key ends, in every chain.
  for (ChainRt& ch : core_->chains)
    if (ch.instrument) ch.instrument->note_stop(offset, note, 0, hard);
  forget_key(key);
}

bool RackInstrument::follows_notes() {
  return std::any_of(core_->chains.begin(), core_->chains.end(),
                     [](const ChainRt& c) { return c.instrument && c.instrument->follows_notes(); });
}

void RackInstrument::rewind_notes() {
  for (ChainRt& ch : core_->chains)
    if (ch.instrument) ch.instrument->rewind_notes();
}

// Passes the note only to the chains that note_on would play, but keeps no record and chokes
// nothing.
void RackInstrument::pass_note(std::uint8_t note, float velocity) {
  const bool any_solo = core_->any_soloed();
  for (ChainRt& ch : core_->chains)
    if (hits(ch, note, velocity, any_solo)) ch.instrument->pass_note(note, velocity);
}

bool RackInstrument::cuts_itself() {
  return std::any_of(core_->chains.begin(), core_->chains.end(), [&](const ChainRt& c) {
    return (drum_ && c.choke > 0) || (c.instrument && c.instrument->cuts_itself());
  });
}

// A note ends what the notes let go before it left sounding where every
// chain that plays is a mono line every note plays.
bool RackInstrument::ends_let_go() {
  const bool any_solo = core_->any_soloed();
  bool any = false;
  for (const ChainRt& ch : core_->chains) {
    // Chains that cannot sound have no say, yet if none is left the answer is false, since any was
    // never set.
    if (!ch.instrument || ch.muted || (any_solo && !ch.soloed)) continue;
    const bool every_note = ch.key_lo == 0 && ch.key_hi == 127 && ch.vel_lo <= 0.0f && ch.vel_hi >= 1.0f;
    if (!every_note || !ch.instrument->ends_let_go()) return false;
    any = true;
  }
  return any;
}

// A chain the note plays is silenced by its choke group, or by its own
// instrument where the later note plays that chain too.
bool RackInstrument::cuts(std::uint8_t note, float velocity, std::uint8_t by, float by_velocity) {
  const auto& chains = core_->chains;
  const bool any_solo = core_->any_soloed();
  bool any = false;
  for (const ChainRt& ch : chains) {
    if (!hits(ch, note, velocity, any_solo)) continue;
    any = true;
    // A chain hit by both notes is not choked by its group, as in note_on, so only its own
    // instrument can cut the earlier note.
    if (hits(ch, by, by_velocity, any_solo)) {
      if (ch.instrument->cuts(note, velocity, by, by_velocity)) continue;
      return false;
    }
    if (!drum_ || ch.choke <= 0) return false;
    const bool choked = std::any_of(chains.begin(), chains.end(), [&](const ChainRt& other) {
      return &other != &ch && other.choke == ch.choke && hits(other, by, by_velocity, any_solo);
    });
    if (!choked) return false;
  }
  return any;
}

// Leaves the note records in place, so the note-offs still to come find their chains.
void RackInstrument::choke(std::size_t offset) {
  for (ChainRt& ch : core_->chains)
    if (ch.instrument) ch.instrument->choke(offset);
}

void RackInstrument::all_off() {
  for (ChainRt& ch : core_->chains)
    if (ch.instrument) ch.instrument->all_off();
  // Without this the records of notes already ended would stay taken, and a later note-off on the
  // key would match one of them instead of the new note.
  for (std::size_t key = 0; key < 128; ++key) forget_key(static_cast<std::uint8_t>(key));
  core_->reset_chains();
}

void RackInstrument::process(const dsp::ProcessCtx& ctx, dsp::StereoIo out) {
  RackCore& rc = *core_;
  const std::size_t n = out.frames(ctx.frames);
  const bool any_solo = rc.any_soloed();
  const std::size_t lat = rc.latency();
  // The work buffers are filled for at most max_block frames at a time, so a longer request is cut
  // up: 1200 frames at a max_block of 512 run as 512, 512 and 176.
  for (std::size_t start = 0; start < n; start += rc.max_block) {
    const std::size_t len = std::min(rc.max_block, n - start);
    dsp::ProcessCtx sub = ctx;
    sub.frames = len;
    for (std::size_t c = 0; c < rc.chains.size(); ++c) {
      ChainRt& ch = rc.chains[c];
      const bool active = ch.instrument && ch.instrument->is_active();
      // With no devices and no latency, nothing sounds past the instrument itself. Otherwise the
      // chain keeps running until it has been quiet for sleep_hold frames, so that device tails
      // and delayed sound get out.
      const bool renders = (ch.devices.empty() && lat == 0)
                               ? (active || ch.woken)
                               : (ch.keeps_running || active || ch.silent < rc.sleep_hold || ch.woken);
      if (!renders) {
        rc.rest_chain(ch);
        // Skipped frames are only counted here; the devices receive them in one rest() call when
        // the chain wakes, before they process again.
        ch.slept += len;
        if (ch.instrument) ch.instrument->idle(len);
        continue;
      }
      // Its devices heard silence while it rested, as they would have awake.
      if (ch.slept > 0)
        for (DevRt& d : ch.devices) d.effect->rest(static_cast<std::size_t>(ch.slept));
      ch.slept = 0;
      ch.woken = false;
      std::fill_n(ch.work_l.data(), len, 0.0f);
      std::fill_n(ch.work_r.data(), len, 0.0f);
      if (ch.instrument)
        ch.instrument->process(sub, {std::span<float>(ch.work_l.data(), len), std::span<float>(ch.work_r.data(), len)});
      rc.run_chain(c, sub, len, lat, any_solo);
      if (ch.quiet) {
        // Summed in 64 bits and held at the 32-bit maximum: a wrap to a small number would put
        // silent below sleep_hold again and wake a chain that has long been quiet.
        const std::uint64_t grown = static_cast<std::uint64_t>(ch.silent) + len;
        ch.silent = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, UINT32_MAX));
      } else {
        ch.silent = 0;
      }
      rc.mix_chain(ch, out.left.data() + start, out.right.data() + start, len);
    }
    rack_clean_span(out.left.data() + start, len);
    rack_clean_span(out.right.data() + start, len);
  }
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
  peak_ = peak;
}

void RackInstrument::idle(std::size_t frames) {
  for (ChainRt& ch : core_->chains) {
    core_->rest_chain(ch);
    ch.slept += frames;
    if (ch.instrument) ch.instrument->idle(frames);
  }
}

double RackInstrument::ring_seconds(float pitch) {
  double ring = 0.0;
  for (const ChainRt& ch : core_->chains)
    if (ch.instrument) ring = std::max(ring, ch.instrument->ring_seconds(pitch));
  return ring;
}

// A key rings as long as the longest of the chains it plays, each at the
// pitch that chain plays it at.
double RackInstrument::key_ring_seconds(std::uint8_t note, float pitch) {
  // Without a usable pitch there is nothing to shift, so the longest ring of all chains is given,
  // whatever their key ranges.
  if (std::isnan(pitch)) return ring_seconds(pitch);
  double ring = 0.0;
  for (const ChainRt& ch : core_->chains)
    if (ch.instrument && note >= ch.key_lo && note <= ch.key_hi)
      ring = std::max(ring, ch.instrument->key_ring_seconds(note, pitch + shift(ch, note)));
  return ring;
}

// Follows the same conditions by which process() decides to render a chain. The two must change
// together, or a caller that stops on false could cut off a tail.
bool RackInstrument::is_active() const {
  const RackCore& rc = *core_;
  if (rc.chains.empty()) return false;
  const bool delayed = rc.latency() > 0;
  for (const ChainRt& ch : rc.chains) {
    if (ch.woken || (ch.instrument && ch.instrument->is_active())) return true;
    const bool running = ch.keeps_running || ch.silent < rc.sleep_hold;
    if (delayed ? running : (!ch.devices.empty() && running)) return true;
  }
  return false;
}

// ---- RackEffect --------------------------------------------------------------

RackEffect::RackEffect(std::unique_ptr<RackCore> core)
    : core_(std::move(core)),
      in_l_(core_->max_block, 0.0f),
      in_r_(core_->max_block, 0.0f),
      sum_l_(core_->max_block, 0.0f),
      sum_r_(core_->max_block, 0.0f) {}

// The buffers only ever grow, and only if max_block has risen past their size.
void RackEffect::prepare(float sample_rate) {
  core_->prepare(core_->max_block, sample_rate);
  for (auto* v : {&in_l_, &in_r_, &sum_l_, &sum_r_})
    if (v->size() < core_->max_block) v->assign(core_->max_block, 0.0f);
}

void RackEffect::process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn*) {
  RackCore& rc = *core_;
  const std::size_t n = io.frames(ctx.frames);
  if (rc.chains.empty()) {
    rack_clean_span(io.left.data(), n);
    rack_clean_span(io.right.data(), n);
    return;
  }
  const bool any_solo = rc.any_soloed();
  const std::size_t lat = rc.latency();
  for (std::size_t start = 0; start < n; start += rc.max_block) {
    const std::size_t len = std::min(rc.max_block, n - start);
    dsp::ProcessCtx sub = ctx;
    sub.frames = len;
    // The input is copied aside because each chain starts from the same dry signal and the output
    // is written back over io. Cleaning it here keeps a NaN or infinity out of the devices' state.
    for (std::size_t i = 0; i < len; ++i) {
      in_l_[i] = rack_clean(io.left[start + i]);
      in_r_[i] = rack_clean(io.right[start + i]);
    }
    std::fill_n(sum_l_.data(), len, 0.0f);
    std::fill_n(sum_r_.data(), len, 0.0f);
    // While steering is set, the chains are aligned by a gliding delay; otherwise they use the
    // fixed latency read above.
    if (rc.steering) {
      steer(sub, len, any_solo);
    } else {
      for (std::size_t c = 0; c < rc.chains.size(); ++c) {
        ChainRt& ch = rc.chains[c];
        std::copy_n(in_l_.data(), len, ch.work_l.data());
        std::copy_n(in_r_.data(), len, ch.work_r.data());
        rc.run_chain(c, sub, len, lat, any_solo);
        rc.mix_chain(ch, sum_l_.data(), sum_r_.data(), len);
      }
    }
    for (std::size_t i = 0; i < len; ++i) {
      io.left[start + i] = rack_clean(sum_l_[i]);
      io.right[start + i] = rack_clean(sum_r_[i]);
    }
  }
}

// Runs one block during a latency change. All devices run first, because the common end point
// depends on the latency every chain has afterwards; only then are the chains aligned and mixed.
void RackEffect::steer(const dsp::ProcessCtx& sub, std::size_t len, bool any_solo) {
  RackCore& rc = *core_;
  // Every chain is brought to where the rack is heard: the glide from the
  // old latency, or a chain heard later still (a device leaving it holds
  // its latency until faded out).
  const auto aim = static_cast<double>(rc.latency());
  double from = rc.steer_at;
  for (std::size_t c = 0; c < rc.chains.size(); ++c) {
    // Taken before run_devices, so that it describes the start of the block; heard_to holds the
    // same measure at its end.
    rc.heard_from[c] = rc.heard_latency(rc.chains[c]);
    from = std::max(from, rc.heard_from[c]);
  }
  for (std::size_t c = 0; c < rc.chains.size(); ++c) {
    ChainRt& ch = rc.chains[c];
    std::copy_n(in_l_.data(), len, ch.work_l.data());
    std::copy_n(in_r_.data(), len, ch.work_r.data());
    rc.run_devices(c, sub, len);
    rc.heard_to[c] = rc.heard_latency(ch);
  }
  // Moves steer_at towards aim by at most step, without overshooting. From 100 to an aim of 40
  // with a step of 25 it goes 75, 50, 40, landing exactly on aim, which the equality test at the
  // end relies on.
  const double step = rc.steer_rate * static_cast<double>(len);
  rc.steer_at = rc.steer_at < aim ? std::min(rc.steer_at + step, aim) : std::max(rc.steer_at - step, aim);
  double to = rc.steer_at;
  bool moving = false;
  for (std::size_t c = 0; c < rc.chains.size(); ++c) {
    const ChainRt& ch = rc.chains[c];
    to = std::max(to, rc.heard_to[c]);
    moving = moving || ch.leaving_count > 0;
    for (const DevRt& d : ch.devices) moving = moving || d.hold;
  }
  for (std::size_t c = 0; c < rc.chains.size(); ++c) {
    // from and to are maxima over all chains, so neither delay can be negative: a chain is only
    // ever held back, never asked to play early.
    rc.align_gliding(c, len, from - rc.heard_from[c], to - rc.heard_to[c], any_solo);
    rc.mix_chain(rc.chains[c], sum_l_.data(), sum_r_.data(), len);
  }
  // Steering ends only when no device is leaving or on hold and both the glide and the slowest
  // chain have arrived at aim; ending sooner would make the delay jump.
  if (!moving && rc.steer_at == aim && to == aim) rc.steering = false;
}

namespace {

// Where the playhead lands, for one device of a rack's chain: what the song
// holds of its parameters is what it holds of the rack's targets on them.
class ChainLanding final : public dsp::Landing {
 public:
  // Keeps references to the rack's landing and core, so it must not outlive the relocate() call it
  // is built for.
  ChainLanding(const dsp::Landing& rack, const RackCore& core, std::size_t chain, std::size_t device)
      : dsp::Landing(rack.beat), rack_(rack), core_(core), chain_(chain), device_(device) {
    seconds = rack.seconds;
    // A chain at rest hands its devices the frames it rested so far first.
    ahead = rack.ahead + static_cast<double>(core.chains[chain].slept);
  }

  // Finds the rack target that drives this device parameter and asks the rack's landing about it,
  // under the target's own index offset by kRackTargetBase. A parameter no target points at gives
  // 0.
  double held_since(std::size_t index) const override {
    for (std::size_t t = 0; t < core_.targets.size(); ++t) {
      const Target& tg = core_.targets[t];
      if (tg.kind == DevParam && tg.chain == chain_ && tg.index == device_ && tg.param_index == index)
        return rack_.held_since(program::kRackTargetBase + t);
    }
    return 0.0;
  }

 private:
  const dsp::Landing& rack_;
  const RackCore& core_;
  std::size_t chain_;
  std::size_t device_;
};

}  // namespace

void RackEffect::relocate(const dsp::Landing& at) {
  RackCore& rc = *core_;
  for (std::size_t c = 0; c < rc.chains.size(); ++c)
    for (std::size_t d = 0; d < rc.chains[c].devices.size(); ++d)
      rc.chains[c].devices[d].effect->relocate(ChainLanding(at, rc, c, d));
}

// One device that does not settle is enough for false; a rack without devices settles.
bool RackEffect::settles() const {
  for (const ChainRt& ch : core_->chains)
    for (const DevRt& d : ch.devices)
      if (!d.effect->settles()) return false;
  return true;
}

void RackEffect::settle() {
  core_->land();
  for (ChainRt& ch : core_->chains) {
    core_->rest_chain(ch);
    for (DevRt& d : ch.devices) d.effect->settle();
  }
}

void RackEffect::rest(std::size_t frames) {
  for (ChainRt& ch : core_->chains)
    for (DevRt& d : ch.devices) d.effect->rest(frames);
}

double RackEffect::reads_back_beats() const {
  double beats = 0.0;
  for (const ChainRt& ch : core_->chains)
    for (const DevRt& d : ch.devices) beats = std::max(beats, d.effect->reads_back_beats());
  return beats;
}

}  // namespace engine::rack
