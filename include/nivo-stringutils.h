// Trimming and splitting of byte strings. White space is the six characters
// of the POSIX locale: blank, \t, \n, \v, \f and \r; no byte from 0x80 up.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace veltrano {
namespace nivo {

class StringUtils {
 public:
  StringUtils() = delete;

  // Erases the leading white space, in place.
  static void ltrim(std::string& s) {
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), isNotSpace));
  }

  // Erases the trailing white space, in place.
  static void rtrim(std::string& s) {
    s.erase(std::find_if(s.rbegin(), s.rend(), isNotSpace).base(), s.end());
  }

  static void trim(std::string& s) {
    ltrim(s);
    rtrim(s);
  }

  static std::string trim_copy(std::string s) {
    trim(s);
    return s;
  }

  // A copy of the NUL-terminated text; the empty string for nullptr.
  static std::string stringFromPtr(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
  }

  // The fields of text between occurrences of delimiter, left to right and
  // without overlap; k occurrences give k + 1 fields, empty ones included.
  // An empty delimiter gives the whole text as one field.
  static std::vector<std::string> split(const std::string& text, const std::string& delimiter);

 private:
  static bool isNotSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) == 0; }
};

}  // namespace nivo
}  // namespace veltrano
