// Small helpers shared by the benchmark sources.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

// A fresh directory under $TMPDIR (or /tmp) or a given base, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir() : TempDir(defaultBase()) {}
  // A fresh directory under base.
  explicit TempDir(const std::string& base) {
    std::string pattern = base + "/corvane-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string defaultBase() {
    const char* base = getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
  }

  std::string path_;
};

// Rolling-file settings shared by every file-writer benchmark, so that the
// writers compared roll equally often.
constexpr unsigned long kRollSize = 8ul << 20;
constexpr int kRollFiles = 3;

}  // namespace bench
