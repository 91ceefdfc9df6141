#include "gen/usage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/con.h"
#include "gen/err.h"

namespace {

// The complaint as a terminal on standard output is to show it: a line at a
// time, each with its control characters escaped, so that an argument
// cannot drive the terminal. False when the complaint is too long to show,
// which the console's own limit then ends.
bool ShowOnTerminal(const char* format, va_list args) {
  char text[kConFormatSize];
  int length = std::vsnprintf(text, sizeof text, format, args);
  if (length < 0 || length >= kConFormatSize - 1) return false;
  for (char* line = text;;) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    ConErrPrintf("%s", ConOutputName(line));
    if (end == nullptr) return true;
    ConErrPrintf("\n");
    line = end + 1;
  }
}

}  // namespace

void UsageError(const char* format, va_list args) {
  ConErrPrintf("\n");
  va_list copy;
  va_copy(copy, args);
  bool shown = ConOutputIsTerminal() && ShowOnTerminal(format, copy);
  va_end(copy);
  if (!shown) ConErrVPrintf(format, args);
  ConErrPrintf("\n");
  ErrMessage(UsageText);
  // ErrMessage returns only for a null text, which UsageText is not.
  std::exit(ErrCodeOf(UsageText) & 0xFF);
}

void UsageCheck(int condition, const char* format, ...) {
  if (condition != 0) return;
  va_list args;
  va_start(args, format);
  UsageError(format, args);
  // Not reached, since UsageError ends the process; va_start still needs its
  // va_end in the same function.
  // cppcheck-suppress unreachableCode
  va_end(args);
}

int16_t OptionLookup(const OptionEntry* table, char* const* argument, const char** rest) {
  const char* text = *argument;
  for (const OptionEntry* row = table;; ++row) {
    size_t n = std::strlen(row->prefix);
    if (std::strncmp(text, row->prefix, n) == 0) {
      *rest = text + n;
      return row->code;
    }
  }
}
