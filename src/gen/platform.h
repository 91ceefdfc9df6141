// The operating system's services, as the support library uses them. Each
// module's calls are implemented once per platform, in <module>_posix.cpp and
// <module>_win32.cpp; nothing outside those files includes a system header.
#ifndef TORVIK_GEN_PLATFORM_H_
#define TORVIK_GEN_PLATFORM_H_

#include <cstddef>
#include <cstdint>

// Process (err_<platform>.cpp).

/// True when a debugger (not merely a tracer such as strace) is attached.
bool SysDebuggerAttached();

/// Stops in the attached debugger.
void SysDebugBreak();

/// The command of the system's shell that removes the file at path, its
/// name quoted so that the shell takes it as it stands, into out (size
/// bytes): on POSIX rm with the name in single quotes, each single quote of
/// it as '\'', on Windows del with the name in double quotes. False, with
/// out empty, when the command does not fit.
bool SysRemoveCommand(const char* path, char* out, size_t size);

// Console (con_<platform>.cpp).

/// Prepares the process for console output; called first thing in main. On
/// POSIX it ignores SIGPIPE, so that a closed pipe cannot end a run half-way,
/// and SIGXFSZ, so that a file size limit fails a write like a full disk,
/// and puts /dev/null on each standard descriptor that is not open, so that
/// no file the program opens can take standard output's place (where there
/// is no /dev/null, a read-only descriptor of the root directory, which
/// takes no writes either); on Windows it puts standard output in text mode,
/// so that each LF goes out as CR LF. False when a closed standard
/// descriptor could not be filled, and the run must not go on.
bool SysStartup();

/// Writes length bytes to standard output in one call, in text mode, and
/// ignores the result.
void SysConsoleWrite(const char* text, size_t length);

/// Writes length bytes to standard error in one call, in text mode, and
/// ignores the result.
void SysErrorWrite(const char* text, size_t length);

/// The two standard streams that can be a terminal.
enum SysStream { kSysOutput = 1, kSysErrors = 2 };

/// True when stream is a terminal (on Windows a console); false for a file,
/// a pipe or a device such as /dev/null or NUL.
bool SysIsTerminal(SysStream stream);

/// Columns of the terminal on standard error, or 0 when it does not say.
int SysErrorColumns();

// Files (file_<platform>.cpp). Handles are the system's small descriptors.

/// One read or write call of up to count bytes. Returns the bytes moved, or
/// -1 with errno set to the reason (the C runtime's errno on Windows).
long SysRead(int handle, void* buffer, unsigned count);
long SysWrite(int handle, const void* buffer, unsigned count);

/// Sets the position to position bytes from the start. Returns the new
/// position, or -1.
long SysSeek(int handle, long position);

/// Commits what was written through handle to the drive. Returns 0, or the
/// system's error number. A handle that is not open for writing, or that is
/// no disk file (a pipe, a terminal), needs nothing and gives 0.
int SysFlush(int handle);

/// SysFlush for a handle known to be open for writing a disk file: the one
/// system call of the flush and nothing before it, so that it can stand in a
/// timed interval. A file system that cannot flush at all gives EINVAL,
/// which SysFlush takes for nothing to do.
int SysFlushWritten(int handle);

/// Creates name for writing alone, or empties the file there, following a
/// link as any output does. Returns the handle, or -1 with the reason in
/// SysLastError.
int SysCreateOutput(const char* name);

/// Asks the system to start writing count bytes of handle's file from offset
/// to the drive, and returns at once (Linux's sync_file_range with
/// SYNC_FILE_RANGE_WRITE alone). Returns 0, or the system's error number;
/// on Windows nothing is asked and it returns 0.
int SysStartWriteback(int handle, int64_t offset, int64_t count);

/// Asks the system to put the pages of handle's file out of its cache, so
/// that the next reads come from the drive (on Linux the advice DONTNEED, on
/// Windows a handle that reads past the cache in place of handle's own).
/// Returns 0, or the system's error number for the refusal.
int SysDropCache(int handle);

/// Sets *bytes to how many of the first length bytes of handle's file the
/// system holds in memory, found without reading them (on Linux mincore over
/// a mapping that nothing touches, a window of the file at a time; on
/// Windows, which cannot tell, all of them unless handle reads past the
/// cache, then none). False when the system cannot tell.
bool SysCachedBytes(int handle, uint64_t length, uint64_t* bytes);

