// The file system side of ini::IniFileBase's load and save: reading a file
// whole, and replacing its whole content by rename, or in place where a
// rename would lose something.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "ini.h"

namespace ini {
namespace detail {

namespace {

// Repeats call while it fails with EINTR.
template <typename Call>
auto retryInterrupted(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// Owns a file descriptor and closes it at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

  // Closes it now; false when close reports an error, such as a failed
  // write-back. Never retried: Linux releases the descriptor even on EINTR.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Holds an advisory lock (flock) on an open file for its scope, waiting for
// it. Where the file system has no such locks it goes without.
class FileLock {
 public:
  FileLock(int fd, int operation) : fd_(fd) {
    held_ = retryInterrupted([&] { return ::flock(fd, operation); }) == 0;
    ok_ = held_ || errno == EOPNOTSUPP || errno == ENOLCK || errno == EINVAL;
  }
  // Released before the descriptor is closed, also where a forked child
  // still shares it.
  ~FileLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the lock could not be had (errno set).
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool held_;
  bool ok_;
};

// The folder of path, ending in "/"; "." for a bare name.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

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

// Writes data from the start of the file.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = retryInterrupted([&] {
      return ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool syncData(int fd) {
  return retryInterrupted([&] { return ::fsync(fd); }) == 0;
}

// Makes the rename durable; the file is already replaced, so a failure here
// changes nothing for the caller.
void syncDirectoryOf(const std::string& path) {
  Descriptor fd(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) syncData(fd.get());
}

// Creates a new, empty file beside target, named ".<target's name>.tmp<pid>-<n>",
// with mode (less the umask), and stores its name in path. Returns the
// descriptor, or -1 with errno set and path empty.
int createSibling(const std::string& target, mode_t mode, std::string& path) {
  static std::atomic<unsigned> serial{0};
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // A short prefix keeps the name within NAME_MAX whatever the target's length.
  const std::string base = "." + target.substr(dir.size(), 64) + ".tmp";
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir + base + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  path.clear();
  return -1;
}

// A new file beside a target (see createSibling), removed again unless it is
// renamed over the target.
class SiblingFile {
 public:
  // fd() is -1, with errno set, when the file cannot be created.
  SiblingFile(const std::string& target, mode_t mode) : fd_(createSibling(target, mode, path_)) {}
  ~SiblingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;

  int fd() const { return fd_.get(); }

  // Writes content, flushes it to the disk and closes the file.
  bool fill(const std::string& content) {
    const bool ok = writeAll(fd_.get(), content) && syncData(fd_.get());
    return fd_.close() && ok;
  }

  // Renames the file over target; on failure (errno set) it stays to be
  // removed.
  bool renameOver(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    syncDirectoryOf(target);
    return true;
  }

 private:
  std::string path_;  // before fd_, which its creation fills in
  Descriptor fd_;
};

// Extended attributes, name to value.
using Attributes = std::map<std::string, std::string>;

// Reads what the xattr call gives into text, which it sizes itself: call
// takes a buffer and its size and returns the length, as flistxattr and
// fgetxattr do (ERANGE when the text grew since its length was asked).
template <typename Call>
bool readSized(std::string& text, Call call) {
  for (;;) {
    const ssize_t size = call(nullptr, 0);
    if (size <= 0) {
      text.clear();
      return size == 0;
    }
    text.resize(static_cast<std::size_t>(size));
    const ssize_t n = call(&text[0], text.size());
    if (n >= 0) {
      text.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// Every extended attribute of fd that this process can list, with its value;
// none on a file system without them. False when one cannot be read.
bool readAttributes(int fd, Attributes& attributes) {
  attributes.clear();
  std::string names;  // each name ended by a NUL
  const auto list = [fd](char* buf, std::size_t size) { return ::flistxattr(fd, buf, size); };
  if (!readSized(names, list)) return errno == ENOTSUP;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    const auto get = [fd, name](char* buf, std::size_t size) {
      return ::fgetxattr(fd, name, buf, size);
    };
    if (!readSized(attributes[name], get)) return false;
  }
  return true;
}

// Gives the new file fd exactly the extended attributes of the old file
// oldFd, removing those it got from elsewhere (an access list inherited from
// the directory's default list), and answers whether it now has them.
bool carryExtendedAttributes(int oldFd, int fd) {
  Attributes wanted;
  Attributes present;
  if (!readAttributes(oldFd, wanted) || !readAttributes(fd, present)) return false;
  if (present == wanted) return true;
  for (const auto& attribute : present) {
    if (wanted.count(attribute.first) == 0 && ::fremovexattr(fd, attribute.first.c_str()) != 0) {
      return false;
    }
  }
  for (const auto& attribute : wanted) {
    const auto it = present.find(attribute.first);
    if (it != present.end() && it->second == attribute.second) continue;
    if (::fsetxattr(fd, attribute.first.c_str(), attribute.second.data(), attribute.second.size(),
                    0) != 0) {
      return false;
    }
  }
  return readAttributes(fd, present) && present == wanted;
}

// Gives the new file fd the owner, group, permission bits and extended
// attributes of the old file (oldFd, old), and answers whether it now carries
// exactly those. An unprivileged process cannot give a file away, nor always
// give it a group or a security.* attribute, and the system may drop a
// setgid bit without an error.
bool carryAttributes(int oldFd, const struct stat& old, int fd) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t uid = now.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    const gid_t gid = now.st_gid == old.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
    if (::fchown(fd, uid, gid) != 0) return false;
  }
  // After the change of owner, which may clear the set-ID bits; before the
  // access list, which sets the group bits from its mask.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return false;
  if (!carryExtendedAttributes(oldFd, fd) || ::fstat(fd, &now) != 0) return false;
  return now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == (old.st_mode & 07777);
}

// Whether statx reports the file fd has open as the root of a mount: 1 when
// it is, 0 when not, -1 when the kernel does not tell (before Linux 5.8).
int isMountRoot(int fd) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &stx) != 0 ||
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    return -1;
  }
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
}

// Whether target, whose file is open as fd (st), can only be changed in
// place, which must be known before anything is created beside it. A file
// mounted over the name cannot be renamed over, and its folder may be on
// another file system, a full one even. An append-only or immutable folder
// takes new files but refuses a rename over target, and the removal of the
// new file after that.
bool folderTakesNoRename(int fd, const struct stat& st, const std::string& target) {
  const int mountRoot = isMountRoot(fd);
  if (mountRoot == 1) return true;
  Descriptor folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;  // creating the new file will tell
  // Without statx's answer: a file mounted from another file system has
  // another device than its folder (one bind-mounted from the same file
  // system is only found by the failing rename).
  struct stat folderSt;
  if (mountRoot < 0 && ::fstat(folder.get(), &folderSt) == 0 && folderSt.st_dev != st.st_dev) {
    return true;
  }
  int flags = 0;  // FS_IOC_GETFLAGS is declared for a long but takes an int
  return ::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

enum class Outcome { kReplaced, kFailed, kInPlace };

// Replaces target, whose file is open as oldFd (old), by a new file renamed
// over it, when the new file can carry all that the old one has; kInPlace
// when it cannot, or when target cannot be renamed over.
Outcome replaceByRename(int oldFd, const struct stat& old, const std::string& target,
                        const std::string& content) {
  // A second link would keep the old content; the folder may take no rename.
  if (old.st_nlink != 1 || folderTakesNoRename(oldFd, old, target)) return Outcome::kInPlace;
  // Readable by no one else until it carries the old file's bits.
  SiblingFile sibling(target, 0600);
  if (sibling.fd() < 0) {
    // Only a directory that refuses new files sends the change in place: one
    // this process may not write, or a read-only mount under a file mounted
    // over it. Short of space or descriptors, the change is refused.
    return errno == EACCES || errno == EPERM || errno == EROFS ? Outcome::kInPlace
                                                               : Outcome::kFailed;
  }
  if (!carryAttributes(oldFd, old, sibling.fd())) return Outcome::kInPlace;
  if (!sibling.fill(content)) return Outcome::kFailed;
  if (sibling.renameOver(target)) return Outcome::kReplaced;
  // A file mounted over target (EBUSY), another mount under the same name
  // (EXDEV), or a folder that refuses to replace it (EPERM: append-only,
  // sticky) lets target be written only.
  return errno == EBUSY || errno == EXDEV || errno == EPERM ? Outcome::kInPlace : Outcome::kFailed;
}

// Whether a file of size bytes stays within this process's file-size limit.
// The kernel checks the limit against the position of each write, so
// overwriting a file already longer than it fails part-way too.
bool withinFileSizeLimit(std::size_t size) {
  rlimit limit;
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size <= limit.rlim_cur;
}

// Allocates the disk space of the file's first size bytes, keeping its size
// (oldSize) and content; true without allocating on a file system without
// fallocate. KEEP_SIZE needs no undo of the size, only of a partial
// allocation past the end.
bool reserveSpace(int fd, off_t oldSize, off_t size) {
  if (retryInterrupted([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); }) == 0) {
    return true;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
  const int error = errno;
  retryInterrupted([&] { return ::ftruncate(fd, oldSize); });
  errno = error;
  return false;
}

// Writes content over the file fd has open, under an exclusive lock, so that
// a load by this library (which takes a shared one) sees one whole save and
// two changes in place do not interleave. Reserves the space first, so that
// a full disk fails before the first byte changes; then writes from the
// start, cuts the file to the new length and flushes it. The size is read
// under the lock: another change may have grown the file since it was opened.
bool rewriteInPlace(int fd, const std::string& content) {
  const FileLock lock(fd, LOCK_EX);
  struct stat st;
  if (!lock.ok() || ::fstat(fd, &st) != 0) return false;
  const off_t size = static_cast<off_t>(content.size());
  if (size > st.st_size && !reserveSpace(fd, st.st_size, size)) return false;
  return writeAll(fd, content) && retryInterrupted([&] { return ::ftruncate(fd, size); }) == 0 &&
         syncData(fd);
}

}  // namespace

bool readFile(const std::string& path, std::string& content) {
  content.clear();
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const FileLock lock(fd.get(), LOCK_SH);
  if (!lock.ok()) return false;
  // One byte more than the size, so that the end shows in the second read;
  // the buffer grows when the file is longer (or tells no size, as /proc's).
  struct stat st;
  const off_t known = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? st.st_size : 0;
  content.resize(static_cast<std::size_t>(known) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) content.resize(2 * done);
    const ssize_t n =
        retryInterrupted([&] { return ::read(fd.get(), &content[done], content.size() - done); });
    if (n <= 0) {
      content.resize(done);
      return n == 0;
    }
    done += static_cast<std::size_t>(n);
  }
}

bool replaceFile(const std::string& path, const std::string& content) {
  // The kernel checks the limit against the position of each write, and a
  // write past it raises SIGXFSZ: refused before anything is created or
  // written, on every path.
  if (!withinFileSizeLimit(content.size())) {
    errno = EFBIG;
    return false;
  }
  std::string target = path;
  if (target.empty() || !resolveLinks(target)) return false;

  // Opening the old file for writing answers whether this process may change
  // it at all; it is not truncated here.
  Descriptor old(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (old.get() < 0) {
    if (errno != ENOENT) return false;
    SiblingFile created(target, 0666);
    return created.fd() >= 0 && created.fill(content) && created.renameOver(target);
  }
  struct stat st;
  if (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  switch (replaceByRename(old.get(), st, target, content)) {
    case Outcome::kReplaced:
      return true;
    case Outcome::kFailed:
      return false;
    case Outcome::kInPlace:
      break;
  }
  const bool written = rewriteInPlace(old.get(), content);
  return old.close() && written;
}

}  // namespace detail
}  // namespace ini
