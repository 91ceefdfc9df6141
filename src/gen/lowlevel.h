// The library's low-level calls: the one call that moves file bytes.
#ifndef TORVIK_GEN_LOWLEVEL_H_
#define TORVIK_GEN_LOWLEVEL_H_

#include <cstdint>

/// Directions of a transfer, the numbers of the system's read and write
/// services. They are the function numbers of the DOS services; here they
/// only tell the two directions apart.
constexpr int kRawRead = 0x3F;
constexpr int kRawWrite = 0x40;

/// One system read or write of count bytes at buffer, as direction says.
/// Returns the bytes moved, or -1 when the system reports a failure. Bytes
/// move exactly as they are.
int32_t RawTransfer(int16_t handle, void* buffer, uint16_t count, int direction);

#endif  // TORVIK_GEN_LOWLEVEL_H_
