#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "gen/platform.h"

void SysStartup() {
  // A standard descriptor left closed by the caller would be the next one
  // the file layer opens: with standard output closed, the console's writes
  // would land in the test file. Each closed one, lowest first, is taken by
  // /dev/null, so that lost output is all that a closed one means.
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    if (fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != standard) close(null);
  }
  // A closed pipe and a file size limit then fail the write that meets them,
  // as a full disk does, instead of ending the run without a word. Each
  // fails only for a signal that does not exist.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
}

void SysConsoleWrite(const char* text, size_t length) {
  ssize_t ignored = write(STDOUT_FILENO, text, length);
  (void)ignored;
}
