#include "testdata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "assertion_source.h"
#include "gen/err.h"
#include "gen/mem.h"

namespace {

struct CurvePoint {
  int16_t comp;
  int16_t curve;
};

// Both columns rise strictly, so the search in CompressCurve can stop at the first match and its
// division never meets a zero width.
const CurvePoint CompressCurveTable[16] = {
    {10, 12}, {11, 17}, {12, 19}, {13, 22}, {16, 26}, {20, 30}, {27, 35},   {36, 40},
    {46, 45}, {53, 50}, {64, 55}, {71, 70}, {80, 75}, {91, 80}, {107, 100}, {160, 500},
};

// The divisor of every curve value that a comp from 10 to 160 gives: the
// integer part of (1 - e^-(l/10 - 1)) * 16384, with the subtraction rounded to
// a 64-bit significand. A double would give 16384 where the product lies
// between 16383 and 16384 (comp 145 to 154), and long double has 64 bits on
// few platforms, so the values are kept here; a test recomputes them all.
struct DivisorRow {
  int16_t curve;
  int16_t divisor;
};

// Rows must stay in ascending order of curve, because CompressDivisor takes the first one that is
// large enough.
const DivisorRow CompressDivisorTable[122] = {
    {12, 2969},   {17, 8247},   {19, 9722},   {22, 11449},  {23, 11918},  {24, 12343},
    {26, 13076},  {27, 13390},  {28, 13675},  {29, 13933},  {30, 14166},  {31, 14377},
    {32, 14568},  {33, 14741},  {34, 14897},  {35, 15039},  {36, 15167},  {37, 15282},
    {38, 15387},  {39, 15482},  {40, 15568},  {41, 15645},  {42, 15716},  {43, 15779},
    {44, 15837},  {45, 15889},  {46, 15936},  {47, 15978},  {48, 16017},  {49, 16052},
    {50, 16083},  {51, 16112},  {52, 16138},  {53, 16161},  {54, 16182},  {55, 16201},
    {57, 16234},  {59, 16261},  {61, 16284},  {63, 16302},  {65, 16317},  {67, 16329},
    {70, 16343},  {71, 16347},  {72, 16350},  {73, 16353},  {74, 16356},  {75, 16359},
    {76, 16361},  {77, 16363},  {78, 16365},  {79, 16367},  {80, 16369},  {81, 16370},
    {82, 16371},  {83, 16372},  {85, 16374},  {86, 16375},  {87, 16376},  {88, 16377},
    {90, 16378},  {91, 16379},  {92, 16379},  {93, 16379},  {95, 16380},  {96, 16380},
    {97, 16381},  {98, 16381},  {100, 16381}, {107, 16382}, {115, 16383}, {122, 16383},
    {130, 16383}, {137, 16383}, {145, 16383}, {152, 16383}, {160, 16383}, {167, 16383},
    {175, 16383}, {183, 16383}, {190, 16383}, {198, 16383}, {205, 16383}, {213, 16383},
    {220, 16383}, {228, 16383}, {235, 16383}, {243, 16383}, {250, 16383}, {258, 16383},
    {266, 16383}, {273, 16383}, {281, 16383}, {288, 16383}, {296, 16383}, {303, 16383},
    {311, 16383}, {318, 16383}, {326, 16383}, {333, 16383}, {341, 16383}, {349, 16383},
    {356, 16383}, {364, 16383}, {371, 16383}, {379, 16383}, {386, 16383}, {394, 16383},
    {401, 16383}, {409, 16383}, {416, 16383}, {424, 16383}, {432, 16383}, {439, 16383},
    {447, 16383}, {454, 16383}, {462, 16384}, {469, 16384}, {477, 16384}, {484, 16384},
    {492, 16384}, {500, 16384},
};

uint8_t PatternCounter;
uint32_t rand_state;

// The next pattern byte: PatternCounter advanced by 161 modulo 256. 161 is
// odd, so it has no factor in common with 256: the counter's steps go
// through every byte value once before they come back to where they began,
// 256 steps later, and 256 steps of 161 add 161 * 256, a multiple of 256.
// MakeTestData takes exactly 256 steps, so that the counter, which is never
// reset, stands where it stood before the call, and every call makes the
// same 256 pattern bytes, 161 * k mod 256 for k = 1 to 256.
uint8_t NextPatternByte() {
  PatternCounter = static_cast<uint8_t>(PatternCounter + 0xA1);
  return PatternCounter;
}

}  // namespace

