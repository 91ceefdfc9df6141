#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/platform.h"

namespace {

// Programs that trace a process to debug it. A tracer not listed here, such
// as strace or ltrace, must not turn an assertion into a SIGTRAP crash.
const char* const kDebuggers[] = {"gdb", "gdbserver", "lldb", "lldb-server", "rr"};

// Reads at most size - 1 bytes of a small /proc file into buffer.
bool ReadSmallFile(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buffer, size - 1);
  close(fd);
  if (n < 0) return false;
  buffer[n] = '\0';
  return true;
}

long TracerPid() {
  char status[4096];
  if (!ReadSmallFile("/proc/self/status", status, sizeof status)) return 0;
  const char* field = std::strstr(status, "TracerPid:");
  return field == nullptr ? 0 : std::strtol(field + std::strlen("TracerPid:"), nullptr, 10);
}

}  // namespace

bool SysDebuggerAttached() {
  long tracer = TracerPid();
  if (tracer <= 0) return false;
  char path[64];
  char name[64];
  (void)std::snprintf(path, sizeof path, "/proc/%ld/comm", tracer);  // 20 digits at most
  if (!ReadSmallFile(path, name, sizeof name)) return false;
  name[std::strcspn(name, "\n")] = '\0';
  for (const char* debugger : kDebuggers) {
    if (std::strcmp(name, debugger) == 0) return true;
  }
  return false;
}

// Without a debugger to stop in, a failed raise changes nothing.
void SysDebugBreak() { (void)raise(SIGTRAP); }

bool SysRemoveCommand(const char* path, char* out, size_t size) {
  size_t at = 0;
  auto put = [&](const char* piece) {
    size_t length = std::strlen(piece);
    if (at + length >= size) return false;
    std::memcpy(out + at, piece, length);
    at += length;
    return true;
  };
  bool fits = put("rm '");
  for (const char* c = path; fits && *c != '\0'; ++c) {
    const char one[2] = {*c, '\0'};
    fits = put(*c == '\'' ? "'\\''" : one);
  }
  fits = fits && put("'");
  if (size != 0) out[fits ? at : 0] = '\0';
  return fits;
}
