/*
 * Runs the process status file against real folders under /tmp, with the pid, environment, content
 * and log supplied by fixed or recording functions. The object is advanced by step(): until the
 * file has been written, a step sets up the pid's folder anew and writes the content; after that,
 * a step only renews the file's times. A failed attempt logs one line and leaves written() false,
 * so the next step tries again. The objects made within one test share its base folder, log and
 * build counter.
 */
#include "agent/process_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using agent::ProcessStatusFile;

constexpr int64_t kPid = 812;
constexpr const char* kContent = "language=cplusplus\nlayer=GENERAL\n";

// Gives an empty string for a missing file, which then fails the comparison with the expected
// content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat so that a link is reported as itself rather than as its target; the mask drops the
// file type and keeps the permission bits.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A fresh base folder per test, a log that keeps its lines, and a status file that uses both.
class ProcessStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, since mkdtemp writes the chosen name over the Xs. The umask is set afresh below
    // because it belongs to the whole process and one test leaves it at 0.
    char pattern[] = "/tmp/process-status-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    ::umask(022);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The callbacks hold this fixture's address to count builds and keep log lines, so the returned
  // object must not outlive the test. Variables other than TMPDIR read as empty.
  ProcessStatusFile makeFile(std::string tmpdir) {
    return ProcessStatusFile(
        [this] {
          ++built_;
          return std::string(kContent);
        },
        [tmpdir](const char* name) { return std::string(name) == "TMPDIR" ? tmpdir : ""; },
        [] { return kPid; }, [this](std::string_view line) { log_.emplace_back(line); });
  }

  std::string folder() const { return base_ + "/apache_skywalking/process/812"; }
  std::string file() const { return folder() + "/metadata.properties"; }

  std::string base_;
  std::vector<std::string> log_;
  int built_ = 0;
};

TEST(ProcessStatusPaths, FolderForBaseAndPid) {
  struct Case {
    std::string base;
    std::string want;
  };
  // An empty base falls back to /tmp. The base is cleaned on the way: in /var/./tmp/../run the
  // single dot goes and the two dots cancel tmp, leaving /var/run. Relative bases stay relative.
  const Case cases[] = {
      {"", "/tmp/apache_skywalking/process/812"},
      {"/tmp", "/tmp/apache_skywalking/process/812"},
      {"/tmp/", "/tmp/apache_skywalking/process/812"},
      {"//var//tmp///", "/var/tmp/apache_skywalking/process/812"},
      {"/var/./tmp/../run", "/var/run/apache_skywalking/process/812"},
      {"/", "/apache_skywalking/process/812"},
      {"/..", "/apache_skywalking/process/812"},
      {"relative/dir", "relative/dir/apache_skywalking/process/812"},
      {"../up", "../up/apache_skywalking/process/812"},
      {".", "apache_skywalking/process/812"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProcessStatusFile::folderFor(c.base, 812), c.want) << c.base;
}

TEST(ProcessStatusPaths, CleanPath) {
  // Two dots cancel the name before them. In a/b/../../.. the first two pairs cancel b and a, and
  // the third has nothing left to cancel, so it stays; at the root it is dropped instead. An empty
  // result becomes a single dot.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/..", "."},
      {"../../a", "../../a"},
      {"/../../a", "/a"},
      {"a/b/../../..", ".."},
      {"a/./b/./c/", "a/b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(agent::cleanPath(in), want) << in;
}

TEST_F(ProcessStatusTest, FirstStepWritesTheFileInAPrivateFolder) {
  ProcessStatusFile status = makeFile(base_ + "/");
  status.step();
  EXPECT_EQ(status.folder(), folder());
  EXPECT_EQ(status.file(), file());
  EXPECT_TRUE(status.written());
  EXPECT_EQ(readFile(file()), kContent);
  EXPECT_EQ(modeOf(folder()), 0700u);
  // The umask 022 from SetUp takes the write bits of group and others from 0666, which leaves
  // 0644.
  EXPECT_EQ(modeOf(file()), 0644u);
  EXPECT_EQ(modeOf(base_ + "/apache_skywalking"), 0700u);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ProcessStatusTest, ModesFollowTheUmask) {
  ::umask(077);
  ProcessStatusFile status = makeFile(base_);
  status.step();
  EXPECT_EQ(modeOf(file()), 0600u);
  ::umask(0);
  fs::remove_all(base_ + "/apache_skywalking");
  ProcessStatusFile again = makeFile(base_);
  again.step();
  // Still 0700 with nothing masked, so the mode comes from the creation itself and not from the
  // umask.
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0666u);
}

TEST_F(ProcessStatusTest, EarlierFolderOfTheSamePidIsRemovedWithItsContents) {
  fs::create_directories(folder() + "/deep/deeper");
  writeFile(folder() + "/stale.txt", "old");
  writeFile(folder() + "/deep/deeper/stale.txt", "old");
  writeFile(file(), "old content that is longer than the new one\n");
  // Without root's rights a folder of this mode can be neither listed nor emptied until its mode
  // changes.
  fs::permissions(folder() + "/deep", fs::perms::none);
  ProcessStatusFile status = makeFile(base_);
  status.step();
  // The message is evaluated only on failure, when the log has a first line to show.
  ASSERT_TRUE(log_.empty()) << log_[0];
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder()))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"metadata.properties"});
  EXPECT_EQ(readFile(file()), kContent);
}

