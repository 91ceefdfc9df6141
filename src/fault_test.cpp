// Faults through the real operating system, the program run as a child: a
// disk that fills, a directory it may not write, standard output that goes
// nowhere, and whatever already stands at the test file's place.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gen/mem.h"
#include "gtest/gtest.h"
#include "run.h"
#include "test_util.h"
#include "testdata.h"

namespace {

// The first kbytes * 1024 bytes of the test file for comp 10: the test
// buffer repeated.
std::string TestFileBytes(size_t size) {
  uint8_t* block = MakeTestData(10);
  std::string buffer(reinterpret_cast<char*>(block), TestBufferSize);
  MemFarFree(block);
  std::string bytes;
  while (bytes.size() < size) bytes += buffer;
  return bytes.substr(0, size);
}

std::string Report(const std::string& path) {
  return kBannerText + ("Test on file " + path + ", compression 10\n");
}

// The output of a write pass of kbytes that the disk stops: the header, then
// the message, and no seconds.
std::string DiskFullReport(int kbytes) {
  std::string number = std::to_string(kbytes);
  number.insert(0, number.size() < 5 ? 5 - number.size() : 0, ' ');  // "%5ld"
  return Report(TestFileName) + "\nWriting " + number + " kbytes   Disk full writing file " +
         TestFileName;
}

TEST(DiskFullTest, FileSizeLimitStopsTheWriteAnywhereInThePass) {
  // At a block's end the next write fails outright; inside one it is short.
  // The limit holds for the captured output too, which stays below 1000.
  for (long limit : {1000L, 32768L, 65536L, 70000L}) {
    SCOPED_TRACE(limit);
    ScopedTempDir dir;
    ProgramOptions options{dir.path()};
    options.file_size_limit = limit;
    ProgramRun run = RunProgram({"/L:100", "/N"}, options);
    EXPECT_EQ(run.status, 221);
    EXPECT_EQ(run.output, DiskFullReport(100));
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
    std::string kept = ReadFile(dir.Join(TestFileName));
    EXPECT_TRUE(kept == TestFileBytes(static_cast<size_t>(limit))) << kept.size() << " bytes";
  }
}

// A small file system of its own, mounted while it lives; root only.
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const char* options) {
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options) == 0;
    error_ = errno;
  }
  ~ScopedTmpfs() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const char* error() const { return std::strerror(error_); }
  const ScopedTempDir& dir() const { return dir_; }

 private:
  ScopedTempDir dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(DiskFullTest, FullFileSystemStopsTheWriteAndKeepsTheFile) {
  ScopedTmpfs tmpfs("size=64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  ProgramRun run = RunProgram({"/L:200"}, {tmpfs.dir().path()});
  EXPECT_EQ(run.status, 221);
  EXPECT_EQ(run.output, DiskFullReport(200));
  EXPECT_EQ(run.errors, "");
  std::string kept = ReadFile(tmpfs.dir().Join(TestFileName));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), 65536u);
  EXPECT_TRUE(kept == TestFileBytes(kept.size())) << "the kept bytes are not the test data";
}

TEST(DiskFullTest, ReadOnlyFileSystemCannotHoldTheFile) {
  ScopedTmpfs tmpfs("size=64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  ASSERT_EQ(mount(nullptr, tmpfs.dir().path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  ProgramRun run = RunProgram({"/L:1"}, {tmpfs.dir().path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, Report(TestFileName) + "Can't create file " + TestFileName);
  EXPECT_TRUE(tmpfs.dir().Names().empty());
}

// Options that run the program without the right to override permissions:
// as nobody when the tests run as root, else as the tests' own user. False
// when no such user can be had.
bool Unprivileged(ProgramOptions* options) {
  if (geteuid() != 0) return true;
  passwd entry;
  passwd* nobody = nullptr;
  char strings[1024];
  if (getpwnam_r("nobody", &entry, strings, sizeof strings, &nobody) != 0 || nobody == nullptr) {
    return false;
  }
  options->user_id = static_cast<int>(nobody->pw_uid);
  options->group_id = static_cast<int>(nobody->pw_gid);
  return true;
}

TEST(PermissionTest, DirectoryWithoutWritePermission) {
  ScopedTempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  ProgramOptions options{dir.path()};
  if (!Unprivileged(&options)) GTEST_SKIP() << "no user without the right to write everywhere";
  ProgramRun run = RunProgram({"/L:1"}, options);
  chmod(dir.path().c_str(), 0700);
  if (run.status >= 251) GTEST_SKIP() << "cannot run the program as another user here";
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, Report(TestFileName) + "Can't create file " + TestFileName);
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(dir.Names().empty());
}

