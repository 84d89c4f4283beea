#include "nivo-datastorage.h"

#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane-log.h"
#include "ini.h"

namespace veltrano {
namespace nivo {

namespace {

using IniFile = ini::IniFileBase<std::less<std::string>>;

struct Key {
  bool hasBackslash = false;
  // Nothing follows the first backslash, or there is none: the key names a
  // whole section. A field part of white space names the empty field name.
  bool sectionOnly = true;
  std::string section;
  std::string field;
};

// The field name is trimmed as the reader trims field names in the file, so
// that a key names the field its line reads back as.
Key splitKey(const std::string& key) {
  Key k;
  const std::size_t backslash = key.find('\\');
  k.hasBackslash = backslash != std::string::npos;
  k.section = key.substr(0, backslash);
  if (!k.hasBackslash) return k;
  k.sectionOnly = backslash + 1 == key.size();
  k.field = key.substr(backslash + 1);
  ini::trim(k.field);
  return k;
}

// Whether the key's names are written as text that reads back as this very
// section and field, leaving every other section and field as it is.
bool keyFitsFile(const Key& k) {
  if (k.section.empty() || k.section.find_first_of("]\n") != std::string::npos) return false;
  if (k.field.find_first_of("=\n") != std::string::npos) return false;
  return k.field.empty() || k.field[0] != '[';
}

bool valueFitsFile(const std::string& value) { return value.find('\n') == std::string::npos; }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// What loading found besides the content.
struct Loaded {
  bool unreadable = false;  // the file exists but could not be read whole
  bool damaged = false;     // parsing stopped at a syntax error
  std::string error;        // the parser's message, when damaged
};

Loaded loadFile(IniFile& file, const std::string& path) {
  Loaded loaded;
  try {
    loaded.unreadable = !file.load(path) && fileExists(path);
  } catch (const std::exception& e) {
    loaded.damaged = true;
    loaded.error = e.what();
  }
  return loaded;
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, start)) {
    result.append(text, start, p - start).append(to);
    start = p + from.size();
  }
  return result.append(text, start, std::string::npos);
}

}  // namespace

IniFileDataStorage::IniFileDataStorage(const std::string& filePath) : path(filePath) {
  NIVO_LOG(plog::info) << "inifile storage path " << path;
}

IniFileDataStorage::~IniFileDataStorage() { close(); }

int IniFileDataStorage::open() {
  if (path.empty()) {
    NIVO_LOG(plog::error) << "empty path";
    return kFailure;
  }
  if (std::ifstream(path).is_open()) return kSuccess;
  // Creating the file over an existing one would empty it.
  if (fileExists(path)) {
    NIVO_LOG(plog::error) << "can't read file " << path;
    return kFailure;
  }
  NIVO_LOG(plog::debug) << "file not exits, try to create file " << path;
  // Appending creates the file without ever truncating one that appeared
  // since the test above.
  std::ofstream created(path, std::ios::app);
  if (!created.is_open()) {
    NIVO_LOG(plog::error) << "create file error " << path;
    return kFailure;
  }
  return kSuccess;
}

int IniFileDataStorage::close() { return kSuccess; }

bool IniFileDataStorage::isOpen() const { return !path.empty(); }

int IniFileDataStorage::childGroups(std::vector<std::string>& groups) const {
  IniFile file;
  const Loaded loaded = loadFile(file, path);
  if (loaded.damaged) {
    NIVO_LOG(plog::warning) << "load ini exception " << loaded.error;
  }
  for (const auto& section : file) groups.push_back(section.first);
  return kSuccess;
}

int IniFileDataStorage::readValue(const std::string& key, std::string& value) const {
  value.clear();
  const Key k = splitKey(key);
  if (!k.hasBackslash) {
    NIVO_LOG(plog::error) << "wrong key value " << key;
    return kFailure;
  }
  IniFile file;
  const Loaded loaded = loadFile(file, path);
  if (loaded.damaged) {
    NIVO_LOG(plog::warning) << "load ini exception " << loaded.error;
  }
  const auto section = file.find(k.section);
  if (section == file.end()) {
    NIVO_LOG(plog::warning) << "section not found " << k.section;
    return kFailure;
  }
  if (k.sectionOnly) {
    NIVO_LOG(plog::warning) << "can't read section value ";
    return kFailure;
  }
  const auto field = section->second.find(k.field);
  if (field == section->second.end()) {
    NIVO_LOG(plog::warning) << "key not found " << k.field;
    return kFailure;
  }
  value = unescapeText(field->second.as<std::string>());
  return kSuccess;
}

int IniFileDataStorage::writeValue(const std::string& key, const std::string& value) {
  const Key k = splitKey(key);
  if (!k.hasBackslash) {
    NIVO_LOG(plog::error) << "wrong key value " << key;
    return kFailure;
  }
  // Written as it is, such a name or value would read back as other lines,
  // or not at all, taking other sections with it.
  if (!keyFitsFile(k)) {
    NIVO_LOG(plog::error) << "key can't be stored in an ini file " << key;
    return kFailure;
  }
  if (!valueFitsFile(value)) {
    NIVO_LOG(plog::error) << "value can't be stored in an ini file, key " << key;
    return kFailure;
  }
  IniFile file;
  const Loaded loaded = loadFile(file, path);
  // Rewriting from a partial content would drop the lines not understood.
  if (loaded.damaged) {
    NIVO_LOG(plog::warning) << "load ini exception " << loaded.error;
    NIVO_LOG(plog::error) << "change refused, file can't be parsed " << path;
    return kFailure;
  }
  if (loaded.unreadable) {
    NIVO_LOG(plog::error) << "change refused, file can't be read " << path;
    return kFailure;
  }
  file[k.section][k.field] = escapeText(value);
  if (!file.save(path)) {
    NIVO_LOG(plog::error) << "can't write file " << path;
    return kFailure;
  }
  return kSuccess;
}

int IniFileDataStorage::deleteValue(const std::string& key) {
  const Key k = splitKey(key);
  IniFile file;
  const Loaded loaded = loadFile(file, path);
  if (loaded.damaged) {
    NIVO_LOG(plog::warning) << "load ini exception " << loaded.error;
    NIVO_LOG(plog::error) << "change refused, file can't be parsed " << path;
    return kFailure;
  }
  const auto section = file.find(k.section);
  if (section == file.end()) return kSuccess;
  if (k.sectionOnly) {
    file.erase(section);
  } else if (section->second.erase(k.field) == 0) {
    return kSuccess;
  }
  // A file that could not be opened gives no section to get here; one whose
  // reading failed part-way would lose its unread lines.
  if (loaded.unreadable) {
    NIVO_LOG(plog::error) << "change refused, file can't be read " << path;
    return kFailure;
  }
  if (!file.save(path)) {
    NIVO_LOG(plog::error) << "can't write file " << path;
    return kFailure;
  }
  return kSuccess;
}

bool IniFileDataStorage::hasKey(const std::string& key) const {
  const Key k = splitKey(key);
  IniFile file;
  const Loaded loaded = loadFile(file, path);
  if (loaded.damaged) {
    NIVO_LOG(plog::warning) << "load ini exception " << loaded.error;
  }
  const auto section = file.find(k.section);
  if (section == file.end()) return false;
  return k.sectionOnly || section->second.count(k.field) > 0;
}

std::string IniFileDataStorage::escapeText(const std::string& text) const {
  return replaceAll(text, "=", "&eq;");
}

std::string IniFileDataStorage::unescapeText(const std::string& text) const {
  return replaceAll(text, "&eq;", "=");
}

}  // namespace nivo
}  // namespace veltrano
