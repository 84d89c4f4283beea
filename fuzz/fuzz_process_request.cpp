// Any bytes, as the text of one request: the reply must be exactly one line,
// compact JSON, holding either a string "error" alone or an integer "id" with
// "result":"success".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CorvaneServer server(0);
  checkReply(server.processRequest(std::string(reinterpret_cast<const char*>(data), size)));
  return 0;
}
