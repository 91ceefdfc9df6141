#include "gen/file.h"

#include <cerrno>
#include <cstring>

#include "gen/con.h"
#include "gen/err.h"
#include "gen/file_internal.h"
#include "gen/hold.h"
#include "gen/lowlevel.h"
#include "gen/mem.h"
#include "gen/platform.h"
#include "gen/test_helper.h"

char FileNameBuffer[129];
const char* FileCurrentName;

namespace {

// Source name of this module in assertion messages. Like the line number
// that each assertion passes with it, written at its check, it is part of
// the program's output, "Assertion failed at '..\GEN\FILE' line 42", and
// not where the check stands in this file.
const char kFileSource[] = "..\\GEN\\FILE";

// The layer's message formats, each with one "%s" for the file name, in
// their fixed order. Four rows are raised by nothing: the table keeps all
// ten so that each message keeps its place, and those four have no status
// of their own (255 if one ever were raised).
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
const char* const FileMessages[10] = {
    kFileTooShort,          // FileRead, at the file's end
    "File %s is too long",  // raised by nothing
    kDiskFull,              // FileWrite and the flush, on a full drive
    kSeekError,             // FileSeek
    kCantCreateFile,        // FileCreate
    kBadFileName,           // FileOpenAs, a handle number that reads as 0
    kFileNotFound,          // FileOpen
    "File %s is invalid",   // raised by nothing
    "File %s damaged",      // raised by nothing
    "File %s is empty",     // raised by nothing
};

// The most bytes moved by one system read or write. On the 16-bit systems
// the layer comes from, a chunk of that size that starts within the first 16
// bytes of a 64 KB segment stays inside it; and a count that never reaches
// 65535 cannot be mistaken for the -1 of a failed call.
constexpr uint32_t kFileChunkMax = 0xF000;

const char kEmptyName[] = "";

// The system's text for the failure being raised.
char reason_text[256];

char* FileNames[kFileHandleCount];

// A full drive: no space left, the user's quota used up, or the file at the
// size that the system allows it.
bool IsNoSpace(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC || error == EFBIG;
}

FileStepAnswer step_answer;
// Test seam: see FileSetDriveSource.
FileDriveSource drive_source;
// Test seams: see FileSetReadAlteration and FileSetSpaceSource.
FileReadAlteration read_alteration;
FileSpaceSource space_source;

// The drives open now, each the counters of its devices; FileDriveOpen's
// number is the row. A pass has one open at a time.
constexpr intptr_t kFileDriveCount = 2;
SysDrive drives[kFileDriveCount];

// The system's answer to a step, or the test's in its place.
int StepResult(int step, int (*system_step)(int handle), int16_t handle) {
  int answer = step_answer != nullptr ? step_answer(step) : -1;
  return answer != -1 ? answer : system_step(handle);
}

// The reason line of the raise to come names the current file, if any.
void GiveReason(const char* text) {
  ErrReason(FileCurrentName[0] != '\0' ? ConErrorName(FileCurrentName) : nullptr, text);
}

// SysLastError() when failed, else 0: read right after the call.
int FileReason(bool failed) { return failed ? SysLastError() : 0; }

// When condition holds, raises message with the current name; error is the
// system's reason for it (SysLastError() of the call that failed), 0 for
// none, and goes with the current name to standard error (ErrReason).
void FileFail(bool condition, const char* message, int error = 0) {
  if (!condition) return;
  if (error != 0) {
    SysErrorText(error, reason_text, sizeof reason_text);
    GiveReason(reason_text);
  }
  ErrMessage(message, ConOutputName(FileCurrentName));
}

// A refused write, flush or close: "Disk full writing file %s" for a full
// drive, else the system's text for the error. A refused read is never a
// full drive. Either way the system's reason goes to standard error too.
void RaiseSystemError(int error, int direction) {
  GiveReason(std::strerror(error));
  FileFail(direction == kRawWrite && IsNoSpace(error), FileMessages[kFileMsgDiskFull]);
  // The system's text is shown as it stands, never read as a format.
  ErrRaise(error == EBADF ? kErrBadFileNumber : kErrCloseFailed, "%s", std::strerror(error));
}

// Where the part of name before its extension ends: at the dot of its last
// component, or at its end when that has none. The first character is never
// looked at: ".X" is a name, not an extension.
size_t NamePartLength(const char* name) {
  size_t length = std::strlen(name);
  for (size_t i = length; i-- > 1;) {
    if (name[i] == kFileSeparator) break;
    if (name[i] == '.') return i;
  }
  return length;
}

// The hold records every name that the layer builds.
static_assert(sizeof FileNameBuffer - 1 <= kHoldNameMax, "a built name fits the hold's record");

// A handle number after two backslashes, read as the standard decimal
// conversion to a 16-bit integer does: blanks and one sign first, no digits
// give 0, and of a longer number only the low 16 bits count.
int16_t HandleNumber(const char* text) {
  while (*text != '\0' && std::strchr(" \t\n\v\f\r", *text) != nullptr) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint16_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return static_cast<int16_t>(negative ? -value : value);
}

// "Too many handles" unless handle, taken as unsigned, is below 20.
void FileCheckHandle(int16_t handle) {
  if (static_cast<uint16_t>(handle) >= kFileHandleCount) ErrMessage(kTooManyHandles);
}

// "Too many handles" unless handle, taken as unsigned, is below 20; makes
// the handle's name current, or the empty text.
void FileSelect(int16_t handle) {
  FileCheckHandle(handle);
  FileCurrentName = FileNames[handle] != nullptr ? FileNames[handle] : kEmptyName;
}

// Moves count bytes in chunks; raises message on any chunk that moves fewer
// bytes than asked. A count of 0 makes no system call.
void FileTransfer(int16_t handle, void* buffer, uint32_t count, int direction,
                  const char* message) {
  FileSelect(handle);
  char* at = static_cast<char*>(buffer);
  while (count != 0) {
    uint16_t n = static_cast<uint16_t>(count < kFileChunkMax ? count : kFileChunkMax);
    int32_t moved = RawTransfer(handle, at, n, direction);
    // What the system refused it says why; only a full drive is the message
    // of a write.
    if (moved == -1) RaiseSystemError(errno, direction);
    // A short write found the drive full. A short read may stop before a
    // failing part of the file: the next read moves the rest, or nothing at
    // the file's end, or fails.
    FileFail(moved == 0 || (moved != n && direction == kRawWrite), message);
    count -= static_cast<uint32_t>(moved);
    at += moved;
  }
}

}  // namespace

