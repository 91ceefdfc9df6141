#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "gen/platform.h"

namespace {

struct Start {
  void (*body)(void*);
  void* argument;
};

// The thread's start takes what it is to run from one block of the
// starter's, which lives until the thread is joined: one thread at a time.
Start start;

void* RunStart(void* /*unused*/) {
  start.body(start.argument);
  return nullptr;
}

}  // namespace

bool SysThreadStart(void (*body)(void*), void* argument, intptr_t* thread) {
  start = {body, argument};
  pthread_t id;
  if (pthread_create(&id, nullptr, RunStart, nullptr) != 0) return false;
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
