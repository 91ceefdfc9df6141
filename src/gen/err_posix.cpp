#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/platform.h"

namespace {

// The interrupts after which a run cleans up: Ctrl-C, a polite kill, and
// the loss of the terminal.
const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void (*interrupt_cleanup)();

// The signal stays blocked while its handler runs: raised again, it waits
// for the return and then ends the process with its default action, so that
// the parent sees the status the signal itself gives.
void OnInterrupt(int signal_number) {
  interrupt_cleanup();
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);
}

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

// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) the interrupts.
void BlockInterrupts(int how) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int interrupt : kInterrupts) sigaddset(&interrupts, interrupt);
  (void)sigprocmask(how, &interrupts, nullptr);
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

void SysOnInterrupt(void (*cleanup)()) {
  interrupt_cleanup = cleanup;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int interrupt : kInterrupts) sigaddset(&action.sa_mask, interrupt);
  for (int interrupt : kInterrupts) {
    struct sigaction old = {};
    // One that was ignored when the process started stays ignored.
    if (sigaction(interrupt, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      (void)sigaction(interrupt, &action, nullptr);
    }
  }
}

void SysDeferInterrupts() { BlockInterrupts(SIG_BLOCK); }

void SysAllowInterrupts() { BlockInterrupts(SIG_UNBLOCK); }

// Without a debugger to stop in, a failed raise changes nothing.
void SysDebugBreak() { (void)raise(SIGTRAP); }
