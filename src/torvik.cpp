// Torvik: times writing and reading back one large sequential test file.
#include "gen/con.h"
#include "gen/err.h"
#include "gen/hold.h"
#include "options.h"
#include "run.h"

namespace {

const char kBanner[] =
#define TORVIK_BANNER_LINE(text) text "\n"
#include "program_texts.def"
    ;

}  // namespace

int main(int argc, char** argv) {
  // A closed standard handle that cannot be filled could become the test
  // file's: the run stops before anything is touched.
  if (!ConStartup()) ErrMessage(kStandardHandleClosed);
  ErrNameFileLeft(HoldFileLeft);
  ConPrintf("%s", kBanner);
  RunSettings settings;
  if (!ReadCommandLine(argc, argv, &settings)) return 0;
  RunTest(settings);
  const char kComplete[] = "complete";
  ConPrintf("%s", kComplete);
  ConEndLine(kComplete);
  if (!RunTimesDrive(settings) && ConErrorsAreTerminal()) ConErrorWrite(CacheNote);
  return 0;
}
