// ServerConfig: where the configuration file is looked for and how it loads.
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "allocation_counter.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Runs each test in a fresh directory tree, root/a/b, with b as the working
// directory, so that "../config.json" and "../../config.json" stay inside it.
class ServerConfigTest : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the pattern in place, and ASSERT_NE ends SetUp at once if the
  // directory could not be made.
  void SetUp() override {
    char pattern[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root / "a" / "b");
    // The old working directory is kept so that TearDown can step out of the tree before deleting
    // it.
    previous = fs::current_path();
    fs::current_path(root / "a" / "b");
  }

  void TearDown() override {
    fs::current_path(previous);
    fs::remove_all(root);
  }

  // Binary mode writes the bytes exactly as given, BOM and newlines included. The temporary stream
  // closes at the end of the statement, so the file is complete before it is loaded.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root;
  fs::path previous;
};

TEST_F(ServerConfigTest, DefaultsArePort29421AndLevelInfo) {
  const ServerConfig config;
  EXPECT_EQ(config.port, 29421);
  EXPECT_EQ(config.logLevel, "info");
}

// Each nearer file shadows a farther one: the search first finds root/config.json as
// "../../config.json", then a/config.json as "../config.json", then b's own file.
TEST_F(ServerConfigTest, FindsNearestConfigFileFirst) {
  // Whatever the machine holds in /etc or /usr/local/etc comes after these.
  write(root / "config.json", "{}");
  EXPECT_EQ(ServerConfig::findConfigFile(), "../../config.json");
  write(root / "a" / "config.json", "{}");
  EXPECT_EQ(ServerConfig::findConfigFile(), "../config.json");
  write("config.json", "not even JSON");  // found all the same: it is not read
  EXPECT_EQ(ServerConfig::findConfigFile(), "config.json");
}

// With no file in the tree, anything found can only come from an absolute location, so the result
// is either empty or starts with '/'.
TEST_F(ServerConfigTest, FindsNothingRelativeWhenNoFileIsNear) {
  const std::string found = ServerConfig::findConfigFile();
  if (!found.empty()) {
    EXPECT_EQ(found[0], '/') << found;
  }
}

struct LoadCase {
  const char* text;
  int port;
  const char* logLevel;
};

TEST_F(ServerConfigTest, LoadsPortAndLevelFromTheirPlaces) {
  // Fractions truncate toward zero (443.9 gives 443, -7.9 gives -7). Out-of-range numbers clamp
  // (4294967297 and 1e300 give INT_MAX). A wrongly placed or wrongly typed value, or a top level
  // that is not an object, keeps the defaults. A leading BOM is skipped.
  const LoadCase cases[] = {
      {R"({"corvane":{"port":443},"log_level":"debug"})", 443, "debug"},
      {R"({"log_level":"debug","corvane":{"other":1,"port":443}})", 443, "debug"},
      {R"({"port":443,"corvane":{"log_level":"debug"}})", 29421, "info"},
      {R"({"corvane":{"port":"443"},"log_level":5})", 29421, "info"},
      {R"({"corvane":443})", 29421, "info"},
      {R"({"corvane":{"port":null},"log_level":null})", 29421, "info"},
      {R"({"corvane":{"port":443.9}})", 443, "info"},
      {R"({"corvane":{"port":-7.9}})", -7, "info"},
      {R"({"corvane":{"port":70000}})", 70000, "info"},
      {R"({"corvane":{"port":4294967297}})", INT_MAX, "info"},
      {R"({"corvane":{"port":-4294967297}})", INT_MIN, "info"},
      {R"({"corvane":{"port":1e300}})", INT_MAX, "info"},
      {R"({"corvane":{"port":-1e300}})", INT_MIN, "info"},
      {R"({"log_level":""})", 29421, ""},
      {"{\"log_level\":\" W\\u00e9\\t\"}", 29421, " W\xc3\xa9\t"},
      {R"([{"corvane":{"port":443}}])", 29421, "info"},
      {"443", 29421, "info"},
      {R"("text")", 29421, "info"},
      {"null", 29421, "info"},
      // Only the first value is read.
      {R"({"corvane":{"port":443}} trailing text)", 443, "info"},
      {R"({"corvane":{"port":443}}{"corvane":{"port":1}})", 443, "info"},
      {"\xEF\xBB\xBF{\"corvane\":{\"port\":443}}\n", 443, "info"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.text);
    write("config.json", c.text);
    // An empty stderr shows that every case, even one that keeps the defaults, loads without
    // printing anything.
    CaptureStderr();
    const ServerConfig config = ServerConfig::loadFromFile("config.json");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.logLevel, c.logLevel);
  }
}

