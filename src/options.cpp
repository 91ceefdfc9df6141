#include "options.h"

#include <cstring>

#include "gen/err.h"
#include "gen/file.h"

const char kTorvikSource[] = "TORVIK";

const OptionEntry OptionTable[17] = {
    {OptHelp, "/H"},    {OptHelp, "/h"},    {OptHelp, "/?"},    {OptHelp, "?"},
    {OptComp, "/C:"},   {OptComp, "/c:"},   {OptComp, "/C"},    {OptComp, "/c"},
    {OptLength, "/L:"}, {OptLength, "/l:"}, {OptLength, "/L"},  {OptLength, "/l"},
    {OptKeep, "/N"},    {OptKeep, "/n"},    {OptUnknown, "/"},  {OptUnknown, "-"},
    {OptPath, ""},
};

const char UsageText[] =
    "\n"
    "Usage :  Torvik DirPath /C:comp /L:length /N\n"
    "\n"
    "DirPath is drive and directory specification to test disk access speed\n"
    "\tDefault drive:\\directory is used if omitted\n"
    "/C:comp is optional specification of using data compressibility.\n"
    "\tThis tuning factor is useful to test stacker-like drives\n"
    "\t/C:10 is default value - write random data, compress ratio = 1.0\n"
    "\tthe more comp, the more compressibility (near proportional)\n"
    "/L:length is optional specification of testing file length in kilobytes\n"
    "\t/L:5000 is default 5000 kilobytes length\n"
    "\tdecrease length for slow drives (network, floppies, old harddisks)\n"
    "\tincrease length to test disk speed under huge disk cache\n"
    "/N says that test file will not be killed after test.\n"
    "\tUseful to see compression ratio of this file on stacker-like drive\n"
    "\n"
    "Example :  Torvik D: /C:30 /L:2000\n"
    "  test disk access in current directory of drive D: for highly compressible\n"
    "  data (compress ratio 3.0 on Stacker 3.0) and test file length 2000 kbytes\n";

bool IsAbsoluteDirectory(const char* argument) {
#ifdef _WIN32
  // The backslash separates directories (kFileSeparator): "/" begins options.
  (void)argument;
  return false;
#else
  return argument[0] == '/' && std::strchr(argument + 1, '/') != nullptr;
#endif
}

bool DecimalNumber(const char* text, int32_t* value) {
  while (*text != '\0' && std::strchr(" \t\n\v\f\r", *text) != nullptr) ++text;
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
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

void NumericOption(int32_t* value, const char* text, int32_t lo, int32_t hi, const char* name) {
  if (!(0 < lo && lo < hi)) ErrAssert(kTorvikSource, 180);
  UsageCheck(*value == 0, "%s : duplication", name);
  UsageCheck(DecimalNumber(text, value), "%s", name);
  UsageCheck(lo <= *value && *value < hi, "%s : out of range %ld..%ld", name, static_cast<long>(lo),
             static_cast<long>(hi) - 1);
}
