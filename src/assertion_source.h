// The main module's name in assertion messages, shared by its files.
#ifndef TORVIK_ASSERTION_SOURCE_H_
#define TORVIK_ASSERTION_SOURCE_H_

/// Source name of the main module in assertion messages. Like the line
/// number that each assertion passes with it, written at its check, it is
/// part of the program's output, "Assertion failed at 'TORVIK' line 65", and
/// not where the check stands in these files.
inline constexpr char kTorvikSource[] = "TORVIK";

#endif  // TORVIK_ASSERTION_SOURCE_H_
