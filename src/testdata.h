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

/// The curve value of comp: piecewise-linear in CompressCurveTable.
int16_t CompressCurve(int16_t comp);

/// The divisor of a curve value that a comp from 10 to 160 gives: the integer
/// part of (1 - e^-(l/10 - 1)) * 16384, with the subtraction rounded to a
/// 64-bit significand. A derived byte repeats when a draw falls below it.
int16_t CompressDivisor(int16_t curve);

/// The next pattern byte: PatternCounter advanced by 161 modulo 256.
uint8_t NextPatternByte();

/// The generator's 32-bit linear congruential recurrence.
void RandSeed(uint16_t seed);
int16_t RandNext();  // 0 to 32767

/// RandNext() * range / 32768, truncated.
int16_t RandomScaled(int16_t range);

#endif  // TORVIK_TESTDATA_H_
