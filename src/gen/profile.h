// A pass's profile: what the program had handed to the system and what the
// drive under the file had moved, sampled by a second thread at a fixed
// interval from the pass's first clock reading to its second, into a fixed
// table of tracked memory; and the knee, the lasting fall in the drive's
// rate that the samples show. The pass itself does nothing for the profile
// between its clock readings but the one store a block it makes for the
// progress.
#ifndef TORVIK_GEN_PROFILE_H_
#define TORVIK_GEN_PROFILE_H_

#include <cstdint>

#include "gen/progress.h"

/// One reading: milliseconds since the pass's first clock reading, the
/// kbytes the program had handed to the system, and the kbytes the drive had
/// moved since then (-1 where its counters do not answer).
struct ProfileSample {
  int64_t ms;
  int64_t handed;
  int64_t drive;
};

/// A pass's samples in time order, the pass's start (all 0) first and its end
/// last; samples is null for a pass without a profile.
struct ProfileTable {
  ProfileSample* samples;
  int32_t count;
};

/// The sampling interval, and the samples a table holds. When the table is
/// full, every second sample goes and the interval doubles (ProfileHalve):
/// 2048 samples of 100 ms are 204.8 seconds, and after ten halvings a pass
/// of 58 hours still fits.
constexpr int32_t kProfileIntervalMs = 100;
constexpr int32_t kProfileCapacity = 2048;

/// A pass's profile while its thread samples, owned by the pass from
/// ProfileStart to ProfileStop.
struct Profile {
  ProfileTable table;
  int32_t capacity;     // samples the table holds
  int32_t interval_ms;  // the interval now, doubled at each halving
  const Progress* progress;
  int64_t kbytes;      // the pass's length
  intptr_t drive;      // FileDriveOpen's drive, or -1
  bool written;        // the drive's written bytes, not its read ones
  uint64_t base;       // the drive's bytes at the start
  uint64_t origin_ns;  // the start, on the monotonic clock
  intptr_t wake;       // what the thread sleeps on, given to stop it; or -1
  bool sampling;       // a thread samples
  intptr_t thread;
};

/// Starts sampling a pass of kbytes right before its first clock reading:
/// the handed kbytes from what the pass has left (progress->rest), the
/// drive's from its counters (drive from FileDriveOpen, or -1 for none;
/// written as for FileDriveBytes) against base, their reading right before.
/// The table (capacity samples of tracked memory, at least 4) is taken here,
/// every interval_ms the thread adds a sample. Where the thread cannot start
/// the profile holds the start and the end alone.
void ProfileStart(Profile* profile, const Progress* progress, int64_t kbytes, intptr_t drive,
                  bool written, uint64_t base, int32_t interval_ms = kProfileIntervalMs,
                  int32_t capacity = kProfileCapacity);

/// Right after the pass's second clock reading and the drive's reading after
/// it: tells the thread to stop, waits for it, drops the samples it took at
/// or past ms, and adds the pass's end, ms after the start with all of the
/// pass handed and drive_after the drive's bytes (drive_known false where
/// they could not be read). Returns the table, which ProfileFree lets go.
ProfileTable ProfileStop(Profile* profile, uint32_t ms, bool drive_known, uint64_t drive_after);

/// Lets go of a table's memory; nothing for one without samples.
void ProfileFree(ProfileTable* table);

/// Keeps the samples at the even places of a table, the start first, and
/// drops those between them: a table of count samples at one interval
/// becomes one of (count + 1) / 2 at twice that interval.
void ProfileHalve(ProfileTable* table);

/// A lasting fall in the drive's rate.
struct ProfileKnee {
  int64_t kbytes;       // what the drive had moved when its rate fell
  int64_t rate_before;  // kbytes per second
  int64_t rate_after;
};

/// The knee of a pass's samples, found by this rule: of every split of the
/// samples at one of them into an earlier and a later span, each at least
/// kKneeSpanMs long and holding at least a tenth of what the drive moved in
/// the pass, the one whose two least-squares lines of the drive's kbytes
/// against time leave the least squared error; the fall is reported when
/// the later line's rate is at most two thirds of the earlier's, and so is
/// the drive's mean rate over each half of the later span (a dip that ends
/// before the pass does, or a fall in the pass's last tenth, is no lasting
/// fall). The knee's kbytes are where the
/// two lines meet, kept between the split's neighbouring samples. False for
/// no fall, and for samples without the drive's counters.
bool ProfileFindKnee(const ProfileTable& table, ProfileKnee* knee);

constexpr int64_t kKneeSpanMs = 1000;

/// Writes the write and the read pass's tables to the file name as CSV: the
/// header "pass,ms,kbytes_handed,kbytes_drive", then a row a sample, "write"
/// or "read" first and the drive's column empty where it is -1. A table
/// without samples gives no rows. The file is created or emptied
/// (FileCreateOutput); every failure is the file layer's, naming it.
void ProfileWriteCsv(const char* name, const ProfileTable& write, const ProfileTable& read);

#endif  // TORVIK_GEN_PROFILE_H_
