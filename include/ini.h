// An in-memory model of an INI file, its reader and its writer.
//
// A file is an ordered map of sections, a section an ordered map of fields,
// a field one text value; names sort byte by byte. The model keeps no file
// order, comments or blank lines, so a file read and written again comes out
// sorted, without comments, in the one layout the writer produces:
//
//     [Alpha]
//
//     [net]
//     size=12
//     tag=a\#b
//
// Text form read by decode():
//   - Lines end at a line feed (the last one may lack it).
//   - "#" and ";" begin a comment that runs to the end of the line, unless the
//     character right before the prefix is a backslash: then the prefix is
//     text and that one backslash is dropped. Other backslashes are text.
//   - After its comments are removed a line is trimmed of whitespaces();
//     an empty line is skipped.
//   - "[name]" opens (or reopens) a section; the name is everything between
//     the "[" and the first "]", untrimmed; the rest of the line is ignored.
//   - Any other line is "name=value", split at the first "=", both parts
//     trimmed; it belongs to the nearest section above it, and a repeated
//     name replaces the earlier value.
// encode() writes every comment prefix of a name or value with a backslash
// before it, and nothing else is escaped or quoted.
//
// A model reads back equal after encode() only when its names and values hold
// no line feed, no section name is empty or holds "]", no field name holds "="
// or begins with "[" once trimmed, and no field name or value has whitespace
// at either end. The writer does not check these limits; its callers do.
//
// None of these types locks anything: use one object from one thread at a
// time. Files are locked only while a load reads one and while a save
// rewrites one in place (see load and save); the locks are advisory flock
// locks, which order the loads and saves of this library in any process but
// not other programs' reads and writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace ini {

// The whitespace set, in this order: blank, \t, \n, \r, \f, \v.
inline const char* whitespaces() { return " \t\n\r\f\v"; }

// Removes whitespaces() from both ends of str, in place.
inline void trim(std::string& str) {
  const std::size_t first = str.find_first_not_of(whitespaces());
  if (first == std::string::npos) {
    str.clear();
    return;
  }
  str.erase(str.find_last_not_of(whitespaces()) + 1);
  str.erase(0, first);
}

// Turns a field's text into a value of type T (decode) and back (encode).
// Only the std::string conversion exists.
template <typename T>
struct Convert;

template <>
struct Convert<std::string> {
  void decode(const std::string& text, std::string& result) { result = text; }
  void encode(const std::string& value, std::string& result) { result = value; }
};

// One field's value: its text as read (trimmed) or as assigned.
class IniField {
 public:
  IniField() = default;

  template <typename T>
  T as() const {
    Convert<T> conv;
    T result;
    conv.decode(value, result);
    return result;
  }

  template <typename T>
  IniField& operator=(const T& newValue) {
    Convert<T> conv;
    conv.encode(newValue, value);
    return *this;
  }

  std::string value;
};

// Field name to field.
template <typename Comparator>
class IniSectionBase : public std::map<std::string, IniField, Comparator> {};

namespace detail {
// Reads the whole file into content under a shared lock, as IniFileBase::load
// describes. False, with content empty, when it cannot be opened; false, with
// what was read, when a read fails. Defined in the nivo library.
bool readFile(const std::string& path, std::string& content);

// Replaces the whole content of the file that path reaches, as
// IniFileBase::save describes. Defined in the nivo library.
bool replaceFile(const std::string& path, const std::string& content);

// Serves a text in memory to a stream without copying it.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string& text) { setg(&text[0], &text[0], &text[0] + text.size()); }
};
}  // namespace detail

// Section name to section.
template <typename Comparator>
class IniFileBase : public std::map<std::string, IniSectionBase<Comparator>, Comparator> {
 public:
  using Section = IniSectionBase<Comparator>;

  IniFileBase() : fieldSeparator('='), escapeChar('\\'), commentPrefixes{"#", ";"} {}

