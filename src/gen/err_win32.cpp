#include <windows.h>

#include "gen/platform.h"

namespace {

void (*interrupt_cleanup)();

// Held by the main thread while interrupts are deferred: the handler's
// thread waits for it before it cleans up.
SRWLOCK deferral = SRWLOCK_INIT;

// Runs in a thread of its own that the system starts for the event. The
// handler passes every event on: the system's default handler then ends the
// process as the event would have, Ctrl-C and Ctrl-Break with
// STATUS_CONTROL_C_EXIT.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    AcquireSRWLockExclusive(&deferral);
    interrupt_cleanup();
    ReleaseSRWLockExclusive(&deferral);
  }
  return FALSE;
}

}  // namespace

bool SysDebuggerAttached() { return IsDebuggerPresent() != 0; }

void SysDebugBreak() { DebugBreak(); }

void SysDeferInterrupts() { AcquireSRWLockExclusive(&deferral); }

void SysAllowInterrupts() { ReleaseSRWLockExclusive(&deferral); }

// A Ctrl-C that the parent had the process ignore reaches no handler at all;
// registering one does not change that.
void SysOnInterrupt(void (*cleanup)()) {
  static bool registered = false;
  interrupt_cleanup = cleanup;
  if (!registered) registered = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}
