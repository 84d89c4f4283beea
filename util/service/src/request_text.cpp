#include "request_text.h"

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

// Reads a plain request from the front of a text.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }

  // Consumes `literal` if the text goes on with it.
  bool take(std::string_view literal) {
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // -?(0|[1-9][0-9]{0,8}): always within the range of an int.
  bool takeId(int& id) {
    const bool negative = take("-");
    std::size_t digits = 0;
    int value = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
      if (digits == 9) return false;  // ten digits or more: left to the library
      value = value * 10 + (rest_[digits] - '0');
      ++digits;
    }
    if (digits == 0 || (digits > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(digits);
    id = negative ? -value : value;
    return true;
  }

  // A quoted string of printable ASCII without '"' or '\\'.
  bool takePlainString(std::string_view& text) {
    if (!take("\"")) return false;
    std::size_t length = 0;
    while (length < rest_.size() && rest_[length] != '"') {
      const char c = rest_[length++];
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    if (length == rest_.size()) return false;
    text = rest_.substr(0, length);
    rest_.remove_prefix(length + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// Reads a text as it is, except that each NUL byte reads as the control
// character U+0001, which the parser takes for an invalid character.
class NulAsSohIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit NulAsSohIterator(const char* at) : at_(at) {}
  char operator*() const { return *at_ == '\0' ? '\x01' : *at_; }
  NulAsSohIterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator==(const NulAsSohIterator& other) const { return at_ == other.at_; }
  bool operator!=(const NulAsSohIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
};

// Takes the events of a parse and keeps nothing; throws its error.
struct DiscardAll {
  bool null() { return true; }
  bool boolean(bool /*value*/) { return true; }
  bool number_integer(json::number_integer_t /*value*/) { return true; }
  bool number_unsigned(json::number_unsigned_t /*value*/) { return true; }
  bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) {
    return true;
  }
  bool string(json::string_t& /*value*/) { return true; }
  bool binary(json::binary_t& /*value*/) { return true; }
  bool start_object(std::size_t /*size*/) { return true; }
  bool key(json::string_t& /*name*/) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t /*size*/) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }
};

// Called once `text`, which holds a NUL byte, has parsed: the library took
// the first NUL for the end of the text. Read again with the NUL as another
// control character, the text gets the library's own error for a byte after
// the value, which is thrown with the NUL named in place of that character.
[[noreturn]] void rejectTextAfterNul(std::string_view text) {
  DiscardAll events;
  try {
    json::sax_parse(NulAsSohIterator(text.data()), NulAsSohIterator(text.data() + text.size()),
                    &events);
  } catch (const json::exception& e) {
    std::string what = e.what();
    const std::size_t at = what.rfind("<U+0001>");
    if (at != std::string::npos) what.replace(at, 8, "<U+0000>");
    throw std::runtime_error(what);
  }
  // Not reached: the first NUL follows a whole value.
  throw std::runtime_error("[json.exception.parse_error.101] parse error: NUL byte after the value");
}

}  // namespace

std::optional<PlainRequest> readPlainRequest(std::string_view text) {
  PlainReader reader(text);
  PlainRequest request;
  if (reader.take("{\"id\":") && reader.takeId(request.id) && reader.take(",\"method\":") &&
      reader.takePlainString(request.method) && reader.take(",\"params\":{\"level\":") &&
      reader.takePlainString(request.level) && reader.take("}}") &&
      (reader.take("\n") || reader.take("\r\n")) && reader.atEnd()) {
    return request;
  }
  return std::nullopt;
}

void parseRequest(std::string_view text, JsonOutline& outline) {
  json::sax_parse(text.begin(), text.end(), &outline);
  if (text.find('\0') != std::string_view::npos) rejectTextAfterNul(text);
}
