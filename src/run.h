// The benchmark proper: two timed passes over one test file, a write pass and
// a read pass, each reported in seconds and kbytes per second.
#ifndef TORVIK_RUN_H_
#define TORVIK_RUN_H_

#include <cstdint>

#include "gen/profile.h"

/// The test file's name, made in the directory the user names.
extern const char TestFileName[];

/// Size of RunTest's path buffer.
constexpr int kPathBufferSize = 256;

/// What a run is to do: the command line's values, and for what it left out
/// the defaults that ReadCommandLine applies (options.cpp). A flag is 0 or 1,
/// and one left out of an initializer is 0: the file deleted, the cache
/// used, the test buffer repeated.
struct RunSettings {
  const char* path;  // the path argument itself, not a copy; "" for here
  int32_t comp;
  int32_t length;                 // kbytes
  uint16_t keep = 0;              // /N: the test file stays after the run
  uint16_t drive = 0;             // /D: the drive timed, not the system's cache
  uint16_t unique = 0;            // /U: unique 4 KiB blocks, not the test buffer repeated
  uint16_t whole = 0;             // /F: the whole drive's free space, with /D and /U
  const char* profile = nullptr;  // /P: the file for both passes' profiles, or null
};

/// Generates the buffer for settings.comp, writes and reads settings.length
/// kbytes of the test file in settings.path ("" for the current directory),
/// reports both passes and deletes the file unless keep is set. A run with
/// drive set times the drive rather than the system's cache: it writes with
/// the flush inside the interval, right after the last transfer, and reads
/// with the file put out of the cache before the first clock reading and
/// what the system still holds of it measured then and reported after the
/// pass; a write whose flush the system cannot make is reported so for all
/// of the file. Both passes are then timed in whole milliseconds, and each
/// reports after its lines what the drive under the file moved meanwhile,
/// where the system can tell; the default run's passes time the transfers
/// alone, in ticks of 55 ms. With unique set, the write pass writes unique
/// blocks (MakeUniqueData), each stamped with its place in the file
/// (StampUniqueBlocks), in place of the test buffer repeated, and the read
/// pass checks the stamp of each block it reads right after its transfer
/// (CheckUniqueBlocks); where any block differs, the run ends after the read
/// pass's lines, and the file's delete, with "Data read back differs from
/// data written in %ld of %ld kbytes", the first such block's account
/// (DescribeFirstDifference) on standard error. With whole set (/F) the run
/// is one with drive and unique set whose length is the free space of the
/// directory's file system less the margin (WholeDriveKbytes), which checks
/// every byte of each block; it is refused on a file system held in memory,
/// after the test line and before anything is made. Where the drive's
/// counters answer in a run that times the drive, or where profile names a
/// file, a second thread samples each pass's profile (profile.h); the
/// drive's knee is said after its "Drive moved", and both profiles go to
/// the file once the test file is gone (or kept), after the read pass.
void RunTest(const RunSettings& settings);

/// True when the run times the drive, not the system's cache: with /D, or
/// with /F, which implies it.
bool RunTimesDrive(const RunSettings& settings);

/// The margin that /F leaves of the free space, for what the file system
/// needs beside the file's data and does not count as used before it is
/// written (the file's extents or block maps, btrfs's checksums): the larger
/// of kWholeDriveMarginMin bytes and kWholeDriveMarginPerMille per mille of
/// the free space. Filled whole from 64 MiB to 4 GiB, ext4 needed at most
/// 3 KiB of it, xfs 20 KiB and btrfs none; btrfs's checksums take about 1 per
/// mille of the data, twice over with its metadata kept twice, as it is on
/// one drive, and outgrow what its metadata holds in advance on a large one.
constexpr uint64_t kWholeDriveMarginMin = uint64_t{4} << 20;
constexpr uint64_t kWholeDriveMarginPerMille = 4;

/// The kbytes of /F's file for free_bytes of free space: what the margin
/// leaves, in whole 4 KiB blocks; 0 when it leaves nothing.
int64_t WholeDriveKbytes(uint64_t free_bytes);

/// What one pass measured, for PrintPassResult: its length, the
/// milliseconds between its two clock readings, the kbytes of the file that
/// the system still held in its cache (read from memory, or a write whose
/// flush the system cannot make), and what the drive under the file moved
/// meanwhile where its counters answered; the pass's profile, where one was
/// sampled, and the knee it shows.
struct PassResult {
  int64_t kbytes;
  uint32_t ms;
  int64_t cached = 0;
  bool drive_known = false;
  int64_t drive_kbytes = 0;
  ProfileTable profile = {nullptr, 0};
  bool knee_known = false;
  ProfileKnee knee = {0, 0, 0};
};

/// Prints a pass's lines after its header, which is left open for them: the
/// seconds; the rate, or when no millisecond passed the two lines that say
/// the file is too short; the kbytes the cache still held, when any; what
/// the drive moved, where known; and then the knee, where there is one.
void PrintPassResult(const char* label, const PassResult& result);

/// The test file's path in dir, built into out (size bytes), or TestFileName
/// itself when dir is empty. A directory too long for the file layer to keep
/// the whole name is a usage error.
const char* MakeTestPath(const char* dir, char* out, int size);

#endif  // TORVIK_RUN_H_
