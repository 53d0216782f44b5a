/*
 * Writes the four stems of a job as stereo WAV files that replace an earlier run's files together.
 * create makes the folder and opens a partial file per stem, write appends frames and gathers
 * level figures, and finish pads short stems, completes the files, sets old ones aside, moves the
 * new ones in and returns the levels. If finish has not succeeded, the destructor discards the
 * partial files; a failed move also brings the old files back.
 */
#include "analyzer/separate/writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"

namespace analyzer::separate::writer {

namespace fs = std::filesystem;

namespace {

// Holds the function finish uses for the final move, so set_move_into_place can substitute
// another. Atomic, so that a change and a read may come from different threads.
std::atomic<RenameFn> move_into_place{&std::rename};

// A file of an earlier run that a new stem would replace. A folder in the
// way is left for the rename to refuse.
bool replaceable(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a link is set aside as a link, even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Renames without ever replacing a file; the new name, or the reason.
Result<std::string> set_aside(const std::string& path) {
  for (unsigned n = 0; n < 1000; ++n) {
    std::string aside = fmt::format("{}.previous-{}-{}", path, ::getpid(), n);
    // RENAME_NOREPLACE has the kernel refuse a taken name in the same step, leaving no gap between
    // test and rename. "a.wav" becomes "a.wav.previous-812-0" for process 812, or "-1" if that
    // exists. Other errors end the search at once.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return Result<std::string>::fail(std::strerror(errno));
  }
  return Result<std::string>::fail(std::strerror(EEXIST));
}

float level_db(double amplitude) {
  // Written as a negation so that NaN also lands on the floor. Full scale 1.0 gives 0 dB, 0.5
  // about -6.02 dB.
  if (!(amplitude > 0)) return -120.0f;
  return std::max(-120.0f, static_cast<float>(20.0 * std::log10(amplitude)));
}

}  // namespace

std::string stem_path(const std::string& folder, std::size_t stem) {
  // `stem` indexes the name table unchecked, so it must be below the number of names.
  return (fs::path(folder) / fmt::format("{}.wav", kStemNames[stem])).string();
}

void set_move_into_place(RenameFn fn) { move_into_place = fn ? fn : &std::rename; }

Result<StemFiles> StemFiles::create(const std::string& folder, uint32_t sample_rate, uint64_t expected_frames) {
  using R = Result<StemFiles>;
  // The system would end the name at the NUL and make a folder of its first part.
  if (folder.find('\0') != std::string::npos) {
    return R::fail(fmt::format("Cannot create the stem folder {}: a folder name cannot contain a NUL character", folder));
  }
  StemFiles files;
  // The folders made on the way go again unless the stems come to be.
  if (auto st = files.made_.make(folder); !st) {
    // The folder helper's error may open with its own heading, which is cut off so that the
    // message does not name the folder twice.
    const std::string said = st.error(), head = fmt::format("Cannot create folder {}: ", dsp::files::display(folder));
    return R::fail(fmt::format("Cannot create the stem folder {}: {}", folder,
                               said.starts_with(head) ? said.substr(head.size()) : said));
  }
  files.expected_ = expected_frames;
  for (std::size_t i = 0; i < kStemNames.size(); ++i) {
    Stem& s = files.stems_[i];
    s.name = kStemNames[i];
    s.final_path = stem_path(folder, i);
  }
  // Sizes past the header's 32-bit fields would be written wrapped.
  if (expected_frames > wav::Writer::max_frames(2)) {
    return R::fail(fmt::format("Cannot write {}: the audio is too long for a WAV file", files.stems_[0].final_path));
  }
  for (Stem& s : files.stems_) {
    auto w = wav::Writer::create(s.final_path, 2, sample_rate);
    if (!w) return R::fail(w.error());  // drops what was made
    // Kept apart from the writer, because discard needs the name after the writer is gone.
    s.partial = w->path();
    s.writer.emplace(std::move(*w));
  }
  return files;
}

// The source gives up `live_`, so its destructor does not delete files that now belong to the new
// object.
StemFiles::StemFiles(StemFiles&& o) noexcept
    : expected_(o.expected_),
      finished_(o.finished_),
      live_(std::exchange(o.live_, false)),
      stems_(std::move(o.stems_)),
      made_(std::move(o.made_)) {}

StemFiles::~StemFiles() {
  if (live_ && !finished_) discard();
}

// Unlink results are ignored: once a stem has been moved, its partial name no longer exists and
// that call simply fails.
void StemFiles::discard() {
  for (Stem& s : stems_) {
    s.writer.reset();
    if (!s.partial.empty()) ::unlink(s.partial.c_str());
    if (s.moved) {
      ::unlink(s.final_path.c_str());
      s.moved = false;
    }
  }
}

Result<Ok> StemFiles::write(std::size_t stem, std::span<const float> left, std::span<const float> right) {
  if (stem >= stems_.size()) return Result<Ok>::fail(fmt::format("no stem number {}", stem));
  Stem& s = stems_[stem];
  if (!s.writer) return Result<Ok>::fail("stem writer already closed");
  // Frames past the expected length are dropped without an error: with 1000 expected and 900
  // written, a block of 256 adds 100. The inner min keeps the unsigned subtraction from wrapping.
  const uint64_t missing = expected_ - std::min(expected_, s.frames);
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left.size(), missing));
  if (right.size() < n) return Result<Ok>::fail("stem channels differ in length");
  std::vector<float> frames(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      float v = c == 0 ? left[i] : right[i];
      // Replaced before the statistics, because a single NaN or infinity would spoil the sum of
      // squares for the whole stem.
      if (!std::isfinite(v)) v = 0.0f;
      s.peak = std::max(s.peak, std::abs(v));
      s.sum_squares += static_cast<double>(v) * v;
      frames[2 * i + static_cast<std::size_t>(c)] = v;
    }
  }
  auto r = s.writer->write(frames);
  if (!r) return Result<Ok>::fail(fmt::format("Cannot write {}: {}", s.final_path, r.error()));
  // Counted only after the write has succeeded, since finish derives the missing silence from this
  // number.
  s.frames += n;
  return Ok{};
}

