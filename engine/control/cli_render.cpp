/*
 * Renders one project file from the command line and returns an exit status. The project text is
 * checked for nesting depth, parsed and turned into a model; the options become a protocol render
 * request, and run_render receives both together with an environment filled in here. Warnings, log
 * lines and errors go to standard error through say. A finished render writes its result as one
 * line on standard output, so a caller can read that stream alone.
 */
#include "engine/control/cli_render.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/protocol/protocol.h"
#include "engine/render/render.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// Text and line feed go out in a single fwrite, so lines from different threads do not mix within
// that call.
void say(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Absolute, with "." components removed and ".." kept. A file path that
// names no file ("mix/", "mix/.", "mix//") keeps saying so, and the render
// refuses it as it refuses such a path from the protocol; a stem folder is
// the folder either way.
std::string absolute_out(const std::string& out, bool folder) {
  if (out.empty()) return out;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(out), ec);
  // Without an absolute form the text is passed on as given rather than failing here.
  if (ec) return out;
  fs::path clean;
  for (const auto& part : abs) {
    // A trailing slash shows up as an empty last component, so it is dropped here together with
    // "." and must be put back below. From /w, "mix/" becomes "/w/mix" and then "/w/mix/" again,
    // while "mix/." ends as "/w/mix/.".
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  std::string s = clean.string();
  if (!folder && render::names_no_file(out)) {
    const fs::path name = fs::path(out).filename();  // ".." stayed as a component
    if (name.empty() && !s.ends_with('/')) s += '/';
    if (name == ".") s += s.ends_with('/') ? "." : "/.";
  }
  return s;
}

bool has_mp3_extension(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  // A name that only starts with a dot, such as ".mp3", has no extension. Otherwise the last dot
  // decides, in any letter case: "mix.MP3" counts and "mix.mp3.wav" does not.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "mp3";
}

}  // namespace

int cli_render(const Args& args, const std::string& project_path, const DeviceFactories& factories,
               fs::path factory_dir) {
  if (!args.out) {
    say("--render needs --out <file.wav|file.mp3>");
    return 2;
  }
  auto read = dsp::files::read_text(project_path);
  if (!read) {
    say(fmt::format("Cannot read {}: {}", project_path, read.error()));
    return 1;
  }
  const std::string text = std::move(*read);
  // Refused as the request reader refuses such lines: the parsed document
  // would be copied and dropped recursively.
  if (std::size_t depth = 0; !model::json_depth_within(text, model::kMaxJsonDepth, &depth)) {
    say(fmt::format("{} is not valid JSON: nested {} levels deep; at most {} are allowed", project_path, depth,
                    model::kMaxJsonDepth));
    return 1;
  }
  nlohmann::json project;
  try {
    project = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    say(fmt::format("{} is not valid JSON: {}", project_path, e.what()));
    return 1;
  }
  // Project-data problems never stop the render; they are only reported.
  auto loaded = [&] {
    model::Warnings warnings;
    auto m = std::make_shared<const model::Model>(model::Model::from_project(project, warnings));
    for (const std::string& w : warnings.drain_messages()) say(fmt::format("[warn] {}", w));
    return m;
  }();
  // The model is built, so the parsed document is released before the render starts instead of
  // staying in memory throughout.
  project = nullptr;

  protocol::RenderRequest req;
  // --start without --scope selects a range, so leaving out --end then is a usage error with
  // status 2 and not a render of the whole song.
  std::string scope = args.scope.value_or(args.start ? "range" : "song");
  if (scope == "song") {
    req.scope = protocol::SongScope{};
  } else if (scope == "pattern") {
    req.scope = protocol::PatternScope{args.pattern};
  } else if (scope == "range") {
    if (!args.start || !args.end) {
      say("--scope range needs --start <tick> and --end <tick>");
      return 2;
    }
    req.scope = protocol::RangeScope{*args.start, *args.end};
  } else {
    say(fmt::format("Unknown --scope '{}' (song, pattern or range)", scope));
    return 2;
  }
  req.path = absolute_out(*args.out, args.stems);
  // An explicit --format wins over everything else. With --stems the output is a folder whose name
  // says nothing about the format, so even "take.mp3" gives wav24 there; otherwise the extension
  // decides.
  if (args.format) req.format = *args.format;
  else if (args.stems) req.format = "wav24";
  else req.format = has_mp3_extension(req.path) ? "mp3" : "wav24";
  req.sampleRate = args.sample_rate;
  req.tailSec = args.tail;
  req.loops = args.loops;
  req.mp3Kbps = args.mp3_kbps;
  req.analyze = args.analyze;
  if (args.stems) req.stems = true;

  render::RenderEnv env;
  env.factory_dir = std::move(factory_dir);
  if (args.packs_dir) env.packs_dir = fs::path(*args.packs_dir);
  fs::path pp(project_path);
  // A bare "song.json" has an empty parent path, so base_dir is then empty too; "songs/a.json"
  // gives "songs".
  if (pp.has_relative_path()) env.base_dir = pp.parent_path();
  env.project_file = pp;
  env.factories = factories;
  env.cache = samples::SampleCache::create(
      [](std::string_view level, std::string_view message) { say(fmt::format("[{}] {}", level, message)); });
  // Nothing in this mode sets the flag, so a render started here is not cancelled through it.
  env.cancel = std::make_shared<std::atomic<bool>>(false);
  env.progress = [](double) {};
  env.log = [](std::string_view level, std::string_view message) { say(fmt::format("[{}] {}", level, message)); };
  env.engine_sample_rate = 48000.0;

  // The steady clock keeps the reported time independent of changes to the system clock. Reading
  // the project and building the model are not counted.
  auto t0 = std::chrono::steady_clock::now();
  auto result = render::run_render(loaded, req, env);
  if (!result) {
    say(fmt::format("Render failed: {}", result.error()));
    return 1;
  }
  double elapsed = std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  say(fmt::format("[info] rendered {:.2f} s of audio in {:.2f} s", result->durationSec, elapsed));
  std::string line = protocol::to_ordered_text(*result) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace engine
