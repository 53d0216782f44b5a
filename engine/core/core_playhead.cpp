// Runs on the audio thread: nothing here may allocate, take a lock or do I/O.
// One state at the playhead: after a discontinuity the core works out from
// the program what sounds at the playhead and moves the output there.

#include "engine/core/core.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/core/core_detail.h"
#include "engine/core/tempo_map.h"

namespace engine::core {

using namespace detail;

namespace {

// Whether the arrangement clip holds tick `t` and plays the audio `off`'s
// note plays.
bool same_audio(const program::AudioClipProg& c, const PendingOff& off, double t) {
  return c.start <= t && t < c.end && c.channel == off.channel && c.key == off.key && c.sample == off.sample &&
         c.start - c.offset == off.from;
}

// What the song holds where the playhead lands, for the effect in one slot.
class SongLanding final : public dsp::Landing {
 public:
  SongLanding(const program::Program& prog, std::uint32_t slot, double tick, double ticks_per_frame, double ahead)
      : dsp::Landing(tick / 960.0), prog_(prog), slot_(slot), tick_(tick), tpf_(ticks_per_frame) {
    seconds = seconds_at(prog, tick);
    this->ahead = ahead;
  }

  double held_since(std::size_t index) const override {
    for (const program::AutoTarget& t : prog_.targets) {
      // A rack's own targets lie past its devices' parameters.
      const bool rack = t.kind == program::AutoKind::RackEffect;
      if ((t.kind != program::AutoKind::EffectParam && !rack) || t.slot != slot_ ||
          (rack ? program::kRackTargetBase + t.index : t.index) != index)
        continue;
      // Where the audio lags, the value is read that much earlier on its curve.
      const double lag = static_cast<double>(t.lag) * tpf_;
      const auto after = std::upper_bound(t.changes.begin(), t.changes.end(), tick_ - lag);
      return after == t.changes.begin() ? 0.0 : (*std::prev(after) + lag) / 960.0;
    }
    return 0.0;
  }