Result<std::array<StemInfo, 4>> StemFiles::finish() {
  using R = Result<std::array<StemInfo, 4>>;
  for (Stem& s : stems_) {
    if (!s.writer) return R::fail("stem writer already closed");
    if (s.frames < expected_) {
      constexpr std::size_t kBlock = 16384;
      const std::vector<float> silence(2 * kBlock, 0.0f);
      while (s.frames < expected_) {
        // 40000 missing frames are written as 16384, 16384 and 7232.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kBlock, expected_ - s.frames));
        auto r = s.writer->write(std::span(silence).first(2 * n));
        if (!r) return R::fail(fmt::format("Cannot write {}: {}", s.final_path, r.error()));
        s.frames += n;
      }
    }
    // The writer keeps its hold on the file until it is in place.
    auto r = s.writer->finish();
    if (!r) return R::fail(fmt::format("Cannot finish {}: {}", s.final_path, r.error()));
  }

  // The previous run's files step aside until all four new ones are in.
  std::vector<std::pair<std::string, std::string>> aside;  // final, set-aside name
  // Undoes the swap: the new files go first, so a stem that had no predecessor leaves nothing
  // behind, then the old files get their names back.
  auto restore = [&] {
    for (Stem& s : stems_) {
      if (s.moved) {
        ::unlink(s.final_path.c_str());
        s.moved = false;
      }
    }
    for (const auto& [final_path, kept] : aside) std::rename(kept.c_str(), final_path.c_str());
  };
  for (Stem& s : stems_) {
    if (!replaceable(s.final_path)) continue;
    auto kept = set_aside(s.final_path);
    if (!kept) {
      restore();
      return R::fail(fmt::format("Cannot move {} into place: {}", s.final_path, kept.error()));
    }
    // Noted right after its rename, so a failure on a later stem can still restore this one.
    aside.emplace_back(s.final_path, *kept);
  }
  for (Stem& s : stems_) {
    if (move_into_place.load()(s.partial.c_str(), s.final_path.c_str()) != 0) {
      // Saved first, because the calls in restore() can overwrite errno.
      const std::string why = std::strerror(errno);
      restore();
      return R::fail(fmt::format("Cannot move {} into place: {}", s.final_path, why));
    }
    s.moved = true;
  }
  // The old files are deleted only now that no further move can fail and call for them.
  for (const auto& [final_path, kept] : aside) ::unlink(kept.c_str());
  for (Stem& s : stems_) s.writer.reset();
  made_.keep();
  // From here on the destructor leaves the files alone.
  finished_ = true;

  std::array<StemInfo, 4> out;
  // Two samples per frame, with padded silence included in the average. The minimum of 1 avoids 0
  // / 0 for an empty job, which then reports -120 dB.
  const double samples = std::max<double>(2.0 * static_cast<double>(expected_), 1.0);
  for (std::size_t i = 0; i < stems_.size(); ++i) {
    const Stem& s = stems_[i];
    out[i].name = s.name;
    out[i].path = s.final_path;
    out[i].peak_db = level_db(s.peak);
    out[i].rms_db = level_db(std::sqrt(s.sum_squares / samples));
  }
  return out;
}

}  // namespace analyzer::separate::writer
