#include "gen/clock.h"

#include "gen/err.h"
#include "gen/platform.h"
#include "gen/test_helper.h"

const char kClockSource[] = "..\\GEN\\CLOCK";

namespace {

ClockTickSource tick_source;

bool SystemTicks(uint32_t tick_ms, uint32_t* ticks) {
  uint64_t nanoseconds = 0;
  if (!SysMonotonicNanoseconds(&nanoseconds)) return false;
  *ticks = static_cast<uint32_t>(nanoseconds / (uint64_t{tick_ms} * 1000000));
  return true;
}

// Whole ticks of tick_ms milliseconds, as milliseconds.
uint32_t Reading(uint32_t tick_ms) {
  uint32_t ticks = 0;
  bool read = tick_source != nullptr ? tick_source(&ticks) : SystemTicks(tick_ms, &ticks);
  if (!read) ErrAssert(kClockSource, kClockUnreadableLine);
  return ticks * tick_ms;
}

}  // namespace

void ClockSetTickSource(ClockTickSource source) { tick_source = source; }

uint32_t ClockMs() { return Reading(kClockTickMs); }

uint32_t ClockWholeMs() { return Reading(1); }
