#pragma once
// Parameter references: the '/'-separated paths by which automation lanes
// name the parameter they drive, e.g. "transport/bpm",
// "channel/c1/gen/cutoff" or "insert/i1/slot/s1/rack/ch1/dev/d1/gain".
// Parsing is pure; resolving a reference against the project is the graph
// compiler's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace engine::params {

enum class TransportWhich { Bpm, Swing, MasterVolume };
enum class ChannelWhich { Volume, Pan, Pitch };
enum class InsertWhich { Volume, Pan, StereoSep };

// transport/WHICH
struct TransportParam {
  TransportWhich which;
  bool operator==(const TransportParam&) const = default;
};
// channel/ID/WHICH
struct ChannelParam {
  std::string channel_id;
  ChannelWhich which;
  bool operator==(const ChannelParam&) const = default;
};
// channel/ID/gen/PARAM: a parameter of the channel's generator device
struct GeneratorParam {
  std::string channel_id;
  std::string param;
  bool operator==(const GeneratorParam&) const = default;
};
// insert/ID/WHICH
struct InsertParam {
  std::string insert_id;
  InsertWhich which;
  bool operator==(const InsertParam&) const = default;
};
// insert/ID/slot/SLOT/PARAM
struct SlotParam {
  std::string insert_id;
  std::string slot_id;
  std::string param;
  bool operator==(const SlotParam&) const = default;
};
// insert/ID/route/DEST: the amount of the insert's send to DEST
struct InsertRoute {
  std::string insert_id;
  std::string dest_id;
  bool operator==(const InsertRoute&) const = default;
};

// Where a rack lives.
struct ChannelRack {
  std::string channel_id;
  bool operator==(const ChannelRack&) const = default;
};
struct SlotRack {
  std::string insert_id;
  std::string slot_id;
  bool operator==(const SlotRack&) const = default;
};
using RackHost = std::variant<ChannelRack, SlotRack>;

// What inside a rack chain is driven.
struct ChainParam {
  std::string name;  // "volume" or "pan"
  bool operator==(const ChainParam&) const = default;
};
struct InstrumentParam {
  std::string param;
  bool operator==(const InstrumentParam&) const = default;
};
struct DeviceParam {
  std::string device;
  std::string param;
  bool operator==(const DeviceParam&) const = default;
};
using RackParam = std::variant<ChainParam, InstrumentParam, DeviceParam>;

// channel/ID/rack/CHAIN/TAIL or insert/ID/slot/SLOT/rack/CHAIN/TAIL, where
// TAIL is volume, pan, inst/PARAM or dev/DEVICE/PARAM.
struct RackTarget {
  RackHost host;
  std::string chain;
  RackParam what;
  bool operator==(const RackTarget&) const = default;
};

using ParamRef = std::variant<TransportParam, ChannelParam, GeneratorParam, InsertParam,
                              SlotParam, InsertRoute, RackTarget>;

// The reference a text names, or nothing when it is not a valid reference.
// Segments are matched byte for byte; nothing is trimmed or case-folded.
std::optional<ParamRef> parse_param_ref(std::string_view text);

// The chain key and what it drives, from the segments after the "rack"
// segment at index rack_index; nothing when any segment of the whole
// reference is empty or the tail has no valid shape.
std::optional<std::pair<std::string, RackParam>> parse_rack_tail(const std::string_view* segments,
                                                                 std::size_t count,
                                                                 std::size_t rack_index);

}  // namespace engine::params
