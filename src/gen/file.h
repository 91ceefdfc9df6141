// The file layer: the system's handle-based file services behind operations
// that never hand a failure back. Each one does all it was asked or raises a
// message that names the file: the layer keeps a copy of the name of every
// handle it opened, and one current name for the next failure message.
#ifndef TORVIK_GEN_FILE_H_
#define TORVIK_GEN_FILE_H_

#include <cstdint>

// Path conventions. The separator ends a name's last component and is what
// MakeTestPath inserts after a directory; on Windows a trailing drive colon
// also ends a directory.
#ifdef _WIN32
constexpr char kFileSeparator = '\\';
constexpr bool kFileDriveColon = true;
#else
constexpr char kFileSeparator = '/';
constexpr bool kFileDriveColon = false;
#endif

/// The layer accepts handles 0 to kFileHandleCount - 1.
constexpr int kFileHandleCount = 20;
/// The most bytes moved by one system read or write.
constexpr uint32_t kFileChunkMax = 0xF000;
/// The most characters of a built name before its extension.
constexpr int kFileNamePartMax = 124;
/// Source name of this module in assertion messages. Like the line numbers
/// its assertions pass with it (42 in FileForget, 50 in FileRemember, 143 in
/// FileOpenAs), it is part of the program's output, "Assertion failed at
/// '..\GEN\FILE' line 42", not where the check stands in file.cpp.
extern const char kFileSource[];

/// Receives each name that FileMakeName builds and the name of each handle
/// that FileForget releases: 128 characters and the terminating NUL.
extern char FileNameBuffer[129];
/// The text that the next failure message shows in place of its "%s".
extern const char* FileCurrentName;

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

/// Builds a name into FileNameBuffer and makes it current. An extension
/// without a leading dot is a default, used when the name's last component
/// has none; one with a leading dot replaces the name's own. The name part
/// keeps at most kFileNamePartMax characters.
const char* FileMakeName(const char* name, const char* extension);

/// Creates the built name, or empties an existing file, open for reading and
/// writing; "Can't create file %s". Returns the handle.
///
/// The file it makes is this process's own until FileReleaseHold: no other
/// run can create it meanwhile, FileOpenAs under the same name opens that
/// file or none, and FileDelete removes it only while the name still names
/// it. So only a plain file with one name that no other run holds is taken
/// (a link, a named pipe or a second name at its place raises the message and
/// leaves everything as it was), and nothing is emptied before that is known.
/// The layer holds one such file at a time: FileCreate first lets go of the
/// one it made before.
int16_t FileCreate(const char* name, const char* extension);

/// Opens the built name with mode, or, when name begins with two
/// backslashes, takes over the open handle whose decimal number follows them
/// and rewinds it. A failed open raises message, or an assertion when
/// message is null. Returns the handle. The open never follows a link and
/// never waits: only a plain file opens, and under the name of the file that
/// FileCreate holds, only that very file.
int16_t FileOpenAs(const char* name, const char* extension, int mode, const char* message);

/// FileOpenAs for reading only, with "File %s not found".
int16_t FileOpen(const char* name, const char* extension);

/// Move exactly count bytes at the handle's position, in chunks of at most
/// kFileChunkMax: "File %s is too short" and "Disk full writing file %s".
void FileRead(int16_t handle, void* buffer, uint32_t count);
void FileWrite(int16_t handle, void* buffer, uint32_t count);

/// Moves count bytes in chunks; raises message on any chunk that moves fewer
/// bytes than asked. A count of 0 makes no system call.
void FileTransfer(int16_t handle, void* buffer, uint32_t count, int direction, const char* message);

/// Sets the position to position bytes from the start; "Seek error for %s".
void FileSeek(int16_t handle, int32_t position);

/// Commits what was written through the handle, which is open for writing,
/// to the drive with one system call, and keeps the handle open. A file
/// system that cannot flush goes on without it; a refused flush raises what
/// FileClose raises for it.
void FileFlush(int16_t handle);

/// Asks the system to put the handle's file out of its cache. A refusal is
/// no failure: the file is then read as the system holds it, which
/// FileCachedKbytes shows.
void FileDropCache(int16_t handle);

/// The kbytes of the first kbytes * 1024 bytes of the handle's file that the
/// system holds in memory, found without reading them; 0 when the system
/// cannot tell.
int32_t FileCachedKbytes(int16_t handle, int32_t kbytes);

/// Test seam: when set, FileFlush and FileDropCache ask answer first, with
/// the step; an answer of -1 lets the system take the step, any other
/// answer stands in place of the system's own (0 for done, else the error
/// number), and the system is not asked. Null in the program.
enum FileStep { kFileStepFlush, kFileStepDropCache };
using FileStepAnswer = int (*)(int step);
void FileSetStepAnswer(FileStepAnswer answer);

/// Commits what was written through the handle to the drive, closes the
/// handle and forgets its name. A flush that finds no space left raises
/// "Disk full writing file %s"; any other refused flush or close raises the
/// system's text for the error, which names no file.
void FileClose(int16_t handle);

/// Deletes the file at path; a failure is ignored. Under the name of the
/// file that FileCreate holds, it deletes that file only, and only while the
/// name still names it.
void FileDelete(const char* path);

/// Lets go of the file that FileCreate holds, which another run may then
/// create, and ends FileDeleteOnInterrupt.
void FileReleaseHold();

/// From now on to FileReleaseHold, an interrupt (Ctrl-C, SIGTERM, SIGHUP; on
/// Windows Ctrl-C, Ctrl-Break or the console's closing) deletes the file that
/// FileCreate holds, while its name still names it; every interrupt then
/// ends the process as it would have without this. An interrupt that was
/// ignored when the process started stays ignored.
void FileDeleteOnInterrupt();

/// "Too many handles" unless handle, taken as unsigned, is below 20.
void FileCheckHandle(int16_t handle);

/// 1 when the handle's entry holds a name, else 0. Handles below 20 only.
int FileHasName(int16_t handle);

/// FileCheckHandle; makes the handle's name current, or the empty text.
void FileSelect(int16_t handle);

/// Stores a copy of name for the handle and makes the copy current.
void FileRemember(int16_t handle, const char* name);

/// Moves the handle's name into FileNameBuffer, makes it current, releases
/// the copy and empties the entry.
void FileForget(int16_t handle);

/// When condition holds, raises message with the current name.
void FileFail(bool condition, const char* message);

#endif  // TORVIK_GEN_FILE_H_
