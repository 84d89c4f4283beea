#include "config.h"

#include <climits>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "json_outline.h"
#include "write_line.h"

using nlohmann::json;

namespace {

// What fromOutline reads; JsonOutline drops the rest unread.
constexpr std::string_view kMembers[] = {"corvane", "log_level"};
constexpr std::size_t kCorvane = 0;
constexpr std::size_t kLogLevel = 1;

const char* const kSearchPaths[] = {
    "config.json",
    "../config.json",
    "../../config.json",
    "/etc/corvane-service/config.json",
    "/usr/local/etc/corvane-service/config.json",
};

// A JSON number as an int: a fraction is dropped, and a value beyond the int
// range saturates. Wrapping it (4294967297 to 1) would turn a port that must
// be refused into one that quietly works.
int portFromJson(const json& number) {
  if (number.is_number_unsigned()) {
    const std::uint64_t value = number.get<std::uint64_t>();
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
  }
  if (number.is_number_integer()) {
    const std::int64_t value = number.get<std::int64_t>();
    if (value > INT_MAX) return INT_MAX;
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
  }
  const double value = number.get<double>();
  if (value >= 2147483648.0) return INT_MAX;
  return value <= -2147483649.0 ? INT_MIN : static_cast<int>(value);
}

ServerConfig fromOutline(const JsonOutline& root) {
  ServerConfig config;
  const json* corvane = root.member(kCorvane);
  if (corvane != nullptr && corvane->is_object()) {
    const auto port = corvane->find("port");
    if (port != corvane->end() && port->is_number()) config.port = portFromJson(*port);
  }
  const json* logLevel = root.member(kLogLevel);
  if (logLevel != nullptr && logLevel->is_string()) config.logLevel = logLevel->get<std::string>();
  return config;
}

}  // namespace

std::string ServerConfig::findConfigFile() {
  for (const char* path : kSearchPaths) {
    if (std::ifstream(path).good()) return path;
  }
  return "";
}

ServerConfig ServerConfig::loadFromFile(const std::string& path) {
  try {
    std::ifstream file(path);
    if (!file) return ServerConfig();
    // Reads one value and stops after it (not strict: json::parse would also
    // demand that nothing but white space follows), keeping only what
    // fromOutline reads, so that a file costs about its own size whatever its
    // shape.
    JsonOutline outline(kMembers, kMembers[kCorvane], "port");
    json::sax_parse(file, &outline, json::input_format_t::json, /*strict=*/false);
    return fromOutline(outline);
  } catch (const std::exception& e) {
    writeLine(std::cerr,
              "Error loading config: " + std::string(e.what()) + ". Using default values.");
    return ServerConfig();
  }
}
