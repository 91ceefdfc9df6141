#include "gen/file.h"

#include <fcntl.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gen/file_internal.h"
#include "gen/hold.h"
#include "gen/lowlevel.h"
#include "gen/mem.h"
#include "gen/test_helper.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// The names below use the backslash; each platform's own separator stands
// in its place.
std::string Native(std::string name) {
  std::replace(name.begin(), name.end(), '\\', kFileSeparator);
  return name;
}

struct MakeNameCase {
  const char* name;
  const char* extension;
  const char* result;
};

TEST(FileMakeNameTest, DefaultAndForcedExtensions) {
  const MakeNameCase cases[] = {
      {"A:\\DIR\\TEST.DAT", "", "A:\\DIR\\TEST.DAT"},
      {"A:\\DIR\\TEST.DAT", "BAK", "A:\\DIR\\TEST.DAT"},
      {"A:\\DIR\\TEST.DAT", ".BAK", "A:\\DIR\\TEST.BAK"},
      {"A:\\DIR\\TEST", "BAK", "A:\\DIR\\TEST.BAK"},
      {"A:\\DIR\\TEST", ".BAK", "A:\\DIR\\TEST.BAK"},
      {"A:\\DIR\\TEST", "", "A:\\DIR\\TEST."},
      {"A:\\D.X\\TEST", "BAK", "A:\\D.X\\TEST.BAK"},
      {".X", "", ".X."},
      {"", "BAK", ".BAK"},
      {"$$0$21$.$gh", "", "$$0$21$.$gh"},
  };
  for (const MakeNameCase& c : cases) {
    std::string name = Native(c.name);
    SCOPED_TRACE(name);
    const char* result = FileMakeName(name.c_str(), c.extension);
    EXPECT_EQ(result, FileNameBuffer);
    EXPECT_EQ(FileCurrentName, FileNameBuffer);
    EXPECT_EQ(std::string(result), Native(c.result));
  }
}

TEST(FileMakeNameTest, OnlyTheSeparatorEndsTheLastComponent) {
#ifdef _WIN32
  EXPECT_STREQ(FileMakeName("A:\\D.X/TEST", ""), "A:\\D.X/TEST");
#else
  EXPECT_STREQ(FileMakeName("A\\D.X\\TEST", ""), "A\\D.X\\TEST");
  EXPECT_STREQ(FileMakeName("D.X:TEST", ""), "D.X:TEST");
#endif
}

TEST(FileMakeNameTest, NamePartKeeps124Characters) {
  std::string long_name(130, 'n');
  EXPECT_EQ(std::string(FileMakeName(long_name.c_str(), "")), std::string(124, 'n') + ".");
  std::string dotted = std::string(127, 'a') + ".txt";
  EXPECT_EQ(std::string(FileMakeName(dotted.c_str(), "")), std::string(124, 'a') + ".txt");
  // A long extension is cut at the end of the buffer, never written past it.
  std::string extension(300, 'e');
  EXPECT_EQ(std::strlen(FileMakeName(long_name.c_str(), extension.c_str())), 128u);
}

std::vector<unsigned> transfer_counts;
void RecordTransfer(int16_t /*handle*/, uint16_t count, int /*direction*/) {
  transfer_counts.push_back(count);
}

class FileTest : public testing::Test {
 protected:
  void SetUp() override { transfer_counts.clear(); }
  void TearDown() override {
    RawSetProbe(nullptr);
    HoldRelease();
    EXPECT_EQ(MemAreasInUse(), 0) << "a test left a handle's name behind";
  }
  std::string Path(const std::string& name) { return dir_.Join(name); }
  // What the file holds once the layer has let go of it: on Windows the hold
  // admits only readers that share deletion, and std::ifstream does not.
  static std::string ReadReleased(const std::string& path) {
    HoldRelease();
    return ReadFile(path);
  }
  ScopedTempDir dir_;
};

struct ReadBackCase {
  size_t size;
  int stride;  // byte i is i * stride + i / 256, so that no chunk repeats another
};

// Through the layer and back, and as the file holds them: one chunk, several,
// and a last one that is short.
TEST_F(FileTest, WrittenBytesReadBackExactly) {
  const ReadBackCase cases[] = {{1000, 3}, {100000, 7}, {130000, 11}};
  for (const ReadBackCase& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> out(c.size);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * c.stride + i / 256);
    std::string path = Path("data" + std::to_string(c.size) + ".bin");
    int16_t handle = FileCreate(path.c_str(), "");
    EXPECT_STREQ(FileCurrentName, path.c_str());
    FileWrite(handle, out.data(), static_cast<uint32_t>(out.size()));
    FileClose(handle);
    EXPECT_STREQ(FileCurrentName, path.c_str());  // the closed handle's name
    EXPECT_TRUE(ReadReleased(path) == std::string(out.begin(), out.end()));

    std::vector<char> in(c.size);
    handle = FileOpen(path.c_str(), "");
    FileRead(handle, in.data(), static_cast<uint32_t>(in.size()));
    FileClose(handle);
    EXPECT_TRUE(in == out);
  }
}