  // Replaces the content with the file's. A file that cannot be opened gives
  // an empty content; a read error part-way keeps what was read before it.
  // Returns true when the file was opened and read to its end, false when it
  // is missing or unreadable or a read failed. Throws std::logic_error, as
  // decode() does, on a syntax error.
  //
  // The file is read whole, then decoded, and holds a shared advisory lock
  // (flock) while it is read, so that it never meets a save of this library
  // rewriting it in place half-way: each load sees one whole save. Where the
  // file system has no such locks it is read without.
  bool load(const std::string& fileName) {
    std::string text;
    const bool read = detail::readFile(fileName, text);
    detail::TextBuffer buffer(text);
    std::istream is(&buffer);
    decode(is);
    return read;
  }

  // Writes the whole content to the file in the layout of encode(), and
  // returns whether it did. A symbolic link stays a link: the file it finally
  // points to is written. Refuses (false) an existing file it could not open
  // for writing, or one that is not a regular file. Creates no directories.
  //
  // A content longer than the process's file-size limit (RLIMIT_FSIZE) is
  // refused (false) before anything is created or written, so no SIGXFSZ is
  // raised and nothing is left behind.
  //
  // A missing file, and a file whose replacement can keep all it had, is
  // replaced in one rename(): the content goes to a new file in the same
  // directory, ".<name>.tmp<pid>-<n>", which takes the old one's owner, group,
  // permission bits and the extended attributes this process can list (an
  // access control list among them; an unprivileged process cannot list
  // trusted.* ones, which the rename then drops) and is flushed to the disk
  // before the rename. The old file is then either left exactly as it was
  // (and false returned) or replaced whole; a crash never leaves it empty or
  // cut short, though a process killed part-way leaves its new file behind.
  //
  // Otherwise the file is rewritten in place, which keeps its owner, group,
  // bits, attributes, links and inode. That is so when the new file could not
  // carry all of these (a process that does not own the file, such as another
  // member of its group, cannot give the new one to its owner; only a
  // privileged one can set a security.* attribute), when the file has further
  // hard links, when the directory refuses new files or renames (no write
  // permission, append-only or immutable), and when the file is a mount point
  // (a single file bind-mounted, as containers get their configuration).
  // Append-only and immutable directories and mount points are recognised
  // before anything is created in the directory (on a kernel before Linux
  // 5.8, a file bind-mounted from the same file system only when the rename
  // fails).
  // In place the file holds an exclusive advisory lock (flock) while it is
  // rewritten, so a load (shared lock) or another change in place by this
  // library, in any process, waits for the whole save; where the file system
  // has no such locks it goes without. Overlapping changes may still lose
  // updates: the later save wins. The disk space is reserved before the
  // first byte changes, so a change refused for want of it leaves the file as
  // it was (false); then the content is written from the start, the file cut
  // to its new length and flushed. A failure after that (a crash, an I/O
  // error, or a full disk where the file system cannot reserve space) leaves
  // the file with the new content's start and the old one's end, reported
  // but not undone; a program that reads the file without the lock may see
  // it so while the change runs.
  // When a new file cannot be made for want of space or descriptors, the
  // change is refused instead (false, the old file untouched).
  bool save(const std::string& fileName) const {
    std::ostringstream os;
    encode(os);
    return detail::replaceFile(fileName, os.str());
  }

  // Replaces the whole content with what the stream holds. Reading stops at
  // the end of the stream or at a failed read, keeping what came before. On a
  // syntax error throws std::logic_error ("l.7: ini parsing failed, no '='
  // found"), keeping the sections and fields of the lines before it.
  void decode(std::istream& is) {
    this->clear();
    Section* section = nullptr;
    std::uint64_t lineNumber = 0;
    std::string line;
    while (std::getline(is, line)) {
      eraseComments(line);
      trim(line);
      ++lineNumber;
      if (line.empty()) continue;
      if (line[0] == '[') {
        section = &(*this)[sectionName(line, lineNumber)];
        continue;
      }
      if (section == nullptr) fail(lineNumber, "field has no section");
      const std::size_t separator = line.find(fieldSeparator);
      if (separator == std::string::npos) {
        fail(lineNumber, std::string("no '") + fieldSeparator + "' found");
      }
      std::string name = line.substr(0, separator);
      std::string value = line.substr(separator + 1);
      trim(name);
      trim(value);
      (*section)[name] = value;
    }
  }

