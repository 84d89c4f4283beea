// The file system side of ini::IniFileBase::save: replacing a file's whole
// content by rename, or in place where a rename would lose something.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>

#include "ini.h"

namespace ini {
namespace detail {

namespace {

// The file that writing to path reaches: path itself, or the end of the chain
// of symbolic links it names (which need not exist yet). False when the chain
// is too long or cannot be read.
bool resolveLinks(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    std::string target(static_cast<std::size_t>(st.st_size) + 64, '\0');
    const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
    if (target[0] != '/') target.insert(0, path, 0, path.rfind('/') + 1);
    path = target;
  }
  return false;
}

// Opens a new, empty file beside target with the given mode (less the
// umask), and stores its name in tmpPath. Returns the descriptor, or -1 with
// errno set.
int createSibling(const std::string& target, mode_t mode, std::string& tmpPath) {
  static std::atomic<unsigned> serial{0};
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // A short prefix keeps the name within NAME_MAX whatever the target's length.
  const std::string base = "." + target.substr(dir.size(), 64) + ".tmp";
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmpPath = dir + base + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool writeAll(int fd, const std::string& data) {
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gives the new file fd the owner, group and permission bits of old, and
// answers whether it now carries exactly those. An unprivileged process
// cannot give a file away, nor always give it a group, and the system may
// drop a setgid bit without an error.
bool carryAttributes(int fd, const struct stat& old) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t uid = now.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    const gid_t gid = now.st_gid == old.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
    if (::fchown(fd, uid, gid) != 0) return false;
  }
  // After the change of owner, which may clear the set-ID bits.
  if (::fchmod(fd, old.st_mode & 07777) != 0 || ::fstat(fd, &now) != 0) return false;
  return now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == (old.st_mode & 07777);
}

// Makes the rename durable; the file is already replaced, so a failure here
// changes nothing for the caller.
void syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes content to the new file fd (named tmpPath), flushes it to the disk
// and renames it over target. On failure target is untouched and the new
// file removed. Closes fd.
bool renameOver(int fd, const std::string& tmpPath, const std::string& target,
                const std::string& content) {
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmpPath.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpPath.c_str());
    return false;
  }
  syncDirectoryOf(target);
  return true;
}

// Empties the file fd has open, writes content into it and flushes it to the
// disk, checking every step. A failure leaves the file empty or cut short.
// Closes fd.
bool rewriteInPlace(int fd, const std::string& content) {
  bool ok = ::ftruncate(fd, 0) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  return (::close(fd) == 0) && ok;
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& content) {
  std::string target = path;
  if (target.empty() || !resolveLinks(target)) return false;

  // Opening the old file for writing answers whether this process may change
  // it at all; it is not truncated here.
  std::string tmpPath;
  const int oldFd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (oldFd < 0) {
    if (errno != ENOENT) return false;
    const int fd = createSibling(target, 0666, tmpPath);
    return fd >= 0 && renameOver(fd, tmpPath, target, content);
  }
  struct stat old;
  if (::fstat(oldFd, &old) != 0 || !S_ISREG(old.st_mode)) {
    ::close(oldFd);
    return false;
  }

  int fd = -1;
  if (old.st_nlink == 1) {
    // Readable by no one else until it carries the old file's bits.
    fd = createSibling(target, 0600, tmpPath);
    // Only a directory that refuses new files sends the change in place;
    // short of space or descriptors, rewriting in place would likely fail
    // too, after emptying the file.
    if (fd < 0 && errno != EACCES && errno != EPERM) {
      ::close(oldFd);
      return false;
    }
    if (fd >= 0 && !carryAttributes(fd, old)) {
      ::close(fd);
      ::unlink(tmpPath.c_str());
      fd = -1;
    }
  }
  if (fd < 0) return rewriteInPlace(oldFd, content);
  ::close(oldFd);
  return renameOver(fd, tmpPath, target, content);
}

}  // namespace detail
}  // namespace ini
