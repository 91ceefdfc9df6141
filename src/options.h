// The command line: the option table, the numeric options with their ranges,
// the defaults, and the program's usage text. ReadCommandLine reads it all;
// main only acts on what it gives.
#ifndef TORVIK_OPTIONS_H_
#define TORVIK_OPTIONS_H_

#include <cstdint>

#include "gen/usage.h"
#include "run.h"

enum OptionCode : int16_t {
  OptHelp = 0,     // print the usage text and stop
  OptComp = 1,     // compressibility factor; the value follows the prefix
  OptLength = 2,   // test file length in kbytes; the value follows the prefix
  OptKeep = 3,     // keep the test file; anything after the prefix is ignored
  OptPath = 4,     // the directory to test in: the whole argument
  OptUnknown = 5,  // an option that is not recognised
  OptDrive = 6,    // time the drive, not the cache; anything after the prefix is ignored
  OptVersion = 7,  // the banner alone, which is already shown: stop
  OptUnique = 8,   // no 4 KiB block of the file repeats; anything after the prefix is ignored
  OptHelpAll = 9,  // --help, -h: the usage text and MoreHelpText; stop
  OptWhole =
      10,  // fill the drive's free space, with /D and /U; anything after the prefix is ignored
  OptProfile = 11,  // the file for the passes' profiles; its name follows the prefix
};

/// The program's options, ending with the empty prefix that matches any
/// argument, where every lookup stops; the order of the rows decides.
extern const OptionEntry OptionTable[];

/// What --help and -h print after the usage text, which has no room left:
/// every option of this program beyond the usage text's, one line each, and
/// how Linux reads an argument that begins with "/", with an example for
/// Linux. One formatted text, below the console's limit.
extern const char MoreHelpText[];

/// What a run that does not time the drive (RunTimesDrive: neither /D nor /F)
/// writes after "complete" where standard error is a terminal: its figures
/// are the system cache's, and /D times the drive.
extern const char CacheNote[];

/// Reads the arguments after the program's name, first to last, into
/// *settings (RunSettings, run.h) and applies the defaults. Returns false when a help option
/// (the usage text has then been printed) or --version (the banner, printed
/// before, is all it shows) came first: nothing is to run. Every fault is a
/// usage error, which ends the process before anything runs. An option read
/// with part of it ignored (the "G" of /L:1G, the rest of a flag where that
/// is not a path) is named on standard error, where that is a terminal, as
/// it was read: "/L:1G read as /L:1, kbytes".
bool ReadCommandLine(int argc, char** argv, RunSettings* settings);

/// The code of an argument and, in *rest, the position just past its row's
/// prefix in OptionTable, or the whole argument for a path. Where the
/// separator is "/", an argument that begins with it is, in this order:
///   1. the option whose prefix it equals ("/N", "/?", "/C") or whose value
///      form it has ("/C:30", "/L:100", "/P:/tmp/p.csv"), whatever directory
///      of that name exists;
///   2. a path when it begins with the prefix of a flag, an option that takes
///      no value, or of a file's option (/P) and has more after it ("/nvme",
///      "/data", "/Nonsense", "/pool");
///   3. a path when IsAbsoluteDirectory says so ("/tmp", "/C30" where that
///      directory exists);
///   4. otherwise the row it begins with ("/Help", "/C30", "/X").
/// Elsewhere every argument is its row of the table, "/Nonsense" /N.
int16_t ArgumentCode(char* const* argument, const char** rest);

/// True for an argument that is a directory although it begins with "/":
/// where the separator is "/", one that holds a second "/" ("/tmp/"), or one
/// that names an existing directory ("/tmp", "/"). Whether it exists is
/// asked of the system without opening anything; where no such directory
/// exists, "/C:30" and the other options keep their meaning.
bool IsAbsoluteDirectory(const char* argument);

/// The number rule of NumericOption, that of "%ld" into a signed 32-bit
/// value: blanks, one sign, then at least one digit; reading stops at the
/// first other character, and a number beyond the 32-bit range takes the
/// nearest limit. Returns false when no number is found (value unchanged);
/// else sets *end, when end is given, just past the number's last digit.
bool DecimalNumber(const char* text, int32_t* value, const char** end = nullptr);

/// Reads text into *value, which must still be 0, and accepts it when
/// lo <= value < hi; sets *end, when end is given, just past the number's
/// last digit. Every fault is a usage error naming the option.
void NumericOption(int32_t* value, const char* text, int32_t lo, int32_t hi, const char* name,
                   const char** end = nullptr);

#endif  // TORVIK_OPTIONS_H_
