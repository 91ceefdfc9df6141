#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "gen/platform.h"

const int SysOpenReadOnly = O_RDONLY | O_CLOEXEC;

namespace {

// A hold is a duplicate of the created file's descriptor, numbered above the
// layer's handles so that no handle the layer hands out or takes over by its
// number can be it.
constexpr int kLowestHold = 64;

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

// Opens without following a link at name's place and without waiting for a
// named pipe's other end; takes only a plain file, then blocks as usual.
int OpenPlainFile(const char* name, int flags, struct stat* info) {
  char copy[4096];
  int handle = open(SystemName(name, copy, sizeof copy), flags | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (handle < 0) return -1;
  if (fstat(handle, info) != 0 || !S_ISREG(info->st_mode) ||
      fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(handle);
    return -1;
  }
  return handle;
}

SysFileId IdOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// The lock that keeps two runs out of one file. A file system that keeps no
// locks at all excludes nobody, but does not stop the run either.
bool LockedForThisRun(int handle) {
  return flock(handle, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EAGAIN);
}

}  // namespace

// The open leaves a file that is there as it is: it is emptied only once it
// has passed every check and is locked for this run.
int SysCreate(const char* name, SysHeldFile* held) {
  struct stat info;
  int handle = OpenPlainFile(name, O_CREAT | O_RDWR | O_CLOEXEC, &info);
  if (handle < 0) return -1;
  int hold = -1;
  if (info.st_nlink != 1 || !LockedForThisRun(handle) ||
      (hold = fcntl(handle, F_DUPFD_CLOEXEC, kLowestHold)) < 0 || ftruncate(handle, 0) != 0) {
    if (hold >= 0) close(hold);
    close(handle);
    return -1;
  }
  held->id = IdOf(info);
  held->hold = hold;
  return handle;
}

int SysOpen(const char* name, int mode, SysFileId* id) {
  struct stat info;
  int handle = OpenPlainFile(name, mode, &info);
  if (handle >= 0) *id = IdOf(info);
  return handle;
}

long SysRead(int handle, void* buffer, unsigned count) { return read(handle, buffer, count); }

long SysWrite(int handle, const void* buffer, unsigned count) {
  return write(handle, buffer, count);
}

long SysSeek(int handle, long position) { return lseek(handle, position, SEEK_SET); }

// What a write handed to the kernel may still fail on its way to the drive
// (a full thin device, an I/O error): fsync waits for it and reports that.
// Pipes, terminals and the like cannot be synchronised and need not be.
int SysFlush(int handle) {
  int flags = fcntl(handle, F_GETFL);
  if (flags == -1) return errno;
  return (flags & O_ACCMODE) == O_RDONLY ? 0 : SysFlushWritten(handle);
}

int SysFlushWritten(int handle) {
  if (fsync(handle) == 0) return 0;
  return errno == EINVAL || errno == EROFS ? 0 : errno;
}

int SysDropCache(int handle) { return posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED); }

// The mapping is only looked at, never read: mincore reports which of its
// pages the system holds, and no page is brought in by asking. The report
// goes a fixed number of pages at a time.
bool SysCachedBytes(int handle, uint64_t length, uint64_t* bytes) {
  *bytes = 0;
  if (length == 0) return true;
  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  const uint64_t page = static_cast<uint64_t>(page_size);
  void* mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, handle, 0);
  if (mapping == MAP_FAILED) return false;
  unsigned char resident[4096];
  const uint64_t pages = (length + page - 1) / page;
  bool known = true;
  for (uint64_t first = 0; known && first < pages; first += sizeof resident) {
    uint64_t count = pages - first < sizeof resident ? pages - first : sizeof resident;
    char* start = static_cast<char*>(mapping) + first * page;
    known = mincore(start, count * page, resident) == 0;
    for (uint64_t i = 0; known && i < count; ++i) {
      if ((resident[i] & 1) == 0) continue;
      // The last page holds only what is left of the file.
      uint64_t offset = (first + i) * page;
      *bytes += length - offset < page ? length - offset : page;
    }
  }
  munmap(mapping, length);
  return known;
}

int SysClose(int handle) { return close(handle) == 0 ? 0 : errno; }

void SysDelete(const char* path) { unlink(path); }

// Between the look and the unlink another name could still be put in
// place; what POSIX offers leaves that moment open, and it is a short one.
void SysDeleteHeld(const char* path, const SysHeldFile& held) {
  struct stat info;
  if (lstat(path, &info) == 0 && SysSameFile(IdOf(info), held.id)) unlink(path);
}

void SysRelease(SysHeldFile* held) {
  if (held->hold >= 0) close(static_cast<int>(held->hold));
  held->hold = -1;
}
