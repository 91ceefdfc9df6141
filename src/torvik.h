// Names that the main module's files share.
#ifndef TORVIK_TORVIK_H_
#define TORVIK_TORVIK_H_

/// Source name of the main module in assertion messages. Like the line
/// numbers that its assertions pass with it (52 and 65 in the test data, 100
/// in a pass, 180 and 213 on the command line), it is part of the program's
/// output, "Assertion failed at 'TORVIK' line 65", and not where the check
/// stands in these files.
inline constexpr char kTorvikSource[] = "TORVIK";

#endif  // TORVIK_TORVIK_H_
