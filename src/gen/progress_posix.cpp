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
};

// A thread's start takes what it is to run from a slot of the starter's,
// which it reads before it can be joined. The slots are taken in turn, and
// no more than four threads run unjoined at once (a pass's progress and its
// profile), so a slot's thread has been joined by the time its turn comes
// again.
Start starts[4];
std::atomic<unsigned> next_start;

void* RunStart(void* slot) {
  const Start start = *static_cast<Start*>(slot);
  start.body(start.argument);
  return nullptr;
}

}  // namespace

bool SysThreadStart(void (*body)(void*), void* argument, intptr_t* thread) {
  Start* start = &starts[next_start.fetch_add(1) % 4];
  *start = {body, argument};
  pthread_t id;
  if (pthread_create(&id, nullptr, RunStart, start) != 0) return false;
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
