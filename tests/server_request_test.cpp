/*
 * Feeds request lines to CorvaneServer::processRequest. Each reply is checked against its exact
 * expected text, against the one-JSON-line rule, and against the log severity left behind. Before
 * every request the severity is reset to kUnchanged, so a result of 42 shows that Logger_Init
 * never ran. The cases fix the JSON library's wording of errors, the order in which id, method and
 * params are checked, and how id becomes a 32-bit int. They also fix duplicate members, the plain
 * form read without the library, and limits on stack depth, memory growth, allocation failure and
 * concurrent use.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "corvane-log.h"
#include "server.h"

namespace {

using nlohmann::json;
using veltrano::nivo::getLogSeverity;
using veltrano::nivo::setLogSeverity;

// The severity each case starts from; no level name gives it.
constexpr int kUnchanged = 42;

// One request and the exact reply expected for it, including the trailing "\n".
struct Case {
  std::string request;
  std::string reply;
  int severity = kUnchanged;  // the log severity after the request
};

// The id is inserted as raw text, so callers pass it already converted, e.g. "-2147483648".
std::string success(const std::string& id) {
  return "{\"id\":" + id + ",\"result\":\"success\"}\n";
}

// `what` as it appears in the rendered reply (already escaped).
std::string error(const std::string& what) { return "{\"error\":\"" + what + "\"}\n"; }

std::string parseError(const std::string& position, const std::string& description) {
  return error("[json.exception.parse_error.101] parse error at line " + position + ": " +
               description);
}

// The reply for any method other than Logger_Init, whatever its params.
const std::string kUnknownMethod = "{\"error\":\"Unknown method\"}\n";
// The library's text for input that ends where a value should start, e.g. after nothing but
// whitespace.
const std::string kEndOfInput =
    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";

// params is inserted as raw text, so it may be any JSON value or even invalid JSON.
std::string loggerInit(const std::string& id, const std::string& params) {
  return "{\"id\":" + id + ",\"method\":\"Logger_Init\",\"params\":" + params + "}\n";
}

// A reply is one line: one JSON object in valid UTF-8, then "\n"; an error
// reply carries nothing but "error".
::testing::AssertionResult isOneJsonLine(const std::string& reply) {
  // An empty reply is rejected first because find returns npos there, and size() - 1 also wraps to
  // npos, so the second test alone would pass it. For a non-empty reply, the first newline must be
  // the last byte.
  if (reply.empty() || reply.find('\n') != reply.size() - 1) {
    return ::testing::AssertionFailure() << "not one line: " << reply;
  }
  // With exceptions off, a parse failure yields a discarded value, which is_object rejects.
  const json value = json::parse(reply, nullptr, false);
  if (!value.is_object()) return ::testing::AssertionFailure() << "not a JSON object: " << reply;
  if (value.contains("error") && value.size() != 1) {
    return ::testing::AssertionFailure() << "error reply with other members: " << reply;
  }
  return ::testing::AssertionSuccess();
}

class ServerRequest : public ::testing::Test {
 protected:
  // The logger is created here, before any test starts a thread.
  void SetUp() override { setLogSeverity(kUnchanged); }

  // The severity is reset before each case, so no case depends on what the one before it did.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE("request: " + c.request);
      setLogSeverity(kUnchanged);
      const std::string reply = server_.processRequest(c.request);
      EXPECT_EQ(reply, c.reply);
      EXPECT_TRUE(isOneJsonLine(reply));
      EXPECT_EQ(getLogSeverity(), c.severity);
    }
  }

  CorvaneServer server_{0};
};

TEST_F(ServerRequest, TextThatIsNotExactlyOneJsonValue) {
  check({
      {"", parseError("1, column 1",
                      "attempting to parse an empty input; check that your input string or stream "
                      "contains the expected JSON")},
      {"\n", parseError("2, column 1", kEndOfInput)},
      {"  \t \n", parseError("2, column 1", kEndOfInput)},
      {"\r\n", parseError("2, column 1", kEndOfInput)},
      {"\xEF\xBB\xBF\n", parseError("2, column 1", kEndOfInput)},
      {"nope\n", parseError("1, column 2",
                            "syntax error while parsing value - invalid literal; last read: 'no'")},
      {"{\"id\":1,\"method\":\"Logger_Init\"\n",
       parseError("2, column 1",
                  "syntax error while parsing object - unexpected end of input; expected '}'")},
      {"{\"id\":1,\"method\":\"x\",}\n",
       parseError(
           "1, column 22",
           "syntax error while parsing object key - unexpected '}'; expected string literal")},
      {"{\"id\":1,/*c*/\"method\":\"x\"}\n",
       parseError(
           "1, column 9",
           "syntax error while parsing object key - invalid literal; last read: '1,/'; expected "
           "string literal")},
      {"{\"id\":1,\"method\":\"Logger_Init\",\"params\":{\"level\":\"d\"}} x\n",
       parseError("1, column 56",
                  "syntax error while parsing value - invalid literal; last read: "
                  "'\\\"d\\\"}} x'; expected end of input")},
  });
}