/// The most block devices whose counters one drive sums.
constexpr int kSysDriveDevices = 16;

/// The counters of the block devices under one file system, count of them
/// (0 when none is open): on Linux each device's stat file in sysfs, on
/// Windows the file's volume.
struct SysDrive {
  int count;
  intptr_t counters[kSysDriveDevices];
};

/// Opens into *drive the counters of every block device under the file
/// system that holds handle's file, for SysDriveBytes. On Linux: the device
/// of the file's device number; else, found by the id of the mount that
/// holds the file in /proc/self/mountinfo, every device of a btrfs (its
/// devices in sysfs), or the block device that the mount's source names. On
/// Windows the file's volume, asked with IOCTL_DISK_PERFORMANCE. True when
/// they are open and answer; false, with nothing open, when the system
/// cannot tell: a file system of a type that needs no device (a tmpfs, FUSE)
/// whatever its source is called, no block device found, more devices than
/// kSysDriveDevices, no counters, a refused open or query.
bool SysDriveOpen(int handle, SysDrive* drive);

/// Sets *read and *written to the bytes that the devices of drive (from
/// SysDriveOpen) have read and written in all since they began counting,
/// asked with one system call for each device, one after the other. False
/// when the system refuses any of them.
bool SysDriveBytes(const SysDrive& drive, uint64_t* read, uint64_t* written);

/// Closes what SysDriveOpen opened; drive holds nothing afterwards.
void SysDriveClose(SysDrive* drive);

/// Closes handle. Returns 0, or the system's error number for the refusal.
int SysClose(int handle);

/// The system's reason for the refusal of the last file call that returned
/// -1 (SysCreate, SysOpen, SysSeek): errno on POSIX, the
/// thread's last error on Windows; 0 when the call refused the file on a
/// check of its own (not a plain file, a second name, held by another run)
/// and the system reported nothing. Read at once, before any other call.
int SysLastError();

/// Makes SysLastError() 0: the refusal that follows is the caller's own.
void SysClearLastError();

/// The system's text for an error of SysLastError() in text (size bytes),
/// without a line end: strerror on POSIX, FormatMessage on Windows.
void SysErrorText(int error, char* text, size_t size);

/// True when path names an existing directory, links followed; looked up
/// without opening anything. False also when the system cannot tell.
bool SysIsDirectory(const char* path);

/// Sets *bytes to the free space that the file system holding directory
/// gives this user (on Linux statvfs's f_bavail blocks of f_frsize, on
/// Windows GetDiskFreeSpaceExW's bytes free to the caller) and *in_memory
/// to whether that file system is held in memory (on Linux statfs's type of
/// a tmpfs or a ramfs, on Windows a RAM disk's drive type). False, with
/// SysLastError, when the system refuses.
bool SysFreeSpace(const char* directory, uint64_t* bytes, bool* in_memory);

// The test file's hold (hold_<platform>.cpp): the create that takes the
// test file and holds it, the open and the delete that keep to it, and the
// interrupts that take it along.

/// What tells one file from another while it exists: the device it is on
/// and its number there (on Windows the volume's serial number and the
/// file's index).
struct SysFileId {
  uint64_t device;
  uint64_t number;
};

/// True when a and b name the same file.
inline bool SysSameFile(const SysFileId& a, const SysFileId& b) {
  return a.device == b.device && a.number == b.number;
}

/// A file that SysCreate made and holds: its identity, and the hold that
/// keeps every other run out of it (on POSIX a descriptor that carries an
/// advisory lock, on Windows a handle whose share mode admits no other
/// writer). A hold outlives the close of the file's handle.
struct SysHeldFile {
  SysFileId id;
  intptr_t hold;  // -1 when nothing is held
};

/// The open mode for reading only, without any translation.
extern const int SysOpenReadOnly;

/// Creates name, or opens the file that stands there, and takes it only if
/// it is a plain file with one name that no other run holds; then holds it
/// in *held and empties it. Never follows a link and never waits (a named
/// pipe). A file it makes can be read and written by its owner. Returns the
/// handle, open for reading and writing, or -1 with nothing touched: a file
/// that this very call made and then refused is deleted again.
int SysCreate(const char* name, SysHeldFile* held);

/// Opens name with mode (SysOpenReadOnly) and sets *id. Takes only a plain
/// file, never follows a link and never waits. Returns the handle, or -1.
int SysOpen(const char* name, int mode, SysFileId* id);

