#pragma once
// The take writer: the "input-writer" thread of an open audio input, which
// drains the chunk ring into one 32-bit float WAV file per take and reports
// each finished take; and the choice of a take's file name.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "engine/core/channel.h"
#include "engine/io/input_capture.h"
#include "engine/io/take_backlog.h"
#include "engine/io/take_rate.h"

namespace engine::input {

// A command to the writer thread.
struct WCmd {
  enum Kind : std::uint8_t { Start = 0, Stop = 1 };
  Kind kind = Start;
  std::filesystem::path path;  // Start: where the take goes
  std::uint32_t take = 0;      // Start
};

// The result of one take.
struct AudioDone {
  std::string path;  // the final path as display text
  std::optional<std::string> error;
  std::uint64_t frames = 0;
  std::uint32_t take = 0;
  std::uint32_t sample_rate = 0;
  float peak = 0.0f;
  std::uint16_t channels = 0;
  std::uint32_t gaps = 0;  // places where silence stands in for skipped input cycles
  std::uint64_t lost_frames = 0;  // frames of silence for the time the input was lost
  std::uint64_t dropped_frames = 0;  // frames of silence for audio the writer could not keep up with
  // The file at `path` holds the take, also when an error says it was cut
  // short.
  bool kept = false;
  // The input came back at this rate during the take, and what followed
  // was converted to the take's; 0 when nothing was.
  std::uint32_t converted_from = 0;
};

// A take file being written: the 68-byte header, then the samples through
// a buffer; each write of the buffer brings the header's sizes up to date.
class TakeFile {
 public:
  // Opens `path` exclusively (no existing file, no link followed).
  // Fails with the system's text.
  static dsp::Result<TakeFile> create(const std::filesystem::path& path, std::uint32_t rate,
                                      std::uint16_t channels);
  TakeFile(TakeFile&& o) noexcept;
  TakeFile& operator=(TakeFile&& o) noexcept;
  TakeFile(const TakeFile&) = delete;
  TakeFile& operator=(const TakeFile&) = delete;
  ~TakeFile();

  // False once a write has failed.
  bool write(float sample);
  bool write_zeros(std::uint64_t count);
  // Samples accepted so far.
  std::uint64_t samples() const { return samples_; }
  // Flushes, fills in the sizes, synchronises and closes. Fails with the
  // system's text.
  dsp::Status finish();
  // After a failed write: the file keeps the samples written before it,
  // with sizes to match, and closes. Fails with the system's text.
  dsp::Status finish_written();
  // Samples on disk, with the header's sizes to match.
  std::uint64_t samples_on_disk() const { return on_disk_; }
  // The system's text of the first failure; empty when none.
  const std::string& error() const { return error_; }
  // Once `flag` is set, nothing more is written: the write in flight ends
  // with the header's sizes brought up to date, and later ones fail.
  void halt_on(const std::atomic<bool>* flag) { halt_ = flag; }

 private:
  TakeFile() = default;
  bool flush();
  bool write_sizes();

  int fd_ = -1;
  std::uint16_t channels_ = 1;
  std::uint64_t samples_ = 0;
  std::uint64_t on_disk_ = 0;
  std::size_t used_ = 0;  // bytes waiting in the buffer
  std::vector<std::uint8_t> buffer_;
  std::string error_;  // the first failure's system text
  const std::atomic<bool>* halt_ = nullptr;
};

// What the writer shows of its work to the threads that wait for it: the
// control loop as a take ends, and the end of the process. Written by the
// writer and its drain.
struct WriterProgress {
  std::atomic<std::int64_t> take{-1};      // the take being written; -1: none
  std::atomic<std::uint64_t> taken{0};     // its samples the writer has taken from memory
  std::atomic<std::uint64_t> on_disk{0};   // of those, the samples on disk, the header's sizes to match
  std::atomic<std::uint64_t> queued{0};    // samples waiting in memory, silence included
  std::atomic<std::int64_t> io_since{0};   // steady-clock nanoseconds when the disk call in flight began; 0: none
  std::atomic<std::uint32_t> rate{0};
  std::atomic<std::uint16_t> channels{1};
  // Set as the process ends without the take: the writer stops writing
  // once the call in flight returns, and then sets `halted`.
  std::atomic<bool> give_up{false};
  std::atomic<bool> halted{false};
  mutable std::mutex mu;
  std::filesystem::path path;  // the take's final path; its part file beside it
  // `queued`, take by take: a take's wait counts its own audio only.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> queued_takes;

