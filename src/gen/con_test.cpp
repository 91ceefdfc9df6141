#include "gen/con.h"

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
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
      0, WithConsoleLineEnds(longest + "\n"));
}

}  // namespace
