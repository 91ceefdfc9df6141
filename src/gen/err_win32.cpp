#include <windows.h>

#include <cstdlib>

#include "gen/platform.h"

void SysExit(int status) { std::exit(status); }

bool SysDebuggerAttached() { return IsDebuggerPresent() != 0; }

void SysDebugBreak() { DebugBreak(); }
