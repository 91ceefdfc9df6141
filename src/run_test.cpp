#include "run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gen/clock.h"
#include "gen/err.h"
#include "gen/file.h"
#include "gen/lowlevel.h"
#include "gen/mem.h"
#include "gen/test_helper.h"
#include "gtest/gtest.h"
#include "test_util.h"
#include "testdata.h"

namespace {

// What the passes did, in order: "clock" for each clock reading, "write"
// and "read" for each transfer, "flush" and "drop" for each of those steps.
std::vector<std::string> events;

// Clock readings that a test sets, one per call: ticks of 55 ms for the
// default run, milliseconds for a run that times the drive.
std::vector<uint32_t> ticks;
size_t next_tick;
bool ScriptedTicks(uint32_t* reading) {
  *reading = next_tick < ticks.size() ? ticks[next_tick++] : ticks.back();
  events.push_back("clock");
  return true;
}

// The answer each step gets in place of the system's, or -1 for the
// system's own.
int flush_answer = -1;
int drop_answer = -1;
int RecordStep(int step) {
  events.push_back(step == kFileStepFlush ? "flush" : "drop");
  return step == kFileStepFlush ? flush_answer : drop_answer;
}

// The drive's counters that a test sets, in bytes, one per reading; an
// empty list is a drive that cannot tell.
std::vector<uint64_t> drive_readings;
size_t next_drive_reading;
bool ScriptedDrive(bool written, uint64_t* bytes) {
  events.push_back(written ? "drive written" : "drive read");
  if (next_drive_reading >= drive_readings.size()) return false;
  *bytes = drive_readings[next_drive_reading++];
  return true;
}

// A drive that cannot tell, as a tmpfs: the tests' reports do not depend on
// the drive under their directory.
bool NoDrive(bool /*written*/, uint64_t* /*bytes*/) { return false; }

struct Transfer {
  unsigned count;
  int direction;
  bool operator==(const Transfer& other) const {
    return count == other.count && direction == other.direction;
  }
};
std::vector<Transfer> transfers;
void RecordTransfer(int16_t /*handle*/, uint16_t count, int direction) {
  transfers.push_back({count, direction});
  events.push_back(direction == kRawRead ? "read" : "write");
}

// Runs each test in a fresh temporary directory of its own.
class RunTestTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = CurrentDirectory();
    ASSERT_NE(previous_, "");
    ASSERT_TRUE(ChangeDirectory(dir_.path()));
    transfers.clear();
    events.clear();
    flush_answer = -1;
    drop_answer = -1;
    FileSetDriveSource(NoDrive);
  }
  void TearDown() override {
    ClockSetTickSource(nullptr);
    RawSetProbe(nullptr);
    FileSetStepAnswer(nullptr);
    FileSetDriveSource(nullptr);
    EXPECT_TRUE(ChangeDirectory(previous_));
    EXPECT_EQ(MemAreasInUse(), 0);
  }
  static void SetTicks(std::vector<uint32_t> readings) {
    ticks = std::move(readings);
    next_tick = 0;
    ClockSetTickSource(ScriptedTicks);
  }
  std::string previous_;
  ScopedTempDir dir_;
};

struct ReportCase {
  const char* name;
  std::vector<uint32_t> ticks;  // the four clock readings
  int32_t comp;
  int32_t length;
  const char* report;
  uint16_t drive;
  uint16_t unique = 0;
};

