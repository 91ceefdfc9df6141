#include "gen/progress.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gen/con.h"
#include "gen/platform.h"

namespace {

// The phases of a pass's progress. The thread waits for the header, may
// draw, draws (kDrawing, which only the thread enters and leaves), and has
// stopped (kStopped, its last word, after which it writes nothing). The
// pass asks it to stop with kStopping, an interrupt's handler with
// kInterrupted; a thread that finds kInterrupted at the end of a draw
// answers with kAnswered and writes nothing more, and the handler takes
// the line off itself.
enum Phase : int32_t { kWaiting, kArmed, kDrawing, kStopping, kInterrupted, kAnswered, kStopped };

// The pass that is running, for a failure's ProgressTakeDown and an
// interrupt's ProgressInterrupt.
std::atomic<Progress*> running;

// The rate is taken over the last second, from a draw a second before.
constexpr int kSamples = 1000 / kProgressDrawMs + 1;
constexpr uint64_t kDrawNs = uint64_t{kProgressDrawMs} * 1000000;

// What the thread saw at one draw: the clock, the pass's rest, and, once
// the flush has begun, the bytes the drive has moved since the pass began
// (-1 where it does not tell).
struct Sample {
  uint64_t ns;
  int64_t rest;
  int64_t on_drive;
};

// The draws of one pass, the last kSamples of them.
struct Samples {
  Sample ring[kSamples];
  int count;
  uint64_t flush_ns;  // the first draw that found every block handed over
  // The sample about a second before the last, or the first one.
  const Sample& Before() const { return ring[count > kSamples ? count % kSamples : 0]; }
  // The oldest sample kept that knows the drive's count, or the last one.
  const Sample& FirstOnDrive() const {
    for (int i = count > kSamples ? count - kSamples : 0; i < count - 1; ++i) {
      if (ring[i % kSamples].on_drive >= 0) return ring[i % kSamples];
    }
    return ring[(count - 1) % kSamples];
  }
  void Add(const Sample& sample) { ring[count++ % kSamples] = sample; }
};

// The terminal's width, 80 when it does not say.
int Columns() {
  int columns = ConErrorColumns();
  return columns > 0 ? columns : 80;
}

// "m:ss", or "-:--" for a time not known.
void Minutes(char* text, size_t size, double seconds) {
  if (!(seconds >= 0) || seconds > 359999) {
    (void)std::snprintf(text, size, "-:--");
    return;
  }
  long whole = std::lround(seconds);
  (void)std::snprintf(text, size, "%ld:%02ld", whole / 60, whole % 60);
}

// whole cut to width characters, into text.
const char* Cut(char* text, int width, const char* whole) {
  (void)std::snprintf(text, static_cast<size_t>(width < 0 ? 0 : width) + 1, "%s", whole);
  return text;
}

// The bytes the pass's drive has moved since the pass began, once every
// block is handed over in a pass that flushes; -1 where it does not tell.
int64_t OnDrive(const Progress* progress) {
  uint64_t bytes = 0;
  if (progress->drive_bytes == nullptr || !progress->drive_bytes(progress->drive, true, &bytes) ||
      bytes < progress->drive_start) {
    return -1;
  }
  return static_cast<int64_t>(bytes - progress->drive_start);
}

// The sample of a draw now, and its text, cut to width.
void Measure(const Progress* progress, uint64_t now, Samples* samples, char* text, int width) {
  Sample sample = {now, progress->rest.load(std::memory_order_relaxed), -1};
  bool flushing = progress->flushes && sample.rest == 0;
  if (flushing) {
    if (samples->flush_ns == 0) samples->flush_ns = now;
    sample.on_drive = OnDrive(progress);
  }
  samples->Add(sample);
  const Sample& then = samples->Before();
  double seconds = static_cast<double>(sample.ns - then.ns) / 1e9;
  if (!flushing) {
    double rate = seconds > 0 ? static_cast<double>(then.rest - sample.rest) / 1024.0 / seconds : 0;
    ProgressText(text, width, progress->kbytes, sample.rest, rate);
    return;
  }
  const Sample& first = samples->FirstOnDrive();
  double drive_seconds = static_cast<double>(sample.ns - first.ns) / 1e9;
  double rate = 0;
  if (sample.on_drive >= 0 && drive_seconds > 0) {
    rate = static_cast<double>(sample.on_drive - first.on_drive) / 1024.0 / drive_seconds;
  }
  double so_far = static_cast<double>(now - samples->flush_ns) / 1e9;
  ProgressFlushText(text, width, progress->kbytes,
                    sample.on_drive < 0 ? -1 : sample.on_drive / 1024, rate, so_far);
}

// One frame: the text after the column, in place of what stood there.
void Show(Progress* progress, const char* text) {
  int shown =
      SysProgressShow(progress->column, text, progress->shown.load(std::memory_order_relaxed));
  progress->shown.store(shown, std::memory_order_relaxed);
}

// One draw, at now, where the line has room for one.
void Draw(Progress* progress, uint64_t now, Samples* samples) {
  int width = Columns() - progress->column - 1;
  if (width <= 0) return;
  char text[256];
  Measure(progress, now, samples, text, width);
  Show(progress, text);
}

// The thread sleeps until its next draw or the word to stop. Before the
// header is out it draws nothing; once the pass asks it to stop it takes
// its text off the line and ends. It draws from a table of descriptors of
// its own, so that the pass's transfers cost what they cost in a process
// of one thread; the pass's files are all open before it starts, and it is
// joined before any of them is closed.
void DrawUntilStopped(void* argument) {
  SysThreadOwnDescriptors();
  Progress* progress = static_cast<Progress*>(argument);
  Samples samples = {};
  // At the start the drive has none of the pass, whatever it tells later.
  samples.Add({progress->start_ns, progress->kbytes * 1024, 0});
  uint64_t next = progress->start_ns + kDrawNs;
  for (;;) {
    (void)SysWakeWait(progress->wake, next);
    if (progress->phase.load(std::memory_order_acquire) >= kStopping) break;
    uint64_t now = SysNowNanoseconds();
    if (now < next) continue;
    next = now + kDrawNs;
    // A draw only while the pass has not asked to stop; once it has, none.
    int32_t armed = kArmed;
    if (!progress->phase.compare_exchange_strong(armed, kDrawing, std::memory_order_acq_rel)) {
      if (armed == kWaiting) continue;
      break;
    }
    Draw(progress, now, &samples);
    int32_t drawing = kDrawing;
    if (!progress->phase.compare_exchange_strong(drawing, kArmed, std::memory_order_acq_rel)) {
      if (drawing == kInterrupted) {
        progress->phase.store(kAnswered, std::memory_order_release);
        return;
      }
      break;
    }
  }
  if (progress->phase.load(std::memory_order_acquire) == kStopping &&
      progress->shown.load(std::memory_order_relaxed) != 0) {
    Show(progress, "");
  }
  progress->phase.store(kStopped, std::memory_order_release);
}

}  // namespace

