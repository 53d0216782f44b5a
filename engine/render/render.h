#pragma once
// Offline rendering of a project to a file or a folder of stems.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "engine/core/factories.h"
#include "engine/core/meters.h"
#include "engine/protocol/protocol.h"

namespace engine::model {
class Model;
}
namespace dsp::mp3 {
struct Mp3Report;
}
namespace engine::samples {
class SampleCache;
}

namespace engine::render {

// What a render needs besides the request.
struct RenderEnv {
  std::filesystem::path factory_dir;
  std::optional<std::filesystem::path> packs_dir;
  std::optional<std::filesystem::path> base_dir;  // for relative sample paths
  DeviceFactories factories;
  std::shared_ptr<samples::SampleCache> cache;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(double)> progress;
  std::function<void(std::string_view level, std::string_view message)> log;
  double engine_sample_rate = 48000.0;
  // The longest render, in seconds of output. Always two hours in the
  // engine; tests shorten it to reach it quickly.
  double safety_limit_sec = 7200.0;
  // Run on the rendering thread just before and just after the core renders
  // each block, where the audio thread's rules hold (tests count the
  // block's allocations there).
  std::function<void()> block_begins;
  std::function<void()> block_ends;
  // The sample references of the song as it plays at this moment, where a
  // live song goes on changing while the render runs; absent, the render's
  // own copy is the song. What the song plays when a file is replaced or
  // removed is what counts.
  std::function<std::vector<std::string>()> song_now;
  // The project file the render reads (the command line's): never written
  // over.
  std::optional<std::filesystem::path> project_file;
};

// What the render pass made: the two channels, the gain-reduction report
// and the rate.
struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
  std::vector<meters::GrStat> gain_reduction;
  float sample_rate = 48000.0f;
};

class TapStore;

// One tapped insert of a stem export.
struct StemTap;

// What a stem export asks of the render pass.
struct StemArgs {
  std::filesystem::path folder;
  std::optional<std::vector<std::string>> selected;  // the request's "stemInserts"
  std::uint64_t memory_budget = std::uint64_t{1} << 30;  // above it every tap spills to disk
  double progress_weight = 0.7;
};

// Nothing when the request can be rendered, else the first failing sentence.
std::optional<std::string> validate_request(const protocol::RenderRequest& req);

// A file by its device and inode: the same for every name that reaches it
// (a link, "a/../a/b.wav").
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};
// The sample references the model lists.
std::vector<std::string> sample_refs(const model::Model& model);
// The files the song reads: every sample it lists, as its reference
// resolves now, and the sample files of each SFZ set among them. A render
// or an export never replaces or removes one.
std::set<FileId> song_files(const std::vector<std::string>& refs, const RenderEnv& env);
std::set<FileId> song_files(const model::Model& model, const RenderEnv& env);
// The files the song reads at this moment: by the environment's `song_now`,
// else those of the render's own copy, `copy`.
std::set<FileId> song_files_now(const RenderEnv& env, const std::set<FileId>& copy);
// The first refusal for a file the render would replace at `path`: "Cannot
// write {path}: the song plays that file" when it is one of `played`, and
// "Cannot write {path}: the output would replace the project {project}"
// when it is the environment's project file.
std::optional<std::string> refuse_kept_file(const std::filesystem::path& path, const std::set<FileId>& played,
                                            const RenderEnv& env);
// A path that names no file: one that ends in a separator, "." or "..".
using dsp::files::names_no_file;

// Renders on the calling thread with a private copy of the model; the
// result, or a sentence such as "Render cancelled".
dsp::Result<protocol::RenderResult> run_render(std::shared_ptr<const model::Model> model,
                                               const protocol::RenderRequest& req, const RenderEnv& env);

// The render pass without stems.
dsp::Result<Rendered> render_audio(const model::Model& model, const protocol::RenderRequest& req,
                                   const RenderEnv& env);
