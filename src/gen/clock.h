// The millisecond clocks on which the timed passes rest: the system timer's
// 55 ms ticks for the default run, whole milliseconds for a run that times
// the drive.
#ifndef TORVIK_GEN_CLOCK_H_
#define TORVIK_GEN_CLOCK_H_

#include <cstdint>

/// Length of one tick of the system timer, the clock's resolution.
constexpr uint32_t kClockTickMs = 55;

/// Source name of this module in assertion messages, and the line that a
/// clock the system cannot read asserts: "Assertion failed at
/// '..\GEN\CLOCK' line 31". Both are part of the program's output.
extern const char kClockSource[];
constexpr int16_t kClockUnreadableLine = 31;

/// Milliseconds as whole ticks times 55, kept in the low 32 bits. The count
/// never goes backwards and has no midnight restart; two readings within one
/// tick are equal. A clock that cannot be read is an assertion: no time is
/// ever made up.
uint32_t ClockMs();

/// Milliseconds of the system's monotonic clock, whole ones, kept in the low
/// 32 bits: the clock of a run that times the drive (/D). It never goes
/// backwards; two readings within one millisecond are equal. A clock that
/// cannot be read is the assertion of ClockMs.
uint32_t ClockWholeMs();

#endif  // TORVIK_GEN_CLOCK_H_