// The report to the byte, for the readings a scripted clock gives.
TEST_F(RunTestTest, ReportsEachPassAsTheClockSawIt) {
  const ReportCase cases[] = {
      {"the default run, 164 and 90 ticks",
       {1000, 1164, 2000, 2090},
       10,
       5000,
       "Test on file $$0$21$.$gh, compression 10\n"
       "\n"
       "Writing  5000 kbytes     9.02 seconds\n"
       "Writing rate           554.3 kbytes per second\n"
       "\n"
       "Reading  5000 kbytes     4.95 seconds\n"
       "Reading rate          1010.1 kbytes per second\n"
       "\n",
       0},
      {"a write pass within one tick",
       {7, 7, 7, 8},
       30,
       1,
       "Test on file $$0$21$.$gh, compression 30\n"
       "\n"
       "Writing     1 kbytes     0.00 seconds\n"
       "Too short file - cannot compute exact operation time\n"
       "Try to increase file length by specifing greater /L:length\n"
       "\n"
       "Reading     1 kbytes     0.06 seconds\n"
       "Reading rate            18.2 kbytes per second\n"
       "\n",
       0},
      {"a run that times the drive, 16500 and 2750 milliseconds",
       {1000, 17500, 20000, 22750},
       10,
       5000,
       "Test on file $$0$21$.$gh, compression 10, cache bypassed\n"
       "\n"
       "Writing  5000 kbytes    16.50 seconds\n"
       "Writing rate           303.0 kbytes per second\n"
       "\n"
       "Reading  5000 kbytes     2.75 seconds\n"
       "Reading rate          1818.2 kbytes per second\n"
       "\n",
       1},
      {"the drive to the millisecond, 9017 and 4951 milliseconds, not in ticks",
       {1000, 10017, 20000, 24951},
       10,
       5000,
       "Test on file $$0$21$.$gh, compression 10, cache bypassed\n"
       "\n"
       "Writing  5000 kbytes     9.02 seconds\n"
       "Writing rate           554.5 kbytes per second\n"
       "\n"
       "Reading  5000 kbytes     4.95 seconds\n"
       "Reading rate          1009.9 kbytes per second\n"
       "\n",
       1},
      {"a read pass of the drive within one millisecond",
       {7, 8, 9, 9},
       160,
       1,
       "Test on file $$0$21$.$gh, compression 160, cache bypassed\n"
       "\n"
       "Writing     1 kbytes     0.00 seconds\n"
       "Writing rate          1000.0 kbytes per second\n"
       "\n"
       "Reading     1 kbytes     0.00 seconds\n"
       "Too short file - cannot compute exact operation time\n"
       "Try to increase file length by specifing greater /L:length\n"
       "\n",
       1},
      {"unique blocks, in ticks",
       {1000, 1164, 2000, 2090},
       30,
       5000,
       "Test on file $$0$21$.$gh, compression 30, unique blocks\n"
       "\n"
       "Writing  5000 kbytes     9.02 seconds\n"
       "Writing rate           554.3 kbytes per second\n"
       "\n"
       "Reading  5000 kbytes     4.95 seconds\n"
       "Reading rate          1010.1 kbytes per second\n"
       "\n",
       0,
       1},
      {"unique blocks on the drive, in milliseconds",
       {1000, 10017, 20000, 24951},
       10,
       5000,
       "Test on file $$0$21$.$gh, compression 10, cache bypassed, unique blocks\n"
       "\n"
       "Writing  5000 kbytes     9.02 seconds\n"
       "Writing rate           554.5 kbytes per second\n"
       "\n"
       "Reading  5000 kbytes     4.95 seconds\n"
       "Reading rate          1009.9 kbytes per second\n"
       "\n",
       1,
       1},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetTicks(c.ticks);
    const RunSettings settings = {"", c.comp, c.length, 0, c.drive, c.unique};
    EXPECT_EQ(CapturedOutput([&] { RunTest(settings); }), c.report);
    EXPECT_TRUE(dir_.Names().empty());
  }
}

using Events = std::vector<std::string>;

// The flush lies between the last write and the clock reading that ends the
// write pass, the drop before the read pass's first reading; the default
// run asks for neither.
TEST_F(RunTestTest, DriveRunFlushesInsideTheWriteIntervalAndDropsBeforeTheRead) {
  RawSetProbe(RecordTransfer);
  FileSetStepAnswer(RecordStep);
  SetTicks({1, 2, 3, 4});
  CapturedOutput([] { RunTest({"", 10, 40, 0, 1}); });
  EXPECT_EQ(events, (Events{"clock", "write", "write", "flush", "clock", "drop", "clock", "read",
                            "read", "clock"}));
  events.clear();
  SetTicks({1, 2, 3, 4});
  CapturedOutput([] { RunTest({"", 10, 40, 0, 0}); });
  EXPECT_EQ(events, (Events{"clock", "write", "write", "clock", "clock", "read", "read", "clock"}));
}

