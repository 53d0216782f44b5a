#pragma once
// The project records beyond the core entity store: warp and slice markers,
// the clip launcher's scenes, launch clips and session settings, and rack
// definitions with their chains and macros. Racks hold generators and effect
// slots (engine/model/model.h), which hold racks again, to any depth the reader
// allows (kMaxRackDepth).
//
// Include engine/model/model.h rather than this header to use chain instruments
// and devices: they are complete types only there.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace engine::model {
struct Generator;
struct FxSlot;
}  // namespace engine::model

namespace engine::model_ext {

// An owned value behind its own allocation that copies deeply: racks inside
// generators and slots, and generators inside rack chains. Empty means none.
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Maps keyed by id text, iterated in ascending byte order of the ids; they
// can be searched with a string_view.
template <class T>
using IdMap = std::map<std::string, T, std::less<>>;

// Racks deeper than this are refused when read (the entity holding them is
// skipped with its kind's warning), so a damaged or hostile file cannot
// exhaust the stack of the readers, copies and the compiler's planner.
inline constexpr int kMaxRackDepth = 64;

// One warp marker: a position in the source audio pinned to a beat.
struct WarpMarker {
  std::string id;
  double sec = 0;   // position in the source audio, seconds
  double beat = 0;  // position in beats
  bool operator==(const WarpMarker&) const = default;
};

// Warp settings of audio a device plays; interpreted by the warp resolver.
struct WarpMap {
  std::string mode = "complex";
  std::vector<WarpMarker> markers;  // kept in the given order, not checked
  std::optional<std::string> beats_slice;
  std::optional<double> beats_fade_ms;
  std::optional<double> grain_ms;
  std::optional<double> flux;
  bool operator==(const WarpMap&) const = default;
};

// One slice of a slicing device's sample.
struct SliceMarker {
  std::string id;
  double sec = 0;  // slice start in the source audio, seconds
  std::optional<double> pitch;
  std::optional<bool> reverse;
  std::optional<double> gain;
  bool operator==(const SliceMarker&) const = default;
};

// Key and velocity range of a rack chain. Velocities are on the 0..1 scale.
struct RackZone {
  double key_lo = 0;
  double key_hi = 127;
  double vel_lo = 0;
  double vel_hi = 1;
  bool operator==(const RackZone&) const = default;
};

// The parameter a macro drives. "chainId" comes first in the array form.
struct MacroTarget {
  std::string chain_id;
  std::string kind;  // "chain", "device" or "instrument" to the rack planner
  std::optional<std::string> device_id;
  std::string param;
  bool operator==(const MacroTarget&) const = default;
};

// One mapping of a macro knob onto the range min..max, kept as given.
struct MacroMap {
  std::string id;
  MacroTarget target;
  double min = 0;
  double max = 1;
  bool operator==(const MacroMap&) const = default;
};

struct RackMacro {
  std::string name;
  IdMap<MacroMap> maps;
  bool operator==(const RackMacro&) const = default;
};

// One parallel chain of a rack: an optional instrument and a series of
// effect slots.
struct RackChain {
  std::string id;  // kept as read; not reconciled with the chain's key
  double volume = 1.0;
  double pan = 0.0;
  bool mute = false;
  bool solo = false;
  std::optional<RackZone> zone;
  Box<model::Generator> instrument;
  IdMap<model::FxSlot> devices;
  std::vector<std::string> device_order;
  std::optional<double> choke;

  // Out of line: chain instruments and devices are complete in engine/model/model.h.
  RackChain();
  RackChain(const RackChain&);
  RackChain(RackChain&&) noexcept;
  RackChain& operator=(const RackChain&);
  RackChain& operator=(RackChain&&) noexcept;
  ~RackChain();
  bool operator==(const RackChain&) const;
};

// A rack held by a generator or an effect slot.
struct RackDef {
  std::string kind = "instrument";
  IdMap<RackChain> chains;
  std::vector<std::string> chain_order;
  std::vector<RackMacro> macros;

  // The chains in processing order: those "chainOrder" names, in its order
  // (a key given twice yields its chain twice; unknown keys are skipped),
  // then every chain it does not name, in key order. Points into this rack.
  std::vector<const RackChain*> ordered_chains() const;

  bool operator==(const RackDef&) const = default;
};

// One row of the clip launcher.
struct Scene {
  std::string id;
  std::string name;
  std::optional<double> tempo;  // BPM; none means the scene keeps the tempo
  bool operator==(const Scene&) const = default;
};

// What happens when a launch clip has played.
struct FollowRule {
  std::string action = "none";
  double chance = 1.0;
  std::string other_action = "none";
  double after_bars = 1.0;
  bool operator==(const FollowRule&) const = default;
};

// One cell of the clip launcher.
struct LaunchClip {
  std::string id;
  std::string track_id;
  std::string scene_id;
  std::string kind = "pattern";
  std::optional<std::string> pattern_id;
  std::optional<std::string> channel_id;
  double length = 3840;  // ticks; at least 1 once stored
  double offset = 0;     // ticks
  bool loop = true;
  std::string launch_mode = "trigger";
  std::optional<std::string> quantize;
  std::optional<FollowRule> follow;
  std::optional<double> gain;
  bool operator==(const LaunchClip&) const = default;
};

// Launcher settings of the whole project.
struct SessionCfg {
  std::string quantize = "1bar";
  std::vector<std::string> scene_order;  // also decides which scenes exist
  std::optional<std::vector<std::string>> clip_ids;  // when given, the clips to keep
  bool operator==(const SessionCfg&) const = default;
};

}  // namespace engine::model_ext
