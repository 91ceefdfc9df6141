#include "gen/progress.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gen/con.h"
#include "gen/platform.h"

namespace {

// The phases of a pass's progress: the thread waits for the header, may
// draw, draws (kDrawing, which only the thread enters and leaves), is asked
// to stop, and says it has stopped and writes no more.
enum Phase : int32_t { kWaiting, kArmed, kDrawing, kStopping, kStopped };

// The pass that is running, for a failure's ProgressTakeDown.
Progress* running;

// The rate is taken over the last second, from a draw a second before.
constexpr int kSamples = 1000 / kProgressDrawMs + 1;

struct Sample {
  uint64_t ns;
  int32_t rest;
};

uint64_t Now() {
  uint64_t ns = 0;
  (void)SysMonotonicNanoseconds(&ns);
  return ns;
}

// The terminal's width, 80 when it does not say.
int Columns() {
  int columns = ConErrorColumns();
  return columns > 0 ? columns : 80;
}

void Draw(Progress* progress, const Sample* samples, int count, int* shown) {
  const Sample& now = samples[(count - 1) % kSamples];
  const Sample& then = samples[count > kSamples ? count % kSamples : 0];
  double seconds = static_cast<double>(now.ns - then.ns) / 1e9;
  double rate = seconds > 0 ? (then.rest - now.rest) / 1024.0 / seconds : 0;
  char text[256];
  int width = Columns() - progress->column - 1;
  if (width <= 0) return;
  ProgressText(text, width, progress->kbytes, now.rest, rate);
  SysProgressShow(progress->column, text, *shown);
  *shown = static_cast<int>(std::strlen(text));
}

void DrawUntilStopped(void* argument) {
  Progress* progress = static_cast<Progress*>(argument);
  while (progress->phase.load(std::memory_order_acquire) == kWaiting) SysSleepMs(kProgressPollMs);
  Sample samples[kSamples];
  int count = 0;
  int shown = 0;
  const uint64_t kDrawNs = uint64_t{kProgressDrawMs} * 1000000;
  Sample sample = {Now(), progress->rest.load(std::memory_order_relaxed)};
  samples[count++ % kSamples] = sample;
  while (progress->phase.load(std::memory_order_acquire) == kArmed) {
    SysSleepMs(kProgressPollMs);
    uint64_t now = Now();
    if (now < sample.ns + kDrawNs) continue;
    // A draw only while the pass has not asked to stop; once it has, none.
    int32_t armed = kArmed;
    if (!progress->phase.compare_exchange_strong(armed, kDrawing, std::memory_order_acq_rel)) {
      break;
    }
    sample = {now, progress->rest.load(std::memory_order_relaxed)};
    samples[count++ % kSamples] = sample;
    Draw(progress, samples, count, &shown);
    if (shown != 0) progress->drawn.store(true, std::memory_order_relaxed);
    progress->phase.store(kArmed, std::memory_order_release);
  }
  if (shown != 0) SysProgressShow(progress->column, "", shown);
  progress->phase.store(kStopped, std::memory_order_release);
}

}  // namespace

const char* ProgressText(char* text, int width, int32_t kbytes, int32_t rest, double rate) {
  int64_t done = kbytes - rest / 1024;
  int percent = kbytes > 0 ? static_cast<int>(done * 100 / kbytes) : 100;
  char left[32] = "-:--";
  if (rate > 0) {
    long seconds = std::lround(rest / 1024.0 / rate);
    (void)std::snprintf(left, sizeof left, "%ld:%02ld", seconds / 60, seconds % 60);
  }
  char whole[256];
  (void)std::snprintf(whole, sizeof whole, "%lld/%ld kbytes %d %% %.0f kbytes/s %s left",
                      static_cast<long long>(done), static_cast<long>(kbytes), percent, rate, left);
  size_t size = static_cast<size_t>(width) + 1;
  if (size > sizeof whole) size = sizeof whole;
  (void)std::snprintf(text, size, "%s", whole);
  return text;
}

void ProgressStart(Progress* progress, int32_t kbytes, int column) {
  progress->rest.store(kbytes * 1024, std::memory_order_relaxed);
  progress->phase.store(kWaiting, std::memory_order_relaxed);
  progress->drawn.store(false, std::memory_order_relaxed);
  progress->stopped = false;
  progress->kbytes = kbytes;
  progress->column = column;
  progress->drawing =
      ConErrorsAreTerminal() && SysThreadStart(DrawUntilStopped, progress, &progress->thread);
  if (progress->drawing) running = progress;
}

void ProgressArm(Progress* progress) { progress->phase.store(kArmed, std::memory_order_release); }

// Waits are spins, since a wait of the system's would be a system call
// between the pass's header and its figures: for a draw under way to end,
// and, when something was drawn, for the thread, which looks every
// kProgressPollMs, to take it off. When nothing was drawn the pass goes on
// at once, and the thread ends by itself.
void ProgressStop(Progress* progress) {
  if (!progress->drawing || progress->stopped) return;
  progress->stopped = true;
  for (;;) {
    int32_t phase = progress->phase.load(std::memory_order_acquire);
    if (phase != kDrawing &&
        progress->phase.compare_exchange_weak(phase, kStopping, std::memory_order_acq_rel)) {
      break;
    }
  }
  if (!progress->drawn.load(std::memory_order_relaxed)) return;
  while (progress->phase.load(std::memory_order_acquire) != kStopped) {
    // nothing but the load
  }
}

void ProgressEnd(Progress* progress) {
  if (!progress->drawing) return;
  ProgressStop(progress);
  SysThreadJoin(progress->thread);
  progress->drawing = false;
  running = nullptr;
}

void ProgressTakeDown() {
  if (running != nullptr) ProgressEnd(running);
}
