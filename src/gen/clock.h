// The millisecond clock on which the timed passes rest.
#ifndef TORVIK_GEN_CLOCK_H_
#define TORVIK_GEN_CLOCK_H_

#include <cstdint>

/// Length of one tick of the system timer, the clock's resolution.
constexpr uint32_t kClockTickMs = 55;

/// Milliseconds as whole ticks times 55, kept in the low 32 bits. The count
/// never goes backwards and has no midnight restart; two readings within one
/// tick are equal.
uint32_t ClockMs();

/// Test seam: when set, ClockMs reads its tick count from source instead of
/// the system's monotonic clock. Null in the program.
using ClockTickSource = uint32_t (*)();
void ClockSetTickSource(ClockTickSource source);

#endif  // TORVIK_GEN_CLOCK_H_
