#include "gen/profile.h"

#include <cmath>
#include <cstdio>

#include "gen/err.h"
#include "gen/file.h"
#include "gen/mem.h"
#include "gen/platform.h"
#include "gen/progress.h"

namespace {

const char kProfileSource[] = "..\\GEN\\PROFILE";

int64_t MsSince(const Profile* profile, uint64_t ns) {
  return ns > profile->origin_ns ? static_cast<int64_t>((ns - profile->origin_ns) / 1000000) : 0;
}

// The drive's kbytes since the start, or -1 where the counters do not
// answer or went back.
int64_t DriveKbytes(const Profile* profile, bool known, uint64_t bytes) {
  if (!known || bytes < profile->base) return -1;
  return static_cast<int64_t>((bytes - profile->base) / 1024);
}

void Add(Profile* profile, const ProfileSample& sample) {
  ProfileTable* table = &profile->table;
  if (table->count == profile->capacity) {
    ProfileHalve(table);
    profile->interval_ms *= 2;
  }
  table->samples[table->count++] = sample;
}

// Like the progress's thread, it sleeps on a wake-up until its next sample
// or the word to stop, and reads from a table of descriptors of its own, so
// that the pass's transfers cost what they cost in a process of one thread;
// the drive's counters and the test file are open before it starts and it
// is joined before they are closed.
void SampleUntilStopped(void* argument) {
  SysThreadOwnDescriptors();
  Profile* profile = static_cast<Profile*>(argument);
  int64_t next = profile->interval_ms;
  for (;;) {
    if (SysWakeWait(profile->wake, profile->origin_ns + static_cast<uint64_t>(next) * 1000000)) {
      break;
    }
    int64_t now = MsSince(profile, SysNowNanoseconds());
    if (now < next) continue;
    int64_t rest = profile->progress->rest.load(std::memory_order_relaxed);
    uint64_t bytes = 0;
    bool known = profile->drive != -1 && FileDriveBytes(profile->drive, profile->written, &bytes);
    Add(profile, {now, profile->kbytes - rest / 1024, DriveKbytes(profile, known, bytes)});
    next = (now / profile->interval_ms + 1) * profile->interval_ms;
  }
}

// A least-squares line through samples first to last of the drive's kbytes
// against ms: its slope in kbytes per ms, its value at ms 0, and the sum of
// squared errors it leaves. Taken about the span's means, so that large
// values lose no precision.
struct Line {
  double slope;
  double at_zero;
  double error;
};
Line Fit(const ProfileSample* samples, int first, int last) {
  const double n = last - first + 1;
  double mean_t = 0;
  double mean_d = 0;
  for (int i = first; i <= last; ++i) {
    mean_t += static_cast<double>(samples[i].ms);
    mean_d += static_cast<double>(samples[i].drive);
  }
  mean_t /= n;
  mean_d /= n;
  double tt = 0;
  double td = 0;
  double dd = 0;
  for (int i = first; i <= last; ++i) {
    double t = static_cast<double>(samples[i].ms) - mean_t;
    double d = static_cast<double>(samples[i].drive) - mean_d;
    tt += t * t;
    td += t * d;
    dd += d * d;
  }
  double slope = tt > 0 ? td / tt : 0;
  double error = dd - slope * td;
  return {slope, mean_d - slope * mean_t, error > 0 ? error : 0};
}

// The drive's kbytes at ms, on the straight line between the samples
// around it.
double DriveAt(const ProfileTable& table, double ms) {
  const ProfileSample* s = table.samples;
  for (int i = 1; i < table.count; ++i) {
    if (static_cast<double>(s[i].ms) >= ms) {
      double span = static_cast<double>(s[i].ms - s[i - 1].ms);
      double part = span > 0 ? (ms - static_cast<double>(s[i - 1].ms)) / span : 1;
      return static_cast<double>(s[i - 1].drive) +
             part * static_cast<double>(s[i].drive - s[i - 1].drive);
    }
  }
  return static_cast<double>(s[table.count - 1].drive);
}

}  // namespace

void ProfileStart(Profile* profile, const Progress* progress, int64_t kbytes, intptr_t drive,
                  bool written, uint64_t base, int32_t interval_ms, int32_t capacity) {
  if (capacity < 4 || interval_ms <= 0) ErrAssert(kProfileSource, 10);
  const uint32_t size = static_cast<uint32_t>(capacity) * sizeof(ProfileSample);
  profile->table = {static_cast<ProfileSample*>(MemFarAlloc(size)), 0};
  profile->capacity = capacity;
  profile->interval_ms = interval_ms;
  profile->progress = progress;
  profile->kbytes = kbytes;
  profile->drive = drive;
  profile->written = written;
  profile->base = base;
  profile->table.samples[profile->table.count++] = {0, 0, drive != -1 ? 0 : -1};
  profile->origin_ns = SysNowNanoseconds();
  profile->wake = SysWakeMake();
  profile->sampling =
      profile->wake != -1 && SysThreadStart(SampleUntilStopped, profile, &profile->thread);
}

