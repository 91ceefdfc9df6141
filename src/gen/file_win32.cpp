#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <cwchar>

#include "gen/platform.h"

namespace {

// The C runtime keeps a handle as an integer, which the system's calls take
// back as the pointer it was.
HANDLE AsHandle(intptr_t value) {
  return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

// Handles that read past the system's cache, by number (SysDropCache); the
// file layer's handles are all below kPastCacheCount.
constexpr int kPastCacheCount = 64;
bool past_cache[kPastCacheCount];

// The largest sector a read past the cache must move whole.
constexpr unsigned kSectorBytes = 4096;

// A handle whose file object was opened with FILE_FLAG_NO_BUFFERING reads
// past the system's cache, but only in whole sectors, into a buffer that
// starts at a sector: the memory layer's large blocks do (kMemFarAlignment,
// the same 4096), and SysRead rounds the count up for it.
bool ReadsPastCache(int handle) {
  return handle >= 0 && handle < kPastCacheCount && past_cache[handle];
}

// The errno number for what the system reported when a flush failed.
int FlushError(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

}  // namespace

// A read past the cache asks for whole sectors: the count goes up to the
// next one, which the buffer has room for, and the file's end, which need be
// no sector's, ends the read where it lies. Bytes past count that the file
// holds are not reported, and the position then stands past them: such a
// read is the last of its file. A refused ReadFile sets no errno of the C
// runtime's, which the file layer reports: it is set here, EIO for a failing
// drive.
long SysRead(int handle, void* buffer, unsigned count) {
  if (!ReadsPastCache(handle)) return _read(handle, buffer, count);
  unsigned rounded = (count + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
  DWORD moved = 0;
  if (!ReadFile(AsHandle(_get_osfhandle(handle)), buffer, rounded, &moved, nullptr)) {
    errno = GetLastError() == ERROR_INVALID_HANDLE ? EBADF : EIO;
    return -1;
  }
  return moved < count ? static_cast<long>(moved) : static_cast<long>(count);
}

long SysWrite(int handle, const void* buffer, unsigned count) {
  return _write(handle, buffer, count);
}

// The C runtime fails some calls without asking the system (a descriptor it
// does not know): the last error is cleared first, so that such a failure
// has no reason of the system's. Clearing it is a store, no system call.
long SysSeek(int handle, long position) {
  SetLastError(0);
  return _lseek(handle, position, SEEK_SET);
}

// _commit is FlushFileBuffers, which waits until the system's cache has
// written the file to the drive and reports what went wrong there. Pipes,
// consoles and other devices need no flush. A handle without write access
// has nothing to flush, and the system refuses it the flush with
// ERROR_ACCESS_DENIED. The C runtime keeps the system's own error in
// _doserrno; its errno says only EBADF.
int SysFlush(int handle) {
  intptr_t system_handle = _get_osfhandle(handle);
  if (system_handle == -1) return EBADF;
  if (GetFileType(AsHandle(system_handle)) != FILE_TYPE_DISK) return 0;
  return SysFlushWritten(handle);
}

int SysFlushWritten(int handle) {
  if (_commit(handle) == 0) return 0;
  DWORD error = _doserrno;
  return error == ERROR_ACCESS_DENIED ? 0 : FlushError(error);
}

int SysCreateOutput(const char* name) {
  HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  int handle = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (handle == -1) CloseHandle(file);
  return handle;
}

// The system starts writing back by itself; nothing is asked.
int SysStartWriteback(int /*handle*/, int64_t /*offset*/, int64_t /*count*/) { return 0; }

// The handle's own file object keeps the cache; a second one, opened through
// it for reading past the cache, takes its place under the same number. The
// sharing admits the hold, which writes and may delete. A standard handle,
// which a read pass may have taken over by its number, is never replaced:
// the output would go to a handle that only reads.
int SysDropCache(int handle) {
  if (handle <= 2 || handle >= kPastCacheCount) return EBADF;
  intptr_t system_handle = _get_osfhandle(handle);
  if (system_handle == -1) return EBADF;
  HANDLE past =
      ReOpenFile(AsHandle(system_handle), GENERIC_READ,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_NO_BUFFERING);
  if (past == INVALID_HANDLE_VALUE) return EINVAL;
  int other = _open_osfhandle(reinterpret_cast<intptr_t>(past), _O_RDONLY | _O_BINARY);
  if (other == -1) {
    CloseHandle(past);
    return EMFILE;
  }
  int result = _dup2(other, handle) == 0 ? 0 : errno;
  _close(other);
  if (result == 0) past_cache[handle] = true;
  return result;
}

// Windows tells nobody which pages of a file its cache holds. What it can
// say is whether this handle's reads go through the cache: all of the file
// is taken as held when they do.
bool SysCachedBytes(int handle, uint64_t length, uint64_t* bytes) {
  *bytes = ReadsPastCache(handle) ? 0 : length;
  return true;
}

// The volume that holds the file, "\\.\C:" for a file whose final path is
// "\\?\C:\...", opened for queries only (no access asked), and asked once
// here, so that a volume whose driver keeps no counters gives no line.
bool SysDriveOpen(int handle, SysDrive* drive) {
  drive->count = 0;
  intptr_t system_handle = _get_osfhandle(handle);
  if (system_handle == -1) return false;
  wchar_t path[MAX_PATH + 8];
  DWORD length = GetFinalPathNameByHandleW(AsHandle(system_handle), path, MAX_PATH + 8,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length < 7 || length >= MAX_PATH + 8 || std::wcsncmp(path, L"\\\\?\\", 4) != 0 ||
      path[5] != L':') {
    return false;
  }
  wchar_t volume[] = L"\\\\.\\C:";
  volume[4] = path[4];
  HANDLE counters = CreateFileW(volume, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (counters == INVALID_HANDLE_VALUE) return false;
  drive->counters[0] = reinterpret_cast<intptr_t>(counters);
  drive->count = 1;
  uint64_t read_bytes = 0;
  uint64_t written_bytes = 0;
  if (!SysDriveBytes(*drive, &read_bytes, &written_bytes)) {
    SysDriveClose(drive);
    return false;
  }
  return true;
}

// The volume's counters are the drive's: it has one row.
bool SysDriveBytes(const SysDrive& drive, uint64_t* read, uint64_t* written) {
  DISK_PERFORMANCE performance;
  DWORD returned = 0;
  if (drive.count != 1 ||
      !DeviceIoControl(AsHandle(drive.counters[0]), IOCTL_DISK_PERFORMANCE, nullptr, 0,
                       &performance, sizeof performance, &returned, nullptr) ||
      returned < sizeof performance || performance.BytesRead.QuadPart < 0 ||
      performance.BytesWritten.QuadPart < 0) {
    return false;
  }
  *read = static_cast<uint64_t>(performance.BytesRead.QuadPart);
  *written = static_cast<uint64_t>(performance.BytesWritten.QuadPart);
  return true;
}

void SysDriveClose(SysDrive* drive) {
  if (drive->count == 1) CloseHandle(AsHandle(drive->counters[0]));
  drive->count = 0;
}

int SysClose(int handle) {
  if (ReadsPastCache(handle)) past_cache[handle] = false;
  return _close(handle) == 0 ? 0 : errno;
}

int SysLastError() { return static_cast<int>(GetLastError()); }

void SysClearLastError() { SetLastError(0); }

// The system's message ends with a full stop and a line end; the line end
// goes, so that the text fits the reason line.
void SysErrorText(int error, char* text, size_t size) {
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
  if (length == 0) {
    (void)snprintf(text, size, "system error %d", error);
    return;
  }
  while (length > 0 &&
         (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
    --length;
  }
  text[length] = '\0';
}

bool SysIsDirectory(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory's name is taken in the code page of the A calls, as the
// rest of the layer's names are; the volume that holds it tells a RAM disk.
bool SysFreeSpace(const char* directory, uint64_t* bytes, bool* in_memory) {
  wchar_t wide[MAX_PATH + 1];
  if (MultiByteToWideChar(CP_ACP, 0, directory, -1, wide, MAX_PATH + 1) == 0) return false;
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(wide, &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart;
  wchar_t volume[MAX_PATH + 1];
  *in_memory =
      GetVolumePathNameW(wide, volume, MAX_PATH + 1) && GetDriveTypeW(volume) == DRIVE_RAMDISK;
  return true;
}
