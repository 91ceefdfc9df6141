// The program itself, run as a child: its command line, its report and its
// exit statuses. Its output is compared byte for byte, line ends as the
// console gets them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gen/err.h"
#include "gen/file.h"
#include "gen/platform.h"
#include "gtest/gtest.h"
#include "options.h"
#include "run.h"
#include "test_util.h"

namespace {

const std::string kUsage = UsageText;
const std::string kSeparator(1, kFileSeparator);
const std::string kCompleted =
    WithConsoleLineEnds("\n\ncomplete");  // the last line has no line end

std::string Complaint(const std::string& complaint) {
  return WithConsoleLineEnds(kBannerText + ("\n" + complaint + "\n") + kUsage);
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
      {{"/D", "/d"}, "Option /D duplicated"},
      {{"/U", "/u"}, "Option /U duplicated"},
      {{"/F", "/f"}, "Option /F duplicated"},
      // /F takes its length from the drive, in either order, whatever the
      // length given.
      {{"/F", "/L:100"}, "Option /F takes the free space for its length: no /L with it"},
      {{"/l:5000", "/D", "/f"}, "Option /F takes the free space for its length: no /L with it"},
      {{"/P:a.csv", "/p:b.csv"}, "Profile file specification error : duplication"},
      {{"/P:a.csv", "/P:a.csv"}, "Profile file specification error : duplication"},
      {{"/P"}, "Profile file specification error"},
      {{"/p:"}, "Profile file specification error"},
      {{"/P:" + std::string(129, 'p')}, "Profile file specification error"},
      {{"D:", "TEMP"}, "Duplicated path specification\nD:\nTEMP"},
      {{"", ".."}, "Duplicated path specification\n\n.."},
      {{"/X", "/?"}, "Unknown option '/X'"},
      {{"/E:"}, "Unknown option '/E:'"},
      {{"-D"}, "Unknown option '-D'"},
      {{"/X", "--version"}, "Unknown option '/X'"},
      {{"-C:30"}, "Unknown option '-C:30'"},
      {{"-"}, "Unknown option '-'"},
      {{"--"}, "Unknown option '--'"},
      {{"--Help"}, "Unknown option '--Help'"},
      {{"--verbose"}, "Unknown option '--verbose'"},
      // No such directory: the option it looks like.
      {{"/torvik-missing"}, "Unknown option '/torvik-missing'"},
#ifdef _WIN32
      // On Windows every "/" starts an option, and a flag ignores what
      // follows its prefix.
      {{"/Nonsense", "/N"}, "Option /N duplicated"},
      {{"/d:x", "/N", "/Drive"}, "Option /D duplicated"},
      {{"/u", "/D", "/Unique"}, "Option /U duplicated"},
      {{"/"}, "Unknown option '/'"},
      {{"/tmp"}, "Unknown option '/tmp'"},
      {{"/tmp/"}, "Unknown option '/tmp/'"},
      {{"/C:/TEMP/"}, comp},
      {{"/Pa.csv", "/P:b.csv"}, "Profile file specification error : duplication"},
#else
      // Elsewhere a flag's prefix with more after it is a path.
      {{"/d:x", "/N", "/Drive"}, "Duplicated path specification\n/d:x\n/Drive"},
      {{"/Nonsense", "/nvme"}, "Duplicated path specification\n/Nonsense\n/nvme"},
      {{"/u", "/Unique", "/Drive"}, "Duplicated path specification\n/Unique\n/Drive"},
      // So is the file option's: "/pool" is no profile file "ool".
      {{"/pool", "/Pa.csv"}, "Duplicated path specification\n/pool\n/Pa.csv"},
      {{"/P:/tmp/x/", "/P:y"}, "Profile file specification error : duplication"},
#endif
      // A value option's form is that option even where it holds a "/".
      {{"/C:30/x", "/c:10"}, comp + " : duplication"},
      {{"-%s%n%s"}, "Unknown option '-%s%n%s'"},
      {{"/C:30", "/C:30", "/X"}, comp + " : duplication"},
  };
  ASSERT_FALSE(FileExists("/torvik-missing"));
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
    EXPECT_EQ(run.output, WithConsoleLineEnds(kBannerText + kUsage));
  }
  EXPECT_TRUE(dir.Names().empty());
}

