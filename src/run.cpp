#include "run.h"

#include <cstdio>
#include <cstring>

#include "assertion_source.h"
#include "gen/clock.h"
#include "gen/con.h"
#include "gen/err.h"
#include "gen/file.h"
#include "gen/hold.h"
#include "gen/mem.h"
#include "gen/progress.h"
#include "gen/usage.h"
#include "testdata.h"

const char TestFileName[] = "$$0$21$.$gh";

namespace {

const char kTooLongPath[] = "Too long path '%s' specification";
// A pass's header, left open for the seconds.
const char kPassHeader[] = "\n%s %5lld kbytes   ";

// The open and transfer operations of one pass (FileCreate and FileWrite, or
// FileOpen and FileRead).
using OpenOperation = int16_t (*)(const char* name, const char* extension);
using TransferOperation = void (*)(int16_t handle, void* buffer, uint32_t count);

// What a pass does with the system's cache besides its transfers: the
// default run's passes use it and are timed in ticks of 55 ms; a run that
// times the drive (/D) writes with the flush inside the interval and reads
// with the file put out of the cache first, both timed in whole
// milliseconds, with the drive's counters read around the interval.
enum PassKind : int16_t { kPassCached = 0, kPassFlushed = 1, kPassUncached = 2 };

// One pass of a run, as a row: its label in the header and the rate line,
// its open and transfer operations, what it does with the cache, and
// whether unique data's blocks are stamped with their place in the file as
// they go (the write pass; the read pass reads every block into the start
// of the buffer it is given).
struct Pass {
  const char* label;
  OpenOperation open;
  TransferOperation transfer;
  PassKind kind;
  bool stamps;
};

// The two kinds of run: the default one, which times the transfers alone,
// and the one that times the drive (/D), which says so in its test line.
// Unique blocks (/U) say so after it.
struct RunKind {
  const char* test_line_end;
  Pass write_pass;
  Pass read_pass;
};
// clang-format off
const RunKind kRunKinds[2] = {
    {"",
     {"Writing", FileCreate, FileWrite, kPassCached,   true},
     {"Reading", FileOpen,   FileRead,  kPassCached,   false}},
    {", cache bypassed",
     {"Writing", FileCreate, FileWrite, kPassFlushed,  true},
     {"Reading", FileOpen,   FileRead,  kPassUncached, false}},
};
// clang-format on
const char kTestLine[] = "Test on file %s, compression %ld%s%s%s\n";
const char kUniqueBlocks[] = ", unique blocks";
// /F, after the unique blocks it implies.
const char kWholeDrive[] = ", whole drive";

// A write pass that times the drive, where the drive's counters answer, asks
// the system to write back each stretch of this many bytes as soon as the
// pass has handed it over; 0 asks for none. bench/drive builds the program
// with other stretches to compare.
#ifndef TORVIK_WRITEBACK_KIB
#define TORVIK_WRITEBACK_KIB 1024
#endif
constexpr uint32_t kWritebackBytes = uint32_t{TORVIK_WRITEBACK_KIB} << 10;

bool EndsDirectory(char last) { return last == kFileSeparator || (kFileDriveColon && last == ':'); }

// What a pass moves: the test buffer, or unique data of unique_size bytes
// (0 for the test buffer); and for a read pass of unique blocks, the check
// of each block read against the one written there.
struct PassData {
  uint8_t* bytes;
  uint32_t unique_size;
  UniqueCheck* check = nullptr;
};

// Where a drive lies under the file, the system is asked to write each
// stretch back as soon as it is whole, position bytes having been handed
// over; a tmpfs has nothing to write.
void WriteBackWhole(int16_t handle, uint64_t position) {
  if (position % kWritebackBytes != 0) return;
  FileStartWriteback(handle, static_cast<int64_t>(position - kWritebackBytes), kWritebackBytes);
}

// The profile's end once the pass's figures are in result, and the knee it
// shows where the drive's counters answered.
void StopProfile(Profile* profile, uint64_t moved_after, PassResult* result) {
  result->profile = ProfileStop(profile, result->ms, result->drive_known, moved_after);
  result->knee_known = result->drive_known && ProfileFindKnee(result->profile, &result->knee);
}

// A pass's transfers, kbytes * 1024 bytes in blocks of at most 32768, with
// what each block needs besides: its stamps before a write of unique
// blocks, its check right after a read of them, the count that the
// progress and the profile read, and the write-back of each whole stretch
// where it is asked for.
void MoveBlocks(const Pass& pass, int16_t handle, const PassData& data, int64_t kbytes,
                bool writeback, Progress* progress) {
  const uint64_t bytes = static_cast<uint64_t>(kbytes) * 1024;
  const bool stamps = pass.stamps && data.unique_size != 0;
  for (uint64_t position = 0; position != bytes;) {
    const uint64_t left = bytes - position;
    const auto n = static_cast<uint32_t>(left < TestBufferSize ? left : TestBufferSize);
    uint8_t* block = data.bytes;
    if (stamps) {
      block += position % data.unique_size;
      StampUniqueBlocks(block, position, n);
    }
    pass.transfer(handle, block, n);
    if (data.check != nullptr) CheckUniqueBlocks(data.check, block, position, n);
    position += n;
    progress->rest.store(static_cast<int64_t>(bytes - position), std::memory_order_relaxed);
    if (writeback) WriteBackWhole(handle, position);
  }
}

// Opens path, prints the header, moves kbytes * 1024 bytes in blocks of at
// most 32768 from or into data between two clock readings, and closes the
// file; the pass's kind adds the flush or the cache's drop and measure, and
// the drive's counters. Each block is moved from the start of the buffer,
// or, for unique data in a pass that stamps, from its place in the file
// modulo the data's size, stamped first. What it measured goes to *result,
// whose lines are printed before the close.
void TimedPass(const Pass& pass, const char* path, const PassData& data, int64_t kbytes,
               bool profiled, PassResult* result) {
  const PassKind kind = pass.kind;
  const char* label = pass.label;
  int16_t handle = pass.open(path, "");
  if (kbytes <= 0) ErrAssert(kTorvikSource, 100);
  *result = PassResult{kbytes, 0};
  // What the system still holds of the file once it was asked to let go of
  // it is what this pass cannot read from the drive; a write whose flush the
  // system cannot make leaves all of it there.
  if (kind == kPassUncached) {
    FileDropCache(handle);
    result->cached = FileCachedKbytes(handle, kbytes);
  }
  // What the drive itself moved in a pass that times it: its counters are
  // read right before the first clock reading and right after the second.
  const bool writes = kind == kPassFlushed;
  intptr_t drive = kind != kPassCached ? FileDriveOpen(handle) : -1;
  // The progress's thread starts before the header and is taken off the
  // line before the seconds: the pass itself stores what it has left, once
  // a block, whether or not a terminal shows it. It is drawn where the
  // header's line ends: the header's length less the line end before it.
  char header[64];
  const int header_length =
      std::snprintf(header, sizeof header, kPassHeader, label, static_cast<long long>(kbytes));
  Progress progress;
  ProgressStart(&progress, kbytes, header_length - 1, kind == kPassFlushed);
  ConPrintf("%s", header);
  ProgressArm(&progress);
  uint64_t moved_before = 0;
  uint64_t moved_after = 0;
  bool moved_known = drive != -1 && FileDriveBytes(drive, writes, &moved_before);
  if (moved_known) ProgressDrive(&progress, FileDriveBytes, drive, moved_before);
  // The profile's thread starts right before the first clock reading and
  // stops right after the second, where the drive's counters answer or the
  // user asked for it.
  Profile profile;
  profiled = profiled || moved_known;
  if (profiled) {
    ProfileStart(&profile, &progress, kbytes, moved_known ? drive : -1, writes, moved_before);
  }
  // Nothing but the transfers lies between the two readings, and for a
  // write that times the drive the flush that puts them on it; a read of
  // unique blocks checks each one right after its transfer, while it is in
  // the processor's cache, as a checker's reading does. A pass that
  // times the drive reads the clock in whole milliseconds, not in ticks.
  uint32_t (*clock)() = kind == kPassCached ? ClockMs : ClockWholeMs;
  const bool writeback = writes && drive != -1 && kWritebackBytes != 0;
  uint32_t t0 = clock();
  MoveBlocks(pass, handle, data, kbytes, writeback, &progress);
  if (kind == kPassFlushed && !FileFlush(handle)) result->cached = kbytes;
  uint32_t t1 = clock();
  moved_known =
      moved_known && FileDriveBytes(drive, writes, &moved_after) && moved_after >= moved_before;
  ProgressStop(&progress);
  result->ms = t1 - t0;
  result->drive_known = moved_known;
  if (moved_known) result->drive_kbytes = static_cast<int64_t>((moved_after - moved_before) / 1024);
  if (profiled) StopProfile(&profile, moved_after, result);
  PrintPassResult(label, *result);
  FileDriveClose(drive);
  ProgressEnd(&progress);
  FileClose(handle);
}

}  // namespace

