// MakeTestPath on every directory for which it returns: the empty one and
// those whose path keeps the test file's whole name within the file layer's
// 124 characters before the extension (116 characters, 117 ending in the
// separator). Longer ones end the process with a usage error and are left to
// the unit tests. The path is the directory, a separator unless it ends in
// one, and the test file's name; the file layer builds the same name from
// it; nothing is written past the 256-byte buffer.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "gen/file.h"
#include "run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = FuzzTexts(data, size).front();
  bool ends_directory =
      !dir.empty() && (dir.back() == kFileSeparator || (kFileDriveColon && dir.back() == ':'));
  if (dir.size() > (ends_directory ? 117u : 116u)) return 0;

  // A buffer of exactly the size given, so that AddressSanitizer sees any
  // write past it.
  std::unique_ptr<char[]> out(new char[kPathBufferSize]);
  std::memset(out.get(), 'u', kPathBufferSize);
  const char* path = MakeTestPath(dir.c_str(), out.get(), kPathBufferSize);
  if (dir.empty()) {
    FuzzCheck(path == TestFileName, "an empty directory gives the test file's name itself");
    FuzzCheck(out[0] == 'u', "an empty directory leaves the buffer alone");
    return 0;
  }
  FuzzCheck(path == out.get(), "the path is built into the buffer");
  std::string expected =
      dir + (ends_directory ? "" : std::string(1, kFileSeparator)) + TestFileName;
  FuzzCheck(path == expected, "the path joins the directory and the test file's name");
  FuzzCheck(std::strcmp(FileMakeName(path, ""), path) == 0, "the file layer keeps the whole name");
  return 0;
}
