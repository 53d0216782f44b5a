#pragma once
// The engine's line protocol: the one writer of protocol lines, request
// framing, and the records that travel in replies (device status and lists,
// render requests and results).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace engine::meters {

// Gain-reduction statistics of one effect slot over a render, as a render's
// reply reports them.
struct GrStat {
  std::string insertId;
  std::string slotId;
  float avgDb = 0.0f;
  float maxDb = 0.0f;
  float active = 0.0f;
};

}  // namespace engine::meters

namespace engine::protocol {

// The single writer of standard-output lines. Every thread that answers a
// request or emits an event writes through the one shared instance, so lines
// never interleave.
struct Out {
  // Held while one whole line is written and flushed, and by the process's
  // exit; guards no data.
  std::timed_mutex line_lock;
  // Bytes of lines written so far: a long line to a slow reader still moves.
  std::atomic<std::uint64_t> sent{0};
  // When set, log messages go to standard error only and events are not
  // written. No mode of the engine sets it; replies are never suppressed.
  bool quiet = false;
  // Where protocol lines go: standard output, except in in-process harnesses.
  std::FILE* stream = stdout;

  // Writes one value as one compact line and flushes. Never fails.
  void line(const nlohmann::json& value);
  // {"data":…,"id":…,"ok":true}
  void ok(const nlohmann::json& id, nlohmann::json data);
  // {"id":…,"message":…,"ok":false}
  void err(const nlohmann::json& id, std::string_view message);
  // "[level] message" on standard error, then a "log" event unless quiet.
  void log(std::string_view level, std::string_view message);
  // As ok and err, for a reply that more than one thread may give: written
  // only while `given` is unset, which is set once the whole line is written
  // and flushed. Both happen under the line lock, so only the first reply
  // goes out and no reply counts as given while its line is still going out.
  void ok_once(const nlohmann::json& id, nlohmann::json data, std::atomic<bool>& given);
  void err_once(const nlohmann::json& id, std::string_view message, std::atomic<bool>& given);
  // Takes the line lock, waiting as long as the line being written moves;
  // false, without the lock, once none of it moved for `still` (a reader that
  // stopped reading).
  bool lock_while_moving(std::chrono::milliseconds still = std::chrono::seconds(2));
};

// The outcome of framing one input line.
struct Ignored {};  // blank line: no reply at all
struct Framed {
  std::string cmd;
};
struct Refused {
  std::string message;
};

// Frames one line of standard input: refuses a line that is not UTF-8
// ("Invalid JSON request: …", id null), trims Unicode white space, parses one
// JSON value (only blanks, tabs, CR and LF may follow it), and takes "id"
// (null when absent) and the string "cmd". `value` and `id` are filled for a
// parsed line; a refused line is answered with `id` and the message. An id
// that holds a fractional or out-of-range number, or -0, comes back exactly
// as the request spelled it: `id` then carries that text in a binary value, which
// `Out::ok` and `Out::err` write as it is; pass it on, don't read it.
std::variant<Ignored, Framed, Refused> frame(std::string_view line, nlohmann::json& value,
                                             nlohmann::json& id);

// State of the audio output the engine uses (or tries to use).
struct DeviceStatus {
  bool open = false;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> backend;
  std::uint32_t sampleRate = 48000;
  std::uint32_t bufferFrames = 0;
  double outputLatencyMs = 0.0;
  std::optional<std::string> message;
};

// One available audio device.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string backend;
  bool isDefault = false;
  std::uint16_t channels = 0;
  std::vector<std::uint32_t> sampleRates;
};

nlohmann::json to_json(const DeviceStatus& s);
nlohmann::json to_json(const std::vector<DeviceInfo>& list);

// What a render covers.
struct SongScope {};
struct PatternScope {
  std::optional<std::string> patternId;
};
struct RangeScope {
  double startTick = 0.0;
  double endTick = 0.0;
};
using RenderScope = std::variant<SongScope, PatternScope, RangeScope>;

struct RenderRequest {
  std::string path;
  RenderScope scope = SongScope{};
  std::string format = "wav24";
  std::optional<double> sampleRate;
  std::optional<double> tailSec;
  std::optional<bool> analyze;
  std::optional<bool> stems;
  std::optional<std::vector<std::string>> stemInserts;
  std::optional<double> loops;
  std::optional<bool> normalize;
  std::optional<double> mp3Kbps;
};

// Reads a render request from its JSON form (an object, or an array of the
// eleven values in field order). `duplicate_key` names a key that the raw
// text gave twice, if any (the parsed value keeps only one of them).
dsp::Result<RenderRequest> read_render_request(const nlohmann::json& job,
                                               const std::optional<std::string>& duplicate_key = {});

// The first key that appears twice inside the object under the top-level key
// `member` of the raw request text, if any.
std::optional<std::string> duplicate_key_in(std::string_view raw, std::string_view member);

// An analysis that the render already turned into a JSON value.
using AnalysisJson = std::shared_ptr<const nlohmann::json>;

struct StemResult {
  std::string insertId;
  std::string name;
  std::string path;
  AnalysisJson analysis;  // null when absent
};

struct Mp3Summary {
  std::uint32_t sampleRate = 0;
  std::uint32_t kbps = 0;
  std::uint64_t samples = 0;
  std::optional<std::uint32_t> encoderDelay;
  std::optional<std::uint32_t> endPadding;
  std::optional<std::string> itunSmpb;
};

struct RenderResult {
  std::string path;
  std::vector<std::string> files;
  double durationSec = 0.0;
  double peakDb = 0.0;
  double lufsIntegrated = 0.0;
  AnalysisJson analysis;  // null when absent
  std::optional<std::vector<StemResult>> stemResults;
  std::optional<Mp3Summary> mp3;
  std::optional<std::vector<meters::GrStat>> gainReduction;
};

// The reply form: a JSON value, keys sorted like every protocol object.
nlohmann::json to_json(const RenderResult& r);
// The command-line form: one compact line written straight from the record,
// keys in field order, absent members left out.
std::string to_ordered_text(const RenderResult& r);

}  // namespace engine::protocol
