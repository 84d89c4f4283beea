/*
 * Checks the StringUtils trimming, C-string and splitting helpers against tables of inputs and
 * expected results. Trimming removes only the six POSIX whitespace bytes, and only from the ends;
 * split keeps every field, empty ones included.
 */
#include "nivo-stringutils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using veltrano::nivo::StringUtils;

TEST(StringUtils, TrimsOnlyPosixWhiteSpaceAtTheEnds) {
  struct Case {
    std::string in, ltrimmed, rtrimmed, trimmed;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"\t a b \n", "a b \n", "\t a b", "a b"},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3),
       std::string("\0x\0", 3)},
      {"\x85 y \x85", "\x85 y \x85", "\x85 y \x85", "\x85 y \x85"},
  };
  // Each case is copied three times so that ltrim, rtrim and trim each start from the same input.
  // The NUL, 0xA0 and 0x85 rows show that bytes outside the six stay put.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string l = c.in, r = c.in, t = c.in;
    StringUtils::ltrim(l);
    StringUtils::rtrim(r);
    StringUtils::trim(t);
    EXPECT_EQ(l, c.ltrimmed);
    EXPECT_EQ(r, c.rtrimmed);
    EXPECT_EQ(t, c.trimmed);
  }
}

TEST(StringUtils, WhiteSpaceIsExactlyTheSixPosixCharacters) {
  const std::string six = " \t\n\v\f\r";
  // All 256 byte values are tried, including those that become negative when char is signed. A
  // lone whitespace byte trims to empty, and any byte between two "x" is never removed.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string one(1, static_cast<char>(byte));
    const bool space = six.find(one) != std::string::npos;
    EXPECT_EQ(StringUtils::trim_copy(one).empty(), space);
    EXPECT_EQ(StringUtils::trim_copy("x" + one + "x"), "x" + one + "x");
  }
}

// A named const string is passed, so trim_copy must return a new string rather than trim in place.
TEST(StringUtils, TrimCopyLeavesTheArgumentAlone) {
  const std::string named = "  kept  ";
  EXPECT_EQ(StringUtils::trim_copy(named), "kept");
  EXPECT_EQ(named, "  kept  ");
}

TEST(StringUtils, StringFromPtr) {
  // A null pointer gives an empty string. Otherwise the text stops at the first NUL, so "ab" is
  // returned and 'c' is ignored.
  EXPECT_EQ(StringUtils::stringFromPtr(nullptr), "");
  const char text[] = {'a', 'b', '\0', 'c', '\0'};
  EXPECT_EQ(StringUtils::stringFromPtr(text), "ab");
}

// Each delimiter ends one field, so n delimiters give n+1 fields. "a:::b" on "::" gives "a" and
// ":b", so matches are taken left to right without overlap. An empty delimiter leaves the text
// whole.
TEST(StringUtils, SplitKeepsEveryField) {
  using Fields = std::vector<std::string>;
  struct Case {
    std::string text, delimiter;
    Fields fields;
  } cases[] = {
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a,b,c", ",", {"a", "b", "c"}},
      {",a,", ",", {"", "a", ""}},
      {"a,,b", ",", {"a", "", "b"}},
      {",", ",", {"", ""}},
      {"a::b", "::", {"a", "b"}},
      {"a:::b", "::", {"a", ":b"}},
      {"S\\F", "\\", {"S", "F"}},
      {"S\\A\\B", "\\", {"S", "A", "B"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " on " + c.delimiter);
    EXPECT_EQ(StringUtils::split(c.text, c.delimiter), c.fields);
  }
}
