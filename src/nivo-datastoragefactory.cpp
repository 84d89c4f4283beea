#include "nivo-datastoragefactory.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr mode_t kDirectoryMode = 0755;

// Whatever already exists under the name counts as made: a later step fails
// on its own if it is not a directory.
bool makeOne(const std::string& path) {
  return ::mkdir(path.c_str(), kDirectoryMode) == 0 || errno == EEXIST;
}

}  // namespace

bool create_directory_recursive(const std::string& path) {
  // A '/' at index 0 is the root, never a prefix to make.
  for (std::size_t cut = path.find('/', 1); cut != std::string::npos;
       cut = path.find('/', cut + 1)) {
    if (!makeOne(path.substr(0, cut))) return false;
  }
  return makeOne(path);
}

bool is_directory_writable(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (::access(path.c_str(), W_OK) != 0) return false;

  // Opened like an output file stream (create, truncate, 0666 less the umask),
  // but never through a symbolic link planted under the probe's name, which
  // would truncate its target, and never blocking on a FIFO.
  const std::string probe = path + "/.tmp_write_test";
  const int fd = ::open(probe.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  std::remove(probe.c_str());
  return true;
}
