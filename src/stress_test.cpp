// The program under random command lines: thousands of argument vectors
// made of option prefixes, signs, blanks, digits, huge numbers, "%s" and
// "%n", backslashes and long texts, each run in a fresh directory, some with
// a file size limit or with standard output lost. Every run must end with 0
// or a status of the message table, print nothing on standard error but the
// system's reason for a failure of the file layer, never
// die on a signal, and leave nothing behind but the test file, and that only
// when /N kept it or a failure after its creation left it.
//
// TORVIK_STRESS_RUNS sets the number of runs (3000), TORVIK_STRESS_SEED the
// seed (1994); a failing run is shown with its arguments.
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gen/con.h"
#include "gen/err.h"
#include "gen/file.h"
#include "gtest/gtest.h"
#include "options.h"
#include "run.h"
#include "test_util.h"

namespace {

// The row of the message table whose code ends a run with status; null for
// a status that no failure has.
const MessageCode* MessageRow(int status) {
  for (int i = 0; i < kMessageCodeCount; ++i) {
    if ((kMessageCodes[i].code & 0xFF) == status) return &kMessageCodes[i];
  }
  return nullptr;
}

// Whether the row is a text of the file layer's, the module of "Can't create
// file %s" (the close's codes carry the system's text instead).
bool FileLayerText(const MessageCode& row) {
  return row.text != nullptr && (row.code >> 8) == (ErrCodeOf(kCantCreateFile) >> 8);
}

// A run may end with 0 or with the status of a failure. A closed standard
// handle that cannot be filled is none of them: every run here has /dev/null
// for a closed one.
bool PossibleStatus(int status) {
  return status == 0 ||
         (MessageRow(status) != nullptr && status != (ErrCodeOf(kStandardHandleClosed) & 0xFF));
}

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
// the run's own: an absolute one (a second slash, a directory that exists, as
// "/" and "/." do, or a flag's prefix with more after it), or one that climbs
// out with "..".
bool LeavesTheRunDirectory(const std::string& argument) {
  std::vector<char> text(argument.begin(), argument.end());
  text.push_back('\0');
  char* slot = text.data();
  const char* rest = nullptr;
  bool absolute = argument[0] == '/' && ArgumentCode(&slot, &rest) == OptPath;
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
  std::string argument = kind < 15 ? Pick(random, kStressPrefixes) : "";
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

// What one run was given.
struct Case {
  std::vector<std::string> arguments;
  ChildSetup setup;
};

std::string Shown(const Case& c) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown = "torvik";
  for (const std::string& argument : c.arguments) {
    shown += " '";
    for (unsigned char byte : argument) {
      if (byte >= 32 && byte <= 126) {
        shown += static_cast<char>(byte);
      } else {
        shown += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
      }
    }
    shown += "'";
  }
  if (c.setup.file_size_limit >= 0) {
    shown += " (file size limit " + std::to_string(c.setup.file_size_limit) + ")";
  }
  if (c.setup.broken_stdout) shown += " (standard output a broken pipe)";
  if (c.setup.closed_stdout) shown += " (standard output closed)";
  return shown;
}

bool OutputSeen(const Case& c) { return !c.setup.broken_stdout && !c.setup.closed_stdout; }

std::set<std::string>* walked;
std::string walk_root;
int Collect(const char* path, const struct stat* /*info*/, int /*type*/, struct FTW* /*walk*/) {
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
  walked = nullptr;
  return names;
}

bool Begins(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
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

// The path the report's test line names, where the test file went; "" when
// the run stopped before it.
std::string PrintedPath(const std::string& output) {
  const char kTestLine[] = "Test on file ";
  size_t line = output.find(kTestLine);
  if (line == std::string::npos) return "";
  size_t start = line + std::strlen(kTestLine);
  return output.substr(start, output.find(", compression ", start) - start);
}

// The profile file that the run was given (/P), or "" for none: the first,
// since a second one would have failed it.
std::string ProfileName(const Case& c) {
  for (const std::string& argument : c.arguments) {
    std::vector<char> text(argument.begin(), argument.end());
    text.push_back('\0');
    char* slot = text.data();
    const char* rest = nullptr;
    if (ArgumentCode(&slot, &rest) == OptProfile) return rest;
  }
  return "";
}

bool Completed(const ProgramRun& run) {
  return run.status == 0 && EndsWith(run.output, "\n\ncomplete");
}

// Whether a run that completed kept its file, and the length it took: the
// first of each option, since a second one would have failed it.
bool Keeps(const Case& c) {
  return std::any_of(c.arguments.begin(), c.arguments.end(), [](const std::string& argument) {
    return Begins(argument, "/N") || Begins(argument, "/n");
  });
}

long GivenLength(const Case& c) {
  auto length = std::find_if(
      c.arguments.begin(), c.arguments.end(),
      [](const std::string& argument) { return Begins(argument, "/L") || Begins(argument, "/l"); });
  if (length == c.arguments.end()) return 0;
  return std::strtol(length->c_str() + ((*length)[2] == ':' ? 3 : 2), nullptr, 10);
}

// What a run may print on standard error: for a failure of the file layer
// (its texts, or a refused close), one line with the system's reason; then,
// for a failure that can leave the test file, one that names the file left.
bool ReasonLine(const ProgramRun& run) {
  const MessageCode* row = MessageRow(run.status);
  if (row == nullptr) return false;
  std::string errors = run.errors;
  const std::string kLeft = "torvik: the test file ";
  size_t left = errors.find(kLeft);
  if (left != std::string::npos && row->left == kFileLeft &&
      errors.find(" is left behind; to remove it: rm '", left) != std::string::npos &&
      EndsWith(errors, "'\n") && errors.find('\n', left) == errors.size() - 1) {
    errors.erase(left);
  }
  if (errors.empty()) return true;
  bool file_failure =
      FileLayerText(*row) || row->code == kErrBadFileNumber || row->code == kErrCloseFailed;
  return file_failure && Begins(errors, "torvik: ") && EndsWith(errors, "\n") &&
         errors.find('\n') == errors.size() - 1;
}

// Each rule below returns what the run broke, or "".

std::string StatusFault(const ProgramRun& run) {
  if (run.signal != 0) return "died on a signal";
  if (!PossibleStatus(run.status)) return "ended with a status that no message has";
  if (!run.errors.empty() && !ReasonLine(run)) return "printed on standard error";
  return "";
}

std::string OutputFault(const Case& c, const ProgramRun& run) {
  const std::string banner = kBannerText;
  const std::string usage = UsageText;
  if (!Begins(run.output, kBannerText)) return "the output does not begin with the banner";
  // Besides the report, a run that ends with 0 may print the help (/?), the
  // long help (--help) or the banner alone (--version).
  const std::string stops[] = {banner + usage, banner + usage + MoreHelpText, banner};
  if (run.status == 0 && !Completed(run) &&
      std::find(std::begin(stops), std::end(stops), run.output) == std::end(stops)) {
    return "status 0 without the report, the help or the banner alone";
  }
  if (run.status == 106 && !EndsWith(run.output, "\n" + usage)) {
    return "a usage error without the usage text";
  }
  if (run.status == kConTooLongStatus && run.output != banner + "\n")
    return "status 1 after more than an empty line";
  // A failure of the file layer comes after the test line and ends the
  // output with its text, "%s" standing for the name the message shows.
  const MessageCode* row = MessageRow(run.status);
  std::string path = PrintedPath(run.output);
  // The profile's file is written last, and its failure names it.
  std::string profile = ProfileName(c);
  bool unended =
      row != nullptr && FileLayerText(*row) &&
      (path.empty() || (!EndsWith(run.output, Formatted(row->text, path)) &&
                        !EndsWith(run.output, Formatted(row->text, "")) &&
                        (profile.empty() || !EndsWith(run.output, Formatted(row->text, profile)))));
  return unended ? "the run does not end with its message" : "";
}

// Only the made directories may be left, the profile's file where the run
// was given one, and the test file where the run may keep it: after /N, or
// after a failure that the message table says can leave it.
// Without the output, a status of 0 may also be the help.
std::string LeftoverFault(const Case& c, const ProgramRun& run, const std::string& root) {
  const std::set<std::string> made(std::begin(kDirectories), std::end(kDirectories));
  bool seen = OutputSeen(c);
  bool completed = seen ? Completed(run) : run.status == 0;
  const MessageCode* row = MessageRow(run.status);
  bool failed_late = row != nullptr && row->left == kFileLeft;
  std::string test_file;
  const std::string profile = ProfileName(c);
  for (const std::string& name : Tree(root)) {
    if (made.count(name) != 0 || (!profile.empty() && name == Cleaned(profile))) continue;
    if (!IsTestFile(name) || (seen && name != Cleaned(PrintedPath(run.output)))) {
      return "left " + name + ", which is not the test file";
    }
    if (!failed_late && !(completed && Keeps(c))) {
      return "left the test file " + name + " after a run that may not keep it";
    }
    test_file = name;
  }
  if (test_file.empty()) {
    return seen && completed && Keeps(c) ? "/N did not keep the test file" : "";
  }
  struct stat info;
  if (run.status == 0 && (stat((root + "/" + test_file).c_str(), &info) != 0 ||
                          info.st_size != GivenLength(c) * 1024)) {
    return "the kept file does not hold the length asked for";
  }
  return "";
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
    Case c{RandomArguments(random), {dir.path()}};
    int trouble = Below(random, 20);
    const long kLimits[] = {4096, 10000, 16384};
    if (trouble < 2) c.setup.file_size_limit = Pick(random, kLimits);
    if (trouble == 2) c.setup.broken_stdout = true;
    if (trouble == 3) c.setup.closed_stdout = true;
    ProgramRun run = RunProgram(c.arguments, c.setup);
    std::string fault = StatusFault(run);
    if (fault.empty() && OutputSeen(c)) fault = OutputFault(c, run);
    if (fault.empty()) fault = LeftoverFault(c, run, dir.path());
    if (!fault.empty()) {
      ADD_FAILURE() << fault << "\n  run: " << Shown(c) << "\n  status " << run.status
                    << ", signal " << run.signal << "\n  output: " << run.output
                    << "\n  errors: " << run.errors;
      ++failed;
    }
    ++statuses[run.status];
  }
  std::printf("runs by status:");
  for (const auto& status : statuses) std::printf(" %d: %d", status.first, status.second);
  std::printf("\n");
}

}  // namespace