ProfileTable ProfileStop(Profile* profile, uint32_t ms, bool drive_known, uint64_t drive_after) {
  if (profile->sampling) {
    SysWakeGive(profile->wake);
    SysThreadJoin(profile->thread);
  }
  if (profile->wake != -1) SysWakeFree(profile->wake);
  profile->wake = -1;
  profile->sampling = false;
  ProfileTable* table = &profile->table;
  while (table->count > 1 && table->samples[table->count - 1].ms >= ms) --table->count;
  bool known = profile->drive != -1 && drive_known;
  Add(profile, {ms, profile->kbytes, DriveKbytes(profile, known, drive_after)});
  return *table;
}

void ProfileFree(ProfileTable* table) {
  if (table->samples != nullptr) MemFarFree(table->samples);
  *table = {nullptr, 0};
}

void ProfileHalve(ProfileTable* table) {
  int32_t kept = 0;
  for (int32_t i = 0; i < table->count; i += 2) table->samples[kept++] = table->samples[i];
  table->count = kept;
}

bool ProfileFindKnee(const ProfileTable& table, ProfileKnee* knee) {
  const ProfileSample* s = table.samples;
  const int last = table.count - 1;
  if (s == nullptr || last < 2) return false;
  for (int i = 0; i <= last; ++i) {
    if (s[i].drive < 0) return false;
  }
  const int64_t moved = s[last].drive - s[0].drive;
  if (moved <= 0) return false;
  int best = -1;
  double best_error = 0;
  for (int k = 1; k < last; ++k) {
    const int64_t before = s[k].drive - s[0].drive;
    if (s[k].ms - s[0].ms < kKneeSpanMs || s[last].ms - s[k].ms < kKneeSpanMs ||
        before * 10 < moved || (moved - before) * 10 < moved) {
      continue;
    }
    double error = Fit(s, 0, k).error + Fit(s, k, last).error;
    if (best == -1 || error < best_error) {
      best = k;
      best_error = error;
    }
  }
  if (best == -1) return false;
  const Line earlier = Fit(s, 0, best);
  const Line later = Fit(s, best, last);
  if (earlier.slope <= 0 || 3 * later.slope > 2 * earlier.slope) return false;
  // The lower rate must hold in each half of the later span: a dip that
  // ends, or a fall in the pass's last part that the span reaches back for
  // its kbytes, keeps one half fast.
  const double start = static_cast<double>(s[best].ms);
  const double end = static_cast<double>(s[last].ms);
  const double middle = (start + end) / 2;
  const double at_middle = DriveAt(table, middle);
  const double first_half = (at_middle - static_cast<double>(s[best].drive)) / (middle - start);
  const double second_half = (static_cast<double>(s[last].drive) - at_middle) / (end - middle);
  if (3 * first_half > 2 * earlier.slope || 3 * second_half > 2 * earlier.slope) return false;
  // Where the two lines meet, kept between the split's neighbours.
  double at = static_cast<double>(s[best].drive);
  if (earlier.slope > later.slope) {
    double ms = (later.at_zero - earlier.at_zero) / (earlier.slope - later.slope);
    at = earlier.at_zero + earlier.slope * ms;
  }
  const double low = static_cast<double>(s[best - 1].drive);
  const double high = static_cast<double>(s[best + 1].drive);
  if (!(at >= low)) at = low;
  if (at > high) at = high;
  *knee = {std::llround(at - static_cast<double>(s[0].drive)), std::llround(earlier.slope * 1000),
           std::llround(later.slope * 1000)};
  return true;
}

void ProfileWriteCsv(const char* name, const ProfileTable& write, const ProfileTable& read) {
  int16_t handle = FileCreateOutput(name);
  constexpr uint32_t kBufferSize = 32768;
  char* buffer = static_cast<char*>(MemFarAlloc(kBufferSize));
  uint32_t used = static_cast<uint32_t>(
      std::snprintf(buffer, kBufferSize, "pass,ms,kbytes_handed,kbytes_drive\n"));
  const struct {
    const char* pass;
    const ProfileTable* table;
  } passes[] = {{"write", &write}, {"read", &read}};
  for (const auto& pass : passes) {
    for (int32_t i = 0; pass.table->samples != nullptr && i < pass.table->count; ++i) {
      // A row is at most 4 + 1 + 3 * 20 + 3 characters and the line end.
      if (kBufferSize - used < 128) {
        FileWrite(handle, buffer, used);
        used = 0;
      }
      const ProfileSample& sample = pass.table->samples[i];
      char drive[24] = "";
      if (sample.drive >= 0) {
        (void)std::snprintf(drive, sizeof drive, "%lld", static_cast<long long>(sample.drive));
      }
      used += static_cast<uint32_t>(std::snprintf(
          buffer + used, kBufferSize - used, "%s,%lld,%lld,%s\n", pass.pass,
          static_cast<long long>(sample.ms), static_cast<long long>(sample.handed), drive));
    }
  }
  FileWrite(handle, buffer, used);
  MemFarFree(buffer);
  FileClose(handle);
}
