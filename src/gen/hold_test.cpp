#include "gen/hold.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gen/file.h"
#include "gen/mem.h"
#include "gen/platform.h"
#include "gen/test_helper.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// The hold as the file layer takes it: FileCreate holds its file, and
// FileOpen and FileDelete keep to it.
class HoldTest : public testing::Test {
 protected:
  void TearDown() override {
    HoldRelease();
    EXPECT_EQ(MemAreasInUse(), 0) << "a test left a handle's name behind";
  }
  std::string Path(const std::string& name) { return dir_.Join(name); }
  ScopedTempDir dir_;
};

// The hold outlives the handle's close and keeps every other run out of the
// file until it is released.
TEST_F(HoldTest, CreatedFileIsHeldUntilReleased) {
  std::string path = Path("$$0$21$.$gh");
  FileClose(FileCreate(path.c_str(), ""));
  ProgramRun run = RunProgram({"/L:1"}, {dir_.path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_TRUE(EndsWith(run.output, "Can't create file $$0$21$.$gh")) << run.output;
  HoldRelease();
  run = RunProgram({"/L:1"}, {dir_.path()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(dir_.Names().empty());
}

#ifndef _WIN32
// Under the held file's name the open finds that file or none: a file put in
// its place is not it.
TEST_F(HoldTest, OpenUnderTheHeldNameTakesOnlyTheHeldFile) {
  std::string path = Path("held.dat");
  FileClose(FileCreate(path.c_str(), ""));
  ASSERT_EQ(rename(path.c_str(), Path("moved").c_str()), 0);
  WriteFile(path, "impostor");
  ExpectExit([&] { FileOpen(path.c_str(), ""); }, 47, "File " + path + " not found");
  FileDelete(path.c_str());
  EXPECT_EQ(ReadFile(path), "impostor");
  HoldRelease();
  FileClose(FileOpen(path.c_str(), ""));  // no one's test file now
}

// The file a failure would leave is the held file while its name names it:
// not one put in its place, not after it is gone, and none once let go.
TEST_F(HoldTest, FileLeftIsTheHeldFileWhileItsNameNamesIt) {
  std::string path = Path("held.dat");
  EXPECT_EQ(HoldFileLeft(), nullptr);
  FileClose(FileCreate(path.c_str(), ""));
  ASSERT_NE(HoldFileLeft(), nullptr);
  EXPECT_EQ(HoldFileLeft(), path);
  ASSERT_EQ(rename(path.c_str(), Path("moved").c_str()), 0);
  EXPECT_EQ(HoldFileLeft(), nullptr);
  WriteFile(path, "impostor");
  EXPECT_EQ(HoldFileLeft(), nullptr);
  ASSERT_EQ(rename(Path("moved").c_str(), path.c_str()), 0);
  EXPECT_EQ(HoldFileLeft(), path);
  HoldRelease();
  EXPECT_EQ(HoldFileLeft(), nullptr);
  FileDelete(path.c_str());
}
#else
// Run only as a child of the test below, as another process: tries the
// change that its argument names on the file that it names, and ends with 0
// or the system's error.
TEST(HeldFileTest, DISABLED_ChangeFromAnotherProcess) {
  std::string argument = TestArgument();
  size_t space = argument.find(' ');
  ASSERT_NE(space, std::string::npos) << "no change and file in '" << argument << "'";
  auto change = static_cast<FileChange>(std::stoi(argument.substr(0, space)));
  std::exit(static_cast<int>(TryFileChange(change, argument.substr(space + 1))));
}

struct ChangeCase {
  const char* name;
  FileChange change;
  unsigned long while_held;  // the system's answer while the file is held
};

// While the file is held, its name names it and no other run writes it:
// only a reader that shares everything gets in. Afterwards all may.
TEST_F(HoldTest, HeldFileIsOpenOnlyToReadersUntilReleased) {
  const ChangeCase cases[] = {
      {"rename", FileChange::kRename, kSharingViolation},
      {"delete", FileChange::kDelete, kSharingViolation},
      {"open for writing", FileChange::kOpenForWriting, kSharingViolation},
      {"open for reading", FileChange::kOpenForReading, 0},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("held.dat");
    int16_t handle = FileCreate(path.c_str(), "");
    FileWrite(handle, const_cast<char*>("held"), 4);
    FileClose(handle);
    std::string argument = std::to_string(static_cast<int>(c.change)) + " " + path;
    ProgramRun run = RunTests("HeldFileTest.DISABLED_ChangeFromAnotherProcess", argument);
    EXPECT_EQ(run.status, static_cast<int>(c.while_held)) << run.output;
    HoldRelease();
    EXPECT_EQ(ReadFile(path), "held");
    run = RunTests("HeldFileTest.DISABLED_ChangeFromAnotherProcess", argument);
    EXPECT_EQ(run.status, 0) << run.output;
    std::remove(path.c_str());
    std::remove((path + ".moved").c_str());
  }
}

// Windows keeps a directory in place while a file in it is open; wine does
// not, and so lets another file take the held file's path, as a link in the
// path that is pointed elsewhere would on Windows.
bool DirectoryMovesWithAnOpenFile() {
  ScopedTempDir dir;
  std::string probe = dir.Join("probe");
  if (!MakeDirectory(probe)) return false;
  int open_file = OpenDescriptor(probe + "\\file");
  bool moved = TryFileChange(FileChange::kRename, probe) == 0;
  CloseDescriptor(open_file);
  return moved;
}

// Makes dir\held.dat, held, with "held" in it; then moves dir away to
// dir.moved and puts a file with "impostor" at the held file's path.
void HoldThenSwap(const std::string& dir, const std::string& path) {
  if (!MakeDirectory(dir)) std::abort();
  int16_t handle = FileCreate(path.c_str(), "");
  FileWrite(handle, const_cast<char*>("held"), 4);
  FileClose(handle);
  if (TryFileChange(FileChange::kRename, dir) != 0 || !MakeDirectory(dir)) std::abort();
  WriteFile(path, "impostor");
}

// Under the held file's name the open finds that file or none, and the
// delete removes that file only.
TEST_F(HoldTest, OpenUnderTheHeldNameTakesOnlyTheHeldFile) {
  if (!DirectoryMovesWithAnOpenFile()) GTEST_SKIP() << "no other file can take the held one's path";
  std::string opened = Path("opened");
  std::string path = opened + "\\held.dat";
  ExpectExit(
      [&] {
        HoldThenSwap(opened, path);
        FileOpen(path.c_str(), "");
      },
      47, "File " + path + " not found");
  EXPECT_EQ(ReadFile(path), "impostor");
  EXPECT_EQ(ReadFile(opened + ".moved\\held.dat"), "held");

  std::string deleted = Path("deleted");
  path = deleted + "\\held.dat";
  HoldThenSwap(deleted, path);
  FileDelete(path.c_str());
  HoldRelease();
  EXPECT_EQ(ReadFile(path), "impostor");
  EXPECT_EQ(ReadFile(deleted + ".moved\\held.dat"), "held");
}

// Where the interrupt comes.
enum class Stage { kWriting, kClosed, kReading, kReleased };

struct InterruptCase {
  const char* name;
  bool delete_on_interrupt;  // the run was not to keep its file
  Stage stage;
  bool deleted;
};

// The interrupt runs the cleanup in a thread of its own, and the system's
// default handler then ends the process.
TEST_F(HoldTest, InterruptDeletesTheHeldFile) {
  const InterruptCase cases[] = {
      {"while writing", true, Stage::kWriting, true},
      {"between the passes", true, Stage::kClosed, true},
      {"while reading", true, Stage::kReading, true},
      {"kept", false, Stage::kWriting, false},
      {"released", true, Stage::kReleased, false},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("interrupted.dat");
    ExpectExit(
        [&] {
          if (c.delete_on_interrupt) HoldDeleteOnInterrupt();
          int16_t handle = FileCreate(path.c_str(), "");
          FileWrite(handle, const_cast<char*>("data"), 4);
          if (c.stage != Stage::kWriting) FileClose(handle);
          if (c.stage == Stage::kReading) FileOpen(path.c_str(), "");
          if (c.stage == Stage::kReleased) HoldRelease();
          if (!InterruptThisProcess()) std::exit(251);
        },
        InterruptedStatus(), "");
    EXPECT_EQ(FileExists(path), !c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(ReadFile(path), "data");
    }
    std::remove(path.c_str());
  }
}

// A Ctrl-C that comes while the create has its file open but has not yet
// recorded it waits for the recording, and then takes the file along. The
// probe gives the handler's thread a second in which it would otherwise have
// run and ended the process with the file left behind.
void InterruptAtTheCreate() {
  SysSetCreateProbe(nullptr);
  if (!StartInterruptOfThisProcess()) std::exit(251);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(HoldTest, InterruptAtTheCreateTakesTheNewFileAlong) {
  std::string path = Path("interrupted.dat");
  ExpectExit(
      [&] {
        HoldDeleteOnInterrupt();
        SysSetCreateProbe(InterruptAtTheCreate);
        (void)FileCreate(path.c_str(), "");
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::exit(252);
      },
      InterruptedStatus(), "");
  EXPECT_FALSE(FileExists(path));
  std::remove(path.c_str());
}
#endif

}  // namespace
