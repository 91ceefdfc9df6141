#include <fcntl.h>
#include <io.h>

#include "gen/platform.h"

// Standard output is a text-mode descriptor, whatever mode a parent handed
// down: every LF then reaches the console, a file or a pipe as CR LF.
bool SysStartup() {
  _setmode(1, _O_TEXT);
  return true;
}

void SysConsoleWrite(const char* text, size_t length) {
  int ignored = _write(1, text, static_cast<unsigned>(length));
  (void)ignored;
}