// The drive's counters are read right outside each clock reading of a pass
// that times the drive, and what they moved is reported after the pass's
// lines, the read pass's note among them. The default run never asks.
TEST_F(RunTestTest, DriveRunReportsWhatTheDriveMovedInEachPass) {
  RawSetProbe(RecordTransfer);
  FileSetDriveSource(ScriptedDrive);
  FileSetStepAnswer(RecordStep);
  drop_answer = EINVAL;  // the file stays in memory, and the note says so
  drive_readings = {1000u << 20, (1000u << 20) + 40 * 1024 + 512, 7u << 30,
                    (7u << 30) + 39 * 1024 + 1023};
  next_drive_reading = 0;
  SetTicks({1000, 1500, 2000, 2400});
  std::string report = CapturedOutput([] { RunTest({"", 10, 40, 0, 1}); });
  EXPECT_EQ(report,
            "Test on file $$0$21$.$gh, compression 10, cache bypassed\n"
            "\n"
            "Writing    40 kbytes     0.50 seconds\n"
            "Writing rate            80.0 kbytes per second\n"
            "Drive moved 40 kbytes\n"
            "\n"
            "Reading    40 kbytes     0.40 seconds\n"
            "Reading rate           100.0 kbytes per second\n"
            "Cache not bypassed for 40 of 40 kbytes\n"
            "Drive moved 39 kbytes\n"
            "\n");
  EXPECT_EQ(events,
            (Events{"drive written", "clock", "write", "write", "flush", "clock", "drive written",
                    "drop", "drive read", "clock", "read", "read", "clock", "drive read"}));
  events.clear();
  next_drive_reading = 0;
  SetTicks({1, 2, 3, 4});
  CapturedOutput([] { RunTest({"", 10, 40, 0, 0}); });
  EXPECT_EQ(events, (Events{"clock", "write", "write", "clock", "clock", "read", "read", "clock"}));
}

// Where the counters cannot be read, before the pass or after it, or went
// back meanwhile, there is no line, and the run goes on.
TEST_F(RunTestTest, DriveThatCannotTellGivesNoLine) {
  FileSetDriveSource(ScriptedDrive);
  const std::vector<uint64_t> cases[] = {{}, {5000}, {5000, 4000, 5000, 4000}};
  for (const auto& readings : cases) {
    SCOPED_TRACE(readings.size());
    drive_readings = readings;
    next_drive_reading = 0;
    SetTicks({1, 2, 3, 4});
    std::string report = CapturedOutput([] { RunTest({"", 10, 1, 0, 1}); });
    EXPECT_EQ(report.find("Drive moved"), std::string::npos) << report;
    EXPECT_TRUE(EndsWith(report, "Reading rate          1000.0 kbytes per second\n\n") ||
                EndsWith(report, "of 1 kbytes\n\n"))
        << report;
  }
}

