/*
 * Writes captured audio chunks into WAV take files on a thread of its own. A second thread keeps
 * moving chunks from the capture ring into a backlog; run_writer pops them one by one, opens a
 * part file when a new take number appears and passes each chunk to write_chunk, which converts
 * its rate if it differs from the file's. An end marker, a failed write, a chunk of another take
 * or the end of the loop leads to finish, which renames the part file and sends an AudioDone.
 * Paths arrive as commands and may come later than their take's first chunk. WriterProgress
 * carries the state that other threads read.
 */
#include "engine/io/input_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_clean.h"
#include "base/numbers.h"
#include "base/threads.h"
#include "dsp/wav.h"

namespace engine::input {

namespace fs = std::filesystem;

namespace {

// TakeFile::write copies each float's bytes as they lie in memory, and WAV data is little-endian.
static_assert(std::endian::native == std::endian::little, "take files are written in the machine's byte order");

// In bytes: 16384 samples, about 0.17 s of stereo at 48 kHz. A multiple of 4, so that a full
// buffer holds whole samples.
constexpr std::size_t kTakeBuffer = 1 << 16;
// How long a take's first chunk is held back for its path before the take gets a fallback name.
constexpr auto kRegisterWait = std::chrono::seconds(3);
constexpr auto kIdleSleep = std::chrono::milliseconds(4);
// The wait for a path is cut into steps this long, so that the writer's loop looks at give_up in
// between.
constexpr auto kRegisterStep = std::chrono::milliseconds(20);
// How often the drain thread empties the capture ring: far inside the time
// the ring lasts (0.34 s at 64 frames and 96 kHz).
constexpr auto kDrainStep = std::chrono::milliseconds(4);

std::string take_os_error(int err) { return std::strerror(err); }

// "{base}.wav", or "{base} ({k}).wav" for k = 2, 3, ... when that file or
// its part file exists. Anything whose metadata cannot be read is free.
fs::path first_free_take_name(const fs::path& folder, const std::string& base) {
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    if (fs::exists(fs::status(p, ec))) return true;
    return fs::exists(fs::status(dsp::files::with_extension(p, "wav.part"), ec));
  };
  fs::path candidate = folder / (base + ".wav");
  // With "x.wav" and "x (2).wav" in the folder, the loop stops at k = 3 and gives "x (3).wav".
  for (std::uint64_t k = 2; taken(candidate); ++k) candidate = folder / fmt::format("{} ({}).wav", base, k);
  return candidate;
}

// Whether `path` lies inside `root`, comparing whole components.
bool lies_inside(const fs::path& path, const fs::path& root) {
  // An empty root contains nothing. The comparison is on the text of the paths: "..." parts are
  // folded and links are not followed. "/tmp/ab/x.wav" is not inside "/tmp/a", since the
  // components "ab" and "a" differ; a path equal to the root counts as inside.
  if (root.empty()) return false;
  const fs::path p = path.lexically_normal(), r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// h:mm:ss of `frames` at `rate`.
std::string take_duration_text(std::uint64_t frames, std::uint32_t rate) {
  // Part seconds are dropped: 178,800,000 frames at 48000 Hz are 3725 s, shown as 1:02:05. A rate
  // of 0 counts as 1, so the division is defined.
  const std::uint64_t s = frames / std::max<std::uint32_t>(rate, 1);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

// --- Take files ----------------------------------------------------------

dsp::Result<TakeFile> TakeFile::create(const fs::path& path, std::uint32_t rate, std::uint16_t channels) {
  // O_EXCL makes an entry already at this name an error, so another take's part file is not
  // overwritten; O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return dsp::Error{take_os_error(errno)};
  TakeFile f;
  f.fd_ = fd;
  f.channels_ = channels;
  f.buffer_.resize(kTakeBuffer);
  // On disk at once: from here on the file reads as a take, empty at first.
  const auto header = dsp::wav::extensible_header(channels, rate, 32, true, 0u);
  // If the header cannot be written the name is freed again, and `f`, which already owns the
  // descriptor, closes it on return.
  if (auto w = dsp::files::write_all(fd, std::span(header.data(), header.size())); !w) {
    ::unlink(path.c_str());
    return dsp::Error{w.error()};
  }
  return f;
}

// The source is left with -1, so that its destructor does not close the descriptor that now
// belongs here.
TakeFile::TakeFile(TakeFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), channels_(o.channels_), samples_(o.samples_), on_disk_(o.on_disk_),
      used_(o.used_), buffer_(std::move(o.buffer_)), error_(std::move(o.error_)), halt_(o.halt_) {}

TakeFile& TakeFile::operator=(TakeFile&& o) noexcept {
  if (this != &o) {
    // The file held until now is closed without a flush: samples still in its buffer are lost.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    channels_ = o.channels_;
    samples_ = o.samples_;
    on_disk_ = o.on_disk_;
    used_ = o.used_;
    buffer_ = std::move(o.buffer_);
    error_ = std::move(o.error_);
    halt_ = o.halt_;
  }
  return *this;
}

// Closes without a flush. A file dropped before finish() keeps its part name and the length its
// header last counted.
TakeFile::~TakeFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The header's sizes follow the samples on disk after every write, so the
// file reads as a whole take up to there whatever ends the process.
bool TakeFile::flush() {
  // Once the flag is up the buffer is thrown away and error_ is set, which makes later writes fail
  // too, so the data ends at the last flush.
  if (halt_ && halt_->load()) {
    used_ = 0;
    error_ = "the engine ended";
    return false;
  }
  const auto w = dsp::files::write_all(fd_, std::span(buffer_.data(), used_));
  // Emptied even when the write failed: part of it may have reached the disk, and writing it again
  // would repeat samples.
  used_ = 0;
  if (!w) {
    error_ = w.error();
    return false;
  }
  // write_sizes takes the length from on_disk_, so the count moves first and goes back if the
  // header could not follow. The first flush of a full buffer takes it from 0 to 16384, a data
  // size of 65536 bytes.
  const std::uint64_t before = on_disk_;
  on_disk_ = samples_;
  if (!write_sizes()) {
    error_ = take_os_error(errno);
    on_disk_ = before;
    return false;
  }
  return true;
}

bool TakeFile::write_sizes() {
  // WAV sizes have 32 bits; the cast relies on put() stopping at its limit, by default the one
  // from take_sample_limit.
  const auto data = static_cast<std::uint32_t>(on_disk_ * 4);
  // Only the two size fields of this header are written.
  const auto h = dsp::wav::extensible_header(channels_, 0, 32, true, data);
  const auto riff = dsp::wav::kRiffSizeAt;
  const auto size = dsp::wav::data_size_at(dsp::wav::kExtensibleHeader);
  // pwrite leaves the file position at the end of the data, so the next flush still appends.
  return ::pwrite(fd_, h.data() + riff, 4, static_cast<off_t>(riff)) == 4 &&
         ::pwrite(fd_, h.data() + size, 4, static_cast<off_t>(size)) == 4;
}

// A full buffer is flushed only when the next sample needs its room, so samples_ can be up to
// 16384 ahead of on_disk_. The first error sticks: each later call returns false and counts
// nothing.
bool TakeFile::write(float sample) {
  if (!error_.empty()) return false;
  if (used_ + 4 > buffer_.size() && !flush()) return false;
  std::memcpy(buffer_.data() + used_, &sample, 4);
  used_ += 4;
  ++samples_;
  return true;
}

// Fills the buffer in runs, as a float of 0 is four zero bytes. 40000 zeros into an empty buffer
// go as 16384, 16384 and 7232, with a flush before the second and the third run.
bool TakeFile::write_zeros(std::uint64_t count) {
  while (count > 0) {
    if (!error_.empty()) return false;
    if (used_ + 4 > buffer_.size() && !flush()) return false;
    const std::uint64_t n = std::min<std::uint64_t>(count, (buffer_.size() - used_) / 4);
    std::memset(buffer_.data() + used_, 0, n * 4);
    used_ += n * 4;
    samples_ += n;
    count -= n;
  }
  return true;
}

dsp::Status TakeFile::finish() {
  if (fd_ < 0) return dsp::Error{"the file is closed"};
  if (!error_.empty() || !flush()) return dsp::Error{error_};
  // The data is forced to the disk before finish() renames the part file, so that the final name
  // does not appear ahead of its contents.
  if (::fsync(fd_) != 0) {
    error_ = take_os_error(errno);
    return dsp::Error{error_};
  }
  // fd_ is given up before the close, so that the destructor does not close the same number again,
  // even when this close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return dsp::Error{take_os_error(errno)};
  return {};
}

dsp::Status TakeFile::finish_written() {
  if (fd_ < 0) return dsp::Error{"the file is closed"};
  // Used after a failed write: what is still buffered is given up, and the file is cut back to the
  // samples that the last complete flush counted.
  used_ = 0;
  // Whatever a failed write left past the samples counted goes.
  const auto length = static_cast<off_t>(dsp::wav::kExtensibleHeader + on_disk_ * 4);
  if (::ftruncate(fd_, length) != 0 || !write_sizes() || ::fsync(fd_) != 0) {
    // The text is taken before the close, which may change errno.
    const std::string text = take_os_error(errno);
    ::close(std::exchange(fd_, -1));
    return dsp::Error{text};
  }
  if (::close(std::exchange(fd_, -1)) != 0) return dsp::Error{take_os_error(errno)};
  return {};
}

// The limit is in samples, not frames. It is a whole number of frames times the channel count, so
// a take cut there does not end in the middle of a frame.
std::uint64_t take_sample_limit(std::uint16_t channels) {
  const std::uint16_t k = std::max<std::uint16_t>(channels, 1);
  return dsp::wav::max_frames(dsp::wav::kExtensibleHeader, 4u * k) * k;
}

std::pair<fs::path, fs::path> WriterProgress::paths() const {
  // The writer thread replaces the path when it opens a take, hence the lock.
  std::lock_guard lk(mu);
  return {path, dsp::files::with_extension(path, "wav.part")};
}

std::uint64_t WriterProgress::queued_of(std::uint32_t take) const {
  // The list is the drain thread's last count, renewed about every 4 ms; a take that is not in it
  // has 0 samples waiting as far as that count knows.
  std::lock_guard lk(mu);
  for (const auto& [t, samples] : queued_takes)
    if (t == take) return samples;
  return 0;
}

// --- Folders and names ---------------------------------------------------

fs::path private_temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The user id in the name gives each user of a shared temporary folder a folder of their own.
  return tmp / fmt::format("zelvo-studio-{}", ::getuid());
}

fs::path default_take_folder() { return private_temp_folder() / "Zelvo Studio recordings"; }

dsp::Status check_private_folder(const fs::path& folder, uid_t owner) {
  // Makes only the last component, so the parent has to exist. An entry that is already there is
  // no error yet: the checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return dsp::Error{take_os_error(errno)};
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and describe its target, and the
  // link test below could not fire.
  if (::lstat(folder.c_str(), &st) != 0) return dsp::Error{take_os_error(errno)};
  const std::string shown = dsp::files::display(folder);
  if (S_ISLNK(st.st_mode)) return dsp::Error{fmt::format("{} is a link, not a folder of our own", shown)};
  if (!S_ISDIR(st.st_mode)) return dsp::Error{fmt::format("{} is not a folder", shown)};
  if (st.st_uid != owner) return dsp::Error{fmt::format("{} belongs to another user", shown)};
  // Any right for group or others is refused: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
  // does not.
  if ((st.st_mode & 077) != 0) return dsp::Error{fmt::format("{} is open to other users", shown)};
  return {};
}

fs::path take_path(const fs::path& folder, std::string_view name, std::uint32_t take) {
  // Control characters (C0, DEL and C1) and the characters file systems
  // refuse become one underscore each.
  std::string clean;
  clean.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The test for c < 0x20 comes first and takes the zero byte too, which strchr would otherwise
    // match with the end of its list. "a/b" for take 3 becomes "a_b take 3".
    if (c < 0x20 || c == 0x7f || std::strchr("<>:\"/\\|?*", c) != nullptr) {
      clean += '_';
      ++i;
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // In UTF-8 a C1 control is two bytes, 0xc2 and then 0x80 to 0x9f, and both are replaced by
      // one underscore. Other multi-byte characters are copied byte by byte.
      clean += '_';
      i += 2;
    } else {
      clean += name[i];
      ++i;
    }
  }
  std::string base(dsp::json_clean::trim(clean));
  if (base.empty()) base = "Recording";
  return first_free_take_name(folder, fmt::format("{} take {}", base, take));
}

// --- One take ------------------------------------------------------------

Active open_writer(std::uint32_t take, const fs::path& final_path, std::uint32_t rate, std::uint16_t channels,
                   const fs::path& private_root) {
  // A failure comes back inside the Active, with `error` set and no writer. The take still runs:
  // put() goes on counting its samples, and finish() reports the error.
  Active a;
  a.take = take;
  a.rate = rate;
  a.final_path = final_path;
  a.part = dsp::files::with_extension(final_path, "wav.part");
  const std::string shown = dsp::files::display(final_path);
  // This comes before create_directories, which would otherwise make the private root itself, with
  // the default rights instead of 0700.
  if (lies_inside(final_path, private_root)) {
    if (auto ok = check_private_folder(private_root); !ok) {
      a.error = fmt::format("Couldn't create {}: {}", shown, ok.error());
      return a;
    }
  }
  std::error_code ec;
  fs::create_directories(final_path.parent_path(), ec);  // a failure shows when the file is created
  auto file = TakeFile::create(a.part, rate, channels);
  if (!file) {
    a.error = fmt::format("Couldn't create {}: {}", shown, file.error());
    return a;
  }
  a.writer.emplace(std::move(*file));
  return a;
}

namespace {

// Writes `zeros` silent samples, then `n` samples, into the take, as far as
// `limit` allows, and counts them.
void put(Active& take, std::uint64_t zeros, const float* samples, std::size_t n, std::uint16_t k,
         std::uint32_t rate, std::uint64_t limit) {
  const std::uint64_t received = zeros + n;
  if (take.writer) {
    TakeFile& w = *take.writer;
    bool ok = true;
    // Cannot wrap below zero when the file is already at the limit. With limit 100, 90 samples
    // written, 6 zeros and 8 samples, room is 10: the 6 zeros and 4 samples are written, and 14
    // received against 10 sets the cut message.
    const std::uint64_t room = limit - std::min(limit, w.samples());
    const std::uint64_t silent = std::min<std::uint64_t>(zeros, room);
    if (silent > 0) ok = w.write_zeros(silent);
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, room - silent));
    for (std::size_t i = 0; ok && i < len; ++i) {
      const float s = samples[i];
      ok = w.write(s);
      // Samples that are not finite are written as they came but stay out of the peak, which one
      // infinity would otherwise fix for good.
      const float m = std::fabs(s);
      if (std::isfinite(m) && m > take.peak) take.peak = m;
    }
    if (!ok) {
      // Only samples counted on disk are promised, rounded down to hundredths: 98304 stereo
      // samples at 48000 Hz are 1.024 s and come to 1.02.
      const double kept = static_cast<double>(w.samples_on_disk() / k) / std::max<std::uint32_t>(rate, 1);
      take.error = fmt::format("Disk write failed for {}: {}. Recording stopped; the first {} s of the take are saved.",
                               dsp::files::display(take.final_path), w.error(),
                               dsp::number_text(std::floor(kept * 100.0) / 100.0));
      take.write_failed = true;
    } else if (received > room && !take.error) {
      take.error = fmt::format(
          "{} was cut at the WAV format's 4 GiB limit: it holds the first {} of the take; the rest was not saved.",
          dsp::files::display(take.final_path), take_duration_text(limit / k, rate));
    }
  }
  // Counts what came in, even with no file or past the limit. finish() replaces the count with the
  // samples on disk after a failed write.
  take.samples += received;
  take.frames = take.samples / k;
}

