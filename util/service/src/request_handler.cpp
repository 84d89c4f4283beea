#include "request_handler.h"

#include <charconv>
#include <climits>
#include <cstddef>
#include <exception>
#include <optional>

#include "corvane-wrapper.h"
#include "json_outline.h"
#include "request_text.h"

using nlohmann::json;

namespace {

// What answerRequest reads of a request; JsonOutline drops the rest unread.
constexpr std::string_view kRequestMembers[] = {"id", "method", "params"};
constexpr std::size_t kId = 0;
constexpr std::size_t kMethod = 1;
constexpr std::size_t kParams = 2;
constexpr std::string_view kLevel = "level";

constexpr char kUnknownMethod[] = "{\"error\":\"Unknown method\"}\n";

// A member of the request as request[name] reads it from the whole document:
// null when it is missing.
const json& member(const JsonOutline& request, std::size_t index) {
  static const json kMissing;
  const json* value = request.member(index);
  return value != nullptr ? *value : kMissing;
}

// Reading a member of a root that is neither an object nor null (which
// request[name] turns into an object) throws the library's type_error 305;
// the same call on an empty value of the root's type throws it with the same
// text.
void requireMembers(json::value_t rootType) {
  if (rootType == json::value_t::object || rootType == json::value_t::null) return;
  json root(rootType);
  static_cast<void>(root["id"]);
}

// The request's "id" as an int. Integers keep their low 32 bits; booleans
// give 0 or 1. A floating-point id is truncated toward zero, and one outside
// the int range gives INT_MIN: converting such a double with a cast would be
// undefined. Anything else throws the library's type_error 302.
int requestId(const json& id) {
  if (!id.is_number_float()) return id.get<int>();
  const double value = id.get<double>();
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int>(value);
  return INT_MIN;
}

// Sets the log severity from params' "level" (default "i"); throws the
// library's type_error when params is not an object or "level" is not a
// string.
void setLogLevel(const json& params) {
  const std::string level = params.value("level", "i");
  Logger_Init(level.c_str());
}

// The success reply, rendered as carryOutLoggerInit's object would be:
// {"id":<id>,"result":"success"} and "\n".
std::string successReply(int id) {
  constexpr std::string_view kHead = "{\"id\":";
  constexpr std::string_view kTail = ",\"result\":\"success\"}\n";
  char text[kHead.size() + 11 + kTail.size()];
  kHead.copy(text, kHead.size());
  char* end = std::to_chars(text + kHead.size(), text + sizeof text, id).ptr;
  end += kTail.copy(end, kTail.size());
  return std::string(text, end);
}

}  // namespace

std::string answerRequest(std::string_view text) {
  try {
    // Read without the JSON library where it would read the same; the
    // outline holds what the steps below read of the whole document.
    if (const std::optional<PlainRequest> plain = readPlainRequest(text)) {
      if (plain->method != "Logger_Init") return kUnknownMethod;
      Logger_Init(std::string(plain->level).c_str());
      return successReply(plain->id);
    }
    JsonOutline request(kRequestMembers, kRequestMembers[kParams], kLevel);
    parseRequest(text, request);
    requireMembers(request.rootType());
    const int id = requestId(member(request, kId));
    const std::string method = member(request, kMethod).get<std::string>();
    if (method != "Logger_Init") return kUnknownMethod;
    setLogLevel(member(request, kParams));
    return successReply(id);
  } catch (const std::exception& e) {
    // Error texts may quote bytes of the request that are not valid UTF-8.
    return json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
}

json carryOutLoggerInit(int id, const json& params) {
  setLogLevel(params);
  return {{"result", "success"}, {"id", id}};
}
