// The program itself, run as a child: its command line, its report and its
// exit statuses.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gen/con.h"
#include "gtest/gtest.h"
#include "run.h"
#include "test_util.h"

namespace {

const std::string kUsage = UsageText;

std::string Complaint(const std::string& complaint) {
  return kBannerText + ("\n" + complaint + "\n") + kUsage;
}

struct UsageCase {
  std::vector<std::string> arguments;
  std::string complaint;
};

TEST(CommandLineTest, EveryFaultPrintsItsComplaintAndTheUsageText) {
  const std::string comp = "Compression ratio specification error";
  const std::string length = "File length specification error";
  const UsageCase cases[] = {
      {{"/C:30", "/C:abc"}, comp + " : duplication"},
      {{"/c:10", "/C:10"}, comp + " : duplication"},
      {{"/C"}, comp},
      {{"/C:"}, comp},
      {{"/Cx"}, comp},
      {{"/C:x30"}, comp},
      {{"/C:-"}, comp},
      {{"/C:9"}, comp + " : out of range 10..160"},
      {{"/C:161"}, comp + " : out of range 10..160"},
      {{"/C:-30"}, comp + " : out of range 10..160"},
      {{"/C:0x20"}, comp + " : out of range 10..160"},
      {{"/L:100", "/l:100"}, length + " : duplication"},
      {{"/L:"}, length},
      {{"/L:0"}, length + " : out of range 1..2097151"},
      {{"/L:2097152"}, length + " : out of range 1..2097151"},
      {{"/L:99999999999"}, length + " : out of range 1..2097151"},
      {{"/L:4294967297"}, length + " : out of range 1..2097151"},
      {{"/L:-4294967295"}, length + " : out of range 1..2097151"},
      {{"/N", "/n"}, "Option /N duplicated"},
      {{"/Nonsense", "/N"}, "Option /N duplicated"},
      {{"D:", "TEMP"}, "Duplicated path specification\nD:\nTEMP"},
      {{"", ".."}, "Duplicated path specification\n\n.."},
      {{"/"}, "Unknown option '/'"},
      {{"/X", "/?"}, "Unknown option '/X'"},
      {{"/D:"}, "Unknown option '/D:'"},
      {{"-C:30"}, "Unknown option '-C:30'"},
      {{"-"}, "Unknown option '-'"},
      {{"/tmp"}, "Unknown option '/tmp'"},
      {{"-%s%n%s"}, "Unknown option '-%s%n%s'"},
      {{"/C:30", "/C:30", "/X"}, comp + " : duplication"},
  };
  ScopedTempDir dir;
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ProgramRun run = RunProgram(c.arguments, {dir.path()});
    EXPECT_EQ(run.status, 106);
    EXPECT_EQ(run.output, Complaint(c.complaint));
    EXPECT_EQ(run.errors, "");
  }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(CommandLineTest, HelpPrintsTheUsageTextAndStops) {
  const std::vector<std::vector<std::string>> cases = {
      {"/?"}, {"/H"}, {"/h"}, {"?"}, {"/Help"}, {"?x"}, {"/?", "/X"}, {"/C:30", "/h", "/C:abc"},
  };
  ScopedTempDir dir;
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    ProgramRun run = RunProgram(arguments, {dir.path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kBannerText + kUsage);
  }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(CommandLineTest, ComplaintsUpTo1022CharactersAreShownWhole) {
  // "Unknown option '" and "'" add 17 characters to the argument.
  std::string shown(1004, 'u');
  ProgramRun run = RunProgram({"-" + shown});
  EXPECT_EQ(run.status, 106);
  EXPECT_EQ(run.output, Complaint("Unknown option '-" + shown + "'"));
  run = RunProgram({"-" + shown + "u"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, kBannerText + std::string("\n"));
}

struct ValueCase {
  std::vector<std::string> arguments;
  std::string compression;  // as the report's first line shows it
};

TEST(CommandLineTest, AcceptedValuesReachTheRun) {
  const ValueCase cases[] = {
      {{"/C:30", "/L:1"}, "30"},      {{"/C30", "/L1"}, "30"},      {{"/c:30", "/l:1"}, "30"},
      {{"/c30", "/L:1"}, "30"},       {{"/C:30abc", "/L:1"}, "30"}, {{"/C:+30", "/L:1"}, "30"},
      {{"/C: 30", "/L:1"}, "30"},     {{"/C:10", "/L:1"}, "10"},    {{"/C:160", "/L:1"}, "160"},
      {{"/L:1"}, "10"},               {{"/L:1", "/C:107", "."}, "107"},
  };
  ScopedTempDir dir;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ProgramRun run = RunProgram(c.arguments, {dir.path()});
    EXPECT_EQ(run.status, 0);
    std::string path = c.arguments.back() == "." ? "./$$0$21$.$gh" : "$$0$21$.$gh";
    EXPECT_EQ(run.output.rfind(kBannerText + ("Test on file " + path + ", compression ") +
                                   c.compression + "\n\nWriting     1 kbytes   ",
                               0),
              0u)
        << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - 10), "\n\ncomplete");
  }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(BenchmarkTest, DefaultRunCompletesAndLeavesNothing) {
  ScopedTempDir dir;
  ProgramRun run = RunProgram({}, {dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind(kBannerText + std::string("Test on file $$0$21$.$gh, compression 10\n"
                                                       "\nWriting  5000 kbytes   "),
                             0),
            0u);
  EXPECT_NE(run.output.find("\nReading  5000 kbytes   "), std::string::npos);
  EXPECT_EQ(run.output.substr(run.output.size() - 10), "\n\ncomplete");
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(dir.Names().empty());
}

TEST(BenchmarkTest, KeepLeavesTheWrittenFile) {
  ScopedTempDir dir;
  ProgramRun run = RunProgram({"/N", "/L:100", dir.path() + "/"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
  EXPECT_EQ(ReadFile(dir.Join(TestFileName)).size(), 102400u);
}

TEST(BenchmarkTest, AbsoluteDirectoryIsThePath) {
  ScopedTempDir dir;
  std::string absolute = dir.Join("sub");
  ASSERT_EQ(mkdir(absolute.c_str(), 0700), 0);
  ProgramRun run = RunProgram({"/L:2", absolute, "/C:20"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Test on file " + absolute + "/$$0$21$.$gh, compression 20\n"),
            std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"sub"});
}

TEST(BenchmarkTest, PathIsNeverReadAsAFormat) {
  ScopedTempDir dir;
  ProgramRun run = RunProgram({"%s%n%s"}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, kBannerText + std::string("Test on file %s%n%s/$$0$21$.$gh, compression 10\n"
                                                  "Can't create file %s%n%s/$$0$21$.$gh"));
}

TEST(BenchmarkTest, DirectoryAndFileNameAreJoinedWithOneSeparator) {
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.Join("D:").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.Join("D:/TEMP").c_str(), 0700), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"D:", "D:/$$0$21$.$gh"},
      {"D:/TEMP/", "D:/TEMP/$$0$21$.$gh"},
      {"D:/TEMP", "D:/TEMP/$$0$21$.$gh"},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunProgram({c[0], "/L:1", "/N"}, {dir.path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("Test on file " + c[1] + ", compression 10\n"), std::string::npos);
    EXPECT_TRUE(FileExists(dir.Join(c[1]))) << c[1];
  }
}

TEST(BenchmarkTest, MissingDirectoryCannotBeCreated) {
  ScopedTempDir dir;
  std::string path = dir.Join("missing/$$0$21$.$gh");
  ProgramRun run = RunProgram({dir.Join("missing")});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, kBannerText + ("Test on file " + path + ", compression 10\n") +
                            "Can't create file " + path);
}

TEST(BenchmarkTest, DiskFullEndsTheWritePassAndKeepsTheFile) {
  ScopedTempDir dir;
  ProgramOptions options{dir.path()};
  options.file_size_limit = 100000;
  ProgramRun run = RunProgram({"/L:200"}, options);
  EXPECT_EQ(run.status, 221);
  EXPECT_EQ(run.output, kBannerText + std::string("Test on file $$0$21$.$gh, compression 10\n"
                                                  "\nWriting   200 kbytes   "
                                                  "Disk full writing file $$0$21$.$gh"));
  EXPECT_EQ(ReadFile(dir.Join(TestFileName)).size(), 100000u);
}

TEST(BenchmarkTest, HandleNumberDirectoryFailsAtTheReadPass) {
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.Join("\\\\x").c_str(), 0700), 0);
  ProgramRun run = RunProgram({"\\\\x", "/L:1"}, {dir.path()});
  EXPECT_EQ(run.status, 30);
  std::string path = "\\\\x/$$0$21$.$gh";
  EXPECT_EQ(run.output.rfind(kBannerText + ("Test on file " + path + ", compression 10\n"), 0), 0u);
  EXPECT_EQ(run.output.substr(run.output.size() - path.size() - 14), "Bad file name " + path);
  EXPECT_EQ(ReadFile(dir.Join(path)).size(), 1024u);
}

TEST(BenchmarkTest, TooLongDirectoryIsAUsageError) {
  ScopedTempDir dir;
  for (size_t size : {117u, 243u}) {
    std::string long_dir(size, 'd');
    ProgramRun run = RunProgram({long_dir}, {dir.path()});
    EXPECT_EQ(run.status, 106);
    EXPECT_EQ(run.output, Complaint("Too long path '" + long_dir + "' specification"));
  }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(BenchmarkTest, LongestDirectoryIsTestedUnderItsWholeName) {
  ScopedTempDir dir;
  std::string longest = dir.path() + "/" + std::string(116 - dir.path().size() - 1, 'd');
  ASSERT_EQ(longest.size(), 116u);
  ASSERT_EQ(mkdir(longest.c_str(), 0700), 0);
  ProgramRun run = RunProgram({longest, "/L:1", "/N"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(FileExists(longest + "/" + TestFileName));
}

TEST(BenchmarkTest, ClosedStandardOutputDoesNotStopTheRun) {
  ScopedTempDir dir;
  ProgramOptions options{dir.path()};
  options.broken_stdout = true;
  ProgramRun run = RunProgram({"/L:10"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
