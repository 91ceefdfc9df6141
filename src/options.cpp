#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "assertion_source.h"
#include "gen/con.h"
#include "gen/err.h"
#include "gen/file.h"

// A line to each option; the catch-all rows come after every real option, and
// the empty prefix, which matches every argument, ends the table. An argument
// that begins with "--" never matches "/", so the two long options of Linux
// programs stand just before the catch-all "-". "-h" is help only as the
// whole argument (ReadCommandLine), so that "-hx" stays an unknown option.
// clang-format off
const OptionEntry OptionTable[] = {
    {OptHelp, "/H"},    {OptHelp, "/h"},    {OptHelp, "/?"},    {OptHelp, "?"},
    {OptComp, "/C:"},   {OptComp, "/c:"},   {OptComp, "/C"},    {OptComp, "/c"},
    {OptLength, "/L:"}, {OptLength, "/l:"}, {OptLength, "/L"},  {OptLength, "/l"},
    {OptKeep, "/N"},    {OptKeep, "/n"},    {OptDrive, "/D"},   {OptDrive, "/d"},
    {OptUnique, "/U"},  {OptUnique, "/u"},  {OptWhole, "/F"},   {OptWhole, "/f"},
    {OptProfile, "/P:"}, {OptProfile, "/p:"}, {OptProfile, "/P"}, {OptProfile, "/p"},
    {OptUnknown, "/"},
    {OptHelpAll, "--help"},
    {OptVersion, "--version"},
    {OptUnknown, "-"},
    {OptPath, ""},
};
// clang-format on

const char UsageText[] =
#define TORVIK_USAGE_LINE(text) text "\n"
#include "program_texts.def"
    ;
// Help prints it with ConPrintf, and UsageError raises it whole through the
// message buffer.
static_assert(sizeof UsageText - 1 < kConFormatSize - 1, "the usage text is one formatted text");
static_assert(sizeof UsageText <= kErrMessageSize, "the message buffer holds the usage text");

// What --help and -h show after the usage text: one line to each option
// beyond those the usage text names, a new one a new line, and how a Linux
// command line is read.
const char MoreHelpText[] =
    "\n"
    "More options:\n"
    "/D          also timed in whole milliseconds; after each pass \"Drive moved\"\n"
    "            says what the drive under the file moved, where the system tells\n"
    "/U          unique blocks: no 4 KiB block of the file equals another, and a\n"
    "            compressor of larger units finds no more than comp gives 4 KiB\n"
    "/F          the whole drive: /D /U over its free space, every byte checked\n"
    "/P:file     each pass's kbytes every 100 ms, the drive's too, to file as CSV\n"
    "-h, --help  this help; --version   the banner alone\n"
    "On Linux, where a directory begins with \"/\":\n"
    "\tan argument in an option's exact form (/N, /D, /C:30) is that option\n"
    "\tone that goes on past an option's letter (/nvme, /data) is a path\n"
    "\tany other that names a directory (/tmp, /) is that directory\n"
    "Example on Linux :  torvik /mnt/disk /D /L:1048576\n"
    "  times the drive under /mnt/disk, past the system's cache, with a 1 GiB file\n"
    "  (the default 5000 kbytes from the cache may be too short a file to time)\n";

