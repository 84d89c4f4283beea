// Key-value storage of text values under keys "section\field".
//
// Keys: the section name is the text before the key's first backslash, the
// field name all of the text after it (further backslashes included: S\A\B
// names the field A\B of the section S). A key without a backslash, or with
// nothing after its first one ("S\"), names a whole section. The field name
// loses its white space at either end (ini::whitespaces()), as field names in
// the file do: "S\ k", "S\k" and "S\k\t" all name the field k of the section
// S, and "S\ " or "S\<tab>" names the field with the empty name (the line
// "=value"), never the section. Section names are taken as they are. Names
// are case-sensitive and never folded.
//
// Results: kSuccess (0) or kFailure (4); each reported failure is logged
// through the logger (NIVO_LOG) with its reason.
#pragma once

#include <string>
#include <vector>

namespace veltrano {
namespace nivo {

class AbstractDataStorage {
 public:
  static constexpr int kSuccess = 0;
  static constexpr int kFailure = 4;

  AbstractDataStorage() {}

  virtual int open() = 0;
  virtual int close() = 0;
  virtual bool isOpen() const = 0;
  // Appends the name of every section to groups.
  virtual int childGroups(std::vector<std::string>& groups) const = 0;
  virtual int readValue(const std::string& key, std::string& value) const = 0;
  virtual int writeValue(const std::string& key, const std::string& value) = 0;
  virtual int deleteValue(const std::string& key) = 0;
  virtual bool hasKey(const std::string& key) const = 0;

  virtual ~AbstractDataStorage() {}
};

// A storage kept in one INI file. The object holds only the path; every
// operation reads and parses the whole file afresh, and every change rewrites
// the whole file, sorted by name and without its comments.
//
// A change replaces the file by rename when the new file can keep the old
// one's owner, group, permission bits, extended attributes (its access
// control list among them) and links; a failed change then leaves the file
// exactly as it was. Otherwise (a file of a group changed by a member who
// does not own it, a security.* attribute only a privileged process may set,
// a file with further hard links, a directory this process may not write, a
// file bind-mounted over another) the change rewrites the file in place,
// which keeps all of these. In place, a change that would pass the file-size
// limit or find no disk space is refused before it touches the file; a
// failure after that (a crash, an I/O error) can leave the file mixed from the
// old and new content. Either failure is reported (kFailure and the error
// "can't write file <path>"). See ini::IniFileBase::save.
//
// In the file a value's "=" stands as "&eq;" (escapeText); reading turns each
// "&eq;" back into "=" (unescapeText). Leading and trailing white space of a
// field name or value is lost on reading.
//
// Takes no lock. Reading operations may run side by side on one file, also
// with a change by rename (they see the old file or the new one, whole);
// beside a change in place they may see the file half written.
// Changes to one file must not overlap, from any object or process: the later
// one would rewrite the file without the other's change.
class IniFileDataStorage : public AbstractDataStorage {
 public:
  // Logs the path (info); does not touch the file.
  explicit IniFileDataStorage(const std::string& filePath);
  ~IniFileDataStorage() override;

  // Makes sure the file exists, creating an empty one (but no directory)
  // when it is missing. kFailure for an empty path, a file that cannot be
  // created, or an existing file that cannot be read (left as it is).
  int open() override;
  // Does nothing; kSuccess.
  int close() override;
  // True exactly when the path is not empty.
  bool isOpen() const override;
  // Appends the section names in ascending byte order; always kSuccess.
  int childGroups(std::vector<std::string>& groups) const override;
  // Empties value first; kFailure for a key without a backslash or with
  // nothing after it, or a missing section or field.
  int readValue(const std::string& key, std::string& value) const override;
  // Stores value under key, creating the file, section and field as needed.
  // kFailure, with the file unchanged, for:
  //   - a key without a backslash;
  //   - a key or value the file cannot hold: a line feed in a section name,
  //     in a value or inside a field name, an empty section name or one
  //     holding "]", a field name holding "=" or beginning with "[" (a
  //     value's white space at either end is accepted and lost on reading);
  //   - a file that exists but cannot be read, or fails to parse;
  // and kFailure for a file that cannot be written (unchanged unless a
  // change in place failed part-way, see above). "S\" stores the field with
  // the empty name, as "S\ " does.
  int writeValue(const std::string& key, const std::string& value) override;
  // Erases the field, or the whole section for a key that names one.
  // kSuccess, without rewriting the file, when there is nothing to erase.
  // kFailure for a file that fails to parse (unchanged) or cannot be
  // written (as for writeValue).
  int deleteValue(const std::string& key) override;
  // Whether the section exists (a key that names a whole section) or holds
  // the field.
  bool hasKey(const std::string& key) const override;

  // text with every "=" replaced by "&eq;".
  std::string escapeText(const std::string& text) const;
  // text with every "&eq;" replaced by "=", left to right.
  std::string unescapeText(const std::string& text) const;

 private:
  const std::string path;
};

}  // namespace nivo
}  // namespace veltrano
