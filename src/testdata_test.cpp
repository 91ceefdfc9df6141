#include "testdata.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "gen/mem.h"
#include "gen/test_helper.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// The buffer for comp, copied out of its tracked block.
std::vector<uint8_t> Buffer(int32_t comp) {
  std::string bytes = TestBuffer(comp);
  return {bytes.begin(), bytes.end()};
}

// What one comp gives: the curve's value, the divisor, and what the buffer
// shows of them.
struct CompFigures {
  int comp;
  int curve;
  int divisor;
  int repeats;  // derived bytes equal to the byte 256 before them
  int max_step;
};

TEST(MakeTestDataTest, EachCompGivesItsCurveDivisorAndRepeats) {
  // There are 32768 - 256 = 32512 derived bytes, so 32512 repeats mean pure pattern. The high rows
  // guard the rounding: at curve 386, x is 37.6, and 1 - e^-x in a 53-bit significand would
  // already be 1, the divisor 16384. With 64 bits it is still 16383 at curve 454 and reaches 16384
  // at 462.
  const CompFigures rows[] = {
      {10, 12, 2969, 5842, 5},     {11, 17, 8247, 16428, 1},    {12, 19, 9722, 19327, 1},
      {13, 22, 11449, 22807, 1},   {16, 26, 13076, 26027, 1},   {20, 30, 14166, 28175, 1},
      {27, 35, 15039, 29939, 1},   {30, 36, 15167, 30172, 1},   {36, 40, 15568, 30916, 1},
      {46, 45, 15889, 31570, 1},   {53, 50, 16083, 31957, 1},   {64, 55, 16201, 32161, 1},
      {71, 70, 16343, 32441, 1},   {80, 75, 16359, 32473, 1},   {91, 80, 16369, 32486, 1},
      {100, 91, 16379, 32503, 1},  {107, 100, 16381, 32506, 1}, {108, 107, 16382, 32508, 1},
      {109, 115, 16383, 32510, 1}, {144, 379, 16383, 32510, 1}, {145, 386, 16383, 32510, 1},
      {154, 454, 16383, 32510, 1}, {155, 462, 16384, 32512, 0}, {160, 500, 16384, 32512, 0},
  };
  for (const CompFigures& row : rows) {
    SCOPED_TRACE(row.comp);
    EXPECT_EQ(CompressCurve(static_cast<int16_t>(row.comp)), row.curve);
    EXPECT_EQ(CompressDivisor(static_cast<int16_t>(row.curve)), row.divisor);
    std::vector<uint8_t> bytes = Buffer(row.comp);
    int repeats = 0;
    int max_step = 0;
    for (int i = 256; i < TestBufferSize; ++i) {
      // Bytes wrap at 256: a step from 255 to 2 is 2 - 255 + 256 = 3.
      int step = (bytes[i] - bytes[i - 256] + 256) % 256;
      repeats += step == 0;
      if (step > max_step) max_step = step;
    }
    EXPECT_EQ(repeats, row.repeats);
    EXPECT_EQ(max_step, row.max_step);
  }
}

TEST(MakeTestDataTest, PatternIsTheSameForEveryCompAndCall) {
  for (int comp : {10, 30, 160, 10}) {
    std::vector<uint8_t> bytes = Buffer(comp);
    bool seen[256] = {};
    for (int k = 1; k <= 256; ++k) {
      // 161 is odd and shares no factor with 256, so the products take each byte value once: 161,
      // then 322 - 256 = 66, and 0 at k = 256.
      ASSERT_EQ(bytes[k - 1], (161 * k) % 256) << "comp " << comp << " byte " << k - 1;
      seen[bytes[k - 1]] = true;
    }
    for (bool value_seen : seen) EXPECT_TRUE(value_seen);
  }
}

