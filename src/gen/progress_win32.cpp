#include <windows.h>

#include <atomic>
#include <cstring>

#include "gen/platform.h"

namespace {

struct Start {
  void (*body)(void*);
  void* argument;
};

// Slots taken in turn: see progress_posix.cpp.
Start starts[4];
std::atomic<unsigned> next_start;

DWORD WINAPI RunStart(LPVOID slot) {
  const Start start = *static_cast<Start*>(slot);
  start.body(start.argument);
  return 0;
}

HANDLE AsHandle(intptr_t value) {
  return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

bool SysThreadStart(void (*body)(void*), void* argument, intptr_t* thread) {
  Start* start = &starts[next_start.fetch_add(1) % 4];
  *start = {body, argument};
  HANDLE handle = CreateThread(nullptr, 0, RunStart, start, 0, nullptr);
  if (handle == nullptr) return false;
  *thread = reinterpret_cast<intptr_t>(handle);
  return true;
}

void SysThreadJoin(intptr_t thread) {
  (void)WaitForSingleObject(AsHandle(thread), INFINITE);
  CloseHandle(AsHandle(thread));
}

void SysSleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

// The console's own calls: the text at the column of the cursor's line,
// blanks over what is left of the previous one, and the cursor back at the
// column.
void SysProgressShow(int column, const char* text, int previous) {
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return;
  COORD at = {static_cast<SHORT>(column), info.dwCursorPosition.Y};
  DWORD length = static_cast<DWORD>(std::strlen(text));
  DWORD written = 0;
  (void)WriteConsoleOutputCharacterA(console, text, length, at, &written);
  if (previous > static_cast<int>(length)) {
    COORD rest = {static_cast<SHORT>(column + static_cast<int>(length)), at.Y};
    (void)FillConsoleOutputCharacterA(console, ' ', static_cast<DWORD>(previous) - length, rest,
                                      &written);
  }
  (void)SetConsoleCursorPosition(console, at);
}
