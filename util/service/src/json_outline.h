// An outline of a JSON document: what its reader looks at, and nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

// Receives the events of nlohmann::json::sax_parse and keeps an outline of
// the document: the root's type, and when the root is an object, its members
// named in `members`. Of those, a container is kept empty, except the member
// named `inner`, which, when it is an object, keeps its own member
// `innerMember` (that one's containers again kept empty). Everything else is
// dropped as it is read. For the members id, method and params, with the
// inner member params and its member level,
//
//     {"id":7,"x":[1,2],"params":{"level":"d","deep":[[[]]]},"method":{"a":1}}
//
// outlines as {"id":7,"method":{},"params":{"level":"d"}}.
//
// So reading a text costs about its own size, whatever its nesting or width,
// while code that reads the outline sees the same values and types as in the
// whole document. A repeated member keeps its last value, as json::parse
// does. Errors are thrown as the library's own exceptions (parse_error,
// out_of_range), at the same places and with the same texts as json::parse.
//
// Use once:
//
//     constexpr std::string_view kMembers[] = {"id", "method", "params"};
//     JsonOutline outline(kMembers, "params", "level");
//     nlohmann::json::sax_parse(text.begin(), text.end(), &outline);
//     nlohmann::json& request = outline.root();
class JsonOutline {
 public:
  using json = nlohmann::json;

  // The names must outlive the outline.
  template <std::size_t N>
  JsonOutline(const std::string_view (&members)[N], std::string_view inner,
              std::string_view innerMember)
      : members_(members), memberCount_(N), inner_(inner), innerMember_(innerMember) {}

  JsonOutline(const JsonOutline&) = delete;
  JsonOutline& operator=(const JsonOutline&) = delete;

  // The outline, complete once sax_parse has returned.
  json& root() { return root_; }

  // The events of the library's SAX interface.
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    return put(value);
  }
  bool string(json::string_t& value) { return put(std::move(value)); }
  bool binary(json::binary_t& /*value*/) { return true; }  // JSON text has none
  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name);

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  // Stores the value that was just read where the outline keeps it, if it
  // does.
  template <class Value>
  bool put(Value&& value) {
    if (json* slot = takeSlot()) *slot = std::forward<Value>(value);
    return true;
  }

  // The place of the value that begins now, or nullptr when it is dropped.
  json* takeSlot() {
    json* slot = slot_;
    slot_ = nullptr;
    return slot;
  }

  bool open(json::value_t type);
  bool close();
  bool isMember(std::string_view name) const;

  const std::string_view* members_;
  std::size_t memberCount_;
  std::string_view inner_;
  std::string_view innerMember_;

  json root_;
  json* slot_ = &root_;         // where the next value goes; nullptr: dropped
  bool slotIsInner_ = false;    // slot_ is the inner member
  std::size_t depth_ = 0;       // containers open around the next value
  json* innerObject_ = nullptr;  // the inner member, while that object is open
};

inline bool JsonOutline::isMember(std::string_view name) const {
  for (std::size_t i = 0; i < memberCount_; ++i) {
    if (members_[i] == name) return true;
  }
  return false;
}

inline bool JsonOutline::key(json::string_t& name) {
  if (depth_ == 1) {  // a member of the root, which is an object
    if (isMember(name)) {
      // Like json::parse: a repeated member is found again and overwritten.
      slot_ = &root_[name];
      slotIsInner_ = name == inner_;
    }
  } else if (depth_ == 2 && innerObject_ != nullptr && name == innerMember_) {
    slot_ = &(*innerObject_)[name];
    slotIsInner_ = false;
  }
  return true;
}

inline bool JsonOutline::open(json::value_t type) {
  json* slot = takeSlot();
  ++depth_;
  if (slot == nullptr) return true;
  *slot = json(type);  // kept empty, or filled by the keys above
  if (slotIsInner_ && type == json::value_t::object) innerObject_ = slot;
  return true;
}

inline bool JsonOutline::close() {
  --depth_;
  if (depth_ == 1) innerObject_ = nullptr;  // whatever closed, it was not the root
  return true;
}
