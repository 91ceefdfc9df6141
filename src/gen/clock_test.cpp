#include "gen/clock.h"

#include <chrono>
#include <thread>

#include "gen/test_helper.h"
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

// The clock of /D reads the same source in milliseconds.
TEST(ClockWholeMsTest, CountsWholeMilliseconds) {
  ClockSetTickSource(FakeTicks);
  fake_ticks = 9017;
  EXPECT_EQ(ClockWholeMs(), 9017u);
  EXPECT_EQ(ClockMs(), 9017u * 55);
  fake_ticks = 4294967295u;
  EXPECT_EQ(ClockWholeMs(), 4294967295u);
  ClockSetTickSource(nullptr);
}

TEST(ClockWholeMsTest, SystemClockNeverGoesBack) {
  uint32_t previous = ClockWholeMs();
  for (int i = 0; i < 1000; ++i) {
    uint32_t now = ClockWholeMs();
    EXPECT_LE(previous, now);
    previous = now;
  }
}

// Whole milliseconds, not ticks: within a few ticks of the 55 ms clock the
// millisecond clock reaches a value that no tick gives. A clock that moved
// in ticks gives none however long it is read.
TEST(ClockWholeMsTest, SystemClockMovesWithinATick) {
  bool between_ticks = false;
  for (int i = 0; i < 200 && !between_ticks; ++i) {
    between_ticks = ClockWholeMs() % 55 != 0;
    if (!between_ticks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(between_ticks);
}

TEST(ClockWholeMsTest, ClockThatCannotBeReadIsTheSameAssertion) {
  ExpectExit(
      [] {
        ClockSetTickSource(UnreadableTicks);
        ClockWholeMs();
      },
      122, "Assertion failed at '..\\GEN\\CLOCK' line 31");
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
