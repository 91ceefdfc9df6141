#include "gen/err.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/con.h"
#include "gen/platform.h"
#include "gen/progress.h"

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
const char kErrProgramName[] = "torvik";

// One message a row, as the program's table of exit statuses reads. The test
// line is printed before the create: what can only come before it (a usage
// error, a closed standard handle) leaves no file. "Can't create file" leaves
// none of the run's own, since a create refused after its open removes what
// that open made, and "File %s not found" finds the name given to a file that
// is not the run's. A raise with the system's text (a refused transfer, close
// or flush) has no text in the table; neither has the code of an unlisted
// text, nor the console's status for a text too long to show, which no raise
// gives (every line printed once the file is made is short).
// clang-format off
const MessageCode kMessageCodes[] = {
    {UsageText,             0x0200 | 106,       kNoFileLeft},
    {kAssertionFailed,      0x0100 | 122,       kFileLeft},
    {kTooManyHandles,       0x0400 | 202,       kFileLeft},
    {kFileTooShort,         0x0400 | 180,       kFileLeft},
    {kDiskFull,             0x0400 | 221,       kFileLeft},
    {kSeekError,            0x0400 | 247,       kFileLeft},
    {kCantCreateFile,       0x0400 | 9,         kNoFileLeft},
    {kBadFileName,          0x0400 | 30,        kFileLeft},
    {kFileNotFound,         0x0400 | 47,        kNoFileLeft},
    {kNotEnoughMemory,      0x0300 | 36,        kFileLeft},
    {kNotEnoughMemAreas,    0x0300 | 70,        kFileLeft},
    {kMemReleaseFaulted,    0x0300 | 90,        kFileLeft},
    {kHeapCorrupt,          0x0300 | 112,       kFileLeft},
    {kFarHeapCorrupt,       0x0300 | 148,       kFileLeft},
    {kStandardHandleClosed, kErrStandardClosed, kNoFileLeft},
    {nullptr,               kErrBadFileNumber,  kFileLeft},
    {nullptr,               kErrCloseFailed,    kFileLeft},
    {nullptr,               kErrUnlisted,       kFileLeft},
    {nullptr,               kConTooLongStatus,  kNoFileLeft},
};
// clang-format on

const int kMessageCodeCount = static_cast<int>(sizeof kMessageCodes / sizeof kMessageCodes[0]);

namespace {

// Only the one raise of a run writes it.
char message_buffer[kErrMessageSize];

// What ErrReason gave the raise to come; reason null for none.
const char* reason_subject;
const char* reason_text;

// The reason line on standard error, in one write.
void PrintReason() {
  if (reason_text == nullptr) return;
  char line[512];
  if (reason_subject != nullptr) {
    (void)std::snprintf(line, sizeof line, "%s: %s: %s\n", kErrProgramName, reason_subject,
                        reason_text);
  } else {
    (void)std::snprintf(line, sizeof line, "%s: %s\n", kErrProgramName, reason_text);
  }
  ConErrorWrite(line);
}

void ErrPrint(const char* text) {
  ConAttrError();
  ConWrite(text);
  ConAttrNormal();
}

// A pass's progress leaves the line first. The message stays on standard
// output exactly as formatted; the line end for a terminal and the reason on
// standard error come after it, so that the reason starts a line of its own.
[[noreturn]] void ErrThrow(ErrCode code, const char* text) {
  ProgressTakeDown();
  ErrPrint(text);
  ConEndLine(text);
  PrintReason();
  std::exit(code & 0xFF);
}

[[noreturn]] void ErrVRaise(ErrCode code, const char* format, va_list args) {
  // The buffer holds the longest message the program raises, whole.
  (void)std::vsnprintf(message_buffer, sizeof message_buffer, format, args);
  ErrThrow(code, message_buffer);
}

void ErrVMessage(const char* format, va_list args) {
  if (format == nullptr) return;
  ErrVRaise(ErrCodeOf(format), format, args);
}

}  // namespace

ErrCode ErrCodeOf(const char* text) {
  for (int i = 0; i < kMessageCodeCount; ++i) {
    const MessageCode& row = kMessageCodes[i];
    if (row.text != nullptr && std::strcmp(row.text, text) == 0) return row.code;
  }
  return kErrUnlisted;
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

void ErrReason(const char* subject, const char* reason) {
  reason_subject = subject;
  reason_text = reason;
}