namespace {

// What a flag, an option that takes no value, does: the setting it turns on
// and the complaint when it comes twice. A row added to OptionTable is a flag
// when it has a row here; a new flag needs its rows there and one here.
struct FlagRow {
  int16_t code;  // cppcheck-suppress unusedStructMember ; read by RowOf
  uint16_t RunSettings::*setting;
  const char* duplicated;
};
const FlagRow kFlags[] = {
    {OptKeep, &RunSettings::keep, "Option /N duplicated"},
    {OptDrive, &RunSettings::drive, "Option /D duplicated"},
    {OptUnique, &RunSettings::unique, "Option /U duplicated"},
    {OptWhole, &RunSettings::whole, "Option /F duplicated"},
};

// /F takes its length from the drive, so that a length of the command line
// has no place beside it.
const char kWholeWithLength[] = "Option /F takes the free space for its length: no /L with it";

// A numeric option: the setting it fills, the values it accepts, lo to
// hi - 1, the name that every complaint about it begins with, and what the
// run takes when it is not given. An accepted value is never 0, so 0 after
// the arguments means the option was not given.
struct ValueRow {
  int16_t code;  // cppcheck-suppress unusedStructMember ; read by RowOf
  int32_t RunSettings::*setting;
  int32_t lo;
  int32_t hi;
  const char* name;
  int32_t default_value;
  const char* unit;  // what the value counts, for the note of how it was read
};
// clang-format off
const ValueRow kValues[] = {
    {OptComp,   &RunSettings::comp,   10, 161,     "Compression ratio specification error", 10,   ""},
    {OptLength, &RunSettings::length, 1,  2097152, "File length specification error",       5000, ", kbytes"},
};
// clang-format on

// An option whose value is a file's name: the setting it fills and the name
// its complaints begin with, when it comes twice or with no name. Left out,
// its setting stays null.
struct TextRow {
  int16_t code;  // cppcheck-suppress unusedStructMember ; read by RowOf
  const char* RunSettings::*setting;
  const char* name;
};
// The longest name it takes, as long as the file layer's built names: its
// messages then stay well within the console's limit.
constexpr size_t kTextOptionMax = 128;
const TextRow kTexts[] = {
    {OptProfile, &RunSettings::profile, "Profile file specification error"},
};

// The path when the command line gives none: the current directory.
const char kDefaultPath[] = "";

// The row of table that code has, or null.
template <typename Row, size_t kRows>
const Row* RowOf(const Row (&table)[kRows], int16_t code) {
  const Row* row = std::find_if(std::begin(table), std::end(table),
                                [code](const Row& candidate) { return candidate.code == code; });
  return row != std::end(table) ? row : nullptr;
}

// The blanks that the number rule skips before a number.
const char kBlanks[] = " \t\n\v\f\r";

// An option of which the program ignored a part, as it was read: the
// argument's prefix and the value taken after it, on a terminal's standard
// error only ("/L:1G read as /L:1, kbytes"). Standard output stays the report.
void NoteReadAs(const char* argument, const char* rest, const char* taken, const char* unit) {
  if (!ConErrorsAreTerminal()) return;
  char line[kConFormatSize];
  (void)std::snprintf(line, sizeof line, "%s: %.200s read as %.*s%s%s\n", kErrProgramName, argument,
                      static_cast<int>(rest - argument), argument, taken, unit);
  ConErrorWrite(line);
}

// The note for an accepted numeric option whose text, rest, held more than
// its number, which ends at end: blanks before it, or anything after its
// digits.
void NoteIgnoredValue(const char* argument, const char* rest, const char* end, const ValueRow& row,
                      int32_t value) {
  if (*end == '\0' && std::strchr(kBlanks, *rest) == nullptr) return;
  char taken[16];
  (void)std::snprintf(taken, sizeof taken, "%ld", static_cast<long>(value));
  NoteReadAs(argument, rest, taken, row.unit);
}

}  // namespace

const char CacheNote[] =
    "torvik: these figures are the system cache's, not the drive's: /D times the drive\n";

