// Any bytes, as the text of one request: the reply must be exactly one line,
// compact JSON, holding either a string "error" alone or an integer "id" with
// "result":"success". And it must be the reply of a reference that parses the
// whole request into a document and reads it as processRequest reads its
// outline, except where a NUL byte follows the value: the reference's parser
// takes the NUL for the end of the text, processRequest for a syntax error.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "server.h"

namespace {

using nlohmann::json;

[[noreturn]] void reject(const std::string& reply, const char* why) {
  std::fprintf(stderr, "bad reply (%s): %s\n", why, reply.c_str());
  std::abort();
}

bool isError(const json& reply) {
  return reply.size() == 1 && reply.contains("error") && reply.at("error").is_string();
}

bool isSuccess(const json& reply) {
  return reply.size() == 2 && reply.contains("id") && reply.at("id").is_number_integer() &&
         reply.contains("result") && reply.at("result") == "success";
}

void checkReply(const std::string& reply) {
  if (reply.empty() || reply.back() != '\n') reject(reply, "no final newline");
  if (reply.find('\n') != reply.size() - 1) reject(reply, "more than one line");
  const json value = json::parse(reply, nullptr, false);
  if (value.is_discarded()) reject(reply, "not JSON");
  if (!value.is_object() || !(isError(value) || isSuccess(value))) reject(reply, "wrong members");
  if (value.dump() + "\n" != reply) reject(reply, "not compact");
}

int referenceId(const json& id) {
  if (!id.is_number_float()) return id.get<int>();
  const double value = id.get<double>();
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int>(value);
  return INT_MIN;
}

// The reply to `text` with the request parsed whole; `parsed` tells whether
// the parse succeeded.
std::string referenceReply(CorvaneServer& server, const std::string& text, bool& parsed) {
  json reply;
  parsed = false;
  try {
    json request = json::parse(text);
    parsed = true;
    const int id = referenceId(request["id"]);
    const std::string method = request["method"].get<std::string>();
    const json& params = request["params"];
    if (method == "Logger_Init") {
      reply = server.handleLoggerInit(id, params);
    } else {
      reply = {{"error", "Unknown method"}};
    }
  } catch (const std::exception& e) {
    reply = {{"error", e.what()}};
  }
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CorvaneServer server(0);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string reply = server.processRequest(text);
  checkReply(reply);
  bool parsed = false;
  const std::string reference = referenceReply(server, text, parsed);
  if (parsed && text.find('\0') != std::string::npos) {
    if (!startsWith(reply, "{\"error\":\"[json.exception.parse_error.101] parse error at line ") ||
        !endsWith(reply, "<U+0000>'; expected end of input\"}\n")) {
      reject(reply, "a NUL after the value is not a syntax error");
    }
  } else if (reply != reference) {
    std::fprintf(stderr, "whole document gave: %s", reference.c_str());
    reject(reply, "differs from the whole-document reply");
  }
  return 0;
}
