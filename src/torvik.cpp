// Torvik: times writing and reading back one large sequential test file.
#include <cstdint>

#include "gen/con.h"
#include "gen/err.h"
#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  ConStartup();
  ConPrintf(
      "Torvik - file access benchmark  Version 1.0\n"
      "Written Aug'94 by the Torvik authors\n");
  const char* path = nullptr;
  int32_t comp = 0;
  int32_t length = 0;
  uint16_t keep = 0;
  for (int i = 1; i < argc; ++i) {
    const char* rest = argv[i];
    int16_t code = IsAbsoluteDirectory(argv[i]) ? int16_t{OptPath}
                                                : OptionLookup(OptionTable, &argv[i], &rest);
    switch (code) {
      case OptHelp:
        ConPrintf("%s", UsageText);
        return 0;
      case OptComp:
        NumericOption(&comp, rest, 10, 161, "Compression ratio specification error");
        break;
      case OptLength:
        NumericOption(&length, rest, 1, 2097152, "File length specification error");
        break;
      case OptKeep:
        UsageCheck(keep == 0, "Option /N duplicated");
        keep = 1;
        break;
      case OptPath:
        UsageCheck(path == nullptr, "Duplicated path specification\n%s\n%s", path, argv[i]);
        path = rest;
        break;
      case OptUnknown:
        UsageCheck(0, "Unknown option '%s'", argv[i]);
        break;
      default:
        ErrAssert(kTorvikSource, 213);
    }
  }
  if (path == nullptr) path = "";
  if (comp == 0) comp = 10;
  if (length == 0) length = 5000;
  RunTest(path, comp, length, keep);
  ConPrintf("complete");
  return 0;
}
