#include "gen/err.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/con.h"
#include "gen/platform.h"

const char kAssertionFailed[] = "Assertion failed at '%s' line %d";
const char kTooManyHandles[] = "Too many handles";
const char kFileTooShort[] = "File %s is too short";
const char kDiskFull[] = "Disk full writing file %s";
const char kSeekError[] = "Seek error for %s";
const char kCantCreateFile[] = "Can't create file %s";
const char kBadFileName[] = "Bad file name %s";
const char kFileNotFound[] = "File %s not found";
const char kNotEnoughMemory[] = "Not enough memory";
const char kNotEnoughMemAreas[] = "Not enough MemAreas";
const char kMemReleaseFaulted[] = "MemRelease is faulted";
const char kHeapCorrupt[] = "heapcheck detected heap corruption\n";
const char kFarHeapCorrupt[] = "farheapcheck detected farheap corruption\n";
const char kStandardHandleClosed[] = "Standard handle closed and cannot be filled";

namespace {

struct MessageCode {
  const char* text;
  ErrCode code;  // high byte: the raising module; low byte: the exit status
};

// One message a row, as the program's table of exit statuses reads.
// clang-format off
const MessageCode kMessageCodes[] = {
    {UsageText,          0x0200 | 106},
    {kAssertionFailed,   0x0100 | 122},
    {kTooManyHandles,    0x0400 | 202},
    {kFileTooShort,      0x0400 | 180},
    {kDiskFull,          0x0400 | 221},
    {kSeekError,         0x0400 | 247},
    {kCantCreateFile,    0x0400 | 9},
    {kBadFileName,       0x0400 | 30},
    {kFileNotFound,      0x0400 | 47},
    {kNotEnoughMemory,   0x0300 | 36},
    {kNotEnoughMemAreas, 0x0300 | 70},
    {kMemReleaseFaulted, 0x0300 | 90},
    {kHeapCorrupt,       0x0300 | 112},
    {kFarHeapCorrupt,    0x0300 | 148},
};
// clang-format on

// Only the one raise of a run writes it.
char message_buffer[kErrMessageSize];

}  // namespace

ErrCode ErrCodeOf(const char* text) {
  for (const MessageCode& row : kMessageCodes) {
    if (std::strcmp(row.text, text) == 0) return row.code;
  }
  return kErrUnlisted;
}

void ErrVRaise(ErrCode code, const char* format, va_list args) {
  // The buffer holds the longest message the program raises, whole.
  (void)std::vsnprintf(message_buffer, sizeof message_buffer, format, args);
  ErrThrow(code, message_buffer);
}

void ErrRaise(ErrCode code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ErrVRaise(code, format, args);
  // Not reached, since ErrVRaise ends the process; va_start still needs its
  // va_end in the same function.
  // cppcheck-suppress unreachableCode
  va_end(args);
}

void ErrVMessage(const char* format, va_list args) {
  if (format == nullptr) return;
  ErrVRaise(ErrCodeOf(format), format, args);
}

void ErrMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ErrVMessage(format, args);
  va_end(args);
}

void ErrAssert(const char* file, int16_t line) {
  ErrDebugBreak();
  ErrRaise(ErrCodeOf(kAssertionFailed), kAssertionFailed, file, line);
}

void ErrDebugBreak() {
  if (SysDebuggerAttached()) SysDebugBreak();
}

void ErrThrow(ErrCode code, const char* text) {
  ErrPrint(text);
  std::exit(code & 0xFF);
}

void ErrPrint(const char* text) {
  ConAttrError();
  ConWrite(text);
  ConAttrNormal();
}
