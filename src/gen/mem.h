// Tracked memory. Every block the program allocates is recorded in MemAreas
// while it is held, and both heaps are checked for damage before every
// allocation and every release. Each failure is raised and ends the process.
#ifndef TORVIK_GEN_MEM_H_
#define TORVIK_GEN_MEM_H_

#include <cstdint>

/// Entries in MemAreas. Cleared entries below the top (holes) are never
/// filled again: a new block always goes to the top.
constexpr int kMemAreaCount = 200;

/// A small block of size bytes from the small-block heap.
void* MemAlloc(uint16_t size);
void MemFree(void* block);

/// Where every large block starts: at a multiple of this many bytes, the
/// largest sector that a read past the system's cache must land on.
constexpr uint32_t kMemFarAlignment = 4096;

/// A large block of size bytes from the large-block heap, aligned to
/// kMemFarAlignment. "Far" is the name from segmented memory, where a large
/// block lay beyond the data segment; in a flat address space it means no
/// more than the large-block heap.
void* MemFarAlloc(uint32_t size);
void MemFarFree(void* block);

/// Records address at the top of MemAreas; "Not enough MemAreas" when all
/// 200 entries are in use, holes included.
void MemRegister(void* address);

/// Strikes address from MemAreas, newest entry first, and lowers the top past
/// any holes beneath it; "MemRelease is faulted" when it is not there.
void MemRelease(const void* address);

/// Walks both heaps, the small-block heap first, and raises the corruption
/// message of the first one found damaged.
void MemCheckHeaps();

/// The walks behind MemCheckHeaps: negative for a damaged heap.
int heapcheck();
int farheapcheck();

#endif  // TORVIK_GEN_MEM_H_
