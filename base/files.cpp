#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/json_clean.h"

namespace dsp::files {

std::optional<std::string> extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!json_clean::valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string display(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = json_clean::utf8_length_at(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

std::string random_part() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s(6, 'x');
  for (char& c : s) c = kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return s;
}

// The name of a temporary file for `name` ("kick.wav" and "wav.part" give
// "kick.<random>.wav.part"). Where that is longer than the folder takes
// (`name_max` bytes) the part before the random one is cut, at a character,
// so that every name the folder takes can be written.
std::string temp_name(const std::string& name, std::string_view suffix, long name_max) {
  std::string stem = with_extension(name, "").string();  // ends in "."
  const std::size_t tail = 6 + 1 + suffix.size();
  const std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : 255;
  if (stem.size() + tail > limit && limit > tail + 1) {
    std::size_t keep = limit - tail - 1;  // and the "." after it
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
    stem += ".";
  }
  return stem + random_part() + "." + std::string(suffix);
}

long folder_name_max(const std::filesystem::path& folder) {
  return ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
}

}  // namespace

Result<std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error(errno)};
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = os_error(errno);
      ::close(fd);
      return Error{why};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!json_clean::valid_utf8(text)) return Error{"stream did not contain valid UTF-8"};
  return text;
}

Status create_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error{fmt::format("Cannot create folder {}: {}", display(parent), ec.message())};
  return {};
}

MadeFolders::MadeFolders(MadeFolders&& other) noexcept : made_(std::move(other.made_)) { other.made_.clear(); }

MadeFolders& MadeFolders::operator=(MadeFolders&& other) noexcept {
  if (this != &other) {
    undo();
    made_ = std::move(other.made_);
    other.made_.clear();
  }
  return *this;
}

MadeFolders::~MadeFolders() { undo(); }

Status MadeFolders::make(const std::filesystem::path& folder) {
  for (auto p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    made_.push_back(p);
  }
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) {
    undo();
    return Error{fmt::format("Cannot create folder {}: {}", display(folder), ec.message())};
  }
  return {};
}

void MadeFolders::undo() {
  // rmdir takes only an empty folder: one that holds a file of anyone's stays.
  for (const auto& p : made_) ::rmdir(p.c_str());
  made_.clear();
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  if (extension(path)) out.replace_extension();
  out += ".";
  out += std::string(suffix);
  return out;
}

Result<int> open_unique(const std::filesystem::path& path, std::string_view suffix,
                        std::filesystem::path& created) {
  const std::filesystem::path folder = path.parent_path();
  const long name_max = folder_name_max(folder);
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::filesystem::path candidate = folder / temp_name(path.filename().string(), suffix, name_max);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = std::move(candidate);
      return fd;
    }
    err = errno;
  }
  return Error{os_error(err)};
}

Result<int> create_unique(const std::filesystem::path& path, std::string_view suffix,
                          std::filesystem::path& created) {
  auto fd = open_unique(path, suffix, created);
  if (!fd) return Error{fmt::format("Cannot create a temporary file beside {}: {}", display(path), fd.error())};
  return fd;
}

Result<bool> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{os_error(errno)};
    if (n == 0) return Error{"nothing could be written (is the disk full?)"};
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<bool> write_all_and_sync(int fd, std::span<const std::uint8_t> bytes) {
  if (auto w = write_all(fd, bytes); !w) return w;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error{os_error(errno)};
  }
  return true;
}

