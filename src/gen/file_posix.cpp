#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/platform.h"

namespace {

// The stat file of the block device numbered device, open for reading, or -1.
int OpenDeviceCounters(dev_t device) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/stat", major(device),
                      minor(device));  // fits
  return open(path, O_RDONLY | O_CLOEXEC);
}

// mountinfo writes a blank, a tab, a line end and a backslash in a name as
// a backslash and three octal digits.
void Unescape(char* text) {
  char* to = text;
  for (const char* from = text; *from != '\0'; ++to) {
    if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' &&
        from[3] >= '0' && from[3] <= '7') {
      *to = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
      from += 4;
    } else {
      *to = *from++;
    }
  }
  *to = '\0';
}

// The source of the mount that holds path (an absolute path in this
// process's view), from /proc/self/mountinfo, whose lines read "36 35 0:44 /
// /mnt rw - btrfs /dev/loop3 rw": the last of the mounts whose mount point
// is the longest that path lies under, since a later mount hides an earlier
// one at the same point. The mount's device number does not serve: a btrfs
// subvolume's files have a number of their own. A line longer than the
// buffer is no mount of a block device and is passed over whole.
bool MountSource(const char* path, char* source, size_t size) {
  FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  static char line[4096];
  static char point[4096];
  static char name[4096];
  char type[256];
  size_t best = 0;
  bool found = false;
  bool line_start = true;
  while (std::fgets(line, sizeof line, mounts) != nullptr) {
    bool whole = std::strchr(line, '\n') != nullptr;
    bool begins = line_start;
    line_start = whole;
    const char* fields = std::strstr(line, " - ");
    if (!begins || !whole || fields == nullptr ||
        std::sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1 ||
        std::sscanf(fields, " - %255s %4095s", type, name) != 2) {
      continue;
    }
    Unescape(point);
    Unescape(name);
    size_t length = std::strlen(point);
    bool under = std::strncmp(path, point, length) == 0 &&
                 (path[length] == '/' || path[length] == '\0' || std::strcmp(point, "/") == 0);
    if (!under || length < best || std::strlen(name) >= size) continue;
    best = length;
    std::memcpy(source, name, std::strlen(name) + 1);
    found = true;
  }
  (void)std::fclose(mounts);  // only read
  return found;
}

}  // namespace

long SysRead(int handle, void* buffer, unsigned count) { return read(handle, buffer, count); }

long SysWrite(int handle, const void* buffer, unsigned count) {
  return write(handle, buffer, count);
}

long SysSeek(int handle, long position) { return lseek(handle, position, SEEK_SET); }

// What a write handed to the kernel may still fail on its way to the drive
// (a full thin device, an I/O error): fsync waits for it and reports that.
// Pipes, terminals and the like cannot be synchronised and need not be
// (EINVAL). A file system that has turned read-only since the file was
// written (EROFS) has not kept the data: that is a failure like any other.
int SysFlush(int handle) {
  int flags = fcntl(handle, F_GETFL);
  if (flags == -1) return errno;
  if ((flags & O_ACCMODE) == O_RDONLY) return 0;
  int error = SysFlushWritten(handle);
  return error == EINVAL ? 0 : error;
}

int SysFlushWritten(int handle) { return fsync(handle) == 0 ? 0 : errno; }

int SysCreateOutput(const char* name) {
  return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int SysStartWriteback(int handle, int64_t offset, int64_t count) {
  return sync_file_range(handle, offset, count, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
}

int SysDropCache(int handle) { return posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED); }

// The mapping is only looked at, never read: mincore reports which of its
// pages the system holds, and no page is brought in by asking. The file is
// mapped one window at a time, at most as many pages as one report holds, so
// that a limit on the address space that the whole file would pass still
// leaves room: a window that cannot be mapped for want of room is halved, down
// to a single page.
bool SysCachedBytes(int handle, uint64_t length, uint64_t* bytes) {
  *bytes = 0;
  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  const uint64_t page = static_cast<uint64_t>(page_size);
  unsigned char resident[4096];
  const uint64_t pages = (length + page - 1) / page;
  uint64_t window = sizeof resident;
  for (uint64_t first = 0; first < pages;) {
    uint64_t count = pages - first < window ? pages - first : window;
    uint64_t offset = first * page;
    size_t span = static_cast<size_t>(count * page);
    void* mapping = mmap(nullptr, span, PROT_READ, MAP_SHARED, handle, static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) {
      if (errno != ENOMEM || window == 1) return false;
      window /= 2;
      continue;
    }
    bool known = mincore(mapping, span, resident) == 0;
    munmap(mapping, span);
    if (!known) return false;
    for (uint64_t i = 0; i < count; ++i) {
      if ((resident[i] & 1) == 0) continue;
      // The last page holds only what is left of the file.
      uint64_t at = offset + i * page;
      *bytes += length - at < page ? length - at : page;
    }
    first += count;
  }
  return true;
}

// A file system right on a block device (ext4, xfs) has that device's
// number; one that spans devices or has none of its own (btrfs, a tmpfs,
// FUSE) has a number of its own, and the source of the mount that holds the
// file's path names the device where there is one. A source that is no
// block device (tmpfs, a FUSE server's name) leaves the system unable to
// tell. The counters are asked once here, so that a device without them
// gives no line at all.
intptr_t SysDriveOpen(int handle) {
  struct stat info;
  if (fstat(handle, &info) != 0) return -1;
  int counters = OpenDeviceCounters(info.st_dev);
  if (counters < 0) {
    char fd_link[64];
    static char target[4096];
    static char source[4096];
    (void)std::snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", handle);  // fits
    ssize_t length = readlink(fd_link, target, sizeof target - 1);
    if (length > 0) target[length] = '\0';
    struct stat device;
    if (length > 0 && target[0] == '/' && MountSource(target, source, sizeof source) &&
        stat(source, &device) == 0 && S_ISBLK(device.st_mode)) {
      counters = OpenDeviceCounters(device.st_rdev);
    }
  }
  uint64_t read_bytes = 0;
  uint64_t written_bytes = 0;
  if (counters >= 0 && !SysDriveBytes(counters, &read_bytes, &written_bytes)) {
    close(counters);
    counters = -1;
  }
  return counters;
}

// The stat file's fields are counts since the device appeared: reads,
// merged reads, sectors read, milliseconds reading, writes, merged writes,
// sectors written, ...; a sector is 512 bytes whatever the device's own.
bool SysDriveBytes(intptr_t drive, uint64_t* read, uint64_t* written) {
  char text[512];
  ssize_t length = pread(static_cast<int>(drive), text, sizeof text - 1, 0);
  if (length <= 0) return false;
  text[length] = '\0';
  uint64_t fields[7];
  char* at = text;
  for (uint64_t& field : fields) {
    char* end = nullptr;
    field = std::strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  *read = fields[2] * 512;
  *written = fields[6] * 512;
  return true;
}

void SysDriveClose(intptr_t drive) { close(static_cast<int>(drive)); }

int SysClose(int handle) { return close(handle) == 0 ? 0 : errno; }

int SysLastError() { return errno; }

void SysClearLastError() { errno = 0; }

void SysErrorText(int error, char* text, size_t size) {
  (void)std::snprintf(text, size, "%s", std::strerror(error));
}

bool SysIsDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}