// The flush that times the drive fails as the one at the close does.
TEST_F(RunTestTest, RefusedFlushOfTheDriveRunIsRaised) {
  const std::string before =
      "Test on file $$0$21$.$gh, compression 10, cache bypassed\n\nWriting     1 kbytes   ";
  const struct {
    int error;
    int status;
    std::string output;
  } cases[] = {
      {ENOSPC, 221, before + "Disk full writing file $$0$21$.$gh"},
      {EIO, 102, before + std::strerror(EIO)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ExpectExit(
        [&] {
          flush_answer = c.error;
          FileSetStepAnswer(RecordStep);
          RunTest({"", 10, 1, 0, 1});
        },
        c.status, c.output);
  }
}

// Where the system will not flush or drop the cache, the run goes on without
// that step. The file just written is then still in memory, all of it, and
// the report says so.
TEST_F(RunTestTest, DriveRunWithoutAFlushOrADropCompletesAndSaysWhatItRead) {
  SetTicks({1, 2, 3, 4});
  FileSetStepAnswer(RecordStep);
  flush_answer = 0;  // a file system that cannot flush: nothing done
  drop_answer = EINVAL;
  std::string report = CapturedOutput([] { RunTest({"", 10, 64, 0, 1}); });
  EXPECT_EQ(report,
            "Test on file $$0$21$.$gh, compression 10, cache bypassed\n"
            "\n"
            "Writing    64 kbytes     0.00 seconds\n"
            "Writing rate         64000.0 kbytes per second\n"
            "\n"
            "Reading    64 kbytes     0.00 seconds\n"
            "Reading rate         64000.0 kbytes per second\n"
            "Cache not bypassed for 64 of 64 kbytes\n"
            "\n");
  EXPECT_TRUE(dir_.Names().empty());
}

// A file system that cannot flush at all (EINVAL, as some FUSE file systems
// answer) leaves what the write pass wrote where the system holds it: the
// pass says so after its rate, or after its two lines of "Too short file",
// as the read pass does. The readings are milliseconds, as /D reads them.
TEST_F(RunTestTest, DriveRunWhoseWriteCannotBeFlushedSaysSo) {
  const std::string note = "Cache not bypassed for 64 of 64 kbytes\n";
  const std::string too_short =
      "  0.00 seconds\n"
      "Too short file - cannot compute exact operation time\n"
      "Try to increase file length by specifing greater /L:length\n";
  const struct {
    std::vector<uint32_t> ticks;
    std::string write_pass;
  } cases[] = {
      {{1, 56, 100, 155},
       "  0.06 seconds\nWriting rate          1163.6 kbytes per second\n" + note},
      {{1, 1, 100, 155}, too_short + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks[1]);
    SetTicks(c.ticks);
    FileSetStepAnswer(RecordStep);
    flush_answer = EINVAL;
    drop_answer = EINVAL;
    std::string report = CapturedOutput([] { RunTest({"", 10, 64, 0, 1}); });
    EXPECT_EQ(report,
              "Test on file $$0$21$.$gh, compression 10, cache bypassed\n"
              "\n"
              "Writing    64 kbytes   " +
                  c.write_pass +
                  "\n"
                  "Reading    64 kbytes     0.06 seconds\n"
                  "Reading rate          1163.6 kbytes per second\n" +
                  note + "\n");
    EXPECT_TRUE(dir_.Names().empty());
  }
}

bool UnreadableTicks(uint32_t* /*reading*/) { return false; }

// No time is made up: the pass ends at its first clock reading, and the file
// stays as the failure left it.
TEST_F(RunTestTest, ClockThatCannotBeReadEndsTheRunWithAnAssertion) {
  ExpectExit(
      [] {
        ClockSetTickSource(UnreadableTicks);
        RunTest({"", 10, 1, 0});
      },
      122,
      "Test on file $$0$21$.$gh, compression 10\n\nWriting     1 kbytes   "
      "Assertion failed at '..\\GEN\\CLOCK' line 31");
  EXPECT_EQ(ReadFile(TestFileName), "");
}

// With /P the profiles of both passes go to their file after the read pass,
// once the test file is gone: the start and the end of each pass where the
// pass is shorter than the thread's interval, the drive's column empty
// without counters; ms in the pass's own clock, ticks of 55 ms by default.
TEST_F(RunTestTest, ProfileFileHoldsBothPassesAfterTheRun) {
  const struct {
    uint16_t drive;
    std::vector<uint32_t> ticks;
    const char* rows;
  } cases[] = {
      {1,
       {1000, 1050, 2000, 2040},
       "pass,ms,kbytes_handed,kbytes_drive\n"
       "write,0,0,\nwrite,50,64,\nread,0,0,\nread,40,64,\n"},
      {0,
       {1, 2, 3, 4},
       "pass,ms,kbytes_handed,kbytes_drive\n"
       "write,0,0,\nwrite,55,64,\nread,0,0,\nread,55,64,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    SetTicks(c.ticks);
    RunSettings settings = {"", 10, 64, 0, c.drive};
    settings.profile = "prof.csv";
    std::string report = CapturedOutput([&] { RunTest(settings); });
    EXPECT_TRUE(EndsWith(report, "kbytes per second\n\n")) << report;
    EXPECT_EQ(ReadFile("prof.csv"), c.rows);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"prof.csv"});
  }
  // Where the file cannot be made, the run fails with its name, and the
  // test file is already gone.
  ExpectExit(
      [] {
        SetTicks({1, 2, 3, 4});
        RunSettings settings = {"", 10, 1, 0, 1};
        settings.profile = "missing/prof.csv";
        RunTest(settings);
      },
      9,
      "Test on file $$0$21$.$gh, compression 10, cache bypassed\n"
      "\n"
      "Writing     1 kbytes     0.00 seconds\n"
      "Writing rate          1000.0 kbytes per second\n"
      "\n"
      "Reading     1 kbytes     0.00 seconds\n"
      "Reading rate          1000.0 kbytes per second\n"
      "\n"
      "Can't create file missing/prof.csv");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"prof.csv"});
}

TEST_F(RunTestTest, ClockThatWrapsStillGivesTheElapsedTime) {
  // The write pass's readings lie on either side of 2^32 ms: 78090314 ticks
  // are 4294967270 ms, 78090315 ticks 4294967325 ms, which the clock keeps as
  // 29. The difference, taken modulo 2^32, is still one tick.
  SetTicks({78090314, 78090315, 0, 1});
  EXPECT_NE(CapturedOutput([] {
              RunTest({"", 10, 2, 0});
            }).find("Writing     2 kbytes     0.06 seconds\n"),
            std::string::npos);
}

