// The service's protocol: one request text in, one reply line out.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Turns one request text into its reply: compact JSON and "\n". Never throws
// for a bad request: every failure, running out of memory included, becomes
// an {"error":...} reply. Only std::bad_alloc while building that error reply
// escapes. Keeps no state, so any thread may call it.
//
// The text is parsed strictly as one JSON value, but only what is read of it
// is kept ("id", "method", "params" and its "level"), so that a request costs
// about its own size again in memory, whatever its shape. A NUL byte is an
// ordinary byte of the text: after the value it is a syntax error.
std::string answerRequest(std::string_view text);

// Carries out "Logger_Init": sets the log severity from params' "level"
// (default "i") and returns {"id":id,"result":"success"}. Throws the JSON
// library's type_error when params is not an object or "level" is not a
// string; the severity is then unchanged. answerRequest does the same but
// renders the reply as text at once; CorvaneServer::handleLoggerInit
// forwards here.
nlohmann::json carryOutLoggerInit(int id, const nlohmann::json& params);
