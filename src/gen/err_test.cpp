#include "gen/err.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

#include "gen/con.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

struct RaiseCase {
  const char* text;
  int status;
};

// Every row of the program's list of failures that has a text: raised by its
// text, it prints the text formatted ("NAME" for %s, 42 for %d, and for
// each %ld of a text that has only those, 42) and ends with
// the row's own status. That the list's statuses are the right ones is for
// the README's and the manual page's tables, which tools/gen_messages_test.py
// checks against it, and for the runs of the program that meet each failure.
TEST(ErrMessageTest, EveryMessageEndsWithItsOwnStatus) {
  const RaiseCase cases[] = {
#define TORVIK_USAGE_ROW(module, status, left) {UsageText, status},
#define TORVIK_MESSAGE(name, module, status, left, text) {name, status},
#include "gen/messages.def"
  };
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string output = c.text;
    if (output.find("%ld") != std::string::npos) {
      for (size_t at; (at = output.find("%ld")) != std::string::npos;) output.replace(at, 3, "42");
      ExpectExit([&] { ErrMessage(c.text, 42L, 42L); }, c.status, output);
      continue;
    }
    for (const char* conversion : {"%s", "%d"}) {
      size_t at = output.find(conversion);
      if (at != std::string::npos) output.replace(at, 2, conversion[1] == 's' ? "NAME" : "42");
    }
    ExpectExit([&] { ErrMessage(c.text, "NAME", 42); }, c.status, output);
  }
}

TEST(ErrMessageTest, StatusBelongsToTheTextNotItsValues) {
  std::string copy = kCantCreateFile;  // the same text at another address
  ExpectExit([&] { ErrMessage(copy.c_str(), "/a/b.c"); }, 9, "Can't create file /a/b.c");
  ExpectExit([] { ErrMessage(kCantCreateFile, ""); }, 9, "Can't create file ");
  EXPECT_NE(ErrCodeOf(kFileTooShort), ErrCodeOf(kDiskFull));
}

TEST(ErrMessageTest, NullFormatReturnsAndPrintsNothing) {
  EXPECT_EQ(CapturedOutput([] { ErrMessage(nullptr); }), "");
}

TEST(ErrMessageTest, UnlistedTextEndsWithStatus255) {
  ExpectExit([] { ErrMessage("Something else %s", "x"); }, 255, "Something else x");
}

TEST(ErrAssertTest, PrintsSourceNameAndLineAndEndsWith122) {
  ExpectExit([] { ErrAssert("TORVIK", 213); }, 122, "Assertion failed at 'TORVIK' line 213");
  ExpectExit([] { ErrAssert("..\\GEN\\FILE", 42); }, 122,
             "Assertion failed at '..\\GEN\\FILE' line 42");
  ExpectExit([] { ErrAssert("X", -1); }, 122, "Assertion failed at 'X' line -1");
}

TEST(ErrRaiseTest, MessageBufferHoldsTheLongestMessageWhole) {
  ExpectExit([] { ErrRaise(0x1234, "%s", UsageText); }, 0x34, UsageText);
}

// In a child of its own, so that a break that stopped or ended the process
// could not pass unseen: the child must come back from it, print nothing and
// end as it chooses.
TEST(ErrDebugBreakTest, ReturnsWithoutADebugger) {
  ExpectExit(
      [] {
        ErrDebugBreak();
        std::exit(7);
      },
      7, "");
}

// Run only as a child of the test below.
TEST(ErrDebugBreakTest, DISABLED_AssertUnderTracer) { ErrAssert("TRACED", 7); }

#ifdef _WIN32
TEST(ErrDebugBreakTest, AttachedDebuggerGetsTheBreakAndTheAssertionGoesOn) {
  int start = 0;  // breakpoints that the system itself raises in a debugged child
  ProgramRun plain = RunTestsUnderDebugger("NoSuchTest", &start);
  ASSERT_EQ(plain.status, 0) << plain.output;
  int breakpoints = 0;
  ProgramRun run =
      RunTestsUnderDebugger("ErrDebugBreakTest.DISABLED_AssertUnderTracer", &breakpoints);
  EXPECT_EQ(breakpoints, start + 1);
  EXPECT_EQ(run.status, 122);
  EXPECT_NE(run.output.find("Assertion failed at 'TRACED' line 7"), std::string::npos)
      << run.output;
}
#else
TEST(ErrDebugBreakTest, TracerThatIsNoDebuggerDoesNotBreak) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ProgramRun run = RunTestsUnderTracer("ErrDebugBreakTest.DISABLED_AssertUnderTracer");
  ASSERT_NE(run.status, -1) << "strace could not run here";
  if (run.status == 1 && run.output.find("PTRACE") != std::string::npos) {
    GTEST_SKIP() << "ptrace is not permitted here";
  }
  EXPECT_EQ(run.status, 122);
  EXPECT_NE(run.output.find("Assertion failed at 'TRACED' line 7"), std::string::npos);
}
#endif

}  // namespace
