#include "gen/usage.h"

#include <cstdlib>
#include <cstring>

#include "gen/con.h"
#include "gen/err.h"

void UsageError(const char* format, va_list args) {
  ConErrPrintf("\n");
  ConErrVPrintf(format, args);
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
