#pragma once
// Small helpers shared by the core's pieces. Audio thread: nothing here may
// allocate, take a lock or do I/O.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dsp/device.h"
#include "engine/core/core.h"
#include "engine/core/program.h"

namespace engine::core::detail {

using program::kNone;
// Marks a launcher lane among the owners of pending note-offs.
inline constexpr std::uint32_t kLaneBit = 0x80000000u;
inline constexpr float kSilence = 1e-7f;
inline constexpr double kSwingUnit = 240.0;  // a sixteenth
inline constexpr double kLookBack = 120.0;   // the most swing can delay a note

inline double round_half_away(double x) { return std::round(x); }

inline bool finite(float x) { return std::isfinite(x); }

// The metre of a program: (beat ticks, beats per bar), 4/4 when unusable.
inline std::pair<double, double> metre(const program::Program& p) {
  const double num = round_half_away(p.time_sig_num);
  const double den = round_half_away(p.time_sig_den);
  const double beats = std::isfinite(num) && num >= 1.0 ? num : 4.0;
  const double beat = std::isfinite(den) && den >= 1.0 ? 3840.0 / den : 960.0;
  return {beat, beats};
}

inline double clamped_bpm(double bpm) {
  if (!std::isfinite(bpm)) return 140.0;
  return std::clamp(bpm, 10.0, 999.0);
}

// First element of a start- or tick-sorted list whose key is at least `t`.
template <class T, class Key>
inline std::size_t lower_index(std::span<const T> v, double t, Key key) {
  auto it = std::partition_point(v.begin(), v.end(), [&](const T& e) { return key(e) < t; });
  return static_cast<std::size_t>(it - v.begin());
}
template <class T, class Key>
inline std::size_t lower_index(const std::vector<T>& v, double t, Key key) {
  return lower_index(std::span<const T>(v), t, key);
}

inline dsp::NoteMeta command_meta() {
  dsp::NoteMeta m;
  m.start_sec = 0.0;
  m.pan = 0.0f;
  m.fine = 0.0f;
  m.mod_x = 0.5f;
  m.mod_y = 0.5f;
  m.release = 0.5f;
  m.slide = false;
  return m;
}

// Whether a note's owner is a lane of the launcher; all ones is no owner.
inline bool launched(std::uint32_t owner) { return owner != 0xFFFFFFFFu && (owner & kLaneBit) != 0; }

// The note-on of a pattern note at `frame`.
inline Ev note_event(const program::NoteProg& note, const program::ChannelProg& ch, std::uint32_t frame) {
  Ev ev;
  ev.kind = 1;
  ev.key = note.key;
  ev.channel = note.channel;
  ev.pitch = static_cast<float>(note.key) + note.fine / 100.0f + ch.transpose + ch.pitch;
  ev.velocity = note.velocity;
  ev.meta.start_sec = 0.0;
  ev.meta.pan = note.pan;
  ev.meta.fine = note.fine;
  ev.meta.mod_x = note.mod_x;
  ev.meta.mod_y = note.mod_y;
  ev.meta.release = note.release;
  ev.meta.slide = note.slide;
  ev.offset = frame;
  ev.order = 2;
  return ev;
}

inline dsp::StereoIo io_of(Buf& l, Buf& r, std::size_t n) { return {std::span<float>(l.data(), n), std::span<float>(r.data(), n)}; }

inline bool all_quiet(const Buf& l, const Buf& r, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::fabs(l[i]) < kSilence) || !(std::fabs(r[i]) < kSilence)) return false;
  return true;
}

}  // namespace engine::core::detail
