/*
 * Loads an SFZ file, or a single audio file, into a set that has to fit a byte limit. For an SFZ,
 * load_sfz parses the text, plans the jobs and lets several threads draw them from a shared
 * counter, all charging one Budget. After the join the outcomes are put back into job order and
 * passed to build::assemble. A job normally tries the chunked decode first and falls back to
 * decoding the whole file. Files without the sfz extension are decoded whole in load_set.
 */
#include "dsp/instruments/multisampler/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_clean.h"
#include "dsp/decode.h"
#include "dsp/instruments/multisampler/build.h"

namespace dsp::instruments::multisampler::load {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Outcome = std::variant<set::MsSample, JobErr>;

double elapsed_ms(Clock::time_point t0) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return ms > 0.0 ? ms : 0.0;
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

Outcome failed(std::string message) { return JobErr{JobErr::Kind::Failed, std::move(message)}; }

// The whole of a regular file. A FIFO or device is refused before any read,
// so it can neither block nor flood the loader.
Result<std::string> read_regular(const fs::path& path) {
  const std::string shown = files::display(path);
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The type is then checked
  // on the descriptor, so the file examined is the same one that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{fmt::format("Cannot open {}: {}", shown, std::strerror(errno))};
  // Closes the descriptor on every way out. An error's text is built before this destructor runs,
  // so close() cannot disturb the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{fmt::format("Cannot open {}: {}", shown, std::strerror(errno))};
  if (S_ISDIR(st.st_mode)) return Error{fmt::format("Cannot open {}: {}", shown, std::strerror(EISDIR))};
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("Cannot open {}: not a regular file", shown)};
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; the same read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error{fmt::format("Cannot open {}: {}", shown, std::strerror(errno))};
    if (r == 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  return bytes;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // A length of 0 marks an invalid sequence. Only one byte is skipped then, so decoding picks up
    // again at the next valid character.
    const std::size_t len = json_clean::utf8_length_at(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// A job path under the SFZ's folder: empty and "." parts dropped, so a
// leading "/" stays inside it.
fs::path resolve(const fs::path& folder, const std::string& job_path) {
  fs::path p = folder;
  std::size_t i = 0;
  // The bound includes size() so that the last part is handled; i then becomes size() + 1 and ends
  // the loop. A trailing slash yields an empty part, which is dropped.
  while (i <= job_path.size()) {
    std::size_t slash = job_path.find('/', i);
    if (slash == std::string::npos) slash = job_path.size();
    const std::string part = job_path.substr(i, slash - i);
    // A part holds no slash, so /= appends it and cannot replace the folder as an absolute path
    // would. "/Kick//./a.wav" under "/sets" becomes "/sets/Kick/a.wav".
    if (!part.empty() && part != ".") p /= part;
    i = slash + 1;
  }
  return p;
}

// The file each job of an SFZ file's plan reads.
std::vector<fs::path> job_paths(const fs::path& sfz, const build::Plan& plan) {
  const fs::path folder = sfz.parent_path();
  std::vector<fs::path> paths;
  paths.reserve(plan.jobs.size());
  for (const auto& j : plan.jobs) paths.push_back(resolve(folder, j.path));
  return paths;
}

// Clamps at the largest value instead of wrapping, so a huge start offset or charge cannot turn
// into a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The chunked decode; any failure but the budget is retried whole by the
// caller.
Outcome decode_chunked(const fs::path& path, std::uint64_t start, std::optional<std::uint64_t> end,
                       Budget& budget) {
  const std::string shown = files::display(path);
  auto opened = decode::open_format(path);
  if (!opened) return failed(opened.error());
  decode::FormatReader& reader = *opened;
  const decode::TrackInfo& track = reader.track();
  if (track.channels <= 0) return failed(fmt::format("No audio track in {}", shown));
  if (!track.codec_supported) return failed(fmt::format("No decoder for {}: unsupported codec {}", shown, track.codec));

  // The frame cap counts from start, not from the beginning of the file, and also bounds a range
  // without an end.
  const std::uint64_t limit = saturating_add(start, decode::kMaxFrames);
  const std::uint64_t range_end = end ? std::min(*end, limit) : limit;
  const std::size_t in_ch = static_cast<std::size_t>(track.channels);
  const std::size_t ch = std::min<std::size_t>(in_ch, 2);
  const float rate = static_cast<float>(track.sample_rate);

  std::vector<std::int16_t> data;
  std::uint64_t charged = 0;
  // With a known length the memory is charged before it is reserved, so a job over the budget
  // stops before decoding. A range of 48000 stereo frames charges 48000 * 2 * 2 = 192000 bytes and
  // reserves 96000 samples. With an unknown length nothing is charged until after the loop.
  if (track.frames) {
    const std::uint64_t known = static_cast<std::uint64_t>(*track.frames);
    const std::uint64_t stop = std::min(known, range_end);
    charged = (stop > start ? stop - start : 0) * ch * 2;
    if (!budget.charge(charged)) return JobErr{JobErr::Kind::OverBudget, {}};
    data.reserve(charged / 2);
  }

  // 16-bit tracks are read as integers and rescaled in integers: the same
  // values as through floats, at a fraction of the cost.
  const bool exact16 = track.pcm16;
  constexpr std::size_t kChunk = 16384;
  std::vector<float> buf(exact16 ? 0 : kChunk * in_ch);
  std::vector<std::int16_t> buf16(exact16 ? kChunk * in_ch : 0);
  // The reserved storage is mapped a stretch ahead of the data, never much
  // beyond it: a header that overstates the length costs no memory.
  constexpr std::size_t kAhead = std::size_t{1} << 22;  // samples (8 MB)
  if (data.capacity() > 0) decode::ask_for_large_pages(data.data(), data.capacity() * sizeof(std::int16_t));
  const std::int16_t* mapped_base = data.data();
  std::size_t mapped = 0;  // samples of `data` mapped so far
  std::uint64_t pos = 0;   // file frames read so far
  bool cut = false;
  while (pos < range_end) {
    const std::size_t got = exact16 ? reader.read_i16(buf16.data(), kChunk) : reader.read(buf.data(), kChunk);
    if (got == 0) {
      const std::string err = reader.error();
      // A read error fails the job only if no frame was kept yet; otherwise the audio decoded so
      // far is used.
      if (!err.empty() && data.empty()) return failed(fmt::format("Failed to read {}: {}", shown, err));
      break;
    }
    // Reading begins at frame 0, and frames before start are discarded. With start = 20000, the
    // first full chunk of 16384 frames adds nothing; the second covers 16384 to 32768, skips 3616
    // frames and keeps 12768.
    const std::uint64_t from = std::max(pos, start);
    const std::uint64_t to = std::min(pos + got, range_end);
    if (from < to) {
      const std::size_t n = static_cast<std::size_t>(to - from);
      const std::size_t skip = static_cast<std::size_t>(from - pos) * in_ch;
      const std::size_t old = data.size();
      const std::size_t need = old + n * ch;
      // The check against the capacity ensures that the resize below does not reallocate, so the
      // stretch mapped here is the one written to.
      if (need > mapped && need <= data.capacity()) {
        const std::size_t upto = std::min(data.capacity(), need + kAhead);
        decode::populate(data.data() + mapped, (upto - mapped) * sizeof(std::int16_t));
        mapped = upto;
      }
      data.resize(need);
      // After a reallocation the old mapping count no longer applies. Counting the whole new
      // capacity as mapped skips the step above for this buffer.
      if (data.data() != mapped_base) {  // grown past the reserve
        mapped_base = data.data();
        mapped = data.capacity();
      }
      std::int16_t* out = data.data() + old;
      if (exact16) {
        const std::int16_t* in = buf16.data() + skip;
        // With one or two channels the layouts match and the samples convert in one run; otherwise
        // only the first two channels of each frame are picked out.
        if (ch == in_ch) {
          for (std::size_t i = 0; i < n * ch; ++i) out[i] = set::rescale_i16(in[i]);
        } else {
          for (std::size_t f = 0; f < n; ++f) {
            for (std::size_t c = 0; c < ch; ++c) out[f * ch + c] = set::rescale_i16(in[f * in_ch + c]);
          }
        }
      } else {
        const float* in = buf.data() + skip;
        for (std::size_t f = 0; f < n; ++f) {
          for (std::size_t c = 0; c < ch; ++c) out[f * ch + c] = set::to_i16(in[f * in_ch + c]);
        }
      }
    }
    pos += got;
    // Marks a range that stops before the known end of the track, which fade_frames takes into
    // account below. Without a known length it stays false.
    if (pos >= range_end) cut = track.frames && range_end < static_cast<std::uint64_t>(*track.frames);
  }
  if (ch == 0 || rate <= 0.0f) return failed(fmt::format("{} contains no decodable audio", shown));
  const std::uint64_t bytes = data.size() * 2;
  // Only what exceeds the charge made up front is added, for a track with no stated length or one
  // longer than stated.
  if (bytes > charged && !budget.charge(bytes - charged)) return JobErr{JobErr::Kind::OverBudget, {}};
  // Asks for the unused reserve back, which matters when the header overstated the length.
  data.shrink_to_fit();

  set::MsSample s;
  s.channels = static_cast<std::uint32_t>(ch);
  s.frames = data.size() / ch;
  s.data = std::move(data);
  s.sample_rate = rate;
  s.root_key = decode::read_wav_root_key(path);
  s.fade = set::fade_frames(s.frames, cut, rate);
  return s;
}

}  // namespace

// The atomic add gives concurrent callers distinct totals, so two jobs cannot both claim the last
// free bytes. Reaching the limit exactly is allowed: with a limit of 100 and 60 used, 40 passes
// and 41 fails. A refused amount stays in the total, and the over flag tells the workers to stop
// and load_sfz to return an Error.
bool Budget::charge(std::uint64_t bytes) {
  const std::uint64_t before = used.fetch_add(bytes);
  if (saturating_add(before, bytes) > max_bytes) {
    over.store(1);
    return false;
  }
  return true;
}

bool is_sfz(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  // Requires a dot followed by three characters and at least one character before it: "Kit.SFZ"
  // passes, a file named just ".sfz" does not.
  if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "sfz";
}

std::string display_name(const fs::path& path) {
  const fs::path name = path.filename();
  // A path such as "kits/" has no usable last part, so the whole path is shown.
  if (name.empty() || name == "." || name == "..") return files::display(path);
  return files::display(name);
}

Outcome decode_range_whole(const fs::path& path, std::uint64_t start, std::optional<std::uint64_t> end,
                           Budget& budget) {
  auto decoded = decode::decode_file(path);
  if (!decoded) return failed(decoded.error());
  const SampleData& d = *decoded;
  const std::uint64_t frames = d.frames();
  const std::uint64_t s = std::min(frames, start);
  // Keeping e at or above s prevents the unsigned e - s from wrapping. A start beyond the file
  // gives an empty sample, which assemble() reports as having no audio. For 1000 frames, start 200
  // and end 500 keep 300 frames, and e < frames marks the slice as cut.
  const std::uint64_t e = end ? std::max(std::min(frames, *end), s) : frames;
  const bool stereo = d.channels.size() >= 2;
  if (!budget.charge((e - s) * (stereo ? 2 : 1) * 2)) return JobErr{JobErr::Kind::OverBudget, {}};
  return set::MsSample::from_slice(d.channels[0].data() + s, stereo ? d.channels[1].data() + s : nullptr, e - s,
                                   d.root_key, e < frames, d.sample_rate);
}

Outcome decode_range(const fs::path& path, std::uint64_t start, std::optional<std::uint64_t> end, Budget& budget) {
  struct stat st {};
  // Checked before any decoder runs, so an absent path or a non-regular file counts as Missing
  // rather than as a decode failure.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return JobErr{JobErr::Kind::Missing, {}};
  if (decode::is_mf_extension(path)) return decode_range_whole(path, start, end, budget);
  Outcome first = decode_chunked(path, start, end, budget);
  auto* err = std::get_if<JobErr>(&first);
  // Going over the budget is final: the flag is already set and the whole load will be refused, so
  // a second decode would be wasted.
  if (!err || err->kind == JobErr::Kind::OverBudget) return first;
  Outcome retry = decode_range_whole(path, start, end, budget);
  // If both ways fail, the message of the chunked decode is the one kept.
  if (auto* again = std::get_if<JobErr>(&retry); again && again->kind == JobErr::Kind::Failed) return first;
  return retry;
}

Result<set::MultiSampleSet> load_sfz(const fs::path& path, const LoadLimits& limits) {
  const auto t0 = Clock::now();
  const std::string name = display_name(path);
  auto bytes = read_regular(path);
  if (!bytes) return Error{bytes.error()};
  const sfz::SfzParsed parsed = sfz::parse(lossy_utf8(*bytes));
  // A file holding only generator regions passes this check; assemble() rejects it later because
  // no region is left.
  if (parsed.regions.empty()) {
    const std::string why = parsed.warnings.empty() ? "" : fmt::format(" ({})", parsed.warnings.front());
    return Error{fmt::format("{} has no playable <region>{}", name, why)};
  }
  const build::Plan plan = build::plan(parsed.regions);
  const std::vector<fs::path> paths = job_paths(path, plan);

  std::size_t threads = limits.threads;
  if (threads == 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown; 4 threads are used then,
    // otherwise at most 8.
    threads = hw == 0 ? 4 : std::min<std::size_t>(hw, 8);
  }
  // No more threads than jobs, but at least one, so that slot 0 exists for the call to work(0)
  // below.
  threads = std::max<std::size_t>(1, std::min(threads, plan.jobs.size()));

  Budget budget;
  budget.max_bytes = limits.max_bytes;
  std::atomic<std::size_t> next{0};
  using Done = std::vector<std::pair<std::size_t, Outcome>>;
  std::vector<Done> per_thread(threads);
  // Each worker gathers outcomes in its own vector and stores them in its own slot, so no lock is
  // needed; the slots are read only after the join.
  const auto work = [&](std::size_t t) {
    Done mine;
    try {
      // The flag is tested before each job, so once one job exceeds the budget the others finish
      // at most their current one.
      while (budget.over.load() == 0) {
        // The atomic counter hands each job index to exactly one worker.
        const std::size_t j = next.fetch_add(1);
        if (j >= plan.jobs.size()) break;
        mine.emplace_back(j, decode_range(paths[j], plan.jobs[j].start, plan.jobs[j].end, budget));
      }
    } catch (...) {
      // A thread that fails leaves all its slots empty.
      return;
    }
    per_thread[t] = std::move(mine);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;  // the threads already running share the jobs
    }
  }
  // If not even one thread could be started, the calling thread does all the jobs.
  if (pool.empty()) work(0);
  for (auto& th : pool) th.join();

  // Checked before the results are used, since jobs may have been left undone once the budget ran
  // out.
  if (budget.over.load() != 0)
    return Error{fmt::format("{} needs more than {:.0f} MB of RAM (the limit per instrument), so it was not loaded; "
                             "trim long samples with end= or map fewer layers",
                             name, megabytes(limits.max_bytes))};

  std::vector<std::optional<Outcome>> slots(plan.jobs.size());
  // Workers finish in no fixed order; storing by job index restores the order assemble() relies
  // on.
  for (auto& done : per_thread)
    for (auto& [j, outcome] : done) slots[j] = std::move(outcome);
  std::vector<build::JobResult> results;
  results.reserve(slots.size());
  for (std::size_t j = 0; j < slots.size(); ++j) {
    const auto not_decoded = [&] { return build::Failed{fmt::format("{} was not decoded", files::display(paths[j]))}; };
    // A slot is empty when the worker that took the job threw and lost its outcomes.
    if (!slots[j]) {
      results.emplace_back(not_decoded());
    } else if (auto* s = std::get_if<set::MsSample>(&*slots[j])) {
      results.emplace_back(std::move(*s));
    } else {
      const JobErr& e = std::get<JobErr>(*slots[j]);
      if (e.kind == JobErr::Kind::Missing)
        results.emplace_back(build::Missing{});
      else if (e.kind == JobErr::Kind::Failed)
        results.emplace_back(build::Failed{e.message});
      else
        results.emplace_back(not_decoded());
    }
  }
  // The copies are made only as far as the budget holds them beside the
  // samples.
  auto set = build::assemble(name, parsed, plan, std::move(results), elapsed_ms(t0), limits.max_bytes);
  if (set) {
    // Paths of missing samples are listed as well. Sorting comes first because unique removes only
    // neighbouring duplicates, which arise when several jobs read one file.
    for (const auto& p : paths) set->files.push_back(p.string());
    std::sort(set->files.begin(), set->files.end());
    set->files.erase(std::unique(set->files.begin(), set->files.end()), set->files.end());
  }
  return set;
}

// Gives one path per decode job without decoding anything, so a file used with several ranges
// appears repeatedly. An unreadable SFZ gives an empty list.
std::vector<fs::path> sfz_sample_files(const fs::path& path) {
  auto bytes = read_regular(path);
  if (!bytes) return {};
  return job_paths(path, build::plan(sfz::parse(lossy_utf8(*bytes)).regions));
}

Result<set::MultiSampleSet> load_set(const fs::path& path, const LoadLimits& limits) {
  if (is_sfz(path)) return load_sfz(path, limits);
  const auto t0 = Clock::now();
  auto decoded = decode::decode_file(path);
  if (!decoded) return Error{decoded.error()};
  const std::string name = display_name(path);
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(decoded->frames()) * std::min<std::size_t>(decoded->channels.size(), 2) * 2;
  // The size counts 16-bit samples of at most two channels, and is checked before the set is built
  // from the decoded audio.
  if (bytes > limits.max_bytes)
    return Error{fmt::format("{} needs {:.0f} MB of RAM, over the {:.0f} MB limit per instrument", name,
                             megabytes(bytes), megabytes(limits.max_bytes))};
  set::MultiSampleSet out = set::MultiSampleSet::from_sample_data(name, *decoded, limits.max_bytes);
  // Taken after the set is built, so the time covers that work as well as the decode.
  out.load_ms = elapsed_ms(t0);
  return out;
}

}  // namespace dsp::instruments::multisampler::load
