// OptionLookup on any argument, in the program's option table and in tables
// built from the input: the code is that of the first row whose prefix
// begins the argument, the rest lies just past that prefix, and the
// argument's slot is left alone. ArgumentCode on the same argument: the
// table's code or a path, never another option, an exact option always that
// option, and a path the whole argument.
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "options.h"

namespace {

bool Begins(const std::string& argument, const char* prefix) {
  return argument.compare(0, std::strlen(prefix), prefix) == 0 &&
         argument.size() >= std::strlen(prefix);
}

// Looks argument up in table, which ends with an empty prefix, and checks
// the result against a plain scan of the rows. Returns the code.
int16_t CheckLookup(const OptionEntry* table, const std::string& argument) {
  std::vector<char> slot_text(argument.begin(), argument.end());
  slot_text.push_back('\0');
  char* slot = slot_text.data();
  const char* rest = nullptr;
  int16_t code = OptionLookup(table, &slot, &rest);
  FuzzCheck(slot == slot_text.data(), "the argument's slot is left unchanged");
  const OptionEntry* row = table;
  while (!Begins(argument, row->prefix)) ++row;
  FuzzCheck(code == row->code, "the code is that of the first matching row");
  FuzzCheck(rest == slot_text.data() + std::strlen(row->prefix), "rest lies past the prefix");
  return code;
}

// The command line's reading of argument, whose row in the program's table
// has code.
void CheckArgumentCode(const std::string& argument, int16_t code) {
  std::vector<char> slot_text(argument.begin(), argument.end());
  slot_text.push_back('\0');
  char* slot = slot_text.data();
  const char* rest = nullptr;
  int16_t read = ArgumentCode(&slot, &rest);
  FuzzCheck(slot == slot_text.data(), "the argument's slot is left unchanged");
  FuzzCheck(read == code || read == OptPath, "an argument is its row's option or a path");
  if (read == OptPath) {
    FuzzCheck(rest == slot_text.data(), "a path is the whole argument");
  } else {
    FuzzCheck(rest == slot_text.data() + (argument.size() - std::strlen(rest)),
              "an option's rest lies in the argument");
  }
  bool exact = false;
  for (const OptionEntry* row = OptionTable; row->prefix[0] != '\0'; ++row) {
    exact = exact || (row->code != OptUnknown && argument == row->prefix);
  }
  if (exact) FuzzCheck(read == code, "an exact option is that option");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts = FuzzTexts(data, size);
  const std::string& argument = texts.front();

  // In the program's table the first character alone tells a path from an
  // option; the help rows come first, and --help among the long ones.
  int16_t code = CheckLookup(OptionTable, argument);
  bool option_like = !argument.empty() && std::strchr("/-?", argument[0]) != nullptr;
  FuzzCheck((code == OptPath) == !option_like, "only an argument without /, - or ? is a path");
  bool help = Begins(argument, "/H") || Begins(argument, "/h") || Begins(argument, "/?") ||
              Begins(argument, "?");
  FuzzCheck((code == OptHelp) == help, "help is /H, /h, /? or ? and whatever follows");
  FuzzCheck((code == OptHelpAll) == Begins(argument, "--help"), "long help is --help");
  FuzzCheck((code == OptVersion) == Begins(argument, "--version"), "version is --version");
  CheckArgumentCode(argument, code);

  // The texts after the first are the prefixes of a table of their own, rows
  // numbered from 0, closed by the empty prefix.
  constexpr size_t kRowsMax = 32;
  std::vector<OptionEntry> table;
  for (size_t i = 1; i < texts.size() && table.size() < kRowsMax; ++i) {
    table.push_back({static_cast<int16_t>(table.size()), texts[i].c_str()});
  }
  table.push_back({-1, ""});
  CheckLookup(table.data(), argument);
  return 0;
}
