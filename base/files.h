#pragma once
// Writing files so that a reader never sees a partial one and no one can
// steer the write elsewhere: the bytes go to a fresh temporary file beside
// the target, created exclusively and without following links, are
// synchronised to disk, then renamed over the target.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dsp::files {

// The whole file as UTF-8 text, or why it cannot be read: the system's
// error text (a folder opens but does not read), or "stream did not contain
// valid UTF-8".
Result<std::string> read_text(const std::string& path);

// The text after the last "." of the last path component (not a leading
// dot, not ".."), or none; none too when it is not valid UTF-8.
std::optional<std::string> extension(const std::filesystem::path& path);

// The path as shown in messages: invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

// Creates the path's parent folder and its missing ancestors (0777 before
// the process mask). Fails with "Cannot create folder {}: {}".
Status create_parent(const std::filesystem::path& path);

// The folders made on the way to a file: unless kept, those of them still
// empty go again when this is dropped, deepest first, so that no folder
// stays where no file came to be, whatever ended the write.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(MadeFolders&& other) noexcept;
  MadeFolders& operator=(MadeFolders&& other) noexcept;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders();

  // Creates `folder` and its missing ancestors (0777 before the process
  // mask). Fails with "Cannot create folder {}: {}", having taken away
  // again what it made.
  Status make(const std::filesystem::path& folder);
  // A file came to be: the folders stay.
  void keep() { made_.clear(); }
  // Takes away the folders made that are still empty.
  void undo();

 private:
  std::vector<std::filesystem::path> made_;  // deepest first
};

// The path with its extension (if any) replaced by `suffix`, e.g. kick.wav
// and "wav.tmp" give kick.wav.tmp.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view suffix);

// As create_unique, but a failure is the system's error text alone, for
// callers whose own sentence names the file.
Result<int> open_unique(const std::filesystem::path& path, std::string_view suffix, std::filesystem::path& created);

// A new, empty file that did not exist before, named like
// with_extension(path, suffix) with a random part before the suffix
// (kick.k3J9xQ.wav.tmp), opened for writing. Returns its descriptor and
// fills `created`. Fails with "Cannot create a temporary file beside {}: {}".
Result<int> create_unique(const std::filesystem::path& path, std::string_view suffix,
                          std::filesystem::path& created);

// Writes all bytes to the descriptor, retrying interrupted writes. Returns
// the system's error text on failure.
Result<bool> write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes all bytes to the descriptor (retrying interrupted writes) and
// synchronises it to disk. Returns the system's error text on failure.
Result<bool> write_all_and_sync(int fd, std::span<const std::uint8_t> bytes);

// create_parent, create_unique(path, suffix), write, sync, close, rename over
// path. On any failure the temporary file is removed and the target is left
// as it was. Errors read "Cannot write {}: {}".
Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    std::string_view suffix);

// As write_atomic for the file `rel` ("a/b/c.wav") below the folder `root`,
// never following a link below `root` (`root` itself may be one): each
// folder is made and opened relative to its parent, and a link met on the
// way, or in place of the file, is refused with "Cannot write {}: {} is a
// symbolic link, which is not followed here".
Status write_atomic_beneath(const std::filesystem::path& root, std::string_view rel,
                            std::span<const std::uint8_t> bytes, std::string_view suffix);

// A path that names no file: one that ends in a separator, "." or "..".
bool names_no_file(const std::filesystem::path& path);

// The lock of a folder (taken on the folder itself, so nothing is added to
// it) that orders what writers of every process do there. A writer holds it
// shared while it creates its temporary file and locks that (lock_temp), so
// a clean-up, which holds it alone, never meets a temporary file whose
// writer has not locked it yet. Where the folder cannot be locked (a file
// system without locks), writers go on without it and the clean-up removes
// nothing.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Shared, waiting while another holds it alone; false once `cancel` is
  // set.
  bool lock_shared(const std::atomic<bool>* cancel = nullptr);
  // Alone, waiting while others hold it; false once `cancel` is set.
  bool lock(const std::atomic<bool>* cancel);
  // Alone, without waiting: false while another holds it, or where it
  // cannot be locked.
  bool try_lock();

 private:
  int fd_ = -1;
};

// Takes a writer's hold on its temporary file: held until the descriptor
// (and every copy of it) is closed.
void lock_temp(int fd);

// Whether `name` is one that open_unique gives for `suffix`:
// "<name>.<six letters or digits>.<suffix>".
bool is_temp_name(std::string_view name, std::string_view suffix);

// Deletes the regular files of the folder that `stale` picks by name and
// that no writer holds (lock_temp); links are never followed. While another
// holds the folder's lock it removes nothing: what is stale stays for the
// next writer there.
void remove_unheld(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& stale);

}  // namespace dsp::files