// The first request is 54 bytes long, so the second '{' is at column 55. Both concatenations get
// one parse error, and the severity stays 42, so not even the valid first request is carried out.
TEST_F(ServerRequest, TwoRequestsInOneTextGetOneErrorAndNeitherIsCarriedOut) {
  const std::string first = "{\"id\":1,\"method\":\"Logger_Init\",\"params\":{\"level\":\"d\"}}";
  check({
      {first + loggerInit("2", "{}"),
       parseError("1, column 55",
                  "syntax error while parsing value - unexpected '{'; expected end of input")},
      {first + "\n" + loggerInit("2", "{}"),
       parseError("2, column 1",
                  "syntax error while parsing value - unexpected '{'; expected end of input")},
  });
}

TEST_F(ServerRequest, NulByteIsAnOrdinaryByteOfTheText) {
  const std::string request = loggerInit("1", "{\"level\":\"d\"}");
  // Without its trailing newline the request ends at byte 54, so a NUL placed right after it sits
  // at column 55.
  const std::string good = request.substr(0, request.size() - 1);
  const std::string nul(1, '\0');
  const std::string afterValue = "syntax error while parsing value - invalid literal; last read: ";
  const std::string expectedEnd = "; expected end of input";
  // After a complete value, the NUL appears in the error's last-read text as <U+0000>. Inside an
  // unfinished value, it ends the input or counts as an unescaped control character.
  check({
      // After a whole value, a NUL is a syntax error like any other byte.
      {good + nul + "garbage\n",
       parseError("1, column 55", afterValue + "'\\\"d\\\"}}<U+0000>'" + expectedEnd)},
      {good + nul + request,
       parseError("1, column 55", afterValue + "'\\\"d\\\"}}<U+0000>'" + expectedEnd)},
      {request + nul + "\n",
       parseError("2, column 1", afterValue + "'\\\"d\\\"}}<U+000A><U+0000>'" + expectedEnd)},
      {"7" + nul + "\n", parseError("1, column 2", afterValue + "'7<U+0000>'" + expectedEnd)},
      // Only the NUL is named, not a text that reads like its name.
      {"{\"id\":1,\"method\":\"<U+0001>\"}" + nul + "\n",
       parseError("1, column 29", afterValue + "'\\\"<U+0001>\\\"}<U+0000>'" + expectedEnd)},
      // Before the value is whole, the parser stops at the NUL as before.
      {"{\"id\":" + nul + "1}\n",
       parseError("1, column 7", "syntax error while parsing value - unexpected end of input; "
                                 "expected '[', '{', or a literal")},
      {"{\"id\":1,\"method\":\"a" + nul + "b\"}\n",
       parseError("1, column 20",
                  "syntax error while parsing value - invalid string: control character U+0000 "
                  "(NUL) must be escaped to \\\\u0000; last read: '\\\"a<U+0000>'")},
  });
}

