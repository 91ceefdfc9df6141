// What only the tests use of the support library: the seams through which a
// test stands in for the system, each null in the program, and the file
// layer's name buffer and current name, which tests look at. Of the
// program's own files only those that define these include this header.
#ifndef TORVIK_GEN_TEST_HELPER_H_
#define TORVIK_GEN_TEST_HELPER_H_

#include <cstdint>

// Clock (clock.cpp).

/// Test seam: when set, ClockMs and ClockWholeMs read their tick count from
/// source instead of the system's monotonic clock, ticks of 55 ms for
/// ClockMs and of one millisecond for ClockWholeMs; source returns false for
/// a clock that cannot be read. Null in the program.
using ClockTickSource = bool (*)(uint32_t* ticks);
void ClockSetTickSource(ClockTickSource source);

// Low-level calls (lowlevel.cpp).

/// Test seam: when set, the probe sees each system call that RawTransfer is
/// about to make. Null in the program.
using RawTransferProbe = void (*)(int16_t handle, uint16_t count, int direction);
void RawSetProbe(RawTransferProbe probe);

// File layer (file.cpp).

/// Test seam: when set, FileDriveOpen gives 0 without asking the system,
/// and FileDriveBytes asks source for the bytes; source returns false for
/// a drive that cannot tell. Null in the program.
using FileDriveSource = bool (*)(bool written, uint64_t* bytes);
void FileSetDriveSource(FileDriveSource source);

/// Test seam: when set, FileFlush and FileDropCache ask answer first, with
/// the step; an answer of -1 lets the system take the step, any other
/// answer stands in place of the system's own (0 for done, else the error
/// number), and the system is not asked. Null in the program.
enum FileStep { kFileStepFlush, kFileStepDropCache };
using FileStepAnswer = int (*)(int step);
void FileSetStepAnswer(FileStepAnswer answer);

/// Test seam: when set, FileRead hands alter the count bytes that each of
/// its calls has read into buffer, which alter may change, as a drive that
/// loses data would give them. Null in the program.
using FileReadAlteration = void (*)(uint8_t* buffer, uint32_t count);
void FileSetReadAlteration(FileReadAlteration alter);

/// Test seam: when set, FileFreeSpace asks source in place of the system;
/// source returns false for a system that cannot tell. Null in the program.
using FileSpaceSource = bool (*)(uint64_t* bytes, bool* in_memory);
void FileSetSpaceSource(FileSpaceSource source);

/// Receives each name that FileMakeName builds and the name of each handle
/// that FileClose releases: 128 characters and the terminating NUL.
extern char FileNameBuffer[129];
/// The text that the next failure message shows in place of its "%s".
extern const char* FileCurrentName;

// Tracked memory (mem.cpp).

/// The number of MemAreas entries in use, holes included (the top).
int MemAreasInUse();

// The test file's hold, in the platform layer (hold_<platform>.cpp).

/// Test seam: when set, SysCreate calls the probe once its open has
/// succeeded, before the file is checked and locked. Null in the program.
using SysCreateProbe = void (*)();
void SysSetCreateProbe(SysCreateProbe probe);

#endif  // TORVIK_GEN_TEST_HELPER_H_