  // Writes every section in name order: "[name]", one "name=value" line per
  // field in name order, then an empty line. Writes nothing else.
  void encode(std::ostream& os) const {
    for (const auto& section : *this) {
      os << '[';
      writeEscaped(os, section.first);
      os << "]\n";
      for (const auto& field : section.second) {
        writeEscaped(os, field.first);
        os << fieldSeparator;
        writeEscaped(os, field.second.template as<std::string>());
        os << '\n';
      }
      os << '\n';
    }
  }

  // Removes the comments of a line read: every prefix in list order.
  void eraseComments(std::string& line) {
    for (const std::string& prefix : commentPrefixes) eraseComment(prefix, line, 0);
  }

  // Cuts the line at the first occurrence of prefix at or after startPos that
  // has no escapeChar right before it, and drops the escapeChar of each
  // escaped occurrence before that one.
  void eraseComment(const std::string& prefix, std::string& line, std::size_t startPos) {
    std::size_t found = line.find(prefix, startPos);
    if (found == std::string::npos) return;
    if (prefix.empty()) {
      // Found again where each dropped escape character stood, it cuts the
      // line where the escape characters right before startPos begin.
      while (found > 0 && line[found - 1] == escapeChar) --found;
      line.erase(found);
      return;
    }
    if (found == 0 || line[found - 1] != escapeChar) {
      line.erase(found);
      return;
    }
    // From the first escaped occurrence on, the line is rebuilt in place in
    // one pass (an erase per escape character would move the rest of the line
    // each time). Writing lags reading from there, so the character before
    // each occurrence is still the one read.
    char* const text = &line[0];
    const std::size_t size = line.size();
    const char first = prefix[0];
    std::size_t kept = found;  // the length of the line rebuilt so far
    std::size_t read = found;
    while (read < size) {
      if (text[read] == first && size - read >= prefix.size() &&
          std::equal(prefix.begin() + 1, prefix.end(), text + read + 1)) {
        if (text[read - 1] != escapeChar) break;
        --kept;  // drops the escape character, the last one kept
        for (const std::size_t end = read + prefix.size(); read < end;) text[kept++] = text[read++];
      } else {
        text[kept++] = text[read++];
      }
    }
    line.resize(kept);
  }

  // The first prefix, in list order, that occurs in text at exactly pos; the
  // end iterator when none does or pos is past the text.
  std::vector<std::string>::const_iterator findCommentPrefix(const std::string& text,
                                                             std::size_t pos) const {
    if (pos >= text.size()) return commentPrefixes.end();
    for (auto it = commentPrefixes.begin(); it != commentPrefixes.end(); ++it) {
      if (text.size() - pos >= it->size() && text.compare(pos, it->size(), *it) == 0) return it;
    }
    return commentPrefixes.end();
  }

  // Writes text with escapeChar before each comment prefix.
  void writeEscaped(std::ostream& os, const std::string& text) const {
    std::size_t runStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto prefix = findCommentPrefix(text, pos);
      if (prefix == commentPrefixes.end()) {
        ++pos;
        continue;
      }
      os.write(text.data() + runStart, static_cast<std::streamsize>(pos - runStart));
      os.put(escapeChar);
      os << *prefix;
      pos += prefix->size();
      runStart = pos;
    }
    os.write(text.data() + runStart, static_cast<std::streamsize>(pos - runStart));
  }

  const char fieldSeparator;
  const char escapeChar;
  const std::vector<std::string> commentPrefixes;

 private:
  // The name of the header line (which begins with "[").
  static std::string sectionName(const std::string& line, std::uint64_t lineNumber) {
    const std::size_t close = line.find(']');
    if (close == std::string::npos) fail(lineNumber, "section not closed");
    if (close == 1) fail(lineNumber, "section is empty");
    return line.substr(1, close - 1);
  }

  [[noreturn]] static void fail(std::uint64_t lineNumber, const std::string& what) {
    throw std::logic_error("l." + std::to_string(lineNumber) + ": ini parsing failed, " + what);
  }
};

}  // namespace ini