// Overflow is an out_of_range error (406), not a parse error, so error() is used rather than
// parseError(). The second case shows it even where the number sits deep inside params.
TEST_F(ServerRequest, NumberTooLargeForADouble) {
  check({
      {"{\"id\":1e400}\n",
       error("[json.exception.out_of_range.406] number overflow parsing '1e400'")},
      {loggerInit("1", "{\"level\":\"d\",\"x\":[-1e400]}"),
       error("[json.exception.out_of_range.406] number overflow parsing '-1e400'")},
  });
}

TEST_F(ServerRequest, ErrorTextsWithBytesThatAreNotUtf8AreRenderedWithReplacements) {
  // A byte that is not valid UTF-8 shows up in the error text as the replacement character U+FFFD
  // (EF BF BD), which keeps the reply valid UTF-8 as isOneJsonLine requires.
  check({
      {"\xFF\n",
       parseError("1, column 1",
                  "syntax error while parsing value - invalid literal; last read: '\xEF\xBF\xBD'")},
      {"{\"id\":1,\"method\":\"\xC3(\"}\n",
       parseError(
           "1, column 20",
           "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
           "'\\\"\xEF\xBF\xBD('")},
      // Valid UTF-8 in an error text is written unchanged.
      {"{\"id\":1,\"method\":\"caf\xC3\xA9\x01\"}\n",
       parseError(
           "1, column 24",
           "syntax error while parsing value - invalid string: control character U+0001 (SOH) must "
           "be escaped to \\\\u0001; last read: '\\\"caf\xC3\xA9<U+0001>'")},
  });
}

TEST_F(ServerRequest, RequestThatIsNotAnObject) {
  const std::string notANumber = "[json.exception.type_error.302] type must be number, but is ";
  const std::string noOperator =
      "[json.exception.type_error.305] cannot use operator[] with a string argument with ";
  // A null request reads like an object with no id, giving "must be number, but is null". Any
  // other non-object fails the lookup by name with type_error 305 and names its own type, even an
  // array that wraps a valid request.
  check({
      {"null\n", error(notANumber + "null")},
      {"[]\n", error(noOperator + "array")},
      {"[{\"id\":1,\"method\":\"Logger_Init\",\"params\":{}}]\n", error(noOperator + "array")},
      {"\"Logger_Init\"\n", error(noOperator + "string")},
      {"5\n", error(noOperator + "number")},
      {"-2.5\n", error(noOperator + "number")},
      {"true\n", error(noOperator + "boolean")},
      {"false\n", error(noOperator + "boolean")},
  });
}

// The id must be a number whatever method follows, so a string id "7" fails even with method
// "nope". Then method must be a string, and it is checked before params is looked at. A missing
// member reads as null.
TEST_F(ServerRequest, IdIsCheckedBeforeMethodAndMethodBeforeParams) {
  const std::string notANumber = "[json.exception.type_error.302] type must be number, but is ";
  const std::string notAString = "[json.exception.type_error.302] type must be string, but is ";
  check({
      {"{}\n", error(notANumber + "null")},
      {"{\"id\":null}\n", error(notANumber + "null")},
      {"{\"method\":\"Logger_Init\",\"params\":{}}\n", error(notANumber + "null")},
      {"{\"id\":\"7\",\"method\":\"nope\"}\n", error(notANumber + "string")},
      {"{\"id\":\"7\",\"method\":\"Logger_Init\",\"params\":{\"level\":\"d\"}}\n",
       error(notANumber + "string")},
      {"{\"id\":{}}\n", error(notANumber + "object")},
      {"{\"id\":[1]}\n", error(notANumber + "array")},
      {"{\"id\":7}\n", error(notAString + "null")},
      {"{\"id\":7,\"params\":{}}\n", error(notAString + "null")},
      {"{\"id\":7,\"method\":null}\n", error(notAString + "null")},
      {"{\"id\":7,\"method\":5}\n", error(notAString + "number")},
      {"{\"id\":7,\"method\":true}\n", error(notAString + "boolean")},
      {"{\"id\":7,\"method\":[\"Logger_Init\"]}\n", error(notAString + "array")},
      {"{\"id\":7,\"method\":{}}\n", error(notAString + "object")},
  });
}

