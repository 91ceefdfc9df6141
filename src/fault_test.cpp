// Faults through the real operating system, the program run as a child or
// the run held at one of its transfers: a disk that fills, now or when the
// written data goes back to it, a directory it may not write, standard output
// that goes nowhere, whatever stands at the test file's place or is put there
// during a pass, a second run, the interrupts that end a run, and what a
// pseudo-terminal receives: the last line's end, the system's reason and a
// pass's progress.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gen/clock.h"
#include "gen/con.h"
#include "gen/err.h"
#include "gen/lowlevel.h"
#include "gen/mem.h"
#include "gen/platform.h"
#include "gen/test_helper.h"
#include "gtest/gtest.h"
#include "options.h"
#include "run.h"
#include "test_util.h"
#include "testdata.h"

// LeakSanitizer's check at the end of a process reads /proc, which a child
// whose root is a directory of the test's own (RunInRoot) has not got: such a
// child turns the check off. The sanitizer runtime asks this hook.
namespace {
bool without_proc = false;
}  // namespace
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __lsan_is_turned_off() { return without_proc ? 1 : 0; }

namespace {

// The output of a write pass of kbytes that the disk stops: the header, then
// the message, and no seconds.
std::string DiskFullReport(int kbytes) {
  return ReportHead(TestFileName) + PassHeader("Writing", kbytes) + "Disk full writing file " +
         TestFileName;
}

// The line on standard error that gives the system's reason for a failure
// at the test file path, by default the one in the run's own directory.
std::string Reason(const char* reason, const std::string& path = TestFileName) {
  return "torvik: " + path + ": " + reason + "\n";
}

// The line on standard error after a failure that leaves the test file at
// path: the file, and the shell's command that removes it, the name in
// single quotes with each single quote of it as '\''.
std::string FileLeft(const std::string& path = TestFileName) {
  std::string quoted;
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "torvik: the test file " + path + " is left behind; to remove it: rm '" + quoted + "'\n";
}

TEST(DiskFullTest, FileSizeLimitStopsTheWriteAnywhereInThePass) {
  // At a block's end the next write fails outright, with the system's
  // reason; inside one it is short, and the system gives none. The limit
  // holds for the captured output too, which stays below 1000.
  const struct {
    long limit;
    std::string errors;
  } cases[] = {{1000L, FileLeft()},
               {32768L, Reason("File too large") + FileLeft()},
               {65536L, Reason("File too large") + FileLeft()},
               {70000L, FileLeft()}};
  for (const auto& c : cases) {
    long limit = c.limit;
    SCOPED_TRACE(limit);
    ScopedTempDir dir;
    ChildSetup setup{dir.path()};
    setup.file_size_limit = limit;
    ProgramRun run = RunProgram({"/L:100", "/N"}, setup);
    EXPECT_EQ(run.status, 221);
    EXPECT_EQ(run.output, DiskFullReport(100));
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
    std::string kept = ReadFile(dir.Join(TestFileName));
    EXPECT_TRUE(kept == TestFileBytes(static_cast<size_t>(limit))) << kept.size() << " bytes";
  }
}

// The line that names the file left gives a command that a shell runs as it
// stands: in the run's own directory it removes that file and nothing else,
// also in a directory whose name holds quotes, blanks and what a shell
// would expand.
TEST(FileLeftTest, CommandGivenRemovesTheFileLeftInAShell) {
  for (const std::string directory : {"", "it's $HOME `x` \\ dir"}) {
    SCOPED_TRACE(directory);
    ScopedTempDir dir;
    std::vector<std::string> arguments = {"/L:100"};
    std::string path = TestFileName;
    if (!directory.empty()) {
      ASSERT_TRUE(MakeDirectory(dir.Join(directory)));
      arguments.insert(arguments.begin(), directory);
      path = directory + "/" + TestFileName;
    }
    ChildSetup setup{dir.path()};
    setup.file_size_limit = 32768;
    ProgramRun run = RunProgram(arguments, setup);
    EXPECT_EQ(run.status, 221);
    EXPECT_EQ(run.output,
              ReportHead(path) + PassHeader("Writing", 100) + "Disk full writing file " + path);
    ASSERT_EQ(run.errors, Reason("File too large", path) + FileLeft(path));
    ASSERT_TRUE(FileExists(dir.Join(path)));
    const std::string kTo = "to remove it: ";
    std::string command = run.errors.substr(run.errors.find(kTo) + kTo.size());
    command.pop_back();  // the line end
    TerminalSetup in_directory;
    in_directory.directory = dir.path();
    TerminalRun shell = RunOnTerminal({"/bin/sh", "-c", command}, in_directory);
    EXPECT_EQ(shell.run.status, 0) << command << "\n" << shell.terminal;
    EXPECT_FALSE(FileExists(dir.Join(path))) << command;
    EXPECT_EQ(dir.Names(),
              directory.empty() ? std::vector<std::string>{} : std::vector<std::string>{directory});
  }
}

// On a terminal the line that names the file left shows a name's control
// characters escaped, as the reason line before it does.
TEST(FileLeftTest, OnATerminalTheLineShowsTheNameEscaped) {
  ScopedTempDir dir;
  const std::string directory = "t\x1b]2;PWNED\a";
  const std::string shown = "t\\033]2;PWNED\\007";
  ASSERT_TRUE(MakeDirectory(dir.Join(directory)));
  TerminalSetup setup;
  setup.output = false;
  setup.errors = true;
  setup.directory = dir.path();
  TerminalRun run = RunOnTerminal(
      {"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh", TORVIK_PROGRAM, directory, "/L:100"},
      setup);
  EXPECT_EQ(run.run.status, 221);
  const std::string path = shown + "/" + TestFileName;
  EXPECT_EQ(run.terminal, Reason("File too large", path) + FileLeft(path));
  EXPECT_TRUE(FileExists(dir.Join(directory + "/" + TestFileName)));
}

// Why a test of mounts, loop devices or namespaces cannot run: as a plain
// user because it needs root, else for the reason given.
std::string UnlessRoot(const char* reason) {
  return geteuid() != 0 ? "needs root (mounts, loop devices)" : reason;
}

// A small file system of its own, mounted while it lives: a tmpfs, or
// another kind without a device as type says; root only.
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const char* options, const char* type = "tmpfs") {
    mounted_ = mount(type, dir_.path().c_str(), type, 0, options) == 0;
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
  if (!tmpfs.mounted())
    GTEST_SKIP() << UnlessRoot("cannot mount a tmpfs here") << ": " << tmpfs.error();
  ProgramRun run = RunProgram({"/L:200"}, {tmpfs.dir().path()});
  EXPECT_EQ(run.status, 221);
  EXPECT_EQ(run.output, DiskFullReport(200));
  EXPECT_EQ(run.errors, Reason("No space left on device") + FileLeft());
  std::string kept = ReadFile(tmpfs.dir().Join(TestFileName));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), 65536u);
  EXPECT_TRUE(kept == TestFileBytes(kept.size())) << "the kept bytes are not the test data";
}

