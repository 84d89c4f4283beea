// Directory helpers of the support library. Both take the path as given (a
// relative path is resolved against the working directory), keep no state,
// and neither log, print nor throw: the bool result is the whole answer.
#pragma once

#include <string>

// Makes the directory `path` and every missing directory above it, each with
// the mode 0755 (less the umask). Each prefix of `path` ending before a '/'
// (a leading '/' excepted) is made in turn, then the whole path; an entry of
// any kind that already exists under a name counts as made. Returns true when
// the last step, on the whole path, made it or found it; false at the first
// step that fails for another reason, leaving the directories made so far.
// Examples: "" is false, "/" is true, and a path whose last component is an
// existing regular file is true.
bool create_directory_recursive(const std::string& path);

// True when `path` names a directory (symbolic links followed), access() grants
// write permission, and the probe file `path` + "/.tmp_write_test" can be
// created (or an existing one opened and emptied) in it. The probe is removed
// again; it never follows a symbolic link, and a probe name that cannot be
// opened at once for writing (a FIFO without a reader, a directory) gives false.
// Nothing is created when the answer is false.
bool is_directory_writable(const std::string& path);
