// A long pass's progress on a terminal. While a pass runs and standard error
// is a terminal, a second thread shows there, after the pass's header on its
// line, the kbytes done of the total, the percentage, the current rate and
// the time left, a few times a second, and takes it off again before the
// pass's own figures follow: afterwards the terminal shows what it would
// have shown without it. The pass itself only stores, once a block, the
// bytes it still has to move; it makes no system call for the progress
// between its two clock readings.
#ifndef TORVIK_GEN_PROGRESS_H_
#define TORVIK_GEN_PROGRESS_H_

#include <atomic>
#include <cstdint>

/// One pass's progress, owned by the pass from ProgressStart to ProgressEnd.
struct Progress {
  /// Bytes still to move: the pass's one store a block, read by the thread.
  std::atomic<int32_t> rest;
  /// Where the pass and the thread stand (progress.cpp's phases).
  std::atomic<int32_t> phase;
  /// Set by the thread once it has drawn: the line must be cleared.
  std::atomic<bool> drawn;
  int32_t kbytes;  // the pass's length
  int column;      // where the header ends on its line
  bool drawing;    // a thread draws: standard error is a terminal
  bool stopped;    // ProgressStop has been called
  intptr_t thread;
};

/// Prepares progress for a pass of kbytes whose header ends at column on its
/// line. When standard error is a terminal it starts the thread that draws,
/// which waits for ProgressArm; so this comes before the header, and no
/// system call of it lies between the header and the pass's figures. When
/// the thread cannot be started the pass runs without progress.
void ProgressStart(Progress* progress, int32_t kbytes, int column);

/// The header is out: the thread may draw from now on. One store.
void ProgressArm(Progress* progress);

/// Has the thread take what it drew off the line and draw no more, and
/// waits for that without a system call: right after the second clock
/// reading, before the pass's figures.
void ProgressStop(Progress* progress);

/// Waits for the thread to end; after the pass's lines.
void ProgressEnd(Progress* progress);

/// ProgressStop and ProgressEnd for the pass that is running, if any: a
/// failure calls it before its message, so that the message stands where
/// it would have without the progress.
void ProgressTakeDown();

/// How often the thread draws, and how often it looks whether to stop.
constexpr int kProgressDrawMs = 250;
constexpr int kProgressPollMs = 2;

/// The text drawn for a pass of kbytes with rest bytes still to move, at
/// rate kbytes per second (0 when not known yet), cut to width characters:
/// "1024/4096 kbytes 25 % 512 kbytes/s 0:06 left", which fits beside the
/// header of the longest pass on an 80-column terminal.
/// Returns text.
const char* ProgressText(char* text, int width, int32_t kbytes, int32_t rest, double rate);

#endif  // TORVIK_GEN_PROGRESS_H_
