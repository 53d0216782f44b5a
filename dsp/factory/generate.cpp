/*
 * Renders library entries into sample files, records them in an index and then clears out
 * leftovers of earlier runs. generate_factory makes the legacy kit job 0 and each list entry a
 * later job, and reads results back in job order, so report and index do not depend on thread
 * timing. A failure at one stage returns before the next, so nothing is deleted unless the files
 * and the index were written. Stale files are found by comparing full paths, so the writing and
 * walking code must spell them alike.
 */
#include "dsp/factory/generate.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "dsp/factory/legacy.h"
#include "dsp/factory/master.h"

namespace fs = std::filesystem;

namespace dsp::factory {

namespace {

// Only these folders are searched for stale files, so anything else under the factory folder, such
// as index.json, is left alone.
constexpr std::string_view kTopFolders[] = {"drums", "808", "fx", "textures", "oneshots"};

// Appends one component at a time; no piece contains a slash, so none can act as an absolute path
// and replace dir. walk_stale builds paths of the same shape, which the kept lookup relies on.
fs::path generate_join(const fs::path& dir, const std::string& rel) {
  fs::path out = dir;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    out /= rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Never asks for more threads than jobs: on 16 processors, 3 jobs give 3 threads and 200 jobs give
// 12.
std::size_t generate_default_threads(std::size_t jobs) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t cpus = online > 0 ? std::min<std::size_t>(static_cast<std::size_t>(online), 12) : 4;
  return std::min(std::max<std::size_t>(jobs, 1), cpus);
}

Result<JobFiles> generate_entry(const fs::path& dir, const library::Spec& spec) {
  master::Finished done = master::finish(spec, spec.generator());
  FactoryFile file;
  file.rel_path = spec.path;
  file.full_path = generate_join(dir, spec.path);
  if (auto st = write_beneath(dir, spec.path, done.bytes); !st) return Error{st.error()};
  file.bytes = done.bytes.size();
  file.stat = stats::measure(spec.path, spec.kind, done.channels, spec.root.has_value(), file.bytes);
  index::IndexEntry e;
  e.path = "factory:" + spec.path;
  e.name = spec.name;
  e.kind = std::string(spec.kind);
  e.tags.assign(spec.tags.begin(), spec.tags.end());
  e.genres.assign(spec.genres.begin(), spec.genres.end());
  e.root_note = spec.root;
  e.length_sec = static_cast<double>(done.length) / 48000.0;
  e.channels = static_cast<std::uint8_t>(done.channel_count);
  if (spec.bars) e.bpm = 128.0;
  e.bars = spec.bars;
  e.peak_db = spec.peak_db;
  JobFiles out;
  out.emplace_back(std::move(file), std::move(e));
  return out;
}

bool generate_stale_extension(const fs::path& p) {
  auto ext = files::extension(p);
  if (!ext) return false;
  std::string lower = *ext;
  // tolower is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "wav" || lower == "tmp";
}

}  // namespace

// Rethrows to recover the exception's type, so e must not be null.
std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "panic";
  }
}

std::vector<FolderCount> FactoryReport::folder_counts() const {
  std::vector<FolderCount> out;
  for (const FactoryFile& f : files) {
    const std::string folder = f.rel_path.substr(0, f.rel_path.find('/'));
    auto it = std::find_if(out.begin(), out.end(), [&](const FolderCount& c) { return c.folder == folder; });
    // insert may reallocate and invalidate the old end iterator, so the counting below continues
    // with the iterator it returns.
    if (it == out.end()) it = out.insert(out.end(), FolderCount{folder, 0, 0});
    ++it->files;
    it->bytes += f.bytes;
  }
  return out;
}

std::string FactoryReport::table(bool verbose) const {
  std::vector<stats::SampleStat> all;
  all.reserve(files.size());
  for (const FactoryFile& f : files) all.push_back(f.stat);
  return stats::table(all, verbose);
}

Status write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const auto ext = files::extension(path);
  return files::write_atomic(path, bytes, ext ? *ext + ".tmp" : std::string("tmp"));
}

Status write_beneath(const fs::path& dir, const std::string& rel, std::span<const std::uint8_t> bytes) {
  const auto ext = files::extension(fs::path(rel).filename());
  // A .wav target goes through a name ending in .wav.tmp, which remove_stale can clear if an
  // interrupted run leaves it behind.
  return files::write_atomic_beneath(dir, rel, bytes, ext ? *ext + ".tmp" : std::string("tmp"));
}

