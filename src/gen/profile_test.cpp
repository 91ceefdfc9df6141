#include "gen/profile.h"

#include <atomic>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "gen/err.h"
#include "gen/file.h"
#include "gen/mem.h"
#include "gen/platform.h"
#include "gen/test_helper.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// The drive's rate in kbytes per second over a stretch of milliseconds.
struct Stretch {
  int64_t ms;
  double rate;
};

// A pass's samples every interval ms, as the thread takes them, of a drive
// that keeps to stretches one after another; noise, when not 0, moves each
// sample's kbytes by up to that share of what the interval moved, with a
// fixed seed. The program handed its kbytes as a write through the cache
// does: all of them within the first 300 ms, the drive lagging behind.
std::vector<ProfileSample> Samples(const std::vector<Stretch>& stretches, int64_t interval = 100,
                                   double noise = 0) {
  const int64_t total_ms = std::accumulate(stretches.begin(), stretches.end(), int64_t{0},
                                           [](int64_t ms, const Stretch& s) { return ms + s.ms; });
  auto drive_at = [&](int64_t ms) {
    double kbytes = 0;
    for (const Stretch& s : stretches) {
      int64_t part = ms < s.ms ? ms : s.ms;
      kbytes += s.rate * static_cast<double>(part) / 1000;
      ms -= part;
      if (ms <= 0) break;
    }
    return kbytes;
  };
  const int64_t whole = static_cast<int64_t>(drive_at(total_ms));
  std::vector<ProfileSample> samples;
  uint32_t seed = 12345;
  for (int64_t ms = 0;; ms += interval) {
    if (ms > total_ms) ms = total_ms;
    double kbytes = drive_at(ms);
    if (noise != 0 && ms != 0 && ms != total_ms) {
      seed = seed * 1103515245u + 12345u;
      double unit = static_cast<double>((seed >> 8) % 2001) / 1000 - 1;  // -1 to 1
      kbytes += unit * noise * (drive_at(ms) - drive_at(ms - interval));
    }
    int64_t handed = ms >= 300 ? whole : whole * ms / 300;
    samples.push_back({ms, handed, static_cast<int64_t>(kbytes)});
    if (ms == total_ms) break;
  }
  return samples;
}

ProfileTable TableOf(std::vector<ProfileSample>* samples) {
  return {samples->data(), static_cast<int32_t>(samples->size())};
}

