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
uint32_t UniqueDataSize(int32_t kbytes);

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
/// first, least significant byte first. A few stores per block.
void StampUniqueBlocks(uint8_t* data, uint32_t position, uint32_t count);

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