namespace {

// Writes, syncs and closes a fresh temporary file, then puts it in place with
// `place`. The system's error text on failure, else empty; the caller removes
// the temporary file on failure.
template <class Place>
std::string finish_temp(int fd, std::span<const std::uint8_t> bytes, Place place) {
  auto written = write_all_and_sync(fd, bytes);
  const int close_rc = ::close(fd);
  const int close_err = errno;
  if (!written) return written.error();
  if (close_rc != 0) return os_error(close_err);
  if (!place()) return os_error(errno);
  return {};
}

}  // namespace

Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    std::string_view suffix) {
  if (auto st = create_parent(path); !st) return st;
  std::filesystem::path tmp;
  auto fd = create_unique(path, suffix, tmp);
  if (!fd) return Error{fd.error()};
  const std::string failure =
      finish_temp(*fd, bytes, [&] { return ::rename(tmp.c_str(), path.c_str()) == 0; });
  if (failure.empty()) return {};
  // Only the file this call created is removed; it was made exclusively.
  ::unlink(tmp.c_str());
  return Error{fmt::format("Cannot write {}: {}", display(path), failure)};
}

namespace {

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Status write_atomic_beneath(const std::filesystem::path& root, std::string_view rel,
                            std::span<const std::uint8_t> bytes, std::string_view suffix) {
  std::filesystem::path shown_path = root;
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    parts.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    shown_path /= parts.back();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string shown = display(shown_path);
  auto fail = [&](const std::string& why) { return Error{fmt::format("Cannot write {}: {}", shown, why)}; };
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") return fail("the name has an empty, \".\" or \"..\" part");
  auto link_error = [&](std::size_t depth) {
    std::filesystem::path link = root;
    for (std::size_t i = 0; i <= depth; ++i) link /= parts[i];
    return fail(fmt::format("{} is a symbolic link, which is not followed here", display(link)));
  };

  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  FdGuard dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(os_error(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(dir.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
    const int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      if (is_link_at(dir.fd, parts[i])) return link_error(i);
      return fail(os_error(err));
    }
    ::close(dir.fd);
    dir.fd = next;
  }
  const std::string& name = parts.back();
  if (is_link_at(dir.fd, name)) return link_error(parts.size() - 1);

  std::string tmp;
  int fd = -1;
  const long name_max = ::fpathconf(dir.fd, _PC_NAME_MAX);
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_name(name, suffix, name_max);
    fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error{fmt::format("Cannot create a temporary file beside {}: {}", shown, os_error(errno))};
  // renameat replaces a name, never what a link there points to.
  const std::string failure =
      finish_temp(fd, bytes, [&] { return ::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) == 0; });
  if (failure.empty()) return {};
  ::unlinkat(dir.fd, tmp.c_str(), 0);
  return fail(failure);
}

bool names_no_file(const std::filesystem::path& path) {
  const auto name = path.filename();
  return name.empty() || name == "." || name == "..";
}

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

// Closing the folder lets go of its lock.
FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::lock_shared(const std::atomic<bool>* cancel) {
  // Polled rather than waited for, so that a cancel is still heard.
  while (fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here: go on without
    if (cancel && cancel->load()) return false;
    ::usleep(2000);
  }
  return true;
}

bool FolderLock::try_lock() {
  if (fd_ < 0) return false;
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

bool FolderLock::lock(const std::atomic<bool>* cancel) {
  // Polled rather than waited for, so that a cancel is still heard.
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here: go on without
    if (cancel && cancel->load()) return false;
    ::usleep(2000);
  }
  return true;
}

// A writer holds an exclusive lock on its temporary file until it renames or
// deletes it, so a temporary file that can be locked has no living writer.
void lock_temp(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

namespace {

bool random_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_temp_name(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() + 1 || !name.ends_with(suffix) || name[name.size() - suffix.size() - 1] != '.')
    return false;
  name.remove_suffix(suffix.size() + 1);
  if (name.size() < 8 || name[name.size() - 7] != '.') return false;
  return std::all_of(name.end() - 6, name.end(), random_char);
}

void remove_unheld(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& stale) {
  // Alone in the folder, no writer is between creating its temporary file
  // and locking it; when another holds the folder, the clean-up waits for
  // the next writer rather than holding this one up.
  FolderLock hold(folder);
  if (!hold.try_lock()) return;
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (stale(name)) names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    // Opened without following a link, and only a regular file goes.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
  }
  ::close(dir);
}

}  // namespace dsp::files
