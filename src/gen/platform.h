// The operating system's services, as the support library uses them. Each
// module's calls are implemented once per platform, in <module>_posix.cpp and
// <module>_win32.cpp; nothing outside those files includes a system header.
#ifndef TORVIK_GEN_PLATFORM_H_
#define TORVIK_GEN_PLATFORM_H_

#include <cstddef>
#include <cstdint>

// Process (err_<platform>.cpp).

/// Ends the process through the standard library's normal exit.
[[noreturn]] void SysExit(int status);

/// True when a debugger (not merely a tracer such as strace) is attached.
bool SysDebuggerAttached();

/// Stops in the attached debugger.
void SysDebugBreak();

// Console (con_<platform>.cpp).

/// Prepares the process for console output; called first thing in main. On
/// POSIX it ignores SIGPIPE, so that a closed pipe cannot end a run half-way,
/// and puts /dev/null on each standard descriptor that is not open, so that
/// no file the program opens can take standard output's place; on Windows it
/// puts standard output in text mode, so that each LF goes out as CR LF.
void SysStartup();

/// Writes length bytes to standard output in one call, in text mode, and
/// ignores the result.
void SysConsoleWrite(const char* text, size_t length);

// Files (file_<platform>.cpp). Handles are the system's small descriptors.

/// The open mode for reading only, without any translation.
extern const int SysOpenReadOnly;

/// Creates name, or empties it if it exists, open for reading and writing.
/// Returns the handle, or -1.
int SysCreate(const char* name);

/// Opens name with mode (SysOpenReadOnly). Returns the handle, or -1.
int SysOpen(const char* name, int mode);

/// One read or write call of up to count bytes. Returns the bytes moved, or -1.
long SysRead(int handle, void* buffer, unsigned count);
long SysWrite(int handle, const void* buffer, unsigned count);

/// Sets the position to position bytes from the start. Returns the new
/// position, or -1.
long SysSeek(int handle, long position);

/// Closes handle. Returns 0, or the system's error number for the refusal.
int SysClose(int handle);

/// The system's standard text for an error number.
const char* SysErrorText(int error);

/// The error number of an invalid handle (EBADF).
extern const int SysBadHandleError;

/// Deletes the file at path; the result is ignored.
void SysDelete(const char* path);

// Clock (clock_<platform>.cpp).

/// Nanoseconds from a monotonic clock with an arbitrary start.
uint64_t SysMonotonicNanoseconds();

#endif  // TORVIK_GEN_PLATFORM_H_