TEST_F(ProcessStatusTest, LinksAreRemovedNotFollowed) {
  // Outside targets that must survive: one linked in place of the folder, one linked inside it,
  // and one linked in place of the file.
  const std::string outsideDir = base_ + "/outside";
  fs::create_directories(outsideDir + "/sub");
  writeFile(outsideDir + "/keep.txt", "keep");
  writeFile(outsideDir + "/sub/keep.txt", "keep");
  fs::create_directories(base_ + "/apache_skywalking/process");
  fs::create_directory_symlink(outsideDir, folder());

  ProcessStatusFile first = makeFile(base_);
  first.step();
  ASSERT_TRUE(log_.empty()) << log_[0];
  EXPECT_FALSE(fs::is_symlink(folder()));
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(readFile(outsideDir + "/keep.txt"), "keep");
  EXPECT_EQ(readFile(outsideDir + "/sub/keep.txt"), "keep");

  fs::create_directory_symlink(outsideDir + "/sub", folder() + "/link-to-dir");
  fs::remove(file());
  fs::create_symlink(outsideDir + "/keep.txt", file());
  // A new object, since the first has written its file and would only renew the times; the
  // clearing belongs to the steps before a successful write.
  ProcessStatusFile second = makeFile(base_);
  second.step();
  ASSERT_TRUE(log_.empty()) << log_[0];
  EXPECT_FALSE(fs::exists(folder() + "/link-to-dir"));
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(readFile(file()), kContent);
  EXPECT_EQ(readFile(outsideDir + "/keep.txt"), "keep");
  EXPECT_EQ(readFile(outsideDir + "/sub/keep.txt"), "keep");
}

TEST_F(ProcessStatusTest, UnwritableBaseLogsTheInitFailureEachStepUntilItClears) {
  // Tests run as root, so a regular file where a parent folder should be stands in for a folder
  // without write permission.
  writeFile(base_ + "/blocker", "x");
  const std::string tmpdir = base_ + "/blocker/sub";
  ProcessStatusFile status = makeFile(tmpdir);
  status.step();
  status.step();
  // mkdir is reported for the path where creation broke off, here the blocker, while the line
  // begins with the whole folder wanted.
  const std::string line = "process status file init failure: " + tmpdir +
                           "/apache_skywalking/process/812, mkdir " + base_ +
                           "/blocker: not a directory";
  EXPECT_EQ(log_, (std::vector<std::string>{line, line}));
  EXPECT_FALSE(status.written());
  EXPECT_EQ(built_, 0);

  fs::remove(base_ + "/blocker");
  // The same object recovers without being made again, and adds no log line.
  status.step();
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_TRUE(status.written());
  EXPECT_EQ(readFile(tmpdir + "/apache_skywalking/process/812/metadata.properties"), kContent);
}

