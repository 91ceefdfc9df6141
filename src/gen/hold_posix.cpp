#include <signal.h>
#include <unistd.h>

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

// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) the interrupts.
void BlockInterrupts(int how) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int interrupt : kInterrupts) sigaddset(&interrupts, interrupt);
  (void)sigprocmask(how, &interrupts, nullptr);
}

}  // namespace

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

// Between the look and the unlink another name could still be put in
// place; what POSIX offers leaves that moment open, and it is a short one.
void SysDeleteHeld(const char* path, const SysHeldFile& held) {
  SysFileId named = {0, 0};
  if (SysIdentify(path, &named) && SysSameFile(named, held.id)) unlink(path);
}

void SysRelease(SysHeldFile* held) {
  if (held->hold >= 0) close(static_cast<int>(held->hold));
  held->hold = -1;
}
