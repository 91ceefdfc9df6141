// Console output. Every text goes to standard output in one write call,
// formatted into a 1024-character buffer of its own.
#ifndef TORVIK_GEN_CON_H_
#define TORVIK_GEN_CON_H_

#include <cstdarg>
#include <cstdint>

/// Size of each call's format buffer. A text of kConFormatSize - 1 characters
/// or more ends the process with kConTooLongStatus and writes nothing.
constexpr int kConFormatSize = 1024;

/// Exit status of a text too long for the format buffer.
constexpr int kConTooLongStatus = 1;

/// Prepares the process for console output (SysStartup); the program calls
/// it first. False when a standard descriptor is closed and could not be
/// filled: the program must then stop before it touches any file.
bool ConStartup();

/// Writes text to standard output in one write; failures go unnoticed.
void ConWrite(const char* text);

/// Formats and writes one text; see kConFormatSize for the limit.
void ConVPrintf(const char* format, va_list args);
void ConPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Hooks around error output. They do nothing: error output looks exactly
/// like normal output and goes to the same place.
void ConAttrError();
void ConAttrNormal();

/// ConVPrintf between the two attribute hooks.
void ConErrVPrintf(const char* format, va_list args);
void ConErrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // TORVIK_GEN_CON_H_