const char* ProgressText(char* text, int width, int64_t kbytes, int64_t rest, double rate) {
  int64_t done = kbytes - rest / 1024;
  int percent = kbytes > 0 ? static_cast<int>(done * 100 / kbytes) : 100;
  char left[32];
  Minutes(left, sizeof left, rate > 0 ? static_cast<double>(rest) / 1024.0 / rate : -1);
  char whole[256];
  (void)std::snprintf(whole, sizeof whole, "%lld/%lld kbytes %d %% %.0f kbytes/s %s left",
                      static_cast<long long>(done), static_cast<long long>(kbytes), percent, rate,
                      left);
  return Cut(text, width, whole);
}

// The whole sentence where the line has room for it, else the short form
// of the pass's own text, "flushing 12000/40960 kbytes 4096 kbytes/s 0:07
// left", else that without the rate, which fits beside the longest header
// on 80 columns.
const char* ProgressFlushText(char* text, int width, int64_t kbytes, int64_t on_drive, double rate,
                              double seconds) {
  char whole[256];
  if (on_drive < 0) {
    char so_far[32];
    Minutes(so_far, sizeof so_far, seconds);
    (void)std::snprintf(whole, sizeof whole, "flushing: %s so far", so_far);
    return Cut(text, width, whole);
  }
  int64_t has = on_drive < kbytes ? on_drive : kbytes;
  char left[32];
  Minutes(left, sizeof left, rate > 0 ? static_cast<double>(kbytes - has) / rate : -1);
  int length = std::snprintf(
      whole, sizeof whole, "flushing: the drive has %lld of %lld kbytes, %.0f kbytes/s, %s left",
      static_cast<long long>(has), static_cast<long long>(kbytes), rate, left);
  if (length > width) {
    length = std::snprintf(whole, sizeof whole, "flushing %lld/%lld kbytes %.0f kbytes/s %s left",
                           static_cast<long long>(has), static_cast<long long>(kbytes), rate, left);
  }
  if (length > width) {
    (void)std::snprintf(whole, sizeof whole, "flushing %lld/%lld kbytes %s left",
                        static_cast<long long>(has), static_cast<long long>(kbytes), left);
  }
  return Cut(text, width, whole);
}

