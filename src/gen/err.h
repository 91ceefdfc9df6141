// Raising errors and assertions. Every failure of the program ends here: the
// message is formatted, printed on standard output as it stands, and the
// process ends with the exit status that belongs to the message's text.
#ifndef TORVIK_GEN_ERR_H_
#define TORVIK_GEN_ERR_H_

#include <cstdarg>
#include <cstdint>

/// An error code stands for one message text; its low 8 bits are the exit
/// status of a raise.
using ErrCode = uint16_t;

/// Size of the message buffer; it holds the usage text, the longest message.
constexpr int kErrMessageSize = 1024;

/// The program's usage text. Every program built on this library defines it:
/// the message table gives it its status, and UsageError raises it after each
/// complaint.
extern const char UsageText[];

/// The code of a message's row: the raising module in the high byte, the
/// exit status in the low one.
constexpr ErrCode ErrCodeFor(int module, int status) {
  return static_cast<ErrCode>(module << 8 | status);
}

// The messages that the support library raises, and the codes it raises
// with a text of the system's: gen/messages.def holds each one's text, code
// and status. The usage text is the program's own (UsageText) and has its
// code there too.
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is the name declared.
#define TORVIK_MESSAGE(name, module, status, left, text) extern const char name[];
#define TORVIK_CODE(name, module, status, left) constexpr ErrCode name = ErrCodeFor(module, status);
#include "gen/messages.def"

/// Whether a run that ends with a code can leave its test file behind: the
/// failure can come once the run's create has made the file.
enum FileLeft : uint8_t { kNoFileLeft, kFileLeft };

/// One row of the message table.
struct MessageCode {
  const char* text;  // null for a code raised with a text of the system's
  ErrCode code;      // high byte: the raising module; low byte: the exit status
  FileLeft left;
};

/// The message table, the rows of gen/messages.def in its order: every code a
/// raise can end the process with (the usage text's among them) and the
/// console's status of a text too long to show, one a row, kMessageCodeCount
/// rows.
extern const MessageCode kMessageCodes[];
extern const int kMessageCodeCount;

/// The code of a message text, found by its contents: kErrUnlisted for a
/// text that the table does not hold.
ErrCode ErrCodeOf(const char* text);

/// Formats the message into the message buffer and prints it on standard
/// output as error output, exactly as it stands; then a line end when
/// standard output is a terminal and the text does not end one, then the
/// reason line of ErrReason if one was given. Ends the process with the low
/// 8 bits of code.
[[noreturn]] void ErrRaise(ErrCode code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/// Returns at once when format is null; otherwise raises format, with the
/// code of its text, formatted with the values that follow.
void ErrMessage(const char* format, ...);

/// "Assertion failed at '<file>' line <line>", after ErrDebugBreak.
[[noreturn]] void ErrAssert(const char* file, int16_t line);

/// Stops in an attached debugger; does nothing when none is attached.
void ErrDebugBreak();

/// The program's name, which begins each line of a system's reason.
extern const char kErrProgramName[];

/// Has the next raise, once its message is printed, write one line on
/// standard error with the system's reason for the failure, the way Linux
/// tools report: "torvik: subject: reason", or "torvik: reason" when subject
/// is null. Both texts must live until that raise, which follows at once;
/// standard output stays as it is.
void ErrReason(const char* subject, const char* reason);

/// Has every later raise whose code can leave the test file (kFileLeft)
/// write, after the message and the reason line, one line on standard error
/// that names the file left_file gives and the shell's command that removes
/// it: "torvik: the test file <path> is left behind; to remove it: rm
/// '<path>'". left_file gives the test file's name while this process's
/// own file is still there, else null, and then the line is left out; it
/// must be callable at any raise. Null ends it.
void ErrNameFileLeft(const char* (*left_file)());

#endif  // TORVIK_GEN_ERR_H_
