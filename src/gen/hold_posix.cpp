#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "gen/platform.h"
#include "gen/test_helper.h"

const int SysOpenReadOnly = O_RDONLY | O_CLOEXEC;

namespace {

// A hold is a duplicate of the created file's descriptor, numbered from 64
// up so that no handle the layer hands out or takes over by its number (0
// to 19) can be it. Under a lower descriptor limit it is numbered from 20
// up, and failing that it takes any descriptor that is free, so that a run
// still fits into a dozen descriptors.
const int kHoldFloors[] = {64, 20, 0};

// How often a create begins again when the file it found was deleted by the
// run that held it.
constexpr int kCreateAttempts = 8;

// On the systems whose conventions the layer keeps, "TEST." names the file
// TEST: the bare dot that FileMakeName adds to a name without an extension is
// no part of the name. POSIX would take it as one, so it is dropped here; the
// layer's messages still show the name as built.
const char* SystemName(const char* name, char* copy, size_t size) {
  size_t length = std::strlen(name);
  if (length < 2 || length >= size || name[length - 1] != '.') return name;
  char before = name[length - 2];
  if (before == '.' || before == '/') return name;  // "..", "dir/."
  std::memcpy(copy, name, length - 1);
  copy[length - 1] = '\0';
  return copy;
}

// Opens without following a link at name's place and without waiting for a
// named pipe's other end.
int OpenNoFollow(const char* path, int flags) {
  return open(path, flags | O_NOFOLLOW | O_NONBLOCK, 0666);
}

// Takes handle only if it is a plain file, filling *info; then it blocks as
// usual.
bool IsPlainFile(int handle, struct stat* info) {
  return fstat(handle, info) == 0 && S_ISREG(info->st_mode) &&
         fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) & ~O_NONBLOCK) == 0;
}

SysFileId IdOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// The lock that keeps two runs out of one file. A file system that keeps no
// locks at all excludes nobody, but does not stop the run either.
bool LockedForThisRun(int handle) {
  return flock(handle, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EAGAIN);
}

// Once the lock is had, path must still name the locked file, and the file
// must have no other name and must not have lost its own: a run that let go
// of its file after this open had found it may have deleted it since.
bool StillNamed(const char* path, int handle) {
  struct stat named;
  struct stat locked;
  return lstat(path, &named) == 0 && fstat(handle, &locked) == 0 && S_ISREG(named.st_mode) &&
         SysSameFile(IdOf(named), IdOf(locked)) && locked.st_nlink == 1;
}

// The descriptor for the hold, from the highest floor that has one free.
int HoldDescriptor(int handle) {
  int hold = -1;
  for (int floor : kHoldFloors) {
    hold = fcntl(handle, F_DUPFD_CLOEXEC, floor);
    if (hold >= 0 || (errno != EINVAL && errno != EMFILE)) break;
  }
  return hold;
}

// A file made under a umask that takes its owner's rights away could be
// written but never opened again for the read pass.
bool OwnerMayReadAndWrite(int handle, const struct stat& info) {
  const mode_t kOwner = S_IRUSR | S_IWUSR;
  return (info.st_mode & kOwner) == kOwner || fchmod(handle, (info.st_mode & 07777) | kOwner) == 0;
}

// Closes a handle that SysCreate will not take. A file that its own open
// made goes with it, but only while path still names that very file. errno
// is left as error, the reason for the refusal: the system's, or 0 for a
// check of SysCreate's own.
void Refuse(const char* path, int handle, bool made, const struct stat* info, int error) {
  SysFileId named = {0, 0};
  if (made && info != nullptr && SysIdentify(path, &named) && SysSameFile(named, IdOf(*info))) {
    unlink(path);
  }
  close(handle);
  errno = error;
}

// Test seam: see SysSetCreateProbe.
SysCreateProbe create_probe;

// The outcome of one attempt at the test file.
enum class Attempt { kTaken, kRefused, kAgain };

// Opens the file at path, making it if it is not there (O_EXCL first, so as
// to know whether this very open made it), and takes it if it passes every
// check. The checks are made on the open file, so that nothing can be
// changed between check and use; the name is looked at again once the file
// is locked.
Attempt TryCreate(const char* path, int* handle, int* hold, SysFileId* id) {
  const int kFlags = O_RDWR | O_CLOEXEC;
  bool made = true;
  *handle = OpenNoFollow(path, kFlags | O_CREAT | O_EXCL);
  if (*handle < 0 && errno == EEXIST) {
    made = false;
    *handle = OpenNoFollow(path, kFlags);
    // Gone between the two opens: another run deleted its file.
    if (*handle < 0 && errno == ENOENT) return Attempt::kAgain;
  }
  if (*handle < 0) return Attempt::kRefused;
  if (create_probe != nullptr) create_probe();
  struct stat info;
  if (!IsPlainFile(*handle, &info)) {
    Refuse(path, *handle, made, nullptr, 0);
    return Attempt::kRefused;
  }
  if (info.st_nlink > 1 || !LockedForThisRun(*handle)) {
    Refuse(path, *handle, made, &info, 0);
    return Attempt::kRefused;
  }
  if (!StillNamed(path, *handle)) {
    Refuse(path, *handle, made, &info, 0);
    return Attempt::kAgain;
  }
  if ((made && !OwnerMayReadAndWrite(*handle, info)) || (*hold = HoldDescriptor(*handle)) < 0) {
    Refuse(path, *handle, made, &info, errno);
    return Attempt::kRefused;
  }
  if (ftruncate(*handle, 0) != 0) {
    int error = errno;
    close(*hold);
    Refuse(path, *handle, made, &info, error);
    return Attempt::kRefused;
  }
  *id = IdOf(info);
  return Attempt::kTaken;
}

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
  // Held back, it lets the cleanup's word reach a terminal on which the
  // process runs in the background, instead of stopping it there.
  sigaddset(&action.sa_mask, SIGTTOU);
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
bool SysDeleteHeld(const char* path, const SysHeldFile& held) {
  SysFileId named = {0, 0};
  return SysIdentify(path, &named) && SysSameFile(named, held.id) && unlink(path) == 0;
}

void SysRelease(SysHeldFile* held) {
  if (held->hold >= 0) close(static_cast<int>(held->hold));
  held->hold = -1;
}

void SysSetCreateProbe(SysCreateProbe probe) { create_probe = probe; }

// The open leaves a file that is there as it is: it is emptied only once it
// has passed every check and is locked for this run. A file that another run
// deleted while this one was opening it is tried again, a few times.
int SysCreate(const char* name, SysHeldFile* held) {
  char copy[4096];
  const char* path = SystemName(name, copy, sizeof copy);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int handle = -1;
    int hold = -1;
    SysFileId id = {0, 0};
    Attempt outcome = TryCreate(path, &handle, &hold, &id);
    if (outcome == Attempt::kRefused) return -1;
    if (outcome == Attempt::kTaken) {
      held->id = id;
      held->hold = hold;
      return handle;
    }
  }
  errno = 0;  // the file kept changing under the create
  return -1;
}

int SysOpen(const char* name, int mode, SysFileId* id) {
  char copy[4096];
  int handle = OpenNoFollow(SystemName(name, copy, sizeof copy), mode);
  struct stat info;
  if (handle < 0) return -1;
  if (!IsPlainFile(handle, &info)) {
    close(handle);
    errno = 0;
    return -1;
  }
  *id = IdOf(info);
  return handle;
}

bool SysIdentify(const char* path, SysFileId* id) {
  struct stat info;
  if (lstat(path, &info) != 0) return false;
  *id = IdOf(info);
  return true;
}

void SysDelete(const char* path) { unlink(path); }
