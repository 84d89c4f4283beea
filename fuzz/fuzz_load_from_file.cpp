// Any bytes, as the content of a configuration file: loadFromFile throws
// nothing and gives what the first JSON value of the text says (the JSON
// library reading the same text from memory is the reference), with the
// "Error loading config: " line on standard error exactly when that value
// does not parse.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"

namespace {

using nlohmann::json;

[[noreturn]] void reject(const char* why, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", why, detail.c_str());
  std::abort();
}

// One file in a directory of this process's own, rewritten by every run and
// removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_load_from_file.XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) reject("cannot create a directory", pattern);
    dir_ = pattern;
    path_ = dir_ + "/config.json";
  }
  ~ScratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& write(const std::string& content) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    if (!file) reject("cannot write", path_);
    return path_;
  }

 private:
  std::string dir_;
  std::string path_;
};

// A JSON number as a port: the fraction dropped, beyond the int range the
// nearest end of it. long double holds every 64-bit integer exactly.
int referencePort(const json& number) {
  long double value;
  if (number.is_number_unsigned()) {
    value = static_cast<long double>(number.get<std::uint64_t>());
  } else if (number.is_number_integer()) {
    value = static_cast<long double>(number.get<std::int64_t>());
  } else {
    value = static_cast<long double>(number.get<double>());
  }
  value = std::trunc(value);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The expected settings, and the expected standard error output.
ServerConfig reference(const std::string& text, std::string& errorLine) {
  ServerConfig config;
  json root;
  std::istringstream in(text);
  try {
    in >> root;
  } catch (const std::exception& e) {
    errorLine = "Error loading config: " + std::string(e.what()) + ". Using default values.\n";
    return config;
  }
  if (!root.is_object()) return config;
  if (root.contains("corvane") && root["corvane"].is_object() && root["corvane"].contains("port") &&
      root["corvane"]["port"].is_number()) {
    config.port = referencePort(root["corvane"]["port"]);
  }
  if (root.contains("log_level") && root["log_level"].is_string()) {
    config.logLevel = root["log_level"].get<std::string>();
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile file;
  // The loader's error line goes here, not to the terminal: writing it would
  // slow every run, and it is checked below. Sanitizer reports still reach
  // file descriptor 2.
  static std::stringbuf errors;
  static std::streambuf* const original = std::cerr.rdbuf(&errors);
  (void)original;
  errors.str("");

  const std::string text(reinterpret_cast<const char*>(data), size);
  ServerConfig loaded;
  try {
    loaded = ServerConfig::loadFromFile(file.write(text));
  } catch (...) {
    reject("loadFromFile threw", text);
  }
  std::string expectedError;
  const ServerConfig expected = reference(text, expectedError);
  if (errors.str() != expectedError) reject("unexpected standard error output", errors.str());
  if (loaded.port != expected.port || loaded.logLevel != expected.logLevel) {
    reject("settings differ from the reference", text);
  }
  return 0;
}
