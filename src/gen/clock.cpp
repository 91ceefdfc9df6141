/*
 * Turns a nanosecond count, or a substituted tick source, into whole ticks and then milliseconds;
 * 120 ms is 2 ticks and reads as 110.
 */
#include "gen/clock.h"

#include "gen/err.h"
#include "gen/platform.h"

const char kClockSource[] = "..\\GEN\\CLOCK";

namespace {

constexpr uint64_t kTickNanoseconds = uint64_t{kClockTickMs} * 1000000;

ClockTickSource tick_source;

bool SystemTicks(uint32_t* ticks) {
  uint64_t nanoseconds = 0;
  if (!SysMonotonicNanoseconds(&nanoseconds)) return false;
  *ticks = static_cast<uint32_t>(nanoseconds / kTickNanoseconds);
  return true;
}

}  // namespace

void ClockSetTickSource(ClockTickSource source) { tick_source = source; }

uint32_t ClockMs() {
  uint32_t ticks = 0;
  bool read = tick_source != nullptr ? tick_source(&ticks) : SystemTicks(&ticks);
  // ErrAssert ends the process, so the zero in ticks is never returned as a time.
  if (!read) ErrAssert(kClockSource, kClockUnreadableLine);
  return ticks * kClockTickMs;
}
