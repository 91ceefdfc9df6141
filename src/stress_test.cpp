// The program under random command lines: thousands of argument vectors
// made of option prefixes, signs, blanks, digits, huge numbers, "%s" and
// "%n", backslashes and long texts, each run in a fresh directory, some with
// a file size limit or with standard output lost. Every run must end with 0,
// 1 or a status of the message table, print nothing on standard error, never
// die on a signal, and leave nothing behind but the test file, and that only
// when /N kept it or a failure after its creation left it.
//
// TORVIK_STRESS_RUNS sets the number of runs (3000), TORVIK_STRESS_SEED the
// seed (1994); a failing run is shown with its arguments.
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gen/con.h"
#include "gtest/gtest.h"
#include "run.h"
#include "test_util.h"

namespace {

// Statuses a run may end with: 0 and 1, and every status of the message
// table.
const int kStatuses[] = {0,   1,   9,   30,  36,  47,  70,  90,  101, 102,
                         106, 112, 122, 148, 180, 202, 221, 247, 255};

// The last text of a failed run for the statuses that come after the test
// line, "%s" standing for the name the message shows.
struct FailureText {
  int status;
  const char* format;
};
const FailureText kFailureTexts[] = {
    {9, "Can't create file %s"},   {30, "Bad file name %s"},  {47, "File %s not found"},
    {180, "File %s is too short"}, {202, "Too many handles"}, {221, "Disk full writing file %s"},
    {247, "Seek error for %s"},
};

const char* const kPrefixes[] = {"/C:", "/c:", "/C", "/c", "/L:", "/l:", "/L", "/l",  "/N",   "/n",
                                 "/H",  "/h",  "/?", "?",  "/",   "-",   "/X", "/D:", "\\\\", ""};
const char* const kPieces[] = {
    " ",   "\t",  "+",    "-",           "0",  "7",          "10",          "30",         "160",
    "161", "9",   "%s",   "%n",          "%d", "%%",         "\\",          ":",          ".",
    "x",   "abc", "0x20", "99999999999", "D:", "2147483648", "-2147483649", "4294967297", "\xe9"};
// Directories made in every run's directory, and paths that use them or
// name what is not there. "\\3" and "\\2" make the read pass take over a
// handle by its number: 3 is not open then, and standard error cannot be
// read. ("\\1" would rewind standard output, as the program is meant to.)
const char* const kDirectories[] = {"sub", "\\\\x", "\\\\3", "\\\\2"};
const char* const kPaths[] = {".",      "sub",   "sub/",  "./sub/", "missing", "missing/x", "\\\\x",
                              "\\\\x/", "\\\\3", "\\\\2", "\\\\0",  "D:",      "%s%n",      "a\\b"};

long EnvironmentNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

template <typename T, size_t n>
const T& Pick(std::mt19937& random, const T (&table)[n]) {
  return table[std::uniform_int_distribution<size_t>(0, n - 1)(random)];
}

int Below(std::mt19937& random, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(random);
}

// An argument that the program would take for a directory that lies outside
// the run's own: an absolute one, or one that climbs out with "..".
bool LeavesTheRunDirectory(const std::string& argument) {
  bool absolute = argument[0] == '/' && argument.find('/', 1) != std::string::npos;
  return absolute || argument.find("..") != std::string::npos;
}

// A length option whose value would make the run write more than 64 kbytes.
bool LongLength(const std::string& argument) {
  if (argument.size() < 2 || argument[0] != '/' || (argument[1] != 'L' && argument[1] != 'l')) {
    return false;
  }
  const char* value = argument.c_str() + 2;
  if (*value == ':') ++value;
  long long number = std::strtoll(value, nullptr, 10);
  return number > 64 && number <= 2097151;
}

std::string RandomArgument(std::mt19937& random) {
  int kind = Below(random, 20);
  if (kind < 3) return Pick(random, kPaths);
  if (kind == 3) return "";
  std::string argument = kind < 15 ? Pick(random, kPrefixes) : "";
  int pieces = Below(random, 4);
  for (int i = 0; i < pieces; ++i) argument += Pick(random, kPieces);
  if (kind >= 18) {
    // Long texts: past the 116 characters of a directory, past the 1022 of a
    // complaint.
    std::string piece = Pick(random, kPieces);
    size_t size = 100 + static_cast<size_t>(Below(random, 1000));
    while (argument.size() < size) argument += piece;
  }
  return argument;
}

// An argument vector with exactly one short length given as such, so that no
// run writes more than 16 kbytes.
std::vector<std::string> RandomArguments(std::mt19937& random) {
  std::vector<std::string> arguments;
  int count = Below(random, 5);
  while (static_cast<int>(arguments.size()) < count) {
    std::string argument = RandomArgument(random);
    if (!argument.empty() && (LeavesTheRunDirectory(argument) || LongLength(argument))) continue;
    arguments.push_back(argument);
  }
  const char* const kLengthPrefixes[] = {"/L:", "/l:", "/L", "/l"};
  std::string option = Pick(random, kLengthPrefixes) + std::to_string(1 + Below(random, 16));
  arguments.insert(arguments.begin() + Below(random, count + 1), option);
  return arguments;
}

std::string Shown(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  std::string shown = "torvik";
  for (const std::string& argument : arguments) {
    shown += " '";
    for (unsigned char c : argument) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += c >= 32 && c <= 126 ? std::string(1, static_cast<char>(c)) : escaped;
    }
    shown += "'";
  }
  if (options.file_size_limit >= 0)
    shown += " (file size limit " + std::to_string(options.file_size_limit) + ")";
  if (options.broken_stdout) shown += " (standard output a broken pipe)";
  if (options.closed_stdout) shown += " (standard output closed)";
  return shown;
}

