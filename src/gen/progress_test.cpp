#include "gen/progress.h"

#include <string>

#include "gen/con.h"
#include "gtest/gtest.h"

namespace {

TEST(ProgressTextTest, ShowsDoneTotalPercentRateAndTimeLeft) {
  const struct {
    int32_t kbytes;
    int32_t rest;  // bytes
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char text[256];
    EXPECT_STREQ(ProgressText(text, c.width, c.kbytes, c.rest, c.rate), c.text);
  }
}

// Without a terminal on standard error no thread starts, and the calls of a
// pass do nothing but keep the count.
TEST(ProgressTest, WithoutATerminalNothingIsDrawn) {
  if (ConErrorsAreTerminal()) GTEST_SKIP() << "standard error is a terminal here";
  Progress progress;
  ProgressStart(&progress, 64, 25);
  EXPECT_FALSE(progress.drawing);
  ProgressArm(&progress);
  progress.rest.store(0, std::memory_order_relaxed);
  ProgressStop(&progress);
  ProgressEnd(&progress);
  ProgressTakeDown();
}

}  // namespace
