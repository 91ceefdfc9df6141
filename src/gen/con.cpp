#include "gen/con.h"

#include <cstdio>
#include <cstring>

#include "gen/err.h"
#include "gen/platform.h"

void ConStartup() { SysStartup(); }

void ConWrite(const char* text) { SysConsoleWrite(text, std::strlen(text)); }

void ConVPrintf(const char* format, va_list args) {
  char buffer[kConFormatSize];
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (length >= kConFormatSize - 1) SysExit(1);
  if (length > 0) ConWrite(buffer);
}

void ConPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ConVPrintf(format, args);
  va_end(args);
}

void ConAttrError() {}

void ConAttrNormal() {}

void ConErrVPrintf(const char* format, va_list args) {
  ConAttrError();
  ConVPrintf(format, args);
  ConAttrNormal();
}

void ConErrPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ConErrVPrintf(format, args);
  va_end(args);
}

void UsageError(const char* format, va_list args) {
  ConErrPrintf("\n");
  ConErrVPrintf(format, args);
  ConErrPrintf("\n");
  ErrMessage(UsageText);
  // ErrMessage returns only for a null text, which UsageText is not.
  SysExit(ErrCodeOf(UsageText) & 0xFF);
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
