#include "gen/progress.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "gen/con.h"
#include "gen/platform.h"
#include "gtest/gtest.h"

namespace {

constexpr int64_t kKiB = 1024;

TEST(ProgressTextTest, ShowsDoneTotalPercentRateAndTimeLeft) {
  const struct {
    int64_t kbytes;
    int64_t rest;  // bytes
    double rate;
    int width;
    const char* text;
  } cases[] = {
      {4096, 3072 * kKiB, 512.0, 79, "1024/4096 kbytes 25 % 512 kbytes/s 0:06 left"},
      {4096, 4096 * kKiB, 0.0, 79, "0/4096 kbytes 0 % 0 kbytes/s -:-- left"},
      {2097151, 1048575 * kKiB, 20000.0, 79,
       "1048576/2097151 kbytes 50 % 20000 kbytes/s 0:52 left"},
      {1000000, 900000 * kKiB, 1000.0, 79, "100000/1000000 kbytes 10 % 1000 kbytes/s 15:00 left"},
      {2097151, 0, 99999999.0, 79, "2097151/2097151 kbytes 100 % 99999999 kbytes/s 0:00 left"},
      {4096, 3072 * kKiB, 512.0, 20, "1024/4096 kbytes 25 "},
      // A file past 2 GiB, and one past 4 TiB: the figures are 64-bit.
      {4194304, 1048576 * kKiB, 100000.0, 79,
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

uint64_t NowNs() {
  uint64_t ns = 0;
  EXPECT_TRUE(SysMonotonicNanoseconds(&ns));
  return ns;
}

// A wake-up that nobody gives ends its wait at the deadline, not before;
// one given before the wait is kept for it, and taken by it.
TEST(SysWakeTest, WaitEndsAtTheDeadlineOrWhenGiven) {
  intptr_t wake = SysWakeMake();
  ASSERT_NE(wake, -1);
  uint64_t start = NowNs();
  EXPECT_FALSE(SysWakeWait(wake, start + 50000000));
  EXPECT_GE(NowNs(), start + 50000000);
  SysWakeGive(wake);
  start = NowNs();
  EXPECT_TRUE(SysWakeWait(wake, start + 10000000000));
  EXPECT_LT(NowNs(), start + 5000000000) << "the given wake-up did not end the wait";
  EXPECT_FALSE(SysWakeWait(wake, NowNs() + 1000000)) << "the wake-up was not taken";
  SysWakeFree(wake);
}

// What one of two threads records: that it runs, with its own argument, and
// then waits for its wake-up.
struct Runner {
  std::atomic<bool> running{false};
  intptr_t wake = -1;
};

void RunUntilWoken(void* argument) {
  Runner* runner = static_cast<Runner*>(argument);
  runner->running.store(true);
  (void)SysWakeWait(runner->wake, NowNs() + 10000000000);
}

// Two threads run at once, each with its own argument: the drawing thread
// and another beside it.
TEST(SysThreadTest, TwoThreadsRunAtOnce) {
  Runner runners[2];
  intptr_t threads[2];
  for (int i = 0; i < 2; ++i) {
    runners[i].wake = SysWakeMake();
    ASSERT_NE(runners[i].wake, -1);
    ASSERT_TRUE(SysThreadStart(RunUntilWoken, &runners[i], &threads[i]));
  }
  for (int waited = 0; waited < 1000 && !(runners[0].running && runners[1].running); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(runners[0].running && runners[1].running) << "both threads did not run at once";
  for (int i = 0; i < 2; ++i) {
    SysWakeGive(runners[i].wake);
    SysThreadJoin(threads[i]);
    SysWakeFree(runners[i].wake);
  }
}

}  // namespace