// Sets a resource limit for the life of the object.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    // Only the soft limit is lowered: an unprivileged process can raise it back up to the hard
    // limit, but could not restore a lowered hard limit.
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(resource_, &lowered), 0);
  }
  ~ScopedLimit() { ::setrlimit(resource_, &saved_); }

 private:
  int resource_;
  rlimit saved_{};
};

TEST_F(ProcessStatusTest, OpenAndWriteFailuresNameTheFile) {
  {
    // No descriptor left for the file: the removal and the folders need none here.
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    ProcessStatusFile status = makeFile(base_);
    {
      // RLIMIT_NOFILE is one above the highest descriptor allowed. With 3 as the lowest free one,
      // a limit of 3 permits 0 to 2, so the next open fails. The inner block restores the limit
      // before the checks.
      ScopedLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowestFree));
      status.step();
    }
    EXPECT_EQ(log_, std::vector<std::string>{"process status file init failure: " + file() +
                                             ", open " + file() + ": too many open files"});
    EXPECT_FALSE(status.written());
    EXPECT_EQ(built_, 0);
  }
  log_.clear();
  {
    // A file size limit below the content: the write fails (SIGXFSZ ignored for it).
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ProcessStatusFile status = makeFile(base_);
    {
      // At 0 even the first byte is refused. The signal is ignored because its default action
      // would end the process before write could return its error.
      ScopedLimit limit(RLIMIT_FSIZE, 0);
      status.step();
    }
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(log_, std::vector<std::string>{"process status file init failure: " + file() +
                                             ", write " + file() + ": file too large"});
    EXPECT_FALSE(status.written());
    // With the limit gone, the same object starts over and succeeds.
    status.step();
    EXPECT_TRUE(status.written());
    EXPECT_EQ(readFile(file()), kContent);
  }
}

TEST_F(ProcessStatusTest, FileRemovedFromOutsideIsNotMadeAgain) {
  ProcessStatusFile status = makeFile(base_);
  status.step();
  ASSERT_TRUE(status.written());
  fs::remove(file());
  status.step();
  status.step();
  const std::string line = "keep the process metadata alive failure: utimensat " + file() +
                           ": no such file or directory";
  EXPECT_EQ(log_, (std::vector<std::string>{line, line}));
  EXPECT_FALSE(fs::exists(file()));
  // One successful write settles it: a missing file is logged on each later step, but the content
  // is not built again.
  EXPECT_EQ(built_, 1);
}

TEST_F(ProcessStatusTest, LaterStepsRenewTheTimesOnly) {
  ProcessStatusFile status = makeFile(base_);
  status.step();
  ASSERT_TRUE(status.written());
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old, 0), 0);
  // This file would vanish if a later step cleared the folder again.
  writeFile(folder() + "/other", "stays");

  status.step();
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  const time_t now = ::time(nullptr);
  EXPECT_GE(info.st_mtime, now - 60);
  EXPECT_GE(info.st_atime, now - 60);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(built_, 1);
  EXPECT_TRUE(fs::exists(folder() + "/other"));
}

}  // namespace

namespace {

TEST(ProcessStatusContent, MachineContentReadsThisProcess) {
  ProcessStatusFile::ContentBuilder build = ProcessStatusFile::machineContent(
      {"", "testservice", "abc@x", std::vector<std::string>{"a", "b"}});
  std::string content = build();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(content.rfind("language=cplusplus\nlayer=GENERAL\nservice_name=testservice\n", 0), 0u);
  EXPECT_NE(content.find("\"Process No.\":\"" + std::to_string(::getpid()) + "\""),
            std::string::npos);
  EXPECT_NE(content.find("\"processLabels\":\"a,b\""), std::string::npos);
  EXPECT_NE(content.find("\nlabels=a,b\n"), std::string::npos);
}

}  // namespace
