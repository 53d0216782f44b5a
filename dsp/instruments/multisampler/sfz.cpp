/*
 * Turns the text of an SFZ file into region definitions, along with warnings for what it could not
 * use. Parser::run strips comments and hands over one line at a time; line() deals with
 * directives, replaces $ names, and splits the rest into headers and opcodes. Opcode values stay
 * text in one map per header level, and finish_region() overlays those maps and converts the
 * result when the next header or the end of the text closes a region. A region therefore sees the
 * outer levels as they stood at its end, so closing it must come before any map is cleared. Bad
 * values do not stop the parse: the field keeps what it had and a warning names the line.
 */
#include "dsp/instruments/multisampler/sfz.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json_clean.h"

namespace dsp::instruments::multisampler::sfz {
namespace {

// Only ASCII white space separates tokens within a line; the wider Unicode set applies to
// directive names and first words.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Decides both where an opcode name ends and how far the run after a $ reaches.
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Decodes the code point at s[i] (a malformed byte counts as itself, length 1).
std::pair<char32_t, std::size_t> code_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte's top bits give the length: 110 is 2, 1110 is 3, 11110 is 4. A continuation byte
  // in lead position gives 0. The length is checked against the text before any further byte is
  // read.
  std::size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 99 AF
  // starts as 2, becomes 0x99 and then 0x266F, six bits per following byte.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t >> 6) != 2) return {0xFFFD, 1};
    c = (c << 6) | (t & 0x3F);
  }
  return {c, len};
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) { return json_clean::trim(s); }

// Bytes outside A-Z pass unchanged, so UTF-8 sequences survive and parse_key can still match the
// sharp and flat signs afterwards.
std::string lower_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool is_white(char32_t c) { return unicode_space(c); }

// The first white-space-separated word.
std::string_view first_word(std::string_view s) {
  // Trimming comes first, or leading white space would end the loop at once and give an empty
  // word.
  s = trim_unicode(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [c, len] = code_at(s, i);
    if (is_white(c)) break;
    i += len;
  }
  return s.substr(0, i);
}

// A finite decimal number (sign, fraction, exponent).
std::optional<double> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // from_chars takes no leading plus, so one is removed here; the next check keeps "++5" and "+-5"
  // from slipping through because of it.
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (body.front() == '-' && s.front() == '+')) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be consumed, so "12abc" fails. from_chars also reads "inf" and "nan",
  // which the finite check turns away; nearest() relies on that.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Nearest integer (halves away from zero) saturated to T; x is finite.
template <class T>
T nearest(double x) {
  const double r = std::round(x);
  // max + 1 is a power of two, exact in a double; at or past it the value
  // saturates.
  const double hi = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  // Saturating before the cast matters because converting an out-of-range double to an integer is
  // undefined. For 32-bit signed T the bound is 2147483648.0.
  if (r >= hi) return std::numeric_limits<T>::max();
  // For an unsigned T the minimum is 0, so seq_length=-3 becomes 0 here and finish_region() raises
  // it to 1.
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(r);
}

// max(x, 0) with the fraction dropped, saturated to 64 bits.
std::uint64_t truncated_at_zero(double x) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(x > 0.0)) return 0;
  // The literal is 2 to the 64th, the first double that no longer fits the result.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The 38 opcodes the reader plays, in its name-table order.
constexpr std::array<std::string_view, 38> kSupported = {
    "default_path", "sample",       "key",          "lokey",       "hikey",         "pitch_keycenter",
    "pitch_keytrack", "lovel",      "hivel",        "xfin_lovel",  "xfin_hivel",    "xfout_lovel",
    "xfout_hivel",  "amp_veltrack", "volume",       "pan",         "tune",          "transpose",
    "offset",       "end",          "loop_mode",    "loop_start",  "loop_end",      "ampeg_delay",
    "ampeg_attack", "ampeg_hold",   "ampeg_decay",  "ampeg_sustain", "ampeg_release", "trigger",
    "rt_decay",     "seq_length",   "seq_position", "lorand",      "hirand",        "group",
    "off_by",       "off_mode"};

// Aliases share one map key with the main spelling, so loopend= in a region overrides loop_end= in
// its group. Names are matched case-sensitively, unlike header names.
std::string_view canonical(std::string_view name) {
  if (name == "loopstart") return "loop_start";
  if (name == "loopmode") return "loop_mode";
  if (name == "loopend") return "loop_end";
  if (name == "offby") return "off_by";
  if (name == "pitch") return "tune";
  return name;
}

