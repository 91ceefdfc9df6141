#include <windows.h>

#include "gen/platform.h"

// The performance counter, which runs at a fixed rate from boot and never
// goes backwards. Whole seconds and the remainder are converted apart, so
// that no product overflows however long the machine has been up.
bool SysMonotonicNanoseconds(uint64_t* nanoseconds) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
      !QueryPerformanceCounter(&counter)) {
    return false;
  }
  uint64_t rate = static_cast<uint64_t>(frequency.QuadPart);
  uint64_t count = static_cast<uint64_t>(counter.QuadPart);
  *nanoseconds = count / rate * 1000000000u + count % rate * 1000000000u / rate;
  return true;
}
