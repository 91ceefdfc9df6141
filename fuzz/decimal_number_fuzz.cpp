// The number rule of the numeric options against the C library's own "%ld"
// conversion: DecimalNumber must find a number exactly where strtol converts
// one, and give strtol's value held to the signed 32-bit range.
#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzTexts(data, size).front();
  const int32_t untouched = 12345;
  int32_t value = untouched;
  bool found = DecimalNumber(text.c_str(), &value);

  // The program never changes the locale, so strtol skips exactly the six
  // blanks of the "C" locale; long has 64 bits on every POSIX target here.
  char* end = nullptr;
  long long expected = std::strtoll(text.c_str(), &end, 10);
  FuzzCheck(found == (end != text.c_str()), "a number is found exactly where strtol finds one");
  if (!found) {
    FuzzCheck(value == untouched, "the value is left alone when no number is found");
    return 0;
  }
  if (expected > INT32_MAX) expected = INT32_MAX;
  if (expected < INT32_MIN) expected = INT32_MIN;
  FuzzCheck(value == expected, "the value is strtol's, held to the 32-bit range");
  return 0;
}