void RandSeed(uint16_t seed) { rand_state = seed; }

// Unsigned wraparound is the generator's modulus. The result is 0 to 32767; after seed 0 the first
// two are 0 and 346.
int16_t RandNext() {
  rand_state = rand_state * 22695477u + 1u;
  return static_cast<int16_t>((rand_state >> 16) & 0x7FFF);
}

// For a positive range the result runs from 0 to range - 1.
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
  // Linear interpolation, truncated: comp 50 lies between 46 and 53, so 4 * 5 / 7 gives 2 and the
  // curve is 47.
  int32_t step = (int32_t{comp} - point[k - 1].comp) * (point[k].curve - point[k - 1].curve) /
                 (point[k].comp - point[k - 1].comp);
  return static_cast<int16_t>(point[k - 1].curve + step);
}

int16_t CompressDivisor(int16_t curve) {
  const DivisorRow* end = std::end(CompressDivisorTable);
  const DivisorRow* row = std::find_if(std::begin(CompressDivisorTable), end,
                                       [curve](const DivisorRow& r) { return r.curve >= curve; });
  // A curve between rows takes the next higher one, as 56 takes 16234 from row 57.
  return row != end ? row->divisor : int16_t{16384};
}

uint32_t UniqueDataSize(int64_t kbytes) {
  uint64_t bytes = kbytes > 0 ? static_cast<uint64_t>(kbytes) * 1024 : 0;
  bytes = (bytes + TestBufferSize - 1) / TestBufferSize * TestBufferSize;
  return bytes < kUniqueDataMax ? static_cast<uint32_t>(bytes) : kUniqueDataMax;
}

// Each block begins with 256 bytes of the generator's own, not with the
// pattern, so that no block is the start of another; the rest follows the
// test buffer's rule within the block. One stream of draws runs through all
// the blocks: the generator's period of 2^32 draws is far longer than the
// 2 million that kUniqueDataMax takes, so no stretch of the data repeats.
// The steps of every scaled draw, u / divisor for u from 0 to 16383, are
// looked up rather than divided: two million divisions would cost more than
// the draws themselves.
uint8_t* MakeUniqueData(int32_t comp, uint32_t size) {
  if (comp < 10 || comp > 160 || size % kUniqueBlockSize != 0) ErrAssert(kTorvikSource, 66);
  uint8_t* data = static_cast<uint8_t*>(MemFarAlloc(size));
  int16_t divisor = CompressDivisor(CompressCurve(static_cast<int16_t>(comp)));
  static uint8_t steps[16384];
  for (int u = 0; u < 16384; ++u) steps[u] = static_cast<uint8_t>(u / divisor);
  RandSeed(0);
  for (uint32_t start = 0; start < size; start += kUniqueBlockSize) {
    uint8_t* block = data + start;
    for (uint32_t i = 0; i < 256; ++i) block[i] = static_cast<uint8_t>(RandomScaled(256));
    for (uint32_t i = 256; i < kUniqueBlockSize; ++i) {
      block[i] = static_cast<uint8_t>(block[i - 256] + steps[RandomScaled(16384)]);
    }
  }
  return data;
}

void StampUniqueBlocks(uint8_t* data, uint64_t position, uint32_t count) {
  auto number = static_cast<uint32_t>(position / kUniqueBlockSize);
  for (uint32_t at = 0; at < count; at += kUniqueBlockSize, ++number) {
    data[at] = static_cast<uint8_t>(number);
    data[at + 1] = static_cast<uint8_t>(number >> 8);
    data[at + 2] = static_cast<uint8_t>(number >> 16);
    data[at + 3] = static_cast<uint8_t>(number >> 24);
  }
}