// --help and -h, the help of Linux programs, add what the usage text has no
// room for: the other options and how Linux reads a command line; "-h" is
// help only as the whole argument.
TEST(CommandLineTest, LongHelpAddsTheNotesAfterTheUsageText) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},    {"--help", "/X"},           {"-h"}, {"/C:30", "-h", "/C:abc"},
      {"--helpful"}, {"/U", "--help", "/C:abc"},
  };
  ScopedTempDir dir;
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    ProgramRun run = RunProgram(arguments, {dir.path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, WithConsoleLineEnds(kBannerText + kUsage + MoreHelpText));
    EXPECT_EQ(run.errors, "");
  }
  for (const char* other : {"-hx", "-H", "-help"}) {
    SCOPED_TRACE(other);
    ProgramRun run = RunProgram({other}, {dir.path()});
    EXPECT_EQ(run.status, 106);
    EXPECT_EQ(run.output, Complaint(std::string("Unknown option '") + other + "'"));
  }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(CommandLineTest, VersionPrintsTheBannerAloneAndStops) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"--version", "/X"},
      {"/C:30", "--version", "/C:abc"},
      {"--version", "/?"},
  };
  ScopedTempDir dir;
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    ProgramRun run = RunProgram(arguments, {dir.path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, WithConsoleLineEnds(kBannerText));
  }
  EXPECT_TRUE(dir.Names().empty());
}

// The C runtime of Windows could expand wildcards itself; the program's
// start-up does not.
TEST(CommandLineTest, WildcardsReachTheProgramAsTyped) {
  ScopedTempDir dir;
  WriteFile(dir.Join("x"), "");
  ProgramRun run = RunProgram({"?"}, {dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, WithConsoleLineEnds(kBannerText + kUsage));
  run = RunProgram({"*"}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  std::string path = "*" + kSeparator + TestFileName;
  EXPECT_EQ(run.output, WithConsoleLineEnds(ReportHead(path)) + "Can't create file " + path);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"x"});
}

TEST(CommandLineTest, ComplaintsUpTo1022CharactersAreShownWhole) {
  // "Unknown option '" and "'" add 17 characters to the argument.
  std::string shown(1004, 'u');
  ProgramRun run = RunProgram({"-" + shown});
  EXPECT_EQ(run.status, 106);
  EXPECT_EQ(run.output, Complaint("Unknown option '-" + shown + "'"));
  run = RunProgram({"-" + shown + "u"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, WithConsoleLineEnds(kBannerText + std::string("\n")));
}

struct ValueCase {
  std::vector<std::string> arguments;
  int compression;  // as the report's first line shows it
};

TEST(CommandLineTest, AcceptedValuesReachTheRun) {
  const ValueCase cases[] = {
      {{"/C:30", "/L:1"}, 30},  {{"/C30", "/L1"}, 30},          {{"/c:30", "/l:1"}, 30},
      {{"/c30", "/L:1"}, 30},   {{"/C:30abc", "/L:1"}, 30},     {{"/C:+30", "/L:1"}, 30},
      {{"/C: 30", "/L:1"}, 30}, {{"/C:10", "/L:1"}, 10},        {{"/C:160", "/L:1"}, 160},
      {{"/L:1"}, 10},           {{"/L:1", "/C:107", "."}, 107},
  };
  ScopedTempDir dir;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ProgramRun run = RunProgram(c.arguments, {dir.path()});
    EXPECT_EQ(run.status, 0);
    std::string path = c.arguments.back() == "." ? "." + kSeparator + TestFileName : TestFileName;
    EXPECT_EQ(
        run.output.rfind(
            WithConsoleLineEnds(ReportHead(path, c.compression) + PassHeader("Writing", 1)), 0),
        0u)
        << run.output;
    EXPECT_TRUE(EndsWith(run.output, kCompleted)) << run.output;
  }
  EXPECT_TRUE(dir.Names().empty());
}

