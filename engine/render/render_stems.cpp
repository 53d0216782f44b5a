// The pieces of a stem export: where each tapped insert keeps its audio,
// the stem file names and the clean-up of files a failed export leaves.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_clean.h"
#include "dsp/mp3.h"
#include "engine/model/model.h"
#include "engine/render/render.h"

namespace engine::render {

namespace fs = std::filesystem;

namespace {

// Carries a stem export from tapped audio to a recorded set of files. A TapStore collects blocks
// through push, in vectors or in a buffered spill file, and take hands the audio back once, cut to
// the mix's length. write_stem turns such channels into a pending file beside its place, named
// with stem_file_name. After the pending files have been moved into place, replace_stem_set
// compares the folder with the record of the previous export, deletes what is left over and writes
// a new record. Spill names carry the process id, which lets clean-up tell this process's files
// from those of others.
constexpr std::size_t kSpillBuffer = 1 << 20;
// 32 stereo float frames take 256 bytes, so 4096 full chunks fill the 1,048,576-byte buffer
// exactly.
constexpr std::size_t kSpillChunkFrames = 32;  // the core's sub-block

std::string stem_os_error(int err) { return std::strerror(err); }

// Decodes one code point of valid UTF-8 at `i`; `len` gets its byte count.
char32_t stem_code_point(std::string_view s, std::size_t i, std::size_t& len) {
  len = dsp::json_clean::utf8_length_at(s, i);
  if (len == 0) {
    // A length of 0 would leave the loop in stem_file_name standing on the same byte for ever, so
    // the byte counts as one.
    len = 1;
    return 0xFFFD;
  }
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

bool stem_is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Control characters, including tab and newline, and characters that act as separators or are
// reserved in file names on common systems.
bool stem_replaced(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  return c == '"' || c == '<' || c == '>' || c == ':' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
}

}  // namespace

// --- TapStore ------------------------------------------------------------

TapStore TapStore::in_memory(std::size_t reserve_frames) {
  TapStore t;
  // Reserving up front keeps push from reallocating, and moving all earlier audio, until more than
  // reserve_frames frames have arrived.
  t.left_.reserve(reserve_frames);
  t.right_.reserve(reserve_frames);
  return t;
}

dsp::Result<TapStore> TapStore::spill_to(fs::path path) {
  // O_TRUNC drops what an earlier spill of the same name held, so take cannot read old audio after
  // the new. With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return dsp::Error{fmt::format("Cannot create {}: {}", dsp::files::display(path), stem_os_error(errno))};
  lock_temp(fd);
  TapStore t;
  t.fd_ = fd;
  t.path_ = std::move(path);
  // Sized once here; push fills it by offset and never grows it.
  t.buf_.resize(kSpillBuffer);
  return t;
}

TapStore::TapStore(TapStore&& o) noexcept
    : left_(std::move(o.left_)),
      right_(std::move(o.right_)),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      used_(std::exchange(o.used_, 0)) {}

TapStore& TapStore::operator=(TapStore&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak. Bytes still in the old buffer
    // are dropped, not written.
    if (fd_ >= 0) ::close(fd_);
    left_ = std::move(o.left_);
    right_ = std::move(o.right_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    used_ = std::exchange(o.used_, 0);
  }
  return *this;
}

TapStore::~TapStore() {
  // Closes without flushing or deleting: the file of a store dropped early stays on disk until
  // remove_spills.
  if (fd_ >= 0) ::close(fd_);
}

dsp::Status TapStore::flush() {
  if (fd_ < 0 || used_ == 0) return {};
  auto w = dsp::files::write_all(fd_, std::span(buf_.data(), used_));
  // Emptied even when the write failed, so a later flush does not append the same bytes a second
  // time.
  used_ = 0;
  if (!w) return dsp::Error{fmt::format("Cannot write stem data to {}: {}", dsp::files::display(path_), w.error())};
  return {};
}

dsp::Status TapStore::push(std::span<const float> left, std::span<const float> right) {
  // The path, not the descriptor, decides the mode. A spill store that has been closed still has
  // its path, so it reports an error below instead of quietly collecting in memory.
  if (path_.empty()) {
    left_.insert(left_.end(), left.begin(), left.end());
    right_.insert(right_.end(), right.begin(), right.end());
    return {};
  }
  if (fd_ < 0)
    return dsp::Error{fmt::format("Cannot write stem data to {}: the file is closed", dsp::files::display(path_))};
  // Frames are stored as left-right pairs, so if one channel is longer its extra samples are not
  // written.
  const std::size_t frames = std::min(left.size(), right.size());
  float staging[2 * kSpillChunkFrames];
  // Interleaves up to 32 frames at a time on the stack and copies them into the buffer. A block of
  // 70 frames goes in as 32, 32 and 6.
  for (std::size_t at = 0; at < frames; at += kSpillChunkFrames) {
    const std::size_t n = std::min(kSpillChunkFrames, frames - at);
    for (std::size_t i = 0; i < n; ++i) {
      staging[2 * i] = left[at + i];
      staging[2 * i + 1] = right[at + i];
    }
    const std::size_t bytes = n * 2 * sizeof(float);
    // Flushes before a chunk that would not fit, so a chunk is never split and the copy stays
    // inside the buffer. Most calls therefore touch no file.
    if (used_ + bytes > buf_.size())
      if (auto st = flush(); !st) return st;
    std::memcpy(buf_.data() + used_, staging, bytes);
    used_ += bytes;
  }
  return {};
}

// After this, push fails on a spill store, while take still works because it opens the file again
// by its path.
void TapStore::close() {
  (void)flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_ = {};
}

dsp::Result<std::pair<std::vector<float>, std::vector<float>>> TapStore::take(std::size_t max_frames) {
  std::pair<std::vector<float>, std::vector<float>> out;
  if (path_.empty()) {
    // The vectors are moved out, not copied, so the audio can be taken from the store once.
    out = {std::move(left_), std::move(right_)};
    if (out.first.size() > max_frames) out.first.resize(max_frames);
    if (out.second.size() > max_frames) out.second.resize(max_frames);
    return out;
  }
  // The tail of the audio may still be in the buffer; it has to reach the file before the size is
  // measured below.
  if (auto st = flush(); !st) return dsp::Error{st.error()};
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_ = {};
  const std::string shown = dsp::files::display(path_);
  auto fail = [&](int err) {
    return dsp::Error{fmt::format("Cannot read stem data back from {}: {}", shown, stem_os_error(err))};
  };
  // The writing descriptor was opened write-only, so reading back needs a new one.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before the close, which may itself change errno.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  // A frame is two 4-byte floats, so 8 bytes. A file of 8000 bytes holds 1000 frames; with
  // max_frames at 900, only the first 900 are read.
  const std::size_t frames = std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 8, max_frames);
  std::vector<float> interleaved(2 * frames);
  auto* p = reinterpret_cast<char*>(interleaved.data());
  std::size_t want = interleaved.size() * sizeof(float);
  // One read may return fewer bytes than asked for, so it repeats until nothing is wanted or the
  // file ends.
  while (want > 0) {
    ssize_t n = ::read(fd, p, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;  // shorter than measured: what is there is kept
    p += n;
    want -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  ::unlink(path_.c_str());
  // Whatever is still wanted was never read. With 100 frames expected and 320 of the 800 bytes
  // missing, 40 frames are taken off and 60 remain.
  const std::size_t got = frames - want / 8;
  out.first.resize(got);
  out.second.resize(got);
  for (std::size_t i = 0; i < got; ++i) {
    out.first[i] = interleaved[2 * i];
    out.second[i] = interleaved[2 * i + 1];
  }
  return out;
}

// --- Clean-up and names ---------------------------------------------------

std::string stem_file_name(std::uint32_t position, std::string_view name, std::string_view fallback) {
  // Unsafe characters become "_", whitespace runs one space.
  std::vector<std::string> words(1);
  // Collects the name as words: a space closes the current word, anything else extends it. "
  // Kick:  Sub " at position 3 becomes "Kick_" and "Sub", and so "03 Kick_ Sub".
  for (std::size_t i = 0, len = 0; i < name.size(); i += len) {
    char32_t c = stem_code_point(name, i, len);
    // Tab, newline and U+0085 count both as spaces and as replaced characters. The replacement
    // wins, so "A", tab, "B" gives "A_B".
    if (stem_is_space(c) && !stem_replaced(c)) {
      // A new word is opened only after a non-empty one, which folds a run of spaces into a single
      // break and ignores leading ones.
      if (!words.back().empty()) words.emplace_back();
    } else if (stem_replaced(c)) {
      words.back() += '_';
    } else {
      words.back().append(name.substr(i, len));
    }
  }
  std::string text;
  for (const auto& w : words) {
    // A trailing space leaves an empty last word.
    if (w.empty()) continue;
    if (!text.empty()) text += ' ';
    text += w;
  }
  // At most 60 characters, counted as code points.
  std::size_t at = 0;
  // Steps by whole code points so that the cut never splits one. Sixty two-byte letters are all
  // kept, although they take 120 bytes.
  for (int count = 0; at < text.size() && count < 60; ++count) {
    std::size_t len = dsp::json_clean::utf8_length_at(text, at);
    at += len == 0 ? 1 : len;
  }
  // The trimming of dots and spaces comes after this cut, because the cut itself can leave one at
  // the end.
  text.resize(at);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  const bool blank = text.find_first_not_of(" ._") == std::string::npos;
  return fmt::format("{:02} {}", position, blank ? fallback : std::string_view(text));
}

std::string spill_file_name(std::uint32_t slot) {
  return fmt::format(".zelvo-stem-{}-{}.f32.part", static_cast<long>(::getpid()), slot);
}

namespace {

// The process id of a spill file's name ".zelvo-stem-<pid>-<slot>.f32.part".
std::optional<long> spill_pid(std::string_view name) {
  constexpr std::string_view kPrefix = ".zelvo-stem-", kSuffix = ".f32.part";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  const std::size_t dash = name.find('-');
  // Both numbers must be there: "-3" and "4242-" are refused.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  const auto digits = [](std::string_view t) { return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  // At most nine digits are accepted for the process id, so std::stol below cannot overflow and
  // throw. ".zelvo-stem-4242-3.f32.part" gives 4242.
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)) || dash > 9) return std::nullopt;
  return std::stol(std::string(name.substr(0, dash)));
}

// Signal 0 delivers nothing and only asks whether the process exists. A failure other than ESRCH,
// such as EPERM for another user's process, means it may be running. Ids of 0 or below are
// excluded because kill takes them as process groups.
bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

dsp::Result<int> create_locked_temp(const fs::path& path, std::string_view suffix, fs::path& created,
                                    const std::atomic<bool>* cancel) {
  // Declared first so that the folder stays locked until the new file has its own lock. A clean-up
  // in another process then cannot find the file between its creation and its lock.
  FolderLock folder(path.parent_path());
  if (!folder.lock_shared(cancel)) return dsp::Error{"Render cancelled"};
  auto fd = dsp::files::open_unique(path, suffix, created);
  if (fd) lock_temp(*fd);
  return fd;
}

void remove_stale_temps(const fs::path& folder) {
  dsp::files::remove_unheld(folder, [](const std::string& name) {
    // A spill name is judged by its process id, so files of this process and of other running ones
    // are not chosen. Other names have to match the pattern of a temporary WAV file.
    const auto pid = spill_pid(name);
    return pid ? process_gone(*pid) : dsp::files::is_temp_name(name, "wav.part");
  });
}

void remove_spills(const fs::path& folder) {
  // The dash after the process id matters: without it, process 42 would also delete the files of
  // process 421.
  const std::string prefix = fmt::format(".zelvo-stem-{}-", static_cast<long>(::getpid()));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be listed is passed over silently.
  if (ec) return;
  for (const auto& entry : it) {
    if (!dsp::files::display(entry.path().filename()).starts_with(prefix)) continue;
    ::unlink(entry.path().c_str());
  }
}

std::vector<std::string> stem_insert_ids(const model::Model& model) {
  std::vector<std::string> out;
  for (auto& id : model.ordered_insert_ids()) {
    if (id == model.master_id) continue;
    auto it = model.inserts.find(id);
    // An insert can be marked as master by its own flag as well as by the model's master_id;
    // either one excludes it. An id without an entry in the insert table is kept.
    if (it != model.inserts.end() && it->second.is_master) continue;
    out.push_back(id);
  }
  return out;
}

dsp::Result<std::pair<PendingFile, std::optional<dsp::mp3::Mp3Report>>> write_stem(
    const fs::path& path, const protocol::RenderRequest& req, std::span<const float> left,
    std::span<const float> right, std::uint32_t rate, const std::atomic<bool>* cancel) {
  using Written = std::pair<PendingFile, std::optional<dsp::mp3::Mp3Report>>;
  if (req.format == "mp3") {
    // The bit rate and the target are checked before the temporary file is made, so a request
    // refused here leaves nothing in the folder.
    auto kbps = dsp::mp3::parse_kbps(req.mp3Kbps);
    if (!kbps) return dsp::Error{kbps.error()};
    if (auto folder = refuse_folder(path)) return dsp::Error{*folder};
    fs::path tmp;
    auto fd = create_locked_temp(path, "mp3.part", tmp, cancel);
    // A cancelled wait passes its sentence on unchanged, without "Cannot write" in front.
    if (!fd && cancel && cancel->load()) return dsp::Error{fd.error()};
    if (!fd) return dsp::Error{fmt::format("Cannot write {}: {}", dsp::files::display(path), fd.error())};
    // Takes over the descriptor and the temporary file before encoding starts, so each error
    // return below deletes the file. On success it goes to the caller still pending, and the
    // caller has to move it into place.
    PendingFile file(tmp, path, *fd);
    auto report = dsp::mp3::write_mp3(tmp, left, right, rate, *kbps, cancel);
    if (!report) return dsp::Error{report.error()};
    return Written(std::move(file), std::move(*report));
  }
  auto file = write_wav_pending(path, req.format, left, right, rate, cancel);
  if (!file) return dsp::Error{file.error()};
  return Written(std::move(*file), std::nullopt);
}

// --- The record of a folder's stem set ----------------------------------

namespace {

// What identifies a file as the one an export left: a file the user has
// replaced or edited since has another inode, size or modification time.
struct RecordedStem {
  std::string name;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::int64_t mtime_ns(const struct stat& st) {
  // Seconds and nanoseconds become one number, so an edit within the same second still shows: 12 s
  // and 5 ns give 12000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool same_file(const RecordedStem& r, const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == r.inode &&
         static_cast<std::uint64_t>(st.st_size) == r.size && mtime_ns(st) == r.mtime_ns;
}

// A name this engine gives stems: "NN name.wav" or "NN name.mp3", in the
// folder itself. A record that names anything else is not followed.
bool stem_like_name(std::string_view name) {
  // The shortest accepted name, "01 a.wav", has 8 characters. A slash could lead out of the
  // folder, and a NUL would end the name early when it is passed to the system as a C string.
  if (name.size() < 8 || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  if (!name.ends_with(".wav") && !name.ends_with(".mp3")) return false;
  const std::size_t space = name.find(' ');
  // At least two digits must come before the first space: "01 Kick.wav" and "123 Pad.wav" pass, "1
  // Kick.wav" does not.
  if (space == std::string_view::npos || space < 2) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(space),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// What a path that is no regular file is, as said in a sentence.
std::string_view file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a file of another kind";
}

struct StemRecord {
  std::vector<RecordedStem> stems;
  std::optional<std::string> warning;  // why a record that is there was not read
};

// The record's text. It is opened as the stems are, without following a
// link and without waiting: a named pipe or a device in its place must not
// hold the export up.
dsp::Result<std::optional<std::string>> read_record_text(const fs::path& path) {
  const std::string shown = dsp::files::display(path);
  auto not_regular = [&](mode_t mode) {
    return dsp::Error{fmt::format("{} is not a regular file ({})", shown, file_kind(mode))};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // No record is the normal state of a folder without an earlier export, so it comes back as an
    // empty value and not as an error.
    if (err == ENOENT) return std::optional<std::string>{};
    struct stat st {};
    // A symbolic link makes the open itself fail, so the kind is looked up by path, again without
    // following it, to give a clearer sentence than the system's error text.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    return dsp::Error{fmt::format("Cannot read {}: {}", shown, stem_os_error(err))};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return dsp::Error{fmt::format("Cannot read {}: {}", shown, stem_os_error(err))};
  }
  // A folder or a named pipe can be opened for reading, so a successful open does not yet prove a
  // regular file.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular(st.st_mode);
  }
  const auto too_large = [&] {
    return dsp::Error{fmt::format("{} is larger than {} MB, too large for a stem record", shown,
                                  kMaxStemRecordBytes >> 20)};
  };
  // Refuses by the measured size before reading; a file of exactly 4 MB is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStemRecordBytes) {
    ::close(fd);
    return too_large();
  }
  std::string text;
  char buf[1 << 14];
  for (;;) {
    // A file that grows while it is read is cut off all the same.
    if (text.size() > kMaxStemRecordBytes) {
      ::close(fd);
      return too_large();
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return dsp::Error{fmt::format("Cannot read {}: {}", shown, stem_os_error(err))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

// The folder's record; an absent, unreadable or malformed one lists nothing,
// and one that is there but cannot be read says why.
StemRecord read_stem_record(const fs::path& folder) {
  StemRecord out;
  auto text = read_record_text(folder / kStemRecordName);
  if (!text) {
    out.warning = fmt::format("{}, so no file of the earlier stem set was removed", text.error());
    return out;
  }
  if (!*text) return out;
  const std::string shown = dsp::files::display(folder / kStemRecordName);
  // Sets the warning while the list of stems is still empty, so the caller deletes nothing on the
  // word of a record it could not use.
  auto unused = [&](std::string_view why) {
    out.warning = fmt::format("{} {}, so no file of the earlier stem set was removed", shown, why);
    return out;
  };
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  const auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded()) return unused("is not valid JSON");
  // The test for the key has to come first: indexing a const object with a missing key is not
  // allowed.
  if (!doc.is_object() || !doc.contains("stems") || !doc["stems"].is_array())
    return unused("is not a stem record (an object with a list of stems)");
  for (const auto& e : doc["stems"]) {
    // An entry of the wrong form is skipped on its own; the others still count.
    if (!e.is_object()) continue;
    const auto name = e.find("name"), inode = e.find("inode"), size = e.find("size"), mtime = e.find("mtimeNs");
    // A negative inode or size is refused, while the modification time may be negative, as it is
    // for dates before 1970.
    if (name == e.end() || inode == e.end() || size == e.end() || mtime == e.end() || !name->is_string() ||
        !inode->is_number_unsigned() || !size->is_number_unsigned() || !mtime->is_number_integer())
      continue;
    RecordedStem r{name->get<std::string>(), inode->get<std::uint64_t>(), size->get<std::uint64_t>(),
                   mtime->get<std::int64_t>()};
    if (stem_like_name(r.name)) out.stems.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<std::string> replace_stem_set(const fs::path& folder, const std::vector<std::string>& names,
                                          const std::set<FileId>& keep) {
  // Earlier and new stems are reached by name relative to this descriptor, so they all belong to
  // the same folder even if its path is renamed meanwhile.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return {fmt::format("Cannot record the stem set in {}: {}", dsp::files::display(folder), stem_os_error(errno))};
  std::vector<std::string> warnings;
  // Read before the end of this function, where the new record takes its place.
  StemRecord record = read_stem_record(folder);
  if (record.warning) warnings.push_back(std::move(*record.warning));
  for (const RecordedStem& r : record.stems) {
    // The new set has already replaced this name, so the file there now belongs to it.
    if (std::find(names.begin(), names.end(), r.name) != names.end()) continue;
    // Opened without following a link; only the very file the export left goes.
    const int fd = ::openat(dir, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A file that is already gone, or a link in its place, needs no removal and gives no warning.
    if (fd < 0) continue;
    struct stat st {};
    // A stem the song has since taken up as a sample stays.
    if (::fstat(fd, &st) == 0 && same_file(r, st) &&
        !keep.contains({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}))
      ::unlinkat(dir, r.name.c_str(), 0);
    ::close(fd);
  }
  nlohmann::json stems = nlohmann::json::array();
  for (const std::string& name : names) {
    struct stat st {};
    // The identity is taken from the file as it now stands, so the set must be in place before
    // this call. A name with no regular file behind it is not recorded, and a later export will
    // not touch it.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    stems.push_back({{"name", name},
                     {"inode", static_cast<std::uint64_t>(st.st_ino)},
                     {"size", static_cast<std::uint64_t>(st.st_size)},
                     {"mtimeNs", mtime_ns(st)}});
  }
  ::close(dir);
  // This lists the new set alone. Earlier files that were changed or kept drop out of it, so later
  // exports no longer treat them as theirs.
  const std::string text = nlohmann::json{{"stems", std::move(stems)}}.dump() + "\n";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Renamed into place, so whatever stands at the record's name is replaced,
  // never written through.
  if (auto st = dsp::files::write_atomic(folder / kStemRecordName, bytes, "json.part"); !st)
    warnings.push_back(st.error());
  return warnings;
}

}  // namespace engine::render
