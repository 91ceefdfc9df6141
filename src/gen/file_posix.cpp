#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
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

// Takes counters (an open stat file, or -1) into drive; false, with it
// closed, when it is -1 or the table is full.
bool AddCounters(SysDrive* drive, int counters) {
  if (counters < 0) return false;
  if (drive->count == kSysDriveDevices) {
    close(counters);
    return false;
  }
  drive->counters[drive->count++] = counters;
  return true;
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

// The whole of the small file at path into text (size bytes), a NUL after
// it; false when it cannot be read or does not fit.
bool ReadWhole(const char* path, char* text, size_t size) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  size_t length = 0;
  ssize_t count = 0;
  while (length < size - 1 && (count = read(file, text + length, size - 1 - length)) > 0) {
    length += static_cast<size_t>(count);
  }
  close(file);
  if (count < 0 || length == size - 1) return false;
  text[length] = '\0';
  return true;
}

// The id of the mount that holds handle's file, as the first column of
// mountinfo gives it: statx's, or on a system older than its STATX_MNT_ID
// the mnt_id line of the handle's fdinfo.
bool MountId(int handle, uint64_t* id) {
  struct statx info;
  if (statx(handle, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0 &&
      (info.stx_mask & STATX_MNT_ID) != 0) {
    *id = info.stx_mnt_id;
    return true;
  }
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", handle);  // fits
  char text[1024];
  if (!ReadWhole(path, text, sizeof text)) return false;
  const char* field = std::strstr(text, "\nmnt_id:");
  if (field == nullptr) return false;
  char* end = nullptr;
  *id = std::strtoull(field + std::strlen("\nmnt_id:"), &end, 10);
  return end != field + std::strlen("\nmnt_id:");
}

// The most bytes of a file system's type and of a mount's source that
// MountOf keeps; a longer one is no mount it can find a device for.
constexpr size_t kTypeSize = 256;
constexpr size_t kSourceSize = 4096;

// What a mount is: its file system's type and its source.
struct Mount {
  char type[kTypeSize];
  char source[kSourceSize];
};

// A mountinfo line as MountOf reads it, a column at a time: the column so
// far (what fits of it, and its whole length), where it stands in the line,
// and what the line has told.
struct MountLine {
  char column[kSourceSize];
  size_t length;
  int index;  // of the column in its line
  int after;  // columns after the "-", -1 before it
  bool ours;  // the line's id is the one looked for
  bool kept;  // its type and source both kept whole
};

// Takes the column that has just ended into line, and the type and the
// source of the mount into mount.
void TakeColumn(uint64_t id, MountLine* line, Mount* mount) {
  bool whole = line->length < sizeof line->column;
  line->column[whole ? line->length : sizeof line->column - 1] = '\0';
  if (line->index == 0) {
    char* end = nullptr;
    line->ours =
        whole && std::strtoull(line->column, &end, 10) == id && end != line->column && *end == '\0';
    line->kept = true;
  } else if (line->after < 0 && line->index >= 6 && std::strcmp(line->column, "-") == 0) {
    line->after = 0;
  } else if (line->after == 1 || line->after == 2) {
    char* to = line->after == 1 ? mount->type : mount->source;
    size_t size = line->after == 1 ? sizeof mount->type : sizeof mount->source;
    line->kept = line->kept && line->length < size;
    if (line->kept) std::memcpy(to, line->column, line->length + 1);
  }
  if (line->after >= 0) ++line->after;
  ++line->index;
  line->length = 0;
}

// The type and the source of the mount whose id is id, from
// /proc/self/mountinfo, whose lines read "36 35 0:44 / /mnt rw shared:1 -
// btrfs /dev/loop3 rw": the mount id, its parent's, the device number, the
// root, the mount point, the options, optional tags, a lone "-", then the
// type, the source and the file system's options. A line is read a column
// at a time, however long it is, so that no part of one is taken for
// another; a type or a source too long to keep finds nothing.
bool MountOf(uint64_t id, Mount* mount) {
  int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) return false;
  static char buffer[4096];
  static MountLine line;
  line = MountLine{};
  line.after = -1;
  bool done = false;  // the line of id is read
  bool found = false;
  ssize_t count = 0;
  while (!done && (count = read(mounts, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < count && !done; ++i) {
      char c = buffer[i];
      if (c != ' ' && c != '\n') {
        if (line.length < sizeof line.column - 1) line.column[line.length] = c;
        ++line.length;
        continue;
      }
      TakeColumn(id, &line, mount);
      if (c != '\n') continue;
      found = line.ours && line.kept && line.after >= 3;
      done = line.ours;
      line.index = 0;
      line.after = -1;
    }
  }
  close(mounts);
  if (!found) return false;
  Unescape(mount->type);
  Unescape(mount->source);
  return true;
}

// True when /proc/filesystems lists the type of a mount (its part before a
// dot: "fuse" of "fuse.sshfs") as one that needs a device: "\text4", not
// "nodev\ttmpfs". A type it does not list is taken for none.
bool NeedsDevice(const char* type) {
  static char text[16384];
  if (!ReadWhole("/proc/filesystems", text, sizeof text)) return false;
  size_t name_length = std::strcspn(type, ".");
  for (const char* line = text; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    const char* tab = std::strchr(line, '\t');
    if (tab != nullptr && tab < end && static_cast<size_t>(end - tab - 1) == name_length &&
        std::strncmp(tab + 1, type, name_length) == 0) {
      return tab == line;
    }
    line = *end == '\n' ? end + 1 : end;
  }
  return false;
}

// Every device of the btrfs that holds handle's file: the entries of
// /sys/fs/btrfs/FSID/devices, each a link to its block device's directory
// in sysfs, where FSID is the file system's id that the handle's file system
// gives.
bool AddBtrfsDevices(int handle, SysDrive* drive) {
  struct btrfs_ioctl_fs_info_args info;
  std::memset(&info, 0, sizeof info);
  if (ioctl(handle, BTRFS_IOC_FS_INFO, &info) != 0) return false;
  const unsigned char* id = info.fsid;
  char path[96];
  (void)std::snprintf(path, sizeof path,
                      "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                      "%02x%02x%02x%02x%02x%02x/devices",
                      id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10],
                      id[11], id[12], id[13], id[14], id[15]);  // fits
  int devices = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (devices < 0) return false;
  alignas(8) static char entries[4096];
  bool complete = true;
  ssize_t count = 0;
  while (complete && (count = getdents64(devices, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; complete && at < count;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      char stat_path[sizeof entry->d_name + 8];
      (void)std::snprintf(stat_path, sizeof stat_path, "%s/stat", entry->d_name);  // fits
      complete = AddCounters(drive, openat(devices, stat_path, O_RDONLY | O_CLOEXEC));
    }
  }
  close(devices);
  return complete && count == 0 && drive->count > 0;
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
// number. One that has a number of its own is found by the id of the mount
// that holds the file, never by its path, which a later mount can cover: a
// type that needs no device (tmpfs, FUSE, whatever its source is called) has
// no counters; a btrfs, which can span devices, has those of every device it
// lists; any other, those of the block device that the mount's source names.
// A source that is no block device leaves the system unable to tell. The
// counters are asked once here, so that a device without them gives no line
// at all.
bool SysDriveOpen(int handle, SysDrive* drive) {
  drive->count = 0;
  struct stat info;
  if (fstat(handle, &info) != 0) return false;
  if (!AddCounters(drive, OpenDeviceCounters(info.st_dev))) {
    static Mount mount;
    uint64_t id = 0;
    struct stat device;
    if (!MountId(handle, &id) || !MountOf(id, &mount) || !NeedsDevice(mount.type)) return false;
    if (std::strcmp(mount.type, "btrfs") == 0) {
      if (!AddBtrfsDevices(handle, drive)) {
        SysDriveClose(drive);
        return false;
      }
    } else if (stat(mount.source, &device) != 0 || !S_ISBLK(device.st_mode) ||
               !AddCounters(drive, OpenDeviceCounters(device.st_rdev))) {
      return false;
    }
  }
  uint64_t read_bytes = 0;
  uint64_t written_bytes = 0;
  if (!SysDriveBytes(*drive, &read_bytes, &written_bytes)) {
    SysDriveClose(drive);
    return false;
  }
  return true;
}

// The stat file's fields are counts since the device appeared: reads,
// merged reads, sectors read, milliseconds reading, writes, merged writes,
// sectors written, ...; a sector is 512 bytes whatever the device's own.
bool SysDriveBytes(const SysDrive& drive, uint64_t* read, uint64_t* written) {
  uint64_t sectors_read = 0;
  uint64_t sectors_written = 0;
  for (int i = 0; i < drive.count; ++i) {
    char text[512];
    ssize_t length = pread(static_cast<int>(drive.counters[i]), text, sizeof text - 1, 0);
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
    sectors_read += fields[2];
    sectors_written += fields[6];
  }
  *read = sectors_read * 512;
  *written = sectors_written * 512;
  return drive.count > 0;
}

void SysDriveClose(SysDrive* drive) {
  for (int i = 0; i < drive->count; ++i) close(static_cast<int>(drive->counters[i]));
  drive->count = 0;
}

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

// The file systems held in memory, by statfs's f_type: a tmpfs
// (TMPFS_MAGIC) and a ramfs (RAMFS_MAGIC).
bool SysFreeSpace(const char* directory, uint64_t* bytes, bool* in_memory) {
  struct statvfs space;
  struct statfs kind;
  if (statvfs(directory, &space) != 0 || statfs(directory, &kind) != 0) return false;
  *bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  const auto type = static_cast<unsigned long>(kind.f_type);
  *in_memory = type == 0x01021994UL || type == 0x858458F6UL;
  return true;
}