bool supported(std::string_view name) {
  return std::find(kSupported.begin(), kSupported.end(), name) != kSupported.end();
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Tokens of one expanded line.
std::vector<Tok> tokenize(std::string_view s) {
  std::vector<Tok> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // True when an identifier starting at j runs straight into "=".
  const auto opcode_at = [&](std::size_t j) {
    // Requires the "=" directly after the name: "key=60" is an opcode, "key =60" is not.
    if (j >= n || !ident_start(s[j])) return false;
    while (j < n && ident_char(s[j])) ++j;
    return j < n && s[j] == '=';
  };
  while (i < n) {
    const char c = s[i];
    if (ascii_space(c)) {
      ++i;
    } else if (c == '<') {
      const std::size_t close = s.find('>', i + 1);
      // A "<" that is never closed ends the line; tokens found before it are kept.
      if (close == std::string_view::npos) break;
      out.push_back({Tok::Kind::Header, lower_ascii(trim_unicode(s.substr(i + 1, close - i - 1))), {}});
      i = close + 1;
    } else if (opcode_at(i)) {
      // This scan needs no bounds check because opcode_at has already found the "=".
      std::size_t j = i;
      while (s[j] != '=') ++j;
      const std::string_view name = s.substr(i, j - i);
      const std::size_t start = j + 1;
      // A value may hold spaces: it ends only at "<", at the end of the line, or at white space
      // directly followed by another name and "=". "sample=Grand Piano.wav key=60" gives "Grand
      // Piano.wav" and then key.
      std::size_t k = start;
      while (k < n && s[k] != '<' && !(ascii_space(s[k]) && opcode_at(k + 1))) ++k;
      out.push_back({Tok::Kind::Opcode, std::string(name), std::string(trim_unicode(s.substr(start, k - start)))});
      // Resumes on the delimiter itself, so a "<" that ended the value is read as the start of a
      // header.
      i = k;
    } else {
      while (i < n && !ascii_space(s[i])) ++i;
    }
  }
  return out;
}

}  // namespace

namespace {

// The expansion loop; find(run) gives the value and name length of the
// longest define whose name is a prefix of run, or null.
template <class Find>
std::string expand_with(std::string_view text, ExpansionBudget& budget, Find&& find) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out.push_back(text[i++]);
      continue;
    }
    // Collects the longest run that could be a name; find then decides how much of it really is
    // one. With KEY defined as 6, "$KEY0" has the run "KEY0", uses three characters of it and
    // gives "60".
    std::size_t j = i + 1;
    while (j < text.size() && ident_char(text[j])) ++j;
    const auto [value, name_len] = find(text.substr(i + 1, j - i - 1));
    // An unknown name or a value larger than the remaining budget leaves the "$" in place, and the
    // name after it is copied as ordinary text.
    if (!value || value->size() > budget.left) {
      // Only the first refused name is kept; Parser::line reads it for its warning.
      if (value && !budget.refused) budget.refused = std::string(text.substr(i + 1, name_len));
      out.push_back('$');
      ++i;
      continue;
    }
    budget.left -= value->size();
    // The value is appended without being scanned again, so a "$" inside it stays as it is and
    // expansion cannot loop.
    out += *value;
    i += 1 + name_len;
  }
  return out;
}

}  // namespace

// Searches the whole list for each "$". Of equal names the earliest entry wins, because a later
// one must be strictly longer to replace it.
std::string substitute(std::string_view text, const Defines& defines, ExpansionBudget& budget) {
  if (defines.empty() || text.find('$') == std::string_view::npos) return std::string(text);
  return expand_with(text, budget, [&](std::string_view run) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& d : defines)
      if (!d.first.empty() && run.substr(0, d.first.size()) == d.first &&
          (!best || d.first.size() > best->first.size()))
        best = &d;
    return best ? std::pair<const std::string*, std::size_t>{&best->second, best->first.size()}
                : std::pair<const std::string*, std::size_t>{nullptr, 0};
  });
}

// Each call starts with a fresh budget, and a refusal is not reported to the caller.
std::string substitute(std::string_view text, const Defines& defines) {
  ExpansionBudget budget;
  return substitute(text, defines, budget);
}

