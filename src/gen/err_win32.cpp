#include <windows.h>

#include <cstdio>

#include "gen/platform.h"

bool SysDebuggerAttached() { return IsDebuggerPresent() != 0; }

void SysDebugBreak() { DebugBreak(); }

// A Windows name holds no double quote, and cmd takes every other character
// inside double quotes as it stands.
bool SysRemoveCommand(const char* path, char* out, size_t size) {
  int length = std::snprintf(out, size, "del \"%s\"", path);
  bool fits = length >= 0 && static_cast<size_t>(length) < size;
  if (!fits && size != 0) out[0] = '\0';
  return fits;
}
