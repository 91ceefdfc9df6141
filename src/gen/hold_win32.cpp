#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "gen/platform.h"
#include "gen/test_helper.h"

// The C runtime's descriptors, in binary mode: bytes move exactly as they
// are, with no line-end translation and no end-of-file mark. The system
// itself drops the bare dot that FileMakeName puts after a name without an
// extension.
const int SysOpenReadOnly = _O_RDONLY | _O_BINARY;

namespace {

// Fills *info for a plain disk file; false for a device, a pipe or a
// directory, and when the system cannot tell.
bool IsPlainFile(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, info) &&
         (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

SysFileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          uint64_t{info.nFileIndexHigh} << 32 | uint64_t{info.nFileIndexLow}};
}

// The access that an open mode's _O_RDONLY, _O_WRONLY or _O_RDWR asks for.
DWORD AccessOf(int mode) {
  switch (mode & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_WRONLY:
      return GENERIC_WRITE;
    case _O_RDWR:
      return GENERIC_READ | GENERIC_WRITE;
    default:
      return GENERIC_READ;
  }
}

// Marks a file that SysCreate made and then refused, so that it goes when
// its handles close: the mark is made through the handle, on that very file,
// whatever its name leads to by then.
void Refuse(HANDLE file, bool made) {
  if (!made) return;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  (void)SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Test seam: see SysSetCreateProbe.
SysCreateProbe create_probe;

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
bool SysDeleteHeld(const char* path, const SysHeldFile& held) {
  SysFileId named = {0, 0};
  if (held.hold == -1 || !SysIdentify(path, &named) || !SysSameFile(named, held.id)) return false;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return SetFileInformationByHandle(HoldHandle(held), FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

void SysRelease(SysHeldFile* held) {
  if (held->hold != -1) CloseHandle(HoldHandle(*held));
  held->hold = -1;
}

void SysSetCreateProbe(SysCreateProbe probe) { create_probe = probe; }

// The only file the program may touch is its own. Devices, pipes and
// directories are refused, and so is a file with a second name (a hard link),
// which would be someone else's file under the test file's name. The open
// shares nothing but reading: while the hold lasts, no other run can open the
// file for writing, and no one can rename or delete it, so that its name
// keeps naming it. A second run's open fails at once, on the sharing. Nothing
// is emptied before all of that is known.
int SysCreate(const char* name, SysHeldFile* held) {
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  // OPEN_ALWAYS says whether the file was there already.
  bool made = GetLastError() != ERROR_ALREADY_EXISTS;
  if (create_probe != nullptr) create_probe();
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE hold = nullptr;
  if (!IsPlainFile(file, &info) || info.nNumberOfLinks != 1) {
    Refuse(file, made);
    CloseHandle(file);
    SetLastError(0);  // a check of the create's own
    return -1;
  }
  if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &hold, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    DWORD error = GetLastError();
    Refuse(file, made);
    CloseHandle(file);
    SetLastError(error);
    return -1;
  }
  int handle = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (handle == -1) {
    Refuse(file, made);
    CloseHandle(file);
    CloseHandle(hold);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);  // the C runtime has no descriptor left
    return -1;
  }
  // A fresh open stands at the start: the end goes there.
  if (!SetEndOfFile(file)) {
    DWORD error = GetLastError();
    Refuse(file, made);
    _close(handle);
    CloseHandle(hold);
    SetLastError(error);
    return -1;
  }
  held->id = IdOf(info);
  held->hold = reinterpret_cast<intptr_t>(hold);
  return handle;
}

// The sharing admits the hold, which writes and may delete.
int SysOpen(const char* name, int mode, SysFileId* id) {
  HANDLE file =
      CreateFileA(name, AccessOf(mode), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  int handle = -1;
  if (IsPlainFile(file, &info)) handle = _open_osfhandle(reinterpret_cast<intptr_t>(file), mode);
  if (handle == -1) {
    CloseHandle(file);
    SetLastError(0);  // no plain file, or no descriptor left
    return -1;
  }
  *id = IdOf(info);
  return handle;
}

// A look that asks for the attributes only is no open that the hold's
// sharing refuses. There are system calls here and no C runtime, and so it
// is safe in the thread of a console control handler.
bool SysIdentify(const char* path, SysFileId* id) {
  HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool plain = IsPlainFile(file, &info);
  CloseHandle(file);
  if (plain) *id = IdOf(info);
  return plain;
}

void SysDelete(const char* path) { _unlink(path); }
