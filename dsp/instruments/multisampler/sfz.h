#pragma once
// The SFZ reader: the text of an instrument definition to a list of region
// definitions and user-facing warnings. It reads no files and never fails;
// anything it does not play is skipped and summarised in the warnings.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dsp::instruments::multisampler::sfz {

// One token of a line: a header (name in ASCII lower case) or an opcode
// (name as written, value trimmed).
struct Tok {
  enum class Kind : std::uint8_t { Header, Opcode };
  Kind kind = Kind::Header;
  std::string name;
  std::string value;
};

// One region with everything it inherits resolved; defaults where no level
// sets the opcode.
struct RegionDef {
  std::string sample;
  std::uint64_t line = 0;
  std::int32_t lokey = 0;
  std::int32_t hikey = 127;
  float pitch_keycenter = 60.0f;  // -1000: the sample file's root key
  float pitch_keytrack = 100.0f;
  std::int32_t lovel = 1;
  std::int32_t hivel = 127;
  std::int32_t xfin_lovel = 0;
  std::int32_t xfin_hivel = 0;
  std::int32_t xfout_lovel = 127;
  std::int32_t xfout_hivel = 127;
  float amp_veltrack = 100.0f;
  float volume = 0.0f;
  float pan = 0.0f;
  float tune = 0.0f;
  std::int32_t transpose = 0;
  std::uint64_t offset = 0;
  std::optional<std::int64_t> end;
  std::uint8_t loop_mode = 255;  // 0 no_loop, 1 one_shot, 2 loop_continuous, 3 loop_sustain, 255 not set
  std::optional<std::uint64_t> loop_start;
  std::optional<std::uint64_t> loop_end;
  float ampeg_delay = 0.0f;
  float ampeg_attack = 0.0f;
  float ampeg_hold = 0.0f;
  float ampeg_decay = 0.0f;
  float ampeg_sustain = 100.0f;
  float ampeg_release = 0.0f;
  std::uint8_t trigger = 0;  // 0 attack, 1 release
  float rt_decay = 0.0f;
  std::uint32_t seq_length = 1;
  std::uint32_t seq_position = 1;
  float lorand = 0.0f;
  float hirand = 1.0f;
  std::int64_t group = 0;
  std::int64_t off_by = 0;
  std::uint8_t off_mode = 0;  // 0 fast, 1 normal
};

struct SfzParsed {
  std::vector<RegionDef> regions;
  std::vector<std::string> warnings;
  std::vector<std::string> unsupported;  // distinct names as written
  std::size_t unsupported_count = 0;

  // The summary of the unsupported opcodes, none when there were none.
  std::optional<std::string> unknown_warning() const;
};

using Defines = std::vector<std::pair<std::string, std::string>>;  // (name without "$", value)

// What macro expansion may still add over one file. A "$" reference whose
// value would not fit stays as written, and `refused` names the first one.
inline constexpr std::size_t kExpansionLimit = 16u << 20;
struct ExpansionBudget {
  std::size_t left = kExpansionLimit;
  std::optional<std::string> refused;
};

// Expands "$NAME" references, longest defined prefix first; inserted values
// are not scanned again.
std::string substitute(std::string_view text, const Defines& defines);
std::string substitute(std::string_view text, const Defines& defines, ExpansionBudget& budget);

// A key from "60", "60.5" (nearest), or a note name ("c4", "db4", "f#-1").
std::optional<std::int32_t> parse_key(std::string_view text);

// The state of one parse.
class Parser {
 public:
  enum class Level : std::uint8_t { None, Control, Global, Master, Group, Region, Unsupported };
  using OpMap = std::map<std::string, std::pair<std::string, std::uint64_t>>;  // name -> (value, line)

  SfzParsed run(std::string_view text);

  // Closes the pending region, if there is one.
  void finish_region();
  // Keeps "line {}: {}" while fewer than 10 value warnings were raised.
  void warn_value(std::uint64_t line, const std::string& message);

 private:
  void line(std::uint64_t number, std::string_view text);
  void header(std::uint64_t number, const std::string& name);
  void opcode(std::uint64_t number, const std::string& name, const std::string& value);
  std::string expand(std::string_view text);
  void define(std::string name, std::string value);
  void convert(RegionDef& def, const std::string& name, const std::string& value, std::uint64_t at);

  Level level_ = Level::None;
  OpMap global_, master_, group_, region_;
  bool region_pending_ = false;
  std::uint64_t region_line_ = 0;
  std::string default_path_;
  // The defines by name, and how many names there are of each length (the
  // longest matching prefix is looked up length by length).
  std::unordered_map<std::string, std::string> defines_;
  std::map<std::size_t, std::size_t> name_lengths_;
  ExpansionBudget budget_;
  bool budget_warned_ = false;
  std::size_t bad_value_count_ = 0;
  std::size_t outside_count_ = 0;
  std::vector<std::string> unsupported_headers_;
  SfzParsed out_;
};

SfzParsed parse(std::string_view text);

}  // namespace dsp::instruments::multisampler::sfz
