// The file layer: the system's handle-based file services behind operations
// that never hand a failure back. Each one does all it was asked or raises a
// message that names the file: the layer keeps a copy of the name of every
// handle it opened, and one current name for the next failure message.
#ifndef TORVIK_GEN_FILE_H_
#define TORVIK_GEN_FILE_H_

#include <cstdint>

// Path conventions. The separator ends a name's last component and is what
// MakeTestPath inserts after a directory; on Windows a trailing drive colon
// also ends a directory.
#ifdef _WIN32
constexpr char kFileSeparator = '\\';
constexpr bool kFileDriveColon = true;
#else
constexpr char kFileSeparator = '/';
constexpr bool kFileDriveColon = false;
#endif

/// The layer accepts handles 0 to kFileHandleCount - 1.
constexpr int kFileHandleCount = 20;
/// The most characters of a built name before its extension.
constexpr int kFileNamePartMax = 124;

/// Builds a name into the layer's name buffer, at most 128 characters, makes
/// it the name that the next failure message shows, and returns it. An extension
/// without a leading dot is a default, used when the name's last component
/// has none; one with a leading dot replaces the name's own. The name part
/// keeps at most kFileNamePartMax characters.
const char* FileMakeName(const char* name, const char* extension);

/// True when FileMakeName keeps name's whole part before its extension: at
/// most kFileNamePartMax characters.
bool FileNameFits(const char* name);

/// Creates the built name, or empties an existing file, open for reading and
/// writing, and holds the file (HoldCreate); "Can't create file %s", with
/// everything left as it was, also for a link, a named pipe or a second name
/// at its place and for a file that another run holds. Returns the handle.
int16_t FileCreate(const char* name, const char* extension);

/// Creates name, or empties the file that stands there, open for writing
/// alone, as an output of the run that the user names: the name as given,
/// not built, not held, and a link there followed as any output's is. "Can't
/// create file %s" with the system's reason. Returns the handle.
int16_t FileCreateOutput(const char* name);

/// Opens the built name with mode, or, when name begins with two
/// backslashes, takes over the open handle whose decimal number follows them
/// and rewinds it. A failed open raises message, or an assertion when
/// message is null. Returns the handle. The open never follows a link and
/// never waits: only a plain file opens, and under the name of the held file,
/// only that very file.
int16_t FileOpenAs(const char* name, const char* extension, int mode, const char* message);

/// FileOpenAs for reading only, with "File %s not found".
int16_t FileOpen(const char* name, const char* extension);

/// Move exactly count bytes at the handle's position, in chunks of at most
/// 60 KiB, one system call each. "File %s is too short" when the file ends first, "Disk full
/// writing file %s" for a short write or a full drive (no space, a quota or
/// the file size limit reached); any other refused transfer raises the
/// system's text for the error, which names no file, as FileClose does.
void FileRead(int16_t handle, void* buffer, uint32_t count);
void FileWrite(int16_t handle, void* buffer, uint32_t count);

/// Sets the position to position bytes from the start; "Seek error for %s".
void FileSeek(int16_t handle, int32_t position);

/// Commits what was written through the handle, which is open for writing,
/// to the drive with one system call, and keeps the handle open. Returns
/// false when the file system cannot flush at all (the run goes on without
/// it), else true; a refused flush raises what FileClose raises for it.
bool FileFlush(int16_t handle);

/// Asks the system to start writing count bytes of the handle's file from
/// offset to the drive now, without waiting for them (on Linux
/// sync_file_range's SYNC_FILE_RANGE_WRITE; nothing on Windows). A refusal is
/// no failure: the flush writes them then.
void FileStartWriteback(int16_t handle, int64_t offset, int64_t count);

/// Asks the system to put the handle's file out of its cache. A refusal is
/// no failure: the file is then read as the system holds it, which
/// FileCachedKbytes shows.
void FileDropCache(int16_t handle);

/// The kbytes of the first kbytes * 1024 bytes of the handle's file that the
/// system holds in memory, found without reading them; 0 when the system
/// cannot tell.
int64_t FileCachedKbytes(int16_t handle, int64_t kbytes);

/// The drive under the handle's file, as its own counters see it, all of
/// its devices for a file system that spans several: a number for
/// FileDriveBytes and FileDriveClose, or -1 when the system cannot tell (no
/// block device below the file system, no counters, a refused query), which
/// is no failure. At most two drives are open at a time.
intptr_t FileDriveOpen(int16_t handle);

/// Sets *bytes to the bytes that drive has written (written set) or read
/// since it began counting, the sum over its devices, with one system call
/// for each device. False when it cannot tell, also for a drive of -1.
bool FileDriveBytes(intptr_t drive, bool written, uint64_t* bytes);

/// Lets go of drive; nothing for -1.
void FileDriveClose(intptr_t drive);

/// Commits what was written through the handle to the drive, closes the
/// handle and forgets its name. A flush that finds no space left raises
/// "Disk full writing file %s"; any other refused flush or close raises the
/// system's text for the error, which names no file.
void FileClose(int16_t handle);

/// Deletes the file at path; a failure is ignored. Under the name of the
/// held file, it deletes that file only, and only while the name still
/// names it.
void FileDelete(const char* path);

/// The bytes of free space that the file system holding directory gives
/// this user, without what it keeps for its administrator, and in
/// *in_memory whether that file system is held in memory (a tmpfs, a ramfs,
/// a RAM disk), asked without making anything there. Where the system
/// cannot tell, "Can't create file %s" with name, the file to be made in
/// directory, and the system's reason.
uint64_t FileFreeSpace(const char* directory, const char* name, bool* in_memory);

/// True when path names an existing directory, following links. It only
/// asks the system about the name: nothing is opened or changed, and a
/// failure to look is the answer false.
bool FileIsDirectory(const char* path);

#endif  // TORVIK_GEN_FILE_H_