TEST(PermissionTest, TestFileThatMayNotBeWrittenIsLeftAlone) {
  ScopedTempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  WriteFile(dir.Join(TestFileName), "someone else's");
  ASSERT_EQ(chmod(dir.Join(TestFileName).c_str(), 0444), 0);
  ProgramOptions options{dir.path()};
  if (!Unprivileged(&options)) GTEST_SKIP() << "no user without the right to write everywhere";
  ProgramRun run = RunProgram({"/L:1"}, options);
  chmod(dir.path().c_str(), 0700);
  if (run.status >= 251) GTEST_SKIP() << "cannot run the program as another user here";
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, Report(TestFileName) + "Can't create file " + TestFileName);
  EXPECT_EQ(ReadFile(dir.Join(TestFileName)), "someone else's");
}

struct StdoutCase {
  const char* name;
  bool broken;       // a pipe nobody reads
  bool closed;       // not open at all
  const char* path;  // a file that refuses every write
};

TEST(StdoutTest, LostOutputChangesNeitherTheFileNorTheStatus) {
  const StdoutCase cases[] = {
      {"broken pipe", true, false, ""},
      {"closed", false, true, ""},
      {"full device", false, false, "/dev/full"},
  };
  for (const StdoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool keep : {true, false}) {
      ScopedTempDir dir;
      ProgramOptions options{dir.path()};
      options.broken_stdout = c.broken;
      options.closed_stdout = c.closed;
      options.stdout_path = c.path;
      std::vector<std::string> arguments = {"/L:40"};
      if (keep) arguments.push_back("/N");
      ProgramRun run = RunProgram(arguments, options);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
      if (keep) {
        EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
        EXPECT_TRUE(ReadFile(dir.Join(TestFileName)) == TestFileBytes(size_t{40} * 1024))
            << "the kept file is not the test data alone";
      } else {
        EXPECT_TRUE(dir.Names().empty());
      }
    }
  }
}

TEST(ExistingFileTest, IsEmptiedAndRewrittenInPlace) {
  for (size_t old_size : {size_t{0}, size_t{5}, size_t{300000}}) {
    SCOPED_TRACE(old_size);
    ScopedTempDir dir;
    std::string path = dir.Join(TestFileName);
    WriteFile(path, std::string(old_size, 'z'));
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ProgramRun run = RunProgram({"/L:2", "/N"}, {dir.path()});
    EXPECT_EQ(run.status, 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not emptied";
    EXPECT_TRUE(ReadFile(path) == TestFileBytes(2048)) << ReadFile(path).size() << " bytes";
    run = RunProgram({"/L:2"}, {dir.path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(dir.Names().empty());
  }
}

struct PlantedCase {
  const char* name;
  const char* target;  // what the link names, inside the directory
  bool make_file;      // the target is a file with contents
};

TEST(PlantedLinkTest, LinkAtTheTestFilesPlaceIsNeitherFollowedNorRemoved) {
  const PlantedCase cases[] = {
      {"to a file", "precious", true},
      {"dangling", "nowhere", false},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string target = dir.Join(c.target);
    if (c.make_file) WriteFile(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), dir.Join(TestFileName).c_str()), 0);
    ProgramRun run = RunProgram({"/L:1"}, {dir.path()});
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.output, Report(TestFileName) + "Can't create file " + TestFileName);
    struct stat link;
    ASSERT_EQ(lstat(dir.Join(TestFileName).c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    if (c.make_file) {
      EXPECT_EQ(ReadFile(target), "keep me");
    } else {
      EXPECT_FALSE(FileExists(target));
    }
  }
}

TEST(PlantedLinkTest, PipeAtTheTestFilesPlaceIsNoFileToTest) {
  ScopedTempDir dir;
  std::string fifo = dir.Join(TestFileName);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open so that no open of the pipe can wait for a partner.
  int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ProgramRun run = RunProgram({"/L:1"}, {dir.path()});
  if (held >= 0) close(held);
  ASSERT_GE(held, 0);
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, Report(TestFileName) + "Can't create file " + TestFileName);
  struct stat info;
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
