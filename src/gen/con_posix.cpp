#include <signal.h>
#include <unistd.h>

#include "gen/platform.h"

void SysStartup() { signal(SIGPIPE, SIG_IGN); }

void SysConsoleWrite(const char* text, size_t length) {
  ssize_t ignored = write(STDOUT_FILENO, text, length);
  (void)ignored;
}
