// FileMakeName on any name and extension (the input's first two texts)
// against the naming rule written out with std::string: the name part ends
// at the last dot after the first character that no separator follows, is
// kept to 124 characters, and an extension without a leading dot is used
// only when the name has none. Nothing is written past FileNameBuffer.
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "gen/file.h"
#include "gen/test_helper.h"

namespace {

std::string ExpectedName(const std::string& name, std::string extension) {
  std::string part = name;
  size_t dot = name.find_last_of('.');
  size_t separator = name.find_last_of(kFileSeparator);
  if (dot != std::string::npos && dot >= 1 && (separator == std::string::npos || separator < dot)) {
    part = name.substr(0, dot);
    if (extension.empty() || extension[0] != '.') extension = name.substr(dot);
  }
  const size_t kept = kFileNamePartMax;
  if (part.size() > kept) part.resize(kept);
  if (extension.empty() || extension[0] != '.') part += '.';
  return (part + extension).substr(0, sizeof FileNameBuffer - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts = FuzzTexts(data, size);
  const std::string& name = texts[0];
  const std::string extension = texts.size() > 1 ? texts[1] : "";
  const char* built = FileMakeName(name.c_str(), extension.c_str());
  FuzzCheck(built == FileNameBuffer, "the result is FileNameBuffer");
  FuzzCheck(FileCurrentName == FileNameBuffer, "the built name is current");
  FuzzCheck(built == ExpectedName(name, extension), "the name follows the naming rule");
  return 0;
}
