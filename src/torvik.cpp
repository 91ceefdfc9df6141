// Torvik: times writing and reading back one large sequential test file.
#include "gen/con.h"
#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  ConStartup();
  ConPrintf(
      "Torvik - file access benchmark  Version 1.0\n"
      "Written Aug'94 by the Torvik authors\n");
  RunSettings settings;
  if (!ReadCommandLine(argc, argv, &settings)) return 0;
  RunTest(settings.path, settings.comp, settings.length, settings.keep, settings.drive);
  ConPrintf("complete");
  return 0;
}
