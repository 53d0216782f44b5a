#pragma once
// The engine's command line: one field per option.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace engine {

struct Args {
  std::optional<double> start;
  std::optional<double> end;
  std::optional<double> mp3_kbps;
  std::optional<double> sample_rate;
  std::optional<double> tail;
  std::optional<double> loops;
  std::optional<std::string> gen_factory;
  std::optional<std::string> render;
  std::optional<std::string> out;
  std::optional<std::string> scope;
  std::optional<std::string> pattern;
  std::optional<std::string> format;
  std::optional<std::string> factory_dir;
  std::optional<std::string> packs_dir;
  std::optional<std::string> plugins;
  std::optional<std::string> plugin_host;
  std::optional<std::uint32_t> parent_pid;
  bool version = false;
  bool help = false;
  bool dump_catalog = false;
  bool analyze = false;
  bool stems = false;
  bool no_audio = false;
};

// The 15 lines of the usage text, without a final line feed.
const std::string& usage_text();

}  // namespace engine

namespace engine::parse_args {

using Iter = std::vector<std::string>::const_iterator;

// Takes the argument after `it` as the value of a number option, advancing
// `it`; "{} needs a value" or "{}: '{}' is not a number".
dsp::Result<double> num(Iter& it, Iter end, const std::string& option);

// Reads the arguments after the program path; the first usage error stops
// the scan and is returned as its whole message.
dsp::Result<Args> parse(const std::vector<std::string>& args);

}  // namespace engine::parse_args
