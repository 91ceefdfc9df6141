#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>

#include "gen/platform.h"

// The C runtime's descriptors, in binary mode: bytes move exactly as they
// are, with no line-end translation and no end-of-file mark. The system
// itself drops the bare dot that FileMakeName puts after a name without an
// extension.
const int SysOpenReadOnly = _O_RDONLY | _O_BINARY;

int SysCreate(const char* name) {
  return _open(name, _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int SysOpen(const char* name, int mode) { return _open(name, mode); }

long SysRead(int handle, void* buffer, unsigned count) { return _read(handle, buffer, count); }

long SysWrite(int handle, const void* buffer, unsigned count) {
  return _write(handle, buffer, count);
}

long SysSeek(int handle, long position) { return _lseek(handle, position, SEEK_SET); }

int SysClose(int handle) { return _close(handle) == 0 ? 0 : errno; }

void SysDelete(const char* path) { _unlink(path); }
