// A long pass's progress on a terminal. While a pass runs and standard error
// is a terminal, a second thread shows there, after the pass's header on its
// line, the kbytes done of the total, the percentage, the current rate and
// the time left, a few times a second, and takes it off again before the
// pass's own figures follow: afterwards the terminal shows what it would
// have shown without it. Once a write pass that flushes has handed every
// block to the system, it shows the flush instead: how much the drive has
// of the pass, at what rate, and the time left, or the time the flush has
// taken so far where the drive does not tell. The pass itself only stores,
// once a block, the bytes it still has to move; it makes no system call for
// the progress between its two clock readings. The thread sleeps between
// its draws, and a frame that the terminal cannot take at once is dropped:
// a stopped or full terminal never holds up the pass, and neither does a
// terminal on which the process runs in the background, where nothing is
// drawn.
#ifndef TORVIK_GEN_PROGRESS_H_
#define TORVIK_GEN_PROGRESS_H_

#include <atomic>
#include <cstdint>

/// How a pass's drive tells what it has moved: FileDriveBytes's form, the
/// bytes the drive has written (written set) or read since it began
/// counting. False when it cannot tell.
using ProgressDriveBytes = bool (*)(intptr_t drive, bool written, uint64_t* bytes);

/// One pass's progress, owned by the pass from ProgressStart to ProgressEnd.
struct Progress {
  /// Bytes still to move: the pass's one store a block, read by the thread.
  std::atomic<int64_t> rest;
  /// Where the pass and the thread stand (progress.cpp's phases).
  std::atomic<int32_t> phase;
  /// The characters the thread has left standing after column.
  std::atomic<int32_t> shown;
  int64_t kbytes;     // the pass's length
  int column;         // where the header ends on its line
  bool flushes;       // a write pass whose flush lies inside its interval
  bool header_shown;  // standard output is a terminal: the header is there
  bool drawing;       // a thread draws: standard error is a terminal
  bool stopped;       // ProgressStop has been called
  intptr_t thread;    // the drawing thread
  intptr_t wake;      // what the thread sleeps on between its draws
  uint64_t start_ns;  // the monotonic clock at ProgressStart
  // The drive of a pass that flushes, as ProgressDrive gave it.
  ProgressDriveBytes drive_bytes;
  intptr_t drive;
  uint64_t drive_start;  // the drive's count before the pass's first block
};

/// Prepares progress for a pass of kbytes whose header ends at column on its
/// line; flushes when the pass's flush lies inside its interval, so that the
/// flush is shown once every block is handed over. When standard error is a
/// terminal it starts the thread that draws, which draws nothing before
/// ProgressArm; so this comes before the header, and no system call of it
/// lies between the header and the pass's figures. When the thread cannot
/// be started the pass runs without progress.
void ProgressStart(Progress* progress, int64_t kbytes, int column, bool flushes);

/// The drive of a pass that flushes, whose count before the pass's first
/// block was start: the flush then shows how much of the pass the drive
/// has, read through drive_bytes (FileDriveBytes) in the drawing thread.
/// Stores only; before the first clock reading.
void ProgressDrive(Progress* progress, ProgressDriveBytes drive_bytes, intptr_t drive,
                   uint64_t start);

/// The header is out: the thread may draw from now on. One store.
void ProgressArm(Progress* progress);

/// Has the thread take what it drew off the line, and waits until it has
/// ended: right after the second clock reading, before the pass's figures.
void ProgressStop(Progress* progress);

/// ProgressStop, and lets go of what the pass's progress held; after the
/// pass's lines.
void ProgressEnd(Progress* progress);

/// ProgressStop and ProgressEnd for the pass that is running, if any: a
/// failure calls it before its message, so that the message stands where
/// it would have without the progress.
void ProgressTakeDown();

/// For an interrupt's handler, which runs on the program's own thread: takes
/// the running pass's progress off the terminal and keeps the thread from
/// drawing again; safe in a signal handler. Returns what a line written to
/// standard error's terminal next must begin with to stand on a line of its
/// own: "\n" while the pass's header stands open there, else "\r".
const char* ProgressInterrupt();

/// How often the thread draws.
constexpr int kProgressDrawMs = 250;

/// The text drawn for a pass of kbytes with rest bytes still to move, at
/// rate kbytes per second (0 when not known yet), cut to width characters:
/// "1024/4096 kbytes 25 % 512 kbytes/s 0:06 left", which fits beside the
/// header of the longest pass on an 80-column terminal.
/// Returns text.
const char* ProgressText(char* text, int width, int64_t kbytes, int64_t rest, double rate);

/// The text drawn during a pass's flush, cut to width characters: where the
/// drive tells (on_drive 0 or more), how many of the pass's kbytes it has,
/// at rate kbytes per second (0 when not known yet), and the time left,
/// "flushing: the drive has 12000 of 40960 kbytes, 4096 kbytes/s, 0:07
/// left", or, where that does not fit, "flushing 12000/40960 kbytes 4096
/// kbytes/s 0:07 left", or that without the rate; where it does not tell
/// (on_drive -1), the seconds since the flush began, "flushing: 0:07 so
/// far". Returns text.
const char* ProgressFlushText(char* text, int width, int64_t kbytes, int64_t on_drive, double rate,
                              double seconds);

#endif  // TORVIK_GEN_PROGRESS_H_
