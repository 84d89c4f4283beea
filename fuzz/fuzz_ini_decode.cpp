// Any bytes, twice over:
//  - as the text of an INI file: decode either reads it or throws
//    std::logic_error with a well-formed message, keeping exactly the lines
//    before the offending one; what it read keeps within the limits of the
//    text form and reads back equal after encode;
//  - as the material of a model built within those limits (no line feed; a
//    section name non-empty without "]"; a field name without "=", not
//    beginning with "[", a field name or value without white space at either
//    end): encode writes it as text that decodes back into an equal model.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ini.h"

namespace {

using IniFile = ini::IniFileBase<std::less<std::string>>;
using Model = std::map<std::string, std::map<std::string, std::string>>;

[[noreturn]] void reject(const char* why, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", why, detail.c_str());
  std::abort();
}

Model toModel(const IniFile& file) {
  Model model;
  for (const auto& section : file) {
    auto& fields = model[section.first];
    for (const auto& field : section.second) fields[field.first] = field.second.value;
  }
  return model;
}

std::string encoded(const Model& model) {
  IniFile file;
  for (const auto& section : model) {
    auto& fields = file[section.first];
    for (const auto& field : section.second) fields[field.first] = field.second;
  }
  std::ostringstream os;
  file.encode(os);
  return os.str();
}

// Decodes text into file; returns the error's text, empty when there was none.
std::string decode(IniFile& file, const std::string& text) {
  std::istringstream is(text);
  try {
    file.decode(is);
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

bool hasEdgeSpace(const std::string& text) {
  const std::string space = ini::whitespaces();
  return !text.empty() && (space.find(text.front()) != std::string::npos ||
                           space.find(text.back()) != std::string::npos);
}

void checkWithinLimits(const Model& model) {
  for (const auto& section : model) {
    const std::string& name = section.first;
    if (name.empty() || name.find_first_of("]\n") != std::string::npos) {
      reject("section name outside the limits", name);
    }
    for (const auto& field : section.second) {
      if (field.first.find_first_of("=\n") != std::string::npos || hasEdgeSpace(field.first) ||
          (!field.first.empty() && field.first[0] == '[')) {
        reject("field name outside the limits", field.first);
      }
      if (field.second.find('\n') != std::string::npos || hasEdgeSpace(field.second)) {
        reject("value outside the limits", field.second);
      }
    }
  }
}

void checkReadsBack(const Model& model) {
  const std::string text = encoded(model);
  IniFile file;
  const std::string error = decode(file, text);
  if (!error.empty()) reject("written text fails to read", error + "\n" + text);
  if (toModel(file) != model) reject("written text reads back different", text);
  std::ostringstream again;
  file.encode(again);
  if (again.str() != text) reject("second writing differs", text);
}

// "l.<n>: ini parsing failed, <reason>" with n counting from 1 and no further
// than the text's last line.
int errorLine(const std::string& what, const std::string& text) {
  static const char* const kReasons[] = {"section not closed", "section is empty",
                                         "field has no section", "no '=' found"};
  std::size_t digits = 2;
  while (digits < what.size() && what[digits] >= '0' && what[digits] <= '9') ++digits;
  const std::string tail = what.substr(std::min(digits, what.size()));
  const bool known = std::any_of(std::begin(kReasons), std::end(kReasons), [&](const char* r) {
    return tail == std::string(": ini parsing failed, ") + r;
  });
  if (what.compare(0, 2, "l.") != 0 || digits == 2 || digits > 12 || !known) {
    reject("malformed error text", what);
  }
  const long line = std::strtol(what.c_str() + 2, nullptr, 10);
  const long lines = std::count(text.begin(), text.end(), '\n') + 1;
  if (line < 1 || line > lines) reject("error names no line of the text", what);
  return static_cast<int>(line);
}

// The text up to the start of its line number `line` (counting from 1).
std::string linesBefore(const std::string& text, int line) {
  std::size_t end = 0;
  for (int n = 1; n < line; ++n) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

void checkDecode(const std::string& text) {
  // A section no text can name: decode must drop it with everything else.
  static IniFile file;
  file["]"]["stale"] = std::string("x");
  const std::string error = decode(file, text);
  const Model model = toModel(file);
  if (!error.empty()) {
    IniFile before;
    const std::string beforeError = decode(before, linesBefore(text, errorLine(error, text)));
    if (!beforeError.empty() || toModel(before) != model) {
      reject("a failed read keeps other than the lines before the error", error);
    }
  }
  checkWithinLimits(model);
  checkReadsBack(model);
}

std::string eraseAll(std::string text, const char* chars) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [&](char c) { return std::strchr(chars, c) != nullptr; }),
             text.end());
  return text;
}

std::string fieldName(std::string name) {
  name = eraseAll(name, "=\n");
  ini::trim(name);
  while (!name.empty() && name[0] == '[') {
    name.erase(0, 1);
    ini::trim(name);
  }
  return name;
}

Model modelFromBytes(FuzzedDataProvider& bytes) {
  Model model;
  while (bytes.remaining_bytes() > 0 && model.size() < 8) {
    const std::string section = eraseAll(bytes.ConsumeRandomLengthString(24), "]\n");
    auto& fields = model[section.empty() ? std::string("s") : section];
    for (int n = bytes.ConsumeIntegralInRange(0, 4); n > 0; --n) {
      const std::string name = fieldName(bytes.ConsumeRandomLengthString(24));
      std::string value = eraseAll(bytes.ConsumeRandomLengthString(48), "\n");
      ini::trim(value);
      fields[name] = value;
    }
  }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkDecode(std::string(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider bytes(data, size);
  const Model model = modelFromBytes(bytes);
  checkWithinLimits(model);
  checkReadsBack(model);
  return 0;
}