TEST_F(FileTest, CreateEmptiesAnExistingFile) {
  std::string path = Path("old.txt");
  WriteFile(path, "previous contents");
  int16_t handle = FileCreate(path.c_str(), "");
  FileWrite(handle, const_cast<char*>("new"), 3);
  FileClose(handle);
  EXPECT_EQ(ReadReleased(path), "new");
}

struct DeviceCase {
  const char* name;
  int handle;
};

// Only a disk file open for writing has anything to commit at its close: its
// flush succeeds, and the close of a pipe or a device, which could not take
// one, tries none and fails for none. That the flush reaches the drive, and
// that its failure raises, FlushTest shows on a real device.
TEST_F(FileTest, CloseOfWrittenFilesPipesAndDevicesSucceeds) {
  std::string path = Path("flushed.dat");
  int16_t handle = FileCreate(path.c_str(), "");
  FileWrite(handle, const_cast<char*>("flushed"), 7);
  FileClose(handle);
  FileClose(FileOpen(path.c_str(), ""));
  EXPECT_EQ(ReadReleased(path), "flushed");
  int read_end = -1;
  int write_end = -1;
  ASSERT_TRUE(MakePipe(&read_end, &write_end));
  // A flush would wait until a reader had taken all of it.
  ASSERT_TRUE(WriteDescriptor(write_end, "unread"));
  const DeviceCase cases[] = {
      {"a pipe's write end, its data unread", write_end},
      {"a pipe's read end", read_end},
      {kNullDevice, OpenDescriptor(kNullDevice)},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.handle, 0);
    ASSERT_LT(c.handle, kFileHandleCount);
    FileRemember(static_cast<int16_t>(c.handle), c.name);
    FileClose(static_cast<int16_t>(c.handle));
    EXPECT_EQ(FileHasName(static_cast<int16_t>(c.handle)), 0);
  }
}

// A file with a second name is someone else's file under the first one:
// the create leaves it as it is.
TEST_F(FileTest, CreateRefusesAFileWithASecondName) {
  std::string other = Path("other");
  std::string link = Path("link.dat");
  WriteFile(other, "someone else's");
  // On Windows a death test's child runs this again and finds the link made.
  ASSERT_TRUE(FileExists(link) || MakeHardLink(other, link));
  ExpectExit([&] { FileCreate(link.c_str(), ""); }, 9, "Can't create file " + link);
  EXPECT_EQ(ReadFile(other), "someone else's");
  EXPECT_EQ(ReadFile(link), "someone else's");
}

TEST_F(FileTest, BareDotOfTheBuiltNameIsNoPartOfTheFilesName) {
  std::string path = Path("plain");
  int16_t handle = FileCreate(path.c_str(), "");
  EXPECT_EQ(std::string(FileCurrentName), path + ".");
  FileClose(handle);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"plain"});
  FileClose(FileOpen(path.c_str(), ""));
  FileClose(FileOpen((path + ".").c_str(), ""));
}

TEST_F(FileTest, TransfersAreCutIntoChunksOf61440) {
  std::vector<char> bytes(100000, 'x');
  RawSetProbe(RecordTransfer);
  int16_t handle = FileCreate(Path("chunks.bin").c_str(), "");
  FileWrite(handle, bytes.data(), 100000);
  EXPECT_EQ(transfer_counts, (std::vector<unsigned>{61440, 38560}));
  FileWrite(handle, bytes.data(), 0);
  FileSeek(handle, 0);
  transfer_counts.clear();
  FileRead(handle, bytes.data(), 61440);
  FileRead(handle, bytes.data(), 0);
  EXPECT_EQ(transfer_counts, (std::vector<unsigned>{61440}));
  FileClose(handle);
}

TEST_F(FileTest, ReadPastTheEndIsTooShortUnderTheOpenedName) {
  std::string path = Path("short.dat");
  WriteFile(path, std::string(1000, 's'));
  ExpectExit(
      [&] {
        char buffer[2000];
        FileRead(FileOpen(path.c_str(), ""), buffer, 2000);
      },
      180, "File " + path + " is too short");
}

