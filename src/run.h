// The benchmark proper: two timed passes over one test file, a write pass and
// a read pass, each reported in seconds and kbytes per second.
#ifndef TORVIK_RUN_H_
#define TORVIK_RUN_H_

#include <cstdint>

/// The test file's name, made in the directory the user names.
extern const char TestFileName[];

/// Size of RunTest's path buffer.
constexpr int kPathBufferSize = 256;

/// The open and transfer operations of one pass (FileCreate and FileWrite, or
/// FileOpen and FileRead).
using OpenOperation = int16_t (*)(const char* name, const char* extension);
using TransferOperation = void (*)(int16_t handle, void* buffer, uint32_t count);

/// What a pass does besides its transfers. A run that times the drive (/D)
/// writes with the flush inside the interval, right after the last transfer,
/// and reads with the file put out of the cache before the first clock
/// reading and what the system still holds of it measured then and reported
/// after the pass; both are timed in whole milliseconds, and each reports
/// after its lines what the drive under the file moved meanwhile, where the
/// system can tell. The default run's
/// passes time the transfers alone, in ticks of 55 ms.
enum PassKind : int16_t { kPassCached = 0, kPassFlushed = 1, kPassUncached = 2 };

/// Generates the buffer for comp, writes and reads length kbytes of the test
/// file in dir ("" for the current directory), reports both passes and
/// deletes the file unless keep is set; with drive set, times the drive
/// rather than the system's cache; with unique set, writes unique blocks
/// (MakeUniqueData) in place of the test buffer repeated.
void RunTest(const char* dir, int32_t comp, int32_t length, uint16_t keep, uint16_t drive = 0,
             uint16_t unique = 0);

/// Opens path, prints the header, moves kbytes * 1024 bytes in blocks of at
/// most 32768 from or into the start of buffer between two clock readings,
/// prints the seconds and the rate, and closes the file; kind adds the
/// flush or the cache's drop and measure. With unique_size set, buffer is
/// unique data of that many bytes (MakeUniqueData): each block is moved from
/// or into its place in the file modulo unique_size, stamped first
/// (StampUniqueBlocks; a read then brings the same bytes back).
void TimedPass(const char* path, void* buffer, int32_t kbytes, OpenOperation open,
               TransferOperation transfer, const char* label, PassKind kind = kPassCached,
               uint32_t unique_size = 0);

/// The test file's path in dir, built into out (size bytes), or TestFileName
/// itself when dir is empty. A directory too long for the file layer to keep
/// the whole name is a usage error.
const char* MakeTestPath(const char* dir, char* out, int size);

#endif  // TORVIK_RUN_H_
