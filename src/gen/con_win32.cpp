#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

// Standard error is in the C runtime's text mode from the start.
void SysErrorWrite(const char* text, size_t length) {
  int ignored = _write(2, text, static_cast<unsigned>(length));
  (void)ignored;
}

namespace {

// The system's handle behind a standard descriptor of the C runtime.
HANDLE StandardHandle(int descriptor) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

// _isatty is true for any character device, NUL among them; only a console
// has a console mode.
bool SysIsTerminal(SysStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(StandardHandle(stream), &mode) != 0;
}

int SysErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(StandardHandle(2), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}
