#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "gen/platform.h"

namespace {

// A few threads and wake-ups at once, from fixed tables: a slot is taken
// with its flag and given back by its user.
constexpr int kSlots = 4;

template <typename Slot>
Slot* TakeSlot(Slot (&slots)[kSlots]) {
  for (Slot& slot : slots) {
    bool free = false;
    if (slot.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return &slot;
  }
  return nullptr;
}

// What a starting thread is to run, from its slot, which it gives back as
// soon as it has read it.
struct Start {
  std::atomic<bool> taken;
  void (*body)(void*);
  void* argument;
};
Start starts[kSlots];

void* RunStart(void* slot) {
  Start* start = static_cast<Start*>(slot);
  void (*body)(void*) = start->body;
  void* argument = start->argument;
  start->taken.store(false, std::memory_order_release);
  body(argument);
  return nullptr;
}

struct Wake {
  pthread_mutex_t mutex;
  pthread_cond_t given_cond;
  std::atomic<bool> taken;
  bool given;
};
Wake wakes[kSlots];

Wake* AsWake(intptr_t wake) { return &wakes[wake]; }

// The text of number, in digits, at out; returns the end.
char* Digits(char* out, int number) {
  char reversed[16];
  int count = 0;
  unsigned value = number < 0 ? 0u : static_cast<unsigned>(number);
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < static_cast<int>(sizeof reversed));
  while (count > 0) *out++ = reversed[--count];
  return out;
}

char* Append(char* out, const char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
  return out;
}

// The cursor to the line's start and forward to column.
char* ToColumn(char* out, const char* end, int column) {
  out = Append(out, end, "\r\x1b[");
  if (end - out > 16) out = Digits(out, column);
  return Append(out, end, "C");
}

// A terminal whose foreground process group is another's belongs to another
// job: this process runs in the background there. One that is not this
// process's controlling terminal has no say, and takes the text.
bool OwnsTerminal() {
  pid_t group = tcgetpgrp(STDERR_FILENO);
  return group == -1 || group == getpgrp();
}

// A terminal that can take a write at once: output stopped (Ctrl-S,
// tcflow) or a full buffer say no.
bool TakesWriteNow() {
  pollfd ready = {STDERR_FILENO, POLLOUT, 0};
  return poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

}  // namespace

// Every signal is held back from the new thread: it is blocked here for the
// moment of the start, which the new thread inherits, and then let through
// again on this one.
bool SysThreadStart(void (*body)(void*), void* argument, intptr_t* thread) {
  Start* start = TakeSlot(starts);
  if (start == nullptr) return false;
  start->body = body;
  start->argument = argument;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t id;
  int error = pthread_create(&id, nullptr, RunStart, start);
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error != 0) {
    start->taken.store(false, std::memory_order_release);
    return false;
  }
  static_assert(sizeof id <= sizeof *thread, "a thread's id fits an intptr_t");
  *thread = static_cast<intptr_t>(id);
  return true;
}

void SysThreadJoin(intptr_t thread) { (void)pthread_join(static_cast<pthread_t>(thread), nullptr); }

void SysThreadOwnDescriptors() {
#ifdef CLONE_FILES
  (void)unshare(CLONE_FILES);
#endif
}

void SysSleepMs(int ms) {
  timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  (void)nanosleep(&pause, nullptr);
}

// The condition variable waits on the monotonic clock, SysMonotonicNanoseconds'
// own, so that a change of the wall clock moves no deadline.
intptr_t SysWakeMake() {
  Wake* wake = TakeSlot(wakes);
  if (wake == nullptr) return -1;
  pthread_condattr_t attributes;
  bool made = pthread_condattr_init(&attributes) == 0;
  made = made && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&wake->given_cond, &attributes) == 0;
  (void)pthread_condattr_destroy(&attributes);
  if (made && pthread_mutex_init(&wake->mutex, nullptr) != 0) {
    (void)pthread_cond_destroy(&wake->given_cond);
    made = false;
  }
  if (!made) {
    wake->taken.store(false, std::memory_order_release);
    return -1;
  }
  wake->given = false;
  return wake - wakes;
}

void SysWakeGive(intptr_t wake) {
  Wake* w = AsWake(wake);
  (void)pthread_mutex_lock(&w->mutex);
  w->given = true;
  (void)pthread_cond_signal(&w->given_cond);
  (void)pthread_mutex_unlock(&w->mutex);
}

bool SysWakeWait(intptr_t wake, uint64_t deadline) {
  Wake* w = AsWake(wake);
  timespec until = {static_cast<time_t>(deadline / 1000000000u),
                    static_cast<long>(deadline % 1000000000u)};
  (void)pthread_mutex_lock(&w->mutex);
  while (!w->given) {
    if (pthread_cond_timedwait(&w->given_cond, &w->mutex, &until) == ETIMEDOUT) break;
  }
  bool given = w->given;
  w->given = false;
  (void)pthread_mutex_unlock(&w->mutex);
  return given;
}

void SysWakeFree(intptr_t wake) {
  Wake* w = AsWake(wake);
  (void)pthread_cond_destroy(&w->given_cond);
  (void)pthread_mutex_destroy(&w->mutex);
  w->taken.store(false, std::memory_order_release);
}

// Back to the line's start, forward to the column, the text, and the rest
// of the line erased; then back to the column when something was drawn, so
// that what the program writes next lands there. Built without the C
// library's formatting, and written only where the terminal takes it at
// once, so that an interrupt's handler may call it too.
int SysProgressShow(int column, const char* text, int previous) {
  char line[512];
  const char* end = line + sizeof line;
  size_t length = std::strlen(text);
  if (length > 256 || !OwnsTerminal() || !TakesWriteNow()) return previous;
  char* out = ToColumn(line, end, column);
  out = Append(out, end, text);
  out = Append(out, end, "\x1b[K");
  if (length != 0) out = ToColumn(out, end, column);
  ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(out - line));
  if (written <= 0) return previous;
  // Cut short: the terminal holds some of it, and the next frame starts over.
  if (written != out - line)
    return previous > static_cast<int>(length) ? previous : static_cast<int>(length);
  return static_cast<int>(length);
}
