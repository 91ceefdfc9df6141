#include "gen/clock.h"

#include "gtest/gtest.h"
#include "test_util.h"

namespace {

uint32_t fake_ticks;
bool FakeTicks(uint32_t* ticks) {
  *ticks = fake_ticks;
  return true;
}
bool UnreadableTicks(uint32_t* /*ticks*/) { return false; }

TEST(ClockMsTest, CountsWholeTicksOf55Milliseconds) {
  ClockSetTickSource(FakeTicks);
  fake_ticks = 0;
  EXPECT_EQ(ClockMs(), 0u);
  fake_ticks = 164;
  EXPECT_EQ(ClockMs(), 9020u);
  fake_ticks = 1573040;  // a whole day of PC ticks still fits
  EXPECT_EQ(ClockMs(), 86517200u);
  fake_ticks = 78090314;  // 4294967270 ms, the last tick below 2^32 ms
  EXPECT_EQ(ClockMs(), 4294967270u);
  fake_ticks = 78090315;  // 4294967325 ms: past 2^32 only the low 32 bits stay
  EXPECT_EQ(ClockMs(), 29u);
  ClockSetTickSource(nullptr);
}

TEST(ClockMsTest, SystemClockStepsBy55AndNeverGoesBack) {
  uint32_t previous = ClockMs();
  for (int i = 0; i < 1000; ++i) {
    uint32_t now = ClockMs();
    EXPECT_EQ(now % 55, 0u);
    EXPECT_LE(previous, now);
    previous = now;
  }
}

TEST(ClockMsTest, ClockThatCannotBeReadIsAnAssertionNotATime) {
  ExpectExit(
      [] {
        ClockSetTickSource(UnreadableTicks);
        ClockMs();
      },
      122, "Assertion failed at '..\\GEN\\CLOCK' line 31");
}

// A clock that stood still would hold this test until ctest's timeout ends it.
TEST(ClockMsTest, SystemClockMovesOn) {
  uint32_t first = ClockMs();
  uint32_t now = first;
  while (now == first) now = ClockMs();
  EXPECT_EQ((now - first) % 55, 0u);
}

}  // namespace