TEST_F(RunTestTest, BlocksAreAtMost32768BytesFromTheStartOfTheBuffer) {
  RawSetProbe(RecordTransfer);
  CapturedOutput([] { RunTest({"", 10, 100, 1}); });
  const std::vector<Transfer> expected = {
      {32768, kRawWrite}, {32768, kRawWrite}, {32768, kRawWrite}, {4096, kRawWrite},
      {32768, kRawRead},  {32768, kRawRead},  {32768, kRawRead},  {4096, kRawRead},
  };
  EXPECT_EQ(transfers, expected);
  transfers.clear();
  CapturedOutput([] { RunTest({"", 10, 1, 0}); });
  EXPECT_EQ(transfers, (std::vector<Transfer>{{1024, kRawWrite}, {1024, kRawRead}}));
}

TEST_F(RunTestTest, KeptFileHoldsTheBufferRepeated) {
  CapturedOutput([] { RunTest({"", 46, 100, 1}); });
  std::string buffer = TestBuffer(46);
  std::string expected = buffer + buffer + buffer + buffer.substr(0, 4096);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{TestFileName});
  EXPECT_TRUE(ReadFile(TestFileName) == expected) << "the kept file differs from the buffer";
}

// Past 2 MiB the blocks come round again, each with its own number; the
// last block of this length is a partial one. Both comps keep the stated
// rule, and no 4 KiB block of the file equals another.
TEST_F(RunTestTest, KeptFileOfUniqueBlocksFollowsItsRuleAndRepeatsNoBlock) {
  const int32_t kLength = 2083;  // 520 whole blocks and 3 kbytes
  for (int32_t comp : {10, 30, 160}) {
    SCOPED_TRACE(comp);
    CapturedOutput([&] { RunTest({"", comp, kLength, 1, 0, 1}); });
    std::string kept = ReadFile(TestFileName);
    EXPECT_TRUE(kept == UniqueFileBytes(size_t{kLength} * 1024, comp))
        << "the kept file does not follow the rule";
    std::vector<std::string> blocks;
    for (size_t at = 0; at < kept.size(); at += 4096) blocks.push_back(kept.substr(at, 4096));
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end())
        << "two blocks are equal";
    EXPECT_EQ(MemAreasInUse(), 0);
  }
}

// Each run makes the same bytes, with the drive timed or not, and a read
// pass leaves the data as it was.
TEST_F(RunTestTest, KeptFilesOfUniqueBlocksOfOneCompAreIdentical) {
  CapturedOutput([] { RunTest({"", 46, 300, 1, 0, 1}); });
  std::string first = ReadFile(TestFileName);
  CapturedOutput([] { RunTest({"", 46, 300, 1, 1, 1}); });
  EXPECT_EQ(first.size(), 307200u);
  EXPECT_TRUE(ReadFile(TestFileName) == first) << "the two runs wrote different bytes";
  CapturedOutput([] { RunTest({"", 30, 300, 1, 0, 1}); });
  EXPECT_FALSE(ReadFile(TestFileName) == first) << "another comp wrote the same bytes";
}

TEST_F(RunTestTest, LengthBelowOneIsAnAssertionAfterTheOpen) {
  ExpectExit(
      [] {
        RunTest({"", 10, 0, 0});
      },
      122,
      "Test on file $$0$21$.$gh, compression 10\n"
      "Assertion failed at 'TORVIK' line 100");
  EXPECT_EQ(ReadFile(TestFileName), "");  // created empty, and left
}

struct PathCase {
  const char* dir;
  const char* path;
};

TEST(MakeTestPathTest, JoinsDirectoryAndFileName) {
  const PathCase cases[] = {
#ifdef _WIN32
      {"D:", "D:$$0$21$.$gh"},
      {"D:\\TEMP\\", "D:\\TEMP\\$$0$21$.$gh"},
      {"D:\\TEMP", "D:\\TEMP\\$$0$21$.$gh"},
#else
      {"D:", "D:/$$0$21$.$gh"},
      {"D:/TEMP/", "D:/TEMP/$$0$21$.$gh"},
      {"D:/TEMP", "D:/TEMP/$$0$21$.$gh"},
      {"/tmp/", "/tmp/$$0$21$.$gh"},
      {"D:\\TEMP", "D:\\TEMP/$$0$21$.$gh"},
#endif
  };
  for (const PathCase& c : cases) {
    char out[kPathBufferSize];
    EXPECT_STREQ(MakeTestPath(c.dir, out, sizeof out), c.path);
  }
  char untouched[kPathBufferSize] = "unchanged";
  EXPECT_EQ(MakeTestPath("", untouched, sizeof untouched), TestFileName);
  EXPECT_STREQ(untouched, "unchanged");
}