// Integers keep their low 32 bits, e.g. 4294967297 = 2^32 + 1 becomes 1. Doubles truncate toward
// zero. Anything outside the int range after truncation becomes -2147483648, including integers
// too large for 64 bits, such as 18446744073709551616. The id true counts as 1.
TEST_F(ServerRequest, IdIsConvertedToA32BitInt) {
  const struct {
    const char* id;
    const char* converted;
  } ids[] = {
      {"7", "7"},
      {"0", "0"},
      {"-1", "-1"},
      {"true", "1"},
      {"false", "0"},
      {"2147483647", "2147483647"},
      {"-2147483648", "-2147483648"},
      // Integers keep their low 32 bits.
      {"4294967297", "1"},
      {"2147483648", "-2147483648"},
      {"-2147483649", "2147483647"},
      {"18446744073709551615", "-1"},
      {"-9223372036854775808", "0"},
      // Fractions and exponents truncate toward zero.
      {"1.9", "1"},
      {"-1.9", "-1"},
      {"0.5", "0"},
      {"-0.5", "0"},
      {"1e3", "1000"},
      {"1E3", "1000"},
      {"12.0", "12"},
      {"1e-3", "0"},
      {"2147483647.9", "2147483647"},
      {"-2147483648.9", "-2147483648"},
      // Beyond the int range after truncation, and integers beyond 64 bits.
      {"2147483648.0", "-2147483648"},
      {"-2147483649.0", "-2147483648"},
      {"3e9", "-2147483648"},
      {"-3e9", "-2147483648"},
      {"1e300", "-2147483648"},
      {"-1e300", "-2147483648"},
      {"18446744073709551616", "-2147483648"},
      {"-9223372036854775809", "-2147483648"},
  };
  std::vector<Case> cases;
  // Every id is paired with level "d", so every case expects severity 5 and the converted id in
  // the reply.
  for (const auto& id : ids)
    cases.push_back({loggerInit(id.id, "{\"level\":\"d\"}"), success(id.converted), 5});
  check(cases);
}

TEST_F(ServerRequest, MembersAreFoundByNameAndTheLastDuplicateCounts) {
  check({
      {"{\"id\":1,\"id\":2,\"method\":\"Logger_Init\",\"params\":{}}\n", success("2"), 4},
      {"{\"id\":1,\"method\":\"x\",\"method\":\"Logger_Init\",\"params\":{\"level\":\"e\"}}\n",
       success("1"), 2},
      {"{\"params\":{\"level\":\"v\"},\"method\":\"Logger_Init\",\"id\":9}\n", success("9"), 6},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"Logger_Init\",\"params\":{\"level\":\"f\",\"x\":"
       "[1]}}\n",
       success("3"), 1},
      {"\xEF\xBB\xBF" + loggerInit("4", "{\"level\":\"w\"}"), success("4"), 3},
      {" \t{\"id\":5,\"method\":\"Logger_Init\",\"params\":{\"level\":\"w\"}}\r\n", success("5"),
       3},
      {"{\"id\":6,\"method\":\"Logger_Init\",\"params\":{\"level\":\"w\"}}", success("6"), 3},
      {"{\"id\":7,\"method\":\"Logger_\\u0049nit\",\"params\":{}}\n", success("7"), 4},
  });
}

TEST_F(ServerRequest, MethodNameMustMatchExactly) {
  const std::vector<std::string> names = {"logger_init",
                                          "LOGGER_INIT",
                                          "Logger_Init ",
                                          " Logger_Init",
                                          "Logger_Ini",
                                          "Logger_Init\\u0000",
                                          "",
                                          "Other"};
  std::vector<Case> cases;
  for (const std::string& name : names) {
    cases.push_back(
        {"{\"id\":1,\"method\":\"" + name + "\",\"params\":{\"level\":\"d\"}}\n", kUnknownMethod});
    cases.push_back({"{\"id\":1,\"method\":\"" + name + "\"}\n", kUnknownMethod});
  }
  // Params of the wrong type do not matter once the method is unknown.
  cases.push_back({"{\"id\":1,\"method\":\"Other\",\"params\":\"anything\"}\n", kUnknownMethod});
  check(cases);
}

