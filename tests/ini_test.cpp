/*
 * Tests the INI reader and writer of ini.h through an IniFile whose sections and fields are
 * ordered by std::less. Helpers copy a file into a nested std::map model and back, encode a model
 * to text, and decode text while catching the std::logic_error that a syntax error throws. Each
 * Ini test gets a fresh directory from mkdtemp, which TearDown removes, and entries() lists it so
 * tests can check that save leaves no stray files. Tests that need a file-size limit run in a
 * forked child through inChild, so the limit and the ignored SIGXFSZ never reach the test process.
 */
#include "ini.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using IniFile = ini::IniFileBase<std::less<std::string>>;
using Model = std::map<std::string, std::map<std::string, std::string>>;

// Keeps only each field's value string, so comparisons ignore any other IniField state; a section
// with no fields still gets an empty entry, so empty sections are compared too.
Model toModel(const IniFile& file) {
  Model model;
  for (const auto& section : file) {
    auto& fields = model[section.first];
    for (const auto& field : section.second) fields[field.first] = field.second.value;
  }
  return model;
}

// Merges into file through operator[], creating missing sections and fields and overwriting
// existing values; it does not clear the file first.
void fill(IniFile& file, const Model& model) {
  for (const auto& section : model) {
    auto& fields = file[section.first];
    for (const auto& field : section.second) fields[field.first] = field.second;
  }
}

// A fresh IniFile makes the text depend on model alone.
std::string encoded(const Model& model) {
  IniFile file;
  fill(file, model);
  std::ostringstream os;
  file.encode(os);
  return os.str();
}

