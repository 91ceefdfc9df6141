#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "gen/platform.h"

bool SysStartup() {
  // A standard descriptor left closed by the caller would be the next one
  // the file layer opens: with standard output closed, the console's writes
  // would land in the test file. Each closed one, lowest first, is taken by
  // /dev/null, so that lost output is all that a closed one means. Where
  // there is no /dev/null (a bare container, a chroot), the root directory
  // takes its place, opened for reading: a write to it fails, and it is no
  // file that the layer could ever create. When not even that can be had
  // (no descriptor left), the run does not start.
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    if (fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    int filler = open("/dev/null", O_RDWR);
    if (filler < 0) filler = open("/", O_RDONLY | O_DIRECTORY);
#ifdef O_PATH
    if (filler < 0) filler = open("/", O_PATH | O_DIRECTORY);
#endif
    if (filler != standard) {
      if (filler >= 0) close(filler);
      return false;
    }
  }
  // A closed pipe and a file size limit then fail the write that meets them,
  // as a full disk does, instead of ending the run without a word. Each
  // fails only for a signal that does not exist.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
  return true;
}

void SysConsoleWrite(const char* text, size_t length) {
  ssize_t ignored = write(STDOUT_FILENO, text, length);
  (void)ignored;
}

void SysErrorWrite(const char* text, size_t length) {
  ssize_t ignored = write(STDERR_FILENO, text, length);
  (void)ignored;
}

bool SysIsTerminal(SysStream stream) { return isatty(stream) == 1; }

int SysErrorColumns() {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}