// Requests in the plain form ({"id":<id>,"method":...,"params":{"level":...}}
// and a line end) are answered without the JSON library; these lie on either
// side of that form and must read as the library reads them.
TEST_F(ServerRequest, RequestsOnTheEdgeOfThePlainForm) {
  const auto request = [](const std::string& id, const std::string& method,
                          const std::string& level, const std::string& end) {
    return "{\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":{\"level\":\"" + level +
           "\"}}" + end;
  };
  check({
      {request("999999999", "Logger_Init", "d", "\n"), success("999999999"), 5},
      {request("-999999999", "Logger_Init", "d", "\n"), success("-999999999"), 5},
      {request("1234567890", "Logger_Init", "d", "\n"), success("1234567890"), 5},
      {request("-0", "Logger_Init", "d", "\n"), success("0"), 5},
      {request("1e2", "Logger_Init", "d", "\n"), success("100"), 5},
      {request("1", "Logger_Init", "", "\n"), success("1"), 0},
      {request("1", "Logger_Init", "d\\u0065", "\n"), success("1"), 5},
      {request("1", "Logger_Init", "\x7f", "\n"), success("1"), 0},
      {request("1", "Logger_Init", "\xC3\xA9", "\n"), success("1"), 0},
      {request("1", "Logger_Init", "w", "\r\n"), success("1"), 3},
      {request("1", "Logger_Init", "w", "\n\n"), success("1"), 3},
      {request("1", "Logger_Init", "w", "\r"), success("1"), 3},
      {request("1", "Logger_Init", "w", ""), success("1"), 3},
      {request("1", "", "w", "\n"), kUnknownMethod},
      {request("1", "Logger_Init ", "w", "\n"), kUnknownMethod},
      {request("1", "Logger_\\u0049nit", "w", "\n"), success("1"), 3},
      {request("01", "Logger_Init", "d", "\n"),
       parseError("1, column 8",
                  "syntax error while parsing object - unexpected number literal; expected '}'")},
      {request("1", "Logger_Init", "\t", "\n"),
       parseError("1, column 51",
                  "syntax error while parsing value - invalid string: control character U+0009 "
                  "(HT) must be escaped to \\\\u0009 or \\\\t; last read: '\\\"<U+0009>'")},
  });
}

TEST_F(ServerRequest, LoggerInitSetsTheSeverityFromTheLevelsFirstCharacter) {
  // Only the level's first character counts, and case matters: d 5, w 3, t or v 6, e 2, f 1. A
  // missing level gives 4. Any other first character, an empty level, or a non-ASCII level gives
  // 0.
  check({
      {loggerInit("1", "{\"level\":\"debug\"}"), success("1"), 5},
      {loggerInit("1", "{}"), success("1"), 4},
      {loggerInit("1", "{\"other\":\"d\"}"), success("1"), 4},
      {loggerInit("1", "{\"level\":\"wobble\"}"), success("1"), 3},
      {loggerInit("1", "{\"level\":\"trace\"}"), success("1"), 6},
      {loggerInit("1", "{\"level\":\"v\"}"), success("1"), 6},
      {loggerInit("1", "{\"level\":\"error\"}"), success("1"), 2},
      {loggerInit("1", "{\"level\":\"fatal\"}"), success("1"), 1},
      {loggerInit("1", "{\"level\":\"Debug\"}"), success("1"), 0},
      {loggerInit("1", "{\"level\":\"\"}"), success("1"), 0},
      {loggerInit("1", "{\"level\":\"none\"}"), success("1"), 0},
      {loggerInit("1", "{\"level\":\"\xC3\xA9\"}"), success("1"), 0},
  });
}

TEST_F(ServerRequest, BadLoggerInitParamsLeaveTheSeverityAlone) {
  const std::string noValue = "[json.exception.type_error.306] cannot use value() with ";
  const std::string notAString = "[json.exception.type_error.302] type must be string, but is ";
  // Params must be an object, or value() throws type_error 306. A level, if present, must be a
  // string. Either failure becomes an error reply and leaves the severity at 42.
  check({
      {"{\"id\":1,\"method\":\"Logger_Init\"}\n", error(noValue + "null")},
      {loggerInit("1", "null"), error(noValue + "null")},
      {loggerInit("1", "[]"), error(noValue + "array")},
      {loggerInit("1", "[{\"level\":\"d\"}]"), error(noValue + "array")},
      {loggerInit("1", "\"d\""), error(noValue + "string")},
      {loggerInit("1", "3.5"), error(noValue + "number")},
      {loggerInit("1", "false"), error(noValue + "boolean")},
      {loggerInit("1", "{\"level\":5}"), error(notAString + "number")},
      {loggerInit("1", "{\"level\":null}"), error(notAString + "null")},
      {loggerInit("1", "{\"level\":true}"), error(notAString + "boolean")},
      {loggerInit("1", "{\"level\":[\"d\"]}"), error(notAString + "array")},
      {loggerInit("1", "{\"level\":{}}"), error(notAString + "object")},
  });
}

TEST_F(ServerRequest, HandleLoggerInitReturnsTheSuccessObject) {
  // A direct call returns the reply as a JSON object whose id stays an integer, not text.
  const json reply = server_.handleLoggerInit(-3, json{{"level", "e"}});
  EXPECT_EQ(reply, (json{{"id", -3}, {"result", "success"}}));
  EXPECT_TRUE(reply["id"].is_number_integer());
  EXPECT_EQ(getLogSeverity(), 2);

  // Bad params throw json::type_error from this call, rather than turning into an error reply.
  // Neither throwing call changes the severity of 2 set above.
  EXPECT_THROW(server_.handleLoggerInit(1, json()), json::type_error);
  EXPECT_THROW(server_.handleLoggerInit(1, json{{"level", 4}}), json::type_error);
  EXPECT_EQ(getLogSeverity(), 2);
}

// Runs processRequest on a thread whose stack is far too small for any
// recursion over the nesting of a request.
std::string processOnSmallStack(CorvaneServer& server, const std::string& text) {
  // The references stay valid because the thread is joined before this function returns. The
  // thread writes reply, which is read only after the join.
  struct Call {
    CorvaneServer& server;
    const std::string& text;
    std::string reply;
  } call{server, text, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // A 128 KiB stack cannot hold recursion over a million nesting levels, even at a few bytes per
  // level.
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        Call& c = *static_cast<Call*>(argument);
        c.reply = c.server.processRequest(c.text);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  // This text matches no expected reply, so a thread that could not be created fails the case.
  if (created != 0) return "pthread_create failed";
  pthread_join(thread, nullptr);
  return call.reply;
}

// `depth` times `open`, then `core`, then `depth` times `close`.
std::string nested(const std::string& open, const std::string& core, const std::string& close,
                   size_t depth) {
  std::string text;
  // The reserve is the exact final size, e.g. nested("[", "", "]", 3) is "[[[]]]", 6 bytes.
  text.reserve(depth * (open.size() + close.size()) + core.size());
  for (size_t i = 0; i < depth; ++i) text += open;
  text += core;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST_F(ServerRequest, DeeplyNestedRequestsDoNotExhaustASmallStack) {
  constexpr size_t kMiB = 1 << 20;
  std::string objects;
  while (objects.size() < kMiB) objects += "{\"a\":";
  const std::string deepArray = nested("[", "", "]", kMiB);
  // Each "{\"a\":" opener is 5 bytes, so kMiB / 5 levels keep the opening part just under 1 MiB.
  const std::string deepObject = nested("{\"a\":", "0", "}", kMiB / 5);
  const std::vector<Case> cases = {
      {std::string(kMiB, '[') + "\n", parseError("2, column 1", kEndOfInput)},
      {objects + "\n", parseError("2, column 1", kEndOfInput)},
      {loggerInit("3", "{\"level\":\"e\",\"deep\":" + deepArray + "}"), success("3"), 2},
      {loggerInit("4", "{\"deep\":" + deepObject + ",\"level\":\"v\"}"), success("4"), 6},
      {"{\"id\":1,\"method\":\"Other\",\"params\":" + deepArray + "}\n", kUnknownMethod},
      {"{\"id\":" + deepArray + "}\n",
       error("[json.exception.type_error.302] type must be number, but is array")},
      {loggerInit("5", deepArray),
       error("[json.exception.type_error.306] cannot use value() with array")},
      {loggerInit("5", "{\"level\":" + deepObject + "}"),
       error("[json.exception.type_error.302] type must be string, but is object")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request of " + std::to_string(c.request.size()) +
                 " bytes: " + c.request.substr(0, 60));
    // processOnSmallStack bypasses check(), so the severity reset is done here instead.
    setLogSeverity(kUnchanged);
    EXPECT_EQ(processOnSmallStack(server_, c.request), c.reply);
    EXPECT_EQ(getLogSeverity(), c.severity);
  }
}

// A text of at most `size` bytes: `head`, then `repeated` as often as it
// fits, then `tail`.
std::string filled(const std::string& head, const std::string& repeated, const std::string& tail,
                   size_t size) {
  std::string text = head;
  text.reserve(size);
  while (text.size() + repeated.size() + tail.size() <= size) text += repeated;
  return text + tail;
}

// At most `size` bytes: `head`, then members "0":[{}], "1":[{}], ... each
// with a comma before it, as many as fit, then `tail`.
std::string withMembers(const std::string& head, const std::string& tail, size_t size) {
  std::string text = head;
  text.reserve(size);
  for (size_t i = 0;; ++i) {
    // Keys are decimal indexes, so every member is distinct. With head "{\"a\":0" the result reads
    // {"a":0,"0":[{}],"1":[{}],...}.
    const std::string member = ",\"" + std::to_string(i) + "\":[{}]";
    if (text.size() + member.size() + tail.size() > size) break;
    text += member;
  }
  return text + tail;
}

// The longest lines a connection accepts, in shapes that cost a whole
// document many times their size. Reading one costs the parser's copy of the
// token it is reading: the token's text and its value, each in a buffer that
// grows by doubling, so up to five times the token's length while one of them
// grows. A whole document costs 20 to 70 times the line.
TEST_F(ServerRequest, LongRequestsCostAboutTheirOwnSizeWhateverTheirShape) {
  constexpr size_t kLine = 1 << 20;
  const std::string kLoggerInitHead = R"({"id":1,"method":"Logger_Init","params":{"level":"d")";
  const std::string noOperator =
      "[json.exception.type_error.305] cannot use operator[] with a string argument with ";
  const struct {
    const char* shape;
    std::string request;
    std::string reply;
    int severity;
  } cases[] = {
      {"deep arrays", filled("", "[", "\n", kLine), parseError("2, column 1", kEndOfInput),
       kUnchanged},
      {"deep objects", filled("", "{\"a\":", "\n", kLine), parseError("2, column 1", kEndOfInput),
       kUnchanged},
      {"wide array", filled("[", "[],", "[]]\n", kLine), error(noOperator + "array"), kUnchanged},
      {"wide object", withMembers("{\"a\":0", "}\n", kLine),
       error("[json.exception.type_error.302] type must be number, but is null"), kUnchanged},
      {"wide params", withMembers(kLoggerInitHead, "}}\n", kLine), success("1"), 5},
      {"deep params",
       kLoggerInitHead + ",\"k\":" + nested("[", "", "]", (kLine - kLoggerInitHead.size()) / 2 - 8) +
           "}}\n",
       success("1"), 5},
      {"long string in params", filled(kLoggerInitHead + ",\"x\":\"", "x", "\"}}\n", kLine),
       success("1"), 5},
      {"long level", filled(R"({"id":2,"method":"Logger_Init","params":{"level":"e)", "x", "\"}}\n",
                            kLine),
       success("2"), 2},
      {"long method", filled(R"({"id":3,"method":")", "x", "\"}\n", kLine), kUnknownMethod,
       kUnchanged},
      {"long id", filled(R"({"id":")", "x", "\"}\n", kLine),
       error("[json.exception.type_error.302] type must be number, but is string"), kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    // This stops the test if a builder overran the line length the connection accepts.
    ASSERT_LE(c.request.size(), kLine);
    setLogSeverity(kUnchanged);
    // Measuring starts just before the call, so the growth seen belongs to this request alone.
    corvane_test::startMeasuring();
    EXPECT_EQ(server_.processRequest(c.request), c.reply);
    // Five times the line is the limit. By the comment above, a parser that built the whole
    // document would need far more and would fail here.
    EXPECT_LE(corvane_test::peakGrowth(), static_cast<long long>(5 * kLine));
    EXPECT_EQ(getLogSeverity(), c.severity);
  }
}

TEST_F(ServerRequest, AllocationFailureWhileHandlingBecomesAnErrorReply) {
  // The level text is large, so reading it and handing it on make large
  // allocations: each of them fails in turn.
  const std::string level = "\"e" + std::string(2 << 20, 'x') + "\"";
  const struct {
    const char* form;
    std::string request;
    long largeAllocations;  // at least
  } cases[] = {
      // Read without the JSON library: the copy handed to Logger_Init.
      {"plain", loggerInit("5", "{\"level\":" + level + "}"), 1},
      // The parser's copy and the copy handed to Logger_Init.
      {"parsed", loggerInit("5", "{ \"level\":" + level + "}"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    long failures = 0;
    // Run n fails the n-th large allocation. The loop ends at the first run in which no allocation
    // failed, and every earlier run must answer with std::bad_alloc and leave the severity
    // untouched.
    for (long n = 0;; ++n) {
      SCOPED_TRACE(n);
      setLogSeverity(kUnchanged);
      corvane_test::failLargeAllocationAfter(n);
      const std::string reply = server_.processRequest(c.request);
      const bool failed = corvane_test::largeAllocationFailed();
      // Failures are turned back off right after the call, before the expectations below run.
      corvane_test::failLargeAllocationAfter(-1);
      if (!failed) {
        EXPECT_EQ(reply, success("5"));
        EXPECT_EQ(getLogSeverity(), 2);
        break;
      }
      ++failures;
      EXPECT_EQ(reply, error("std::bad_alloc"));
      EXPECT_EQ(getLogSeverity(), kUnchanged);
    }
    // Counting the failed runs proves each expected large allocation was reached and turned into
    // an error.
    EXPECT_GE(failures, c.largeAllocations);
  }
}

TEST_F(ServerRequest, ConcurrentRequestsAreIndependent) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 100;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    // Ids are distinct across threads (t * 100 + i), and the level alternates between d and w.
    clients.emplace_back([this, t, &failures] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = std::to_string(t * kRequests + i);
        const std::string level = i % 2 == 0 ? "\"d\"" : "\"w\"";
        if (server_.processRequest(loggerInit(id, "{\"level\":" + level + "}")) != success(id) ||
            server_.processRequest("{\"id\":" + id + ",\"method\":\"x\"}\n") != kUnknownMethod) {
          // Each thread writes only its own slot, so the failure record needs no lock. The thread
          // stops at its first failure.
          failures[t] = "request " + id;
          return;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  // Logger_Init runs from all threads, so the final severity is whichever write came last: 3 or 5.
  const int severity = getLogSeverity();
  EXPECT_TRUE(severity == 3 || severity == 5) << severity;
}

}  // namespace
