#include "gen/clock.h"

#include "gen/platform.h"

namespace {

constexpr uint64_t kTickNanoseconds = uint64_t{kClockTickMs} * 1000000;

ClockTickSource tick_source;

uint32_t SystemTicks() {
  return static_cast<uint32_t>(SysMonotonicNanoseconds() / kTickNanoseconds);
}

}  // namespace

void ClockSetTickSource(ClockTickSource source) { tick_source = source; }

uint32_t ClockMs() {
  uint32_t ticks = tick_source != nullptr ? tick_source() : SystemTicks();
  return ticks * kClockTickMs;
}
