#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "gen/platform.h"

const int SysOpenReadOnly = O_RDONLY | O_CLOEXEC;
const int SysBadHandleError = EBADF;

namespace {

// On the systems whose conventions the layer keeps, "TEST." names the file
// TEST: the bare dot that FileMakeName adds to a name without an extension is
// no part of the name. POSIX would take it as one, so it is dropped here; the
// layer's messages still show the name as built.
const char* SystemName(const char* name, char* copy, size_t size) {
  size_t length = std::strlen(name);
  if (length < 2 || length >= size || name[length - 1] != '.') return name;
  char before = name[length - 2];
  if (before == '.' || before == '/') return name;  // "..", "dir/."
  std::memcpy(copy, name, length - 1);
  copy[length - 1] = '\0';
  return copy;
}

}  // namespace

// A link planted at the test file's place is not followed: the only file the
// program may touch is its own. Nor is anything but a plain file taken for
// it: a pipe cannot be emptied, and the read pass would wait on it forever.
int SysCreate(const char* name) {
  char copy[4096];
  int handle = open(SystemName(name, copy, sizeof copy),
                    O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
  struct stat info;
  if (handle >= 0 && (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(handle);
    errno = EINVAL;
    return -1;
  }
  return handle;
}

int SysOpen(const char* name, int mode) {
  char copy[4096];
  return open(SystemName(name, copy, sizeof copy), mode);
}

long SysRead(int handle, void* buffer, unsigned count) { return read(handle, buffer, count); }

long SysWrite(int handle, const void* buffer, unsigned count) {
  return write(handle, buffer, count);
}

long SysSeek(int handle, long position) { return lseek(handle, position, SEEK_SET); }

int SysClose(int handle) { return close(handle) == 0 ? 0 : errno; }

const char* SysErrorText(int error) { return std::strerror(error); }

void SysDelete(const char* path) { unlink(path); }