bool ReadCommandLine(int argc, char** argv, RunSettings* settings) {
  RunSettings read = {nullptr, 0, 0};
  for (int i = 1; i < argc; ++i) {
    const char* rest = argv[i];
    int16_t code = ArgumentCode(&argv[i], &rest);
    if (std::strcmp(argv[i], "-h") == 0) code = OptHelpAll;
    if (const FlagRow* flag = RowOf(kFlags, code)) {
      UsageCheck(read.*flag->setting == 0, "%s", flag->duplicated);
      read.*flag->setting = 1;
      if (*rest != '\0') NoteReadAs(argv[i], rest, "", "");
      continue;
    }
    if (const ValueRow* value = RowOf(kValues, code)) {
      const char* end = rest;
      NumericOption(&(read.*value->setting), rest, value->lo, value->hi, value->name, &end);
      NoteIgnoredValue(argv[i], rest, end, *value, read.*value->setting);
      continue;
    }
    if (const TextRow* text = RowOf(kTexts, code)) {
      UsageCheck(read.*text->setting == nullptr, "%s : duplication", text->name);
      UsageCheck(rest[0] != '\0' && std::strlen(rest) <= kTextOptionMax, "%s", text->name);
      read.*text->setting = rest;
      continue;
    }
    switch (code) {
      case OptHelp:
        ConPrintf("%s", UsageText);
        return false;
      case OptHelpAll:
        ConPrintf("%s", UsageText);
        ConPrintf("%s", MoreHelpText);
        return false;
      case OptVersion:
        return false;
      case OptPath:
        UsageCheck(read.path == nullptr, "Duplicated path specification\n%s\n%s", read.path,
                   argv[i]);
        read.path = rest;
        break;
      case OptUnknown:
        UsageCheck(0, "Unknown option '%s'", argv[i]);
        break;
      default:
        ErrAssert(kTorvikSource, 213);
    }
  }
  UsageCheck(read.whole == 0 || read.length == 0, "%s", kWholeWithLength);
  if (read.path == nullptr) read.path = kDefaultPath;
  for (const ValueRow& value : kValues) {
    if (read.*value.setting == 0) read.*value.setting = value.default_value;
  }
  *settings = read;
  return true;
}

// An exact option is never a directory, so that "/N" keeps the file and "/?"
// shows the help in a root that has directories of those names. A flag's
// prefix with more after it is a path whether or not it exists ("/nvme"):
// read as the flag, it would run the test in the current directory instead.
// Help keeps its prefixes, since showing the help touches nothing.
int16_t ArgumentCode(char* const* argument, const char** rest) {
  int16_t code = OptionLookup(OptionTable, argument, rest);
  // cppcheck-suppress knownConditionTrueFalse
  if (kFileSeparator != '/' || (*argument)[0] != '/' || code == OptPath) return code;
  const char* text = *argument;
  bool exact = **rest == '\0' && code != OptUnknown;
  const bool text_option = RowOf(kTexts, code) != nullptr;
  bool value_form = (RowOf(kValues, code) != nullptr || text_option) && (*rest)[-1] == ':';
  if (exact || value_form) return code;
  if (RowOf(kFlags, code) != nullptr || text_option || IsAbsoluteDirectory(text)) {
    *rest = text;
    return OptPath;
  }
  return code;
}

// Only where the separator is "/" can an argument that begins with it be a
// directory; elsewhere every "/" begins an option. The separator is a
// constant of each platform, so the first comparison is settled at compile
// time. A second "/" makes it a path without asking the system, so that
// "/mnt/missing" still fails as a directory that cannot take the test file.
bool IsAbsoluteDirectory(const char* argument) {
  // cppcheck-suppress knownConditionTrueFalse
  if (kFileSeparator != '/' || argument[0] != '/') return false;
  return std::strchr(argument + 1, '/') != nullptr || FileIsDirectory(argument);
}

bool DecimalNumber(const char* text, int32_t* value, const char** end) {
  while (*text != '\0' && std::strchr(kBlanks, *text) != nullptr) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text < '0' || *text > '9') return false;
  // The magnitude stops growing once it passes the limit it saturates at.
  const int64_t limit = negative ? static_cast<int64_t>(INT32_MAX) + 1 : INT32_MAX;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (magnitude <= limit) magnitude = magnitude * 10 + (*text - '0');
  }
  if (magnitude > limit) magnitude = limit;
  if (end != nullptr) *end = text;
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

void NumericOption(int32_t* value, const char* text, int32_t lo, int32_t hi, const char* name,
                   const char** end) {
  if (!(0 < lo && lo < hi)) ErrAssert(kTorvikSource, 180);
  UsageCheck(*value == 0, "%s : duplication", name);
  UsageCheck(DecimalNumber(text, value, end), "%s", name);
  UsageCheck(lo <= *value && *value < hi, "%s : out of range %ld..%ld", name, static_cast<long>(lo),
             static_cast<long>(hi) - 1);
}
