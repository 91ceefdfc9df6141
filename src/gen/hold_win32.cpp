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

// SysHeldFile keeps the hold's handle as an integer, which the system's
// calls take back as the pointer it was.
HANDLE HoldHandle(const SysHeldFile& held) {
  return reinterpret_cast<HANDLE>(held.hold);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

void SysDeferInterrupts() { AcquireSRWLockExclusive(&deferral); }

void SysAllowInterrupts() { ReleaseSRWLockExclusive(&deferral); }

// A Ctrl-C that the parent had the process ignore reaches no handler at all;
// registering one does not change that.
void SysOnInterrupt(void (*cleanup)()) {
  static bool registered = false;
  interrupt_cleanup = cleanup;
  if (!registered) registered = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

// The hold keeps the held file's own name from changing, but a link that
// Windows follows, in path or at its end, may since lead to another file:
// the file is marked only while path still leads to it, and then goes when
// its last handle closes, at the latest when the process ends. There are
// system calls here and no C runtime, and so it is safe in the thread of a
// console control handler.
void SysDeleteHeld(const char* path, const SysHeldFile& held) {
  SysFileId named = {0, 0};
  if (held.hold == -1 || !SysIdentify(path, &named) || !SysSameFile(named, held.id)) return;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  (void)SetFileInformationByHandle(HoldHandle(held), FileDispositionInfo, &disposition,
                                   sizeof disposition);
}

void SysRelease(SysHeldFile* held) {
  if (held->hold != -1) CloseHandle(HoldHandle(*held));
  held->hold = -1;
}
