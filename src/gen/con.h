// Console output. Every text goes to standard output in one write call,
// formatted into a 1024-character buffer of its own.
#ifndef TORVIK_GEN_CON_H_
#define TORVIK_GEN_CON_H_

#include <cstdarg>
#include <cstdint>

/// Size of each call's format buffer. A text of kConFormatSize - 1 characters
/// or more ends the process with kConTooLongStatus and writes nothing.
constexpr int kConFormatSize = 1024;

/// Exit status of a text too long for the format buffer (kConTooLongStatus),
/// from the program's list of failures.
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is the name declared.
#define TORVIK_CONSOLE_STATUS(name, status, left) constexpr int name = (status);
#include "gen/messages.def"

/// Prepares the process for console output (SysStartup); the program calls
/// it first. False when a standard descriptor is closed and could not be
/// filled: the program must then stop before it touches any file.
bool ConStartup();

/// Writes text to standard output in one write; failures go unnoticed.
void ConWrite(const char* text);

/// Formats and writes one text; see kConFormatSize for the limit.
void ConVPrintf(const char* format, va_list args);
void ConPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes text to standard error in one write; failures go unnoticed. What
/// goes there is the program's word to a Linux user beside the report, never
/// part of it.
void ConErrorWrite(const char* text);

/// True when standard output, or standard error, is a terminal (on Windows
/// a console).
bool ConOutputIsTerminal();
bool ConErrorsAreTerminal();

/// name as standard output (ConOutputName) or standard error
/// (ConErrorName) shows it. Where that stream is a terminal, each control
/// character in name is escaped, a backslash and three octal digits for each
/// of its bytes (an escape character as \033): the C0 controls and DEL, and
/// except on Windows the C1 controls, as UTF-8 (\302\233) or as a byte
/// that is no part of a UTF-8 character; the result is in a buffer of the
/// stream's own, which the next call for that stream overwrites, and is cut
/// before the escape that would reach kConFormatSize - 1 characters. Where
/// the stream is no terminal, name itself, byte for byte.
const char* ConOutputName(const char* name);
const char* ConErrorName(const char* name);

/// Columns of the terminal on standard error, or 0 when it does not say.
int ConErrorColumns();

/// When standard output is a terminal and last, the text written last, does
/// not end a line, writes a line end, so that the shell's prompt starts a
/// line of its own; to a file or a pipe it writes nothing.
void ConEndLine(const char* last);

/// Hooks around error output. They do nothing: error output looks exactly
/// like normal output and goes to the same place.
void ConAttrError();
void ConAttrNormal();

/// ConVPrintf between the two attribute hooks.
void ConErrVPrintf(const char* format, va_list args);
void ConErrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // TORVIK_GEN_CON_H_