// Once the cache is dropped the file's bytes read back exactly, into a large
// block, up to its real end, which need be no sector's; reading past that
// end is still too short. On Windows such reads move whole sectors: a count
// that ends inside one fills the buffer to that sector's end.
TEST_F(FileTest, ReadAfterTheDropReachesTheRealEndAndNoFurther) {
  std::string bytes;
  for (int i = 0; i < 12288; ++i) bytes += static_cast<char>(i * 7 + i / 256);
  std::string path = Path("sectors.dat");
  WriteFile(path, bytes.substr(0, 5000));
  char* buffer = static_cast<char*>(MemFarAlloc(8192));
  int16_t handle = FileOpen(path.c_str(), "");
  FileDropCache(handle);
  FileRead(handle, buffer, 5000);
  EXPECT_TRUE(std::string(buffer, 5000) == bytes.substr(0, 5000));
  FileClose(handle);
  ExpectExit(
      [&] {
        int16_t again = FileOpen(path.c_str(), "");
        FileDropCache(again);
        FileRead(again, buffer, 6000);
      },
      180, "File " + path + " is too short");

  WriteFile(path, bytes);
  std::memset(buffer, 0, 8192);
  handle = FileOpen(path.c_str(), "");
  FileDropCache(handle);
  FileRead(handle, buffer, 4096);
  FileRead(handle, buffer, 1000);
  EXPECT_TRUE(std::string(buffer, 1000) == bytes.substr(4096, 1000));
#ifdef _WIN32
  EXPECT_TRUE(std::string(buffer, 4096) == bytes.substr(4096, 4096)) << "no whole sector read";
  EXPECT_EQ(FileCachedKbytes(handle, 12), 0);
#endif
  FileClose(handle);
  MemFarFree(buffer);
}

// An output file of the run: the name as given, with no extension added,
// emptied when it is there, not held, and its failure names it as given.
TEST_F(FileTest, OutputIsCreatedUnderItsOwnNameAndNotHeld) {
  std::string path = Path("profile");
  WriteFile(path, "previous contents");
  int16_t handle = FileCreateOutput(path.c_str());
  EXPECT_STREQ(FileCurrentName, path.c_str());
  FileWrite(handle, const_cast<char*>("new"), 3);
  FileStartWriteback(handle, 0, 3);  // asks, and never fails
  FileClose(handle);
  EXPECT_EQ(ReadFile(path), "new");
  // Not held: the test file can be created meanwhile.
  handle = FileCreateOutput(path.c_str());
  int16_t test_file = FileCreate(Path("test.dat").c_str(), "");
  FileClose(test_file);
  FileClose(handle);
  HoldRelease();  // on Windows a death test's child runs the test again
  EXPECT_EQ(ReadFile(path), "");
  std::string missing = Path("missing") + Native("\\profile");
  ExpectExit([&] { FileCreateOutput(missing.c_str()); }, 9, "Can't create file " + missing);
}

TEST_F(FileTest, FailedCreateNamesTheBuiltName) {
  std::string missing = Path("missing") + Native("\\TEST");
  ExpectExit([&] { FileCreate(missing.c_str(), ""); }, 9, "Can't create file " + missing + ".");
}

// The free space of the directory's file system, as the system's other call
// tells it (the two readings may differ by what others write meanwhile);
// where the system cannot tell, the file to be made there cannot be.
TEST_F(FileTest, FreeSpaceIsWhatTheFileSystemGivesThisUser) {
  bool in_memory = true;
  const uint64_t free_bytes = FileFreeSpace(dir_.path().c_str(), "x.dat", &in_memory);
  const uint64_t other = FreeBytes(dir_.path());
  ASSERT_GT(other, 0u);
  const uint64_t slack = uint64_t{256} << 20;
  EXPECT_LT(free_bytes, other + slack);
  EXPECT_GT(free_bytes + slack, other);
  std::string missing = Path("missing");
  std::string name = missing + Native("\\x.dat");
  ExpectExit([&] { FileFreeSpace(missing.c_str(), name.c_str(), &in_memory); }, 9,
             "Can't create file " + name);
}

TEST_F(FileTest, FailedOpenIsNotFound) {
  std::string missing = Path("absent.dat");
  ExpectExit([&] { FileOpen(missing.c_str(), ""); }, 47, "File " + missing + " not found");
  ExpectExit([&] { FileOpenAs(missing.c_str(), "", O_RDONLY, nullptr); }, 122,
             "Assertion failed at '..\\GEN\\FILE' line 143");
}