// Does the job of substitute() with one lookup per distinct name length, longest first, instead of
// a pass over all defines. The budget is a member, so it runs down over the whole file.
std::string Parser::expand(std::string_view text) {
  if (defines_.empty() || text.find('$') == std::string_view::npos) return std::string(text);
  return expand_with(text, budget_, [&](std::string_view run) {
    for (auto it = name_lengths_.rbegin(); it != name_lengths_.rend(); ++it) {
      // Needed for correctness too: substr would clip to the run, and a shorter name could then
      // match while the longer length was returned, skipping text after it.
      if (it->first > run.size()) continue;
      const auto found = defines_.find(std::string(run.substr(0, it->first)));
      if (found != defines_.end()) return std::pair<const std::string*, std::size_t>{&found->second, it->first};
    }
    return std::pair<const std::string*, std::size_t>{nullptr, 0};
  });
}

void Parser::define(std::string name, std::string value) {
  const auto [it, fresh] = defines_.insert_or_assign(std::move(name), std::move(value));
  // Counts a length only for a new name; redefining a name replaces its value and leaves the
  // lengths alone.
  if (fresh) ++name_lengths_[it->first.size()];
}

// Reads a key as a whole number, then as a decimal, then as a note name with octave. The number is
// not limited to 0..127 here; Region::from_def does that.
std::optional<std::int32_t> parse_key(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  {
    std::string_view body = t;
    if (body.front() == '+') body.remove_prefix(1);
    std::int32_t v = 0;
    if (!body.empty() && body.front() != '+' && !(body.front() == '-' && t.front() == '+')) {
      const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
      if (ec == std::errc() && end == body.data() + body.size()) return v;
    }
  }
  // Catches "60.5", which rounds to 61, and whole numbers too large for 32 bits, which saturate.
  if (const auto x = parse_number(t)) return nearest<std::int32_t>(*x);
  const std::string s = lower_ascii(t);
  // Keys of the notes in octave 0, so c4 is 12 + 48 = 60 and a4 is 21 + 48 = 69.
  static constexpr int kBase[] = {21, 23, 12, 14, 16, 17, 19};  // a..g
  if (s[0] < 'a' || s[0] > 'g') return std::nullopt;
  std::int64_t key = kBase[s[0] - 'a'];
  std::size_t i = 1;
  if (s.compare(i, 1, "#") == 0) {
    key += 1;
    // The longer comparisons that follow match the UTF-8 bytes of the sharp and flat signs.
    i += 1;
  } else if (s.compare(i, 3, "\xE2\x99\xAF") == 0) {
    key += 1;
    i += 3;
  } else if (s.compare(i, 3, "\xE2\x99\xAD") == 0) {
    key -= 1;
    i += 3;
  } else if (s.compare(i, 1, "b") == 0 && i + 1 < s.size()) {
    // The first letter is already taken as the note, so "b3" is 23 + 36 = 59, while "bb3" is B
    // flat, 23 - 1 + 36 = 58.
    key -= 1;
    i += 1;
  }
  // A note name needs an octave; "c" or "f#" alone is no key. Negative octaves work: c-1 is 12 -
  // 12 = 0.
  if (i >= s.size()) return std::nullopt;
  std::int32_t octave = 0;
  const auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), octave);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Worked out in 64 bits because twelve times a large octave would overflow 32; the result is
  // then clamped.
  key += 12 * static_cast<std::int64_t>(octave);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(key, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::string> SfzParsed::unknown_warning() const {
  // The count covers every occurrence while the list holds distinct names, of which eight are
  // shown. Ten names used 25 times read as "ignored 25 unsupported opcodes (... and 2 more)".
  if (unsupported_count == 0) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < unsupported.size() && i < 8; ++i) {
    if (i) names += ", ";
    names += unsupported[i];
  }
  const std::string more = unsupported.size() > 8 ? fmt::format(" and {} more", unsupported.size() - 8) : "";
  return fmt::format("ignored {} unsupported opcode{} ({}{})", unsupported_count, unsupported_count == 1 ? "" : "s",
                     names, more);
}

// Keeps the first ten messages but goes on counting, so that run() can report the rest in one
// line.
void Parser::warn_value(std::uint64_t line, const std::string& message) {
  if (bad_value_count_ < 10) out_.warnings.push_back(fmt::format("line {}: {}", line, message));
  ++bad_value_count_;
}