// What the converter still holds goes into the take, and the converter goes.
void end_conversion(Active& take, std::uint16_t k, std::uint32_t rate, std::uint64_t limit) {
  // Has to run before anything of another rate is put into the take, or the converter's tail would
  // land after later audio.
  if (!take.converter) return;
  take.converted.clear();
  take.converter->finish(take.converted);
  take.converter.reset();
  put(take, 0, take.converted.data(), take.converted.size(), k, rate, limit);
}

}  // namespace

void write_chunk(Active& take, const Chunk& chunk, std::uint16_t channels, std::uint32_t rate, std::uint64_t limit) {
  const std::uint16_t k = std::max<std::uint16_t>(channels, 1);
  if (limit == 0) limit = take_sample_limit(k);
  // Bounded by the zeros, so that `chunk.zeros - dropped` below cannot wrap.
  const std::uint64_t dropped = std::min(chunk.dropped, chunk.zeros);
  if (chunk.gap) ++take.gaps;
  if (chunk.rate == 0 || chunk.rate == rate || rate == 0) {
    // The take may be coming back to its own rate after a stretch that was converted.
    end_conversion(take, k, rate, limit);
    put(take, chunk.zeros, chunk.samples.data(), chunk.len, k, rate, limit);
    // Dropped audio is counted apart: a lost chunk with 1000 zeros, 200 of them dropped, adds 800
    // here and 200 to dropped_samples.
    if (chunk.lost) take.lost_samples += chunk.zeros - dropped;
    take.dropped_samples += dropped;
    return;
  }
  // Another rate: converted, silence included, so that what follows keeps
  // its time in the take.
  if (take.converter && take.converter->from() != chunk.rate) end_conversion(take, k, rate, limit);
  // The converter is kept from chunk to chunk, as it holds audio between them. If making one
  // fails, the next chunk tries again, and the first error text stays.
  if (!take.converter) {
    auto made = RateConverter::create(chunk.rate, rate, k);
    if (made) take.converter = std::make_unique<RateConverter>(std::move(*made));
    else if (!take.error)
      take.error = fmt::format("The audio input came back at {} Hz and could not be converted to the take's {} Hz: {}",
                               chunk.rate, rate, made.error());
  }
  take.converted_from = chunk.rate;
  const double scale = static_cast<double>(rate) / chunk.rate;
  // Rounds in whole frames, so that the channels keep their turn: from 44100 to 48000 Hz, 882
  // stereo samples are 441 frames, which become 480 frames or 960 samples.
  auto at_rate = [&](std::uint64_t samples) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(samples / k) * scale)) * k;
  };
  if (chunk.lost) take.lost_samples += at_rate(chunk.zeros - dropped);
  take.dropped_samples += at_rate(dropped);
  if (!take.converter) {
    // Without a converter the chunk's audio is replaced by silence of the same duration, so that
    // what follows keeps its place.
    put(take, at_rate(chunk.zeros + chunk.len), nullptr, 0, k, rate, limit);
    return;
  }
  take.converted.clear();
  take.converter->push_zeros(chunk.zeros, take.converted);
  take.converter->push(chunk.samples.data(), chunk.len, take.converted);
  // The last chunk takes the converter's tail along, so finish() finds no converter left.
  if (chunk.end) {
    take.converter->finish(take.converted);
    take.converter.reset();
  }
  put(take, 0, take.converted.data(), take.converted.size(), k, rate, limit);
}

