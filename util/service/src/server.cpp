#include "server.h"

#include <climits>
#include <exception>

#include "corvane-wrapper.h"

using nlohmann::json;

namespace {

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

}  // namespace

CorvaneServer::CorvaneServer(int portNumber) : port(portNumber), running(false), serverSocket(-1) {}

CorvaneServer::~CorvaneServer() {}

std::string CorvaneServer::processRequest(const std::string& text) {
  json reply;
  try {
    // The request is never copied or rendered: both recurse, and a request
    // may nest as deeply as a connection's buffer allows.
    json request = json::parse(text);
    const int id = requestId(request["id"]);
    const std::string method = request["method"].get<std::string>();
    const json& params = request["params"];
    if (method == "Logger_Init") {
      reply = handleLoggerInit(id, params);
    } else {
      reply = {{"error", "Unknown method"}};
    }
  } catch (const std::exception& e) {
    reply = {{"error", e.what()}};
  }
  // Error texts may quote bytes of the request that are not valid UTF-8.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json CorvaneServer::handleLoggerInit(int id, const json& params) {
  const std::string level = params.value("level", "i");
  Logger_Init(level.c_str());
  return {{"result", "success"}, {"id", id}};
}