  // The take's paths, under the mutex.
  std::pair<std::filesystem::path, std::filesystem::path> paths() const;
  // The samples of `take` waiting in memory, under the mutex.
  std::uint64_t queued_of(std::uint32_t take) const;
};

// The take being written.
struct Active {
  std::filesystem::path part;   // final path with "wav.part" for its extension
  std::filesystem::path final_path;
  std::optional<TakeFile> writer;  // none after a failure
  std::optional<std::string> error;
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;  // received, written or not
  std::uint32_t take = 0;
  std::uint32_t rate = 0;  // the file's
  float peak = 0.0f;  // largest finite absolute value written
  std::uint32_t gaps = 0;  // chunks whose zeros stand in for skipped input cycles
  std::uint64_t lost_samples = 0;  // zeros that stand in for a lost input
  std::uint64_t dropped_samples = 0;  // zeros that stand in for audio dropped on its way to the disk
  bool write_failed = false;       // the writer holds only what came before the failure
  // Chunks at another rate than the take's (an input back on a server at
  // another rate) go through the converter into the take's rate.
  std::unique_ptr<RateConverter> converter;
  std::vector<float> converted;       // its output, reused
  std::uint32_t converted_from = 0;   // the last rate converted from
};

// The most samples a take of `channels` channels can hold: the whole frames
// whose data still fits the 32-bit size fields of its header.
std::uint64_t take_sample_limit(std::uint16_t channels);

// The folder that stands in for the system's temporary folder:
// "zelvo-studio-<uid>" in it, private to this user.
std::filesystem::path private_temp_folder();
// private_temp_folder() / "Zelvo Studio recordings": takes go here unless
// the application names a folder.
std::filesystem::path default_take_folder();
// Creates `folder` (mode 0700) when missing, then checks that it is a real
// folder, not a link, owned by this user, with no access for group or
// others. Fails with a short reason for "Couldn't create {}: {}".
dsp::Status check_private_folder(const std::filesystem::path& folder, uid_t owner = ::getuid());

// Opens the take's part file beside `final_path`. When the final path lies
// inside `private_root`, that folder is checked first. Never fails: a
// failure is the Active's error.
Active open_writer(std::uint32_t take, const std::filesystem::path& final_path, std::uint32_t rate,
                   std::uint16_t channels, const std::filesystem::path& private_root = private_temp_folder());

// Writes a chunk into the take, its zeros first, and counts its samples;
// a chunk at another rate than the take's `rate` is converted to it first.
// Writing stops at `limit` samples (0: take_sample_limit), which cuts the
// take with an error sentence; after a failed write the take is to be
// finished with what the disk holds.
void write_chunk(Active& take, const Chunk& chunk, std::uint16_t channels, std::uint32_t rate,
                 std::uint64_t limit = 0);

// Finishes the file, moves it into place and sends the take's result.
// `reason` says why the take ended without its end marker.
void finish(Active active, std::uint32_t rate, std::uint16_t channels, channel::Sender<AudioDone>& results,
            std::optional<std::string_view> reason = std::nullopt);

// A free name for take `take` in `folder`: "{name} take {n}.wav", or
// "{name} take {n} ({k}).wav" when that name or its part file exists.
std::filesystem::path take_path(const std::filesystem::path& folder, std::string_view name, std::uint32_t take);

// The writer's waits, replaceable so tests run on a clock of their own.
struct WriterClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Waits up to the given time for one command.
  std::function<channel::RecvStatus(channel::Receiver<WCmd>&, std::chrono::milliseconds, WCmd&)> wait;

  static WriterClock system();
};

struct WriterSetup {
  channel::Sender<AudioDone> results;
  channel::Receiver<WCmd> commands;
  ChunkConsumer chunks;
  std::uint32_t rate = 0;
  std::uint16_t channels = 1;
  WriterClock clock = WriterClock::system();
  // Holds the fallback folder of unregistered takes; empty: the private
  // temporary folder.
  std::filesystem::path private_root;
  // Called on the writer's thread once its last take is finished.
  std::function<void()> ended;
  // The most samples held in memory while the disk holds a write; 0:
  // kBacklogSec of audio at `rate` and `channels`.
  std::uint64_t backlog = 0;
  // Where the writer shows its work; null: nowhere.
  std::shared_ptr<WriterProgress> progress;
};

// The writer loop on the calling thread; returns after Stop once the ring
// is empty. Beside it an "input-drain" thread keeps the ring drained into
// memory while a write waits on the disk.
void run_writer(WriterSetup setup);

// The command sender and the thread of a running writer.
struct WriterHandle {
  channel::Sender<WCmd> commands;
  std::thread thread;
};

// Makes the command channel (replacing `setup.commands`) and starts
// run_writer on a thread named "input-writer". Fails with the system's text.
dsp::Result<WriterHandle> start_writer(WriterSetup setup);

}  // namespace engine::input