void PrintPassResult(const char* label, const PassResult& result) {
  const uint32_t ms = result.ms;
  ConPrintf("%6.2f seconds\n", ms / 1000.0);
  if (ms != 0) {
    ConPrintf("%s rate         %7.1f kbytes per second\n", label,
              static_cast<double>(result.kbytes) * 1000.0 / ms);
  } else {
    ConPrintf(
        "Too short file - cannot compute exact operation time\n"
        "Try to increase file length by specifing greater /L:length\n");
  }
  if (result.cached != 0) {
    ConPrintf("Cache not bypassed for %lld of %lld kbytes\n", static_cast<long long>(result.cached),
              static_cast<long long>(result.kbytes));
  }
  if (!result.drive_known) return;
  ConPrintf("Drive moved %lld kbytes\n", static_cast<long long>(result.drive_kbytes));
  if (result.knee_known) {
    ConPrintf("Drive slowed from %ld to %ld kbytes per second after %ld kbytes\n",
              static_cast<long>(result.knee.rate_before), static_cast<long>(result.knee.rate_after),
              static_cast<long>(result.knee.kbytes));
  }
}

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

namespace {

// The length of /F: the free space of dir, where path is to be made, less
// the margin. Refused on a file system held in memory, and where no block
// is left, before anything is made there.
int64_t WholeDriveLength(const char* dir, const char* path) {
  const char* shown = dir[0] != '\0' ? dir : ".";
  bool in_memory = false;
  uint64_t free_bytes = FileFreeSpace(shown, path, &in_memory);
  if (in_memory) ErrMessage(kWholeDriveInMemory, shown);
  int64_t kbytes = WholeDriveKbytes(free_bytes);
  if (kbytes <= 0) ErrMessage(kDiskFull, path);
  return kbytes;
}

// kDataDiffers as it is raised: its "%ld" printed as "%lld" prints it, for
// a file of more than 2^31 kbytes where long has 32 bits.
const char kDataDiffersWide[] = "Data read back differs from data written in %lld of %lld kbytes";

}  // namespace

