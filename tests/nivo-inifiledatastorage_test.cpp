#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane-log.h"
#include "nivo-datastorage.h"

namespace fs = std::filesystem;

namespace {

using veltrano::nivo::AbstractDataStorage;
using Storage = veltrano::nivo::IniFileDataStorage;

constexpr int kOk = AbstractDataStorage::kSuccess;
constexpr int kFailed = AbstractDataStorage::kFailure;

// One log record as its line shows it.
struct Record {
  std::string severity, function, message;
  bool operator==(const Record& o) const {
    return severity == o.severity && function == o.function && message == o.message;
  }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << r.severity << " [" << r.function << "] \"" << r.message << "\"";
}

Record op(const std::string& severity, const std::string& operation, const std::string& message) {
  return {severity, "veltrano::nivo::IniFileDataStorage::" + operation, message};
}

class RecordingWritter : public veltrano::nivo::ILogWritter {
 public:
  void write(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
  }

  // The records written since the last call.
  std::vector<Record> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Record> records;
    for (const std::string& line : lines_) records.push_back(parse(line));
    lines_.clear();
    return records;
  }

 private:
  // "2026-03-05 07:08:09.004 WARN  [4242] [function@57] message\n"
  static Record parse(const std::string& line) {
    Record r;
    std::istringstream(line) >> r.severity >> r.severity >> r.severity;
    const std::size_t function = line.find("] [") + 3;
    const std::size_t at = line.find('@', function);
    const std::size_t message = line.find("] ", at) + 2;
    r.function = line.substr(function, at - function);
    r.message = line.substr(message, line.size() - message - 1);
    return r;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Makes permission bits bind this thread while it lives, also when the tests
// run as root, by dropping the capabilities that override them.
class PermissionsApply {
 public:
  PermissionsApply() {
    if (::geteuid() != 0) {
      active_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    }
    dropped_ = active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~PermissionsApply() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
  bool dropped_ = false;
};

// Makes every write that would grow a file past `bytes` fail, as a full disk
// does, while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

struct stat statOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A child process running body, whose exit code is what body returns. The
// parent waits for it at the latest when the object goes away.
class Child {
 public:
  explicit Child(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(body());
  }
  ~Child() { exitCode(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() { return code_ == kRunning && !reap(WNOHANG); }

  // Waits for it to end: its exit code, or -1 when it did not start or a
  // signal ended it.
  int exitCode() {
    if (code_ == kRunning) reap(0);
    return code_;
  }

 private:
  static constexpr int kRunning = -2;

  // Whether it has ended, its exit code then kept.
  bool reap(int options) {
    int status = 0;
    const pid_t ended = pid_ < 0 ? -1 : ::waitpid(pid_, &status, options);
    if (ended == 0) return false;
    code_ = ended == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  pid_t pid_;
  int code_ = kRunning;
};

int inChild(const std::function<int()>& body) { return Child(body).exitCode(); }

// Sets inode flags (as chattr does) on a file or folder while it lives, and
// puts the old ones back after.
class InodeFlags {
 public:
  InodeFlags(const std::string& path, int add) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &saved_) != 0) return;
    int flags = saved_ | add;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~InodeFlags() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &saved_);
    if (fd_ >= 0) ::close(fd_);
  }
  InodeFlags(const InodeFlags&) = delete;
  InodeFlags& operator=(const InodeFlags&) = delete;

  // False where the file system or the process cannot set them.
  bool set() const { return set_; }

 private:
  int fd_;
  int saved_ = 0;  // FS_IOC_GETFLAGS is declared for a long but takes an int
  bool set_ = false;
};

// A user that the tests, running as root, act as in a child process.
struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary groups
};

constexpr gid_t kStaff = 64100;
const User kRoot{0, 0, {}};
const User kAlice{64001, 64001, {kStaff}};
const User kBob{64002, 64002, {kStaff}};
const User kCarol{64003, 64003, {}};

// Runs body in a child process acting as user and returns what body returned
// (0 to 254, through the exit code); -1 when the child could not become the
// user or did not exit normally.
int runAs(const User& user, const std::function<int()>& body) {
  const int code = inChild([&] {
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0) {
      return 255;
    }
    return body();
  });
  return code == 255 ? -1 : code;
}

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultList = "system.posix_acl_default";

struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};

// An access control list in the kernel's xattr form (what setfacl stores).
// Entries are sorted by tag, then id; owner, group, mask and other take no id.
std::string accessList(std::initializer_list<AclEntry> entries) {
  const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
  std::string xattr(reinterpret_cast<const char*>(&header), sizeof header);
  for (const AclEntry& e : entries) {
    const posix_acl_xattr_entry entry{e.tag, e.perm, e.id};
    xattr.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  }
  return xattr;
}

constexpr std::uint32_t kNoId = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
constexpr std::uint16_t kR = ACL_READ, kRw = ACL_READ | ACL_WRITE,
                        kRwx = ACL_READ | ACL_WRITE | ACL_EXECUTE;

// The value of the file's extended attribute name; "absent" when it has none.
std::string attribute(const std::string& path, const char* name) {
  std::string value(1024, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, &value[0], value.size());
  if (n < 0) return errno == ENODATA ? "absent" : "unreadable";
  value.resize(static_cast<std::size_t>(n));
  return value;
}

bool setAttribute(const std::string& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// Gives this process a mount namespace of its own, whose mounts no other
// process sees. For a child process only.
bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Mounts dir over itself, read-only; in a private mount namespace only.
bool mountReadOnly(const std::string& dir) {
  const unsigned long readOnly = MS_REMOUNT | MS_BIND | MS_RDONLY;
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, readOnly, nullptr) == 0;
}

class IniFileDataStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "inistorage_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    file_ = path("store.ini");
    veltrano::nivo::setLogWritter(&writter_);
    veltrano::nivo::setLogSeverity(6);
  }

  void TearDown() override {
    veltrano::nivo::setLogWritter(nullptr);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A storage over file_, without the record of its construction.
  std::unique_ptr<Storage> storage() {
    auto s = std::make_unique<Storage>(file_);
    writter_.take();
    return s;
  }

  std::string bytes() const { return bytesOf(file_); }

  static std::string bytesOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }

  std::set<std::string> entries() const { return entriesOf(dir_); }

  static std::set<std::string> entriesOf(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  std::string file_;
  RecordingWritter writter_;
};

using Records = std::vector<Record>;

TEST_F(IniFileDataStorage, ConstructorLogsThePathAndTouchesNothing) {
  { Storage s(file_); }
  EXPECT_EQ(writter_.take(),
            (Records{op("INFO", "IniFileDataStorage", "inifile storage path " + file_)}));
  EXPECT_FALSE(fs::exists(file_));
  { Storage s(""); }
  EXPECT_EQ(writter_.take(), (Records{op("INFO", "IniFileDataStorage", "inifile storage path ")}));
}

TEST_F(IniFileDataStorage, IsOpenLooksAtThePathAlone) {
  std::unique_ptr<AbstractDataStorage> s = storage();
  EXPECT_TRUE(s->isOpen());
  EXPECT_EQ(s->close(), kOk);
  EXPECT_TRUE(s->isOpen());
  EXPECT_EQ(s->writeValue("S\\F", "v"), kOk);  // works after close as before
  EXPECT_TRUE(Storage("no/such/dir/x.ini").isOpen());
  EXPECT_FALSE(Storage("").isOpen());
}

TEST_F(IniFileDataStorage, OpenCreatesAMissingFile) {
  auto s = storage();
  EXPECT_EQ(s->open(), kOk);
  EXPECT_EQ(writter_.take(),
            (Records{op("DEBUG", "open", "file not exits, try to create file " + file_)}));
  EXPECT_EQ(bytes(), "");
  EXPECT_TRUE(fs::is_regular_file(file_));

  write("[S]\nF=v\n");
  EXPECT_EQ(s->open(), kOk);
  EXPECT_EQ(writter_.take(), Records{});
  EXPECT_EQ(bytes(), "[S]\nF=v\n");
}

TEST_F(IniFileDataStorage, OpenFailures) {
  Storage empty("");
  writter_.take();
  EXPECT_EQ(empty.open(), kFailed);
  EXPECT_EQ(writter_.take(), (Records{op("ERROR", "open", "empty path")}));

  const std::string missingDir = path("no/x.ini");
  Storage s(missingDir);
  writter_.take();
  EXPECT_EQ(s.open(), kFailed);
  EXPECT_EQ(writter_.take(),
            (Records{op("DEBUG", "open", "file not exits, try to create file " + missingDir),
                     op("ERROR", "open", "create file error " + missingDir)}));
  EXPECT_TRUE(entries().empty());
}

