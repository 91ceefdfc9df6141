#include "gen/con.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/platform.h"

bool ConStartup() { return SysStartup(); }

void ConWrite(const char* text) { SysConsoleWrite(text, std::strlen(text)); }

void ConErrorWrite(const char* text) { SysErrorWrite(text, std::strlen(text)); }

bool ConOutputIsTerminal() { return SysIsTerminal(kSysOutput); }

bool ConErrorsAreTerminal() { return SysIsTerminal(kSysErrors); }

int ConErrorColumns() { return SysErrorColumns(); }

void ConEndLine(const char* last) {
  size_t length = std::strlen(last);
  if (length != 0 && last[length - 1] != '\n' && ConOutputIsTerminal()) ConWrite("\n");
}

void ConVPrintf(const char* format, va_list args) {
  char buffer[kConFormatSize];
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (length >= kConFormatSize - 1) std::exit(kConTooLongStatus);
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