Status walk_stale(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error{fmt::format("Cannot list {}: {}", files::display(folder), ec.message())};
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops and
  // the check after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = folder / it->path().filename();
    std::error_code st_ec;
    // Links are never followed: a link is an entry like any file.
    const fs::file_status st = fs::symlink_status(p, st_ec);
    if (!st_ec && fs::is_directory(st)) {
      if (auto r = walk_stale(p, out); !r) return r;
    } else {
      out.push_back(p);
    }
  }
  if (ec) return Error{fmt::format("Cannot list {}: {}", files::display(folder), ec.message())};
  return {};
}

Result<std::vector<fs::path>> remove_stale(const fs::path& dir, const std::set<fs::path>& kept) {
  std::vector<fs::path> removed;
  for (std::string_view top : kTopFolders) {
    const fs::path folder = dir / top;
    std::error_code ec;
    // Skips a missing folder and also a symbolic link, since symlink_status describes the link
    // itself.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    std::vector<fs::path> found;
    if (auto st = walk_stale(folder, found); !st) return Error{st.error()};
    for (const fs::path& p : found) {
      if (!generate_stale_extension(p) || kept.count(p)) continue;
      const fs::file_status st = fs::symlink_status(p, ec);
      if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) continue;
      if (::unlink(p.c_str()) != 0) {
        return Error{fmt::format("Cannot delete {}: {}", files::display(p), std::generic_category().message(errno))};
      }
      removed.push_back(p);
    }
  }
  return removed;
}

Result<FactoryReport> generate_factory(const fs::path& dir, std::string_view generator,
                                       std::vector<library::Spec> list, const LegacyJob& legacy,
                                       std::size_t threads) {
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{fmt::format("Cannot create folder {}: {}", files::display(dir), ec.message())};

  // Two entries with one path would be written by two threads, so a repeat is refused before any
  // job starts.
  std::set<std::string> paths;
  for (const library::Spec& s : list) {
    if (!paths.insert(s.path).second) return Error{fmt::format("duplicate factory path {}", s.path)};
  }

  using Outcome = Result<JobFiles>;
  // Index i stands for list[i - 1]. The reference captures stay valid because parallel joins its
  // threads before returning.
  const std::function<Outcome(std::size_t)> job = [&](std::size_t i) -> Outcome {
    return i == 0 ? legacy(dir) : generate_entry(dir, list[i - 1]);
  };
  auto results = parallel<Outcome>(list.size() + 1, threads, job);

  FactoryReport report;
  report.dir = dir;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string label = i == 0 ? std::string("the legacy kit") : list[i - 1].path;
    auto& r = results[i];
    // The outer result fails when the job threw, the inner one when it returned an error. The
    // lowest failing index is reported, whichever thread failed first.
    if (!r) return Error{fmt::format("{}: generator panicked: {}", label, r.error())};
    if (!r.value()) return Error{fmt::format("{}: {}", label, r.value().error())};
    for (auto& [file, entry] : r.value().value()) {
      report.files.push_back(std::move(file));
      report.entries.push_back(std::move(entry));
    }
  }

  const std::string text = index::to_json(generator, report.entries);
  report.index_path = dir / "index.json";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto st = write_beneath(dir, "index.json", {bytes, text.size()}); !st) return Error{st.error()};

  // Legacy files are looked up here too, so the legacy job must fill full_path as dir plus
  // components, or its fresh .wav files would count as stale.
  std::set<fs::path> kept;
  for (const FactoryFile& f : report.files) kept.insert(f.full_path);
  auto removed = remove_stale(dir, kept);
  if (!removed) return Error{removed.error()};
  report.removed = std::move(*removed);

  for (const FactoryFile& f : report.files) report.total_bytes += f.bytes;
  report.total_bytes += text.size();
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

Result<FactoryReport> generate_factory(const fs::path& dir, std::string_view generator) {
  std::vector<library::Spec> list = library::specs();
  // Must be computed before list is moved away; the extra job is the legacy kit.
  const std::size_t threads = generate_default_threads(list.size() + 1);
  return generate_factory(dir, generator, std::move(list), legacy::write_kit, threads);
}

}  // namespace dsp::factory