// A directory that is not there: standard output has the report and the
// message alone, and standard error one line with the file and the system's
// own text for the failure (strerror, or FormatMessage on Windows).
TEST(ReasonTest, MissingDirectoryGivesTheSystemsReasonOnStandardError) {
#ifdef _WIN32
  const int kNoSuchDirectory = 3;  // ERROR_PATH_NOT_FOUND
#else
  const int kNoSuchDirectory = ENOENT;
#endif
  ScopedTempDir dir;
  std::string missing = dir.Join("missing") + kSeparator;
  std::string path = missing + TestFileName;
  ProgramRun run = RunProgram({missing, "/L:1"}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, WithConsoleLineEnds(ReportHead(path)) + "Can't create file " + path);
  char reason[256];
  SysErrorText(kNoSuchDirectory, reason, sizeof reason);
  EXPECT_NE(std::string(reason), "");
  EXPECT_EQ(run.errors, WithConsoleLineEnds("torvik: " + path + ": " + reason + "\n"));
  EXPECT_TRUE(dir.Names().empty());
}

TEST(BenchmarkTest, DefaultRunCompletesAndLeavesNothing) {
  ScopedTempDir dir;
  ProgramRun run = RunProgram({}, {dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind(
                WithConsoleLineEnds(ReportHead(TestFileName) + PassHeader("Writing", 5000)), 0),
            0u);
  EXPECT_NE(run.output.find(WithConsoleLineEnds(PassHeader("Reading", 5000))), std::string::npos);
  EXPECT_TRUE(EndsWith(run.output, kCompleted)) << run.output;
  // Every line end is the console's own, CR LF on Windows, and there is no
  // other carriage return.
  std::string lines;
  for (char c : run.output) {
    if (c != '\r') lines += c;
  }
  EXPECT_EQ(WithConsoleLineEnds(lines), run.output);
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(dir.Names().empty());
}

// /P writes the profiles of both passes to the file it names, after the
// run, and changes nothing of the report: a header, then a row a sample from
// each pass's start to its end, all the pass's kbytes handed at its end. The
// drive's column is a number in every row of a pass or in none (no
// counters: a tmpfs, wine), and with /D the write pass's last row holds what
// "Drive moved" says.
TEST(ProfileFileTest, ProfileOfBothPassesGoesToTheFile) {
  for (bool drive : {false, true}) {
    SCOPED_TRACE(drive ? "/D" : "the default run");
    ScopedTempDir dir;
    std::vector<std::string> arguments = {"/L:640", "/P:prof.csv"};
    if (drive) arguments.push_back("/D");
    ProgramRun run = RunProgram(arguments, {dir.path()});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_TRUE(EndsWith(run.output, kCompleted)) << run.output;
    EXPECT_EQ(run.output.find("Drive slowed"), std::string::npos) << run.output;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"prof.csv"});
    std::vector<std::string> rows = Lines(ReadFile(dir.Join("prof.csv")));
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0], "pass,ms,kbytes_handed,kbytes_drive");
    std::string passes;
    std::string last_write;
    for (size_t i = 1; i < rows.size(); ++i) {
      const std::string& row = rows[i];
      std::string pass = row.substr(0, row.find(','));
      if (pass == "write") last_write = row;
      if (passes.empty() || passes.back() != pass[0]) passes += pass[0];
      size_t fields = static_cast<size_t>(std::count(row.begin(), row.end(), ','));
      EXPECT_EQ(fields, 3u) << row;
    }
    EXPECT_EQ(passes, "wr") << "the write pass's rows, then the read pass's";
    EXPECT_EQ(rows[1].rfind("write,0,0,", 0), 0u) << rows[1];
    EXPECT_NE(last_write.find(",640,"), std::string::npos) << last_write;
    EXPECT_NE(rows.back().find(",640,"), std::string::npos) << rows.back();
    size_t moved = run.output.find("Drive moved ");
    std::string drive_column = last_write.substr(last_write.rfind(',') + 1);
    if (moved == std::string::npos || !drive) {
      EXPECT_EQ(drive_column, "") << last_write;
    } else {
      size_t start = moved + std::strlen("Drive moved ");
      EXPECT_EQ(drive_column, run.output.substr(start, run.output.find(' ', start) - start));
    }
  }
}

