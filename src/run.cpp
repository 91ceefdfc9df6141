#include "run.h"

#include <cstdio>
#include <cstring>

#include "gen/clock.h"
#include "gen/con.h"
#include "gen/err.h"
#include "gen/file.h"
#include "gen/hold.h"
#include "gen/mem.h"
#include "gen/progress.h"
#include "gen/usage.h"
#include "testdata.h"
#include "torvik.h"

const char TestFileName[] = "$$0$21$.$gh";

namespace {

const char kTooLongPath[] = "Too long path '%s' specification";
// A pass's header, left open for the seconds.
const char kPassHeader[] = "\n%s %5ld kbytes   ";

// The two kinds of run: the default one, which times the transfers alone,
// and the one that times the drive (/D), which says so in its test line.
// Unique blocks (/U) say so after it.
struct RunKind {
  const char* test_line_end;
  PassKind write_pass;
  PassKind read_pass;
};
const RunKind kRunKinds[2] = {
    {"", kPassCached, kPassCached},
    {", cache bypassed", kPassFlushed, kPassUncached},
};
const char kTestLine[] = "Test on file %s, compression %ld%s%s\n";
const char kUniqueBlocks[] = ", unique blocks";

bool EndsDirectory(char last) { return last == kFileSeparator || (kFileDriveColon && last == ':'); }

}  // namespace

const char* MakeTestPath(const char* dir, char* out, int size) {
  if (dir[0] == '\0') return TestFileName;
  size_t length = std::strlen(dir);
  // The first limit leaves room for a separator, the 11 characters of the
  // test file's name and the terminating NUL, 13 in all, and is taken in 16
  // bits as the program always has: with the 256-byte buffer a directory of
  // up to 242 characters passes it. A directory of 65536 characters or more
  // would wrap that comparison, and snprintf, which never writes past out,
  // would cut the path; the second limit refuses that path, and any whose
  // name the file layer would cut, which would have it create and read a
  // file under the cut name and leave it behind while the run prints and
  // deletes the whole path.
  UsageCheck(static_cast<uint16_t>(length) < static_cast<uint16_t>(size - 13), kTooLongPath, dir);
  bool ends_directory = EndsDirectory(dir[length - 1]);
  static const char kSeparator[] = {kFileSeparator, '\0'};
  int whole = std::snprintf(out, static_cast<size_t>(size), "%s%s%s", dir,
                            ends_directory ? "" : kSeparator, TestFileName);
  UsageCheck(whole < size && FileNameFits(out), kTooLongPath, dir);
  return out;
}

void TimedPass(const char* path, void* buffer, int32_t kbytes, OpenOperation open,
               TransferOperation transfer, const char* label, PassKind kind, uint32_t unique_size) {
  int16_t handle = open(path, "");
  if (kbytes <= 0) ErrAssert(kTorvikSource, 100);
  // What the system still holds of the file once it was asked to let go of
  // it is what this pass cannot read from the drive; a write whose flush the
  // system cannot make leaves all of it there.
  int32_t cached = 0;
  if (kind == kPassUncached) {
    FileDropCache(handle);
    cached = FileCachedKbytes(handle, kbytes);
  }
  // What the drive itself moved in a pass that times it: its counters are
  // read right before the first clock reading and right after the second.
  const bool writes = kind == kPassFlushed;
  intptr_t drive = kind != kPassCached ? FileDriveOpen(handle) : -1;
  // The progress's thread starts before the header and is taken off the
  // line before the seconds: the pass itself stores what it has left, once
  // a block, whether or not a terminal shows it. It is drawn where the
  // header's line ends: the header's length less the line end before it.
  Progress progress;
  ProgressStart(&progress, kbytes,
                std::snprintf(nullptr, 0, kPassHeader, label, static_cast<long>(kbytes)) - 1);
  ConPrintf(kPassHeader, label, static_cast<long>(kbytes));
  ProgressArm(&progress);
  uint64_t moved_before = 0;
  uint64_t moved_after = 0;
  bool moved_known = drive != -1 && FileDriveBytes(drive, writes, &moved_before);
  int32_t rest = kbytes * 1024;
  uint32_t position = 0;
  // Nothing but the transfers lies between the two readings, and for a
  // write that times the drive the flush that puts them on it. A pass that
  // times the drive reads the clock in whole milliseconds, not in ticks.
  uint32_t (*clock)() = kind == kPassCached ? ClockMs : ClockWholeMs;
  uint32_t t0 = clock();
  while (rest != 0) {
    int32_t n = rest < TestBufferSize ? rest : TestBufferSize;
    void* block = buffer;
    if (unique_size != 0) {
      block = static_cast<uint8_t*>(buffer) + position % unique_size;
      StampUniqueBlocks(static_cast<uint8_t*>(block), position, static_cast<uint32_t>(n));
    }
    transfer(handle, block, static_cast<uint32_t>(n));
    rest -= n;
    progress.rest.store(rest, std::memory_order_relaxed);
    position += static_cast<uint32_t>(n);
  }
  if (kind == kPassFlushed && !FileFlush(handle)) cached = kbytes;
  uint32_t t1 = clock();
  moved_known =
      moved_known && FileDriveBytes(drive, writes, &moved_after) && moved_after >= moved_before;
  ProgressStop(&progress);
  uint32_t ms = t1 - t0;
  ConPrintf("%6.2f seconds\n", ms / 1000.0);
  if (ms != 0) {
    ConPrintf("%s rate         %7.1f kbytes per second\n", label, kbytes * 1000.0 / ms);
  } else {
    ConPrintf(
        "Too short file - cannot compute exact operation time\n"
        "Try to increase file length by specifing greater /L:length\n");
  }
  if (cached != 0) {
    ConPrintf("Cache not bypassed for %ld of %ld kbytes\n", static_cast<long>(cached),
              static_cast<long>(kbytes));
  }
  if (moved_known) {
    ConPrintf("Drive moved %ld kbytes\n", static_cast<long>((moved_after - moved_before) / 1024));
  }
  FileDriveClose(drive);
  ProgressEnd(&progress);
  FileClose(handle);
}

void RunTest(const char* dir, int32_t comp, int32_t length, uint16_t keep, uint16_t drive,
             uint16_t unique) {
  uint32_t unique_size = unique != 0 ? UniqueDataSize(length) : 0;
  uint8_t* buffer = unique != 0 ? MakeUniqueData(comp, unique_size) : MakeTestData(comp);
  char path_buffer[kPathBufferSize];
  const char* path = MakeTestPath(dir, path_buffer, kPathBufferSize);
  // An interrupted run takes its test file with it unless it was to stay; a
  // failure leaves the file as far as it got.
  if (keep == 0) HoldDeleteOnInterrupt();
  const RunKind& kind = kRunKinds[drive != 0 ? 1 : 0];
  ConPrintf(kTestLine, path, static_cast<long>(comp), kind.test_line_end,
            unique != 0 ? kUniqueBlocks : "");
  TimedPass(path, buffer, length, FileCreate, FileWrite, "Writing", kind.write_pass, unique_size);
  // The read pass reads every block into the start of the buffer, as the
  // default run does: it need not bring the data back to its place, and
  // memory that stays in the processor's cache costs the pass nothing.
  TimedPass(path, buffer, length, FileOpen, FileRead, "Reading", kind.read_pass);
  ConPrintf("\n");
  MemFarFree(buffer);
  if (keep == 0) FileDelete(path);
  HoldRelease();
}
