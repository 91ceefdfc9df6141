// The file layer's handle names: the operations that keep the name of each
// handle for the layer's messages, for file.cpp and its tests only.
#ifndef TORVIK_GEN_FILE_INTERNAL_H_
#define TORVIK_GEN_FILE_INTERNAL_H_

#include <cstdint>

#include "gen/file.h"

/// 1 when the handle's entry holds a name, else 0. Handles below 20 only.
int FileHasName(int16_t handle);

/// Stores a copy of name for the handle and makes the copy current.
void FileRemember(int16_t handle, const char* name);

/// Moves the handle's name into FileNameBuffer, makes it current, releases
/// the copy and empties the entry.
void FileForget(int16_t handle);

#endif  // TORVIK_GEN_FILE_INTERNAL_H_