int64_t WholeDriveKbytes(uint64_t free_bytes) {
  uint64_t margin = free_bytes / 1000 * kWholeDriveMarginPerMille;
  if (margin < kWholeDriveMarginMin) margin = kWholeDriveMarginMin;
  if (free_bytes <= margin) return 0;
  return static_cast<int64_t>((free_bytes - margin) / kUniqueBlockSize * (kUniqueBlockSize / 1024));
}

bool RunTimesDrive(const RunSettings& settings) {
  return settings.drive != 0 || settings.whole != 0;
}

void RunTest(const RunSettings& settings) {
  const int32_t comp = settings.comp;
  const bool whole = settings.whole != 0;
  const bool unique = settings.unique != 0 || whole;
  // The length of /F is known only after the test line: its data is the
  // most that any file's is.
  PassData data = {nullptr, whole ? kUniqueDataMax : unique ? UniqueDataSize(settings.length) : 0};
  data.bytes = unique ? MakeUniqueData(comp, data.unique_size) : MakeTestData(comp);
  char path_buffer[kPathBufferSize];
  const char* path = MakeTestPath(settings.path, path_buffer, kPathBufferSize);
  // An interrupted run takes its test file with it unless it was to stay; a
  // failure leaves the file as far as it got.
  HoldOnInterrupt(settings.keep == 0);
  const RunKind& kind = kRunKinds[RunTimesDrive(settings) ? 1 : 0];
  ConPrintf(kTestLine, ConOutputName(path), static_cast<long>(comp), kind.test_line_end,
            unique ? kUniqueBlocks : "", whole ? kWholeDrive : "");
  const int64_t length = whole ? WholeDriveLength(settings.path, path) : settings.length;
  PassResult write_result;
  PassResult read_result;
  const bool profiled = settings.profile != nullptr;
  TimedPass(kind.write_pass, path, data, length, profiled, &write_result);
  // The read pass reads every block into the start of the buffer, as the
  // default run does: it need not bring the data back to its place, and
  // memory that stays in the processor's cache costs the pass nothing. Unique
  // blocks are read into a buffer of their own and checked against the data
  // written, their stamps, or under /F every byte.
  UniqueCheck check = {data.bytes, data.unique_size, whole, length * 1024};
  PassData read_data = data;
  if (unique) read_data = {static_cast<uint8_t*>(MemFarAlloc(TestBufferSize)), 0, &check};
  TimedPass(kind.read_pass, path, read_data, length, profiled, &read_result);
  ConPrintf("\n");
  // What the first block that differs holds goes to standard error with the
  // message, which takes the place of "complete": the run has failed. The
  // file goes as after a run that completes.
  static char account[192];
  if (check.first != -1) DescribeFirstDifference(check, account, sizeof account);
  if (unique) MemFarFree(read_data.bytes);
  MemFarFree(data.bytes);
  if (settings.keep == 0) FileDelete(path);
  HoldRelease();
  // The profiles go to their file once the test file is gone, which leaves
  // its room free for them, and a failure of theirs leaves no test file.
  if (profiled) ProfileWriteCsv(settings.profile, write_result.profile, read_result.profile);
  ProfileFree(&write_result.profile);
  ProfileFree(&read_result.profile);
  if (check.first == -1) return;
  ErrReason(path, account);
  ErrRaise(ErrCodeOf(kDataDiffers), kDataDiffersWide,
           static_cast<long long>(check.differing / 1024), static_cast<long long>(length));
}
