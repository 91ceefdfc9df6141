#include "gen/progress.h"

#include <string>

#include "gen/con.h"
#include "gtest/gtest.h"

namespace {

TEST(ProgressTextTest, ShowsDoneTotalPercentRateAndTimeLeft) {
  const struct {
    int64_t kbytes;
    int64_t rest;  // bytes
    double rate;
    int width;
    const char* text;
  } cases[] = {
      {4096, 3072 * 1024, 512.0, 79, "1024/4096 kbytes 25 % 512 kbytes/s 0:06 left"},
      {4096, 4096 * 1024, 0.0, 79, "0/4096 kbytes 0 % 0 kbytes/s -:-- left"},
      {2097151, 1048575 * 1024, 20000.0, 79,
       "1048576/2097151 kbytes 50 % 20000 kbytes/s 0:52 left"},
      {1000000, 900000 * 1024, 1000.0, 79, "100000/1000000 kbytes 10 % 1000 kbytes/s 15:00 left"},
      {2097151, 0, 99999999.0, 79, "2097151/2097151 kbytes 100 % 99999999 kbytes/s 0:00 left"},
      {4096, 3072 * 1024, 512.0, 20, "1024/4096 kbytes 25 "},
      // A file past 2 GiB, and one past 4 TiB: the figures are 64-bit.
      {4194304, int64_t{1048576} * 1024, 100000.0, 79,
       "3145728/4194304 kbytes 75 % 100000 kbytes/s 0:10 left"},
      {int64_t{5} << 32, int64_t{1} << 42, 1048576.0, 79,
       "17179869184/21474836480 kbytes 80 % 1048576 kbytes/s 68:16 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char text[256];
    EXPECT_STREQ(ProgressText(text, c.width, c.kbytes, c.rest, c.rate), c.text);
  }
}

// The flush names itself, then what the drive has of the pass where it
// tells: the whole sentence where the line has room, the pass's own short
// form where it has not (beside a header of 23 characters on 80 columns),
// and the seconds so far where the drive does not tell.
TEST(ProgressTextTest, FlushShowsTheDrivesShareOrTheTimeSoFar) {
  const struct {
    int64_t kbytes;
    int64_t on_drive;  // kbytes, -1 where the drive does not tell
    double rate;
    double seconds;
    int width;
    const char* text;
  } cases[] = {
      {40960, 12000, 4096.0, 3.0, 79,
       "flushing: the drive has 12000 of 40960 kbytes, 4096 kbytes/s, 0:07 left"},
      {40960, 12000, 4096.0, 3.0, 56, "flushing 12000/40960 kbytes 4096 kbytes/s 0:07 left"},
      {20000, 0, 0.0, 0.2, 56, "flushing 0/20000 kbytes 0 kbytes/s -:-- left"},
      // Metadata and the journal can take the drive past the file.
      {20000, 20480, 8192.0, 2.5, 56, "flushing 20000/20000 kbytes 8192 kbytes/s 0:00 left"},
      {2097151, 1048576, 20000.0, 9.0, 54, "flushing 1048576/2097151 kbytes 0:52 left"},
      {20000, -1, 0.0, 7.4, 56, "flushing: 0:07 so far"},
      {20000, -1, 0.0, 75.0, 56, "flushing: 1:15 so far"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char text[256];
    EXPECT_STREQ(ProgressFlushText(text, c.width, c.kbytes, c.on_drive, c.rate, c.seconds), c.text);
  }
}

// Without a terminal on standard error no thread starts, and the calls of a
// pass do nothing but keep the count.
TEST(ProgressTest, WithoutATerminalNothingIsDrawn) {
  if (ConErrorsAreTerminal()) GTEST_SKIP() << "standard error is a terminal here";
  Progress progress;
  ProgressStart(&progress, 64, 25, true);
  EXPECT_FALSE(progress.drawing);
  ProgressArm(&progress);
  progress.rest.store(0, std::memory_order_relaxed);
  ProgressStop(&progress);
  ProgressEnd(&progress);
  ProgressTakeDown();
}

}  // namespace
