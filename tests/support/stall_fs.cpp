// A passthrough file system for the tests of a disk that stalls: it mounts
// BACKING at MOUNTPOINT and holds every write while the file FLAG exists,
// as a network share, a waking USB disk or a busy disk does.
//
//   stall_fs BACKING MOUNTPOINT FLAG
//
// Runs in the foreground until SIGTERM or SIGINT, which unmount it.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Both strings are set in main before fuse_main starts serving and only read afterwards, so the
// handlers share them without a lock.
std::string g_backing;
std::string g_flag;

// FUSE paths begin with a slash and count from the mount's root, so plain joining works: "/tmp/b"
// and "/x.wav" give "/tmp/b/x.wav".
std::string real(const char* path) { return g_backing + path; }

// Turns the C library's -1 plus errno into the negative error number FUSE expects; zero and byte
// counts pass through. It must wrap the call directly, before anything else can change errno.
int err(int r) { return r < 0 ? -errno : r; }

// Writes wait here while the flag stands.
void hold_while_flagged() {
  while (::access(g_flag.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  // An open file is asked through its descriptor, which still works after a rename or unlink. By
  // path, lstat describes a symbolic link itself rather than its target.
  if (fi) return err(::fstat(static_cast<int>(fi->fh), st));
  return err(::lstat(real(path).c_str(), st));
}

int fs_access(const char* path, int mask) { return err(::access(real(path).c_str(), mask)); }

int fs_readlink(const char* path, char* buf, size_t size) {
  // readlink does not terminate its result, so one byte is kept back for the zero. FUSE wants 0 on
  // success here, not the length.
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* d = ::opendir(real(path).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    // The directory entry's type is the file-type part of a mode shifted down by 12 bits: a
    // regular file, 8, becomes octal 100000.
    st.st_mode = static_cast<mode_t>(e->d_type) << 12;
    // Offset 0 tells libfuse that the whole listing comes in one call; a nonzero answer means its
    // buffer takes no more.
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

// main clears the umask, so the mode reaches the backing folder as the kernel sent it.
int fs_mkdir(const char* path, mode_t mode) { return err(::mkdir(real(path).c_str(), mode)); }
int fs_unlink(const char* path) { return err(::unlink(real(path).c_str())); }
int fs_rmdir(const char* path) { return err(::rmdir(real(path).c_str())); }
// The link's text is stored as given; only the place of the new link is mapped into the backing
// folder.
int fs_symlink(const char* from, const char* to) { return err(::symlink(from, real(to).c_str())); }

int fs_rename(const char* from, const char* to, unsigned int flags) {
  // Plain rename cannot honour flags such as "do not replace", so they are refused rather than
  // ignored.
  if (flags) return -EINVAL;
  return err(::rename(real(from).c_str(), real(to).c_str()));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info*) { return err(::chmod(real(path).c_str(), mode)); }

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return err(::lchown(real(path).c_str(), uid, gid));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  // Changing a file's length counts as writing, so it waits too. Creating, renaming and removing
  // files go on while the flag stands.
  hold_while_flagged();
  if (fi) return err(::ftruncate(static_cast<int>(fi->fh), size));
  return err(::truncate(real(path).c_str(), size));
}

int fs_utimens(const char* path, const timespec ts[2], fuse_file_info*) {
  return err(::utimensat(AT_FDCWD, real(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  // The descriptor travels in fh to the later reads, writes and syncs, until fs_release closes it.
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  // pread takes its own offset and leaves the descriptor's position alone, so requests on one
  // handle do not disturb each other. 0 means end of file.
  return err(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  // The wait comes before pwrite, so the backing file stays unchanged until the flag is gone.
  hold_while_flagged();
  return err(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int fs_statfs(const char* path, struct statvfs* st) { return err(::statvfs(real(path).c_str(), st)); }

int fs_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  // A sync waits as well, so a caller that flushes its data feels the stall even when its writes
  // are already through.
  hold_while_flagged();
  const int fd = static_cast<int>(fi->fh);
  return err(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stall_fs BACKING MOUNTPOINT FLAG\n");
    return 2;
  }
  char resolved[PATH_MAX];
  // An absolute path keeps the mapping independent of the working directory, and a missing backing
  // folder ends the program before anything is mounted.
  if (!::realpath(argv[1], resolved)) {
    std::perror(argv[1]);
    return 2;
  }
  g_backing = resolved;
  g_flag = argv[3];
  // Static and zeroed: an operation not set below stays null, which libfuse takes as not provided.
  static fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.readdir = fs_readdir;
  ops.access = fs_access;
  ops.create = fs_create;
  ops.utimens = fs_utimens;
  char arg0[] = "stall_fs";
  char fg[] = "-f";
  char opt[] = "-o";
  // default_permissions has the kernel check access against the modes fs_getattr reports.
  char opts[] = "fsname=zelvo-stall,default_permissions";
  char* args[] = {arg0, fg, opt, opts, argv[2], nullptr};
  ::umask(0);
  // The count of 5 leaves out the closing null. libfuse serves requests on several threads unless
  // told otherwise, so a held write does not stop reads and lookups from being answered.
  return fuse_main(5, args, &ops, nullptr);
}