void ProgressStart(Progress* progress, int64_t kbytes, int column, bool flushes) {
  progress->rest.store(kbytes * 1024, std::memory_order_relaxed);
  progress->phase.store(kWaiting, std::memory_order_relaxed);
  progress->shown.store(0, std::memory_order_relaxed);
  progress->stopped = false;
  progress->kbytes = kbytes;
  progress->column = column;
  progress->flushes = flushes;
  progress->drive_bytes = nullptr;
  progress->drive = -1;
  progress->drive_start = 0;
  progress->drawing = false;
  progress->header_shown = false;
  progress->wake = -1;
  if (!ConErrorsAreTerminal()) return;
  progress->header_shown = ConOutputIsTerminal();
  progress->start_ns = SysNowNanoseconds();
  progress->wake = SysWakeMake();
  progress->drawing =
      progress->wake != -1 && SysThreadStart(DrawUntilStopped, progress, &progress->thread);
  if (progress->drawing) running.store(progress, std::memory_order_release);
}

void ProgressDrive(Progress* progress, ProgressDriveBytes drive_bytes, intptr_t drive,
                   uint64_t start) {
  progress->drive_bytes = drive_bytes;
  progress->drive = drive;
  progress->drive_start = start;
}

void ProgressArm(Progress* progress) { progress->phase.store(kArmed, std::memory_order_release); }

// The word and the wait are the system's, after the pass's second clock
// reading: the thread wakes at once, takes its text off the line (a write
// that never waits) and ends.
void ProgressStop(Progress* progress) {
  if (!progress->drawing || progress->stopped) return;
  progress->stopped = true;
  int32_t phase = progress->phase.load(std::memory_order_acquire);
  while (phase < kStopping &&
         !progress->phase.compare_exchange_weak(phase, kStopping, std::memory_order_acq_rel)) {
    // phase now holds what the thread made of it: try again from there
  }
  SysWakeGive(progress->wake);
  SysThreadJoin(progress->thread);
}

void ProgressEnd(Progress* progress) {
  ProgressStop(progress);
  if (progress->wake != -1) SysWakeFree(progress->wake);
  progress->wake = -1;
  if (progress->drawing) running.store(nullptr, std::memory_order_release);
  progress->drawing = false;
}

void ProgressTakeDown() {
  Progress* progress = running.load(std::memory_order_acquire);
  if (progress != nullptr) ProgressEnd(progress);
}

// The handler cannot wait for the thread as ProgressStop does: it waits,
// a millisecond at a time and for a tenth of a second at most, while the
// thread finishes a frame or its own take-down (each one write that never
// blocks; the take-down also when the interrupt came during ProgressStop),
// then takes the text off itself.
const char* ProgressInterrupt() {
  Progress* progress = running.load(std::memory_order_acquire);
  if (progress == nullptr) return "\r";
  int32_t was = progress->phase.exchange(kInterrupted, std::memory_order_acq_rel);
  if (was == kDrawing || was == kStopping) {
    for (int waited = 0; waited < 100; ++waited) {
      int32_t phase = progress->phase.load(std::memory_order_acquire);
      if (phase == kAnswered || phase == kStopped) break;
      SysSleepMs(1);
    }
  }
  int32_t shown = progress->shown.load(std::memory_order_relaxed);
  if (shown != 0) (void)SysProgressShow(progress->column, "", shown);
  return was != kWaiting && progress->header_shown ? "\n" : "\r";
}
