#include "gen/err.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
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
// text, it prints the text formatted ("NAME" for %s, 42 for %d and %ld, the
// values given in that order) and ends with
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
    bool numbers = output.find("%ld") != std::string::npos;
    for (const char* conversion : {"%s", "%d", "%ld", "%ld"}) {
      size_t at = output.find(conversion);
      if (at != std::string::npos) {
        output.replace(at, std::strlen(conversion), conversion[1] == 's' ? "NAME" : "42");
      }
    }
    if (numbers) {
      ExpectExit([&] { ErrMessage(c.text, 42L, 42L); }, c.status, output);
    } else {
      ExpectExit([&] { ErrMessage(c.text, "NAME", 42); }, c.status, output);
    }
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
  // The table has no such text, so the code is kErrUnlisted, 0x00FF.
  ExpectExit([] { ErrMessage("Something else %s", "x"); }, 255, "Something else x");
}

TEST(ErrAssertTest, PrintsSourceNameAndLineAndEndsWith122) {
  ExpectExit([] { ErrAssert("TORVIK", 213); }, 122, "Assertion failed at 'TORVIK' line 213");
  ExpectExit([] { ErrAssert("..\\GEN\\FILE", 42); }, 122,
             "Assertion failed at '..\\GEN\\FILE' line 42");
  // The line is a signed 16-bit number, so it prints as -1 and not as 65535.
  ExpectExit([] { ErrAssert("X", -1); }, 122, "Assertion failed at 'X' line -1");
}

TEST(ErrRaiseTest, MessageBufferHoldsTheLongestMessageWhole) {
  ExpectExit([] { ErrRaise(0x1234, "%s", UsageText); }, 0x34, UsageText);
}

const char* FileLeftHere() { return "it's here"; }
const char* NoFileLeft() { return nullptr; }

// After a failure that can leave the test file, standard error names the
// file that is still there and the shell's command that removes it; a
// failure that leaves none, or a file no longer there, adds nothing.
TEST(ErrNameFileLeftTest, NamesTheFileLeftOnlyWhenTheFailureCanLeaveOneAndItIsThere) {
#ifdef _WIN32
  const std::string remove = "del \"it's here\"";
#else
  const std::string remove = "rm 'it'\\''s here'";
#endif
  const std::string left =
      "torvik: the test file it's here is left behind; to remove it: " + remove + "\n";
  const struct {
    const char* name;
    const char* (*file_left)();
    const char* message;
    int status;
    std::string errors;
  } cases[] = {
      {"a full disk, the file there", FileLeftHere, kDiskFull, 221, left},
      {"an assertion, the file there", FileLeftHere, kAssertionFailed, 122, left},
      {"a full disk, the file gone", NoFileLeft, kDiskFull, 221, ""},
      {"no file to leave (not found)", FileLeftHere, kFileNotFound, 47, ""},
      {"no file to leave (the usage text)", FileLeftHere, UsageText, 106, ""},
      {"none asked for", nullptr, kDiskFull, 221, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string errors = dir.Join("errors");
    ExpectExit(
        [&] {
          MoveDescriptor(OpenDescriptor(errors), 2);
          ErrNameFileLeft(c.file_left);
          ErrRaise(ErrCodeOf(c.message), "%s", "raised");
        },
        c.status, "raised");
    std::string written;
    for (char byte : ReadFile(errors)) {
      if (byte != '\r') written += byte;
    }
    EXPECT_EQ(written, c.errors);
  }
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

// Run only as a child of the tests below, under a debugger or a tracer.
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
// Under gdb, in batch mode, the assertion stops in the debugger with SIGTRAP;
// continued without the signal, it prints its message and ends with 122.
TEST(ErrDebugBreakTest, AttachedDebuggerGetsTheBreakAndTheAssertionGoesOn) {
  if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
  ProgramRun run = RunTestsUnderDebugger("ErrDebugBreakTest.DISABLED_AssertUnderTracer");
  ASSERT_NE(run.status, -1) << "gdb could not run here";
  if (run.output.find("ptrace:") != std::string::npos ||
      run.output.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "ptrace is not permitted here";
  }
  EXPECT_EQ(run.status, 122) << run.output;
  EXPECT_NE(run.output.find("received signal SIGTRAP"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Assertion failed at 'TRACED' line 7"), std::string::npos)
      << run.output;
}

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
