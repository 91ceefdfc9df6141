#include "gen/lowlevel.h"

#include "gen/platform.h"
#include "gen/test_helper.h"

namespace {
RawTransferProbe probe;
}  // namespace

void RawSetProbe(RawTransferProbe new_probe) { probe = new_probe; }

int32_t RawTransfer(int16_t handle, void* buffer, uint16_t count, int direction) {
  if (probe != nullptr) probe(handle, count, direction);
  // Any direction other than kRawRead writes.
  long moved =
      direction == kRawRead ? SysRead(handle, buffer, count) : SysWrite(handle, buffer, count);
  // Every negative result becomes -1.
  return moved < 0 ? -1 : static_cast<int32_t>(moved);
}
