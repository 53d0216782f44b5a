#include "analyzer/wav.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "analyzer/audio.h"
#include "base/files.h"
#include "base/json_clean.h"
#include "dsp/wav.h"

namespace analyzer::wav {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeader = dsp::wav::kExtensibleHeader;
constexpr uint64_t kCancelStride = 262144;

// Both sizes stay 0 until the file is finished.
std::array<uint8_t, kHeader> header(uint16_t channels, uint32_t rate, uint32_t data_bytes, bool finished) {
  return dsp::wav::extensible_header(channels, rate, 32, true,
                                     finished ? std::optional<uint32_t>(data_bytes) : std::nullopt);
}

// The system ends a file name at a NUL character, so such a path would be
// written under its first part while the answer names it whole.
std::optional<std::string> path_fault(const std::string& out) {
  if (out.find('\0') == std::string::npos) return std::nullopt;
  return fmt::format("Cannot write {}: a file name cannot contain a NUL character", out);
}

// Makes `folder` and its missing ancestors into `made`; a failure reads
// "Cannot create <what> <folder>: <why>".
Result<Ok> make_folder(dsp::files::MadeFolders& made, const fs::path& folder, std::string_view what) {
  if (folder.empty()) return Ok{};
  auto st = made.make(folder);
  if (st) return Ok{};
  // The sentence is the analyzer's own; the reason is the system's.
  const std::string said = st.error(), head = fmt::format("Cannot create folder {}: ", dsp::files::display(folder));
  const std::string why = said.starts_with(head) ? said.substr(head.size()) : said;
  return Result<Ok>::fail(fmt::format("Cannot create {} {}: {}", what, folder.string(), why));
}

// A partial file of a killed job: "<name>.<random>.wav.partial".
bool stale_partial(const std::string& name) { return dsp::files::is_temp_name(name, "wav.partial"); }

// A new partial file beside `target`, locked as its writer's, once the
// partial files that killed jobs left in that folder are gone.
Result<int> create_partial(const fs::path& target, fs::path& created) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  dsp::files::remove_unheld(folder, stale_partial);
  dsp::files::FolderLock lock(folder);
  lock.lock_shared();
  auto fd = dsp::files::create_unique(target, "wav.partial", created);
  if (!fd) return Result<int>::fail(fd.error());
  dsp::files::lock_temp(*fd);
  return *fd;
}

// Writes the temporary file, then renames it. `cancelled` is polled before
// frame 0 and every 262144 frames.
template <class Cancelled>
JobResult<Ok> write_file(const std::string& out, const std::vector<std::span<const float>>& chans, size_t frames,
                         uint32_t rate, Cancelled&& cancelled) {
  using R = JobResult<Ok>;
  auto failed = [](std::string s) { return R::fail(JobError::failed(std::move(s))); };
  if (auto fault = output_fault(out)) return failed(*fault);

  fs::path target(out);
  // The folders made on the way go again unless the file comes to be.
  dsp::files::MadeFolders made;
  auto made_folder = make_folder(made, target.parent_path(), "the folder");
  if (!made_folder) return failed(made_folder.error());

  const uint16_t channels = chans.size() >= 2 ? 2 : 1;
  const uint64_t data_bytes = static_cast<uint64_t>(frames) * channels * 4u;

  // A fresh file of our own, so that neither a concurrent job writing a
  // name with the same stem nor a link planted beside the target can mix
  // into it or be overwritten.
  fs::path tmp_path;
  auto opened = create_partial(target, tmp_path);
  if (!opened) return failed(opened.error());
  const int fd = *opened;
  const std::string tmp = tmp_path.string();
  // A copy that keeps the file's lock from its close until it is renamed,
  // so that no other job's clean-up takes it for a killed job's.
  const int hold = ::dup(fd);
  auto let_go = [&] {
    if (hold >= 0) ::close(hold);
  };
  auto abandon = [&](std::optional<std::string> why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    let_go();
    return why ? failed(fmt::format("Cannot write {}: {}", tmp, *why)) : R::fail(JobError::cancelled());
  };
  if (data_bytes > UINT32_MAX - 60u) return abandon("the audio is too long for a WAV file");

  auto write_all = [&](const void* data, size_t n) -> bool {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };

  auto h = header(channels, rate, 0, false);
  if (!write_all(h.data(), kHeader)) return abandon(std::strerror(errno));

  std::vector<float> buf;
  constexpr size_t kChunk = 16384;
  buf.reserve(kChunk * channels);
  for (size_t start = 0; start < frames || start == 0; start += kChunk) {
    if (start % kCancelStride == 0 && cancelled()) return abandon(std::nullopt);
    if (start >= frames) break;
    size_t end = std::min(frames, start + kChunk);
    buf.clear();
    for (size_t i = start; i < end; ++i) {
      for (uint16_t c = 0; c < channels; ++c) {
        float v = chans.empty() ? 0.0f : chans[c][i];
        buf.push_back(std::isfinite(v) ? v : 0.0f);
      }
    }
    if (!write_all(buf.data(), buf.size() * sizeof(float))) return abandon(std::strerror(errno));
  }

  h = header(channels, rate, static_cast<uint32_t>(data_bytes), true);
  if (::pwrite(fd, h.data() + 4, 4, 4) != 4 || ::pwrite(fd, h.data() + 64, 4, 64) != 4) return abandon(std::strerror(errno));
  if (::fsync(fd) != 0) return abandon(std::strerror(errno));
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    let_go();
    return failed(fmt::format("Cannot write {}: {}", tmp, why));
  }
  if (::rename(tmp.c_str(), out.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    let_go();
    return failed(fmt::format("Cannot move the finished audio to {}: {}", out, why));
  }
  let_go();
  made.keep();
  return Ok{};
}