// Mend: open never empties an existing file it cannot read.
TEST_F(IniFileDataStorage, OpenLeavesAnUnreadableFileAlone) {
  write("[S]\nF=v\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0200), 0);
  auto s = storage();
  {
    PermissionsApply permissions;
    if (!permissions.active()) GTEST_SKIP() << "cannot make permission bits apply";
    EXPECT_EQ(s->open(), kFailed);
  }
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(writter_.take(), (Records{op("ERROR", "open", "can't read file " + file_)}));
  EXPECT_EQ(bytes(), "[S]\nF=v\n");
}

TEST_F(IniFileDataStorage, KeysWithoutABackslash) {
  write("[S]\nF=v\n[T]\nG=w\n");
  auto s = storage();
  std::string value = "old";
  EXPECT_EQ(s->readValue("S", value), kFailed);
  EXPECT_EQ(value, "");
  EXPECT_EQ(s->writeValue("S", "x"), kFailed);
  EXPECT_EQ(s->readValue("", value), kFailed);
  EXPECT_EQ(writter_.take(), (Records{op("ERROR", "readValue", "wrong key value S"),
                                      op("ERROR", "writeValue", "wrong key value S"),
                                      op("ERROR", "readValue", "wrong key value ")}));
  EXPECT_EQ(bytes(), "[S]\nF=v\n[T]\nG=w\n");

  EXPECT_TRUE(s->hasKey("S"));
  EXPECT_FALSE(s->hasKey("s"));
  EXPECT_FALSE(s->hasKey(""));
  EXPECT_EQ(s->deleteValue("X"), kOk);
  EXPECT_EQ(bytes(), "[S]\nF=v\n[T]\nG=w\n");
  EXPECT_EQ(s->deleteValue("S"), kOk);
  EXPECT_EQ(bytes(), "[T]\nG=w\n\n");
  EXPECT_EQ(writter_.take(), Records{});
}

TEST_F(IniFileDataStorage, ReadValueFailures) {
  write("[S]\nF=v\n");
  auto s = storage();
  struct Case {
    std::string key;
    Record record;
  } cases[] = {
      {"T\\F", op("WARN", "readValue", "section not found T")},
      {"T\\", op("WARN", "readValue", "section not found T")},
      {"S\\", op("WARN", "readValue", "can't read section value ")},
      {"S\\G\\H", op("WARN", "readValue", "key not found G\\H")},
      {"S\\ G\t", op("WARN", "readValue", "key not found G")},
      {"s\\F", op("WARN", "readValue", "section not found s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string value = "old";
    EXPECT_EQ(s->readValue(c.key, value), kFailed);
    EXPECT_EQ(value, "");
    EXPECT_EQ(writter_.take(), Records{c.record});
  }
}

TEST_F(IniFileDataStorage, ValuesRoundTrip) {
  auto s = storage();
  struct Case {
    std::string key, value, readBack;
  } cases[] = {
      {"S\\plain", "text", "text"},
      {"S\\eq", "a=b==c", "a=b==c"},
      {"S\\escape", "x&eq;y", "x=y"},
      {"S\\blanks", "  padded \t", "padded"},
      {"S\\prefixes", "#a;b\\#\\;\\", "#a;b\\#\\;\\"},
      {"S\\bytes", std::string("a\rb\0c\xff\xa0", 7), std::string("a\rb\0c\xff\xa0", 7)},
      {"S\\A\\B", "deep", "deep"},
      {"S\\empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(s->writeValue(c.key, c.value), kOk) << c.key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string value;
    EXPECT_EQ(s->readValue(c.key, value), kOk);
    EXPECT_EQ(value, c.readBack);
    EXPECT_TRUE(s->hasKey(c.key));
  }
  EXPECT_FALSE(s->hasKey("S\\A"));
  EXPECT_EQ(writter_.take(), Records{});

  EXPECT_EQ(s->writeValue("S\\eq", "x=y"), kOk);
  EXPECT_NE(bytes().find("\neq=x&eq\\;y\n"), std::string::npos) << bytes();
}

// Mend: every key's field name loses its white space at either end, as field
// names in the file do, so a field reads back under any spelling of its name.
// Section names keep theirs.
TEST_F(IniFileDataStorage, FieldNamesLoseTheirOuterWhiteSpace) {
  write("[S]\nk=old\n");
  auto s = storage();
  const std::string spellings[] = {"S\\k", "S\\ k", "S\\k\t", "S\\\r\n k \f\v"};
  int round = 0;
  for (const std::string& written : spellings) {
    SCOPED_TRACE(written);
    const std::string value = "v" + std::to_string(round++);
    EXPECT_EQ(s->writeValue(written, value), kOk);
    EXPECT_EQ(bytes(), "[S]\nk=" + value + "\n\n");
    for (const std::string& key : spellings) {
      std::string read;
      EXPECT_EQ(s->readValue(key, read), kOk) << key;
      EXPECT_EQ(read, value) << key;
      EXPECT_TRUE(s->hasKey(key)) << key;
    }
  }
  EXPECT_EQ(s->deleteValue("S\\ k\t"), kOk);
  EXPECT_EQ(bytes(), "[S]\n\n");
  EXPECT_EQ(s->writeValue(" S\\k", "w"), kOk);
  EXPECT_EQ(bytes(), "[ S]\nk=w\n\n[S]\n\n");
  EXPECT_FALSE(s->hasKey("S\\k"));
  EXPECT_EQ(writter_.take(), Records{});

  // A field name of white space only is the empty field name.
  EXPECT_EQ(s->writeValue("T\\ \t", "e"), kOk);
  EXPECT_EQ(bytes(), "[ S]\nk=w\n\n[S]\n\n[T]\n=e\n\n");
  std::string read;
  EXPECT_EQ(s->readValue("T\\ ", read), kOk);
  EXPECT_EQ(read, "e");
  EXPECT_TRUE(s->hasKey("T\\\t"));
  EXPECT_EQ(s->deleteValue("T\\ "), kOk);
  EXPECT_EQ(bytes(), "[ S]\nk=w\n\n[S]\n\n[T]\n\n");
  EXPECT_EQ(writter_.take(), Records{});
}

// Mend: a field part of white space names the field with the empty name,
// never the whole section: deleting it erases that field alone, and nothing
// when there is none.
TEST_F(IniFileDataStorage, BlankFieldNamesNameTheEmptyField) {
  auto s = storage();
  for (const std::string key : {"S\\ ", "S\\\t", "S\\ \t\r\n"}) {
    SCOPED_TRACE(key);
    const std::string without = "[S]\na=1\n";
    write(without);
    std::string value = "old";
    EXPECT_FALSE(s->hasKey(key));
    EXPECT_EQ(s->readValue(key, value), kFailed);
    EXPECT_EQ(writter_.take(), (Records{op("WARN", "readValue", "key not found ")}));
    EXPECT_EQ(s->deleteValue(key), kOk);
    EXPECT_EQ(bytes(), without);

    write("[S]\n=e\na=1\n");
    EXPECT_TRUE(s->hasKey(key));
    EXPECT_EQ(s->readValue(key, value), kOk);
    EXPECT_EQ(value, "e");
    EXPECT_EQ(s->deleteValue(key), kOk);
    EXPECT_EQ(bytes(), "[S]\na=1\n\n");
    EXPECT_EQ(writter_.take(), Records{});
  }
}

TEST_F(IniFileDataStorage, EscapeText) {
  auto s = storage();
  EXPECT_EQ(s->escapeText("a=b="), "a&eq;b&eq;");
  EXPECT_EQ(s->unescapeText("&eq;&eq;eq;&e"), "==eq;&e");
  EXPECT_EQ(s->unescapeText("&&eq;q;"), "&=q;");
}

TEST_F(IniFileDataStorage, WriteValueCreatesTheFile) {
  auto s = storage();
  EXPECT_EQ(s->writeValue("S\\F", "v"), kOk);
  EXPECT_EQ(bytes(), "[S]\nF=v\n\n");
}

TEST_F(IniFileDataStorage, ChangesRewriteTheFileSortedWithoutComments) {
  write("# settings\n[a]\nz=1 ; one\n\n[B]\ny=2\n");
  auto s = storage();
  EXPECT_EQ(s->writeValue("a\\x", "3"), kOk);
  EXPECT_EQ(bytes(), "[B]\ny=2\n\n[a]\nx=3\nz=1\n\n");
  EXPECT_EQ(s->deleteValue("a\\x"), kOk);
  EXPECT_EQ(s->deleteValue("a\\z"), kOk);
  EXPECT_EQ(bytes(), "[B]\ny=2\n\n[a]\n\n");
}

TEST_F(IniFileDataStorage, DeletingNothingLeavesTheFileAsItIs) {
  const std::string text = "; keep me\n[S]\nF = v  # and me\n";
  write(text);
  auto s = storage();
  EXPECT_EQ(s->deleteValue("T\\F"), kOk);
  EXPECT_EQ(s->deleteValue("S\\G"), kOk);
  EXPECT_EQ(s->deleteValue("T"), kOk);
  EXPECT_EQ(bytes(), text);
  EXPECT_EQ(writter_.take(), Records{});
}

TEST_F(IniFileDataStorage, EmptyFieldName) {
  auto s = storage();
  EXPECT_EQ(s->writeValue("S\\", "v"), kOk);
  EXPECT_EQ(s->writeValue("T\\F", "w"), kOk);
  EXPECT_EQ(bytes(), "[S]\n=v\n\n[T]\nF=w\n\n");
  std::string value;
  EXPECT_EQ(s->readValue("S\\", value), kFailed);
  EXPECT_TRUE(s->hasKey("S\\"));
  EXPECT_EQ(s->deleteValue("S\\"), kOk);
  EXPECT_EQ(bytes(), "[T]\nF=w\n\n");
}

TEST_F(IniFileDataStorage, ChildGroupsAppendsInByteOrder) {
  auto s = storage();
  std::vector<std::string> groups = {"kept"};
  EXPECT_EQ(s->childGroups(groups), kOk);
  EXPECT_EQ(groups, std::vector<std::string>{"kept"});

  write("[b]\nx=1\n[a]\n[B]\n[s]\n[S]\n");
  EXPECT_EQ(s->childGroups(groups), kOk);
  EXPECT_EQ(groups, (std::vector<std::string>{"kept", "B", "S", "a", "b", "s"}));
  EXPECT_EQ(writter_.take(), Records{});
}

TEST_F(IniFileDataStorage, DamagedFileIsReadUpToTheBrokenLine) {
  write("[S]\nF=v\nbroken\n[T]\nG=w\n");
  auto s = storage();
  const Record warning{"WARN", "", "load ini exception l.3: ini parsing failed, no '=' found"};
  auto expectWarning = [&](const std::string& operation) {
    Record w = warning;
    w.function = op("", operation, "").function;
    EXPECT_EQ(writter_.take(), Records{w}) << operation;
  };
  std::string value;
  EXPECT_EQ(s->readValue("S\\F", value), kOk);
  EXPECT_EQ(value, "v");
  expectWarning("readValue");
  EXPECT_TRUE(s->hasKey("S\\F"));
  expectWarning("hasKey");
  EXPECT_FALSE(s->hasKey("T"));
  expectWarning("hasKey");
  std::vector<std::string> groups;
  EXPECT_EQ(s->childGroups(groups), kOk);
  EXPECT_EQ(groups, std::vector<std::string>{"S"});
  expectWarning("childGroups");
}

// Mend: a change to a file that fails to parse is refused; no line is lost.
TEST_F(IniFileDataStorage, ChangesToADamagedFileAreRefused) {
  const std::string text = "[S]\nF=v\nbroken\n[T]\nG=w\n";
  write(text);
  auto s = storage();
  const std::string parseError = "load ini exception l.3: ini parsing failed, no '=' found";
  EXPECT_EQ(s->writeValue("S\\F", "x"), kFailed);
  EXPECT_EQ(s->deleteValue("S\\F"), kFailed);
  EXPECT_EQ(s->deleteValue("T"), kFailed);
  EXPECT_EQ(writter_.take(),
            (Records{op("WARN", "writeValue", parseError),
                     op("ERROR", "writeValue", "change refused, file can't be parsed " + file_),
                     op("WARN", "deleteValue", parseError),
                     op("ERROR", "deleteValue", "change refused, file can't be parsed " + file_),
                     op("WARN", "deleteValue", parseError),
                     op("ERROR", "deleteValue", "change refused, file can't be parsed " + file_)}));
  EXPECT_EQ(bytes(), text);
}

// Mend: a key or value the text form cannot hold is refused, so that no
// write makes the file, or another section of it, read back differently.
TEST_F(IniFileDataStorage, KeysAndValuesOutsideTheTextFormAreRefused) {
  const std::string text = "[A]\nF=v\n\n[Z]\nF=w\n\n";
  write(text);
  auto s = storage();
  struct Case {
    std::string key, value, message;
  } cases[] = {
      {"\\F", "x", "key can't be stored in an ini file \\F"},
      {"S]x\\F", "x", "key can't be stored in an ini file S]x\\F"},
      {"S\nx\\F", "x", "key can't be stored in an ini file S\nx\\F"},
      {"S\\F=G", "x", "key can't be stored in an ini file S\\F=G"},
      {"S\\F\nG", "x", "key can't be stored in an ini file S\\F\nG"},
      {"S\\[Z]", "x", "key can't be stored in an ini file S\\[Z]"},
      {"S\\ \t\r[Z]", "x", "key can't be stored in an ini file S\\ \t\r[Z]"},
      {"S\\F", "x\n[Z]", "value can't be stored in an ini file, key S\\F"},
      {"S\\F", "x\n", "value can't be stored in an ini file, key S\\F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(s->writeValue(c.key, c.value), kFailed);
    EXPECT_EQ(writter_.take(), Records{op("ERROR", "writeValue", c.message)});
    EXPECT_EQ(bytes(), text);
  }
  // What the text form does hold, other sections left whole.
  for (const std::string key : {"S\r\\F", "S [x\\F]", "S\\x[y", "\r\\F", "S\\a\rb"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(s->writeValue(key, "y\r=z"), kOk);
    std::string value;
    EXPECT_EQ(s->readValue(key, value), kOk);
    EXPECT_EQ(value, "y\r=z");
    EXPECT_TRUE(s->hasKey("A\\F"));
    EXPECT_TRUE(s->hasKey("Z\\F"));
    EXPECT_EQ(s->deleteValue(key), kOk);
  }
  EXPECT_EQ(writter_.take(), Records{});
}

// Mend: a file that cannot be written is reported; the old one stays whole.
TEST_F(IniFileDataStorage, WriteFailuresAreReported) {
  const std::string missingDir = path("no/x.ini");
  Storage nowhere(missingDir);
  writter_.take();
  EXPECT_EQ(nowhere.writeValue("S\\F", "v"), kFailed);
  EXPECT_EQ(writter_.take(),
            (Records{op("ERROR", "writeValue", "can't write file " + missingDir)}));
  EXPECT_TRUE(entries().empty());

  const std::string text =
      "; all of it\n[S]\nF=" + std::string(100, 'v') + "\nG=" + std::string(100, 'w') + "\n";
  write(text);
  auto s = storage();
  {
    FileSizeLimit full(16);
    EXPECT_EQ(s->writeValue("S\\H", "x"), kFailed);
    EXPECT_EQ(s->deleteValue("S\\F"), kFailed);
  }
  EXPECT_EQ(writter_.take(), (Records{op("ERROR", "writeValue", "can't write file " + file_),
                                      op("ERROR", "deleteValue", "can't write file " + file_)}));
  EXPECT_EQ(bytes(), text);
  EXPECT_EQ(entries(), std::set<std::string>{"store.ini"});
}

// Mend: a change that would pass the file-size limit is refused on every
// path before anything is created or written, in a program that leaves
// SIGXFSZ to end it: no signal, no temporary file, the old file as it was.
TEST_F(IniFileDataStorage, ChangesPastTheFileSizeLimitAreRefusedOnEveryPath) {
  const std::string text = "[S]\nF=v\n";
  const std::string link = path("link.ini");
  struct Case {
    const char* name;
    bool exists;
    bool linked;  // a second link keeps the change in place
  } cases[] = {
      {"a new file", false, false},
      {"a file replaced by rename", true, false},
      {"a file changed in place", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.exists) write(text);
    if (c.linked) {
      ASSERT_EQ(::link(file_.c_str(), link.c_str()), 0);
    }
    // What the change returned, or 100 when it did not report itself.
    const int result = inChild([&] {
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{64, 64};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 200;
      auto s = storage();
      const int changed = s->writeValue("S\\G", std::string(100, 'w'));
      const Records report{op("ERROR", "writeValue", "can't write file " + file_)};
      return writter_.take() == report ? changed : 100;
    });
    ASSERT_NE(result, 200);
    EXPECT_EQ(result, kFailed);
    std::set<std::string> names;
    if (c.exists) names.insert("store.ini");
    if (c.linked) names.insert("link.ini");
    EXPECT_EQ(entries(), names);
    EXPECT_EQ(bytes(), c.exists ? text : "");
  }
}

// Mend: without permission to change the file, nothing is changed and the
// failure is reported. A file it may change, in a directory it may not
// write, is changed in place.
TEST_F(IniFileDataStorage, ChangesWithoutPermissionAreReported) {
  const std::string text = "[S]\nF=v\n";
  write(text);
  const ino_t inode = statOf(file_).st_ino;
  auto s = storage();
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  {
    PermissionsApply permissions;
    if (!permissions.active()) GTEST_SKIP() << "cannot make permission bits apply";
    EXPECT_EQ(s->writeValue("S\\G", "w"), kFailed);
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    EXPECT_EQ(s->deleteValue("S\\F"), kFailed);
    EXPECT_EQ(bytes(), text);
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    EXPECT_EQ(s->deleteValue("S\\F"), kOk);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }
  EXPECT_EQ(writter_.take(), (Records{op("ERROR", "writeValue", "can't write file " + file_),
                                      op("ERROR", "deleteValue", "can't write file " + file_)}));
  EXPECT_EQ(bytes(), "[S]\n\n");
  EXPECT_EQ(statOf(file_).st_ino, inode);
  EXPECT_EQ(entries(), std::set<std::string>{"store.ini"});
}

// Mend: an existing file that cannot be read is not replaced by a change.
TEST_F(IniFileDataStorage, UnreadableFileIsNotOverwritten) {
  const std::string text = "[S]\nF=v\n";
  write(text);
  auto s = storage();
  ASSERT_EQ(::chmod(file_.c_str(), 0200), 0);
  {
    PermissionsApply permissions;
    if (!permissions.active()) GTEST_SKIP() << "cannot make permission bits apply";
    EXPECT_EQ(s->writeValue("T\\G", "w"), kFailed);
    EXPECT_EQ(s->deleteValue("S\\F"), kOk);  // seen as empty: nothing to erase
  }
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(writter_.take(),
            (Records{op("ERROR", "writeValue", "change refused, file can't be read " + file_)}));
  EXPECT_EQ(bytes(), text);
}

// Mend: a change replaces the file whole, keeping its permission bits, and a
// symbolic link keeps pointing at the file it names.
TEST_F(IniFileDataStorage, ChangesReplaceTheFileBehindTheLink) {
  fs::create_directory(path("real"));
  const std::string target = path("real/store.ini");
  std::ofstream(target) << "[S]\nF=v\n";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink("real/store.ini", file_);
  auto s = storage();
  EXPECT_EQ(s->writeValue("S\\G", "w"), kOk);
  EXPECT_EQ(s->deleteValue("S\\F"), kOk);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(bytesOf(target), "[S]\nG=w\n\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(path("real")), fs::directory_iterator()), 1);
}

// Mend: a change keeps the file's owner, group and permission bits, whoever
// makes it. Where the new file of a rename could not carry them, the file is
// changed in place (same inode); otherwise it is replaced by rename.
TEST_F(IniFileDataStorage, ChangesKeepTheOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  if (runAs(kCarol, [&] { return ::access(dir_.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "other users cannot reach " << dir_;
  }
  struct Attributes {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  struct Case {
    const char* name;
    Attributes directory, file;
    std::vector<User> users;  // each makes a change in turn
    bool inPlace;
  } cases[] = {
      {"members of the file's group", {0, kStaff, 0775}, {0, kStaff, 0664}, {kAlice, kBob}, true},
      {"the owner, not in the file's group",
       {0, 0, 0777},
       {kCarol.uid, kStaff, 0664},
       {kCarol},
       true},
      {"another user, a 0666 file in root's 0755 directory",
       {0, 0, 0755},
       {0, 0, 0666},
       {kCarol},
       true},
      {"the owner, in a directory she may write",
       {0, 0, 0777},
       {kCarol.uid, kCarol.gid, 0640},
       {kCarol},
       false},
      {"root, a file of another user", {0, 0, 0755}, {kAlice.uid, kStaff, 0640}, {kRoot}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = path("case" + std::to_string(n++));
    const std::string file = dir + "/store.ini";
    ASSERT_TRUE(fs::create_directory(dir));
    ASSERT_EQ(::chown(dir.c_str(), c.directory.uid, c.directory.gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.directory.mode), 0);
    std::ofstream(file) << "[S]\nF=v\n";
    ASSERT_EQ(::chown(file.c_str(), c.file.uid, c.file.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file.mode), 0);
    const ino_t inode = statOf(file).st_ino;

    std::string expected = "[S]\nF=v\n";
    for (const User& user : c.users) {
      const std::string field = "U" + std::to_string(user.uid);
      EXPECT_EQ(runAs(user, [&] { return Storage(file).writeValue("S\\" + field, "x"); }), kOk)
          << "as " << user.uid;
      expected += field + "=x\n";
    }
    EXPECT_EQ(bytesOf(file), expected + "\n");
    const struct stat st = statOf(file);
    EXPECT_EQ(st.st_uid, c.file.uid);
    EXPECT_EQ(st.st_gid, c.file.gid);
    EXPECT_EQ(st.st_mode & 07777, c.file.mode);
    EXPECT_EQ(st.st_ino == inode, c.inPlace);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

// Mend: a file with a second hard link is changed in place, so both names
// show the change and stay one file. A change past the file-size limit is
// refused before it touches the file.
TEST_F(IniFileDataStorage, ChangesKeepHardLinks) {
  write("[S]\nF=v\n");
  const std::string other = path("other.ini");
  ASSERT_EQ(::link(file_.c_str(), other.c_str()), 0);
  const ino_t inode = statOf(file_).st_ino;
  auto s = storage();
  EXPECT_EQ(s->writeValue("S\\G", "w"), kOk);
  EXPECT_EQ(s->deleteValue("S\\F"), kOk);
  EXPECT_EQ(bytes(), "[S]\nG=w\n\n");
  EXPECT_EQ(bytesOf(other), bytes());
  EXPECT_EQ(statOf(file_).st_ino, inode);
  EXPECT_EQ(statOf(file_).st_nlink, 2u);
  EXPECT_EQ(writter_.take(), Records{});

  {
    FileSizeLimit full(8);
    EXPECT_EQ(s->writeValue("S\\H", "x"), kFailed);
  }
  EXPECT_EQ(writter_.take(), (Records{op("ERROR", "writeValue", "can't write file " + file_)}));
  EXPECT_EQ(bytes(), "[S]\nG=w\n\n");
  EXPECT_EQ(bytesOf(other), bytes());
  EXPECT_EQ(entries(), (std::set<std::string>{"other.ini", "store.ini"}));
}

// Mend: changes in place that overlap end as one whole save. Two processes
// change a hard-linked file at once, one switching a value between 150,000
// characters and one, the other counting, while a third loads it: every
// load sees one whole save, no change is refused, and the file ends holding
// one whole save. Which change wins is not known, and updates may be lost.
TEST_F(IniFileDataStorage, OverlappingChangesInPlaceEndAsOneWholeSave) {
  const std::string longValue(150000, 'x');
  write("[S]\ncount=0\nlong=y\n\n");
  ASSERT_EQ(::link(file_.c_str(), path("other.ini").c_str()), 0);
  constexpr int kChanges = 100;
  // Each exits with the number of its changes refused.
  const auto changing = [&](const std::string& key, const std::function<std::string(int)>& value) {
    return [&, key, value] {
      Storage s(file_);
      int refused = 0;
      for (int i = 0; i < kChanges; ++i) refused += s.writeValue(key, value(i)) != kOk;
      return refused;
    };
  };
  Child switching(changing("S\\long", [&](int i) { return i % 2 == 0 ? longValue : "y"; }));
  Child counting(changing("S\\count", [](int i) { return std::to_string(i + 1); }));

  // A whole save holds a count and one of the two long values; a load that
  // fails to parse logs its warning.
  auto s = storage();
  std::string count;
  std::string value;
  const auto loadsWhole = [&] {
    return s->readValue("S\\count", count) == kOk && s->readValue("S\\long", value) == kOk &&
           !count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
           (value == "y" || value == longValue) && writter_.take().empty();
  };
  int loads = 0;
  int broken = 0;
  while (switching.running() || counting.running()) {
    ++loads;
    if (!loadsWhole()) ++broken;
  }
  EXPECT_EQ(broken, 0) << "of " << loads << " loads";
  EXPECT_EQ(switching.exitCode(), 0);
  EXPECT_EQ(counting.exitCode(), 0);
  ASSERT_TRUE(loadsWhole());
  EXPECT_EQ(bytes(), "[S]\ncount=" + count + "\nlong=" + value + "\n\n");
}

// Mend: the new file renamed over the old one gets its extended attributes.
TEST_F(IniFileDataStorage, ChangesKeepUserAttributes) {
  write("[S]\nF=v\n");
  const std::string binary("\0\x01\xff", 3);
  if (!setAttribute(file_, "user.origin", "deploy")) {
    GTEST_SKIP() << "no user.* attributes on " << dir_;
  }
  ASSERT_TRUE(setAttribute(file_, "user.binary", binary));
  ASSERT_TRUE(setAttribute(file_, "user.empty", ""));
  const ssize_t names = ::listxattr(file_.c_str(), nullptr, 0);
  const ino_t inode = statOf(file_).st_ino;

  auto s = storage();
  EXPECT_EQ(s->writeValue("S\\G", "w"), kOk);
  EXPECT_EQ(bytes(), "[S]\nF=v\nG=w\n\n");
  EXPECT_EQ(attribute(file_, "user.origin"), "deploy");
  EXPECT_EQ(attribute(file_, "user.binary"), binary);
  EXPECT_EQ(attribute(file_, "user.empty"), "");
  EXPECT_EQ(::listxattr(file_.c_str(), nullptr, 0), names);
  EXPECT_NE(statOf(file_).st_ino, inode);  // carried by the new file, not kept in place
  EXPECT_EQ(entries(), std::set<std::string>{"store.ini"});
}

// Mend: a change keeps the file's access list, so the user it names keeps
// her access, and the group's bits do not widen to the list's mask.
TEST_F(IniFileDataStorage, ChangesKeepTheAccessList) {
  write("[S]\nF=v\n");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file_.c_str(), 0, kStaff), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  // u::rw,u:carol:rw,g::r,m::rw,o::r
  const std::string list = accessList({{ACL_USER_OBJ, kRw, kNoId},
                                       {ACL_USER, kRw, kCarol.uid},
                                       {ACL_GROUP_OBJ, kR, kNoId},
                                       {ACL_MASK, kRw, kNoId},
                                       {ACL_OTHER, kR, kNoId}});
  if (!setAttribute(file_, kAccessList, list)) GTEST_SKIP() << "no access lists on " << dir_;
  const std::string stored = attribute(file_, kAccessList);
  ASSERT_EQ(statOf(file_).st_mode & 07777, 0664u);

  auto s = storage();
  EXPECT_EQ(s->writeValue("S\\G", "w"), kOk);
  EXPECT_EQ(attribute(file_, kAccessList), stored);
  EXPECT_EQ(statOf(file_).st_mode & 07777, 0664u);
  EXPECT_EQ(entries(), std::set<std::string>{"store.ini"});
  if (!root) return;  // the rest acts as other users

  if (runAs(kCarol, [&] { return ::access(dir_.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "other users cannot reach " << dir_;
  }
  EXPECT_EQ(runAs(kCarol, [&] { return Storage(file_).writeValue("S\\H", "x"); }), kOk);
  EXPECT_EQ(runAs(kAlice, [&] { return Storage(file_).writeValue("S\\I", "x"); }), kFailed);
  EXPECT_EQ(bytes(), "[S]\nF=v\nG=w\nH=x\n\n");
  EXPECT_EQ(attribute(file_, kAccessList), stored);
  EXPECT_EQ(statOf(file_).st_mode & 07777, 0664u);
}

// Mend: the new file of a change ends up with the old file's access list, or
// none, whatever the directory's default list gives it, and still replaces
// the old file by rename.
TEST_F(IniFileDataStorage, ChangesTakeNoAccessListFromTheDirectory) {
  // u::rwx,u:carol:rwx,g::rx,m::rwx,o::-
  const std::string defaults = accessList({{ACL_USER_OBJ, kRwx, kNoId},
                                           {ACL_USER, kRwx, kCarol.uid},
                                           {ACL_GROUP_OBJ, ACL_READ | ACL_EXECUTE, kNoId},
                                           {ACL_MASK, kRwx, kNoId},
                                           {ACL_OTHER, 0, kNoId}});
  if (!setAttribute(dir_.string(), kDefaultList, defaults)) {
    GTEST_SKIP() << "no access lists on " << dir_;
  }
  struct Case {
    const char* name;
    std::string list;  // the file's own; empty for none
  } cases[] = {
      {"a file without a list", ""},
      // u::rw,u:alice:r,g::r,m::r,o::-
      {"a file with a list of its own", accessList({{ACL_USER_OBJ, kRw, kNoId},
                                                    {ACL_USER, kR, kAlice.uid},
                                                    {ACL_GROUP_OBJ, kR, kNoId},
                                                    {ACL_MASK, kR, kNoId},
                                                    {ACL_OTHER, 0, kNoId}})},
  };
  auto s = storage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    write("[S]\nF=v\n");  // takes the default list
    if (c.list.empty()) {
      ASSERT_EQ(::removexattr(file_.c_str(), kAccessList), 0);
      ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    } else {
      ASSERT_TRUE(setAttribute(file_, kAccessList, c.list));
    }
    const std::string stored = attribute(file_, kAccessList);
    const struct stat before = statOf(file_);
    EXPECT_EQ(s->writeValue("S\\G", "w"), kOk);
    EXPECT_EQ(bytes(), "[S]\nF=v\nG=w\n\n");
    EXPECT_EQ(attribute(file_, kAccessList), stored);
    EXPECT_EQ(statOf(file_).st_mode, before.st_mode);
    EXPECT_NE(statOf(file_).st_ino, before.st_ino);  // a new file, not the old one kept
  }
}

// Mend: a security.* attribute, which only a privileged process may set,
// stays when its owner changes the file: in place, as the new file of a
// rename could not carry it. A privileged change carries it by rename.
TEST_F(IniFileDataStorage, ChangesKeepASecurityAttribute) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a security.* attribute needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string dir = path("carol");
  const std::string file = dir + "/store.ini";
  ASSERT_TRUE(fs::create_directory(dir));
  std::ofstream(file) << "[S]\nF=v\n";
  for (const std::string& p : {dir, file}) {
    ASSERT_EQ(::chown(p.c_str(), kCarol.uid, kCarol.gid), 0);
  }
  if (!setAttribute(file, "security.nivo_test", "label")) {
    GTEST_SKIP() << "no security.* attributes on " << dir;
  }
  const ino_t inode = statOf(file).st_ino;

  EXPECT_EQ(runAs(kCarol, [&] { return Storage(file).writeValue("S\\G", "w"); }), kOk);
  EXPECT_EQ(bytesOf(file), "[S]\nF=v\nG=w\n\n");
  EXPECT_EQ(attribute(file, "security.nivo_test"), "label");
  EXPECT_EQ(statOf(file).st_ino, inode);

  EXPECT_EQ(Storage(file).writeValue("S\\H", "x"), kOk);
  EXPECT_EQ(attribute(file, "security.nivo_test"), "label");
  EXPECT_NE(statOf(file).st_ino, inode);
  EXPECT_EQ(statOf(file).st_uid, kCarol.uid);
  EXPECT_EQ(entriesOf(dir), std::set<std::string>{"store.ini"});
}

// Mend: a file bind-mounted over another, as a container gets its
// configuration file, is a mount point, which cannot be renamed over: it is
// changed in place at once, creating nothing in the folder it is mounted in,
// which may be read-only, or full (a file system of its own, while the
// mounted file lives on one with room).
TEST_F(IniFileDataStorage, ChangesReachAFileMountedOverAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string source = path("source.ini");
  const std::string dir = path("etc");
  const std::string target = dir + "/store.ini";
  ASSERT_TRUE(fs::create_directory(dir));
  enum class Folder { kWritable, kReadOnly, kFull };
  struct Case {
    const char* name;
    Folder folder;
  } cases[] = {{"a writable folder", Folder::kWritable},
               {"a read-only folder", Folder::kReadOnly},
               {"a full folder", Folder::kFull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(source) << "[S]\nF=v\n";
    std::ofstream(target) << "under\n";
    // What the change returned, plus 100 when it created a name in the
    // folder; 200 when the mounts could not be set up.
    const int result = runAs(kRoot, [&] {
      if (!privateMounts()) return 200;
      if (c.folder == Folder::kReadOnly && !mountReadOnly(dir)) return 200;
      if (c.folder == Folder::kFull) {
        if (::mount("nivo_test", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 200;
        std::ofstream(target) << "under\n";
        std::ofstream filler(dir + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()).flush()) {
        }
      }
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return 200;
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) return 200;
      const int changed = Storage(target).writeValue("S\\G", "w");
      char events[4096];
      return ::read(watch, events, sizeof events) > 0 ? 100 + changed : changed;
    });
    if (result == 200) GTEST_SKIP() << "cannot mount here";
    EXPECT_EQ(result, kOk);
    EXPECT_EQ(bytesOf(source), "[S]\nF=v\nG=w\n\n");
    EXPECT_EQ(bytesOf(target), "under\n");
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"store.ini"});
  }
}

// Mend: a folder that takes new files but neither renames over them nor
// removals (append-only), or takes nothing (immutable), gets its change in
// place, and no temporary file is left in it.
TEST_F(IniFileDataStorage, ChangesInAnAppendOnlyFolderGoInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a folder's flags needs root";
  struct Case {
    const char* name;
    int flag;
  } cases[] = {{"append-only", FS_APPEND_FL}, {"immutable", FS_IMMUTABLE_FL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = path(c.name);
    const std::string file = dir + "/store.ini";
    ASSERT_TRUE(fs::create_directory(dir));
    std::ofstream(file) << "[S]\nF=v\n";
    const ino_t inode = statOf(file).st_ino;
    Storage s(file);
    writter_.take();
    {
      const InodeFlags flags(dir, c.flag);
      if (!flags.set()) GTEST_SKIP() << "no " << c.name << " folders on " << dir_;
      EXPECT_EQ(s.writeValue("S\\G", "w"), kOk);
      EXPECT_EQ(s.deleteValue("S\\F"), kOk);
      EXPECT_EQ(entriesOf(dir), std::set<std::string>{"store.ini"});
    }
    EXPECT_EQ(writter_.take(), Records{});
    EXPECT_EQ(bytesOf(file), "[S]\nG=w\n\n");
    EXPECT_EQ(statOf(file).st_ino, inode);
  }
}

// Mend: a change in place that would find the disk full fails before it
// touches the file; one that needs no more space goes through.
TEST_F(IniFileDataStorage, ChangesInPlaceOnAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string disk = path("disk");
  const std::string file = disk + "/store.ini";
  ASSERT_TRUE(fs::create_directory(disk));
  const std::string text = "[S]\nF=" + std::string(3000, 'v') + "\n";
  struct Case {
    const char* name;
    std::string value;  // written to S\F
    int result;
    std::string after;
  } cases[] = {
      {"growing", std::string(9000, 'w'), kFailed, text},
      {"shrinking", "v", kOk, "[S]\nF=v\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the change returned, or 100 when the file does not hold what it
    // should afterwards; 200 when the disk could not be set up.
    const int result = runAs(kRoot, [&] {
      if (!privateMounts() || ::mount("nivo_test", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        return 200;
      }
      std::ofstream(file) << text;
      // A second link keeps the change in place.
      if (::link(file.c_str(), (disk + "/link.ini").c_str()) != 0) return 201;
      std::ofstream filler(disk + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size()).flush()) {
      }
      const int changed = Storage(file).writeValue("S\\F", c.value);
      return bytesOf(file) == c.after ? changed : 100;
    });
    if (result == 200) GTEST_SKIP() << "cannot mount here";
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