// The rule on tables of samples: a lasting fall is found with its kbytes and
// both rates within 5 %; a steady drive, the page cache filling before the
// drive starts, a dip shorter than a second, a rise and noise give none.
TEST(ProfileKneeTest, FindsALastingFallAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<ProfileSample> samples;
    bool knee;
    ProfileKnee expected;
  };
  const Case cases[] = {
      {"steady: all handed to the cache in 300 ms, the rest is the flush",
       Samples({{10000, 30720}}),
       false,
       {}},
      {"one fall", Samples({{3000, 40960}, {7000, 8192}}), true, {122880, 40960, 8192}},
      {"one fall at 96 MiB of 160",
       Samples({{2400, 40960}, {8000, 8192}}),
       true,
       {98304, 40960, 8192}},
      {"a slow start: the drive idle while the cache fills",
       Samples({{400, 0}, {9600, 30720}}),
       false,
       {}},
      {"a slow start, then a fall",
       Samples({{300, 0}, {3000, 40960}, {7000, 8192}}),
       true,
       {122880, 40960, 8192}},
      {"a dip shorter than a second", Samples({{4000, 30720}, {900, 0}, {5000, 30720}}), false, {}},
      {"a dip shorter than a second near the end",
       Samples({{8000, 30720}, {900, 0}, {1100, 30720}}),
       false,
       {}},
      {"the flush's last 300 ms slower", Samples({{9700, 30720}, {300, 10000}}), false, {}},
      {"a rise", Samples({{3000, 8192}, {7000, 40960}}), false, {}},
      {"a fall of less than a third", Samples({{4000, 30000}, {6000, 21000}}), false, {}},
      {"noise", Samples({{10000, 30720}}, 100, 0.4), false, {}},
      {"a fall in noise",
       Samples({{3000, 40960}, {7000, 8192}}, 100, 0.4),
       true,
       {122880, 40960, 8192}},
      {"a drive whose counter moves in steps of 600 ms", Samples({{10000, 8192}}, 600), false, {}},
      {"a fall in the last tenth of the kbytes", Samples({{9000, 40960}, {1500, 4096}}), false, {}},
      {"a fall in a pass of three seconds",
       Samples({{1500, 40960}, {1500, 8192}}),
       true,
       {61440, 40960, 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProfileSample> samples = c.samples;
    ProfileKnee knee = {-1, -1, -1};
    ASSERT_EQ(ProfileFindKnee(TableOf(&samples), &knee), c.knee)
        << knee.kbytes << " kbytes, " << knee.rate_before << " to " << knee.rate_after;
    if (!c.knee) continue;
    EXPECT_NEAR(knee.kbytes, c.expected.kbytes, c.expected.kbytes * 0.05);
    EXPECT_NEAR(knee.rate_before, c.expected.rate_before, c.expected.rate_before * 0.05);
    EXPECT_NEAR(knee.rate_after, c.expected.rate_after, c.expected.rate_after * 0.05);
  }
}

// Samples without the drive's counters, or of a drive that moved nothing,
// have no knee.
TEST(ProfileKneeTest, NoKneeWithoutTheDrive) {
  std::vector<ProfileSample> samples = Samples({{3000, 40960}, {7000, 8192}});
  samples[5].drive = -1;
  ProfileKnee knee = {};
  EXPECT_FALSE(ProfileFindKnee(TableOf(&samples), &knee));
  std::vector<ProfileSample> idle = Samples({{10000, 0}});
  EXPECT_FALSE(ProfileFindKnee(TableOf(&idle), &knee));
  std::vector<ProfileSample> two = {{0, 0, 0}, {5000, 10, 10}};
  EXPECT_FALSE(ProfileFindKnee(TableOf(&two), &knee));
  EXPECT_FALSE(ProfileFindKnee({nullptr, 0}, &knee));
}

// Halving keeps the start and every second sample after it; the knee of a
// table that had to halve is the knee of the whole one, within 5 %.
TEST(ProfileHalveTest, KeepsEverySecondSampleAndTheKnee) {
  std::vector<ProfileSample> samples = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
  ProfileTable table = TableOf(&samples);
  ProfileHalve(&table);
  ASSERT_EQ(table.count, 3);
  EXPECT_EQ(samples[1].ms, 2);
  EXPECT_EQ(samples[2].ms, 4);
  std::vector<ProfileSample> long_pass = Samples({{30000, 40960}, {70000, 8192}});
  ProfileTable halved = TableOf(&long_pass);
  for (int i = 0; i < 4; ++i) ProfileHalve(&halved);
  EXPECT_EQ(halved.count, 63);
  ProfileKnee knee = {};
  ASSERT_TRUE(ProfileFindKnee(halved, &knee));
  EXPECT_NEAR(knee.kbytes, 1228800, 1228800 * 0.05);
  EXPECT_NEAR(knee.rate_before, 40960, 40960 * 0.05);
  EXPECT_NEAR(knee.rate_after, 8192, 8192 * 0.05);
}

// The drive's counters as a test sets them: a number of bytes that grows by
// a megabyte at each reading, read by the profile's thread.
std::atomic<uint64_t> drive_bytes;
bool GrowingDrive(bool /*written*/, uint64_t* bytes) {
  *bytes = drive_bytes.fetch_add(1 << 20) + (1 << 20);
  return true;
}

// The thread samples at its interval from the start to the stop, and a full
// table halves: the samples stay within the table, in time order, from the
// start at 0 to the pass's end, which ProfileStop adds with the drive's
// reading after the pass.
TEST(ProfileThreadTest, SamplesFromStartToStopWithinItsTable) {
  FileSetDriveSource(GrowingDrive);
  drive_bytes = 1000 << 20;
  Progress progress;
  progress.rest.store(int64_t{640} * 1024);
  Profile profile;
  ProfileStart(&profile, &progress, 640, 0, true, 1000 << 20, 5, 8);
  SysSleepMs(150);
  progress.rest.store(int64_t{320} * 1024);
  SysSleepMs(150);
  uint64_t after = drive_bytes + (7 << 20);
  ProfileTable table = ProfileStop(&profile, 300, true, after);
  FileSetDriveSource(nullptr);
  ASSERT_GE(table.count, 3);
  EXPECT_LE(table.count, 8);
  EXPECT_GT(profile.interval_ms, 5) << "the table never halved";
  const ProfileSample& first = table.samples[0];
  EXPECT_EQ(first.ms, 0);
  EXPECT_EQ(first.handed, 0);
  EXPECT_EQ(first.drive, 0);
  for (int i = 1; i < table.count; ++i) {
    EXPECT_GT(table.samples[i].ms, table.samples[i - 1].ms);
    EXPECT_GE(table.samples[i].drive, table.samples[i - 1].drive);
    EXPECT_GE(table.samples[i].handed, table.samples[i - 1].handed);
  }
  const ProfileSample& last = table.samples[table.count - 1];
  EXPECT_EQ(last.ms, 300);
  EXPECT_EQ(last.handed, 640);
  EXPECT_EQ(last.drive, static_cast<int64_t>((after - (1000u << 20)) / 1024));
  ProfileFree(&table);
  EXPECT_EQ(table.samples, nullptr);
}

// Without counters the drive's column is -1 in every sample.
TEST(ProfileThreadTest, WithoutCountersTheDriveIsUnknown) {
  Progress progress;
  progress.rest.store(int64_t{64} * 1024);
  Profile profile;
  ProfileStart(&profile, &progress, 64, -1, false, 0, 10, 16);
  SysSleepMs(50);
  ProfileTable table = ProfileStop(&profile, 60, false, 0);
  ASSERT_GE(table.count, 2);
  for (int i = 0; i < table.count; ++i) EXPECT_EQ(table.samples[i].drive, -1);
  EXPECT_EQ(table.samples[table.count - 1].handed, 64);
  ProfileFree(&table);
}

// The file: the header, then the write pass's rows and the read pass's, the
// drive's column empty where it is unknown; a name that cannot be created is
// the file layer's failure, naming it.
TEST(ProfileCsvTest, WritesTheHeaderAndARowASample) {
  ScopedTempDir dir;
  std::vector<ProfileSample> write = {{0, 0, 0}, {100, 4096, 1024}, {250, 8192, 8200}};
  std::vector<ProfileSample> read = {{0, 0, -1}, {90, 8192, -1}};
  std::string name = dir.Join("profile.csv");
  ProfileWriteCsv(name.c_str(), TableOf(&write), TableOf(&read));
  EXPECT_EQ(ReadFile(name),
            "pass,ms,kbytes_handed,kbytes_drive\n"
            "write,0,0,0\n"
            "write,100,4096,1024\n"
            "write,250,8192,8200\n"
            "read,0,0,\n"
            "read,90,8192,\n");
  ProfileWriteCsv(name.c_str(), {nullptr, 0}, TableOf(&read));
  EXPECT_EQ(ReadFile(name), "pass,ms,kbytes_handed,kbytes_drive\nread,0,0,\nread,90,8192,\n");
  std::string missing = dir.Join("missing") + kFileSeparator + "profile.csv";
  ExpectExit([&] { ProfileWriteCsv(missing.c_str(), TableOf(&write), TableOf(&read)); }, 9,
             "Can't create file " + missing);
  EXPECT_EQ(MemAreasInUse(), 0);
}

// A long profile goes out in several writes, every row whole.
TEST(ProfileCsvTest, LongProfileKeepsEveryRow) {
  ScopedTempDir dir;
  std::vector<ProfileSample> write;
  for (int64_t i = 0; i < kProfileCapacity; ++i) write.push_back({i * 100, i * 1000, i * 999});
  std::string name = dir.Join("long.csv");
  ProfileWriteCsv(name.c_str(), TableOf(&write), {nullptr, 0});
  std::vector<std::string> rows = Lines(ReadFile(name));
  ASSERT_EQ(rows.size(), static_cast<size_t>(kProfileCapacity) + 1);
  EXPECT_EQ(rows[kProfileCapacity], "write,204700,2047000,2044953");
}

}  // namespace
