#include "gen/err.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/con.h"
#include "gen/platform.h"
#include "gen/progress.h"

#define TORVIK_MESSAGE(name, module, status, left, text) const char name[] = text;
#include "gen/messages.def"
const char kErrProgramName[] = "torvik";

const MessageCode kMessageCodes[] = {
#define TORVIK_USAGE_ROW(module, status, left) {UsageText, ErrCodeFor(module, status), left},
#define TORVIK_MESSAGE(name, module, status, left, text) {name, ErrCodeFor(module, status), left},
#define TORVIK_CODE(name, module, status, left) {nullptr, name, left},
#define TORVIK_CONSOLE_STATUS(name, status, left) {nullptr, name, left},
#include "gen/messages.def"
};

const int kMessageCodeCount = static_cast<int>(sizeof kMessageCodes / sizeof kMessageCodes[0]);

namespace {

// The rows of gen/messages.def as the checks below read them: the name (""
// for the usage text's row), the module (0x00 for the console's status) and
// the exit status.
struct ListedRow {
  const char* name;
  int module;
  int status;
};
constexpr ListedRow kListedRows[] = {
#define TORVIK_USAGE_ROW(module, status, left) {"", module, status},
#define TORVIK_MESSAGE(name, module, status, left, text) {#name, module, status},
#define TORVIK_CODE(name, module, status, left) {#name, module, status},
#define TORVIK_CONSOLE_STATUS(name, status, left) {#name, 0x00, status},
#include "gen/messages.def"
};
constexpr int kListedRowCount = static_cast<int>(sizeof kListedRows / sizeof kListedRows[0]);
// The modules of the list, 0x00 to this one, as its comment names them.
constexpr int kLastModule = 0x06;

constexpr bool SameName(const char* a, const char* b) {
  int at = 0;
  while (a[at] != '\0' && a[at] == b[at]) ++at;
  return a[at] == b[at];
}

// Each row's status is a process's exit status other than success, and its
// module one of the list's.
// (std::all_of is no constexpr before C++20.)
constexpr bool EveryRowInRange(bool module) {
  for (int at = 0; at < kListedRowCount; ++at) {
    const ListedRow& row = kListedRows[at];
    if (module ? row.module < 0 || row.module > kLastModule : row.status < 1 || row.status > 255) {
      return false;
    }
  }
  return true;
}

// No two rows share a name, or a status.
constexpr bool NoRowTwice(bool name) {
  for (int row = 0; row < kListedRowCount; ++row) {
    for (int earlier = 0; earlier < row; ++earlier) {
      const ListedRow& one = kListedRows[row];
      const ListedRow& other = kListedRows[earlier];
      if (name ? one.name[0] != '\0' && SameName(one.name, other.name)
               : one.status == other.status) {
        return false;
      }
    }
  }
  return true;
}

static_assert(EveryRowInRange(false), "gen/messages.def: every status is from 1 to 255");
static_assert(EveryRowInRange(true), "gen/messages.def: every module is one of the list's");
static_assert(NoRowTwice(true), "gen/messages.def: no name is given twice");
static_assert(NoRowTwice(false), "gen/messages.def: no two rows share a status");

// Only the one raise of a run writes it.
char message_buffer[kErrMessageSize];

// What ErrReason gave the raise to come; reason null for none.
const char* reason_subject;
const char* reason_text;

// The reason line on standard error, in one write.
void PrintReason() {
  if (reason_text == nullptr) return;
  char line[kErrMessageSize];
  if (reason_subject != nullptr) {
    (void)std::snprintf(line, sizeof line, "%s: %s: %s\n", kErrProgramName, reason_subject,
                        reason_text);
  } else {
    (void)std::snprintf(line, sizeof line, "%s: %s\n", kErrProgramName, reason_text);
  }
  ConErrorWrite(line);
}

// What ErrNameFileLeft gave: the test file's name while it is there.
const char* (*file_left)();

// The line that names the file a failure leaves, and how to remove it.
void PrintFileLeft(ErrCode code) {
  const char* path = file_left != nullptr ? file_left() : nullptr;
  if (path == nullptr) return;
  const MessageCode* row = std::find_if(kMessageCodes, kMessageCodes + kMessageCodeCount,
                                        [code](const MessageCode& r) { return r.code == code; });
  if (row == kMessageCodes + kMessageCodeCount || row->left != kFileLeft) return;
  char command[600];
  if (!SysRemoveCommand(path, command, sizeof command)) return;
  // On a terminal the line's control characters are shown escaped, as in
  // every name the program shows there: the name's, and the command's,
  // which holds the name.
  char line[kErrMessageSize];
  (void)std::snprintf(line, sizeof line, "%s: the test file %s is left behind; to remove it: %s",
                      kErrProgramName, path, command);
  ConErrorWrite(ConErrorName(line));
  ConErrorWrite("\n");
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
  PrintFileLeft(code);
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

void ErrNameFileLeft(const char* (*left_file)()) { file_left = left_file; }
