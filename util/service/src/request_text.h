// Reading the text of one request.
#pragma once

#include <optional>
#include <string_view>

#include "json_outline.h"

// A request in the one form that needs nothing of a JSON parser:
//
//     {"id":<id>,"method":"<name>","params":{"level":"<level>"}}
//
// then "\n" or "\r\n" and the end of the text, with an id of at most nine
// digits (no leading zero) and names of printable ASCII without quotation
// marks or backslashes. The JSON library reads such a text as exactly this
// id, method and level. The views point into the text read.
struct PlainRequest {
  int id = 0;
  std::string_view method;
  std::string_view level;
};

// The request, when `text` has the plain form; nothing otherwise.
std::optional<PlainRequest> readPlainRequest(std::string_view text);

// Parses `text` strictly, as json::parse would, into `outline`, and throws
// what json::parse throws, with one difference: the library takes a NUL byte
// for the end of its input, while here a NUL is an ordinary byte of the text.
// After the value it is a syntax error like any other byte but white space,
// reported in the library's words.
void parseRequest(std::string_view text, JsonOutline& outline);
