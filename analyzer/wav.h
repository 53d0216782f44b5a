#pragma once
// The analyzer's WAV files (32-bit float, 68-byte extensible header),
// written to a fresh file of their own beside the target
// ("take.wav" and "take.aif" are written as "take.<random>.wav.partial")
// and moved into place when complete, and the "extract" job.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::wav {

// "No output path was given" for a path of nothing but white space: a
// file or a folder of such a name is never what was meant.
std::optional<std::string> blank_output(const std::string& out);

// Why `out` cannot name an output file, or none: it is blank, holds a NUL
// character, or names a folder ("out/", "out/.", a folder that is there).
std::optional<std::string> output_fault(const std::string& out);

// Why a job reading `in` must not write `out`, or none: the output would
// take the input's place. Compared as files (device and inode, so another
// name, a hard or a symbolic link count too), and for an output not there
// yet as resolved paths ("new/../in.wav" is the input once "new" is made).
// An input that cannot be found is left for its loader to name.
std::optional<std::string> replaces_input(const std::string& in, const std::string& out);

// One channel; does not look at any cancel flag.
Result<Ok> write_mono(const std::string& out, std::span<const float> samples, uint32_t sample_rate);

// One or two channels (only the first two of the list are written; the
// shortest channel of the whole list sets the length), polling the job's
// cancel flag every 262144 frames.
JobResult<Ok> write_channels(const std::string& out, const std::vector<std::span<const float>>& channels,
                             uint32_t sample_rate, const JobCtx& ctx);

// A WAV file written as it goes: the header first with sizes of 0,
// samples through a buffer, the final sizes when finished. Failures give the
// system's reason alone; callers name the file. Closing without finishing
// leaves the file to the caller.
class Writer {
 public:
  // Opens a new temporary file beside `target` (created exclusively, no link
  // followed; see path()), once the partial files that killed jobs left
  // there are gone. Fails with a full sentence naming `target`, and leaves
  // nothing behind.
  static Result<Writer> create(const std::string& target, uint16_t channels, uint32_t sample_rate);
  Writer(Writer&& o) noexcept;
  Writer& operator=(Writer&& o) noexcept;
  ~Writer();

  // Interleaved samples, a whole number of frames; non-finite ones as 0.
  Result<Ok> write(std::span<const float> interleaved);
  // Writes what is buffered, the final sizes, and syncs and closes the file.
  Result<Ok> finish();
  uint64_t frames() const { return frames_; }
  // The temporary file being written, to be renamed over the target.
  const std::string& path() const { return path_; }
  // Lets go of the hold on the temporary file, which lasts past finish()
  // until it was renamed (or removed) so that no other job's clean-up
  // takes it for a killed job's.
  void release();

  // The most frames of `channels` channels a WAV file's size fields hold.
  static uint64_t max_frames(uint16_t channels);

 private:
  Writer() = default;
  Result<Ok> flush();
  int fd_ = -1;
  int hold_ = -1;  // a copy of fd_ that keeps the file's lock
  std::string path_;
  uint16_t channels_ = 0;
  uint32_t rate_ = 0;
  uint64_t frames_ = 0;
  std::vector<float> buffer_;
};

// The "extract" job: the whole file's first two channels at the decoded rate.
JobResult<protocol::ExtractResult> extract(const protocol::ExtractArgs& args, const JobCtx& ctx);

}  // namespace analyzer::wav
