#include <windows.h>

#include "gen/platform.h"

namespace {

void (*interrupt_cleanup)();

// Runs in a thread of its own that the system starts for the event. The
// handler passes every event on: the system's default handler then ends the
// process as the event would have, Ctrl-C and Ctrl-Break with
// STATUS_CONTROL_C_EXIT.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    interrupt_cleanup();
  }
  return FALSE;
}

}  // namespace

bool SysDebuggerAttached() { return IsDebuggerPresent() != 0; }

void SysDebugBreak() { DebugBreak(); }

// A Ctrl-C that the parent had the process ignore reaches no handler at all;
// registering one does not change that.
void SysOnInterrupt(void (*cleanup)()) {
  static bool registered = false;
  interrupt_cleanup = cleanup;
  if (!registered) registered = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}