TEST(MakeTestDataTest, FirstDerivedBytes) {
  // The pattern begins A1 42 E3 84 25 C6 67 08, so the steps here are 0 0 0 1 0 1 1 2 for comp 10,
  // and for comp 11 a single 1 in the last byte.
  const uint8_t comp10[] = {0xA1, 0x42, 0xE3, 0x85, 0x25, 0xC7, 0x68, 0x0A};
  const uint8_t comp11[] = {0xA1, 0x42, 0xE3, 0x84, 0x25, 0xC6, 0x67, 0x09};
  EXPECT_EQ(0, std::memcmp(Buffer(10).data() + 256, comp10, 8));
  EXPECT_EQ(0, std::memcmp(Buffer(11).data() + 256, comp11, 8));
}

TEST(MakeTestDataTest, HighestCompsRepeatThePattern128Times) {
  for (int comp = 155; comp <= 160; ++comp) {
    std::vector<uint8_t> bytes = Buffer(comp);
    for (int i = 256; i < TestBufferSize; ++i) ASSERT_EQ(bytes[i], bytes[i - 256]) << comp;
  }
}

TEST(MakeTestDataTest, Comps109To154DifferOnlyAtTwoOffsets) {
  for (int comp = 109; comp <= 154; ++comp) {
    std::vector<uint8_t> bytes = Buffer(comp);
    for (int i = 256; i < TestBufferSize; ++i) {
      // The comparison is with the byte 256 before, not with the pattern, because a raised byte is
      // carried on: offset 6066 repeats the raised value of 5810.
      int expected = bytes[i - 256] + (i == 5810 || i == 29153 ? 1 : 0);
      ASSERT_EQ(bytes[i], expected % 256) << "comp " << comp << " offset " << i;
    }
  }
}

TEST(MakeTestDataTest, SameCurveValueGivesTheSameBuffer) {
  EXPECT_EQ(Buffer(20), Buffer(21));
  EXPECT_EQ(Buffer(53), Buffer(55));
  EXPECT_NE(Buffer(20), Buffer(27));
}

TEST(MakeTestDataTest, HoldsOneLargeBlock) {
  uint8_t* block = MakeTestData(30);
  EXPECT_EQ(MemAreasInUse(), 1);
  MemFarFree(block);
  EXPECT_EQ(MemAreasInUse(), 0);
}

TEST(MakeTestDataTest, CompOutsideItsRangeIsAnAssertion) {
  // Two limits apply in turn: 9 and 2561 fail the 10 to 2560 check, while 161 and 2560 pass it and
  // stop at the curve, which ends at 160.
  ExpectExit([] { MakeTestData(9); }, 122, "Assertion failed at 'TORVIK' line 65");
  ExpectExit([] { MakeTestData(2561); }, 122, "Assertion failed at 'TORVIK' line 65");
  ExpectExit([] { MakeTestData(161); }, 122, "Assertion failed at 'TORVIK' line 52");
  ExpectExit([] { MakeTestData(2560); }, 122, "Assertion failed at 'TORVIK' line 52");
}

TEST(UniqueDataTest, SizeIsTheLengthInWholeBuffersUpTo2MiB) {
  const struct {
    int32_t kbytes;
    uint32_t size;
  } cases[] = {{1, 32768},      {32, 32768},     {33, 65536},
               {2048, 2097152}, {2049, 2097152}, {2097151, 2097152}};
  for (const auto& c : cases) EXPECT_EQ(UniqueDataSize(c.kbytes), c.size) << c.kbytes;
}

// A short file's data is the start of a long one's.
TEST(UniqueDataTest, ShorterDataIsTheStartOfLonger) {
  uint8_t* longer = MakeUniqueData(30, kUniqueDataMax);
  uint8_t* shorter = MakeUniqueData(30, 32768);
  EXPECT_EQ(std::memcmp(longer, shorter, 32768), 0);
  EXPECT_EQ(MemAreasInUse(), 2);
  MemFarFree(shorter);
  MemFarFree(longer);
}

TEST(UniqueDataTest, StampsEachBlockThatStartsInTheCount) {
  std::vector<uint8_t> data(size_t{3} * 4096, 0xEE);
  StampUniqueBlocks(data.data(), uint64_t{0x00070201u} * 4096u, 2 * 4096 + 1024);
  for (int block = 0; block < 3; ++block) {
    uint32_t n = 0x00070201u + static_cast<uint32_t>(block);
    const uint8_t* at = data.data() + size_t{4096} * static_cast<size_t>(block);
    EXPECT_EQ(at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24, n);
    EXPECT_EQ(at[4], 0xEE);
  }
}