constexpr size_t kWriterBuffer = 65536;

bool write_fd(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::optional<std::string> blank_output(const std::string& out) {
  if (dsp::json_clean::trim(out).empty()) return "No output path was given";
  return std::nullopt;
}

std::optional<std::string> output_fault(const std::string& out) {
  if (auto blank = blank_output(out)) return blank;
  if (auto nul = path_fault(out)) return nul;
  // A path that names a folder ("out/", "out/.") could never be renamed
  // onto: refused before any work, and before any folder is made.
  struct stat st;
  if (dsp::files::names_no_file(out) || (::lstat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return fmt::format("Cannot write {}: {}", out, std::strerror(EISDIR));
  return std::nullopt;
}

std::optional<std::string> replaces_input(const std::string& in, const std::string& out) {
  struct stat input, output;
  if (in.find('\0') != std::string::npos || out.find('\0') != std::string::npos) return std::nullopt;
  if (::stat(in.c_str(), &input) != 0) return std::nullopt;
  bool same = false;
  if (::stat(out.c_str(), &output) == 0) {
    same = input.st_dev == output.st_dev && input.st_ino == output.st_ino;
  } else {
    std::error_code e1, e2;
    const fs::path a = fs::canonical(in, e1), b = fs::weakly_canonical(out, e2);
    same = !e1 && !e2 && a == b;
  }
  if (!same) return std::nullopt;
  return fmt::format("Cannot write {}: the output would replace the input {}", out, in);
}

Result<Ok> write_mono(const std::string& out, std::span<const float> samples, uint32_t sample_rate) {
  auto r = write_file(out, {samples}, samples.size(), sample_rate, [] { return false; });
  if (!r) return Result<Ok>::fail(r.error().message);
  return Ok{};
}

JobResult<Ok> write_channels(const std::string& out, const std::vector<std::span<const float>>& channels,
                             uint32_t sample_rate, const JobCtx& ctx) {
  size_t frames = 0;
  if (!channels.empty()) {
    frames = channels[0].size();
    for (const auto& c : channels) frames = std::min(frames, c.size());
  }
  std::vector<std::span<const float>> written(channels.begin(),
                                              channels.begin() + static_cast<long>(std::min<size_t>(channels.size(), 2)));
  return write_file(out, written, frames, sample_rate, [&] { return ctx.cancelled(); });
}

Result<Writer> Writer::create(const std::string& target, uint16_t channels, uint32_t sample_rate) {
  if (auto fault = path_fault(target)) return Result<Writer>::fail(*fault);
  Writer w;
  std::filesystem::path created;
  auto fd = create_partial(target, created);
  if (!fd) return Result<Writer>::fail(fd.error());
  w.fd_ = *fd;
  w.hold_ = ::dup(*fd);
  w.path_ = created.string();
  w.channels_ = channels;
  w.rate_ = sample_rate;
  auto h = header(channels, sample_rate, 0, false);
  if (!write_fd(w.fd_, h.data(), kHeader)) {
    // A full disk takes the name but not the header: what was made goes.
    const std::string why = std::strerror(errno);
    ::close(std::exchange(w.fd_, -1));
    ::unlink(w.path_.c_str());
    w.release();
    return Result<Writer>::fail(fmt::format("Cannot write {}: {}", target, why));
  }
  w.buffer_.reserve(kWriterBuffer);
  return w;
}

Writer::Writer(Writer&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), hold_(std::exchange(o.hold_, -1)), path_(std::move(o.path_)), channels_(o.channels_), rate_(o.rate_), frames_(o.frames_),
      buffer_(std::move(o.buffer_)) {}

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    release();
    fd_ = std::exchange(o.fd_, -1);
    hold_ = std::exchange(o.hold_, -1);
    path_ = std::move(o.path_);
    channels_ = o.channels_;
    rate_ = o.rate_;
    frames_ = o.frames_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
  release();
}

void Writer::release() {
  if (hold_ >= 0) ::close(std::exchange(hold_, -1));
}

uint64_t Writer::max_frames(uint16_t channels) {
  return dsp::wav::max_frames(kHeader, 4u * channels);
}

Result<Ok> Writer::flush() {
  if (buffer_.empty()) return Ok{};
  if (!write_fd(fd_, buffer_.data(), buffer_.size() * sizeof(float))) return Result<Ok>::fail(std::strerror(errno));
  buffer_.clear();
  return Ok{};
}

Result<Ok> Writer::write(std::span<const float> interleaved) {
  if (fd_ < 0) return Result<Ok>::fail("the file is closed");
  for (float v : interleaved) {
    buffer_.push_back(std::isfinite(v) ? v : 0.0f);
    if (buffer_.size() >= kWriterBuffer) {
      auto r = flush();
      if (!r) return r;
    }
  }
  frames_ += interleaved.size() / channels_;
  return Ok{};
}

Result<Ok> Writer::finish() {
  if (fd_ < 0) return Result<Ok>::fail("the file is closed");
  auto r = flush();
  if (!r) return r;
  if (frames_ > max_frames(channels_)) return Result<Ok>::fail("the audio is too long for a WAV file");
  auto h = header(channels_, rate_, static_cast<uint32_t>(frames_ * channels_ * 4u), true);
  if (::pwrite(fd_, h.data() + 4, 4, 4) != 4 || ::pwrite(fd_, h.data() + 64, 4, 64) != 4) return Result<Ok>::fail(std::strerror(errno));
  if (::fsync(fd_) != 0) return Result<Ok>::fail(std::strerror(errno));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Result<Ok>::fail(std::strerror(errno));
  return Ok{};
}

JobResult<protocol::ExtractResult> extract(const protocol::ExtractArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::ExtractResult>;
  if (auto fault = output_fault(args.out)) return R::fail(JobError::failed(*fault));
  if (auto clash = replaces_input(args.path, args.out)) return R::fail(JobError::failed(*clash));
  ctx.progress("decoding", -1.0f);
  // A copy is whole or not made: a file past the frame limit is refused.
  auto loaded = audio::load(args.path, ctx, audio::Overlong::Refuse);
  if (!loaded) return R::fail(loaded.error());
  if (ctx.cancelled()) return R::fail(JobError::cancelled());

  const auto& chans = loaded->channels;
  std::vector<std::span<const float>> taken;
  for (size_t c = 0; c < chans.size() && c < 2; ++c) taken.emplace_back(chans[c]);

  ctx.progress("writing", 0.5f);
  double rounded = std::round(static_cast<double>(loaded->sample_rate));
  uint32_t rate = static_cast<uint32_t>(std::clamp(rounded, 0.0, static_cast<double>(UINT32_MAX)));
  auto written = write_channels(args.out, taken, rate, ctx);
  if (!written) return R::fail(written.error());
  ctx.progress("writing", 1.0f);

  protocol::ExtractResult result;
  result.channels = taken.size() >= 2 ? 2 : 1;
  result.frames = chans[0].size();
  result.path = args.out;
  result.sampleRate = rate;
  return result;
}

}  // namespace analyzer::wav
