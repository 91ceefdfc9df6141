#include "gen/con.h"

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "options.h"
#include "test_util.h"

namespace {

TEST(ConPrintfTest, WritesTheFormattedTextExactly) {
  std::string output = CapturedOutput([] {
    ConWrite("a\tb\n");
    ConPrintf("%s %5ld|%6.2f|%7.1f\n", "x", 42L, 9.02, 554.3);
    ConPrintf("%s", "");
  });
  EXPECT_EQ(output, "a\tb\nx    42|  9.02|  554.3\n");
}

TEST(ConPrintfTest, TextOf1022CharactersIsWrittenWhole) {
  std::string text(1021, 'x');
  EXPECT_EQ(CapturedOutput([&] { ConPrintf("%s\n", text.c_str()); }), text + "\n");
}

TEST(ConPrintfTest, TextOf1023CharactersEndsWithStatus1AndWritesNothing) {
  std::string text(1023, 'x');
  ExpectExit([&] { ConPrintf("%s", text.c_str()); }, 1, "");
  std::string longer(5000, 'y');
  ExpectExit([&] { ConErrPrintf("%s", longer.c_str()); }, 1, "");
}

TEST(ConStartupTest, EveryLineEndReachesTheConsoleAsThePlatformsLineEnd) {
  // The capture is a file in binary mode; the program's start-up sets the
  // mode of standard output, whatever it was.
#ifdef _WIN32
  const std::string expected = "a\tb\r\nc\r\n\r\nd\r\n";
#else
  const std::string expected = "a\tb\nc\n\nd\n";
#endif
  ExpectExit(
      [] {
        ConStartup();
        ConPrintf("a\tb\n%s\n\n", "c");
        ConWrite("d\n");
        std::exit(0);
      },
      0, expected);
  // Line ends that the translation adds do not count against the limit.
  std::string longest(1021, 'x');
  ExpectExit(
      [&] {
        ConStartup();
        ConPrintf("%s\n", longest.c_str());
        std::exit(0);
      },
      0, Console(longest + "\n"));
}

TEST(UsageCheckTest, TrueConditionPrintsNothingAndReturns) {
  const char* volatile none = nullptr;  // looked at only when the check fails
  std::string output = CapturedOutput([&] {
    UsageCheck(1, "never %s", none);
    UsageCheck(-5, "never");
  });
  EXPECT_EQ(output, "");
}

TEST(UsageCheckTest, FalseConditionPrintsComplaintAndUsageText) {
  ExpectExit([] { UsageCheck(0, "Option /N duplicated"); }, 106,
             std::string("\nOption /N duplicated\n") + UsageText);
  ExpectExit([] { UsageCheck(0, "Duplicated path specification\n%s\n%s", "D:", "E:"); }, 106,
             std::string("\nDuplicated path specification\nD:\nE:\n") + UsageText);
}

TEST(UsageCheckTest, ComplaintOf1023CharactersEndsAfterTheEmptyLine) {
  std::string text(1023, 'z');
  ExpectExit([&] { UsageCheck(0, "%s", text.c_str()); }, 1, "\n");
}

struct LookupCase {
  const char* argument;
  int16_t code;
  const char* rest;
};

TEST(OptionLookupTest, FirstMatchingRowOfTheOptionTableWins) {
  const LookupCase cases[] = {
      {"/H", OptHelp, ""},          {"/h", OptHelp, ""},         {"/?", OptHelp, ""},
      {"?", OptHelp, ""},           {"/Help", OptHelp, "elp"},   {"?x", OptHelp, "x"},
      {"/C:30", OptComp, "30"},     {"/C30", OptComp, "30"},     {"/c:30", OptComp, "30"},
      {"/c30", OptComp, "30"},      {"/C", OptComp, ""},         {"/C:", OptComp, ""},
      {"/L2000", OptLength, "2000"}, {"/l:5", OptLength, "5"},   {"/N", OptKeep, ""},
      {"/n", OptKeep, ""},          {"/Nonsense", OptKeep, "onsense"},
      {"/", OptUnknown, ""},        {"/X", OptUnknown, "X"},     {"/D:", OptUnknown, "D:"},
      {"-C:30", OptUnknown, "C:30"}, {"-", OptUnknown, ""},      {"D:", OptPath, "D:"},
      {"TEMP", OptPath, "TEMP"},    {"..", OptPath, ".."},       {"x/C:30", OptPath, "x/C:30"},
      {"", OptPath, ""},            {"c:30", OptPath, "c:30"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.argument);
    char* argument = const_cast<char*>(c.argument);
    const char* rest = nullptr;
    EXPECT_EQ(OptionLookup(OptionTable, &argument, &rest), c.code);
    EXPECT_STREQ(rest, c.rest);
    EXPECT_EQ(argument, c.argument);  // the slot is left unchanged
  }
}

TEST(OptionLookupTest, ArgumentShorterThanThePrefixDoesNotMatch) {
  const OptionEntry table[] = {{7, "abc"}, {8, "ab"}, {9, ""}};
  const char* arguments[] = {"ab", "a", "abcd"};
  const int16_t codes[] = {8, 9, 7};
  for (int i = 0; i < 3; ++i) {
    char* argument = const_cast<char*>(arguments[i]);
    const char* rest = nullptr;
    EXPECT_EQ(OptionLookup(table, &argument, &rest), codes[i]) << arguments[i];
  }
}

}  // namespace