// A profile file that cannot be made fails the run after its report with
// the file's name and the system's reason; the test file is gone already.
TEST(ProfileFileTest, FileThatCannotBeMadeFailsTheRun) {
  ScopedTempDir dir;
  std::string missing = dir.Join("missing") + kSeparator + "prof.csv";
  ProgramRun run = RunProgram({"/L:1", "/P:" + missing}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output.rfind(WithConsoleLineEnds(ReportHead(TestFileName)), 0), 0u) << run.output;
  EXPECT_TRUE(EndsWith(run.output, WithConsoleLineEnds("\n\n") + "Can't create file " + missing))
      << run.output;
  EXPECT_EQ(run.errors.rfind(WithConsoleLineEnds("torvik: " + missing + ": "), 0), 0u)
      << run.errors;
  EXPECT_TRUE(dir.Names().empty());
}

TEST(BenchmarkTest, KeepLeavesTheWrittenFile) {
  ScopedTempDir dir;
  ProgramRun run = RunProgram({"/N", "/L:100", dir.path() + kSeparator});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
  // /L counts units of 1024 bytes: 100 * 1024 = 102400.
  EXPECT_EQ(ReadFile(dir.Join(TestFileName)).size(), 102400u);
}

// Two runs with /U write the same unique blocks, whose rule the test line
// names.
TEST(BenchmarkTest, UniqueBlocksAreTheSameInEveryRun) {
  ScopedTempDir first;
  ScopedTempDir second;
  for (const ScopedTempDir* dir : {&first, &second}) {
    ProgramRun run = RunProgram({"/u", "/N", "/L:100", "/C:30"}, {dir->path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.output.rfind(WithConsoleLineEnds(kBannerText + std::string("Test on file ") +
                                             TestFileName + ", compression 30, unique blocks\n"),
                         0),
        0u)
        << run.output;
    EXPECT_TRUE(EndsWith(run.output, kCompleted)) << run.output;
  }
  std::string bytes = ReadFile(first.Join(TestFileName));
  EXPECT_TRUE(bytes == UniqueFileBytes(102400, 30)) << "the file does not follow the rule";
  EXPECT_TRUE(ReadFile(second.Join(TestFileName)) == bytes) << "the two files differ";
}

TEST(BenchmarkTest, AbsoluteDirectoryIsThePath) {
  ScopedTempDir dir;
  std::string absolute = dir.Join("sub");
  ASSERT_TRUE(MakeDirectory(absolute));
  ProgramRun run = RunProgram({"/L:2", absolute, "/C:20"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(
      run.output.find(WithConsoleLineEnds(TestLine(absolute + kSeparator + TestFileName, 20))),
      std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"sub"});
}

#ifndef _WIN32
// A top-level directory needs no final slash. /proc takes no file, so the run
// shows that it got as far as creating the test file there and touched
// nothing.
TEST(BenchmarkTest, TopLevelDirectoryIsThePathBeforeTheOptions) {
  if (!FileExists("/proc/self"))
    GTEST_SKIP() << "no /proc mounted here to try a top-level directory";
  ScopedTempDir dir;
  ProgramRun run = RunProgram({"/L:1", "/proc"}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  std::string path = std::string("/proc/") + TestFileName;
  EXPECT_EQ(run.output, ReportHead(path) + "Can't create file " + path);
  EXPECT_TRUE(dir.Names().empty());
}
#endif

TEST(BenchmarkTest, PathIsNeverReadAsAFormat) {
  ScopedTempDir dir;
  ProgramRun run = RunProgram({"%s%n%s"}, {dir.path()});
  EXPECT_EQ(run.status, 9);
  std::string path = "%s%n%s" + kSeparator + TestFileName;
  EXPECT_EQ(run.output, WithConsoleLineEnds(ReportHead(path)) + "Can't create file " + path);
}

#ifdef _WIN32
// "C:" stands for the current directory of drive C, the run's directory.
TEST(BenchmarkTest, DriveAndDirectoryAreJoinedAsTheSystemWantsThem) {
  ScopedTempDir dir;
  ASSERT_TRUE(MakeDirectory(dir.Join("TEMP")));
  std::string drive = dir.path().substr(0, 2);
  ASSERT_EQ(drive[1], ':') << dir.path();
  const std::vector<std::vector<std::string>> cases = {
      // argument, path shown, the file in the run's directory
      {drive, drive + "$$0$21$.$gh", "$$0$21$.$gh"},
      {drive + "TEMP\\", drive + "TEMP\\$$0$21$.$gh", "TEMP\\$$0$21$.$gh"},
      {drive + "TEMP", drive + "TEMP\\$$0$21$.$gh", "TEMP\\$$0$21$.$gh"},
      {"TEMP", "TEMP\\$$0$21$.$gh", "TEMP\\$$0$21$.$gh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    ProgramRun run = RunProgram({c[0], "/L:1", "/N"}, {dir.path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(WithConsoleLineEnds(TestLine(c[1]))), std::string::npos);
    // Removed at once, so that the next case must make it anew.
    EXPECT_EQ(std::remove(dir.Join(c[2]).c_str()), 0) << c[2] << " was not made";
  }
}
#else
TEST(BenchmarkTest, DirectoryAndFileNameAreJoinedWithOneSeparator) {
  ScopedTempDir dir;
  ASSERT_TRUE(MakeDirectory(dir.Join("D:")));
  ASSERT_TRUE(MakeDirectory(dir.Join("D:/TEMP")));
  const std::vector<std::vector<std::string>> cases = {
      {"D:", "D:/$$0$21$.$gh"},
      {"D:/TEMP/", "D:/TEMP/$$0$21$.$gh"},
      {"D:/TEMP", "D:/TEMP/$$0$21$.$gh"},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunProgram({c[0], "/L:1", "/N"}, {dir.path()});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(TestLine(c[1])), std::string::npos);
    EXPECT_TRUE(FileExists(dir.Join(c[1]))) << c[1];
  }
}
#endif

TEST(BenchmarkTest, MissingDirectoryCannotBeCreated) {
  ScopedTempDir dir;
  std::string path = dir.Join("missing") + kSeparator + TestFileName;
  ProgramRun run = RunProgram({dir.Join("missing")});
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, WithConsoleLineEnds(ReportHead(path)) + "Can't create file " + path);
}

#ifndef _WIN32
// A flag's prefix with more after it names a directory, here one that does
// not exist: the run fails at the create and leaves the current directory
// alone, where the flag would have run and kept the file.
TEST(BenchmarkTest, FlagPrefixWithMoreIsAMissingDirectory) {
  for (const char* directory : {"/nvme", "/data", "/Nonsense", "/n-", "/Drive", "/d:"}) {
    SCOPED_TRACE(directory);
    if (FileExists(directory)) continue;
    ScopedTempDir dir;
    std::string path = std::string(directory) + "/" + TestFileName;
    ProgramRun run = RunProgram({directory, "/L:1000"}, {dir.path()});
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.output, ReportHead(path) + "Can't create file " + path);
    EXPECT_TRUE(dir.Names().empty());
    EXPECT_FALSE(FileExists(directory));
  }
}

// A file size limit, and a directory whose name begins with two backslashes,
// exist on POSIX only.
TEST(BenchmarkTest, DiskFullEndsTheWritePassAndKeepsTheFile) {
  ScopedTempDir dir;
  ChildSetup setup{dir.path()};
  setup.file_size_limit = 100000;
  ProgramRun run = RunProgram({"/L:200"}, setup);
  EXPECT_EQ(run.status, 221);
  EXPECT_EQ(run.output, ReportHead(TestFileName) + PassHeader("Writing", 200) +
                            "Disk full writing file $$0$21$.$gh");
  EXPECT_EQ(ReadFile(dir.Join(TestFileName)).size(), 100000u);
}

TEST(BenchmarkTest, HandleNumberDirectoryFailsAtTheReadPass) {
  ScopedTempDir dir;
  ASSERT_TRUE(MakeDirectory(dir.Join("\\\\x")));
  ProgramRun run = RunProgram({"\\\\x", "/L:1"}, {dir.path()});
  EXPECT_EQ(run.status, 30);
  std::string path = "\\\\x/$$0$21$.$gh";
  EXPECT_EQ(run.output.rfind(ReportHead(path), 0), 0u);
  EXPECT_EQ(run.output.substr(run.output.size() - path.size() - 14), "Bad file name " + path);
  EXPECT_EQ(ReadFile(dir.Join(path)).size(), 1024u);
}
#else
// A path that begins with two backslashes: the write pass creates the file
// through the system's own "\\?\" prefix, and the read pass takes the path
// for a handle number, which it is not.
TEST(BenchmarkTest, HandleNumberDirectoryFailsAtTheReadPass) {
  ScopedTempDir dir;
  std::string prefixed = "\\\\?\\" + dir.path();
  ProgramRun run = RunProgram({prefixed, "/L:1"});
  EXPECT_EQ(run.status, 30);
  std::string path = prefixed + "\\" + TestFileName;
  EXPECT_EQ(run.output.rfind(WithConsoleLineEnds(ReportHead(path) + PassHeader("Writing", 1)), 0),
            0u)
      << run.output;
  EXPECT_TRUE(EndsWith(run.output, "Bad file name " + path)) << run.output;
  EXPECT_EQ(ReadFile(dir.Join(TestFileName)).size(), 1024u);
}
#endif

TEST(BenchmarkTest, TooLongDirectoryIsAUsageError) {
  ScopedTempDir dir;
  // 117 is one more than the longest directory accepted, and the complaint still shows the name
  // whole.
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
  std::string longest = dir.path() + kSeparator + std::string(116 - dir.path().size() - 1, 'd');
  ASSERT_EQ(longest.size(), 116u);
  ASSERT_TRUE(MakeDirectory(longest));
  ProgramRun run = RunProgram({longest, "/L:1", "/N"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(FileExists(longest + kSeparator + TestFileName));
}

struct LostOutputCase {
  const char* name;
  bool broken;       // a pipe nobody reads
  bool closed;       // not open at all
  const char* path;  // a device that takes or refuses every write
};

// Output that goes nowhere changes neither the run nor its status, and
// never reaches the test file. A process started without standard output
// still has a descriptor 1: on POSIX the program fills it, on Windows it has
// no handle behind it, so that no file the program opens takes its place.
TEST(StdoutTest, LostOutputChangesNeitherTheFileNorTheStatus) {
  const LostOutputCase cases[] = {
      {"broken pipe", true, false, ""},
      {"closed", false, true, ""},
#ifdef _WIN32
      {"the NUL device", false, false, "NUL"},
#else
      {"full device", false, false, "/dev/full"},
#endif
  };
  for (const LostOutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool keep : {true, false}) {
      SCOPED_TRACE(keep ? "kept" : "not kept");
      ScopedTempDir dir;
      ChildSetup setup{dir.path()};
      setup.broken_stdout = c.broken;
      setup.closed_stdout = c.closed;
      setup.stdout_path = c.path;
      std::vector<std::string> arguments = {"/L:40"};
      if (keep) arguments.push_back("/N");
      ProgramRun run = RunProgram(arguments, setup);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.errors, "");
      if (keep) {
        EXPECT_EQ(dir.Names(), std::vector<std::string>{TestFileName});
        EXPECT_TRUE(ReadFile(dir.Join(TestFileName)) == TestFileBytes(size_t{40} * 1024))
            << "the kept file is not the test data alone";
      } else {
        EXPECT_TRUE(dir.Names().empty());
      }
    }
  }
}

}  // namespace
