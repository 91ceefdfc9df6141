#include "gen/profile.h"

#include <atomic>
#include <cstdlib>
#include <numeric>
#include <sstream>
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

// The figures of a knee in a case's field: "KBYTES RATE RATE", or "none".
bool KneeOf(const std::string& text, ProfileKnee* knee) {
  if (text == "none") return false;
  std::istringstream words(text);
  EXPECT_TRUE(words >> knee->kbytes >> knee->rate_before >> knee->rate_after) << text;
  return true;
}

// The samples of a case's field: "samples MS:KBYTES ..." one by one ("-" for
// no counters), or "stretches MS@RATE ..." for Samples with the options
// every, noise, halved (ProfileHalve that many times) and unknown (that
// sample without the drive's counters).
std::vector<ProfileSample> CaseSamples(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  words >> word;
  std::vector<ProfileSample> samples;
  if (word == "samples") {
    while (words >> word) {
      const std::string::size_type colon = word.find(':');
      const std::string kbytes = word.substr(colon + 1);
      samples.push_back(
          {std::stoll(word.substr(0, colon)), 0, kbytes == "-" ? -1 : std::stoll(kbytes)});
    }
    return samples;
  }
  EXPECT_EQ(word, "stretches") << text;
  std::vector<Stretch> stretches;
  int64_t every = 100;
  double noise = 0;
  int halved = 0;
  int unknown = -1;
  while (words >> word) {
    const std::string::size_type at = word.find('@');
    if (at != std::string::npos) {
      stretches.push_back({std::stoll(word.substr(0, at)), std::stod(word.substr(at + 1))});
      continue;
    }
    std::string value;
    words >> value;
    if (word == "every") {
      every = std::stoll(value);
    } else if (word == "noise") {
      noise = std::stod(value);
    } else if (word == "halved") {
      halved = std::stoi(value);
    } else if (word == "unknown") {
      unknown = std::stoi(value);
    } else {
      ADD_FAILURE() << "no such option: " << word;
    }
  }
  samples = Samples(stretches, every, noise);
  for (int i = 0; i < halved; ++i) {
    ProfileTable table = TableOf(&samples);
    ProfileHalve(&table);
    samples.resize(static_cast<size_t>(table.count));
  }
  if (unknown >= 0) samples.at(static_cast<size_t>(unknown)).drive = -1;
  return samples;
}

// The rule on the table of cases that torvik-report's copy of it is tested
// on too (its head says its form): a lasting fall is found with its kbytes
// and both rates within 5 % of the drive's and exactly the figures the table
// holds, which torvik-report must find as well; a steady drive, the page
// cache filling before the drive starts, a dip, a rise, noise and samples
// without the drive's counters give none.
TEST(ProfileKneeTest, FindsALastingFallAndNothingElse) {
  int cases = 0;
  for (std::string line : Lines(ReadFile(TORVIK_KNEE_CASES))) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::string::size_type from = 0;;) {
      const std::string::size_type bar = line.find(" | ", from);
      fields.push_back(line.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 3;
    }
    ASSERT_EQ(fields.size(), 4U) << line;
    SCOPED_TRACE(fields[0]);
    ++cases;
    std::vector<ProfileSample> samples = CaseSamples(fields[1]);
    ProfileKnee drive = {};
    ProfileKnee rule = {};
    const bool knee_expected = KneeOf(fields[2], &drive);
    ASSERT_EQ(KneeOf(fields[3], &rule), knee_expected) << line;
    ProfileKnee knee = {-1, -1, -1};
    ASSERT_EQ(ProfileFindKnee(TableOf(&samples), &knee), knee_expected)
        << knee.kbytes << " kbytes, " << knee.rate_before << " to " << knee.rate_after;
    if (!knee_expected) continue;
    EXPECT_NEAR(knee.kbytes, drive.kbytes, drive.kbytes * 0.05);
    EXPECT_NEAR(knee.rate_before, drive.rate_before, drive.rate_before * 0.05);
    EXPECT_NEAR(knee.rate_after, drive.rate_after, drive.rate_after * 0.05);
    EXPECT_EQ(knee.kbytes, rule.kbytes);
    EXPECT_EQ(knee.rate_before, rule.rate_before);
    EXPECT_EQ(knee.rate_after, rule.rate_after);
  }
  EXPECT_GE(cases, 1) << TORVIK_KNEE_CASES;
}

// A pass without a profile has no knee (the table of cases holds samples
// without the drive's counters, of a drive that moved nothing, and too few).
TEST(ProfileKneeTest, NoKneeWithoutTheDrive) {
  ProfileKnee knee = {};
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
