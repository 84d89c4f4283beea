// An outline of a JSON document: what its reader looks at, and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

// Receives the events of nlohmann::json::sax_parse and keeps an outline of
// the document: the root's type, and when the root is an object, those of its
// members that are named in `members`. A kept member that is a container is
// kept empty, except the member named `inner`: when that one is an object, it
// keeps its own member `innerMember` (whose containers are again kept empty).
// Everything else is dropped as it is read. With the members id, method and
// params, the inner member params and its member level,
//
//     {"id":7,"x":[1,2],"params":{"level":"d","deep":[[[]]]},"method":{"a":1}}
//
// outlines as an object with id 7, method {} and params {"level":"d"}.
//
// So reading a text costs about its own size, whatever its nesting or width,
// while code that reads the outline sees the values and types it would see in
// the whole document. A repeated member keeps its last value, as json::parse
// does. Errors are thrown as the library's own exceptions (parse_error,
// out_of_range), at the same places and with the same texts as json::parse.
//
//     constexpr std::string_view kMembers[] = {"id", "method", "params"};
//     JsonOutline outline(kMembers, "params", "level");
//     nlohmann::json::sax_parse(text.begin(), text.end(), &outline);
//     const nlohmann::json* id = outline.member(0);
class JsonOutline {
 public:
  using json = nlohmann::json;
  static constexpr std::size_t kMaxMembers = 4;

  // The names must outlive the outline.
  template <std::size_t N>
  JsonOutline(const std::string_view (&members)[N], std::string_view inner,
              std::string_view innerMember)
      : names_(members), nameCount_(N), inner_(inner), innerMember_(innerMember) {
    static_assert(N <= kMaxMembers, "an outline keeps at most kMaxMembers members");
  }

  JsonOutline(const JsonOutline&) = delete;
  JsonOutline& operator=(const JsonOutline&) = delete;

  // Once sax_parse has returned: the type of the root value.
  json::value_t rootType() const { return rootType_; }

  // Once sax_parse has returned: the root's member named members[index], or
  // nullptr when the root is no object or has no such member.
  const json* member(std::size_t index) const {
    return members_[index] ? &*members_[index] : nullptr;
  }

  // The events of the library's SAX interface.
  bool null() { return put(json::value_t::null, nullptr); }
  bool boolean(bool value) { return put(json::value_t::boolean, value); }
  bool number_integer(json::number_integer_t value) {
    return put(json::value_t::number_integer, value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return put(json::value_t::number_unsigned, value);
  }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    return put(json::value_t::number_float, value);
  }
  bool string(json::string_t& value) { return put(json::value_t::string, std::move(value)); }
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
  // Stores the scalar that was just read where the outline keeps it, if it
  // does.
  template <class Value>
  bool put(json::value_t type, Value&& value) {
    if (depth_ == 0) rootType_ = type;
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

  const std::string_view* names_;
  std::size_t nameCount_;
  std::string_view inner_;
  std::string_view innerMember_;

  json::value_t rootType_ = json::value_t::discarded;  // until the root is read
  std::array<std::optional<json>, kMaxMembers> members_;
  json* slot_ = nullptr;        // where the next value goes; nullptr: dropped
  bool slotIsInner_ = false;    // slot_ is the inner member
  std::size_t depth_ = 0;       // containers open around the next value
  json* innerObject_ = nullptr;  // the inner member, while that object is open
};

inline bool JsonOutline::key(json::string_t& name) {
  if (depth_ == 1) {  // a member of the root, which is an object
    for (std::size_t i = 0; i < nameCount_; ++i) {
      if (names_[i] != name) continue;
      // Like json::parse: a repeated member is overwritten.
      slot_ = &members_[i].emplace();
      slotIsInner_ = name == inner_;
      break;
    }
  } else if (depth_ == 2 && innerObject_ != nullptr && name == innerMember_) {
    slot_ = &(*innerObject_)[name];
    slotIsInner_ = false;
  }
  return true;
}

inline bool JsonOutline::open(json::value_t type) {
  if (depth_ == 0) rootType_ = type;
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