void Parser::header(std::uint64_t number, const std::string& name) {
  // Must come before the maps below are cleared: the pending region still inherits from them.
  finish_region();
  if (name == "global") {
    // A header resets its own level and those inside it, so a new <global> drops the master and
    // group values as well.
    global_.clear();
    master_.clear();
    group_.clear();
    level_ = Level::Global;
  } else if (name == "master") {
    master_.clear();
    group_.clear();
    level_ = Level::Master;
  } else if (name == "group") {
    group_.clear();
    level_ = Level::Group;
  } else if (name == "region") {
    // region_ needs no clearing here, as finish_region() empties it each time it closes a region.
    region_pending_ = true;
    region_line_ = number;
    level_ = Level::Region;
  } else if (name == "control") {
    level_ = Level::Control;
  } else {
    if (std::find(unsupported_headers_.begin(), unsupported_headers_.end(), name) == unsupported_headers_.end())
      unsupported_headers_.push_back(name);
    // Opcodes under such a header are dropped without being counted; the header is reported once
    // by run().
    level_ = Level::Unsupported;
  }
}

void Parser::opcode(std::uint64_t number, const std::string& written, const std::string& value) {
  const std::string name(canonical(written));
  if (level_ == Level::Unsupported) return;
  if (!supported(name)) {
    ++out_.unsupported_count;
    // Recorded as written, not in canonical form, so the warning shows what stands in the file.
    if (std::find(out_.unsupported.begin(), out_.unsupported.end(), written) == out_.unsupported.end())
      out_.unsupported.push_back(written);
    return;
  }
  // Handled before the level is looked at, so it works under <control> too. The path is joined
  // when a region closes, so a <control> that follows a region leaves that region's path
  // unchanged.
  if (name == "default_path") {
    default_path_ = slashes(value);
    if (!default_path_.empty() && default_path_.back() != '/') default_path_ += '/';
    return;
  }
  OpMap* map = nullptr;
  switch (level_) {
    case Level::Global:
      map = &global_;
      break;
    case Level::Master:
      map = &master_;
      break;
    case Level::Group:
      map = &group_;
      break;
    case Level::Region:
      map = &region_;
      break;
    default:
      // Supported opcodes under a header without a map, such as <control>, are only counted.
      ++outside_count_;
      return;
  }
  if (name == "key") {
    // Splitting key= on entry lets the usual override rules work: "key=60 lokey=50" spans 50 to
    // 60, while the reverse order spans 60 to 60. The line number is stored for later warnings.
    for (const char* k : {"lokey", "hikey", "pitch_keycenter"}) (*map)[k] = {value, number};
  } else {
    (*map)[name] = {value, number};
  }
}

