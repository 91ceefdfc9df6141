#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "gen/platform.h"

namespace {

struct Start {
  void (*body)(void*);
  void* argument;
  std::atomic<bool> taken;
};

// A thread's start takes what it is to run from a slot of the starter's,
// which the thread gives back once it has read it: as many threads at once
// as there are slots (a pass's progress and its profile).
Start starts[4];

void* RunStart(void* slot) {
  Start* start = static_cast<Start*>(slot);
  void (*body)(void*) = start->body;
  void* argument = start->argument;
  start->taken.store(false, std::memory_order_release);
  body(argument);
  return nullptr;
}

}  // namespace

bool SysThreadStart(void (*body)(void*), void* argument, intptr_t* thread) {
  Start* start = nullptr;
  for (Start& slot : starts) {
    bool free = false;
    if (slot.taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      start = &slot;
      break;
    }
  }
  if (start == nullptr) return false;
  start->body = body;
  start->argument = argument;
  pthread_t id;
  if (pthread_create(&id, nullptr, RunStart, start) != 0) {
    start->taken.store(false, std::memory_order_release);
    return false;
  }
  static_assert(sizeof id <= sizeof *thread, "a thread's id fits an intptr_t");
  *thread = static_cast<intptr_t>(id);
  return true;
}

void SysThreadJoin(intptr_t thread) { (void)pthread_join(static_cast<pthread_t>(thread), nullptr); }

void SysSleepMs(int ms) {
  timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  (void)nanosleep(&pause, nullptr);
}

// Back to the line's start, forward to the column, the text, and the rest
// of the line erased; then back to the column when something was drawn, so
// that what the program writes next lands there.
void SysProgressShow(int column, const char* text, int /*previous*/) {
  char line[512];
  int length = text[0] == '\0' ? std::snprintf(line, sizeof line, "\r\x1b[%dC\x1b[K", column)
                               : std::snprintf(line, sizeof line, "\r\x1b[%dC%s\x1b[K\r\x1b[%dC",
                                               column, text, column);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof line) return;
  ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(length));
  (void)ignored;
}