#ifndef _WIN32
// Creating a link takes privileges on Windows, and a file size limit has no
// counterpart there.
TEST_F(FileTest, LinkAtTheFilesPlaceIsNotFollowed) {
  std::string target = Path("precious");
  std::string link = Path("link.dat");
  WriteFile(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ExpectExit([&] { FileCreate(link.c_str(), ""); }, 9, "Can't create file " + link);
  EXPECT_EQ(ReadFile(target), "keep me");
}

TEST_F(FileTest, DiskFullKeepsWhatWasWritten) {
  std::string path = Path("full.dat");
  ExpectExit(
      [&] {
        rlimit limit = {50000, 50000};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
          std::abort();
        }
        std::vector<char> bytes(100000, 'f');
        FileWrite(FileCreate(path.c_str(), ""), bytes.data(), 100000);
      },
      221, "Disk full writing file " + path);
  EXPECT_TRUE(ReadFile(path) == std::string(50000, 'f')) << ReadFile(path).size();
}
#endif

TEST_F(FileTest, HandleNamedByNumberIsTakenOverAndRewound) {
  std::string path = Path("seven");
  int fd = OpenDescriptor(path);
  ASSERT_TRUE(WriteDescriptor(fd, "abcdef"));
  ASSERT_TRUE(MoveDescriptor(fd, 7));
  EXPECT_EQ(FileOpen("\\\\7", ""), 7);
  EXPECT_EQ(FileHasName(7), 1);
  EXPECT_STREQ(FileCurrentName, "");
  char buffer[3];
  FileRead(7, buffer, 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(FileOpen("\\\\ +7junk", ""), 7);  // a named handle keeps its name
  FileRead(7, buffer, 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  FileClose(7);
  EXPECT_EQ(FileHasName(7), 0);
}

struct HandleNumberCase {
  const char* name;
  int status;
  const char* output;
};

TEST_F(FileTest, BadHandleNumbers) {
  CloseDescriptor(9);
  const HandleNumberCase cases[] = {
      {"\\\\x", 30, "Bad file name \\\\x."},  // no digits: 0
      {"\\\\0", 30, "Bad file name \\\\0."},
      {"\\\\65536", 30, "Bad file name \\\\65536."},  // the low 16 bits: 0
      {"\\\\25", 202, "Too many handles"},
      {"\\\\-1", 202, "Too many handles"},
      {"\\\\9", 247, "Seek error for "},  // in range, but not open
  };
  for (const HandleNumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectExit([&] { FileOpen(c.name, ""); }, c.status, c.output);
  }
}

TEST_F(FileTest, EveryHandleIsCheckedBeforeAnySystemCall) {
  char buffer[1];
  RawSetProbe(RecordTransfer);
  ExpectExit([&] { FileRead(20, buffer, 0); }, 202, "Too many handles");
  ExpectExit([&] { FileWrite(-1, buffer, 0); }, 202, "Too many handles");
  ExpectExit([] { FileSeek(32767, 0); }, 202, "Too many handles");
  ExpectExit([] { FileClose(20); }, 202, "Too many handles");
  EXPECT_TRUE(transfer_counts.empty());
}

TEST_F(FileTest, SeekSetsThePosition) {
  std::string path = Path("seek.dat");
  WriteFile(path, "0123456789");
  int16_t handle = FileOpen(path.c_str(), "");
  FileSeek(handle, 4);
  FileSeek(handle, 4);
  char buffer[2];
  FileRead(handle, buffer, 2);
  EXPECT_EQ(std::string(buffer, 2), "45");
  FileSeek(handle, 100);  // past the end is no failure
  FileClose(handle);
  ExpectExit(
      [&] {
        int16_t reopened = FileOpen(path.c_str(), "");
        FileSeek(reopened, -1);
      },
      247, "Seek error for " + path);
}

TEST_F(FileTest, CloseOfAHandleThatIsNotOpenRaisesTheSystemText) {
  CloseDescriptor(11);
  ExpectExit(
      [] {
        FileRemember(11, "named");
        FileClose(11);
      },
      101, std::strerror(EBADF));
}

TEST_F(FileTest, NameTableAssertions) {
  std::string path = Path("assert.dat");
  ExpectExit([&] { FileClose(static_cast<int16_t>(OpenDescriptor(path))); }, 122,
             "Assertion failed at '..\\GEN\\FILE' line 42");
  ExpectExit(
      [] {
        FileRemember(5, "a");
        FileRemember(5, "b");
      },
      122, "Assertion failed at '..\\GEN\\FILE' line 50");
}

TEST_F(FileTest, ForgottenNameLongerThanTheBufferIsCut) {
  // The layer itself stores only built names, but FileRemember takes any.
  std::string long_name(300, 'r');
  FileRemember(6, long_name.c_str());
  FileForget(6);
  EXPECT_EQ(FileCurrentName, FileNameBuffer);
  EXPECT_EQ(std::string(FileNameBuffer), long_name.substr(0, sizeof FileNameBuffer - 1));
}

}  // namespace