TEST(DiskFullTest, ReadOnlyFileSystemCannotHoldTheFile) {
  ScopedTmpfs tmpfs("size=64k");
  if (!tmpfs.mounted())
    GTEST_SKIP() << UnlessRoot("cannot mount a tmpfs here") << ": " << tmpfs.error();
  ASSERT_EQ(mount(nullptr, tmpfs.dir().path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  ProgramRun run = RunProgram({"/L:1"}, {tmpfs.dir().path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, ReportHead(TestFileName) + "Can't create file " + TestFileName);
  EXPECT_EQ(run.errors, Reason("Read-only file system"));
  EXPECT_TRUE(tmpfs.dir().Names().empty());
}

// /F is refused on a file system held in memory, which no drive is under,
// after the test line and before anything is made there, for the current
// directory and for one named on the command line.
TEST(WholeDriveTest, FileSystemHeldInMemoryIsRefusedBeforeAnythingIsMade) {
  for (const char* type : {"tmpfs", "ramfs"}) {
    SCOPED_TRACE(type);
    ScopedTmpfs memory("", type);
    if (!memory.mounted())
      GTEST_SKIP() << UnlessRoot("cannot mount it here") << ": " << memory.error();
    const std::string dir = memory.dir().path();
    const struct {
      std::vector<std::string> arguments;
      std::string shown;
      std::string path;
    } cases[] = {{{"/F"}, ".", TestFileName},
                 {{dir + "/", "/f", "/N"}, dir + "/", dir + "/" + TestFileName}};
    for (const auto& c : cases) {
      ProgramRun run = RunProgram(c.arguments, {dir});
      EXPECT_EQ(run.status, 61);
      EXPECT_EQ(run.output, std::string(kBannerText) + "Test on file " + c.path +
                                ", compression 10, cache bypassed, unique blocks, whole drive\n" +
                                "Can't fill " + c.shown + ": its file system is held in memory");
      EXPECT_EQ(run.errors, "");
      EXPECT_TRUE(memory.dir().Names().empty());
    }
  }
}

// Options that run the program without the right to override permissions:
// as nobody when the tests run as root, else as the tests' own user. False
// when no such user can be had.
bool Unprivileged(ChildSetup* setup) {
  if (geteuid() != 0) return true;
  passwd entry;
  passwd* nobody = nullptr;
  char strings[1024];
  if (getpwnam_r("nobody", &entry, strings, sizeof strings, &nobody) != 0 || nobody == nullptr) {
    return false;
  }
  setup->user_id = static_cast<int>(nobody->pw_uid);
  setup->group_id = static_cast<int>(nobody->pw_gid);
  return true;
}

struct PermissionCase {
  const char* name;
  mode_t directory_mode;
  const char* old_file;  // a test file there already, read-only; null for none
};

// Without the right to override permissions the run cannot make its file,
// and whatever stands in the directory stays as it was.
TEST(PermissionTest, RunWithoutTheRightToWriteTouchesNothing) {
  const PermissionCase cases[] = {
      {"a directory without write permission", 0555, nullptr},
      {"a test file that may not be written", 0777, "someone else's"},
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    if (c.old_file != nullptr) {
      WriteFile(dir.Join(TestFileName), c.old_file);
      ASSERT_EQ(chmod(dir.Join(TestFileName).c_str(), 0444), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), c.directory_mode), 0);
    ChildSetup setup{dir.path()};
    if (!Unprivileged(&setup)) GTEST_SKIP() << "no user without the right to write everywhere";
    ProgramRun run = RunProgram({"/L:1"}, setup);
    chmod(dir.path().c_str(), 0700);
    if (run.status >= 251) GTEST_SKIP() << "cannot run the program as another user here";
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.output, ReportHead(TestFileName) + "Can't create file " + TestFileName);
    EXPECT_EQ(run.errors, Reason("Permission denied"));
    if (c.old_file != nullptr) {
      EXPECT_EQ(ReadFile(dir.Join(TestFileName)), c.old_file);
    } else {
      EXPECT_TRUE(dir.Names().empty());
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

// A directory at the test file's place: the report ends with the message
// alone, and standard error has one line with the file's name and the
// system's reason.
TEST(ReasonTest, DirectoryAtTheTestFilesPlaceSaysTheSystemsReason) {
  ScopedTempDir dir;
  ASSERT_TRUE(MakeDirectory(dir.Join(TestFileName)));
  ProgramRun run = RunProgram({"/L:1"}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, ReportHead(TestFileName) + "Can't create file " + TestFileName);
  EXPECT_EQ(run.errors, Reason("Is a directory"));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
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
    EXPECT_EQ(run.output, ReportHead(TestFileName) + "Can't create file " + TestFileName);
    EXPECT_EQ(run.errors, Reason("Too many levels of symbolic links"));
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
  EXPECT_EQ(run.output, ReportHead(TestFileName) + "Can't create file " + TestFileName);
  EXPECT_EQ(run.errors, "");  // the program's own refusal: the system gave no reason
  struct stat info;
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A hard link at the test file's place makes someone else's file the test
// file's namesake: emptying it would empty theirs.
TEST(HardLinkTest, FileWithASecondNameIsLeftAlone) {
  ScopedTempDir dir;
  std::string other = dir.Join("other");
  WriteFile(other, "someone else's");
  ASSERT_EQ(link(other.c_str(), dir.Join(TestFileName).c_str()), 0);
  ProgramRun run = RunProgram({"/L:1"}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, ReportHead(TestFileName) + "Can't create file " + TestFileName);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(ReadFile(other), "someone else's");
  struct stat info;
  ASSERT_EQ(stat(other.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 2u);
}

// The run held at one of its transfers: the action runs once, in the
// process that runs RunTest, just before the first system transfer of the
// given direction. The clock stands still, so that both passes report "Too
// short file" and the output is known to the byte.
std::function<void()> held_action;
int held_direction;

void RunHeldAction(int16_t /*handle*/, uint16_t /*count*/, int direction) {
  if (!held_action || direction != held_direction) return;
  std::function<void()> action = std::move(held_action);
  held_action = nullptr;
  action();
}

bool StillClock(uint32_t* ticks) {
  *ticks = 1000;
  return true;
}

void HoldRunAt(int direction, std::function<void()> action) {
  held_direction = direction;
  held_action = std::move(action);
  RawSetProbe(RunHeldAction);
  ClockSetTickSource(StillClock);
}

void LetRunGo() {
  held_action = nullptr;
  RawSetProbe(nullptr);
  ClockSetTickSource(nullptr);
}

// What a pass of kbytes prints on the standing clock.
std::string StillPass(const char* label, int kbytes) {
  return PassHeader(label, kbytes) +
         std::string(
             "  0.00 seconds\n"
             "Too short file - cannot compute exact operation time\n"
             "Try to increase file length by specifing greater /L:length\n");
}

// What is put at the test file's place while a pass runs, the file itself
// moved away first: a named pipe, a link to another file or to a device, a
// second name of another file, or nothing.
enum class Planted { kPipe, kLinkToOther, kLinkToDevice, kSecondNameOfOther, kNothing };

struct SwapCase {
  const char* name;
  Planted planted;
  int direction;  // swapped at the first transfer of this pass
};

// Moves the test file to "moved" and plants what c says in its place.
void SwapTestFile(const ScopedTempDir& dir, Planted planted) {
  std::string path = dir.Join(TestFileName);
  if (rename(path.c_str(), dir.Join("moved").c_str()) != 0) std::abort();
  int made = 0;
  switch (planted) {
    case Planted::kPipe:
      made = mkfifo(path.c_str(), 0600);
      break;
    case Planted::kLinkToOther:
      made = symlink(dir.Join("other").c_str(), path.c_str());
      break;
    case Planted::kLinkToDevice:
      made = symlink("/dev/zero", path.c_str());
      break;
    case Planted::kSecondNameOfOther:
      made = link(dir.Join("other").c_str(), path.c_str());
      break;
    case Planted::kNothing:
      break;
  }
  if (made != 0) std::abort();
}

// The planted thing is still there, and the other file is as it was.
void ExpectPlantedIntact(const ScopedTempDir& dir, Planted planted) {
  struct stat info;
  bool there = lstat(dir.Join(TestFileName).c_str(), &info) == 0;
  switch (planted) {
    case Planted::kPipe:
      EXPECT_TRUE(there && S_ISFIFO(info.st_mode));
      break;
    case Planted::kLinkToOther:
    case Planted::kLinkToDevice:
      EXPECT_TRUE(there && S_ISLNK(info.st_mode));
      break;
    case Planted::kSecondNameOfOther:
      EXPECT_TRUE(there && S_ISREG(info.st_mode) && info.st_nlink == 2);
      break;
    case Planted::kNothing:
      EXPECT_FALSE(there);
      break;
  }
  EXPECT_EQ(ReadFile(dir.Join("other")), "someone else's");
}

// Swapped during the write pass, the name leads the read pass's open to
// something else, which it refuses at once; swapped once the read pass has
// its file open, the pass reads that file to the end, and the delete then
// leaves the name alone.
TEST(SwappedFileTest, OnlyTheFileTheWritePassMadeIsReadAndDeleted) {
  const SwapCase cases[] = {
      {"a named pipe", Planted::kPipe, kRawWrite},
      {"a link to another file", Planted::kLinkToOther, kRawWrite},
      {"a link to a device", Planted::kLinkToDevice, kRawWrite},
      {"a second name of another file", Planted::kSecondNameOfOther, kRawWrite},
      {"a link to another file", Planted::kLinkToOther, kRawRead},
      {"a second name of another file", Planted::kSecondNameOfOther, kRawRead},
      {"nothing", Planted::kNothing, kRawRead},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.direction == kRawWrite ? "during the write pass" : "during the read pass");
    ScopedTempDir dir;
    WriteFile(dir.Join("other"), "someone else's");
    std::string path = dir.Join(TestFileName);
    std::string written = TestLine(path) + StillPass("Writing", 64);
    auto run = [&] {
      HoldRunAt(c.direction, [&] { SwapTestFile(dir, c.planted); });
      RunTest({dir.path().c_str(), 10, 64, 0});
    };
    if (c.direction == kRawWrite) {
      std::string refused = written;
      refused += "File " + path + " not found";
      ExpectExit(
          [&] {
            alarm(30);  // an open that waits for a pipe's writer ends here
            run();
          },
          47, refused);
    } else {
      std::string output = CapturedOutput(run);
      LetRunGo();
      EXPECT_EQ(output, written + StillPass("Reading", 64) + "\n");
      EXPECT_EQ(MemAreasInUse(), 0);
    }
    ExpectPlantedIntact(dir, c.planted);
    EXPECT_TRUE(ReadFile(dir.Join("moved")) == TestFileBytes(size_t{64} * 1024))
        << "the written file did not keep its data";
  }
}

TEST(SecondRunTest, RunsInOneDirectoryExcludeEachOther) {
  for (int direction : {kRawWrite, kRawRead}) {
    SCOPED_TRACE(direction == kRawWrite ? "during the write pass" : "during the read pass");
    ScopedTempDir dir;
    std::string path = dir.Join(TestFileName);
    ProgramRun second;
    std::string before;
    std::string after;
    HoldRunAt(direction, [&] {
      before = ReadFile(path);
      second = RunProgram({"/L:1"}, {dir.path()});
      after = ReadFile(path);
    });
    std::string output = CapturedOutput([&] { RunTest({dir.path().c_str(), 10, 64, 1}); });
    LetRunGo();
    EXPECT_EQ(second.status, 9);
    EXPECT_EQ(second.output, ReportHead(TestFileName) + "Can't create file " + TestFileName);
    EXPECT_TRUE(after == before) << "the second run changed the first one's file";
    EXPECT_EQ(output, TestLine(path) + StillPass("Writing", 64) + StillPass("Reading", 64) + "\n");
    EXPECT_TRUE(ReadFile(path) == TestFileBytes(size_t{64} * 1024)) << "the kept file is not whole";
    // Once the first run is over, the file is free for the next.
    ProgramRun next = RunProgram({"/L:1"}, {dir.path()});
    EXPECT_EQ(next.status, 0);
    EXPECT_TRUE(dir.Names().empty());
  }
}

// An external command, its standard output and error read back; statuses 251
// and 252 when it could not be started. prepare runs in the child before the
// exec, as StartChild says.
ProgramRun RunCommand(const std::vector<std::string>& command,
                      const std::function<int()>& prepare = nullptr) {
  ChildCapture capture;
  int out = open(capture.OutputPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  int err = open(capture.ErrorsPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  return capture.Collect(WaitForChild(StartChild(command, out, err, prepare)));
}

// An ext2 file system (or another kind, mounted with data) on a loop device
// whose image lives on a tmpfs of its own: the file system believes in room
// that the device behind it may not have. With a small tmpfs the image cannot grow into its last
// blocks; with shrink_to the image is cut short after the mount, so that the device ends before the
// file system does. Writes still succeed into memory; it is the later write-back that fails, with
// no space or an I/O error. Root only.
class ScopedThinDisk {
 public:
  ScopedThinDisk(const char* tmpfs_size, const char* block_size, off_t shrink_to,
                 const char* type = "ext2", const char* data = nullptr)
      : backing_(tmpfs_size) {
    if (!backing_.mounted()) return;
    std::string image = backing_.dir().Join("disk.img");
    int fd = open(image.c_str(), O_CREAT | O_WRONLY, 0600);
    bool sized = fd >= 0 && ftruncate(fd, off_t{32} << 20) == 0;
    if (fd >= 0) close(fd);
    if (!sized) return;
    ProgramRun attach = RunCommand({"losetup", "--find", "--show", image});
    if (attach.status != 0) return;
    device_ = attach.output.substr(0, attach.output.find('\n'));
    std::string mkfs = std::string("mkfs.") + type;
    // btrfs takes no block size, and one this small keeps data and metadata
    // together.
    std::vector<std::string> make = {mkfs, "-q", "-F", "-b", block_size, device_};
    if (std::strcmp(type, "btrfs") == 0) make = {mkfs, "-q", "-f", "--mixed", device_};
    if (RunCommand(make).status != 0) return;
    if (mount(device_.c_str(), mounted_.path().c_str(), type, 0, data) != 0) return;
    ready_ = shrink_to <= 0 || Shrink(shrink_to);
  }
  ~ScopedThinDisk() {
    if (ready_ || !device_.empty()) umount2(mounted_.path().c_str(), MNT_DETACH);
    if (!device_.empty()) RunCommand({"losetup", "--detach", device_});
  }
  ScopedThinDisk(const ScopedThinDisk&) = delete;
  ScopedThinDisk& operator=(const ScopedThinDisk&) = delete;

  bool ready() const { return ready_; }
  const ScopedTempDir& dir() const { return mounted_; }
  const std::string& device() const { return device_; }

  // Cuts the image short at size bytes and tells the device: what lies
  // beyond fails with an I/O error from then on.
  bool Shrink(off_t size) const {
    return truncate(backing_.dir().Join("disk.img").c_str(), size) == 0 &&
           RunCommand({"losetup", "--set-capacity", device_}).status == 0;
  }

 private:
  ScopedTmpfs backing_;
  ScopedTempDir mounted_;
  std::string device_;
  bool ready_ = false;
};

struct FlushCase {
  const char* name;
  const char* tmpfs_size;
  const char* block_size;
  off_t shrink_to;
  int kbytes;
  int status;
  std::string message;
};

const FlushCase kFlushCases[] = {
    {"a full thin device", "size=4m", "1024", 0, 8192, 221,
     std::string("Disk full writing file ") + TestFileName},
    {"an I/O error", "size=40m", "4096", off_t{8} << 20, 16384, 102, std::strerror(EIO)},
};

TEST(FlushTest, WriteBackThatFailsIsNoSuccess) {
  for (const FlushCase& c : kFlushCases) {
    SCOPED_TRACE(c.name);
    ScopedThinDisk disk(c.tmpfs_size, c.block_size, c.shrink_to);
    if (!disk.ready()) GTEST_SKIP() << UnlessRoot("no loop device, mkfs.ext2 or mount here");
    ProgramRun run = RunProgram({"/L:" + std::to_string(c.kbytes)}, {disk.dir().path()});
    EXPECT_EQ(run.status, c.status);
    // The write pass reports its seconds and its rate whole: the flush comes
    // after the second clock reading. Then the close raises.
    std::string report = ReportHead(TestFileName) + PassHeader("Writing", c.kbytes);
    EXPECT_EQ(run.output.rfind(report, 0), 0u) << run.output;
    size_t seconds = run.output.find(" seconds\n", report.size());
    EXPECT_NE(seconds, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Reading"), std::string::npos) << run.output;
    std::string tail = "\n" + c.message;
    EXPECT_EQ(run.output.substr(run.output.size() - std::min(tail.size(), run.output.size())), tail)
        << run.output;
    EXPECT_TRUE(FileExists(disk.dir().Join(TestFileName)));
  }
}

// The banner and the test line of a run that times the drive.
std::string DriveReportHead() {
  return kBannerText + std::string("Test on file ") + TestFileName +
         ", compression 10, cache bypassed\n";
}

// With /D the flush lies inside the write pass: its failure comes right
// after the header, before any seconds.
TEST(FlushTest, DriveRunRaisesTheFailedWriteBackInsideThePass) {
  for (const FlushCase& c : kFlushCases) {
    SCOPED_TRACE(c.name);
    ScopedThinDisk disk(c.tmpfs_size, c.block_size, c.shrink_to);
    if (!disk.ready()) GTEST_SKIP() << UnlessRoot("no loop device, mkfs.ext2 or mount here");
    ProgramRun run = RunProgram({"/D", "/L:" + std::to_string(c.kbytes)}, {disk.dir().path()});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, DriveReportHead() + PassHeader("Writing", c.kbytes) + c.message);
    EXPECT_TRUE(FileExists(disk.dir().Join(TestFileName)));
  }
}

// A tmpfs has no drive behind it: every page of the file stays in memory
// whatever the system is asked, and the report says so. The status stays 0.
TEST(DriveRunTest, OnATmpfsTheWholeFileIsReportedAsCached) {
  ScopedTmpfs tmpfs("size=1m");
  if (!tmpfs.mounted())
    GTEST_SKIP() << UnlessRoot("cannot mount a tmpfs here") << ": " << tmpfs.error();
  ProgramRun run = RunProgram({"/L:200", "/D"}, {tmpfs.dir().path()});
  EXPECT_EQ(run.status, 0);
  std::string head = DriveReportHead() + PassHeader("Writing", 200);
  EXPECT_EQ(run.output.rfind(head, 0), 0u) << run.output;
  // The note follows the read pass's rate, or its two lines of "Too short
  // file", and nothing comes between it and the end of the run.
  const std::string note = "Cache not bypassed for 200 of 200 kbytes\n\ncomplete";
  size_t at = run.output.find(note);
  ASSERT_NE(at, std::string::npos) << run.output;
  EXPECT_EQ(at + note.size(), run.output.size()) << run.output;
  std::string before = run.output.substr(0, at);
  EXPECT_TRUE(EndsWith(before, " kbytes per second\n") || EndsWith(before, "greater /L:length\n"))
      << run.output;
  EXPECT_NE(before.find(PassHeader("Reading", 200)), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Cache not bypassed"), at) << "a second note";
  EXPECT_EQ(run.output.find("Drive moved"), std::string::npos) << "no drive below a tmpfs";
  EXPECT_TRUE(tmpfs.dir().Names().empty());
}

// The kbytes of each "Drive moved" line of output, in order.
std::vector<long> DriveMoved(const std::string& output) {
  std::vector<long> moved;
  const std::string line = "\nDrive moved ";
  for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
    moved.push_back(std::strtol(output.c_str() + at + line.size(), nullptr, 10));
  }
  return moved;
}

struct MovedCase {
  const char* name;
  const char* type;
  const char* data;  // mount options
  std::vector<std::string> options;
  double write_low, write_high;  // what the drive wrote, in the file's kbytes
  double read_low, read_high;
};

// What the drive under the file moved, through the real system: on ext4
// right on a loop device, and on btrfs, whose files have a device number of
// their own, through the mount's source. The bands are loose, for the file
// system's own writes; compressed by btrfs, the test buffer repeated comes
// to far less than the file, unique blocks to about all of it.
TEST(DriveRunTest, OnADriveTheLinesSayWhatTheDriveMoved) {
  const int kKbytes = 8192;
  const MovedCase cases[] = {
      {"ext4", "ext4", nullptr, {"/D"}, 0.95, 1.5, 0.95, 1.2},
      {"ext4, unique blocks", "ext4", nullptr, {"/D", "/U"}, 0.95, 1.5, 0.95, 1.2},
      {"btrfs with zstd, unique blocks",
       "btrfs",
       "compress=zstd:1",
       {"/D", "/U"},
       0.95,
       1.5,
       0.95,
       1.2},
      {"btrfs with zstd", "btrfs", "compress=zstd:1", {"/D"}, 0.0, 0.5, 0.0, 0.5},
  };
  std::string skipped;
  for (const MovedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedThinDisk disk("size=40m", "4096", 0, c.type, c.data);
    if (!disk.ready()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name +
                 ": no loop device, mkfs or mount here";
      continue;
    }
    std::vector<std::string> arguments = c.options;
    arguments.push_back("/L:" + std::to_string(kKbytes));
    ProgramRun run = RunProgram(arguments, {disk.dir().path()});
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<long> moved = DriveMoved(run.output);
    ASSERT_EQ(moved.size(), 2u) << run.output;
    EXPECT_GE(moved[0], c.write_low * kKbytes) << run.output;
    EXPECT_LE(moved[0], c.write_high * kKbytes) << run.output;
    EXPECT_GE(moved[1], c.read_low * kKbytes) << run.output;
    EXPECT_LE(moved[1], c.read_high * kKbytes) << run.output;
    // Each line follows its pass's lines: the write pass's rate, and the
    // read pass's, after which nothing but the end of the run comes.
    EXPECT_NE(run.output.find(" kbytes per second\nDrive moved "), std::string::npos);
    EXPECT_TRUE(EndsWith(run.output, " kbytes\n\ncomplete")) << run.output;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A file system on a block device, here ext2 on a loop device: once the
// file is on the drive and out of the cache, nothing of it is left in memory
// and no note is printed. The kept file holds the test data.
TEST(DriveRunTest, OnADriveNothingOfTheFileStaysInMemory) {
  ScopedThinDisk disk("size=40m", "4096", 0);
  if (!disk.ready()) GTEST_SKIP() << UnlessRoot("no loop device, mkfs.ext2 or mount here");
  ProgramRun run = RunProgram({"/D", "/L:2000", "/N"}, {disk.dir().path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind(DriveReportHead(), 0), 0u) << run.output;
  EXPECT_NE(run.output.find(PassHeader("Reading", 2000)), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Cache not bypassed"), std::string::npos) << run.output;
  EXPECT_TRUE(EndsWith(run.output, "\ncomplete")) << run.output;
  EXPECT_TRUE(ReadFile(disk.dir().Join(TestFileName)) == TestFileBytes(size_t{2000} * 1024))
      << "the kept file is not the test data";
}

// What a script of the drive's cases begins with, run by sh in a mount
// namespace of its own (unshare -m, private), whose mounts end with it: a
// tmpfs at $T for the images, "loop NAME MEGABYTES" to attach a loop device
// to a new image and set $NAME to it, and at the end every mount under $T
// taken off and every device it attached detached; $run, empty at first,
// is the command that the program runs under. Where a step cannot be made
// it exits with status 77 and the reason.
const char kDriveScriptHead[] = R"sh(set -u
run=
fail() { echo "$1" >&2; exit 77; }
T=$(mktemp -d) || fail "no temporary directory"
mount -t tmpfs -o size=600m tmpfs "$T" || fail "cannot mount a tmpfs"
: > "$T/loops"
trap 'umount -R -l "$T"/* 2>/dev/null; while read -r l; do losetup -d "$l"; done < "$T/loops";
      umount -l "$T"; rmdir "$T"' EXIT
loop() {
  truncate -s "$2m" "$T/$1.img" || fail "cannot make an image"
  l=$(losetup --find --show "$T/$1.img") || fail "no loop device"
  echo "$l" >> "$T/loops"
  eval "$1=\$l"
}
)sh";

// The output of the program run without options but /D and /L:kbytes in the
// directory that script ends in, after kDriveScriptHead in a namespace of its
// own, with the program as $1. Status 77 says that script could not be set up.
ProgramRun RunDriveScript(const std::string& script, int kbytes) {
  std::string whole =
      kDriveScriptHead + script + "\n$run \"$1\" /D /L:" + std::to_string(kbytes) + "\n";
  return RunCommand(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c", whole, "sh", TORVIK_PROGRAM});
}

// A drive's count is that of every device under the file system that holds
// the file, found by that file system's own mount, and of none where the file
// system needs no device: a btrfs over an ext4 that it covers, one over two
// devices, one mounted on a path whose mountinfo line is longer than a page,
// and a tmpfs whose source names a block device. Where statx does not tell
// the mount's id (a kernel before 5.8, here statx refused under strace),
// the handle's fdinfo does.
TEST(DriveRunTest, TheCountIsThatOfTheFileSystemsOwnDevices) {
  if (geteuid() != 0) GTEST_SKIP() << UnlessRoot("");
  const int kKbytes = 8192;
  // ext4 at x/a/b, then a btrfs at x/a over it, and the run in x/a/b.
  const std::string covered = R"sh(loop low 32 && loop high 64
mkfs.ext4 -q -F "$low" && mkfs.btrfs -q -f --mixed "$high" >/dev/null || fail "no mkfs"
mkdir -p "$T/x/a/b" && mount "$low" "$T/x/a/b" && mount "$high" "$T/x/a" || fail "cannot mount"
mkdir "$T/x/a/b" && cd "$T/x/a/b" || exit 1)sh";
  const struct {
    const char* name;
    std::string script;
    bool counted;
  } cases[] = {
      {"a btrfs mounted over the ext4 that holds the directory", covered, true},
      {"the same, with statx refused",
       R"sh(command -v strace >/dev/null || fail "strace is not installed"
run="strace -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e inject=statx:error=ENOSYS"
)sh" + covered,
       true},
      {"a btrfs whose data lies on two devices",
       R"sh(loop one 128 && loop two 128
mkfs.btrfs -q -f --mixed -d raid0 -m raid0 "$one" "$two" >/dev/null || fail "no mkfs.btrfs"
mkdir "$T/x" && mount "$one" "$T/x" && cd "$T/x" || fail "cannot mount")sh",
       true},
      {"a btrfs on a path of 4063 characters",
       R"sh(loop disk 64
mkfs.btrfs -q -f --mixed "$disk" >/dev/null || fail "no mkfs.btrfs"
d="$T"
while [ ${#d} -lt 3800 ]; do d="$d/$(printf '%0200d' 0)"; done
d="$d/$(printf "%0$((4062 - ${#d}))d" 0)"
mkdir -p "$d" && mount "$disk" "$d" && cd "$d" || fail "cannot mount"
[ ${#d} -eq 4063 ] && awk 'length > 4096 { long = 1 } END { exit !long }' /proc/self/mountinfo ||
  exit 1)sh",
       true},
      {"a tmpfs whose source is a block device",
       R"sh(loop disk 32
mkdir "$T/x" && mount -t tmpfs "$disk" "$T/x" && cd "$T/x" || fail "cannot mount")sh",
       false},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunDriveScript(c.script, kKbytes);
    if (run.status == 77) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + run.errors;
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    std::vector<long> moved = DriveMoved(run.output);
    if (!c.counted) {
      EXPECT_TRUE(moved.empty()) << run.output;
      continue;
    }
    EXPECT_EQ(moved.size(), 2u) << run.output;
    if (moved.size() != 2) continue;
    EXPECT_GE(moved[0], 0.95 * kKbytes) << run.output;
    EXPECT_LE(moved[0], 1.5 * kKbytes) << run.output;
    EXPECT_GE(moved[1], 0.95 * kKbytes) << run.output;
    EXPECT_LE(moved[1], 1.2 * kKbytes) << run.output;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The system calls that one run under strace makes between the header of
// the pass with label, written before its first clock reading, and its
// seconds, written after the second: each as its name, with the count for a
// read or a write of the test file.
std::vector<std::string> CallsInPass(const std::vector<std::string>& trace, const char* label) {
  std::vector<std::string> calls;
  const std::string header = std::string("\\n") + label + " ";
  size_t i = 0;
  while (i < trace.size() &&
         !(trace[i].rfind("write(1, \"", 0) == 0 && trace[i].find(header) != std::string::npos)) {
    ++i;
  }
  for (++i; i < trace.size(); ++i) {
    const std::string& line = trace[i];
    if (line.rfind("write(1, \"", 0) == 0 && line.find("seconds") != std::string::npos) break;
    std::string call = line.substr(0, line.find('('));
    size_t close = line.rfind(") = ");
    size_t count = line.rfind(", ", close);
    if ((call == "read" || call == "write") && count != std::string::npos) {
      call += " " + line.substr(count + 2, close - count - 2);
    }
    calls.push_back(call);
  }
  return calls;
}

// The calls of a pass that times the drive where its counters answer, less
// those of its profile's thread: after the first reading of the counters
// the thread's start (its table's memory, the signal mask, the clone, and
// under the sanitizers their own look at the thread), and after the last
// its join. What remains is the counters' two readings and the transfers
// between them.
std::vector<std::string> WithoutTheProfile(std::vector<std::string> calls) {
  static const std::set<std::string> kStart = {
      "rt_sigaction", "rt_sigprocmask", "mmap",   "mprotect", "brk",
      "clone",        "clone3",         "munmap", "madvise",  "gettid"};
  if (calls.empty() || calls[0] != "pread64") return calls;
  size_t end = 1;
  while (end < calls.size() && kStart.count(calls[end]) != 0) ++end;
  calls.erase(calls.begin() + 1, calls.begin() + static_cast<std::ptrdiff_t>(end));
  while (!calls.empty() && calls.back() == "futex") calls.pop_back();
  return calls;
}

// With /D, where the system tells what the drive moved, its counters are
// read once on either side of the clock readings: a pread of their file
// first and last in the window, outside the interval; the profile's thread
// starts after the first and is joined after the last, and nothing of it
// lies between the transfers. The write pass of /D asks for write-back of
// each whole MiB there, where a drive lies under the file.
TEST(TraceTest, PassesHoldTheTransfersAndWithDTheOneFlush) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // 200 kbytes: six blocks of 32768 bytes and one of 8192.
  std::vector<std::string> writes(6, "write 32768");
  writes.push_back("write 8192");
  std::vector<std::string> reads(6, "read 32768");
  reads.push_back("read 8192");
  std::vector<std::string> flushed = writes;
  flushed.push_back("fsync");
  // 2048 kbytes with /D: 64 blocks, and where a drive lies under the file
  // the system is asked to write back each whole MiB, after its 32nd block.
  std::vector<std::string> long_writes;
  std::vector<std::string> written_back;
  for (int i = 1; i <= 64; ++i) {
    long_writes.push_back("write 32768");
    written_back.push_back("write 32768");
    if (i % 32 == 0) written_back.push_back("sync_file_range");
  }
  long_writes.push_back("fsync");
  written_back.push_back("fsync");
  const struct {
    bool drive;
    int length;
    std::vector<std::string> write_pass;  // without a drive's counters
    std::vector<std::string> with_counters;
    std::vector<std::string> read_pass;
  } cases[] = {
      {false, 200, writes, writes, reads},
      {true, 200, flushed, flushed, reads},
      {true, 2048, long_writes, written_back, std::vector<std::string>(64, "read 32768")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.drive ? "/D" : "the default run") +
                 " /L:" + std::to_string(c.length));
    ScopedTempDir dir;
    std::string trace_path = dir.Join("trace");
    // LeakSanitizer cannot run under a tracer: the sanitizer build's program
    // leaves it out here.
    std::vector<std::string> command = {"/usr/bin/strace",
                                        "-qq",
                                        "-E",
                                        "ASAN_OPTIONS=detect_leaks=0",
                                        "-o",
                                        trace_path,
                                        TORVIK_PROGRAM,
                                        dir.path() + "/",
                                        "/L:" + std::to_string(c.length)};
    if (c.drive) command.push_back("/D");
    ProgramRun run = RunCommand(command);
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    std::string text = ReadFile(trace_path);
    std::vector<std::string> trace = Lines(text);
    std::vector<std::string> write_pass = c.write_pass;
    std::vector<std::string> read_pass = c.read_pass;
    if (c.drive && run.output.find("Drive moved") != std::string::npos) {
      write_pass = c.with_counters;
      for (auto* calls : {&write_pass, &read_pass}) {
        calls->insert(calls->begin(), "pread64");
        calls->push_back("pread64");
      }
    }
    EXPECT_EQ(WithoutTheProfile(CallsInPass(trace, "Writing")), write_pass) << text;
    EXPECT_EQ(WithoutTheProfile(CallsInPass(trace, "Reading")), read_pass) << text;
  }
}

// On a terminal the last text ends its line, so that the shell's prompt
// starts one of its own; a text that ends a line already gets no second
// one, and nothing else changes.
TEST(TerminalTest, LastTextOnATerminalEndsItsLine) {
  ScopedTempDir dir;
  std::string missing = dir.Join("missing/");
  std::string path = missing + TestFileName;
  const struct {
    std::vector<std::string> arguments;
    std::string terminal;  // "" for a complete run, checked by its ends
    std::string errors;
  } cases[] = {
      {{"/L:1"}, "", ""},
      {{missing, "/L:1"},
       ReportHead(path) + "Can't create file " + path + "\n",
       Reason("No such file or directory", path)},
      {{"/X"}, kBannerText + std::string("\nUnknown option '/X'\n") + UsageText, ""},
      {{"/?"}, kBannerText + std::string(UsageText), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> command = {TORVIK_PROGRAM};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    TerminalSetup setup;
    setup.directory = dir.path();
    TerminalRun run = RunOnTerminal(command, setup);
    if (c.terminal.empty()) {
      EXPECT_EQ(run.run.status, 0);
      EXPECT_EQ(run.terminal.rfind(ReportHead(TestFileName) + PassHeader("Writing", 1), 0), 0u)
          << run.terminal;
      EXPECT_TRUE(EndsWith(run.terminal, "\n\ncomplete\n")) << run.terminal;
    } else {
      EXPECT_EQ(run.terminal, c.terminal);
    }
    EXPECT_EQ(run.run.errors, c.errors);
  }
  EXPECT_TRUE(dir.Names().empty());
}

// With both streams on one terminal the reason comes after the message's
// own line, on a line of its own.
TEST(TerminalTest, ReasonFollowsTheMessageOnItsOwnLine) {
  ScopedTempDir dir;
  std::string path = dir.Join("missing/") + TestFileName;
  TerminalSetup setup;
  setup.errors = true;
  TerminalRun run = RunOnTerminal({TORVIK_PROGRAM, dir.Join("missing/"), "/L:1"}, setup);
  EXPECT_EQ(run.run.status, 9);
  EXPECT_EQ(run.terminal, ReportHead(path) + "Can't create file " + path + "\n" +
                              Reason("No such file or directory", path));
}

// A name's control characters reach a terminal escaped, each byte as a
// backslash and three octal digits: on standard output in the test line and
// the message, on standard error in the reason line; a stream that is a
// file gets the name byte for byte. The name holds the escapes that would
// set a terminal's title, clear it and turn it red, a tab, a line end and
// DEL, the control CSI (0x9B) as UTF-8 and as a byte alone, and letters in
// UTF-8 whose second bytes lie in 0x80 to 0x9F (ą, ğ), which stay as they
// are.
TEST(TerminalTest, ControlCharactersOfANameReachATerminalEscaped) {
  ScopedTempDir dir;
  const std::string name = "t\x1b]2;PWNED\a\x1b[2J\x1b[31mx\t\n\x7f\xc2\x9b\x9b\xc4\x85\xc4\x9f";
  const std::string shown =
      "t\\033]2;PWNED\\007\\033[2J\\033[31mx\\011\\012\\177\\302\\233\\233\xc4\x85\xc4\x9f";
  const std::string tail = "/none/" + std::string(TestFileName);
  const std::string raw_path = dir.Join(name) + tail;
  const std::string shown_path = dir.Join(shown) + tail;
  auto report = [](const std::string& path) {
    return ReportHead(path) + "Can't create file " + path;
  };
  const std::string reason = "No such file or directory";
  const struct {
    const char* name;
    bool output, errors;  // on the terminal
    std::string terminal, output_file, errors_file;
  } cases[] = {
      {"both on the terminal", true, true,
       report(shown_path) + "\n" + Reason(reason.c_str(), shown_path), "", ""},
      {"standard output on the terminal", true, false, report(shown_path) + "\n", "",
       Reason(reason.c_str(), raw_path)},
      {"standard error on the terminal", false, true, Reason(reason.c_str(), shown_path),
       report(raw_path), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalSetup setup;
    setup.output = c.output;
    setup.errors = c.errors;
    TerminalRun run = RunOnTerminal({TORVIK_PROGRAM, dir.Join(name) + "/none", "/L:10"}, setup);
    EXPECT_EQ(run.run.status, 9);
    EXPECT_EQ(run.terminal, c.terminal);
    EXPECT_EQ(run.run.output, c.output_file);
    EXPECT_EQ(run.run.errors, c.errors_file);
  }
  // Neither stream a terminal: the bytes of the name as they are.
  ProgramRun run = RunProgram({dir.Join(name) + "/none", "/L:10"});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, report(raw_path));
  EXPECT_EQ(run.errors, Reason(reason.c_str(), raw_path));
}

// A complaint about an argument shows it as a name is shown: escaped on a
// terminal, its own bytes elsewhere; a complaint of several lines keeps its
// line ends.
TEST(TerminalTest, ComplaintsShowTheirArgumentsEscapedOnATerminal) {
  const std::string option = "-\x1b]2;PWNED\a\x1b[2J";
  const std::string shown = "-\\033]2;PWNED\\007\\033[2J";
  const struct {
    std::vector<std::string> arguments;
    std::string terminal, file;  // the complaint on each
  } cases[] = {
      {{option}, "Unknown option '" + shown + "'", "Unknown option '" + option + "'"},
      {{"a\x1b[31m", "b"},
       "Duplicated path specification\na\\033[31m\nb",
       "Duplicated path specification\na\x1b[31m\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> command = {TORVIK_PROGRAM};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    TerminalRun run = RunOnTerminal(command, TerminalSetup());
    EXPECT_EQ(run.run.status, 106);
    EXPECT_EQ(run.terminal, kBannerText + ("\n" + c.terminal + "\n") + UsageText);
    ProgramRun plain = RunProgram(c.arguments);
    EXPECT_EQ(plain.status, 106);
    EXPECT_EQ(plain.output, kBannerText + ("\n" + c.file + "\n") + UsageText);
  }
}

// A report with what it measured taken out: each figure, and a pass's rate
// or the two lines that say it was too short to have one.
std::string Unmeasured(const std::string& report) {
  static const std::regex* const figure = new std::regex("[0-9]+(\\.[0-9]+)?");
  static const std::regex* const result = new std::regex(
      "(Writing|Reading) rate +N kbytes per second\n|Too short file.*\nTry to increase.*\n");
  return std::regex_replace(std::regex_replace(report, *figure, "N"), *result, "RESULT\n");
}

// What a terminal's standard error adds to a run: how an option of which a
// part was ignored was read, and after a run without /D that its figures
// are the cache's. Standard output, on a file, is what it is without a
// terminal, byte for byte but for the measured figures; and without a
// terminal standard error holds nothing.
TEST(TerminalTest, NotesOnTheTerminalLeaveTheReportAsItIs) {
  const std::string cache = CacheNote;
  const std::string drive_line = ", compression 10, cache bypassed\n";
  const struct {
    std::vector<std::string> arguments;
    std::string begins;  // standard output's start
    std::string notes;   // all the terminal receives
  } cases[] = {
      {{"/L:1"}, ReportHead(TestFileName) + PassHeader("Writing", 1), cache},
      {{"/L:1G", "/C:30x"},
       ReportHead(TestFileName, 30) + PassHeader("Writing", 1),
       "torvik: /L:1G read as /L:1, kbytes\ntorvik: /C:30x read as /C:30\n" + cache},
      {{"/c:+30", "/l:2"}, ReportHead(TestFileName, 30) + PassHeader("Writing", 2), cache},
      {{"/l: 2", "/D"},
       kBannerText + std::string("Test on file ") + TestFileName + drive_line +
           PassHeader("Writing", 2),
       "torvik: /l: 2 read as /l:2, kbytes\n"},
      {{"/L2kbytes", "/C:30", "/D"},
       kBannerText + std::string("Test on file ") + TestFileName +
           ", compression 30, cache bypassed\n" + PassHeader("Writing", 2),
       "torvik: /L2kbytes read as /L2, kbytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ScopedTempDir dir;
    std::vector<std::string> command = {TORVIK_PROGRAM};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    TerminalSetup setup;
    setup.output = false;
    setup.errors = true;
    setup.directory = dir.path();
    TerminalRun run = RunOnTerminal(command, setup);
    EXPECT_EQ(run.run.status, 0);
    EXPECT_EQ(run.terminal, c.notes);
    EXPECT_EQ(run.run.output.rfind(c.begins, 0), 0u) << run.run.output;
    EXPECT_TRUE(EndsWith(run.run.output, "\n\ncomplete")) << run.run.output;
    ProgramRun plain = RunProgram(c.arguments, {dir.path()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.errors, "");
    EXPECT_EQ(Unmeasured(run.run.output), Unmeasured(plain.output));
    EXPECT_TRUE(dir.Names().empty());
  }
}

// A pass's progress as the program draws it on a terminal: the text after
// the header's column, then back to that column; and the last one taken
// off again. Made at its first use and never destroyed: a global one would
// be torn down at the end of every death test's child, which exits from a
// raise.
const std::regex& ProgressDraw() {
  static const std::regex* const draw =
      new std::regex("\r\x1b\\[(\\d+)C(?:([^\r\x1b]+)\x1b\\[K\r\x1b\\[\\1C|\x1b\\[K)");
  return *draw;
}

// The program run in dir under strace, each read and write slowed by 40 ms,
// so that a run of 640 kbytes, 20 blocks a pass, takes about a second a
// pass: long enough for the progress to be drawn a few times. Standard error
// is on a pseudo-terminal, whatever setup says of it, with the rest of
// setup as given; the tracer's own output goes to dir/trace.PID, one file a
// thread. before is a command that runs the rest (a shell that sets a
// limit), if any, and options come after the program's own.
TerminalRun RunSlowedOnTerminal(const ScopedTempDir& dir, TerminalSetup setup,
                                std::vector<std::string> before = {},
                                const std::vector<std::string>& options = {}) {
  std::vector<std::string> program = {"/usr/bin/strace",
                                      "-qq",
                                      "-ff",
                                      "-E",
                                      "ASAN_OPTIONS=detect_leaks=0",
                                      "-e",
                                      "inject=read,write:delay_exit=40000",
                                      "-o",
                                      dir.Join("trace"),
                                      TORVIK_PROGRAM,
                                      dir.path() + "/",
                                      "/L:640"};
  program.insert(program.end(), options.begin(), options.end());
  before.insert(before.end(), program.begin(), program.end());
  setup.errors = true;
  return RunOnTerminal(before, setup);
}

// The same with standard output on the terminal too when output_on_terminal.
TerminalRun RunSlowedOnTerminal(const ScopedTempDir& dir, bool output_on_terminal,
                                std::vector<std::string> before = {}) {
  TerminalSetup setup;
  setup.output = output_on_terminal;
  return RunSlowedOnTerminal(dir, setup, std::move(before));
}

// What the terminal shows after a long run is what it would show without
// the progress: each pass's progress is drawn on the pass's line after its
// header and taken off before the seconds; standard output's bytes are the
// report's alone, also on a file.
TEST(TerminalTest, ProgressLeavesTheTerminalAsItWouldBeWithout) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  for (bool output_on_terminal : {true, false}) {
    SCOPED_TRACE(output_on_terminal ? "both on the terminal" : "standard output on a file");
    ScopedTempDir dir;
    TerminalRun run = RunSlowedOnTerminal(dir, output_on_terminal);
    ASSERT_EQ(run.run.status, 0) << run.terminal;
    std::string without = std::regex_replace(run.terminal, ProgressDraw(), "");
    std::string report = output_on_terminal ? without : run.run.output;
    EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
    EXPECT_EQ(report.find('\r'), std::string::npos) << report;
    EXPECT_EQ(
        report.rfind(ReportHead(dir.path() + "/" + TestFileName) + PassHeader("Writing", 640), 0),
        0u)
        << report;
    EXPECT_TRUE(EndsWith(
        report, output_on_terminal ? "\n\ncomplete\n" + std::string(CacheNote) : "\n\ncomplete"))
        << report;
    if (output_on_terminal) {
      EXPECT_EQ(TerminalScreen(run.terminal), TerminalScreen(without));
    } else {
      EXPECT_EQ(without, CacheNote) << "standard error holds nothing but the progress and the note";
    }
    // Some progress of each pass, at the column where its header ends.
    int drawn = 0;
    for (std::sregex_iterator draw(run.terminal.begin(), run.terminal.end(), ProgressDraw()), end;
         draw != end; ++draw) {
      EXPECT_EQ((*draw)[1], "23");  // "Writing   640 kbytes   " is 23 characters
      if ((*draw)[2].matched) {
        ++drawn;
        EXPECT_NE((*draw)[2].str().find("/640 kbytes "), std::string::npos) << (*draw)[2];
      }
    }
    EXPECT_GE(drawn, 2) << run.terminal;
    EXPECT_FALSE(dir.Names().empty());  // the traces alone
    EXPECT_FALSE(FileExists(dir.Join(TestFileName)));
  }
}

// A pass that fails while its progress is shown: the progress is taken off
// first, and the message and the reason stand where they would without it.
TEST(TerminalTest, FailureTakesTheProgressOffBeforeItsMessage) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ScopedTempDir dir;
  // A file size limit of 1024 blocks of 512 bytes, sixteen of the pass's:
  // its seventeenth write fails, some 700 ms in.
  TerminalRun run =
      RunSlowedOnTerminal(dir, true, {"/bin/sh", "-c", "ulimit -f 1024 && exec \"$@\"", "sh"});
  EXPECT_EQ(run.run.status, 221) << run.terminal;
  std::string path = dir.path() + "/" + TestFileName;
  std::string without = std::regex_replace(run.terminal, ProgressDraw(), "");
  EXPECT_EQ(without, ReportHead(path) + PassHeader("Writing", 640) + "Disk full writing file " +
                         path + "\n" + Reason("File too large", path) + FileLeft(path));
  EXPECT_EQ(TerminalScreen(run.terminal), TerminalScreen(without));
  EXPECT_NE(run.terminal, without) << "no progress was drawn";
}

// Standard error a terminal whose output is stopped (Ctrl-S), standard
// output a file, /D: the run goes on as it would without the progress,
// whose frames the terminal cannot take and which are dropped, and the
// terminal, started again after the run, gets nothing. A drawing thread
// that waited in its write would hold the run up until the terminal
// started again.
TEST(TerminalTest, StoppedTerminalHoldsUpNothing) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ScopedTempDir dir;
  TerminalSetup setup;
  setup.output = false;
  setup.stopped = true;
  auto start = std::chrono::steady_clock::now();
  TerminalRun run = RunSlowedOnTerminal(dir, setup, {}, {"/D"});
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(run.run.status, 0) << run.run.output;
  EXPECT_LT(seconds.count(), 30) << "the run waited for the terminal";
  std::string head = kBannerText + std::string("Test on file ") + dir.path() + "/" + TestFileName +
                     ", compression 10, cache bypassed\n" + PassHeader("Writing", 640);
  EXPECT_EQ(run.run.output.rfind(head, 0), 0u) << run.run.output;
  EXPECT_TRUE(EndsWith(run.run.output, "\n\ncomplete")) << run.run.output;
  EXPECT_EQ(run.terminal, "");
  // The progress asked the terminal whether it took a frame, and was told
  // no: without that, a run that drew nothing at all would pass as well.
  int asked = 0;
  for (const std::string& name : dir.Names()) {
    if (name.rfind("trace.", 0) != 0) continue;
    std::string trace = ReadFile(dir.Join(name));
    for (size_t at = trace.find("poll([{fd=2, events=POLLOUT}]"); at != std::string::npos;
         at = trace.find("poll([{fd=2, events=POLLOUT}]", at + 1)) {
      ++asked;
    }
  }
  EXPECT_GE(asked, 2) << "the progress never looked at the stopped terminal";
}

// Texts of the progress drawn in terminal, from position from on.
int DrawnTexts(const std::string& terminal, size_t from = 0) {
  int drawn = 0;
  for (std::sregex_iterator draw(terminal.begin(), terminal.end(), ProgressDraw()), end;
       draw != end; ++draw) {
    if ((*draw)[2].matched && static_cast<size_t>(draw->position()) >= from) ++drawn;
  }
  return drawn;
}

// A run in the terminal's foreground draws its progress; a job in the
// background (started with &, in a process group of its own) draws
// nothing over what the user types, and one moved to the background while
// it runs (Ctrl-Z and bg) draws no more from then on. Its report is the
// same each time, and so is the note after it.
TEST(TerminalTest, ProgressOnlyInTheTerminalsForeground) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const struct {
    const char* name;
    bool background;
    const char* background_at;  // "" to stay where it started
  } cases[] = {
      {"in the foreground", false, ""},
      {"in the background", true, ""},
      {"moved to the background at its first draw", false, "/640 kbytes "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    TerminalSetup setup;
    setup.output = false;
    setup.session = true;
    setup.background = c.background;
    setup.background_at = c.background_at;
    TerminalRun run = RunSlowedOnTerminal(dir, setup);
    ASSERT_EQ(run.run.status, 0) << run.terminal;
    EXPECT_TRUE(EndsWith(run.run.output, "\n\ncomplete")) << run.run.output;
    if (c.background) {
      EXPECT_EQ(run.terminal, CacheNote);
      continue;
    }
    // About two seconds of passes: some eight draws where nothing stops them.
    EXPECT_EQ(std::regex_replace(run.terminal, ProgressDraw(), ""), CacheNote) << run.terminal;
    if (*c.background_at == '\0') {
      EXPECT_GE(DrawnTexts(run.terminal), 4) << run.terminal;
    } else {
      ASSERT_NE(run.moved_at, std::string::npos) << run.terminal;
      // One frame may have been on its way when the job moved.
      EXPECT_LE(DrawnTexts(run.terminal, run.moved_at), 1) << run.terminal;
    }
  }
}

// A Ctrl-C while the progress is drawn: the progress leaves the line, and
// the terminal says on a line of its own that the run was interrupted and
// what became of the test file, which goes unless /N kept it. Standard
// output holds what it held when the interrupt came, as without the
// progress; the process ends by the signal.
TEST(TerminalTest, InterruptTakesTheProgressOffAndSaysWhatBecameOfTheFile) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  for (bool keep : {false, true}) {
    for (bool output_on_terminal : {true, false}) {
      SCOPED_TRACE(keep ? "/N" : "without /N");
      SCOPED_TRACE(output_on_terminal ? "both on the terminal" : "standard output on a file");
      ScopedTempDir dir;
      TerminalSetup setup;
      setup.output = output_on_terminal;
      setup.session = true;
      setup.interrupt_at = "/640 kbytes ";
      std::vector<std::string> options;
      if (keep) options.push_back("/N");
      TerminalRun run = RunSlowedOnTerminal(dir, setup, {}, options);
      EXPECT_EQ(run.run.signal, SIGINT) << run.terminal;
      std::string path = dir.path() + "/" + TestFileName;
      std::string report = ReportHead(path) + PassHeader("Writing", 640);
      std::string said =
          std::string("torvik: interrupted; test file ") + (keep ? "kept" : "removed") + "\n";
      std::string shown = said;
      if (output_on_terminal) shown.insert(0, report + "\n");
      EXPECT_EQ(TerminalScreen(run.terminal), TerminalScreen(shown)) << run.terminal;
      if (!output_on_terminal) {
        EXPECT_EQ(run.run.output, report);
      }
      EXPECT_EQ(FileExists(dir.Join(TestFileName)), keep);
    }
  }
}

// A /D write pass on a drive of 4096 kbytes per second, on a terminal:
// once every block is handed over, the progress shows the flush, how much
// of the pass the drive has, and that share grows as the flush goes on;
// the read pass shows its own progress again. Afterwards the terminal shows
// what it would have shown without the progress.
TEST(DriveRunTest, FlushShowsOnTheTerminalAsItGoes) {
  ScopedTempDir dir;
  std::string drive = dir.Join("drive");
  if (mkdir(drive.c_str(), 0700) != 0) std::abort();
  TerminalSetup setup;
  setup.errors = true;
  TerminalRun run = RunOnTerminal(
      {TORVIK_KNOWN_DRIVE, "4096", drive, TORVIK_PROGRAM, drive + "/", "/D", "/L:12000"}, setup);
  if (run.run.status == 77) GTEST_SKIP() << run.terminal;
  ASSERT_EQ(run.run.status, 0) << run.terminal;
  size_t write_pass_end = run.terminal.find("seconds");
  ASSERT_NE(write_pass_end, std::string::npos) << run.terminal;
  std::vector<long> flushed;  // the drive's kbytes, frame by frame
  std::vector<std::string> flush_frames;
  int read_frames = 0;
  const std::regex kFlush("^flushing (\\d+)/12000 kbytes ");
  for (std::sregex_iterator draw(run.terminal.begin(), run.terminal.end(), ProgressDraw()), end;
       draw != end; ++draw) {
    if (!(*draw)[2].matched) continue;
    std::string text = (*draw)[2];
    std::smatch figures;
    if (std::regex_search(text, figures, kFlush)) {
      EXPECT_LT(static_cast<size_t>(draw->position()), write_pass_end) << text;
      flushed.push_back(std::stol(figures[1]));
      if (flush_frames.empty() || flush_frames.back() != text) flush_frames.push_back(text);
    } else if (static_cast<size_t>(draw->position()) > write_pass_end) {
      EXPECT_NE(text.find("/12000 kbytes "), std::string::npos) << text;
      ++read_frames;
    }
  }
  EXPECT_GE(flush_frames.size(), 2u) << run.terminal;
  EXPECT_TRUE(std::is_sorted(flushed.begin(), flushed.end())) << run.terminal;
  EXPECT_GE(read_frames, 2) << run.terminal;
  std::string without = std::regex_replace(run.terminal, ProgressDraw(), "");
  EXPECT_EQ(TerminalScreen(run.terminal), TerminalScreen(without));
  EXPECT_TRUE(EndsWith(without, "\n\ncomplete\n")) << without;
}

// The calls of a pass (CallsInPass) less those after its transfers, the
// word to the drawing thread and the wait for its end, which come after the
// second clock reading (a clock read makes no system call here, so a trace
// cannot show where it lies): futex, at most three times (the wait for the
// word's lock when the drawing thread holds it, the word, the wait for the
// thread's end), and nothing else.
std::vector<std::string> TransfersInPass(const std::vector<std::string>& trace, const char* label) {
  std::vector<std::string> calls = CallsInPass(trace, label);
  int words = 0;
  while (!calls.empty() && calls.back() == "futex" && words < 3) {
    calls.pop_back();
    ++words;
  }
  return calls;
}

// With the progress drawn on a terminal the run's own thread still makes no
// call between a pass's header and its seconds but the transfers and, after
// them, the word to stop: the drawing is the other thread's, which writes to
// standard error meanwhile. That thread sleeps between its draws, a quarter
// of a second: in a pass of about a second it makes a few dozen calls, where
// one that looked every few milliseconds would make hundreds.
TEST(TraceTest, ProgressOnATerminalLeavesThePassesTheTransfersAlone) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ScopedTempDir dir;
  TerminalRun run = RunSlowedOnTerminal(dir, false);
  ASSERT_EQ(run.run.status, 0) << run.terminal;
  std::vector<std::string> main_trace;
  int drawing_threads = 0;
  for (const std::string& name : dir.Names()) {
    std::vector<std::string> trace = Lines(ReadFile(dir.Join(name)));
    if (!trace.empty() && trace[0].rfind("execve(", 0) == 0) {
      main_trace = trace;
    } else if (std::any_of(trace.begin(), trace.end(), [](const std::string& line) {
                 return line.rfind("write(2, \"\\r\\33[23C", 0) == 0;
               })) {
      ++drawing_threads;
      EXPECT_LT(trace.size(), 80u) << "the drawing thread does not sleep: " << trace.size();
    }
  }
  // 640 kbytes: twenty blocks of 32768 bytes.
  EXPECT_EQ(TransfersInPass(main_trace, "Writing"), std::vector<std::string>(20, "write 32768"));
  EXPECT_EQ(TransfersInPass(main_trace, "Reading"), std::vector<std::string>(20, "read 32768"));
  EXPECT_EQ(drawing_threads, 2) << "one thread a pass draws its progress";
}

// Where an interrupt comes: at the create, between its open and the file's
// recording, where it waits until the file is recorded, or at the first
// transfer of a pass (kRawWrite, kRawRead).
constexpr int kAtCreate = 0;

struct InterruptCase {
  int signal_number;
  int place;  // kAtCreate, kRawWrite or kRawRead
};

const InterruptCase kInterruptCases[] = {
    {SIGINT, kAtCreate}, {SIGTERM, kAtCreate}, {SIGHUP, kAtCreate},
    {SIGINT, kRawWrite}, {SIGTERM, kRawWrite}, {SIGHUP, kRawWrite},
    {SIGINT, kRawRead},  {SIGTERM, kRawRead},  {SIGHUP, kRawRead},
};

const char* PlaceName(int place) {
  if (place == kAtCreate) return "at the create";
  return place == kRawWrite ? "write pass" : "read pass";
}

int create_signal;

void RaiseAtCreate() { (void)raise(create_signal); }

// Makes the run raise signal_number once at place, on the standing clock.
void InterruptAt(int place, int signal_number) {
  if (place != kAtCreate) {
    HoldRunAt(place, [signal_number] { (void)raise(signal_number); });
    return;
  }
  create_signal = signal_number;
  SysSetCreateProbe(RaiseAtCreate);
  ClockSetTickSource(StillClock);
}

// The output of a run of 64 kbytes stopped at place: the test line, and at a
// pass that pass's header.
std::string HeldOutput(const std::string& path, int place) {
  if (place == kAtCreate) return TestLine(path);
  if (place == kRawWrite) return TestLine(path) + PassHeader("Writing", 64);
  return TestLine(path) + StillPass("Writing", 64) + PassHeader("Reading", 64);
}

// The run ends by the signal and takes its test file along, unless the file
// was to stay.
TEST(InterruptTest, InterruptedRunTakesItsTestFileAlong) {
  for (const InterruptCase& c : kInterruptCases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    SCOPED_TRACE(PlaceName(c.place));
    for (uint16_t keep : {uint16_t{0}, uint16_t{1}}) {
      SCOPED_TRACE(keep ? "kept" : "not kept");
      ScopedTempDir dir;
      std::string path = dir.Join(TestFileName);
      ExpectExit(
          [&] {
            InterruptAt(c.place, c.signal_number);
            RunTest({dir.path().c_str(), 10, 64, keep});
          },
          testing::KilledBySignal(c.signal_number), HeldOutput(path, c.place));
      EXPECT_EQ(FileExists(path), keep == 1);
    }
  }
}

TEST(InterruptTest, IgnoredInterruptStaysIgnored) {
  for (const InterruptCase& c : kInterruptCases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    SCOPED_TRACE(PlaceName(c.place));
    ScopedTempDir dir;
    std::string path = dir.Join(TestFileName);
    ExpectExit(
        [&] {
          if (signal(c.signal_number, SIG_IGN) == SIG_ERR) std::abort();
          InterruptAt(c.place, c.signal_number);
          RunTest({dir.path().c_str(), 10, 64, 0});
          std::exit(0);
        },
        0, TestLine(path) + StillPass("Writing", 64) + StillPass("Reading", 64) + "\n");
    EXPECT_TRUE(dir.Names().empty());
  }
}

// The program as a child whose standard output is a pipe with room for what
// shown says, by default the banner and the test line only: it then waits in
// the write that follows, by default that of the write pass's header, its
// test file made and held, until the pipe is read.
class HeldProgram {
 public:
  HeldProgram(const ScopedTempDir& dir, const std::vector<std::string>& arguments,
              int ignored_signal, const std::string& shown = ReportHead(TestFileName))
      : path_(dir.Join(TestFileName)) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
    read_end_ = ends[0];
    long size = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    if (size < static_cast<long>(shown.size())) std::abort();
    filler_.assign(static_cast<size_t>(size) - shown.size(), '.');
    if (write(ends[1], filler_.data(), filler_.size()) != static_cast<ssize_t>(filler_.size())) {
      std::abort();
    }
    std::vector<std::string> command = {TORVIK_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string& directory = dir.path();
    pid_ = StartChild(command, ends[1], -1, [&] {
      if (chdir(directory.c_str()) != 0) return 251;
      return ignored_signal != 0 && signal(ignored_signal, SIG_IGN) == SIG_ERR ? 253 : 0;
    });
  }
  ~HeldProgram() {
    if (pid_ > 0) Drain();
    close(read_end_);
  }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;

  // Waits, for ten seconds at most, until the child sits in a write to
  // standard output with its test file made, and of size bytes when size is
  // given.
  bool Held(off_t size = -1) const {
    std::string wanted = std::to_string(SYS_write) + " 0x1 ";
    std::string syscall_file = "/proc/" + std::to_string(pid_) + "/syscall";
    struct stat info;
    for (int i = 0; i < 10000; ++i) {
      if (stat(path_.c_str(), &info) == 0 && (size < 0 || info.st_size == size) &&
          ReadFile(syscall_file).rfind(wanted, 0) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void Signal(int signal_number) const { kill(pid_, signal_number); }

  // Waits for the child to end, then reads what it wrote. For a child that
  // a signal ends: reading first would let its blocked write go through.
  ProgramRun Wait() {
    ProgramRun run = WaitForChild(pid_);
    pid_ = -1;
    ReadToEnd();
    run.output = read_.substr(std::min(filler_.size(), read_.size()));
    return run;
  }

  // Reads the pipe to its end, which lets the child go on, and waits for it.
  ProgramRun Drain() {
    ReadToEnd();
    return Wait();
  }

  // Reads the pipe to its end: the child has then run to its end too. For a
  // process that cannot wait for the child (not its parent).
  void ReadToEnd() {
    char buffer[4096];
    for (ssize_t n; (n = read(read_end_, buffer, sizeof buffer)) > 0;) read_.append(buffer, n);
  }

 private:
  std::string path_;
  std::string filler_;
  std::string read_;  // all that came through the pipe, the filler first
  int read_end_ = -1;
  pid_t pid_ = -1;
};

// HeldProgram sees where the child waits through /proc/<pid>/syscall, which
// some kernels and containers do not offer.
bool SyscallsVisible() { return ReadFile("/proc/self/syscall").rfind(' ') != std::string::npos; }

TEST(InterruptTest, SignalFromAnotherProcessEndsTheRunAndItsFile) {
  if (!SyscallsVisible()) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    for (bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "kept" : "not kept");
      ScopedTempDir dir;
      std::vector<std::string> arguments = {"/L:64"};
      if (keep) arguments.push_back("/N");
      HeldProgram program(dir, arguments, 0);
      ASSERT_TRUE(program.Held()) << "the program never waited in its output";
      program.Signal(signal_number);
      ProgramRun run = program.Wait();
      EXPECT_EQ(run.signal, signal_number);
      EXPECT_EQ(run.output, ReportHead(TestFileName));
      EXPECT_EQ(dir.Names(),
                keep ? std::vector<std::string>{TestFileName} : std::vector<std::string>{});
    }
  }
}

TEST(InterruptTest, SignalIgnoredByTheParentStaysIgnored) {
  if (!SyscallsVisible()) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  ScopedTempDir dir;
  HeldProgram program(dir, {"/L:64"}, SIGINT);
  ASSERT_TRUE(program.Held()) << "the program never waited in its output";
  program.Signal(SIGINT);
  ProgramRun run = program.Drain();
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind(ReportHead(TestFileName) + PassHeader("Writing", 64), 0), 0u);
  EXPECT_TRUE(dir.Names().empty());
}

// The file that raises an error on disk's ext4 file system, or "" where the
// kernel offers none.
std::string Ext4ErrorTrigger(const ScopedThinDisk& disk) {
  std::string device = disk.device().substr(disk.device().rfind('/') + 1);
  std::string trigger = "/sys/fs/ext4/" + device + "/trigger_fs_error";
  return FileExists(trigger) ? trigger : "";
}

// A journal abort turns an ext4 file system read-only under the program: it
// is held in the write of its seconds, after its last transfer and before the
// close's flush, while the file system's error is raised. The data never
// reached the drive, and the flush must say so.
TEST(FlushTest, FileSystemTurnedReadOnlyBeforeTheFlushIsNoSuccess) {
  if (!SyscallsVisible()) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  ScopedThinDisk disk("size=40m", "4096", 0, "ext4", "errors=remount-ro");
  if (!disk.ready()) GTEST_SKIP() << UnlessRoot("no loop device, mkfs.ext4 or mount here");
  std::string trigger = Ext4ErrorTrigger(disk);
  if (trigger.empty()) GTEST_SKIP() << "this kernel cannot raise an ext4 error";
  HeldProgram program(disk.dir(), {"/L:64"}, 0,
                      ReportHead(TestFileName) + PassHeader("Writing", 64));
  ASSERT_TRUE(program.Held()) << "the program never waited in its output";
  WriteFile(trigger, "torvik test\n");
  ProgramRun run = program.Drain();
  EXPECT_EQ(run.status, 102);
  std::string report = ReportHead(TestFileName) + PassHeader("Writing", 64);
  EXPECT_EQ(run.output.rfind(report, 0), 0u) << run.output;
  EXPECT_NE(run.output.find(" seconds\n", report.size()), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Reading"), std::string::npos) << run.output;
  EXPECT_TRUE(EndsWith(run.output, std::string("\n") + std::strerror(EROFS))) << run.output;
}

// The run needs its three standard descriptors, the test file's and the
// hold's: five in all (as many as the loader of a dynamically linked program
// needs).
TEST(DescriptorLimitTest, RunFitsIntoFiveDescriptors) {
  for (long limit : {5L, 10L, 12L, 20L, 64L, 65L}) {
    SCOPED_TRACE(limit);
    for (bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "kept" : "not kept");
      ScopedTempDir dir;
      ChildSetup setup{dir.path()};
      setup.descriptor_limit = limit;
      std::vector<std::string> arguments = {"/L:64"};
      if (keep) arguments.push_back("/N");
      ProgramRun run = RunProgram(arguments, setup);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.errors, "");
      EXPECT_TRUE(EndsWith(run.output, "\ncomplete")) << run.output;
      if (keep) {
        EXPECT_TRUE(ReadFile(dir.Join(TestFileName)) == TestFileBytes(size_t{64} * 1024));
      } else {
        EXPECT_TRUE(dir.Names().empty());
      }
    }
  }
}

// With a descriptor for the file but none for the hold the create is
// refused: a file that it made goes with it, one that stood there stays as
// it was.
TEST(DescriptorLimitTest, RefusedCreateRemovesOnlyTheFileItMade) {
  for (const char* old_file : {static_cast<const char*>(nullptr), "someone else's"}) {
    SCOPED_TRACE(old_file != nullptr ? "a file stood there" : "no file stood there");
    ScopedTempDir dir;
    std::string path = dir.Join(TestFileName);
    if (old_file != nullptr) WriteFile(path, old_file);
    ExpectExit(
        [&] {
          int lowest_free = DuplicateDescriptor(0);
          CloseDescriptor(lowest_free);
          rlimit limit = {static_cast<rlim_t>(lowest_free) + 1,
                          static_cast<rlim_t>(lowest_free) + 1};
          if (lowest_free < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) std::abort();
          RunTest({dir.path().c_str(), 10, 64, 0});
        },
        9, TestLine(path) + "Can't create file " + path);
    if (old_file != nullptr) {
      EXPECT_EQ(ReadFile(path), old_file);
    } else {
      EXPECT_TRUE(dir.Names().empty());
    }
  }
}

// A real signal from outside at the create: strace hands the program the
// signal as it enters its lock, between the create's open and the file's
// recording.
TEST(InterruptTest, SignalFromATracerAtTheCreateTakesTheNewFileAlong) {
  if (RunCommand({"strace", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    for (bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "kept" : "not kept");
      ScopedTempDir dir;
      std::string path = dir.Join(TestFileName);
      std::string inject = "inject=flock:signal=" + std::to_string(signal_number);
      std::vector<std::string> command = {"strace", "-f",           "-o",       "/dev/null", "-e",
                                          inject,   TORVIK_PROGRAM, dir.path(), "/L:64"};
      if (keep) command.push_back("/N");
      ProgramRun run = RunCommand(command);
      // strace ends as its program did, by the signal or with its status.
      EXPECT_TRUE(run.signal == signal_number || run.status == 128 + signal_number)
          << run.signal << " " << run.status;
      EXPECT_EQ(run.output, ReportHead(path));
      EXPECT_EQ(dir.Names(),
                keep ? std::vector<std::string>{TestFileName} : std::vector<std::string>{});
    }
  }
}

// Run A holds its file; run B opens it, and A finishes, deletes the file and
// lets go of it before B locks it. B must not write into the deleted file:
// it begins again and makes a file of its own.
HeldProgram* first_run;

void LetTheFirstRunEnd() {
  SysSetCreateProbe(nullptr);
  first_run->ReadToEnd();
}

TEST(SecondRunTest, FileDeletedWhileTheSecondRunOpensItIsNotTaken) {
  if (!SyscallsVisible()) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  ScopedTempDir dir;
  std::string path = dir.Join(TestFileName);
  HeldProgram program(dir, {"/L:64"}, 0);
  ASSERT_TRUE(program.Held()) << "the program never waited in its output";
  first_run = &program;
  ExpectExit(
      [&] {
        HoldRunAt(kRawWrite, [] {});
        SysSetCreateProbe(LetTheFirstRunEnd);
        RunTest({dir.path().c_str(), 10, 64, 1});
        std::exit(0);
      },
      0, TestLine(path) + StillPass("Writing", 64) + StillPass("Reading", 64) + "\n");
  first_run = nullptr;
  ProgramRun first = program.Wait();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
  EXPECT_TRUE(ReadFile(path) == TestFileBytes(size_t{64} * 1024)) << "the kept file is not whole";
}

// Another user under a umask that leaves nobody any right: the file the run
// makes still lets its owner read it back, and keeps what the umask allows
// others.
TEST(PermissionTest, UmaskCannotTakeTheOwnersRights) {
  for (int mask : {0777, 0377, 0022}) {
    SCOPED_TRACE(mask);
    ScopedTempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ChildSetup setup{dir.path()};
    if (!Unprivileged(&setup)) GTEST_SKIP() << "no user without the right to read everything";
    setup.umask = mask;
    for (int round = 0; round < 2; ++round) {
      ProgramRun run = RunProgram({"/L:1", "/N"}, setup);
      if (run.status >= 251) GTEST_SKIP() << "cannot run the program as another user here";
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_TRUE(EndsWith(run.output, "\ncomplete")) << run.output;
      struct stat info;
      ASSERT_EQ(stat(dir.Join(TestFileName).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>((0666 & ~mask) | 0600));
    }
    ProgramRun run = RunProgram({"/L:1"}, setup);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(dir.Names().empty());
  }
}

// Without /dev/null a closed standard output takes the root directory, which
// takes no writes: the report is lost, and the kept file is the test data
// alone.
TEST(StdoutTest, ClosedOutputWithoutDevNullStaysOutOfTheFile) {
  ScopedTempDir dir;
  ChildSetup setup{dir.path()};
  setup.closed_stdout = true;
  setup.no_dev_null = true;
  ProgramRun run = RunProgram({"/L:100", "/N"}, setup);
  if (run.status == 253) GTEST_SKIP() << UnlessRoot("cannot make a mount namespace here");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
  EXPECT_TRUE(ReadFile(dir.Join(TestFileName)) == TestFileBytes(size_t{100} * 1024))
      << ReadFile(dir.Join(TestFileName)).size() << " bytes";
}

// AddressSanitizer's start-up in the program needs descriptors of its own,
// and without them it spins instead of starting.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// With no descriptor left to fill a closed standard one, the run stops
// before it touches any file.
TEST(StdoutTest, ClosedStandardHandlesThatCannotBeFilledStopTheRun) {
  if (kSanitized) GTEST_SKIP() << "a sanitized program cannot start with two descriptors";
  ScopedTempDir dir;
  ChildSetup setup{dir.path()};
  setup.closed_standard = true;
  setup.descriptor_limit = 2;
  ProgramRun run = RunProgram({"/L:1", "/N"}, setup);
  EXPECT_EQ(run.status, 120);
  EXPECT_TRUE(dir.Names().empty());
}

// hugetlbfs makes and empties files but takes no write at all (EINVAL):
// the run says what the system said, and keeps the file as it stands.
TEST(TransferFailureTest, RefusedWriteIsTheSystemsErrorNotAFullDisk) {
  ScopedTmpfs hugetlbfs(nullptr, "hugetlbfs");
  if (!hugetlbfs.mounted()) {
    GTEST_SKIP() << UnlessRoot("cannot mount a hugetlbfs here") << ": " << hugetlbfs.error();
  }
  ProgramRun run = RunProgram({"/L:64"}, {hugetlbfs.dir().path()});
  EXPECT_EQ(run.status, 102);
  EXPECT_EQ(run.output,
            ReportHead(TestFileName) + PassHeader("Writing", 64) + std::strerror(EINVAL));
  EXPECT_EQ(run.errors, Reason(std::strerror(EINVAL)) + FileLeft());
  EXPECT_EQ(hugetlbfs.dir().Names(), std::vector<std::string>{TestFileName});
}

// Shuts disk's ext4 file system down as a failing drive would have it
// (ext4's and XFS's "going down" ioctl, the log not flushed): every write to
// it fails with an I/O error from then on.
bool ShutDown(const ScopedThinDisk& disk) {
  constexpr unsigned long kGoingDown = _IOR('X', 125, uint32_t);
  uint32_t no_log_flush = 2;
  int fd = open(disk.dir().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool done = fd >= 0 && ioctl(fd, kGoingDown, &no_log_flush) == 0;
  if (fd >= 0) close(fd);
  return done;
}

// The journal abort of FlushTest one step earlier, and a shutdown: the
// program is held in the write of the pass's header, its file made and no
// block written yet. Its first write then meets a file system that has
// turned read-only, or one that fails every write.
TEST(TransferFailureTest, FileSystemThatFailsBeforeTheWritesIsNoFullDisk) {
  if (!SyscallsVisible()) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  for (bool shut_down : {true, false}) {
    SCOPED_TRACE(shut_down ? "shut down" : "turned read-only");
    ScopedThinDisk disk("size=40m", "4096", 0, "ext4", "errors=remount-ro");
    if (!disk.ready()) GTEST_SKIP() << UnlessRoot("no loop device, mkfs.ext4 or mount here");
    std::string trigger = Ext4ErrorTrigger(disk);
    if (!shut_down && trigger.empty()) GTEST_SKIP() << "this kernel cannot raise an ext4 error";
    HeldProgram program(disk.dir(), {"/L:64"}, 0);
    ASSERT_TRUE(program.Held(0)) << "the program never waited in its output";
    if (shut_down) {
      ASSERT_TRUE(ShutDown(disk)) << std::strerror(errno);
    } else {
      WriteFile(trigger, "torvik test\n");
    }
    ProgramRun run = program.Drain();
    EXPECT_EQ(run.status, 102);
    EXPECT_EQ(run.output, ReportHead(TestFileName) + PassHeader("Writing", 64) +
                              std::strerror(shut_down ? EIO : EROFS));
  }
}

// A drive that fails under the read pass: the program, timing the drive, is
// held once its write pass is over and the file is flushed, and the device
// then loses its second half, where much of the file lies. The reads that
// reach it fail with an I/O error: the file is whole, only the drive fails.
TEST(TransferFailureTest, ReadThatFailsIsTheSystemsErrorNotAShortFile) {
  if (!SyscallsVisible()) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  ScopedThinDisk disk("size=40m", "4096", 0);
  if (!disk.ready()) GTEST_SKIP() << UnlessRoot("no loop device, mkfs.ext2 or mount here");
  const int kbytes = 16384;
  // Room in the pipe for the head, the write pass's header and seconds, and
  // 60 bytes: its rate line fits, the read pass's header (24) after it does
  // not. A pass too short to time fills it with its two lines instead.
  std::string shown = DriveReportHead() + PassHeader("Writing", kbytes) + "  0.00 seconds\n";
  shown.append(60, '.');
  HeldProgram program(disk.dir(), {"/D", "/L:" + std::to_string(kbytes)}, 0, shown);
  ASSERT_TRUE(program.Held(off_t{kbytes} * 1024)) << "the program never waited in its output";
  ASSERT_TRUE(disk.Shrink(off_t{8} << 20));
  ProgramRun run = program.Drain();
  EXPECT_EQ(run.status, 102) << run.output;
  EXPECT_EQ(run.output.rfind(DriveReportHead() + PassHeader("Writing", kbytes), 0), 0u)
      << run.output;
  EXPECT_TRUE(EndsWith(run.output, PassHeader("Reading", kbytes) + std::strerror(EIO)))
      << run.output;
  EXPECT_TRUE(FileExists(disk.dir().Join(TestFileName)));
}

// The measure of what a tmpfs holds of a 256 MiB file, under an address space
// of 100 MB, which a mapping of the whole file would not fit into.
TEST(DriveRunTest, CacheMeasureAnswersUnderAnAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "a sanitized program needs more address space than that";
  ScopedTmpfs tmpfs("size=300m");
  if (!tmpfs.mounted()) {
    GTEST_SKIP() << UnlessRoot("cannot mount a tmpfs here") << ": " << tmpfs.error();
  }
  ProgramRun run = RunCommand({TORVIK_PROGRAM, tmpfs.dir().path(), "/D", "/L:262144"}, [] {
    constexpr rlim_t kBytes = rlim_t{100000} * 1024;
    rlimit limit = {kBytes, kBytes};
    return setrlimit(RLIMIT_AS, &limit) == 0 ? 0 : 253;
  });
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(EndsWith(run.output, "\nCache not bypassed for 262144 of 262144 kbytes\n\ncomplete"))
      << run.output;
  EXPECT_TRUE(tmpfs.dir().Names().empty());
}

// The command line and the run, as main has them, in a child whose root is
// root and whose current directory is root's "work", with the clock standing
// still; root only (chroot).
ProgramRun RunInRoot(const ScopedTempDir& root, std::vector<std::string> arguments) {
  ChildCapture capture;
  (void)std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(capture.OutputPath().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int err = open(capture.ErrorsPath().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chroot(root.path().c_str()) != 0 || chdir("/work") != 0) {
      _exit(251);
    }
    std::vector<char*> argv = {const_cast<char*>("torvik")};
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                   [](std::string& argument) { return argument.data(); });
    argv.push_back(nullptr);
    without_proc = true;
    ClockSetTickSource(StillClock);
    RunSettings settings;
    if (ReadCommandLine(static_cast<int>(argv.size()) - 1, argv.data(), &settings)) {
      RunTest(settings);
      ConPrintf("complete");
    }
    std::exit(0);
  }
  return capture.Collect(WaitForChild(pid));
}

struct RootCase {
  std::vector<std::string> arguments;
  int status;
  std::string output;   // the whole output, or its start when ends is set
  const char* ends;     // null, or how the output ends
  const char* kept_in;  // the directory under root that keeps the file, or null
};

// A root with directories named like the options: an exact option is that
// option whatever directory exists, a flag's prefix with more after it is
// the path it names, and so is any other directory that exists.
TEST(CommandLineRootTest, ExactOptionIsThatOptionWhateverDirectoryExists) {
  if (geteuid() != 0) GTEST_SKIP() << "a root of the test's own needs root (chroot)";
  const std::string kept = StillPass("Writing", 1) + StillPass("Reading", 1) + "\ncomplete";
  const std::string drive_line = ", compression 10, cache bypassed\n";
  const RootCase cases[] = {
      {{"/?"}, 0, UsageText, nullptr, nullptr},
      {{"/H", "/N"}, 0, UsageText, nullptr, nullptr},
      {{"/h"}, 0, UsageText, nullptr, nullptr},
      {{"/N", "/L:1"}, 0, TestLine(TestFileName) + kept, nullptr, "work"},
      {{"/n", "/L:1", "/nvme"},
       0,
       TestLine("/nvme/" + std::string(TestFileName)) + kept,
       nullptr,
       "nvme"},
      {{"/C:30", "/L:1", "/N"}, 0, TestLine(TestFileName, 30) + kept, nullptr, "work"},
      {{"/mnt/disk", "/D", "/L:1"},
       0,
       std::string("Test on file /mnt/disk/") + TestFileName + drive_line + StillPass("Writing", 1),
       "\ncomplete",
       nullptr},
      {{"/d", "/L:1", "/N"},
       0,
       std::string("Test on file ") + TestFileName + drive_line + StillPass("Writing", 1),
       "\ncomplete",
       "work"},
      {{"/Nope", "/L:1"},
       9,
       TestLine("/Nope/" + std::string(TestFileName)) + "Can't create file /Nope/" + TestFileName,
       nullptr,
       nullptr},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ScopedTempDir root;
    const char* const kDirectories[] = {"N",    "n",   "?",    "H",    "h",   "D",       "d",
                                        "C:30", "L:1", "nvme", "work", "mnt", "mnt/disk"};
    ASSERT_TRUE(std::all_of(std::begin(kDirectories), std::end(kDirectories),
                            [&](const char* name) { return MakeDirectory(root.Join(name)); }));
    ProgramRun run = RunInRoot(root, c.arguments);
    EXPECT_EQ(run.status, c.status);
    if (c.ends == nullptr) {
      EXPECT_EQ(run.output, c.output);
    } else {
      EXPECT_EQ(run.output.rfind(c.output, 0), 0u) << run.output;
      EXPECT_TRUE(EndsWith(run.output, c.ends)) << run.output;
    }
    // Only the create that finds no directory has a reason of the system's.
    EXPECT_EQ(run.errors, c.status == 9 ? Reason("No such file or directory",
                                                 "/Nope/" + std::string(TestFileName))
                                        : "");
    for (const char* name : kDirectories) {
      bool keeps = c.kept_in != nullptr && std::strcmp(name, c.kept_in) == 0;
      EXPECT_EQ(FileExists(root.Join(name) + "/" + TestFileName), keeps) << name;
    }
    EXPECT_FALSE(FileExists(root.Join(TestFileName)));
  }
}

}  // namespace
