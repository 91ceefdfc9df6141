/*
 * Asks Windows whether a debugger is attached and raises a breakpoint.
 */
#include <windows.h>

#include "gen/platform.h"

bool SysDebuggerAttached() { return IsDebuggerPresent() != 0; }

void SysDebugBreak() { DebugBreak(); }
