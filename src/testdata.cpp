#include "testdata.h"

#include <cmath>

#include "gen/err.h"
#include "gen/mem.h"
#include "options.h"

namespace {

struct CurvePoint {
  int16_t comp;
  int16_t curve;
};

const CurvePoint CompressCurveTable[16] = {
    {10, 12}, {11, 17}, {12, 19}, {13, 22}, {16, 26}, {20, 30},  {27, 35},   {36, 40},
    {46, 45}, {53, 50}, {64, 55}, {71, 70}, {80, 75}, {91, 80},  {107, 100}, {160, 500},
};

uint8_t PatternCounter;
uint32_t rand_state;

}  // namespace

uint8_t NextPatternByte() {
  PatternCounter = static_cast<uint8_t>(PatternCounter + 0xA1);
  return PatternCounter;
}

void RandSeed(uint16_t seed) { rand_state = seed; }

int16_t RandNext() {
  rand_state = rand_state * 22695477u + 1u;
  return static_cast<int16_t>((rand_state >> 16) & 0x7FFF);
}

int16_t RandomScaled(int16_t range) {
  int32_t product = int32_t{RandNext()} * range;
  return static_cast<int16_t>(product / 32768);
}

int16_t CompressCurve(int16_t comp) {
  const CurvePoint* point = CompressCurveTable;
  if (comp <= point[0].comp) return point[0].curve;
  if (comp > point[15].comp) ErrAssert(kTorvikSource, 52);
  int k = 1;
  while (point[k].comp < comp) ++k;
  int32_t step = (int32_t{comp} - point[k - 1].comp) * (point[k].curve - point[k - 1].curve) /
                 (point[k].comp - point[k - 1].comp);
  return static_cast<int16_t>(point[k - 1].curve + step);
}

int16_t CompressDivisor(int16_t curve) {
  double x = static_cast<double>(curve / 10.0L - 1.0L);
  double r = std::exp(-x);
  // With a 64-bit significand, 1 - r rounds to exactly 1.0 once r is at most
  // half its last place below 1, 2^-65. A double would reach 1.0 from 2^-54 on
  // and wrongly give 16384 for comp 145 to 154, where the product lies
  // between 16383 and 16384.
  if (r <= 0x1p-65) return 16384;
  double divisor = std::floor((1.0 - r) * 16384.0);
  return static_cast<int16_t>(divisor > 16383.0 ? 16383.0 : divisor);
}

uint8_t* MakeTestData(int32_t comp) {
  if (comp < 10 || comp > 2560) ErrAssert(kTorvikSource, 65);
  uint8_t* buffer = static_cast<uint8_t*>(MemFarAlloc(uint32_t{TestBufferSize}));
  RandSeed(0);
  for (int i = 0; i < 256; ++i) buffer[i] = NextPatternByte();
  int16_t divisor = CompressDivisor(CompressCurve(static_cast<int16_t>(comp)));
  for (int i = 256; i < TestBufferSize; ++i) {
    int16_t q = static_cast<int16_t>(RandomScaled(16384) / divisor);
    buffer[i] = static_cast<uint8_t>(buffer[i - 256] + q);
  }
  return buffer;
}