// The render pass; with stem arguments it also fills one tap per exported
// insert.
dsp::Result<std::pair<Rendered, std::vector<StemTap>>> render_inner(const model::Model& model,
                                                                     const protocol::RenderRequest& req,
                                                                     const RenderEnv& env, const StemArgs* stems);
// One file per non-master insert and one of the mix, into the request's
// folder, all as long as the mix and lined up with it.
dsp::Result<protocol::RenderResult> run_stems(std::shared_ptr<const model::Model> model,
                                              const protocol::RenderRequest& req, const RenderEnv& env,
                                              StemArgs args = {});

// --- Files ---------------------------------------------------------------

// The sample layout of one of the WAV formats a render writes.
struct WavSpec {
  std::uint16_t bytes_per_sample = 3;  // 2, 3 or 4
  bool is_float = false;
  bool extensible = true;  // the 68-byte header; the 16-bit format keeps the 44-byte one
};

// "wav16", "wav24" or "wav32f"; none for anything else.
std::optional<WavSpec> wav_spec(std::string_view format);
// Whether a stereo file of that many frames fits the 32-bit size fields.
bool wav_fits(const WavSpec& spec, std::uint64_t frames);
// The header of a stereo file of `frames` frames (which must fit).
std::vector<std::uint8_t> wav_header(const WavSpec& spec, std::uint32_t rate, std::uint64_t frames);

// A finished file under a temporary name beside its target, held locked
// until it is moved into place. Dropped before that, it is deleted.
class PendingFile {
 public:
  // `made`: the folders made on the way, which go again with the file
  // unless it is moved into place or kept.
  PendingFile(std::filesystem::path temp, std::filesystem::path target, int fd,
              dsp::files::MadeFolders made = {});
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Renames it over the target. On failure it is still pending.
  dsp::Status move_into_place();
  // Lets go of it without deleting it.
  void keep();
  const std::filesystem::path& temp() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  void discard();

  std::filesystem::path temp_;
  std::filesystem::path target_;
  int fd_ = -1;
  dsp::files::MadeFolders made_;
};

// "Cannot write {}: Is a directory" when a folder is at the path, where no
// file can be moved.
std::optional<std::string> refuse_folder(const std::filesystem::path& path);

// Writes a stereo WAV file whole under a temporary name beside `path`,
// without touching `path`. Integer formats clamp and turn NaN into 0;
// "wav32f" keeps every value. "Render cancelled", with nothing written,
// once `cancel` is set while it waits for the folder (create_locked_temp).
dsp::Result<PendingFile> write_wav_pending(const std::filesystem::path& path, std::string_view format,
                                           std::span<const float> left, std::span<const float> right,
                                           std::uint32_t rate, const std::atomic<bool>* cancel = nullptr);
// `write_wav_pending`, then the move into place, so an earlier file at the
// path stays whole until the new one is complete. A failed move leaves the
// finished file under its temporary name.
dsp::Status write_wav(const std::filesystem::path& path, std::string_view format, std::span<const float> left,
                      std::span<const float> right, std::uint32_t rate, const std::atomic<bool>* cancel = nullptr);

// The largest finite sample of both channels in dB, never below -120.
double peak_db(std::span<const float> left, std::span<const float> right);

// --- Stems ---------------------------------------------------------------

// Where one tapped insert keeps its audio while the render runs: in memory,
// or streamed to a spill file when all stems together would be too large.
class TapStore {
 public:
  static TapStore in_memory(std::size_t reserve_frames);
  // Creates (or truncates) the spill file without following a link there.
  static dsp::Result<TapStore> spill_to(std::filesystem::path path);

  TapStore(TapStore&& other) noexcept;
  TapStore& operator=(TapStore&& other) noexcept;
  TapStore(const TapStore&) = delete;
  TapStore& operator=(const TapStore&) = delete;
  ~TapStore();