 private:
  const program::Program& prog_;
  std::uint32_t slot_;
  double tick_;
  double tpf_;
};

}  // namespace

bool Core::cut_before(const program::NoteProg& cut, double from, double t) const {
  const program::Program& prog = *program_;
  dsp::Instrument* own = instrument(cut.channel);
  const bool by_others = std::any_of(prog.channels.begin(), prog.channels.end(), [&](const program::ChannelProg& c) {
    return std::find(c.chokes.begin(), c.chokes.end(), cut.channel) != c.chokes.end();
  });
  const bool ends_let_go = own && own->ends_let_go();
  if (!by_others && !(own && own->cuts_itself()) && !ends_let_go) return false;
  // The channel's notes from the cut one on are held up to here.
  double held_to = from + std::max(cut.length, 1.0);
  const auto pclips = played_clips();
  for (std::size_t ci = lower_index(pclips, from - played_reach(), [](const auto& c) { return c.start; });
       ci < pclips.size() && pclips[ci].start < t; ++ci) {
    const program::PatternClipProg& clip = pclips[ci];
    if (!(from < clip.end)) continue;
    if (clip.lane >= 0 && clip.lane < 1024 && lane_overrides(clip.lane)) continue;
    const program::PatternProg* pat = prog.pattern(clip.pattern);
    if (!pat || !(pat->length >= 1.0)) continue;
    const double len = pat->length;
    const double k0 = clip.offset;
    const double lo = std::max(from, clip.start) - clip.start + clip.offset;
    const double m = std::min(t, clip.end) - clip.start + clip.offset;
    const auto j0 = static_cast<long long>(std::max(std::floor((lo - kLookBack) / len), 0.0));
    const auto j1 = static_cast<long long>(std::floor(m / len));
    for (long long j = j0; j <= j1; ++j) {
      const double o = len * static_cast<double>(j);
      for (const program::NoteProg& note : pat->notes) {
        if (!(note.tick < len)) break;
        const double q = o + note.tick + note_swing(note);
        if (!(k0 <= q && q < m)) continue;
        const double u = clip.start + q - k0;
        if (!(from < u)) continue;
        const program::ChannelProg* ch = prog.channel(note.channel);
        if (!ch || ch->silenced) continue;
        if (note.channel == cut.channel) {
          if (own && own->cuts(cut.key, cut.velocity, note.key, note.velocity)) return true;
          // A note that begins with none held starts the line afresh.
          if (ends_let_go && !note.slide && u >= held_to) return true;
          held_to = std::max(held_to, std::min(u + std::max(note.length, 1.0), clip.end));
        } else if (std::find(ch->chokes.begin(), ch->chokes.end(), cut.channel) != ch->chokes.end()) {
          return true;
        }
      }
    }
  }
  return false;
}

void Core::pass_notes(double t) {
  const program::Program& prog = *program_;
  for (const program::ChannelProg& ch : prog.channels) {
    dsp::Instrument* inst = ch.slot < kInstrumentSlots ? instrument(ch.slot) : nullptr;
    if (!inst || !inst->follows_notes()) continue;
    inst->rewind_notes();
    if (ch.silenced) continue;
    // How far back a note let go may still ring, in ticks at the fastest tempo.
    const double back = std::min(ring_of(ch.slot, std::nullopt) * clamped_bpm(1e9) * 16.0, 1e12);
    for (const program::PatternClipProg& clip : played_clips()) {
      if (!(clip.start < t)) break;
      if (clip.lane >= 0 && clip.lane < 1024 && lane_overrides(clip.lane)) continue;
      const program::PatternProg* pat = prog.pattern(clip.pattern);
      if (!pat || !(pat->length >= 1.0)) continue;
      const double len = pat->length;
      const double k0 = clip.offset, m = std::min(t, clip.end) - clip.start + clip.offset;
      const auto j0 = static_cast<long long>(std::max(std::floor((k0 - kLookBack) / len), 0.0));
      const auto j1 = static_cast<long long>(std::floor(m / len));
      for (long long j = j0; j <= j1; ++j) {
        const double o = len * static_cast<double>(j);
        for (const program::NoteProg& note : pat->notes) {
          if (!(note.tick < len)) break;
          if (note.channel != ch.slot) continue;
          const double q = o + note.tick + note_swing(note);
          if (!(k0 <= q && q < m)) continue;
          const double u = clip.start + q - k0;
          const double off_tick = std::min(u + std::max(note.length, 1.0), clip.end);
          // What still sounds at the landing starts there, and takes its
          // turn then.
          const bool sounds = off_tick > t || (off_tick + back > t && played_seconds(off_tick, t) <
                                                                           ring_of(ch.slot, note.key));
          if (sounds && !cut_before(note, u, t)) continue;
          inst->pass_note(note.key, note.velocity);
        }
      }
    }
  }
}

std::span<const program::PatternClipProg> Core::played_clips() const {
  if (song_mode()) return program_->pattern_clips;
  return {&pattern_pass_, pattern_pass_.pattern == kNone ? 0u : 1u};
}

double Core::played_reach() const { return song_mode() ? program_->pattern_clip_reach : pattern_pass_.end; }

double Core::played_seconds(double from, double to) const {
  if (song_mode()) return seconds_between(from, to);
  return from < to ? (to - from) * 60.0 / (960.0 * clamped_bpm(program_->bpm)) : 0.0;
}

void Core::reconcile(std::uint32_t frame, bool jumped) {
  const bool song = song_mode();
  const bool wrap = std::exchange(at_wrap, false);
  if (!song) {
    // In pattern mode the pattern is one clip over a pass of it; its wrap is
    // its own repeat, which plays on as it always has.
    const program::PatternProg* pat = program_->pattern(pattern);
    pattern_pass_ = {};
    if (wrap || !pat || !(pat->length >= kShortestLoop)) {
      if (!offline) launcher_restart(frame);
      return;
    }
    pattern_pass_ = {0.0, pat->length, 0.0, pattern, -1};
  }
  const program::Program& prog = *program_;
  const double t = generated_to;

  // An effect that plays on from the song's past takes it up where the
  // playhead landed.
  if (jumped && song)
    for (const program::InsertProg& ins : prog.inserts) {
      // An insert asleep hands its effects the frames it slept through
      // before their next block, landing or not.
      const InsertState* st = ins.slot < insert_state_.size() ? &insert_state_[ins.slot] : nullptr;
      const double slept = st && st->asleep ? static_cast<double>(st->slept_frames) : 0.0;
      for (const program::FxProg& fx : ins.fx)
        if (dsp::Effect* e = effect(fx.slot)) {
          // Its audio meets the landing that much later than the transport.
          const double lag = fx.slot < kEffectSlots ? static_cast<double>(fx_lag_[fx.slot]) : 0.0;
          e->relocate(SongLanding(prog, fx.slot, t, ticks_per_frame(), static_cast<double>(frame) + lag + slept));
        }
    }

  // What sounds and the song no longer plays here stops with a short
  // release; a launched clip's voice or note, where it no longer plays what
  // its lane plays.
  const auto& clips = prog.audio_clips;
  const std::size_t first_clip = lower_index(clips, t - prog.audio_clip_reach, [](const auto& c) { return c.start; });
  for (std::size_t i = 0; i < pending_offs_.size();) {
    PendingOff& off = pending_offs_[i];
    if (!song && !off.arranged) {
      ++i;
      continue;
    }
    // A clip's end where another starts, when it falls here, is the starts'
    // to settle; before it, the clip is kept only where the song still plays it.
    bool kept = (launched(off.owner) ? launch_voice_kept(off, t) : !off.clip && !off.arranged) ||
                (off.joined && !(off.tick > t));
    if (off.clip) {
      for (std::size_t k = first_clip; k < clips.size() && clips[k].start <= t && !kept; ++k)
        kept = same_audio(clips[k], off, t) && arrangement_plays(clips[k].lane, off.channel);
    } else if (off.arranged) {
      const program::ChannelProg* ch = prog.channel(off.channel);
      kept = ch && !ch->silenced && arranged_note_kept(off);
    }
    if (kept) {
      ++i;
      continue;
    }
    stop_voice(off, frame, false);
    if (std::uint32_t* c = lane_offs(off.owner)) --*c;
    off = pending_offs_.back();
    pending_offs_.pop_back();
  }

  // A note let go rings on where the song still plays it so; one that the
  // song now holds again starts below as held.
  for (std::size_t i = 0; i < ringing_.size();) {
    PendingOff r = ringing_[i];
    const bool ended = r.rings_to <= frames_rendered;
    const program::ChannelProg* ch = prog.channel(r.channel);
    if (!ended && ch && !ch->silenced && arranged_note_kept(r) && !(r.tick > t)) {
      ++i;
      continue;
    }
    if (!ended) stop_voice(ringing_[i], frame, false);
    ringing_[i] = ringing_.back();
    ringing_.pop_back();
  }

  // A clip whose note no longer plays leaves the channel's clips at the
  // next start, so that they hold only clips of this program.
  for (const program::ChannelProg& ch : prog.channels) {
    if (ch.slot >= kInstrumentSlots || !song) continue;
    ChanState& cs = chan_state_[ch.slot];
    for (std::uint32_t k = 0; k < cs.overlaps; ++k) {
      ClipSound& o = cs.overlap[k];
      o.gone = std::none_of(pending_offs_.begin(), pending_offs_.end(),
                            [&](const PendingOff& p) { return p.channel == ch.slot && p.tag == o.tag; });
    }
  }

  // What the song plays here starts at its own place; what already sounds
  // goes on (the clip takes its note over). What starts right here is the
  // next sub-block's to start. A note let go before here that still rings
  // starts in its release; after an edit only where every such note has
  // its record, so that none sounds twice.
  for (std::size_t k = first_clip; song && k < clips.size() && clips[k].start < t; ++k)
    if (t < clips[k].end) trigger_audio_clip(clips[k], frame, t);

  if (jumped) pass_notes(t);
  const bool let_go = jumped || !ringing_lost_;
  // How far back a note let go may still ring on each channel, in ticks: by
  // the song's clock, a tick over; unbuilt, at the fastest tempo.
  const double fastest = clamped_bpm(1e9) * 16.0;
  const bool mapped = song && prog.clock.built;
  const double now_sec = mapped ? seconds_at(prog, t) : 0.0;
  double ring_back = 0.0;
  for (const program::ChannelProg& ch : prog.channels) {
    if (ch.slot >= kInstrumentSlots) continue;
    const double ring = let_go ? ring_of(ch.slot, std::nullopt) : 0.0;
    double back = std::min(ring * fastest, 1e12);
    if (mapped && ring > 0.0 && ring < 1e6) back = std::min(back, t - tick_at(prog, now_sec - ring) + 1.0);
    ring_back_[ch.slot] = back > 0.0 ? back : 0.0;
    ring_back = std::max(ring_back, ring_back_[ch.slot]);
  }
  // The notes a pattern clip at [s0, e0), `k0` ticks into its pattern,
  // holds or still rings at t; a launched clip's notes as the same clip
  // arranged there, held ones only.
  auto place_notes = [&](const program::PatternProg& pat, double s0, double e0, double k0, std::uint32_t owner,
                         bool arranged) {
    const double len = pat.length;
    // Pattern time at the clip's start, and at t or the clip's end; before
    // `q0` no note can still sound at t.
    const double m = std::min(t, e0) - s0 + k0;
    const double q0 = std::max(k0, t - ring_back - pat.longest_note - s0 + k0);
    const auto j0 = static_cast<long long>(std::max(std::floor((q0 - kLookBack) / len), 0.0));
    const auto j1 = static_cast<long long>(std::floor(m / len));
    for (long long j = j0; j <= j1; ++j) {
      const double o = len * static_cast<double>(j);
      const auto& notes = pat.notes;
      for (std::size_t n = lower_index(notes, q0 - o - kLookBack, [](const auto& e) { return e.tick; });
           n < notes.size(); ++n) {
        const program::NoteProg& note = notes[n];
        if (!(note.tick < len) || !(o + note.tick < m)) break;
        ++notes_looked_at;
        const double q = o + note.tick + note_swing(note);
        if (!(k0 <= q && q < m)) continue;
        const double u = s0 + q - k0;
        const double off_tick = std::min(u + std::max(note.length, 1.0), e0);
        const bool held = off_tick > t;
        if (!held && (!arranged || !(note.channel < kInstrumentSlots && off_tick + ring_back_[note.channel] > t)))
          continue;
        const program::ChannelProg* ch = prog.channel(note.channel);
        if (!ch || ch->silenced) continue;
        const double since = held ? 0.0 : played_seconds(off_tick, t);
        if (!held && !(since < ring_of(note.channel, note.key))) continue;
        const double from = s0 + o + note.tick - k0;
        // A note a later one has cut or choked stays silent.
        if (cut_before(note, u, t)) continue;
        // A launched note carried across a jump may stand a rounding away.
        const double slack = arranged ? 0.0 : 1e-6;
        auto same = [&](const PendingOff& p) {
          return p.arranged == arranged && !p.clip && p.channel == note.channel && p.key == note.key &&
                 std::fabs(p.from - from) <= slack && p.owner == owner;
        };
        if (std::any_of(pending_offs_.begin(), pending_offs_.end(), same) ||
            std::any_of(ringing_.begin(), ringing_.end(), same))
          continue;
        Ev ev = note_event(note, *ch, frame);
        // It plays at the pitch its channel had where it began.
        if (arranged) ev.pitch += channel_pitch_at(*ch, u) - ch->pitch;
        ev.meta.start_sec = played_seconds(u, t);
        ev.began = u;
        ev.meta.start_beats = (t - u) / 960.0;
        if (!held) ev.meta.released_sec = played_seconds(u, off_tick);
        PendingOff off;
        off.tick = off_tick;
        off.channel = note.channel;
        off.owner = owner;
        off.key = note.key;
        off.from = from;
        off.start = u;
        off.arranged = arranged;
        ev.meta.gain_tag = off.tag = new_tag(note.channel);
        if (held) {
          push_note_on(ev, off);
        } else if (push_event(ev)) {
          keep_ringing(off, frame, since);
        }
      }
    }
  };
  const auto pclips = played_clips();
  for (std::size_t ci = lower_index(pclips, t - played_reach() - ring_back, [](const auto& c) { return c.start; });
       ci < pclips.size() && pclips[ci].start < t; ++ci) {
    const program::PatternClipProg& clip = pclips[ci];
    if (!(t < clip.end + ring_back)) continue;
    if (clip.lane >= 0 && clip.lane < 1024 && lane_overrides(clip.lane)) continue;
    const program::PatternProg* pat = prog.pattern(clip.pattern);
    if (!pat || !(pat->length >= 1.0)) continue;
    place_notes(*pat, clip.start, clip.end, clip.offset, static_cast<std::uint32_t>(clip.lane), true);
  }
  if (offline) return;
  for (const launcher::LaneProg& lane : prog.launcher.lanes) {
    if (!song) break;
    if (lane.muted) continue;
    const auto pass = launch_pass(lane.track_slot, t);
    const launcher::LaunchClipProg* c = pass ? launch_clip(launch.lanes[lane.track_slot].playing) : nullptr;
    const program::PatternProg* pat = c ? prog.pattern(c->pattern_slot) : nullptr;
    if (!pat || !(pat->length >= 1.0) || !(pass->first < t)) continue;
    place_notes(*pat, pass->first, pass->second, c->offset, lane.track_slot | kLaneBit, false);
  }
  launcher_restart(frame);
}

}  // namespace engine::core
