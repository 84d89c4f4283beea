// The service's settings and its JSON configuration file.
#pragma once

#include <string>

// The settings of one run of the service. The configuration file is JSON:
//
//     {"corvane": {"port": 29421}, "log_level": "info"}
//
// "port" (a number; a fraction is dropped) sits inside the "corvane" object,
// "log_level" (a string) at the top level. Every other key is ignored, and a
// key that is absent or of another JSON type leaves its setting at the
// default.
struct ServerConfig {
  int port = 29421;
  std::string logLevel = "info";

  // The first of "config.json", "../config.json", "../../config.json",
  // "/etc/corvane-service/config.json" and
  // "/usr/local/etc/corvane-service/config.json" that can be opened for
  // reading (relative paths against the working directory), exactly as
  // listed; "" when none can. Its content is not looked at.
  static std::string findConfigFile();

  // The settings read from the file at `path`, or the defaults. Only the
  // first JSON value of the file is read: text after it is not examined. A
  // port beyond the int range reads as INT_MIN or INT_MAX. A file that cannot
  // be opened gives the defaults silently; one that holds no valid JSON value
  // gives them with the line "Error loading config: <parser's message>.
  // Using default values." on standard error. Throws nothing.
  static ServerConfig loadFromFile(const std::string& path);
};