void finish(Active active, std::uint32_t rate, std::uint16_t channels, channel::Sender<AudioDone>& results,
            std::optional<std::string_view> reason) {
  const std::string shown = dsp::files::display(active.final_path);
  bool kept = false;
  // Matters for a take closed without its end marker, whose converter still holds audio. This
  // write may itself fail and set write_failed, so it comes before the choice below.
  if (!active.write_failed) end_conversion(active, std::max<std::uint16_t>(channels, 1), rate,
                                           take_sample_limit(std::max<std::uint16_t>(channels, 1)));
  // Three outcomes: a failed take is cut to what is on disk and still saved, a whole one is
  // flushed and saved, and if closing or renaming fails `kept` stays false and the file keeps its
  // part name.
  if (active.writer) {
    if (active.write_failed) {
      // What the disk took before it failed is a take of its own length.
      active.samples = active.writer->samples_on_disk();
      active.frames = active.samples / std::max<std::uint16_t>(channels, 1);
      if (auto done = active.writer->finish_written(); !done)
        active.error = fmt::format("Couldn't finish writing {}: {}", shown, done.error());
      else if (::rename(active.part.c_str(), active.final_path.c_str()) != 0)
        active.error = fmt::format("Couldn't save {}: {}", shown, take_os_error(errno));
      else
        kept = true;
    } else if (auto done = active.writer->finish(); !done) {
      active.error = fmt::format("Couldn't finish writing {}: {}", shown, done.error());
    } else if (::rename(active.part.c_str(), active.final_path.c_str()) != 0) {
      active.error = fmt::format("Couldn't save {}: {}", shown, take_os_error(errno));
    } else {
      kept = true;
    }
    active.writer.reset();
  }
  // The reason is only logged; a take closed early but saved is not reported as an error.
  if (reason && !active.error) std::fputs(fmt::format("[input] take {}: {}\n", active.take, *reason).c_str(), stderr);
  AudioDone done;
  done.path = shown;
  done.error = std::move(active.error);
  done.frames = active.frames;
  done.take = active.take;
  done.sample_rate = rate;
  done.peak = active.peak;
  done.channels = channels;
  done.gaps = active.gaps;
  done.lost_frames = active.lost_samples / std::max<std::uint16_t>(channels, 1);
  done.dropped_frames = active.dropped_samples / std::max<std::uint16_t>(channels, 1);
  done.kept = kept;
  done.converted_from = active.converted_from;
  results.send(std::move(done));
}

