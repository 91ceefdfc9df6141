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

// The messages that the support library raises. Each text has its own code
// in the message table of err.cpp; the usage text is the program's own
// (UsageText) and has its code there too.
extern const char kAssertionFailed[];  // "Assertion failed at '%s' line %d"
extern const char kTooManyHandles[];   // file layer
extern const char kFileTooShort[];
extern const char kDiskFull[];
extern const char kSeekError[];
extern const char kCantCreateFile[];
extern const char kBadFileName[];
extern const char kFileNotFound[];
extern const char kNotEnoughMemory[];  // tracked memory
extern const char kNotEnoughMemAreas[];
extern const char kMemReleaseFaulted[];
extern const char kHeapCorrupt[];
extern const char kFarHeapCorrupt[];
/// Raised with kErrStandardClosed when a standard handle is closed and
/// cannot be filled before the run touches any file.
extern const char kStandardHandleClosed[];

/// Code of a close, read or write that the system refused as an invalid
/// handle (status 101).
constexpr ErrCode kErrBadFileNumber = 0x0465;
/// Code of a close, flush, read or write that the system refused for any
/// other reason than a full drive (status 102).
constexpr ErrCode kErrCloseFailed = 0x0466;
/// Code of a closed standard handle that could not be filled (status 120).
constexpr ErrCode kErrStandardClosed = 0x0578;
/// Code of a text that the message table does not list (status 255).
constexpr ErrCode kErrUnlisted = 0x00FF;

/// Whether a run that ends with a code can leave its test file behind: the
/// failure can come once the run's create has made the file.
enum FileLeft : uint8_t { kNoFileLeft, kFileLeft };

/// One row of the message table.
struct MessageCode {
  const char* text;  // null for a code raised with a text of the system's
  ErrCode code;      // high byte: the raising module; low byte: the exit status
  FileLeft left;
};

/// The message table, the one list of the program's failures: every code a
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

#endif  // TORVIK_GEN_ERR_H_
