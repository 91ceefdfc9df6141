#include "gen/con.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/platform.h"

namespace {

// Whether a terminal may take bytes 0x80 to 0x9F for controls: a terminal
// of eight-bit characters does, and one of UTF-8 the characters U+0080 to
// U+009F. The Windows console shows them as its code page's letters.
#ifdef _WIN32
constexpr bool kEightBitControls = false;
#else
constexpr bool kEightBitControls = true;
#endif

// The bytes of the UTF-8 character at text, 1 to 4, or 0 when the bytes
// there are none: no overlong form, no surrogate, nothing past U+10FFFF.
int CharacterLength(const unsigned char* text) {
  unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text[1] < low || text[1] > high) return 0;
  for (int i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return length;
}

// How many bytes at text make one control character to escape (0 for none),
// and in *length how many make the character.
int ControlBytes(const unsigned char* text, int* length) {
  *length = 1;
  if (text[0] < 0x20 || text[0] == 0x7F) return 1;
  if (text[0] < 0x80 || !kEightBitControls) return 0;
  int character = CharacterLength(text);
  if (character == 0) return text[0] <= 0x9F ? 1 : 0;
  *length = character;
  return text[0] == 0xC2 && text[1] <= 0x9F ? 2 : 0;
}

// Each stream's name as ConOutputName and ConErrorName give it.
char shown_names[2][kConFormatSize];

const char* ShownName(const char* name, SysStream stream, char* shown) {
  if (!SysIsTerminal(stream)) return name;
  const auto* at = reinterpret_cast<const unsigned char*>(name);
  size_t used = 0;
  while (*at != '\0') {
    int length = 0;
    int control = ControlBytes(at, &length);
    size_t needed = control != 0 ? static_cast<size_t>(control) * 4 : static_cast<size_t>(length);
    if (used + needed > kConFormatSize - 2) break;
    for (int i = 0; i < control; ++i) {
      (void)std::snprintf(shown + used, 5, "\\%03o", at[i]);  // fits
      used += 4;
    }
    if (control == 0) {
      std::memcpy(shown + used, at, static_cast<size_t>(length));
      used += static_cast<size_t>(length);
    }
    at += length;
  }
  shown[used] = '\0';
  return shown;
}

}  // namespace

bool ConStartup() { return SysStartup(); }

const char* ConOutputName(const char* name) { return ShownName(name, kSysOutput, shown_names[0]); }

const char* ConErrorName(const char* name) { return ShownName(name, kSysErrors, shown_names[1]); }

void ConWrite(const char* text) { SysConsoleWrite(text, std::strlen(text)); }

void ConErrorWrite(const char* text) { SysErrorWrite(text, std::strlen(text)); }

bool ConOutputIsTerminal() { return SysIsTerminal(kSysOutput); }

bool ConErrorsAreTerminal() { return SysIsTerminal(kSysErrors); }

int ConErrorColumns() { return SysErrorColumns(); }

void ConEndLine(const char* last) {
  size_t length = std::strlen(last);
  if (length != 0 && last[length - 1] != '\n' && ConOutputIsTerminal()) ConWrite("\n");
}

void ConVPrintf(const char* format, va_list args) {
  char buffer[kConFormatSize];
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  // vsnprintf returns the untruncated length, so 1022 passes and 1023 exits.
  if (length >= kConFormatSize - 1) std::exit(kConTooLongStatus);
  // Zero is empty text and a negative length a formatting error; neither is written.
  if (length > 0) ConWrite(buffer);
}

void ConPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ConVPrintf(format, args);
  va_end(args);
}

void ConAttrError() {}

void ConAttrNormal() {}

void ConErrVPrintf(const char* format, va_list args) {
  ConAttrError();
  ConVPrintf(format, args);
  ConAttrNormal();
}

void ConErrPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ConErrVPrintf(format, args);
  va_end(args);
}
