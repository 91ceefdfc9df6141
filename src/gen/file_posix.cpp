#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "gen/platform.h"

const int SysOpenReadOnly = O_RDONLY | O_CLOEXEC;
const int SysBadHandleError = EBADF;

// A link planted at the test file's place is not followed: the only file the
// program may touch is its own.
int SysCreate(const char* name) {
  return open(name, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
}

int SysOpen(const char* name, int mode) { return open(name, mode); }

long SysRead(int handle, void* buffer, unsigned count) { return read(handle, buffer, count); }

long SysWrite(int handle, const void* buffer, unsigned count) {
  return write(handle, buffer, count);
}

long SysSeek(int handle, long position) { return lseek(handle, position, SEEK_SET); }

int SysClose(int handle) { return close(handle) == 0 ? 0 : errno; }

const char* SysErrorText(int error) { return std::strerror(error); }

void SysDelete(const char* path) { unlink(path); }