TEST(MakeTestPathTest, LongestDirectoriesKeepTheWholeName) {
  std::string plain(116, 'd');
  std::string ending = std::string(116, 'd') + kFileSeparator;
  for (const std::string& dir : {plain, ending}) {
    char out[kPathBufferSize];
    const char* path = MakeTestPath(dir.c_str(), out, sizeof out);
    // What the file layer builds from it is the path itself, not a cut one.
    EXPECT_STREQ(FileMakeName(path, ""), path);
  }
}

TEST(MakeTestPathTest, LongerDirectoriesAreRefused) {
  std::string usage = UsageText;
  for (const std::string& dir :
       {std::string(117, 'd'), std::string(117, 'd') + kFileSeparator + "x",
        std::string(117, 'd') + kFileSeparator + kFileSeparator, std::string(242, 'd'),
        std::string(243, 'd'), std::string(65536 + 20, 'd')}) {
    SCOPED_TRACE(dir.size());
    std::string complaint = "Too long path '" + dir + "' specification";
    std::string shown = "\n" + complaint;
    shown += "\n";
    shown += usage;
    ExpectExit(
        [&] {
          char out[kPathBufferSize];
          MakeTestPath(dir.c_str(), out, sizeof out);
        },
        complaint.size() < 1023 ? 106 : 1, complaint.size() < 1023 ? shown : "\n");
  }
}

}  // namespace

