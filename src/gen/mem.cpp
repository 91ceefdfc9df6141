#include "gen/mem.h"

#include <cstdlib>
#include <cstring>

#include "gen/err.h"
#include "gen/test_helper.h"

namespace {

void* MemAreas[kMemAreaCount];
int top;

// The platform's allocator has no heap walk, so each tracked block carries a
// header that links it into its heap's list, and a guard word after its last
// byte. A write before or past a block damages one of the two.
constexpr uint32_t kHeaderGuard = 0x7E4D4F52;
constexpr uint32_t kTrailerGuard = 0x52D4A7E1;

enum HeapKind : uint32_t { kSmallHeap = 0x534D, kFarHeap = 0x4641 };

// 32 bytes, which keeps the payload aligned; the guard word lies right
// before the payload's first byte.
struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  uint32_t size;
  uint32_t kind;
  uint32_t offset;  // from the allocator's block to the header
  uint32_t guard;
};
static_assert(sizeof(BlockHeader) == 32, "a block header is 32 bytes");

struct Heap {
  HeapKind kind;
  BlockHeader* first;
};

Heap small_heap = {kSmallHeap, nullptr};
Heap far_heap = {kFarHeap, nullptr};

char* Payload(BlockHeader* header) { return reinterpret_cast<char*>(header + 1); }

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// A large block's payload is moved up to the next multiple of
// kMemFarAlignment within room taken for it; its header stands right before
// it and says how far it was moved.
void* HeapAllocate(Heap* heap, uint32_t size) {
  size_t room = heap->kind == kFarHeap ? kMemFarAlignment : 0;
  char* raw =
      static_cast<char*>(std::malloc(room + sizeof(BlockHeader) + size + sizeof kTrailerGuard));
  if (raw == nullptr) return nullptr;
  size_t offset = 0;
  if (room != 0) {
    uintptr_t payload = reinterpret_cast<uintptr_t>(raw) + sizeof(BlockHeader);
    offset = (room - payload % room) % room;
  }
  BlockHeader* header = reinterpret_cast<BlockHeader*>(raw + offset);
  header->prev = nullptr;
  header->next = heap->first;
  header->size = size;
  header->kind = heap->kind;
  header->offset = static_cast<uint32_t>(offset);
  header->guard = kHeaderGuard;
  std::memcpy(Payload(header) + size, &kTrailerGuard, sizeof kTrailerGuard);
  if (heap->first != nullptr) heap->first->prev = header;
  heap->first = header;
  return Payload(header);
}

void HeapGiveBack(Heap* heap, void* block) {
  BlockHeader* header = HeaderOf(block);
  if (header->prev != nullptr)
    header->prev->next = header->next;
  else
    heap->first = header->next;
  if (header->next != nullptr) header->next->prev = header->prev;
  header->guard = 0;
  std::free(reinterpret_cast<char*>(header) - header->offset);
}

int HeapWalk(const Heap& heap) {
  const BlockHeader* prev = nullptr;
  for (BlockHeader* header = heap.first; header != nullptr; header = header->next) {
    if (header->guard != kHeaderGuard || header->kind != heap.kind || header->prev != prev) {
      return -1;
    }
    uint32_t trailer;
    std::memcpy(&trailer, Payload(header) + header->size, sizeof trailer);
    if (trailer != kTrailerGuard) return -1;
    prev = header;
  }
  return 0;
}

}  // namespace

int heapcheck() { return HeapWalk(small_heap); }

int farheapcheck() { return HeapWalk(far_heap); }

void MemCheckHeaps() {
  if (heapcheck() < 0) ErrMessage(kHeapCorrupt);
  if (farheapcheck() < 0) ErrMessage(kFarHeapCorrupt);
}

// ErrMessage returns only for a null text; the returns after it keep the
// registry's bounds even so.
void MemRegister(void* address) {
  if (top == kMemAreaCount) {
    ErrMessage(kNotEnoughMemAreas);
    return;
  }
  MemAreas[top++] = address;
}

void MemRelease(const void* address) {
  int entry = top - 1;
  while (entry >= 0 && MemAreas[entry] != address) --entry;
  if (entry < 0) {
    ErrMessage(kMemReleaseFaulted);
    return;
  }
  MemAreas[entry] = nullptr;
  if (entry == top - 1) {
    while (top > 0 && MemAreas[top - 1] == nullptr) --top;
  }
}

int MemAreasInUse() { return top; }

namespace {

// Every tracked allocation and release, in its order: heap checks first; a
// new block is registered after the heap handed it out; a released block is
// struck from the registry before it goes back to its heap.
void* TrackedAllocate(Heap* heap, uint32_t size) {
  MemCheckHeaps();
  void* block = HeapAllocate(heap, size);
  if (block == nullptr) ErrMessage(kNotEnoughMemory);
  MemRegister(block);
  return block;
}

void TrackedRelease(Heap* heap, void* block) {
  MemCheckHeaps();
  MemRelease(block);
  HeapGiveBack(heap, block);
}

}  // namespace

void* MemAlloc(uint16_t size) { return TrackedAllocate(&small_heap, size); }

void MemFree(void* block) { TrackedRelease(&small_heap, block); }

void* MemFarAlloc(uint32_t size) { return TrackedAllocate(&far_heap, size); }

void MemFarFree(void* block) { TrackedRelease(&far_heap, block); }