namespace {

// The stamp that a block holds in its bytes 0 to 3.
uint32_t StampOf(const uint8_t* block) {
  return uint32_t{block[0]} | uint32_t{block[1]} << 8 | uint32_t{block[2]} << 16 |
         uint32_t{block[3]} << 24;
}

// True when the count bytes of block after its stamp are those of the unique
// data that the file's block at position was written from.
bool SameAfterStamp(const UniqueCheck& check, const uint8_t* block, uint64_t position,
                    uint32_t count) {
  const uint8_t* written = check.data + position % check.size;
  return std::memcmp(block + 4, written + 4, count - 4) == 0;
}

// What the first block that differs holds, found once: its whole bytes
// against zeros, against the block its stamp names, or against its own.
void AccountFor(UniqueCheck* check, const uint8_t* block, uint64_t position, uint32_t count) {
  check->first = static_cast<int64_t>(position);
  check->first_count = count;
  if (std::all_of(block, block + count, [](uint8_t byte) { return byte == 0; })) {
    check->holds = UniqueCheck::kZeros;
    return;
  }
  const uint64_t other = uint64_t{StampOf(block)} * kUniqueBlockSize;
  const uint64_t own = position / kUniqueBlockSize * kUniqueBlockSize;
  if (other == own) {
    const uint8_t* written = check->data + position % check->size;
    check->holds = UniqueCheck::kOwnStamp;
    for (uint32_t i = count; i-- > 4;) {
      if (block[i] == written[i]) continue;
      ++check->wrong;
      check->first_wrong = i;
    }
    return;
  }
  // Another block of the file, whole: the part of it that this block holds.
  const auto file_bytes = static_cast<uint64_t>(check->file_bytes);
  if (other < file_bytes && count <= file_bytes - other &&
      SameAfterStamp(*check, block, other, count)) {
    check->holds = UniqueCheck::kOtherBlock;
    check->other = static_cast<int64_t>(other);
    return;
  }
  check->holds = UniqueCheck::kNoBlock;
}

}  // namespace

void CheckUniqueBlocks(UniqueCheck* check, const uint8_t* read, uint64_t position, uint32_t count) {
  auto number = static_cast<uint32_t>(position / kUniqueBlockSize);
  for (uint32_t at = 0; at < count; at += kUniqueBlockSize, ++number) {
    const uint8_t* block = read + at;
    const uint32_t n = count - at < kUniqueBlockSize ? count - at : kUniqueBlockSize;
    if (StampOf(block) == number &&
        (!check->every_byte || SameAfterStamp(*check, block, position + at, n))) {
      continue;
    }
    check->differing += n;
    if (check->first == -1) AccountFor(check, block, position + at, n);
  }
}

void DescribeFirstDifference(const UniqueCheck& check, char* text, int size) {
  const auto kbytes = [](int64_t bytes) { return static_cast<long long>(bytes / 1024); };
  const auto room = static_cast<size_t>(size);
  int head = std::snprintf(text, room, "first block that differs, at %lld kbytes, holds ",
                           kbytes(check.first));
  if (head < 0 || head >= size) return;
  char* rest = text + head;
  const auto left = room - static_cast<size_t>(head);
  switch (check.holds) {
    case UniqueCheck::kOtherBlock:
      (void)std::snprintf(rest, left, "the block written at %lld kbytes", kbytes(check.other));
      break;
    case UniqueCheck::kZeros:
      (void)std::snprintf(rest, left, "zeros");
      break;
    case UniqueCheck::kOwnStamp:
      (void)std::snprintf(
          rest, left, "its own stamp, but %lu of its %lu bytes differ, the first at byte %lu",
          static_cast<unsigned long>(check.wrong), static_cast<unsigned long>(check.first_count),
          static_cast<unsigned long>(check.first_wrong));
      break;
    case UniqueCheck::kNoBlock:
      (void)std::snprintf(rest, left, "bytes of no block");
      break;
  }
}

uint8_t* MakeTestData(int32_t comp) {
  if (comp < 10 || comp > 2560) ErrAssert(kTorvikSource, 65);
  uint8_t* buffer = static_cast<uint8_t*>(MemFarAlloc(uint32_t{TestBufferSize}));
  RandSeed(0);
  for (int i = 0; i < 256; ++i) buffer[i] = NextPatternByte();
  int16_t divisor = CompressDivisor(CompressCurve(static_cast<int16_t>(comp)));
  for (int i = 256; i < TestBufferSize; ++i) {
    // Divisor 2969 gives steps of 0 to 5, whereas 16384 always gives 0 and the pattern merely
    // repeats.
    int16_t q = static_cast<int16_t>(RandomScaled(16384) / divisor);
    buffer[i] = static_cast<uint8_t>(buffer[i - 256] + q);
  }
  return buffer;
}