/// Deletes the file at path; the result is ignored.
void SysDelete(const char* path);

/// Sets *id to the identity of what path names, asking only about the name:
/// on POSIX the name itself, a link not followed; on Windows the plain file
/// it leads to. False when there is none. Safe in a signal handler.
bool SysIdentify(const char* path, SysFileId* id);

/// From now on an interrupt calls cleanup and then ends the process as the
/// interrupt itself would have: on POSIX SIGINT, SIGTERM and SIGHUP, each
/// unless it was ignored when the process started (nohup, a background
/// job); on Windows Ctrl-C, Ctrl-Break and the closing of the console.
/// cleanup must be safe in a signal handler.
void SysOnInterrupt(void (*cleanup)());

/// Holds back the interrupts from now until SysAllowInterrupts: one that
/// comes in between waits and is taken then, as at any other moment.
void SysDeferInterrupts();
void SysAllowInterrupts();

/// Deletes held's file under path, but only while path still names it.
/// True when it was deleted. Safe in a signal handler. On Windows, where the
/// hold keeps the name from being changed, the file goes when its last
/// handle closes.
bool SysDeleteHeld(const char* path, const SysHeldFile& held);

/// Gives up the hold; nothing is held afterwards.
void SysRelease(SysHeldFile* held);

// Progress (progress_<platform>.cpp).

/// Starts a thread that runs body(argument) and sets *thread; a few may run
/// at once. On POSIX the thread holds back every signal, so that an
/// interrupt's handler runs on the program's own thread, and a write of its
/// to a terminal on which the process runs in the background never stops
/// the process (SIGTTOU). False when the system cannot start one.
bool SysThreadStart(void (*body)(void*), void* argument, intptr_t* thread);

/// Waits until the thread has ended and lets go of it.
void SysThreadJoin(intptr_t thread);

/// Gives the calling thread a table of descriptors of its own, a copy of
/// the process's, so that the program's own thread reads and writes its
/// files as that of a process of one thread does (on Linux a process whose
/// table is shared takes and drops a reference to the file at every call).
/// The copy keeps each file that was open at the call open until the thread
/// ends, and the thread sees none that is opened later. Nothing where the
/// system has no such call (Windows).
void SysThreadOwnDescriptors();

/// Sleeps for about ms milliseconds. Safe in a signal handler.
void SysSleepMs(int ms);

/// A wake-up that one thread sleeps on and another gives: given, it stays
/// given until a wait takes it (a condition variable on the monotonic clock
/// on POSIX, an auto-reset event on Windows). Returns it, or -1 when the
/// system cannot make one.
intptr_t SysWakeMake();

/// Gives wake: the thread that waits on it, or the next one, wakes.
void SysWakeGive(intptr_t wake);

/// Sleeps until wake is given, and takes it, or until SysMonotonicNanoseconds
/// reaches deadline. True when it was given.
bool SysWakeWait(intptr_t wake, uint64_t deadline);

/// Lets go of what SysWakeMake made; no thread may wait on it any more.
void SysWakeFree(intptr_t wake);

/// Shows text on standard error's terminal at column of the cursor's line,
/// over the previous characters that the last call left there (none when
/// 0), and leaves the cursor at column: "" takes the text off again. One
/// write that never waits on POSIX (the terminal's escapes): a terminal that
/// cannot take it at once (its output stopped, or full) gets nothing, and
/// neither does one on which the process is in the background, not in the
/// terminal's foreground process group; the console's own calls on Windows.
/// Returns the characters now standing after column: the text's, or
/// previous when it was not shown. Safe in a signal handler.
int SysProgressShow(int column, const char* text, int previous);

// Clock (clock_<platform>.cpp).

/// Nanoseconds from a monotonic clock with an arbitrary start, in
/// *nanoseconds. False when the system cannot read the clock.
bool SysMonotonicNanoseconds(uint64_t* nanoseconds);

/// SysMonotonicNanoseconds's reading, 0 when the system cannot read the
/// clock: for the threads that only pace themselves by it.
inline uint64_t SysNowNanoseconds() {
  uint64_t nanoseconds = 0;
  (void)SysMonotonicNanoseconds(&nanoseconds);
  return nanoseconds;
}

#endif  // TORVIK_GEN_PLATFORM_H_
