/*
 * Turns the command-line words into an Args value and holds the usage text. The parse function
 * walks the words once from left to right and looks each up in three tables that pair an option's
 * spelling with the Args member it sets; --parent-pid is handled apart, after them. Number options
 * pass through num to parse_float, which accepts a word only as a whole. The first word that
 * matches no option, or an option without a proper value, ends the scan with a message.
 */
#include "engine/control/args.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace engine {

// Built on the first call and shared afterwards, so callers may keep the reference. The
// unknown-argument message in parse ends with this text.
const std::string& usage_text() {
  static const std::string text =
      "zelvo-studio-engine \xe2\x80\x94 Zelvo Studio audio engine\n"
      "\n"
      "USAGE:\n"
      "  zelvo-studio-engine [--parent-pid <pid>] [--factory-dir <dir>] [--packs-dir <dir>] [--no-audio]\n"
      "      Run the NDJSON stdio protocol (docs/ENGINE_PROTOCOL.md).\n"
      "      --packs-dir: the installed sound packs (userData/packs); `pack:<id>/<path>` samples resolve there.\n"
      "  zelvo-studio-engine --dump-catalog\n"
      "  zelvo-studio-engine --gen-factory <dir>\n"
      "      Write the factory sounds (legacy kit, library, index.json); prints a JSON summary.\n"
      "  zelvo-studio-engine --render <project.json> --out <file.wav|file.mp3> [--scope song|pattern|range]\n"
      "      [--pattern <id>] [--start <tick> --end <tick>] [--format wav16|wav24|wav32f|mp3]\n"
      "      [--mp3-kbps 128|192|256|320] [--sample-rate <hz>] [--tail <sec>] [--loops <n>] [--analyze] [--stems]\n"
      "      [--factory-dir <dir>] [--packs-dir <dir>] [--plugins <scan-cache.json>] [--plugin-host "
      "<zelvo-studio-pluginhost.exe>]\n"
      "      The format defaults to mp3 for an --out ending in .mp3, wav24 otherwise.\n"
      "  zelvo-studio-engine --version";
  return text;
}

}  // namespace engine

namespace engine::parse_args {

namespace {

// The usual decimal float syntax with optional sign and exponent, plus the
// infinity and not-a-number spellings; the whole text must be consumed.
std::optional<double> parse_float(const std::string& s) {
  // strtod skips leading white space by itself, so " 5" would pass the end check below; it has to
  // be refused here. Trailing space stops strtod early and fails there.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  // strtod also reads hexadecimal floats, which are not decimal numbers.
  auto lower = s;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("0x") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // "12abc" stops strtod after two characters and is refused. "1e999" is consumed whole and comes
  // back as infinity, so an accepted value is not necessarily finite.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Takes decimal digits with at most one leading '+'. An empty text, a lone '+' and a minus sign
// are refused.
std::optional<std::uint32_t> parse_pid(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    // Tested after each digit, so v never exceeds 4294967295 before the next multiplication and
    // the 64-bit sum cannot wrap. "4294967296" holds 429496729 after nine digits and is refused on
    // the tenth.
    if (v > 4294967295ull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// `it` must point at the option, not at `end`. A missing value leaves it there; a bad number
// leaves it on the refused word.
dsp::Result<double> num(Iter& it, Iter end, const std::string& option) {
  if (std::next(it) == end) return dsp::Error{fmt::format("{} needs a value", option)};
  ++it;
  auto v = parse_float(*it);
  if (!v) return dsp::Error{fmt::format("{}: '{}' is not a number", option, *it)};
  return *v;
}

dsp::Result<Args> parse(const std::vector<std::string>& args) {
  Args a;
  const std::pair<const char*, bool Args::*> switches[] = {
      {"-h", &Args::help},          {"--help", &Args::help},       {"-V", &Args::version},
      {"--version", &Args::version}, {"--dump-catalog", &Args::dump_catalog}, {"--analyze", &Args::analyze},
      {"--stems", &Args::stems},    {"--no-audio", &Args::no_audio},
  };
  const std::pair<const char*, std::optional<std::string> Args::*> texts[] = {
      {"--gen-factory", &Args::gen_factory}, {"--render", &Args::render},   {"--out", &Args::out},
      {"--scope", &Args::scope},             {"--pattern", &Args::pattern}, {"--format", &Args::format},
      {"--factory-dir", &Args::factory_dir}, {"--packs-dir", &Args::packs_dir}, {"--plugins", &Args::plugins},
      {"--plugin-host", &Args::plugin_host},
  };
  const std::pair<const char*, std::optional<double> Args::*> numbers[] = {
      {"--start", &Args::start}, {"--end", &Args::end},   {"--mp3-kbps", &Args::mp3_kbps},
      {"--sample-rate", &Args::sample_rate}, {"--tail", &Args::tail}, {"--loops", &Args::loops},
  };

  // The body also moves `it` past an option's value, so in "--tail 2 --stems" the next round
  // starts at "--stems".
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& arg = *it;
    bool matched = false;
    for (auto& [name, field] : switches) {
      if (arg == name) {
        a.*field = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (auto& [name, field] : texts) {
      if (arg == name) {
        if (std::next(it) == args.end()) return dsp::Error{fmt::format("{} needs a value", arg)};
        // The next word is taken whatever it looks like: "--out --stems" stores "--stems" and
        // leaves the switch off. A repeated option overwrites its earlier value.
        a.*field = *++it;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (auto& [name, field] : numbers) {
      if (arg == name) {
        auto v = num(it, args.end(), arg);
        if (!v) return dsp::Error{v.error()};
        a.*field = *v;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (arg == "--parent-pid") {
      if (std::next(it) == args.end()) return dsp::Error{fmt::format("{} needs a value", arg)};
      ++it;
      auto pid = parse_pid(*it);
      if (!pid) return dsp::Error{fmt::format("--parent-pid: '{}' is not a pid", *it)};
      a.parent_pid = *pid;
      continue;
    }
    return dsp::Error{fmt::format("Unknown argument '{}'\n\n{}", arg, usage_text())};
  }
  return a;
}

}  // namespace engine::parse_args