// Beyond 4 GiB of file, as /F reaches: the stamp is the block's number,
// position / 4096, and the check finds a block written there as it was, and
// one written at another place of the same unique data as differing.
TEST(UniqueDataTest, StampsAndTheirCheckHoldBeyondFourGiB) {
  const uint32_t size = 32768;
  uint8_t* data = MakeUniqueData(10, size);
  const uint64_t position = (uint64_t{5} << 40) + uint64_t{3} * size;  // 5 TiB and 3 times the data
  std::vector<uint8_t> block(data, data + size);
  StampUniqueBlocks(block.data(), position, size);
  EXPECT_EQ(block[0] | block[1] << 8 | block[2] << 16 | static_cast<uint32_t>(block[3]) << 24,
            static_cast<uint32_t>(position / 4096));
  for (bool every_byte : {false, true}) {
    UniqueCheck check = {data, size, every_byte, static_cast<int64_t>(position) + size};
    CheckUniqueBlocks(&check, block.data(), position, size);
    EXPECT_EQ(check.first, -1) << every_byte;
    CheckUniqueBlocks(&check, block.data(), position + size, size);
    EXPECT_EQ(check.differing, size) << every_byte;
    EXPECT_EQ(check.first, static_cast<int64_t>(position + size)) << every_byte;
    EXPECT_EQ(check.holds, UniqueCheck::kOtherBlock);
    EXPECT_EQ(check.other, static_cast<int64_t>(position));
  }
  MemFarFree(data);
}

TEST(UniqueDataTest, CompOrSizeOutsideItsRangeIsAnAssertion) {
  const struct {
    int32_t comp;
    uint32_t size;
  } cases[] = {{9, 4096}, {161, 4096}, {10, 4095}};
  for (const auto& c : cases) {
    ExpectExit([&] { MakeUniqueData(c.comp, c.size); }, 122,
               "Assertion failed at 'TORVIK' line 66");
  }
}

TEST(CompressCurveTest, InterpolatesBetweenPoints) {
  EXPECT_EQ(CompressCurve(-32768), 12);
  EXPECT_EQ(CompressCurve(0), 12);
  EXPECT_EQ(CompressCurve(10), 12);
  EXPECT_EQ(CompressCurve(21), 30);
  EXPECT_EQ(CompressCurve(54), 50);
  EXPECT_EQ(CompressCurve(108), 107);  // 100 + 400 / 53, truncated
  EXPECT_EQ(CompressCurve(160), 500);
}

// The divisor by the computation itself: the subtraction in a 64-bit
// significand. Only where long double has one (x86 with g++, clang or mingw).
TEST(CompressDivisorTest, AgreesWithExtendedPrecisionForEveryComp) {
  if (LDBL_MANT_DIG != 64) GTEST_SKIP() << "long double has no 64-bit significand here";
  for (int comp = 10; comp <= 160; ++comp) {
    int16_t curve = CompressCurve(static_cast<int16_t>(comp));
    double x = static_cast<double>(curve / 10.0L - 1.0L);
    long double r = std::exp(-x);
    volatile long double difference = 1.0L - r;
    // The cast truncates: comp 10 has curve 12 and x = 0.2, so 0.18127 * 16384 = 2969.9 becomes
    // 2969.
    int expected = static_cast<int>(difference * 16384.0L);
    EXPECT_EQ(CompressDivisor(curve), expected) << "comp " << comp;
  }
}

TEST(RandNextTest, FirstValuesFromSeedZero) {
  RandSeed(0);
  const int16_t expected[] = {0, 346, 130, 10982, 1090, 11656, 7117, 17595, 6415, 22948};
  for (int16_t value : expected) EXPECT_EQ(RandNext(), value);
  RandSeed(0);
  // Each call uses up one RandNext value, 0 and then 346, and 346 * 16384 / 32768 = 173.
  EXPECT_EQ(RandomScaled(16384), 0);
  EXPECT_EQ(RandomScaled(16384), 173);
}

}  // namespace
