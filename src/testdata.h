// The test data generator: the 32 KB buffer whose compressibility follows
// comp. Its contents are fixed by comp alone, so that a test file kept on disk
// has known contents.
#ifndef TORVIK_TESTDATA_H_
#define TORVIK_TESTDATA_H_

#include <cstdint>

/// Size of the test buffer, and the largest block the passes move.
constexpr int32_t TestBufferSize = 32768;

/// A new TestBufferSize-byte large block (MemFarAlloc) for comp 10 to 2560
/// (160 at most through CompressCurve). Bytes 0 to 255 are the pattern; each
/// later byte repeats the byte 256 before it, or exceeds it by a small step.
uint8_t* MakeTestData(int32_t comp);

/// The unique data of /U comes in blocks of this many bytes, each unlike any
/// other of the file.
constexpr uint32_t kUniqueBlockSize = 4096;

/// The most unique data made at once: 512 blocks, 2 MiB, more than the
/// window of zstd at its usual levels and any file system's unit of
/// compression, and little enough that the write pass finds much of it in
/// the processor's cache. A file longer than that has them again, each
/// block with a stamp of its own.
constexpr uint32_t kUniqueDataMax = 512 * kUniqueBlockSize;

/// Bytes of unique data that a file of kbytes needs: its length rounded up
/// to TestBufferSize, at most kUniqueDataMax.
uint32_t UniqueDataSize(int64_t kbytes);

/// A new large block (MemFarAlloc) of size bytes, a multiple of
/// kUniqueBlockSize, filled with unique blocks for comp 10 to 160: the
/// generator is seeded with 0 once and drawn from in order throughout; each
/// block's bytes 0 to 255 are RandomScaled(256) of the next draws, and each
/// later byte i exceeds byte i - 256 by RandomScaled(16384) / the divisor of
/// comp, modulo 256, as in the test buffer. Block p of the data is block p
/// of any longer call for the same comp.
uint8_t* MakeUniqueData(int32_t comp, uint32_t size);

/// Stamps the blocks of unique data that start in the count bytes at data,
/// which go to the file at position (a multiple of kUniqueBlockSize): bytes
/// 0 to 3 of each become its number in the file, position / 4096 for the
/// first, least significant byte first; 32 bits number the blocks of 16 TiB.
/// A few stores per block.
void StampUniqueBlocks(uint8_t* data, uint64_t position, uint32_t count);

/// What a read pass of unique blocks found in them: each block read is
/// compared with the block written there, block p of the file holding the
/// unique data at p * 4096 modulo its size with its stamp. The first block
/// that differs is kept with what it holds instead.
struct UniqueCheck {
  const uint8_t* data;    // the unique data as the write pass left it, stamped
  uint32_t size;          // its bytes
  bool every_byte;        // each block's every byte, else its stamp alone
  int64_t file_bytes;     // the file's length
  int64_t differing = 0;  // bytes of the blocks that differ
  int64_t first = -1;     // where the first block that differs lies, or -1
  // What that block holds: another block of the file (other), zeros, its own
  // stamp with other bytes after it (wrong of them, the first at first_wrong),
  // or bytes of no block of the file.
  enum Holds : uint8_t { kOtherBlock, kZeros, kOwnStamp, kNoBlock } holds = kNoBlock;
  int64_t other = 0;  // where the block it holds was written, in bytes
  uint32_t wrong = 0;
  uint32_t first_wrong = 0;
  uint32_t first_count = 0;  // the bytes of the first block that differs
};

/// Compares the count bytes at read, which the file held at position (a
/// multiple of kUniqueBlockSize), with what was written there, block by
/// block, as check->every_byte says, and adds what differs to *check. The
/// stamp costs one comparison a block; every byte, a comparison with the
/// unique data of each block.
void CheckUniqueBlocks(UniqueCheck* check, const uint8_t* read, uint64_t position, uint32_t count);

/// The account of the first block that differs, for a line of its own:
/// "first block that differs, at 47104 kbytes, holds the block written at
/// 133120 kbytes", or "... holds zeros", "... holds bytes of no block",
/// "... holds its own stamp, but 1 of its 4096 bytes differ, the first at
/// byte 1000". Into text, size bytes.
void DescribeFirstDifference(const UniqueCheck& check, char* text, int size);

/// The curve value of comp: piecewise-linear in CompressCurveTable.
int16_t CompressCurve(int16_t comp);

/// The divisor of a curve value that a comp from 10 to 160 gives: the integer
/// part of (1 - e^-(l/10 - 1)) * 16384, with the subtraction rounded to a
/// 64-bit significand. A derived byte repeats when a draw falls below it.
int16_t CompressDivisor(int16_t curve);

/// The generator's 32-bit linear congruential recurrence.
void RandSeed(uint16_t seed);
int16_t RandNext();  // 0 to 32767

/// RandNext() * range / 32768, truncated.
int16_t RandomScaled(int16_t range);

#endif  // TORVIK_TESTDATA_H_