void Parser::convert(RegionDef& d, const std::string& name, const std::string& value, std::uint64_t at) {
  // Numbers, keys and mode words use only the first word, so "60 extra" reads as 60. Sample names
  // use the full value, spaces included.
  const std::string word(first_word(value));
  const auto number = [&]() -> std::optional<double> {
    auto x = parse_number(word);
    if (!x) warn_value(at, fmt::format("{}={} is not a number", name, value));
    return x;
  };
  const auto key = [&]() -> std::optional<std::int32_t> {
    auto k = parse_key(word);
    if (!k) warn_value(at, fmt::format("{}={} is not a key (use 60 or c4)", name, value));
    return k;
  };
  const auto f32 = [&](float& field) {
    if (const auto x = number()) field = static_cast<float>(*x);
  };
  const auto i32 = [&](std::int32_t& field) {
    if (const auto x = number()) field = nearest<std::int32_t>(*x);
  };
  const auto i64 = [&](std::int64_t& field) {
    if (const auto x = number()) field = nearest<std::int64_t>(*x);
  };
  const auto u32 = [&](std::uint32_t& field) {
    if (const auto x = number()) field = nearest<std::uint32_t>(*x);
  };
  const std::string lw = lower_ascii(word);

  if (name == "sample") {
    d.sample = value;
  } else if (name == "lokey") {
    if (const auto k = key()) d.lokey = *k;
  } else if (name == "hikey") {
    if (const auto k = key()) d.hikey = *k;
  } else if (name == "pitch_keycenter") {
    if (lw == "sample") {
      // Sentinel that Region::from_def replaces with the sample file's own root key, or 60 if it
      // has none.
      d.pitch_keycenter = -1000.0f;
    } else if (const auto k = key()) {
      d.pitch_keycenter = static_cast<float>(*k);
    }
  } else if (name == "pitch_keytrack") {
    f32(d.pitch_keytrack);
  } else if (name == "lovel") {
    i32(d.lovel);
  } else if (name == "hivel") {
    i32(d.hivel);
  } else if (name == "xfin_lovel") {
    i32(d.xfin_lovel);
  } else if (name == "xfin_hivel") {
    i32(d.xfin_hivel);
  } else if (name == "xfout_lovel") {
    i32(d.xfout_lovel);
  } else if (name == "xfout_hivel") {
    i32(d.xfout_hivel);
  } else if (name == "amp_veltrack") {
    f32(d.amp_veltrack);
  } else if (name == "volume") {
    f32(d.volume);
  } else if (name == "pan") {
    f32(d.pan);
  } else if (name == "tune") {
    f32(d.tune);
  } else if (name == "transpose") {
    i32(d.transpose);
  } else if (name == "offset") {
    // A negative offset becomes 0, whereas end below is signed and keeps its sign.
    if (const auto x = number()) d.offset = truncated_at_zero(*x);
  } else if (name == "end") {
    if (const auto x = number()) d.end = nearest<std::int64_t>(*x);
  } else if (name == "loop_mode") {
    static constexpr std::string_view kModes[] = {"no_loop", "one_shot", "loop_continuous", "loop_sustain"};
    // The position in the list is the stored number, so its order must match the loop_mode values
    // documented in Region.
    const auto it = std::find(std::begin(kModes), std::end(kModes), lw);
    if (it == std::end(kModes))
      warn_value(at, fmt::format("loop_mode={} is not supported (no_loop, one_shot, loop_continuous, loop_sustain)",
                                 value));
    else
      d.loop_mode = static_cast<std::uint8_t>(it - std::begin(kModes));
  } else if (name == "loop_start") {
    if (const auto x = number()) d.loop_start = truncated_at_zero(*x);
  } else if (name == "loop_end") {
    if (const auto x = number()) d.loop_end = truncated_at_zero(*x);
  } else if (name == "ampeg_delay") {
    f32(d.ampeg_delay);
  } else if (name == "ampeg_attack") {
    f32(d.ampeg_attack);
  } else if (name == "ampeg_hold") {
    f32(d.ampeg_hold);
  } else if (name == "ampeg_decay") {
    f32(d.ampeg_decay);
  } else if (name == "ampeg_sustain") {
    f32(d.ampeg_sustain);
  } else if (name == "ampeg_release") {
    f32(d.ampeg_release);
  } else if (name == "trigger") {
    // "first" and "legato" are accepted but stored as a plain attack.
    if (lw == "attack" || lw == "first" || lw == "legato")
      d.trigger = 0;
    else if (lw == "release" || lw == "release_key")
      d.trigger = 1;
    else
      warn_value(at, fmt::format("trigger={} is not supported (attack or release)", value));
  } else if (name == "rt_decay") {
    f32(d.rt_decay);
  } else if (name == "seq_length") {
    u32(d.seq_length);
  } else if (name == "seq_position") {
    u32(d.seq_position);
  } else if (name == "lorand") {
    f32(d.lorand);
  } else if (name == "hirand") {
    f32(d.hirand);
  } else if (name == "group") {
    i64(d.group);
  } else if (name == "off_by") {
    i64(d.off_by);
  } else if (name == "off_mode") {
    if (lw == "fast")
      d.off_mode = 0;
    else if (lw == "normal" || lw == "time")
      d.off_mode = 1;
    else
      warn_value(at, fmt::format("off_mode={} is not supported (fast or normal)", value));
  }
}

// Does nothing when no region is open, so header() and run() can call it unconditionally.
void Parser::finish_region() {
  if (!region_pending_) return;
  region_pending_ = false;
  // Later maps overwrite earlier ones, so the innermost level wins: volume=-6 in the group and
  // volume=0 in the region gives 0.
  OpMap merged = global_;
  for (const OpMap* m : {&master_, &group_, &region_})
    for (const auto& [k, v] : *m) merged[k] = v;
  region_.clear();

  RegionDef d;
  d.line = region_line_;
  // Conversion happens per region, so a bad value in a group is warned about for each region that
  // inherits it, with the group's line number. Each name sets its own field, so the order does not
  // matter.
  for (const auto& [name, entry] : merged) convert(d, name, entry.first, entry.second);
  // Keeps 1 <= seq_position <= seq_length. A position of 6 in a length of 4 becomes 4, and a
  // position of 0 becomes 1.
  if (d.seq_length < 2) d.seq_length = 1;
  d.seq_position = std::min(d.seq_position, d.seq_length);
  if (d.seq_position == 0) d.seq_position = 1;
  if (d.sample.empty()) {
    warn_value(region_line_, "<region> without sample= is skipped");
    return;
  }
  d.sample = slashes(default_path_ + d.sample);
  out_.regions.push_back(std::move(d));
}