// Decodes text; returns the error text, empty when there was none.
std::string decode(IniFile& file, const std::string& text) {
  std::istringstream is(text);
  try {
    // Whatever decode stored before a throw stays in file, so callers can check the lines read
    // before the error.
    file.decode(is);
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

std::string readAll(const std::string& path) {
  // Binary mode keeps every byte, carriage returns included; a file that cannot be opened yields
  // an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
  // The temporary stream flushes and closes at the end of the statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs body in a child process and returns what it returned (0 to 255), or
// -1 when the child did not exit normally.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips atexit handlers and static destructors, so the child does not flush or tear down
  // state it shares with the parent; the exit status keeps only the low 8 bits of body's result.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // A failed fork, a failed wait and a child killed by a signal all give -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class Ini : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern is passed as a writable buffer; the
    // ASSERT stops the test when no directory could be made.
    std::string pattern = (fs::temp_directory_path() / "ini_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  // remove_all also deletes symbolic links and directories that tests create, without following
  // the links.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Names in the directory, to catch temporary files left behind.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(Ini, WhitespaceSetAndTrim) {
  EXPECT_STREQ(ini::whitespaces(), " \t\n\r\f\v");
  // The cases show that trim removes only the six ASCII white-space characters, and only at the
  // ends: 0xA0 and NUL bytes stay.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {" \ta b\r\n", "a b"},
      {"\xA0x\xA0", "\xA0x\xA0"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.in);
    ini::trim(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST_F(Ini, FieldConvertsStrings) {
  // A default field holds an empty value; assigning a string stores it verbatim, and
  // as<std::string> returns it unchanged, even with '=' and ';' inside.
  ini::IniField field;
  EXPECT_EQ(field.value, "");
  field = std::string("a=b;c");
  EXPECT_EQ(field.value, "a=b;c");
  EXPECT_EQ(field.as<std::string>(), "a=b;c");
}

TEST_F(Ini, ReadsTrickyLines) {
  // Rules shown by the cases: a backslash before a comment prefix is dropped and the prefix kept;
  // number signs are handled before semicolons, so "x\#;y" becomes "x#"; a value keeps everything
  // after the first '='; keys and values are trimmed but header text is not; a header ends at its
  // first ']' and text after it is ignored; a repeated section merges and the later field wins;
  // error line numbers count blank and comment lines.
  struct Case {
    const char* name;
    std::string text;
    Model model;
    std::string error;
  } cases[] = {
      {"empty stream", "", {}, ""},
      {"blank and comment lines only", "\n  \t\n# c\n; d\n", {}, ""},
      {"example",
       "[net]   ; network settings\ntag = a\\#b   # the tag\nsize=12",
       {{"net", {{"size", "12"}, {"tag", "a#b"}}}},
       ""},
      {"carriage return and line feed",
       "[s]\r\na=1\r\nb = 2 \r\n",
       {{"s", {{"a", "1"}, {"b", "2"}}}},
       ""},
      {"carriage return inside a line", "[s\rt]\na=x\ry\n", {{"s\rt", {{"a", "x\ry"}}}}, ""},
      {"escaped and unescaped prefixes",
       "[s]\na=x\\#y\nb=x #y\nc=x\\;y\nd=x ;y\ne=x\\ny\\\n",
       {{"s", {{"a", "x#y"}, {"b", "x"}, {"c", "x;y"}, {"d", "x"}, {"e", "x\\ny\\"}}}},
       ""},
      {"two escapes keep one", "[s]\na=x\\\\#y\n", {{"s", {{"a", "x\\#y"}}}}, ""},
      {"escaped prefix at the line start", "[s]\n\\#a=1\n", {{"s", {{"#a", "1"}}}}, ""},
      {"semicolons see the line the number signs left",
       "[s]\na=x\\#;y\nb=x\\;#y\n",
       {{"s", {{"a", "x#"}, {"b", "x;"}}}},
       ""},
      {"separators",
       "[s]\ntag = a = b\n=v\nk=\n",
       {{"s", {{"tag", "a = b"}, {"", "v"}, {"k", ""}}}},
       ""},
      {"headers",
       "  \t[a] b=1\n[c]]\n[ ]\n[ d e ]\n[x=y]\n",
       {{"a", {}}, {"c", {}}, {" ", {}}, {" d e ", {}}, {"x=y", {}}},
       ""},
      {"repeated header and field",
       "[s]\na=1\n[t]\n[s]\na=2\nb=3\n",
       {{"s", {{"a", "2"}, {"b", "3"}}}, {"t", {}}},
       ""},
      {"comment prefix inside the brackets",
       "[a#b]\n",
       {},
       "l.1: ini parsing failed, section not closed"},
      {"empty brackets",
       "[s]\na=1\n[]\nb=2\n",
       {{"s", {{"a", "1"}}}},
       "l.3: ini parsing failed, section is empty"},
      {"header not closed after a blank and a comment line",
       "\n# c\n[s\n",
       {},
       "l.3: ini parsing failed, section not closed"},
      {"byte order mark before the first header",
       "\xEF\xBB\xBF[s]\na=1\n",
       {},
       "l.1: ini parsing failed, field has no section"},
      {"field before any header, even without a separator",
       "junk\n[s]\n",
       {},
       "l.1: ini parsing failed, field has no section"},
      {"seventh line without a separator",
       "[s]\na=1\n\n;x\n[t]\nb=2\nlost\nc=3\n",
       {{"s", {{"a", "1"}}}, {"t", {{"b", "2"}}}},
       "l.7: ini parsing failed, no '=' found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile file;
    // Each case starts with a stale section that no expected model holds, which shows that decode
    // clears the object before reading.
    file["stale"];
    EXPECT_EQ(decode(file, c.text), c.error);
    EXPECT_EQ(toModel(file), c.model);
  }
}

// Comment removal as the text form states it, with an erase per escape
// character: slow on long lines, but plainly right.
void eraseCommentByErasing(const std::string& prefix, std::string& line, std::size_t startPos,
                           char escapeChar) {
  std::size_t pos = line.find(prefix, startPos);
  while (pos != std::string::npos) {
    // A prefix at the start of the line or not preceded by the escape character starts the
    // comment, and everything from it on goes.
    if (pos == 0 || line[pos - 1] != escapeChar) {
      line.erase(pos);
      return;
    }
    // An escaped prefix loses its escape and stays; erasing shifted it one left, so the search
    // resumes at pos - 1 + size. Example with "#": "x\#y#z" finds pos 2, becomes "x#y#z", resumes
    // at 2, finds 3 and leaves "x#y".
    line.erase(pos - 1, 1);
    pos = line.find(prefix, pos - 1 + prefix.size());
  }
}

TEST_F(Ini, EraseCommentAgreesWithTheReferenceOnEveryShortLine) {
  const std::string alphabet = "\\#;a";
  std::vector<std::string> lines = {""};
  // Breadth first: each listed line gets every one-character extension, and the loop stops at the
  // first line of length 7, giving all 21845 lines of length 0 to 7.
  for (std::size_t i = 0; lines[i].size() < 7; ++i) {
    for (char c : alphabet) lines.push_back(lines[i] + c);
  }
  // Longer lines, at random.
  std::mt19937 random(20261212);
  for (int n = 0; n < 2000; ++n) {
    std::string line(random() % 200, ' ');
    for (char& c : line) c = alphabet[random() % alphabet.size()];
    lines.push_back(line);
  }
  IniFile file;
  const std::string prefixes[] = {"#", ";", "", "\\", "#;", "##", "\\#", "\\\\", "a\\"};
  for (const std::string& line : lines) {
    for (const std::string& prefix : prefixes) {
      // Starts run to one past the end, where find returns npos and nothing is erased.
      for (std::size_t start = 0; start <= line.size() + 1; ++start) {
        std::string expected = line;
        eraseCommentByErasing(prefix, expected, start, file.escapeChar);
        std::string erased = line;
        file.eraseComment(prefix, erased, start);
        ASSERT_EQ(erased, expected)
            << "line " << line << ", prefix " << prefix << ", from " << start;
      }
    }
    std::string expected = line;
    // eraseComments is expected to equal the reference applied for each configured prefix in list
    // order, each from position 0.
    for (const std::string& prefix : file.commentPrefixes) {
      eraseCommentByErasing(prefix, expected, 0, file.escapeChar);
    }
    std::string erased = line;
    file.eraseComments(erased);
    ASSERT_EQ(erased, expected) << line;
  }
}

TEST_F(Ini, DecodeOfAFailedStreamEmptiesTheObject) {
  IniFile file;
  file["stale"]["a"] = std::string("1");
  std::istringstream is("[s]\na=1\n");
  is.setstate(std::ios::failbit);
  // A stream already in a failed state reads nothing, throws nothing, and still leaves the object
  // empty.
  file.decode(is);
  EXPECT_TRUE(file.empty());
}

TEST_F(Ini, WritesTheOneLayout) {
  // Sections come out in byte order, so "Alpha" precedes "net" and "B" precedes "a"; each header
  // is followed by its fields as key=value without spaces and then one blank line.
  EXPECT_EQ(encoded({}), "");
  EXPECT_EQ(encoded({{"net", {{"tag", "a#b"}, {"size", "12"}}}, {"Alpha", {}}}),
            "[Alpha]\n\n[net]\nsize=12\ntag=a\\#b\n\n");
  EXPECT_EQ(encoded({{"a", {{"b", "1"}, {"B", "2"}}}, {"B", {}}}), "[B]\n\n[a]\nB=2\nb=1\n\n");
  // An escape character is inserted before each comment prefix in headers, keys and values, so
  // "\#;x=y" becomes "\\#\;x=y"; reading drops only the escape next to each prefix, and '=' is
  // never escaped.
  EXPECT_EQ(encoded({{"s;#", {{"k#;", "\\#;x=y"}}}}), "[s\\;\\#]\nk\\#\\;=\\\\#\\;x=y\n\n");
}

TEST_F(Ini, FindCommentPrefixMatchesWholePrefixesInListOrder) {
  const IniFile file;
  const std::string text = "a#;";
  // The result points into commentPrefixes when a whole prefix starts exactly at the position, and
  // is end() otherwise, also for positions past the text.
  EXPECT_EQ(file.findCommentPrefix(text, 0), file.commentPrefixes.end());
  EXPECT_EQ(*file.findCommentPrefix(text, 1), "#");
  EXPECT_EQ(*file.findCommentPrefix(text, 2), ";");
  EXPECT_EQ(file.findCommentPrefix(text, 3), file.commentPrefixes.end());
  EXPECT_EQ(file.findCommentPrefix(text, 100), file.commentPrefixes.end());
}

TEST_F(Ini, ModelsWithinTheLimitsReadBackEqual) {
  const Model tricky = {
      {" spaced \t", {{"k", "v"}}},
      {"#;\\", {{"\\#a", "\\\\;"}, {"x\\", "\\"}, {"", ""}}},
      {"x=y", {{"a]b", "[c]"}, {"n", "1=2=3"}}},
      {"bytes", {{std::string("n\0l", 3), std::string("\x01\xff\r\xA0", 4)}}},
      {"B", {}},
  };
  // One file is reused for every decode; decode clears it each time, so no round carries fields
  // into the next.
  IniFile file;
  EXPECT_EQ(decode(file, encoded(tricky)), "");
  EXPECT_EQ(toModel(file), tricky);

  // Random models over the characters that matter to the text form.
  const std::string alphabet = std::string("aB#;\\=[] \t\r&\xff") + '\0';
  std::mt19937 random(20240611);
  auto text = [&](std::size_t maxLength) {
    std::string s(random() % (maxLength + 1), ' ');
    for (char& ch : s) ch = alphabet[random() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Model model;
    for (int s = random() % 4; s > 0; --s) {
      std::string section = text(6);
      // The limits of the text form: a ']' would end the header early, and an empty name is
      // rejected as an empty section.
      section.erase(std::remove(section.begin(), section.end(), ']'), section.end());
      if (section.empty()) section = "s";
      auto& fields = model[section];
      for (int f = random() % 4; f > 0; --f) {
        std::string name = text(6);
        // An '=' would split the key, untrimmed ends are lost on reading, and a key starting with
        // '[' would read as a header.
        name.erase(std::remove(name.begin(), name.end(), '='), name.end());
        ini::trim(name);
        if (!name.empty() && name[0] == '[') name.insert(0, "x");
        std::string value = text(8);
        ini::trim(value);
        fields[name] = value;
      }
    }
    SCOPED_TRACE(encoded(model));
    ASSERT_EQ(decode(file, encoded(model)), "");
    ASSERT_EQ(toModel(file), model);
  }
}

TEST_F(Ini, SaveAndLoadRoundTrip) {
  const Model model = {{"net", {{"tag", "a#b"}, {"size", "12"}}}, {"Alpha", {}}};
  IniFile written;
  fill(written, model);
  // save writes exactly the encoded text, and entries() shows no temporary file left behind.
  ASSERT_TRUE(written.save(path("a.ini")));
  EXPECT_EQ(readAll(path("a.ini")), "[Alpha]\n\n[net]\nsize=12\ntag=a\\#b\n\n");
  IniFile read;
  EXPECT_TRUE(read.load(path("a.ini")));
  EXPECT_EQ(toModel(read), model);
  EXPECT_EQ(entries(), std::set<std::string>{"a.ini"});
}

TEST_F(Ini, LoadOfAMissingFileGivesNoSections) {
  IniFile file;
  file["stale"];
  // A missing file makes load return false and also drops the stale section.
  EXPECT_FALSE(file.load(path("missing.ini")));
  EXPECT_TRUE(file.empty());
}

TEST_F(Ini, LoadLetsASyntaxErrorPassWithTheEarlierLines) {
  writeAll(path("bad.ini"), "[s]\na=1\nbroken\n[t]\n");
  IniFile file;
  // load lets decode's logic_error through, and the sections read before the bad third line stay
  // in the object.
  EXPECT_THROW(file.load(path("bad.ini")), std::logic_error);
  EXPECT_EQ(toModel(file), (Model{{"s", {{"a", "1"}}}}));
}

TEST_F(Ini, LoadOfADirectoryReportsTheFailedRead) {
  fs::create_directory(path("d.ini"));
  IniFile file;
  // A directory opens but cannot be read, which load reports as false with no sections.
  EXPECT_FALSE(file.load(path("d.ini")));
  EXPECT_TRUE(file.empty());
}

TEST_F(Ini, SaveIntoAMissingDirectoryWritesNothing) {
  IniFile file;
  file["s"]["a"] = std::string("1");
  // A failed save creates nothing, not even a temporary file in the test directory.
  EXPECT_FALSE(file.save(path("no/such/dir.ini")));
  EXPECT_TRUE(entries().empty());
}

TEST_F(Ini, SaveReplacesTheFileKeepingItsPermissionBits) {
  writeAll(path("a.ini"), "old\n");
  ASSERT_EQ(::chmod(path("a.ini").c_str(), 0640), 0);
  IniFile file;
  file["s"]["a"] = std::string("1");
  ASSERT_TRUE(file.save(path("a.ini")));
  EXPECT_EQ(readAll(path("a.ini")), "[s]\na=1\n\n");
  // The replaced file keeps mode 0640 rather than taking a default mode from file creation.
  EXPECT_EQ(fs::status(path("a.ini")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), std::set<std::string>{"a.ini"});
}

TEST_F(Ini, SaveThroughSymbolicLinksReplacesTheTarget) {
  fs::create_directory(path("real"));
  writeAll(path("real/a.ini"), "old\n");
  // A relative link target is resolved against the link's own directory, not the working
  // directory.
  fs::create_symlink("real/a.ini", path("relative"));  // resolved beside the link
  fs::create_symlink(path("relative"), path("chain"));
  fs::create_symlink(path("real/new.ini"), path("dangling"));
  IniFile file;
  file["s"]["a"] = std::string("1");

  for (const char* link : {"relative", "chain"}) {
    SCOPED_TRACE(link);
    writeAll(path("real/a.ini"), "old\n");
    ASSERT_TRUE(file.save(path(link)));
    EXPECT_TRUE(fs::is_symlink(path(link)));
    EXPECT_EQ(readAll(path("real/a.ini")), "[s]\na=1\n\n");
  }
  // Saving through a dangling link creates its missing target and keeps the link.
  ASSERT_TRUE(file.save(path("dangling")));
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_EQ(readAll(path("real/new.ini")), "[s]\na=1\n\n");
  EXPECT_EQ(entries(), (std::set<std::string>{"chain", "dangling", "real", "relative"}));
  // "real" must hold exactly a.ini and new.ini, so no temporary file stayed there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("real")), fs::directory_iterator()), 2);
}

TEST_F(Ini, SaveRefusesAPathThatIsNotARegularFile) {
  fs::create_directory(path("d.ini"));
  IniFile file;
  file["s"];
  // A path naming a directory is refused and left untouched, with nothing created beside it.
  EXPECT_FALSE(file.save(path("d.ini")));
  EXPECT_TRUE(fs::is_directory(path("d.ini")));
  EXPECT_EQ(entries(), std::set<std::string>{"d.ini"});
}

TEST_F(Ini, SaveRefusesALoopOfLinks) {
  fs::create_symlink(path("b"), path("a"));
  fs::create_symlink(path("a"), path("b"));
  IniFile file;
  file["s"];
  // Two links that name each other never reach a file, and save fails without creating one.
  EXPECT_FALSE(file.save(path("a")));
  EXPECT_EQ(entries(), (std::set<std::string>{"a", "b"}));
}

// Mend: a file changed in place (it has a second link) is left byte for byte
// as it was when the new content would pass the file-size limit, also when
// the old file is already longer than the limit.
TEST_F(Ini, SaveInPlaceFailsBeforeItPassesTheFileSizeLimit) {
  // The hard link made below gives the file a second name.
  struct Case {
    const char* name;
    std::string old;
    rlim_t limit;
    std::string value;  // of the one field s.a saved
    bool saved;
  } cases[] = {
      {"grows past the limit", "[s]\na=1\n\n", 24, std::string(40, 'x'), false},
      {"shrinks, still past the limit", "[s]\na=" + std::string(100, 'y') + "\n\n", 24,
       std::string(40, 'x'), false},
      {"shrinks within the limit", "[s]\na=" + std::string(100, 'y') + "\n\n", 24, "x", true},
  };
  const std::string file = path("a.ini");
  const std::string link = path("link.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(file, c.old);
    fs::remove(link);
    fs::create_hard_link(file, link);
    const int result = inChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      IniFile ini;
      ini["s"]["a"] = c.value;
      return ini.save(file) ? 0 : 1;
    });
    EXPECT_EQ(result, c.saved ? 0 : 1);
    EXPECT_EQ(readAll(file), c.saved ? "[s]\na=" + c.value + "\n\n" : c.old);
    // Both names still share the same bytes, so the file was changed in place rather than replaced
    // by a new one.
    EXPECT_EQ(readAll(link), readAll(file));
    EXPECT_EQ(entries(), (std::set<std::string>{"a.ini", "link.ini"}));
  }
}

}  // namespace
