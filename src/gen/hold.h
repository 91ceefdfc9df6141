// The test file's hold: the one file that this process created and keeps
// every other run out of until it lets go. Under that file's name the file
// layer's open finds that very file or none and its delete removes that file
// only, and from HoldDeleteOnInterrupt on an interrupt takes the file along.
#ifndef TORVIK_GEN_HOLD_H_
#define TORVIK_GEN_HOLD_H_

#include <cstdint>

/// The most characters of a name that the hold records, as many as the file
/// layer's built names have.
constexpr int kHoldNameMax = 128;

/// Creates name, or empties the file that stands there, open for reading and
/// writing, and holds the file: no other run can create it meanwhile. Only a
/// plain file with one name that no other run holds is taken (a link, a named
/// pipe or a second name at its place is refused and left as it was), and
/// nothing is emptied before that is known. The process holds one file at a
/// time: the one held before is let go first. An interrupt that comes during
/// the create waits until the new file is known to the cleanup. Returns the
/// handle, or -1 with nothing held; a name longer than kHoldNameMax is
/// refused.
int16_t HoldCreate(const char* name);

/// Opens name with mode (SysOpenReadOnly), only a plain file, never
/// following a link and never waiting; under the held file's name, only that
/// very file. Returns the handle, or -1.
int16_t HoldOpen(const char* name, int mode);

/// Deletes the file at path; under the held file's name, that file only, and
/// only while the name still names it. A failure is ignored.
void HoldDelete(const char* path);

/// The held file's name while that name still names the very file this
/// process made, else null: the file that a failure would leave behind.
const char* HoldFileLeft();

/// Lets go of the held file, which another run may then create, and ends
/// HoldDeleteOnInterrupt.
void HoldRelease();

/// From now on to HoldRelease, an interrupt (Ctrl-C, SIGTERM, SIGHUP; on
/// Windows Ctrl-C, Ctrl-Break or the console's closing) deletes the held
/// file, while its name still names it; every interrupt then ends the process
/// as it would have without this. An interrupt that was ignored when the
/// process started stays ignored.
void HoldDeleteOnInterrupt();

#endif  // TORVIK_GEN_HOLD_H_
