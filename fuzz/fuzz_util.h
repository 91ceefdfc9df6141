// Shared by the libFuzzer harnesses: turning the fuzzer's bytes into texts,
// and failing a property so that libFuzzer keeps the input as a crash.
#ifndef TORVIK_FUZZ_FUZZ_UTIL_H_
#define TORVIK_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

/// The input cut at each NUL into texts: "a\0b" gives "a" and "b"; an input
/// without a NUL is one text, the empty input one empty text.
inline std::vector<std::string> FuzzTexts(const uint8_t* data, size_t size) {
  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back() += static_cast<char>(data[i]);
    }
  }
  return texts;
}

/// Names the property and aborts when it does not hold.
inline void FuzzCheck(bool holds, const char* property) {
  if (holds) return;
  (void)std::fprintf(stderr, "property does not hold: %s\n", property);  // aborts either way
  std::abort();
}

#endif  // TORVIK_FUZZ_FUZZ_UTIL_H_
