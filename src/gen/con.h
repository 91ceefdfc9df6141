// Console output and usage errors. Every text goes to standard output in one
// write call, formatted into a 1024-character buffer of its own.
#ifndef TORVIK_GEN_CON_H_
#define TORVIK_GEN_CON_H_

#include <cstdarg>
#include <cstdint>

/// The program's usage text. Every program built on this library defines it:
/// UsageError raises it after each complaint.
extern const char UsageText[];

/// Size of each call's format buffer. A text of kConFormatSize - 1 characters
/// or more ends the process with status 1 and writes nothing.
constexpr int kConFormatSize = 1024;

/// Prepares the process for console output; the program calls it first. On
/// POSIX a closed pipe then fails a write instead of ending the run half-way,
/// a file size limit fails a write as a full disk does, and the test file can
/// never take the place of a closed standard output; on Windows standard
/// output is then in text mode, whatever mode a parent handed down, and each
/// LF reaches the console as CR LF.
void ConStartup();

/// Writes text to standard output in one write; failures go unnoticed.
void ConWrite(const char* text);

/// Formats and writes one text; see kConFormatSize for the limit.
void ConVPrintf(const char* format, va_list args);
void ConPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Hooks around error output. They do nothing: error output looks exactly
/// like normal output and goes to the same place.
void ConAttrError();
void ConAttrNormal();

/// ConVPrintf between the two attribute hooks.
void ConErrVPrintf(const char* format, va_list args);
void ConErrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints an empty line, the complaint and a line end as error output, then
/// raises UsageText (status 106).
[[noreturn]] void UsageError(const char* format, va_list args);

/// Returns when condition is not 0; otherwise UsageError with the format and
/// the values after it, which are looked at only then.
void UsageCheck(int condition, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// One row of an option table: an argument that begins with prefix has code.
struct OptionEntry {
  int16_t code;
  const char* prefix;
};

/// The code of the first row whose prefix begins *argument (case-sensitive),
/// with *rest set just past that prefix. The table must end with a row whose
/// prefix is empty; that row matches every argument.
int16_t OptionLookup(const OptionEntry* table, char* const* argument, const char** rest);

#endif  // TORVIK_GEN_CON_H_