void Parser::line(std::uint64_t number, std::string_view text) {
  const auto expand = [&](std::string_view s) {
    std::string r = this->expand(s);
    // The refusal stays set in the budget, so a separate flag limits the warning to one per parse.
    if (budget_.refused && !budget_warned_) {
      budget_warned_ = true;
      warn_value(number,
                 fmt::format("${} is not expanded: #define values would grow past 16 MB", *budget_.refused));
    }
    return r;
  };
  // Directives are recognised before expansion; otherwise redefining a name would replace it with
  // its old value.
  if (text.size() >= 7 && text.substr(0, 7) == "#define") {
    const std::string_view rest = trim_unicode(text.substr(7));
    std::size_t i = 0;
    while (i < rest.size()) {
      const auto [c, len] = code_at(rest, i);
      if (is_white(c)) break;
      i += len;
    }
    const std::string_view name = rest.substr(0, i);
    const std::string_view value = trim_unicode(rest.substr(i));
    // Asks for "$" and at least one more character, which also keeps zero-length names out of the
    // length table.
    if (name.size() < 2 || name.front() != '$') {
      warn_value(number, fmt::format("#define {} needs a $NAME", rest));
      return;
    }
    // The value is expanded now, not when used: after $A is 1, defining $B as $A2 stores "12", and
    // a later change of $A leaves $B alone.
    std::string expanded = expand(value);
    define(std::string(name.substr(1)), std::move(expanded));
    return;
  }
  if (text.substr(0, 8) == "#include") {
    // Added directly rather than through warn_value, so the limit of ten does not hide it.
    out_.warnings.push_back(fmt::format("line {}: #include is not supported ({}); its regions are missing", number,
                                        trim_unicode(text.substr(8))));
    return;
  }
  if (!text.empty() && text.front() == '#') {
    warn_value(number, fmt::format("unsupported directive {}", first_word(text)));
    return;
  }
  // Expansion precedes splitting, so one define may supply whole headers and several opcodes.
  const std::string expanded = expand(text);
  for (const Tok& t : tokenize(expanded)) {
    if (t.kind == Tok::Kind::Header)
      header(number, t.name);
    else
      opcode(number, t.name, t.value);
  }
}

SfzParsed Parser::run(std::string_view text) {
  // Skips a UTF-8 byte order mark, which would otherwise stick to the first token or hide a
  // leading directive.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Lives outside the line loop because a block comment may span lines. The lines inside it are
  // still counted, so warnings keep the file's numbering.
  bool in_block = false;
  std::uint64_t number = 0;
  std::string clean;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++number;
    clean.clear();
    for (std::size_t i = 0; i < raw.size();) {
      if (in_block) {
        if (raw.compare(i, 2, "*/") == 0) {
          in_block = false;
          i += 2;
        } else {
          ++i;
        }
      } else if (raw.compare(i, 2, "//") == 0) {
        break;
      } else if (raw.compare(i, 2, "/*") == 0) {
        in_block = true;
        clean.push_back(' ');
        i += 2;
      } else {
        clean.push_back(raw[i++]);
      }
    }
    line(number, trim_unicode(clean));
    if (nl == text.size()) break;
    pos = nl + 1;
  }
  // No header follows the last region, so it is closed here.
  finish_region();
  if (!unsupported_headers_.empty()) {
    std::string names;
    for (std::size_t i = 0; i < unsupported_headers_.size(); ++i) {
      if (i) names += ", ";
      names += "<" + unsupported_headers_[i] + ">";
    }
    out_.warnings.push_back(
        fmt::format("ignored unsupported header{} {}", unsupported_headers_.size() > 1 ? "s" : "", names));
  }
  if (outside_count_ > 0)
    out_.warnings.push_back(
        fmt::format("ignored {} opcode(s) outside <global>/<master>/<group>/<region>", outside_count_));
  if (bad_value_count_ > 10)
    out_.warnings.push_back(fmt::format("\u2026 and {} more bad values", bad_value_count_ - 10));
  // Moves the result out, so a Parser serves for one run; parse() makes a new one per call.
  return std::move(out_);
}

SfzParsed parse(std::string_view text) {
  Parser p;
  return p.run(text);
}

}  // namespace dsp::instruments::multisampler::sfz
