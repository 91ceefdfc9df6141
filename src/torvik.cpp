// Torvik: times writing and reading back one large sequential test file.
#include "gen/con.h"
#include "gen/err.h"
#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  // A closed standard handle that cannot be filled could become the test
  // file's: the run stops before anything is touched.
  if (!ConStartup()) ErrRaise(kErrStandardClosed, "%s", kStandardHandleClosed);
  ConPrintf(
      "Torvik - file access benchmark  Version 1.0\n"
      "Written Aug'94 by the Torvik authors\n");
  RunSettings settings;
  if (!ReadCommandLine(argc, argv, &settings)) return 0;
  RunTest(settings);
  const char kComplete[] = "complete";
  ConPrintf("%s", kComplete);
  ConEndLine(kComplete);
  return 0;
}
