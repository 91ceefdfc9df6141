/*
 * Checks that UsageCheck stays silent on a nonzero condition and otherwise ends the process with
 * exact output, and that OptionLookup falls through to later rows.
 */
#include "gen/usage.h"

#include <string>

#include "gen/err.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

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

// The first line end goes out before the complaint is formatted; at 1023 characters that
// formatting ends the run with status 1, so neither complaint nor usage text follows.
TEST(UsageCheckTest, ComplaintOf1023CharactersEndsAfterTheEmptyLine) {
  std::string text(1023, 'z');
  ExpectExit([&] { UsageCheck(0, "%s", text.c_str()); }, 1, "\n");
}

TEST(OptionLookupTest, ArgumentShorterThanThePrefixDoesNotMatch) {
  const OptionEntry table[] = {{7, "abc"}, {8, "ab"}, {9, ""}};
  const char* arguments[] = {"ab", "a", "abcd"};
  // "ab" fails "abc" at its terminating NUL and gets 8; "a" falls through to the empty prefix, 9.
  const int16_t codes[] = {8, 9, 7};
  for (int i = 0; i < 3; ++i) {
    char* argument = const_cast<char*>(arguments[i]);
    const char* rest = nullptr;
    EXPECT_EQ(OptionLookup(table, &argument, &rest), codes[i]) << arguments[i];
  }
}

}  // namespace
