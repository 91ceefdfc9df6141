#include "options.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "gen/con.h"
#include "gen/err.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// For text without a number, value is 0 because the test starts there and DecimalNumber leaves its
// target alone on failure.
struct NumberCase {
  const char* text;
  bool found;
  int32_t value;
};

// A help text as the program holds it: an empty line, then each of lines
// ended by a line feed.
template <size_t n>
std::string AfterAnEmptyLine(const char* const (&lines)[n]) {
  std::string text = "\n";
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

// The usage text line by line, written out apart from the program's own
// constant, so that a change to either shows. \t is a tab and \\ one backslash.
TEST(UsageTextTest, HoldsItsNineteenLinesAfterAnEmptyOne) {
  const char* const lines[] = {
      "Usage :  Torvik DirPath /C:comp /L:length /N /D",
      "",
      "DirPath is drive and directory specification to test disk access speed",
      "\tDefault drive:\\directory is used if omitted",
      "/C:comp is optional specification of using data compressibility.",
      "\tThis tuning factor is useful to test stacker-like drives",
      "\t/C:10 is default value - write random data, compress ratio = 1.0",
      "\tthe more comp, the more compressibility (near proportional)",
      "/L:length is optional specification of testing file length in kilobytes",
      "\t/L:5000 is default 5000 kilobytes length",
      "\tdecrease length for slow drives (network, floppies, old harddisks)",
      "\tincrease length to test disk speed under huge disk cache",
      "/N says that test file will not be killed after test.",
      "\tUseful to see compression ratio of this file on stacker-like drive",
      "/D times the drive itself, not the system's cache",
      "",
      "Example :  Torvik D: /C:30 /L:2000",
      "  test disk access in current directory of drive D: for highly compressible",
      "  data (compress ratio 3.0 on Stacker 3.0) and test file length 2000 kbytes",
  };
  EXPECT_EQ(std::string(UsageText), AfterAnEmptyLine(lines));
}

// What --help adds, line by line: every option beyond the usage text's, and
// how Linux reads an argument that begins with "/".
TEST(UsageTextTest, MoreHelpTextNamesEveryOptionBeyondTheUsageText) {
  const char* const lines[] = {
      "More options:",
      "/D          also timed in whole milliseconds; after each pass \"Drive moved\"",
      "            says what the drive under the file moved, where the system tells",
      "/U          unique blocks: no 4 KiB block of the file equals another, and a",
      "            compressor of larger units finds no more than comp gives 4 KiB",
      "/F          the whole drive: /D /U over its free space, every byte checked",
      "/P:file     each pass's kbytes every 100 ms, the drive's too, to file as CSV",
      "-h, --help  this help; --version   the banner alone",
      "On Linux, where a directory begins with \"/\":",
      "\tan argument in an option's exact form (/N, /D, /C:30) is that option",
      "\tone that goes on past an option's letter (/nvme, /data) is a path",
      "\tany other that names a directory (/tmp, /) is that directory",
      "Example on Linux :  torvik /mnt/disk /D /L:1048576",
      "  times the drive under /mnt/disk, past the system's cache, with a 1 GiB file",
      "  (the default 5000 kbytes from the cache may be too short a file to time)",
  };
  EXPECT_EQ(std::string(MoreHelpText), AfterAnEmptyLine(lines));
}

// The notes that --help adds are one formatted text too, and each of their
// lines fits an 80-column terminal, a tab taken as eight columns.
TEST(UsageTextTest, MoreHelpTextIsOneTextOfShortLines) {
  std::string text = MoreHelpText;
  EXPECT_LT(text.size(), static_cast<size_t>(kConFormatSize - 1));
  ASSERT_TRUE(EndsWith(text, "\n"));
  for (const std::string& line : Lines(text)) {
    size_t columns = std::accumulate(line.begin(), line.end(), size_t{0}, [](size_t at, char c) {
      return c == '\t' ? (at / 8 + 1) * 8 : at + 1;
    });
    EXPECT_LT(columns, 80u) << line;
  }
}

TEST(DecimalNumberTest, ReadsAsPercentLdIntoThirtyTwoBits) {
  // 2147483648 passes the positive limit by one and is held at 2147483647; 4294967297 would come
  // out as 1 if it wrapped at 32 bits. The long runs of nines would overflow even 64 bits, so they
  // depend on the loop adding no more digits once the limit is passed. "0x20" stops at the x and
  // gives 0.
  const NumberCase cases[] = {
      {"30", true, 30},
      {"30abc", true, 30},
      {"+30", true, 30},
      {"-30", true, -30},
      {" \t\n\v\f\r30", true, 30},
      {"0x20", true, 0},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"2147483648", true, 2147483647},
      {"4294967297", true, 2147483647},
      {"99999999999999999999999", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"-2147483649", true, -2147483647 - 1},
      {"-99999999999999999999999", true, -2147483647 - 1},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"x30", false, 0},
      {"- 3", false, 0},
      {"+-3", false, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t value = 0;
    EXPECT_EQ(DecimalNumber(c.text, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST(NumericOptionTest, AcceptsTheRangeLoInclusiveHiExclusive) {
  // 160 is the last value below hi. The target is fresh in each round because a nonzero one counts
  // as a duplicate.
  for (int32_t expected : {10, 160}) {
    int32_t value = 0;
    NumericOption(&value, std::to_string(expected).c_str(), 10, 161, "name");
    EXPECT_EQ(value, expected);
  }
}

struct OptionFault {
  int32_t value;  // the option's value before this occurrence
  const char* text;
  int32_t lo;
  int32_t hi;
  int status;
  std::string output;
};

// NumericOption checks lo and hi first, then duplication, then the number, then its bounds. So 30
// with "abc" reports the duplicate rather than the bad number, and 161 is refused with hi - 1 =
// 160 printed as the upper end. A lo of 0 fails the assertion, since 0 has to keep meaning that
// the option was not given.
TEST(NumericOptionTest, FaultsAreUsageErrors) {
  const std::string usage = UsageText;
  const OptionFault faults[] = {
      {30, "abc", 10, 161, 106, "\nComp : duplication\n" + usage},
      {0, "x", 10, 161, 106, "\nComp\n" + usage},
      {0, "161", 10, 161, 106, "\nComp : out of range 10..160\n" + usage},
      {0, "-5", 1, 2097152, 106, "\nComp : out of range 1..2097151\n" + usage},
      {0, "1", 0, 161, 122, "Assertion failed at 'TORVIK' line 180"},
      {0, "1", 5, 5, 122, "Assertion failed at 'TORVIK' line 180"},
  };
  for (const OptionFault& fault : faults) {
    SCOPED_TRACE(fault.text);
    ExpectExit(
        [&] {
          int32_t value = fault.value;
          NumericOption(&value, fault.text, fault.lo, fault.hi, "Comp");
        },
        fault.status, fault.output);
  }
}

TEST(IsAbsoluteDirectoryTest, NeedsASecondSlashOrAnExistingDirectory) {
#ifdef _WIN32
  for (const char* option : {"/tmp/", "/", "/."})
    EXPECT_FALSE(IsAbsoluteDirectory(option)) << option;
#else
  // "/", "/." and "/.." always exist; a name with a second slash is a
  // directory whether or not it exists.
  for (const char* directory :
       {"/tmp/", "/mnt/disk", "//", "/C:30/", "/torvik-missing/x", "/", "/.", "/.."}) {
    EXPECT_TRUE(IsAbsoluteDirectory(directory)) << directory;
  }
  ASSERT_FALSE(FileExists("/torvik-missing"));
  for (const char* option : {"/X", "/C:30", "/Nonsense", "/torvik-missing", "tmp/x", "", "."}) {
    EXPECT_FALSE(IsAbsoluteDirectory(option)) << option;
  }
#endif
}

struct LookupCase {
  const char* argument;
  int16_t code;
  const char* rest;
};

// Each case's code and rest as lookup gives them; the slot is left unchanged.
template <size_t n>
void ExpectLookups(const LookupCase (&cases)[n],
                   int16_t (*lookup)(char* const* argument, const char** rest)) {
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.argument);
    char* argument = const_cast<char*>(c.argument);
    const char* rest = nullptr;
    EXPECT_EQ(lookup(&argument, &rest), c.code);
    EXPECT_STREQ(rest, c.rest);
    EXPECT_EQ(argument, c.argument);
  }
}

// The command line's reading of an argument, on top of the table's. Where
// the separator is "/", no directory here is named like an option: a root
// that has such directories is in fault_test.cpp.
TEST(ArgumentCodeTest, FlagPrefixWithMoreIsAPathWhereTheSeparatorIsASlash) {
  const LookupCase cases[] = {
      {"/N", OptKeep, ""},
      {"/n", OptKeep, ""},
      {"/D", OptDrive, ""},
      {"/?", OptHelp, ""},
      {"/H", OptHelp, ""},
      {"/Help", OptHelp, "elp"},
      {"?", OptHelp, ""},
      {"--help", OptHelpAll, ""},
      {"/U", OptUnique, ""},
      {"/F", OptWhole, ""},
      {"/C", OptComp, ""},
      {"/C:30", OptComp, "30"},
      {"/Cx", OptComp, "x"},
      {"/C30", OptComp, "30"},
      {"/l:5", OptLength, "5"},
      {"/X", OptUnknown, "X"},
      {"-D", OptUnknown, "D"},
      {"TEMP", OptPath, "TEMP"},
#ifdef _WIN32
      {"/Nonsense", OptKeep, "onsense"},
      {"/nvme", OptKeep, "vme"},
      {"/data", OptDrive, "ata"},
      {"/Unique", OptUnique, "nique"},
      {"/full", OptWhole, "ull"},
      {"/D:", OptDrive, ":"},
      {"/C:30/x", OptComp, "30/x"},
      {"/pool", OptProfile, "ool"},
      {"/P:\\TEMP\\p.csv", OptProfile, "\\TEMP\\p.csv"},
      {"/tmp", OptUnknown, "tmp"},
      {"/", OptUnknown, ""},
#else
      {"/Nonsense", OptPath, "/Nonsense"},
      {"/nvme", OptPath, "/nvme"},
      {"/data", OptPath, "/data"},
      {"/Unique", OptPath, "/Unique"},
      {"/full", OptPath, "/full"},
      {"/D:", OptPath, "/D:"},
      {"/N/x", OptPath, "/N/x"},
      {"/C:30/x", OptComp, "30/x"},
      {"/pool", OptPath, "/pool"},
      {"/Pprof.csv", OptPath, "/Pprof.csv"},
      {"/P:/tmp/p.csv", OptProfile, "/tmp/p.csv"},
      {"/p:p.csv", OptProfile, "p.csv"},
      {"/P", OptProfile, ""},
      {"/L:/tmp", OptLength, "/tmp"},
      {"/tmp", OptPath, "/tmp"},
      {"/tmp/", OptPath, "/tmp/"},
      {"/", OptPath, "/"},
#endif
  };
  ExpectLookups(cases, ArgumentCode);
}

const LookupCase kLookupCases[] = {
    {"/H", OptHelp, ""},
    {"/h", OptHelp, ""},
    {"/?", OptHelp, ""},
    {"?", OptHelp, ""},
    {"/Help", OptHelp, "elp"},
    {"?x", OptHelp, "x"},
    {"/C:30", OptComp, "30"},
    {"/C30", OptComp, "30"},
    {"/c:30", OptComp, "30"},
    {"/c30", OptComp, "30"},
    {"/C", OptComp, ""},
    {"/C:", OptComp, ""},
    {"/L2000", OptLength, "2000"},
    {"/L:2000", OptLength, "2000"},
    {"/l:5", OptLength, "5"},
    {"/l5", OptLength, "5"},
    {"/N", OptKeep, ""},
    {"/n", OptKeep, ""},
    {"/Nonsense", OptKeep, "onsense"},
    {"/", OptUnknown, ""},
    {"/X", OptUnknown, "X"},
    {"/D", OptDrive, ""},
    {"/d", OptDrive, ""},
    {"/D:", OptDrive, ":"},
    {"/Drive", OptDrive, "rive"},
    {"-D", OptUnknown, "D"},
    {"/U", OptUnique, ""},
    {"/u", OptUnique, ""},
    {"/Unique", OptUnique, "nique"},
    {"-U", OptUnknown, "U"},
    {"/F", OptWhole, ""},
    {"/f", OptWhole, ""},
    {"/Fill", OptWhole, "ill"},
    {"/P:prof.csv", OptProfile, "prof.csv"},
    {"/p:prof.csv", OptProfile, "prof.csv"},
    {"/Pprof.csv", OptProfile, "prof.csv"},
    {"/p", OptProfile, ""},
    {"--help", OptHelpAll, ""},
    {"--helpful", OptHelpAll, "ful"},
    {"--version", OptVersion, ""},
    {"--Help", OptUnknown, "-Help"},
    {"--verbose", OptUnknown, "-verbose"},
    {"--", OptUnknown, "-"},
    {"-help", OptUnknown, "help"},
    {"-C:30", OptUnknown, "C:30"},
    {"-", OptUnknown, ""},
    {"D:", OptPath, "D:"},
    {"TEMP", OptPath, "TEMP"},
    {"..", OptPath, ".."},
    {"x/C:30", OptPath, "x/C:30"},
    {"", OptPath, ""},
    {"c:30", OptPath, "c:30"},
};

TEST(OptionLookupTest, FirstMatchingRowOfTheOptionTableWins) {
  ExpectLookups(kLookupCases, [](char* const* argument, const char** rest) {
    return OptionLookup(OptionTable, argument, rest);
  });
}

// The row of the option table that a lookup of argument gives: the first
// whose prefix begins it.
const OptionEntry* FirstRow(const std::string& argument) {
  const OptionEntry* row = OptionTable;
  while (argument.compare(0, std::strlen(row->prefix), row->prefix) != 0) ++row;
  return row;
}

// An option added to the table without its tests fails here: every row, the
// empty prefix that ends the table included, is the row of a case of
// kLookupCases and of a seed of the fuzz corpus (the seed's first text is
// its argument), and its prefix begins arguments of the stress test.
TEST(OptionTableTest, EveryRowHasItsLookupCaseStressPrefixAndFuzzSeed) {
  const std::string corpus = TORVIK_OPTION_SEEDS;
  const std::string in_corpus = TORVIK_OPTION_SEEDS "/";
  std::vector<std::string> seeds;
  for (const std::string& name : DirectoryNames(corpus)) {
    std::string bytes = ReadFile(in_corpus + name);
    seeds.push_back(FuzzTexts(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())[0]);
  }
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << corpus;
  for (const OptionEntry* row = OptionTable;; ++row) {
    SCOPED_TRACE(std::string("the row of \"") + row->prefix + "\"");
    auto is_row = [row](const std::string& argument) { return FirstRow(argument) == row; };
    EXPECT_TRUE(std::any_of(std::begin(kLookupCases), std::end(kLookupCases),
                            [&](const LookupCase& c) { return is_row(c.argument); }))
        << "no case in kLookupCases (options_test.cpp)";
    EXPECT_TRUE(
        std::any_of(std::begin(kStressPrefixes), std::end(kStressPrefixes),
                    [row](const char* prefix) { return std::strcmp(prefix, row->prefix) == 0; }))
        << "not in kStressPrefixes (test_util.h)";
    EXPECT_TRUE(std::any_of(seeds.begin(), seeds.end(), is_row)) << "no seed in " << corpus;
    if (row->prefix[0] == '\0') break;
  }
}

}  // namespace