// A pass's lines from its figures alone, the header's line ended by them.
TEST(PrintPassResultTest, PrintsTheLinesOfWhatThePassMeasured) {
  struct Case {
    const char* name;
    PassResult result;
    const char* lines;
  };
  const Case cases[] = {
      {"seconds and rate",
       {5000, 9020},
       "  9.02 seconds\nWriting rate           554.3 kbytes per second\n"},
      {"no millisecond",
       {1, 0},
       "  0.00 seconds\n"
       "Too short file - cannot compute exact operation time\n"
       "Try to increase file length by specifing greater /L:length\n"},
      {"the cache held some, the drive moved some",
       {40960, 10000, 1024, true, 39936},
       " 10.00 seconds\n"
       "Writing rate          4096.0 kbytes per second\n"
       "Cache not bypassed for 1024 of 40960 kbytes\n"
       "Drive moved 39936 kbytes\n"},
      {"a drive that moved nothing is said so",
       {64, 3, 0, true, 0},
       "  0.00 seconds\nWriting rate         21333.3 kbytes per second\nDrive moved 0 kbytes\n"},
      {"a lasting fall of the drive's rate, after what it moved",
       {163840, 10200, 0, true, 163900, {nullptr, 0}, true, {98816, 40861, 8181}},
       " 10.20 seconds\n"
       "Writing rate         16062.7 kbytes per second\n"
       "Drive moved 163900 kbytes\n"
       "Drive slowed from 40861 to 8181 kbytes per second after 98816 kbytes\n"},
      {"no knee where the drive's counters did not answer",
       {64, 3, 0, false, 0, {nullptr, 0}, true, {32, 40000, 8000}},
       "  0.00 seconds\nWriting rate         21333.3 kbytes per second\n"},
      {"beyond 32 bits of kbytes",
       {int64_t{3} << 31, 1000000, 0, true, int64_t{3} << 31},
       "1000.00 seconds\n"
       "Writing rate         6442450.9 kbytes per second\n"
       "Drive moved 6442450944 kbytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CapturedOutput([&] { PrintPassResult("Writing", c.result); }), c.lines);
  }
}

namespace {

// A drive that loses data, through the read seam: the block of the file at
// lost_at is read back holding lost_holds in place of what was written.
int64_t lost_at;
std::string lost_holds;
uint64_t read_position;
void LoseBlock(uint8_t* buffer, uint32_t count) {
  const uint64_t start = read_position;
  read_position += count;
  for (size_t i = 0; i < lost_holds.size(); ++i) {
    const uint64_t at = static_cast<uint64_t>(lost_at) + i;
    if (at >= start && at < start + count) buffer[at - start] = static_cast<uint8_t>(lost_holds[i]);
  }
}

// The free space that the file system gives, for /F, and whether it is held
// in memory; known false for a system that cannot tell.
uint64_t free_bytes;
bool free_in_memory;
bool free_known;
bool ScriptedSpace(uint64_t* bytes, bool* in_memory) {
  *bytes = free_bytes;
  *in_memory = free_in_memory;
  return free_known;
}

class ReadCheckTest : public RunTestTest {
 protected:
  void SetUp() override {
    RunTestTest::SetUp();
    read_position = 0;
    free_known = true;
    free_in_memory = false;
    FileSetReadAlteration(LoseBlock);
    FileSetSpaceSource(ScriptedSpace);
  }
  void TearDown() override {
    FileSetReadAlteration(nullptr);
    FileSetSpaceSource(nullptr);
    RunTestTest::TearDown();
  }
};

// What a run of unique blocks of the drive prints up to its result, each of
// its passes timed one millisecond.
std::string CheckedRunReport(int kbytes, const char* test_line_end) {
  char rate[32];
  (void)std::snprintf(rate, sizeof rate, "%7.1f", kbytes * 1000.0);  // fits
  const std::string seconds = "  0.00 seconds\n";
  return std::string("Test on file $$0$21$.$gh, compression 10, cache bypassed, unique blocks") +
         test_line_end + "\n" + PassHeader("Writing", kbytes) + seconds + "Writing rate         " +
         rate + " kbytes per second\n" + PassHeader("Reading", kbytes) + seconds +
         "Reading rate         " + rate + " kbytes per second\n\n";
}

constexpr int64_t kBlock = 4096;

// Each way a drive can give back what it was not given, in a file of 41
// kbytes whose last block holds 1 kbyte: the run's figures stand, the
// message is its result with its status, and the first block that differs
// is accounted for on standard error. The stamps catch what another block,
// zeros or a stale file put in a block's place; one flipped byte is caught
// where every byte is checked (/F), and passes the stamps (/U).
TEST_F(ReadCheckTest, BlockThatDiffersFailsTheRunAfterItsFigures) {
  const std::string written = UniqueFileBytes(size_t{41} * 1024);
  std::string flipped = written.substr(5 * kBlock, kBlock);
  flipped[1000] = static_cast<char>(flipped[1000] ^ 0x10);
  const struct {
    const char* name;
    int64_t at;
    std::string holds;
    const char* result;  // the message and the account, or "" for none
  } cases[] = {
      {"another block's", 2 * kBlock, written.substr(7 * kBlock, kBlock),
       "Data read back differs from data written in 4 of 41 kbytes"
       "torvik: $$0$21$.$gh: first block that differs, at 8 kbytes, holds the block written "
       "at 28 kbytes\n"},
      {"two blocks of later ones, as a counterfeit drive gives", 0,
       written.substr(8 * kBlock, 2 * kBlock),
       "Data read back differs from data written in 8 of 41 kbytes"
       "torvik: $$0$21$.$gh: first block that differs, at 0 kbytes, holds the block written "
       "at 32 kbytes\n"},
      {"zeros", 3 * kBlock, std::string(kBlock, '\0'),
       "Data read back differs from data written in 4 of 41 kbytes"
       "torvik: $$0$21$.$gh: first block that differs, at 12 kbytes, holds zeros\n"},
      {"a stale file's bytes", 4 * kBlock, TestFileBytes(kBlock),
       "Data read back differs from data written in 4 of 41 kbytes"
       "torvik: $$0$21$.$gh: first block that differs, at 16 kbytes, holds bytes of no block\n"},
      {"the short final block, another's start", int64_t{40} * 1024, written.substr(0, 1024),
       "Data read back differs from data written in 1 of 41 kbytes"
       "torvik: $$0$21$.$gh: first block that differs, at 40 kbytes, holds the block written "
       "at 0 kbytes\n"},
      {"one flipped byte, past the stamps", 5 * kBlock, flipped, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost_at = c.at;
    lost_holds = c.holds;
    const std::string report = CheckedRunReport(41, "");
    const RunSettings settings = {"", 10, 41, 0, 1, 1};
    if (c.result[0] == '\0') {
      SetTicks({1, 2, 3, 4});
      read_position = 0;
      EXPECT_EQ(CapturedOutput([&] { RunTest(settings); }), report);
      continue;
    }
    ExpectExit(
        [&] {
          MoveDescriptor(DuplicateDescriptor(1), 2);  // the account, after the message
          SetTicks({1, 2, 3, 4});
          RunTest(settings);
        },
        60, report + c.result);
    EXPECT_TRUE(dir_.Names().empty()) << "the file is deleted without /N";
  }
}

// Under /F every byte is checked: one flipped byte fails the run, and the
// account says where it lies in its block. With /N the file stays.
TEST_F(ReadCheckTest, WholeDriveChecksEveryByte) {
  const std::string written = UniqueFileBytes(size_t{40} * 1024);
  lost_at = 5 * kBlock + 1000;
  lost_holds = std::string(1, static_cast<char>(written[5 * kBlock + 1000] ^ 0x10));
  free_bytes = uint64_t{40} * 1024 + kWholeDriveMarginMin;
  ExpectExit(
      [&] {
        MoveDescriptor(DuplicateDescriptor(1), 2);
        SetTicks({1, 2, 3, 4});
        RunTest({"", 10, 0, 1, 0, 0, 1});
      },
      60,
      CheckedRunReport(40, ", whole drive") +
          "Data read back differs from data written in 4 of 40 kbytes"
          "torvik: $$0$21$.$gh: first block that differs, at 20 kbytes, holds its own stamp, "
          "but 1 of its 4096 bytes differ, the first at byte 1000\n");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{TestFileName}) << "kept with /N";
  EXPECT_TRUE(ReadFile(TestFileName) == written);
}

// /F's length is the free space less the margin, in whole 4 KiB blocks: a
// honest drive's run completes with it. A file system held in memory, one
// without room, and one that cannot tell refuse it after the test line,
// before anything is made.
TEST_F(ReadCheckTest, WholeDriveTakesTheFreeSpaceLessTheMargin) {
  lost_holds.clear();
  free_bytes = uint64_t{40} * 1024 + 4095 + kWholeDriveMarginMin;
  SetTicks({1, 2, 3, 4});
  EXPECT_EQ(CapturedOutput([] {
              RunTest({"", 10, 0, 0, 0, 0, 1});
            }),
            CheckedRunReport(40, ", whole drive"));
  EXPECT_TRUE(dir_.Names().empty());
  const struct {
    const char* name;
    uint64_t bytes;
    bool in_memory;
    bool known;
    int status;
    const char* output;
  } refusals[] = {
      {"held in memory", uint64_t{1} << 30, true, true, 61,
       "Can't fill .: its file system is held in memory"},
      {"no block beyond the margin", kWholeDriveMarginMin + 4095, false, true, 221,
       "Disk full writing file $$0$21$.$gh"},
      {"a system that cannot tell", 0, false, false, 9, "Can't create file $$0$21$.$gh"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    free_bytes = c.bytes;
    free_in_memory = c.in_memory;
    free_known = c.known;
    ExpectExit(
        [] {
          RunTest({"", 10, 0, 0, 0, 0, 1});
        },
        c.status,
        std::string("Test on file $$0$21$.$gh, compression 10, cache bypassed, unique "
                    "blocks, whole drive\n") +
            c.output);
    EXPECT_TRUE(dir_.Names().empty()) << "nothing is made";
  }
}

}  // namespace

// The margin is the larger of its two parts, and the length whole 4 KiB
// blocks, from a few blocks to beyond 32 bits of kbytes.
// /F times the drive as /D does, with or without /D beside it: a run of
// either takes the drive's passes, and says nothing of the cache after it.
TEST(RunTimesDriveTest, DriveAndWholeDriveTimeTheDrive) {
  const struct {
    uint16_t drive;
    uint16_t whole;
    bool times_drive;
  } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "/D " << c.drive << ", /F " << c.whole);
    EXPECT_EQ(RunTimesDrive({"", 10, 0, 0, c.drive, 0, c.whole}), c.times_drive);
  }
}

TEST(WholeDriveKbytesTest, LeavesTheMarginInWholeBlocks) {
  const uint64_t min = kWholeDriveMarginMin;
  const struct {
    uint64_t free_bytes;
    int64_t kbytes;
  } cases[] = {
      {0, 0},
      {min, 0},
      {min + 4095, 0},
      {min + 4096, 4},
      {min + uint64_t{5} * 4096 + 100, 20},
      // 16 TiB: the per mille part, 4 of 1000, is the larger.
      {uint64_t{1} << 44,
       static_cast<int64_t>(
           ((uint64_t{1} << 44) - (uint64_t{1} << 44) / 1000 * kWholeDriveMarginPerMille) / 4096 *
           4)},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeDriveKbytes(c.free_bytes), c.kbytes) << c.free_bytes;
}
