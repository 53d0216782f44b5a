// The render's WAV writer: stereo files in three sample formats, written to
// a temporary beside the target and renamed over it once complete.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "dsp/wav.h"
#include "engine/render/render.h"

namespace engine::render {

namespace {

std::size_t wav_header_size(const WavSpec& spec) {
  return spec.extensible ? dsp::wav::kExtensibleHeader : dsp::wav::kBasicHeader;
}

// Rounded half away from zero and saturated; NaN gives 0.
std::int32_t wav_integer(float s, float scale) {
  if (std::isnan(s)) return 0;
  // At 16 bits, 0.5 scales to 16383.5 and rounds to 16384, and -1.0 gives -32767, so the lowest
  // code, -32768, does not occur.
  float v = std::round(std::clamp(s, -1.0f, 1.0f) * scale);
  return static_cast<std::int32_t>(std::clamp(v, -scale - 1.0f, scale));
}

// Writes one sample, low byte first, and moves `p` past it; the caller must have room for it.
// Float samples keep their exact bits, so values beyond full scale and NaN pass through, while the
// integer formats saturate in wav_integer.
void put_sample(std::uint8_t*& p, const WavSpec& spec, float s) {
  if (spec.is_float) {
    std::uint32_t bits;
    std::memcpy(&bits, &s, 4);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
    return;
  }
  const float scale = spec.bytes_per_sample == 2 ? 32767.0f : 8388607.0f;
  // The unsigned cast keeps the two's complement bits, so -32767 becomes 0xFFFF8001 and wav16
  // stores its low bytes, 01 then 80.
  auto v = static_cast<std::uint32_t>(wav_integer(s, scale));
  for (int i = 0; i < spec.bytes_per_sample; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string wav_os_error(int err) { return std::strerror(err); }

}  // namespace

std::optional<WavSpec> wav_spec(std::string_view format) {
  if (format == "wav16") return WavSpec{2, false, false};
  if (format == "wav24") return WavSpec{3, false, true};
  if (format == "wav32f") return WavSpec{4, true, true};
  return std::nullopt;
}

// Must hold before wav_header is called, which narrows the data size to 32 bits.
bool wav_fits(const WavSpec& spec, std::uint64_t frames) {
  return frames <= dsp::wav::max_frames(wav_header_size(spec), 2u * spec.bytes_per_sample);
}

// The data size counts both channels: 48000 frames of wav24 take 48000 * 2 * 3 = 288000 bytes.
std::vector<std::uint8_t> wav_header(const WavSpec& spec, std::uint32_t rate, std::uint64_t frames) {
  const auto bits = static_cast<std::uint16_t>(8 * spec.bytes_per_sample);
  const auto data = static_cast<std::uint32_t>(frames * 2u * spec.bytes_per_sample);
  if (spec.extensible) {
    auto h = dsp::wav::extensible_header(2, rate, bits, spec.is_float, data);
    return {h.begin(), h.end()};
  }
  auto h = dsp::wav::basic_header(2, rate, bits, spec.is_float, data);
  return {h.begin(), h.end()};
}

// Returns the refusal text, or nothing when the write may go ahead. A path that lstat cannot read
// also passes, leaving later steps to report the trouble.
std::optional<std::string> refuse_folder(const std::filesystem::path& path) {
  // A folder cannot be renamed over, so it is refused before anything is
  // written beside it. A link is replaced, not followed, and so passes.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fmt::format("Cannot write {}: {}", dsp::files::display(path), wav_os_error(EISDIR));
  return std::nullopt;
}

// Takes over the temporary, its open descriptor and the folders made for it; all are undone on
// destruction unless move_into_place() succeeds or keep() is called.
PendingFile::PendingFile(std::filesystem::path temp, std::filesystem::path target, int fd,
                         dsp::files::MadeFolders made)
    : temp_(std::move(temp)), target_(std::move(target)), fd_(fd), made_(std::move(made)) {}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : temp_(std::move(o.temp_)),
      target_(std::move(o.target_)),
      fd_(std::exchange(o.fd_, -1)),
      made_(std::move(o.made_)) {
  // A moved-from path has no promised value, so it is emptied here; otherwise the old object's
  // destructor could unlink the file the new one owns.
  o.temp_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    // The file this object held so far is dropped before the other's is taken over.
    discard();
    temp_ = std::move(o.temp_);
    target_ = std::move(o.target_);
    fd_ = std::exchange(o.fd_, -1);
    made_ = std::move(o.made_);
    o.temp_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

// Unlinks before closing, so the lock is held until the name is gone, and undoes the folders last,
// when the temporary is no longer in them. The fields are reset, so a second call does not unlink
// or close again.
void PendingFile::discard() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  made_.undo();
}

// On failure the object still owns the temporary, and its destructor deletes it unless the caller
// calls keep().
dsp::Status PendingFile::move_into_place() {
  // rename(2) replaces the target in one step, so an earlier file is never
  // lost to a failed move.
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return dsp::Error{fmt::format("Cannot move render into place at {}: {}", dsp::files::display(target_),
                                  wav_os_error(errno))};
  // The temporary name no longer exists after the rename; clearing it stops discard() from
  // unlinking whatever might later take that name.
  temp_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  made_.keep();
  return {};
}

void PendingFile::keep() {
  temp_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  made_.keep();
}

// The left channel sets the frame count: a shorter right channel is filled with silence and a
// longer one is cut. The target itself is untouched until the caller moves the result into place.
dsp::Result<PendingFile> write_wav_pending(const std::filesystem::path& path, std::string_view format,
                                           std::span<const float> left, std::span<const float> right,
                                           std::uint32_t rate, const std::atomic<bool>* cancel) {
  auto spec = wav_spec(format);
  if (!spec) return dsp::Error{fmt::format("Unknown WAV format '{}' (use wav16, wav24 or wav32f)", format)};
  if (auto folder = refuse_folder(path)) return dsp::Error{*folder};
  const std::string shown = dsp::files::display(path);
  const std::size_t frames = left.size();
  if (!wav_fits(*spec, frames))
    return dsp::Error{
        fmt::format("Cannot write {}: the audio is too long for a WAV file (over 4 GiB)", shown)};

  // The folders made on the way go again when no file comes to be in them,
  // whatever ends the write: they go with the pending file.
  dsp::files::MadeFolders made;
  if (auto st = made.make(path.parent_path()); !st) return dsp::Error{st.error()};
  std::filesystem::path tmp;
  auto fd = create_locked_temp(path, "wav.part", tmp, cancel);
  // A cancelled wait passes its error on as it is, without the "Cannot write" wording.
  if (!fd && cancel && cancel->load()) return dsp::Error{fd.error()};
  if (!fd) return dsp::Error{fmt::format("Cannot write {}: {}", shown, fd.error())};
  // From here `pending` owns the descriptor, so each error return below also removes the
  // temporary.
  PendingFile pending(tmp, path, *fd, std::move(made));

  std::string failure;
  auto header = wav_header(*spec, rate, frames);
  if (auto w = dsp::files::write_all(*fd, header); !w) failure = w.error();
  std::vector<std::uint8_t> buf(1 << 20);
  const std::size_t block = 2u * spec->bytes_per_sample;
  // Only whole frames go in a chunk: wav24 fits 174762 frames of 6 bytes, leaving 4 of the 1048576
  // bytes unused.
  const std::size_t per_chunk = buf.size() / block;
  for (std::size_t done = 0; failure.empty() && done < frames;) {
    const std::size_t n = std::min(per_chunk, frames - done);
    std::uint8_t* p = buf.data();
    for (std::size_t i = done; i < done + n; ++i) {
      put_sample(p, *spec, left[i]);
      put_sample(p, *spec, i < right.size() ? right[i] : 0.0f);
    }
    if (auto w = dsp::files::write_all(*fd, std::span(buf.data(), n * block)); !w) failure = w.error();
    done += n;
  }
  // Syncing before the rename reports late write errors while the earlier target still exists; an
  // interrupted call is repeated.
  if (failure.empty())
    while (::fsync(*fd) != 0)
      if (errno != EINTR) {
        failure = wav_os_error(errno);
        break;
      }
  // The descriptor stays open until the move: it holds the lock that tells
  // other processes' clean-up the file is still wanted.
  if (!failure.empty()) return dsp::Error{fmt::format("Cannot write {}: {}", shown, failure)};
  return pending;
}

dsp::Status write_wav(const std::filesystem::path& path, std::string_view format, std::span<const float> left,
                      std::span<const float> right, std::uint32_t rate, const std::atomic<bool>* cancel) {
  auto pending = write_wav_pending(path, format, left, right, rate, cancel);
  if (!pending) return dsp::Error{pending.error()};
  if (auto st = pending->move_into_place(); !st) {
    pending->keep();  // the finished render stays under its temporary name
    return st;
  }
  return {};
}

// Peak level of both channels in dB relative to 1.0: 0.5 gives about -6.02. NaN and infinities are
// skipped, and silent or empty input gives the floor of -120, which also avoids taking the
// logarithm of zero.
double peak_db(std::span<const float> left, std::span<const float> right) {
  float peak = 0.0f;
  for (auto ch : {left, right})
    for (float s : ch)
      if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  if (peak <= 0.0f) return -120.0;
  return std::max(20.0 * std::log10(static_cast<double>(peak)), -120.0);
}

}  // namespace engine::render
