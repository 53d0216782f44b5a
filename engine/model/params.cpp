/*
 * Turns a slash-separated path into a typed parameter reference, or nothing when its shape is
 * unknown. parse_param_ref splits the text into views on a fixed array, then chooses by first
 * segment, segment count and keyword. Racks hang under both channels and insert slots, so both
 * branches hand the whole segment array to parse_rack_tail with the index of their "rack" segment.
 * The views point into the caller's text; results hold their own strings.
 */
#include "engine/model/params.h"

#include <vector>

namespace engine::params {

std::optional<std::pair<std::string, RackParam>> parse_rack_tail(const std::string_view* segments,
                                                                 std::size_t count,
                                                                 std::size_t rack_index) {
  // The scan starts at segment 0, not at the rack, so an empty host id also refuses the reference.
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].empty()) return std::nullopt;
  }
  if (rack_index + 1 >= count) return std::nullopt;
  std::string chain(segments[rack_index + 1]);
  const std::string_view* tail = segments + rack_index + 2;
  // With "insert/i1/slot/s1/rack/ch1/dev/d1/gain", count is 9 and rack_index 4: the chain is
  // segment 5, the tail starts at 6 and n is 3. The check above keeps this subtraction from
  // wrapping; a reference ending at the chain gives 0 and matches no shape.
  std::size_t n = count - rack_index - 2;
  if (n == 2 && tail[0] == "inst") {
    return std::pair<std::string, RackParam>{std::move(chain), InstrumentParam{std::string(tail[1])}};
  }
  if (n == 1 && (tail[0] == "volume" || tail[0] == "pan")) {
    return std::pair<std::string, RackParam>{std::move(chain), ChainParam{std::string(tail[0])}};
  }
  if (n == 3 && tail[0] == "dev") {
    return std::pair<std::string, RackParam>{
        std::move(chain), DeviceParam{std::string(tail[1]), std::string(tail[2])}};
  }
  return std::nullopt;
}

namespace {

std::optional<TransportWhich> transport_which(std::string_view s) {
  if (s == "bpm") return TransportWhich::Bpm;
  if (s == "swing") return TransportWhich::Swing;
  if (s == "masterVolume") return TransportWhich::MasterVolume;
  return std::nullopt;
}

std::optional<ChannelWhich> channel_which(std::string_view s) {
  if (s == "volume") return ChannelWhich::Volume;
  if (s == "pan") return ChannelWhich::Pan;
  if (s == "pitch") return ChannelWhich::Pitch;
  return std::nullopt;
}

std::optional<InsertWhich> insert_which(std::string_view s) {
  if (s == "volume") return InsertWhich::Volume;
  if (s == "pan") return InsertWhich::Pan;
  if (s == "stereoSep") return InsertWhich::StereoSep;
  return std::nullopt;
}

}  // namespace

std::optional<ParamRef> parse_param_ref(std::string_view text) {
  // No valid reference has more than nine segments; longer texts are
  // refused before they are split.
  constexpr std::size_t kMaxSegments = 9;
  std::string_view seg[kMaxSegments];
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    // Tested before the store, so a tenth segment returns instead of writing past seg. Adjacent or
    // trailing slashes produce empty segments that count towards n.
    if (n == kMaxSegments) return std::nullopt;
    seg[n++] = text.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                  : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  auto s = [&](std::size_t i) { return std::string(seg[i]); };
  const std::string_view head = seg[0];

  if (head == "transport") {
    if (n != 2) return std::nullopt;
    if (auto w = transport_which(seg[1])) return TransportParam{*w};
    return std::nullopt;
  }
  if (head == "channel") {
    if (n == 3) {
      if (auto w = channel_which(seg[2])) return ChannelParam{s(1), *w};
      return std::nullopt;
    }
    if (n == 4) {
      if (seg[2] == "gen") return GeneratorParam{s(1), s(3)};
      return std::nullopt;
    }
    // After "rack" come a chain and one to three tail segments, hence 5 to 7 here.
    if (n >= 5 && n <= 7 && seg[2] == "rack") {
      if (auto tail = parse_rack_tail(seg, n, 2)) {
        return RackTarget{ChannelRack{s(1)}, std::move(tail->first), std::move(tail->second)};
      }
    }
    return std::nullopt;
  }
  if (head == "insert") {
    if (n == 3) {
      if (auto w = insert_which(seg[2])) return InsertParam{s(1), *w};
      return std::nullopt;
    }
    if (n == 4) {
      if (seg[2] == "route") return InsertRoute{s(1), s(3)};
      return std::nullopt;
    }
    if (n == 5) {
      if (seg[2] == "slot") return SlotParam{s(1), s(3), s(4)};
      return std::nullopt;
    }
    // The slot prefix is two segments longer than the channel's, which shifts the range to 7 to 9
    // and the rack index to 4.
    if (n >= 7 && n <= 9 && seg[2] == "slot" && seg[4] == "rack") {
      if (auto tail = parse_rack_tail(seg, n, 4)) {
        return RackTarget{SlotRack{s(1), s(3)}, std::move(tail->first), std::move(tail->second)};
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace engine::params