// --- The thread ----------------------------------------------------------

WriterClock WriterClock::system() {
  WriterClock c;
  // The writer's idle sleep and its wait for a path go through these functions, so a caller can
  // put in a clock of its own. `wait` is given a deadline on the steady clock.
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  c.wait = [](channel::Receiver<WCmd>& rx, std::chrono::milliseconds d, WCmd& out) {
    return rx.recv_until(std::chrono::steady_clock::now() + d, out);
  };
  return c;
}

namespace {

// Keeps the capture ring drained into the backlog while the writer waits on
// the disk. Without its thread the writer still drains the ring itself
// whenever the backlog runs empty.
class Drain {
 public:
  // The thread uses both references until it is joined, so the backlog and the progress must
  // outlive this object.
  Drain(Backlog& backlog, WriterProgress& progress) {
    thread_ = threads::spawn("input-drain", [this, &backlog, &progress] {
      std::unique_lock lk(mu_);
      while (!stop_) {
        // The lock guards only stop_; released here, it does not hold up the destructor during a
        // pull.
        lk.unlock();
        backlog.pull();
        auto by_take = backlog.waiting_by_take();
        {
          std::lock_guard plk(progress.mu);
          progress.queued_takes = std::move(by_take);
        }
        // Read after the per-take list, while the writer may pop in between, so the total and the
        // list need not add up.
        progress.queued.store(backlog.waiting());
        lk.lock();
        wake_.wait_for(lk, kDrainStep, [this] { return stop_; });
      }
    });
  }
  ~Drain() {
    {
      // Set under the lock: otherwise the thread could test stop_, miss the notify and sleep out
      // its whole step.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    // There is nothing to join when the thread could not be started.
    if (thread_.joinable()) thread_.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void run_writer(WriterSetup setup) {
  const std::uint32_t rate = setup.rate;
  // Any channel count other than 1 is taken as 2.
  const std::uint16_t k = setup.channels == 1 ? 1 : 2;
  // In samples, not frames: at 48000 Hz in stereo each second of backlog is 96000.
  const std::uint64_t bound = setup.backlog > 0 ? setup.backlog : kBacklogSec * std::max<std::uint32_t>(rate, 1) * k;
  Backlog backlog(std::move(setup.chunks), bound);
  const auto progress = setup.progress ? setup.progress : std::make_shared<WriterProgress>();
  progress->rate.store(rate);
  progress->channels.store(k);
  // Declared after the backlog and the progress, so it is destroyed, and its thread joined, before
  // they go.
  Drain drain(backlog, *progress);
  const fs::path root = setup.private_root.empty() ? private_temp_folder() : setup.private_root;
  WriterClock& clock = setup.clock;
  std::map<std::uint32_t, fs::path> registered;
  std::optional<Active> active;
  std::optional<Chunk> next;  // the oldest chunk, taken from the ring but not yet written
  std::chrono::steady_clock::time_point waiting_since{};
  bool waiting = false;  // for a path since waiting_since
  bool stop = false;
  // A take finished early when the disk failed: the rest of its chunks go.
  std::optional<std::uint32_t> cut_short;

  // A closed channel counts as Stop. Stopping takes effect only once the backlog is empty, so
  // queued chunks are still handled. A second path for a take replaces the first.
  auto apply = [&](channel::RecvStatus got, WCmd& cmd) {
    if (got == channel::RecvStatus::Closed || (got == channel::RecvStatus::Item && cmd.kind == WCmd::Stop))
      stop = true;
    else if (got == channel::RecvStatus::Item)
      registered[cmd.take] = std::move(cmd.path);
  };
  // Every call that may reach the disk is timed: a wait for the writer can
  // then tell a disk that holds a write.
  auto on_disk_call = [&](auto&& call) {
    progress->io_since.store(steady_now_ns());
    call();
    progress->io_since.store(0);
  };
  auto show = [&] {
    progress->taken.store(active->samples);
    progress->on_disk.store(active->writer ? active->writer->samples_on_disk() : 0);
  };
  auto open_take = [&](std::uint32_t take, const fs::path& path) {
    {
      std::lock_guard lk(progress->mu);
      progress->path = path;
    }
    // The counts are reset before the new take number is stored, so that whoever reads the number
    // first does not then see the last take's counts.
    progress->taken.store(0);
    progress->on_disk.store(0);
    progress->take.store(take);
    // A take is written at the rate its first chunk came at, which after an
    // input came back at another rate is no longer the rate this writer
    // started with.
    const std::uint32_t file_rate = next && next->rate ? next->rate : rate;
    progress->rate.store(file_rate);
    on_disk_call([&] { active = open_writer(take, path, file_rate, k, root); });
    if (active->writer) active->writer->halt_on(&progress->give_up);
  };
  auto close_take = [&](std::optional<std::string_view> reason) {
    // Copied first, because the call below moves *active away.
    const std::uint32_t file_rate = active->rate;
    on_disk_call([&] { finish(std::move(*active), file_rate, k, setup.results, reason); });
    active.reset();
    progress->take.store(-1);
  };
  // The process ends without the take: nothing more reaches the disk, and
  // the part file keeps what its header counts.
  auto halt = [&] {
    // The counts are brought up to date before `halted` is set. This does not return: leaving the
    // loop would close the take and reach the disk.
    if (active) show();
    progress->halted.store(true);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };

  for (;;) {
    if (progress->give_up.load()) halt();
    for (;;) {
      WCmd cmd;
      // A deadline long past takes only commands that are already waiting. They are all applied
      // before the chunk is looked at, so a path sent ahead of its audio is found.
      const auto got = setup.commands.recv_until(std::chrono::steady_clock::time_point::min(), cmd);
      apply(got, cmd);
      if (got != channel::RecvStatus::Item) break;
    }
    if (!next) {
      Chunk c;
      if (!backlog.pop(c)) {
        if (stop) break;
        clock.sleep(kIdleSleep);
        continue;
      }
      next = c;
    }
    // The rest of the cut take is thrown away up to its end marker. If a chunk of another take
    // comes first, the reset below ends the skipping.
    if (cut_short && next->take == *cut_short) {
      if (next->end) cut_short.reset();
      next.reset();
      continue;
    }
    cut_short.reset();
    if (active && next->take != active->take) close_take("take ended without its end marker");
    if (!active) {
      if (auto it = registered.find(next->take); it != registered.end()) {
        open_take(next->take, it->second);
        registered.erase(it);
      } else if (stop) {
        // Once stopping, a chunk whose take has no path is dropped instead of waited for.
        next.reset();
        continue;
      } else {
        if (!waiting) {
          waiting = true;
          waiting_since = clock.now();
        }
        // `next` keeps its chunk through these rounds while the drain thread goes on filling the
        // backlog. Steps of 20 ms make about 150 rounds before the fallback name is used.
        if (clock.now() - waiting_since < kRegisterWait) {
          WCmd cmd;
          apply(clock.wait(setup.commands, kRegisterStep, cmd), cmd);
          continue;
        }
        // Lies under the private root, so open_writer checks that folder before it makes anything
        // in it.
        const fs::path folder = root / "Zelvo Studio recordings";
        open_take(next->take, first_free_take_name(folder, fmt::format("take {}", next->take)));
      }
      waiting = false;
    }
    on_disk_call([&] { write_chunk(*active, *next, k, active->rate); });
    show();
    // Has to come before the close: a flush stopped by give_up also sets write_failed, and the
    // take would be finished as if the disk had failed.
    if (progress->give_up.load()) halt();
    const bool end = next->end;
    next.reset();
    if (active->write_failed) {
      // Told now, not when the take ends: recording stops.
      if (!end) cut_short = active->take;
      close_take(std::nullopt);
    } else if (end) {
      close_take(std::nullopt);
    }
  }
  // Reached when the input stops in the middle of a take: what was written is still finished and
  // saved.
  if (active) close_take("input closed before the take ended");
}

dsp::Result<WriterHandle> start_writer(WriterSetup setup) {
  auto [tx, rx] = channel::unbounded<WCmd>();
  setup.commands = std::move(rx);
  std::string error;
  auto body = [s = std::make_shared<WriterSetup>(std::move(setup))]() mutable {
    // Taken out before the setup is moved away. It is called after run_writer has returned, when
    // the drain thread is joined and the last result sent; if the thread does not start, it is not
    // called.
    auto ended = std::move(s->ended);
    run_writer(std::move(*s));
    if (ended) ended();
  };
  std::thread t = threads::spawn("input-writer", std::move(body), &error);
  if (!t.joinable()) return dsp::Error{error};
  return WriterHandle{std::move(tx), std::move(t)};
}

}  // namespace engine::input
