// Usage errors and the option lookup. Every fault on the command line ends
// here: its complaint is printed, then the program's usage text is raised.
#ifndef TORVIK_GEN_USAGE_H_
#define TORVIK_GEN_USAGE_H_

#include <cstdarg>
#include <cstdint>

/// Prints an empty line, the complaint and a line end as error output, then
/// raises UsageText (status 106) through ErrMessage. Where standard output is
/// a terminal, the complaint's control characters are shown escaped as
/// ConOutputName shows a name (its line ends stay line ends).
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

#endif  // TORVIK_GEN_USAGE_H_