TEST_F(ServerConfigTest, InvalidJsonGivesDefaultsAndOneErrorLine) {
  // Each text is one that the JSON parser rejects: empty input, whitespace only, a comment, a
  // trailing comma, a truncated number, and single quotes.
  const char* const texts[] = {
      "",
      "   \n",
      "// comment\n{\"corvane\":{\"port\":443}}",
      R"({"corvane":{"port":443},})",
      R"({"corvane":{"port":44)",
      "{'corvane':{}}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    write("config.json", text);
    CaptureStderr();
    const ServerConfig config = ServerConfig::loadFromFile("config.json");
    const std::string error = GetCapturedStderr();
    EXPECT_EQ(config.port, 29421);
    EXPECT_EQ(config.logLevel, "info");
    const std::string prefix = "Error loading config: [json.exception.parse_error.101] parse error";
    const std::string suffix = ". Using default values.\n";
    // rfind from position 0 succeeds only at the very start, so the message must begin with the
    // prefix. The last check places its only newline at the end.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    ASSERT_GE(error.size(), suffix.size());
    EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix);
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line";
  }
}

TEST_F(ServerConfigTest, EmptyFileLineCarriesTheParserText) {
  write("config.json", "");
  CaptureStderr();
  ServerConfig::loadFromFile("config.json");
  EXPECT_EQ(GetCapturedStderr(),
            "Error loading config: [json.exception.parse_error.101] parse error at line 1, "
            "column 1: attempting to parse an empty input; check that your input string or "
            "stream contains the expected JSON. Using default values.\n");
}

// Files in shapes that cost a whole document many times their size are read
// for about their own size: the parser's copy of the token it is reading, at
// most five times the token's length while its buffers grow.
TEST_F(ServerConfigTest, LargeFilesCostAboutTheirOwnSizeWhateverTheirShape) {
  // kSize is 4 MiB, so the budget checked below is 20 MiB.
  constexpr size_t kSize = 4 << 20;
  std::string wide = "{\"log_level\":\"debug\"";
  // Entries of the form ,"i":[{}] are appended until the text reaches kSize, and "corvane" is
  // placed last, so the port is read only after the whole object.
  for (size_t i = 0; wide.size() < kSize; ++i) wide += ",\"" + std::to_string(i) + "\":[{}]";
  wide += ",\"corvane\":{\"port\":443}}";
  const struct {
    const char* shape;
    std::string text;
    int port;
    const char* logLevel;
    bool refused;  // an "Error loading config" line and the defaults
  } cases[] = {
      {"deep arrays", std::string(kSize, '['), 29421, "info", true},
      {"wide object", wide, 443, "debug", false},
      {"long level", "{\"log_level\":\"e" + std::string(kSize, 'x') + "\"}", 29421,
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    write("config.json", c.text);
    CaptureStderr();
    corvane_test::startMeasuring();
    const ServerConfig config = ServerConfig::loadFromFile("config.json");
    // Peak growth is measured from just before the load, so it excludes the test's own copy of the
    // text.
    EXPECT_LE(corvane_test::peakGrowth(), static_cast<long long>(5 * kSize));
    EXPECT_EQ(GetCapturedStderr().rfind("Error loading config: ", 0) == 0, c.refused);
    EXPECT_EQ(config.port, c.port);
    if (c.logLevel != nullptr) {
      EXPECT_EQ(config.logLevel, c.logLevel);
    }
  }
}

// A file that cannot be opened is not an error: the defaults come back with nothing printed.
TEST_F(ServerConfigTest, FileThatCannotBeOpenedGivesDefaultsSilently) {
  CaptureStderr();
  const ServerConfig config = ServerConfig::loadFromFile("missing.json");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(config.port, 29421);
  EXPECT_EQ(config.logLevel, "info");
}

}  // namespace
