#include "gen/hold.h"

#include <csignal>
#include <cstring>

#include "gen/platform.h"

namespace {

// The file HoldCreate made last, which the process holds until it lets go.
// An interrupt's cleanup reads it, so it counts only while recorded is set,
// which is cleared before and set after every change.
struct OwnFile {
  char name[kHoldNameMax + 1];
  SysHeldFile held;
};
OwnFile own_file = {"", {{0, 0}, -1}};
volatile std::sig_atomic_t own_file_recorded;
// Set from HoldDeleteOnInterrupt to HoldRelease: the run that holds the file
// wants it gone if it is interrupted.
volatile std::sig_atomic_t delete_on_interrupt;

bool IsOwnFile(const char* name) {
  return own_file_recorded != 0 && std::strcmp(name, own_file.name) == 0;
}

void DeleteOwnFileOnInterrupt() {
  if (delete_on_interrupt != 0 && own_file_recorded != 0) {
    SysDeleteHeld(own_file.name, own_file.held);
  }
}

void LetGoOfOwnFile() {
  own_file_recorded = 0;
  SysRelease(&own_file.held);
}

}  // namespace

// An interrupt between the create and the recording would leave the file
// behind, made but not yet known to the cleanup: it waits until the file is
// recorded, and then takes it along as at any other moment.
int16_t HoldCreate(const char* name) {
  LetGoOfOwnFile();
  size_t size = std::strlen(name) + 1;
  if (size > sizeof own_file.name) {
    SysClearLastError();
    return -1;
  }
  SysHeldFile held = {{0, 0}, -1};
  SysDeferInterrupts();
  int16_t handle = static_cast<int16_t>(SysCreate(name, &held));
  if (handle != -1) {
    std::memcpy(own_file.name, name, size);
    own_file.held = held;
    own_file_recorded = 1;
  }
  SysAllowInterrupts();
  return handle;
}

int16_t HoldOpen(const char* name, int mode) {
  SysFileId id = {0, 0};
  int16_t handle = static_cast<int16_t>(SysOpen(name, mode, &id));
  if (handle != -1 && IsOwnFile(name) && !SysSameFile(id, own_file.held.id)) {
    // Another file has been put in place of the one this process made.
    (void)SysClose(handle);
    SysClearLastError();
    handle = -1;
  }
  return handle;
}

void HoldDelete(const char* path) {
  if (IsOwnFile(path)) {
    SysDeleteHeld(path, own_file.held);
  } else {
    SysDelete(path);
  }
}

const char* HoldFileLeft() {
  SysFileId named = {0, 0};
  if (own_file_recorded == 0 || !SysIdentify(own_file.name, &named)) return nullptr;
  return SysSameFile(named, own_file.held.id) ? own_file.name : nullptr;
}

void HoldRelease() {
  delete_on_interrupt = 0;
  LetGoOfOwnFile();
}

void HoldDeleteOnInterrupt() {
  delete_on_interrupt = 1;
  SysOnInterrupt(DeleteOwnFileOnInterrupt);
}