std::set<std::string>* walked;
std::string walk_root;
int Collect(const char* path, const struct stat*, int, struct FTW*) {
  std::string name = path;
  if (name != walk_root) walked->insert(name.substr(walk_root.size() + 1));
  return 0;
}

// Every name under root, relative to it.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> names;
  walked = &names;
  walk_root = root;
  nftw(root.c_str(), Collect, 16, FTW_PHYS);
  return names;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The name of path with "." and doubled separators gone, as Tree lists it.
std::string Cleaned(const std::string& path) {
  std::string cleaned;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") cleaned += (cleaned.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return cleaned;
}

bool IsTestFile(const std::string& name) {
  return name == TestFileName || EndsWith(name, std::string("/") + TestFileName);
}

std::string Formatted(const char* format, const std::string& name) {
  std::string text = format;
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// Checks one run; returns false when it broke a rule, having said which.
bool CheckRun(const std::vector<std::string>& arguments, const ProgramOptions& options,
              const ProgramRun& run, const std::string& root) {
  bool ok = true;
  auto fail = [&](const std::string& what) {
    ADD_FAILURE() << what << "\n  run: " << Shown(arguments, options) << "\n  status " << run.status
                  << ", signal " << run.signal << "\n  output: " << run.output
                  << "\n  errors: " << run.errors;
    ok = false;
  };
  if (run.signal != 0) fail("died on a signal");
  bool listed = false;
  for (int status : kStatuses) listed = listed || status == run.status;
  if (!listed) fail("ended with a status that no message has");
  if (!run.errors.empty()) fail("printed on standard error");

  bool output_seen = !options.broken_stdout && !options.closed_stdout;
  const std::string banner = kBannerText;
  const std::string usage = UsageText;
  bool completed = run.status == 0 && EndsWith(run.output, "\n\ncomplete");
  // The path the run printed, where the test file went.
  std::string path;
  size_t test_line = run.output.find("Test on file ");
  if (test_line != std::string::npos) {
    size_t start = test_line + std::strlen("Test on file ");
    path = run.output.substr(start, run.output.find(", compression ", start) - start);
  }
  if (output_seen) {
    if (run.output.compare(0, banner.size(), banner) != 0)
      fail("the output does not begin with the banner");
    if (run.status == 0 && !completed && run.output != banner + usage) {
      fail("status 0 without the report or the help");
    }
    if (run.status == 106 && !EndsWith(run.output, "\n" + usage))
      fail("a usage error without the usage text");
    if (run.status == 1 && run.output != banner + "\n")
      fail("status 1 after more than the empty line");
    for (const FailureText& text : kFailureTexts) {
      if (text.status != run.status) continue;
      if (path.empty() || (!EndsWith(run.output, Formatted(text.format, path)) &&
                           !EndsWith(run.output, Formatted(text.format, "")))) {
        fail("the run does not end with its message");
      }
    }
  }

  // What is left: the made directories, and the test file where it may stay.
  // Without the output a status of 0 may also be the help.
  std::set<std::string> made(std::begin(kDirectories), std::end(kDirectories));
  bool kept = false;
  for (const std::string& argument : arguments) {
    kept = kept || argument.compare(0, 2, "/N") == 0 || argument.compare(0, 2, "/n") == 0;
  }
  bool failed_after_create =
      run.status != 0 && run.status != 1 && run.status != 106 && run.status != 9;
  bool may_keep = failed_after_create || ((output_seen ? completed : run.status == 0) && kept);
  std::string test_file;
  for (const std::string& name : Tree(root)) {
    if (made.count(name) != 0) continue;
    if (!IsTestFile(name) || (output_seen && name != Cleaned(path))) {
      fail("left " + name + ", which is not the test file");
    } else if (!may_keep) {
      fail("left the test file " + name + " after a run that may not keep it");
    }
    test_file = name;
  }
  if (test_file.empty() ? completed && kept : run.status == 0) {
    // The run completed and kept its file: the first length given is the
    // one it took.
    long kbytes = 0;
    for (const std::string& argument : arguments) {
      if (kbytes == 0 && (argument.compare(0, 2, "/L") == 0 || argument.compare(0, 2, "/l") == 0)) {
        kbytes = std::strtol(argument.c_str() + (argument[2] == ':' ? 3 : 2), nullptr, 10);
      }
    }
    struct stat info;
    if (test_file.empty() || stat((root + "/" + test_file).c_str(), &info) != 0) {
      fail("/N did not keep the test file");
    } else if (info.st_size != kbytes * 1024) {
      fail("the kept file does not hold the length asked for");
    }
  }
  return ok;
}

TEST(StressTest, RandomCommandLines) {
  const long runs = EnvironmentNumber("TORVIK_STRESS_RUNS", 3000);
  const long seed = EnvironmentNumber("TORVIK_STRESS_SEED", 1994);
  std::printf("%ld runs from seed %ld\n", runs, seed);
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  int failed = 0;
  std::map<int, int> statuses;
  for (long i = 0; i < runs && failed < 10; ++i) {
    ScopedTempDir dir;
    for (const char* directory : kDirectories) mkdir(dir.Join(directory).c_str(), 0700);
    std::vector<std::string> arguments = RandomArguments(random);
    ProgramOptions options{dir.path()};
    int fault = Below(random, 20);
    const long kLimits[] = {4096, 10000, 16384};
    if (fault < 2) options.file_size_limit = Pick(random, kLimits);
    if (fault == 2) options.broken_stdout = true;
    if (fault == 3) options.closed_stdout = true;
    ProgramRun run = RunProgram(arguments, options);
    if (!CheckRun(arguments, options, run, dir.path())) ++failed;
    ++statuses[run.status];
  }
  std::printf("runs by status:");
  for (const auto& status : statuses) std::printf(" %d: %d", status.first, status.second);
  std::printf("\n");
}

}  // namespace