  dsp::Status push(std::span<const float> left, std::span<const float> right);
  // The stored audio, at most `max_frames` frames. A spill file is flushed,
  // read back whole and deleted.
  dsp::Result<std::pair<std::vector<float>, std::vector<float>>> take(std::size_t max_frames);
  // Flushes and closes a spill file; the file stays until `remove_spills`.
  void close();

  bool spilled() const { return fd_ >= 0 || !path_.empty(); }
  const std::filesystem::path& spill_path() const { return path_; }

 private:
  TapStore() = default;
  dsp::Status flush();

  std::vector<float> left_, right_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

struct StemTap {
  std::string insert_id;
  std::string name;
  TapStore store;
  std::uint32_t position = 0;  // among the non-master inserts, from 1
  std::uint32_t slot = 0;      // insert slot
  float peak = 0.0f;
  bool requested = false;
  std::uint64_t skip = 0;  // frames still to drop before tick 0 reaches the insert's output
};

// "{:02} {}": the position and the insert's name made safe as a file name,
// or the fallback when nothing of the name is left.
std::string stem_file_name(std::uint32_t position, std::string_view name, std::string_view fallback);
// This process's spill file for an insert slot.
std::string spill_file_name(std::uint32_t slot);
// The folder lock that orders what renders of every process do in a folder
// (see dsp::files::FolderLock). A stem set is moved into place and
// recorded while it is held alone, so the sets of two exports into one
// folder never mix.
using dsp::files::FolderLock;

// Deletes the temporary files that renders and exports of processes no
// longer running left in the folder: spill files of a process id that is
// gone, and "<name>.XXXXXX.wav.part" files that no writer holds. Only
// regular files of those names go; links are never followed. While another
// process holds the folder's lock it removes nothing: what is stale stays
// for the next render there.
void remove_stale_temps(const std::filesystem::path& folder);
// Takes a writer's hold on its temporary file (see remove_stale_temps).
using dsp::files::lock_temp;
// A new temporary file beside `path`, named as `dsp::files::open_unique`
// names it, created and locked under the folder's shared lock. Its
// descriptor, or the system's error text; fills `created`. A wait for the
// folder hears `cancel`: "Render cancelled" and nothing created.
dsp::Result<int> create_locked_temp(const std::filesystem::path& path, std::string_view suffix,
                                    std::filesystem::path& created, const std::atomic<bool>* cancel = nullptr);
// The hidden file in a stem folder that records the set the last export
// left there, so that the next export can take away what it does not
// replace.
inline constexpr std::string_view kStemRecordName = ".zelvo-stems.json";
// A record is a few hundred bytes a stem; one larger than this is not read.
inline constexpr std::uint64_t kMaxStemRecordBytes = std::uint64_t{4} << 20;
// Once a new set is in place under `names`: deletes the files of the
// folder's earlier set that the new one does not replace, and records the
// new set. Only files the record lists go, and only while they are still as
// the export left them; without a record nothing goes. Returns warnings:
// a record that is there but is not used (not a regular file, larger than
// kMaxStemRecordBytes, not valid JSON, not of the record's form), and a new
// record that cannot be written.
// A file of the earlier set that is one of `keep` (a stem the song now
// plays) stays, and is left out of the record.
std::vector<std::string> replace_stem_set(const std::filesystem::path& folder,
                                          const std::vector<std::string>& names,
                                          const std::set<FileId>& keep = {});
// Deletes this process's spill files in the folder; others' stay.
void remove_spills(const std::filesystem::path& folder);
// The non-master inserts in mixer order.
std::vector<std::string> stem_insert_ids(const model::Model& model);
// One stem file, written whole beside its place and left pending there:
// WAV formats through `write_wav_pending`; "mp3" through the MP3 front end,
// whose report comes back.
dsp::Result<std::pair<PendingFile, std::optional<dsp::mp3::Mp3Report>>> write_stem(
    const std::filesystem::path& path, const protocol::RenderRequest& req, std::span<const float> left,
    std::span<const float> right, std::uint32_t rate, const std::atomic<bool>* cancel);

}  // namespace engine::render
