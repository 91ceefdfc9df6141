// The file layer's own parts: the operations that its public ones are built
// from and the table of its messages, for file.cpp and its tests only.
#ifndef TORVIK_GEN_FILE_INTERNAL_H_
#define TORVIK_GEN_FILE_INTERNAL_H_

#include <cstdint>

#include "gen/file.h"

/// Source name of this module in assertion messages. Like the line number
/// that each assertion passes with it, written at its check, it is part of
/// the program's output, "Assertion failed at '..\GEN\FILE' line 42", and
/// not where the check stands in file.cpp.
extern const char kFileSource[];

/// The layer's message formats, each with one "%s" for the file name, in
/// their fixed order; file.cpp says what raises each.
enum FileMessage {
  kFileMsgTooShort,
  kFileMsgTooLong,
  kFileMsgDiskFull,
  kFileMsgSeekError,
  kFileMsgCantCreate,
  kFileMsgBadName,
  kFileMsgNotFound,
  kFileMsgInvalid,
  kFileMsgDamaged,
  kFileMsgEmpty,
};
extern const char* const FileMessages[10];

/// Moves count bytes in chunks; raises message on any chunk that moves fewer
/// bytes than asked. A count of 0 makes no system call.
void FileTransfer(int16_t handle, void* buffer, uint32_t count, int direction, const char* message);

/// 1 when the handle's entry holds a name, else 0. Handles below 20 only.
int FileHasName(int16_t handle);

/// "Too many handles" unless handle, taken as unsigned, is below 20; makes
/// the handle's name current, or the empty text.
void FileSelect(int16_t handle);

/// Stores a copy of name for the handle and makes the copy current.
void FileRemember(int16_t handle, const char* name);

/// Moves the handle's name into FileNameBuffer, makes it current, releases
/// the copy and empties the entry.
void FileForget(int16_t handle);

/// When condition holds, raises message with the current name; error is
/// the system's reason for it (SysLastError() of the call that failed), 0
/// for none, and goes with the current name to standard error (ErrReason).
void FileFail(bool condition, const char* message, int error = 0);

/// SysLastError() when failed, else 0: read right after the call.
int FileReason(bool failed);

#endif  // TORVIK_GEN_FILE_INTERNAL_H_