const char* FileMakeName(const char* name, const char* extension) {
  size_t part = NamePartLength(name);
  if (name[part] == '.' && extension[0] != '.') extension = name + part;
  if (part > kFileNamePartMax) part = kFileNamePartMax;
  // Only an extension of more than three characters can make the name longer
  // than the buffer; it is cut there.
  char* end = FileNameBuffer + sizeof FileNameBuffer - 1;
  std::memcpy(FileNameBuffer, name, part);
  char* out = FileNameBuffer + part;
  if (extension[0] != '.') *out++ = '.';
  while (*extension != '\0' && out < end) *out++ = *extension++;
  *out = '\0';
  FileCurrentName = FileNameBuffer;
  return FileNameBuffer;
}

bool FileNameFits(const char* name) { return NamePartLength(name) <= kFileNamePartMax; }

int16_t FileCreate(const char* name, const char* extension) {
  FileMakeName(name, extension);
  int16_t handle = HoldCreate(FileNameBuffer);
  FileFail(handle == -1, FileMessages[kFileMsgCantCreate], FileReason(handle == -1));
  FileRemember(handle, FileNameBuffer);
  return handle;
}

int16_t FileCreateOutput(const char* name) {
  FileCurrentName = name;
  int handle = SysCreateOutput(name);
  FileFail(handle == -1, FileMessages[kFileMsgCantCreate], FileReason(handle == -1));
  if (handle >= kFileHandleCount) (void)SysClose(handle);
  FileRemember(static_cast<int16_t>(handle), name);
  return static_cast<int16_t>(handle);
}

int16_t FileOpenAs(const char* name, const char* extension, int mode, const char* message) {
  FileMakeName(name, extension);
  if (name[0] == '\\' && name[1] == '\\') {
    int16_t number = HandleNumber(name + 2);
    FileFail(number == 0, FileMessages[kFileMsgBadName]);
    FileCheckHandle(number);
    if (FileHasName(number) == 0) FileRemember(number, kEmptyName);
    FileSeek(number, 0);
    return number;
  }
  int16_t handle = HoldOpen(FileNameBuffer, mode);
  int error = FileReason(handle == -1);
  if (handle != -1) {
    FileRemember(handle, FileNameBuffer);
  } else if (message == nullptr) {
    ErrAssert(kFileSource, 143);
  } else {
    FileFail(true, message, error);
  }
  return handle;
}

int16_t FileOpen(const char* name, const char* extension) {
  return FileOpenAs(name, extension, SysOpenReadOnly, FileMessages[kFileMsgNotFound]);
}

void FileRead(int16_t handle, void* buffer, uint32_t count) {
  FileTransfer(handle, buffer, count, kRawRead, FileMessages[kFileMsgTooShort]);
  if (read_alteration != nullptr) read_alteration(static_cast<uint8_t*>(buffer), count);
}

void FileWrite(int16_t handle, void* buffer, uint32_t count) {
  FileTransfer(handle, buffer, count, kRawWrite, FileMessages[kFileMsgDiskFull]);
}

void FileSeek(int16_t handle, int32_t position) {
  FileSelect(handle);
  // A failed seek returns -1, which a position of -1 would match.
  long reached = SysSeek(handle, position);
  FileFail(reached == -1 || reached != position, FileMessages[kFileMsgSeekError],
           FileReason(reached == -1));
}

void FileClose(int16_t handle) {
  FileSelect(handle);
  // The flush lies outside every timed interval: a write pass times the
  // transfers, and the close that commits them comes after. A write pass
  // that times the drive has flushed inside its interval (FileFlush), and
  // this one finds nothing left to write.
  int error = SysFlush(handle);
  if (error == 0) error = SysClose(handle);
  if (error != 0) RaiseSystemError(error, kRawWrite);
  FileForget(handle);
}

bool FileFlush(int16_t handle) {
  FileSelect(handle);
  int error = StepResult(kFileStepFlush, SysFlushWritten, handle);
  // A file system that cannot flush at all says EINVAL: what was written is
  // still only where the system holds it.
  if (error == EINVAL) return false;
  if (error != 0) RaiseSystemError(error, kRawWrite);
  return true;
}

void FileStartWriteback(int16_t handle, int64_t offset, int64_t count) {
  (void)SysStartWriteback(handle, offset, count);
}

void FileDropCache(int16_t handle) {
  FileSelect(handle);
  // A refusal leaves the pages where they are, and the measure after it
  // counts them.
  (void)StepResult(kFileStepDropCache, SysDropCache, handle);
}

int64_t FileCachedKbytes(int16_t handle, int64_t kbytes) {
  FileSelect(handle);
  uint64_t bytes = 0;
  if (kbytes <= 0 || !SysCachedBytes(handle, static_cast<uint64_t>(kbytes) * 1024, &bytes)) {
    return 0;
  }
  return static_cast<int64_t>(bytes / 1024);
}

void FileSetStepAnswer(FileStepAnswer answer) { step_answer = answer; }

void FileSetDriveSource(FileDriveSource source) { drive_source = source; }

intptr_t FileDriveOpen(int16_t handle) {
  FileSelect(handle);
  if (drive_source != nullptr) return 0;
  for (intptr_t slot = 0; slot < kFileDriveCount; ++slot) {
    if (drives[slot].count != 0) continue;
    return SysDriveOpen(handle, &drives[slot]) ? slot : -1;
  }
  ErrAssert(kFileSource, 61);
}

bool FileDriveBytes(intptr_t drive, bool written, uint64_t* bytes) {
  if (drive_source != nullptr) return drive_source(written, bytes);
  uint64_t read = 0;
  uint64_t wrote = 0;
  if (drive < 0 || drive >= kFileDriveCount || !SysDriveBytes(drives[drive], &read, &wrote)) {
    return false;
  }
  *bytes = written ? wrote : read;
  return true;
}

void FileDriveClose(intptr_t drive) {
  if (drive_source == nullptr && drive >= 0 && drive < kFileDriveCount) {
    SysDriveClose(&drives[drive]);
  }
}

void FileDelete(const char* path) { HoldDelete(path); }

bool FileIsDirectory(const char* path) { return SysIsDirectory(path); }

void FileSetReadAlteration(FileReadAlteration alter) { read_alteration = alter; }

void FileSetSpaceSource(FileSpaceSource source) { space_source = source; }

uint64_t FileFreeSpace(const char* directory, const char* name, bool* in_memory) {
  uint64_t bytes = 0;
  *in_memory = false;
  bool known = space_source != nullptr ? space_source(&bytes, in_memory)
                                       : SysFreeSpace(directory, &bytes, in_memory);
  int error = FileReason(!known);
  if (!known) {
    FileMakeName(name, "");
    FileFail(true, FileMessages[kFileMsgCantCreate], error);
  }
  return bytes;
}

int FileHasName(int16_t handle) { return FileNames[handle] != nullptr ? 1 : 0; }

void FileRemember(int16_t handle, const char* name) {
  FileCheckHandle(handle);
  if (FileNames[handle] != nullptr) ErrAssert(kFileSource, 50);
  size_t size = std::strlen(name) + 1;
  char* copy = static_cast<char*>(MemAlloc(static_cast<uint16_t>(size)));
  std::memcpy(copy, name, size);
  FileNames[handle] = copy;
  FileCurrentName = copy;
}

void FileForget(int16_t handle) {
  FileCheckHandle(handle);
  if (FileNames[handle] == nullptr) ErrAssert(kFileSource, 42);
  // The layer stores only built names and the empty text, which fit the
  // buffer; a longer name that a caller remembered itself is cut.
  size_t length = std::strlen(FileNames[handle]);
  if (length > sizeof FileNameBuffer - 1) length = sizeof FileNameBuffer - 1;
  std::memcpy(FileNameBuffer, FileNames[handle], length);
  FileNameBuffer[length] = '\0';
  FileCurrentName = FileNameBuffer;
  MemFree(FileNames[handle]);
  FileNames[handle] = nullptr;
}
