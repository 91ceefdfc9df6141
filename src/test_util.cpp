/*
 * Builds the texts and bytes that tests expect, and catches what the tested code prints. Both ways
 * of catching point descriptor 1 at a file in a temporary directory: StdoutCapture does so within
 * the process and later puts the old descriptor back, while ExpectExit does so in a death test's
 * child and lets the parent compare the file.
 */
#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gen/mem.h"
#include "gtest/gtest.h"
#include "testdata.h"

const char kBannerText[] =
    "Torvik - file access benchmark  Version 1.0\n"
    "Written Aug'94 by the Torvik authors\n";

std::string TestLine(const std::string& path, int comp) {
  return "Test on file " + path + ", compression " + std::to_string(comp) + "\n";
}

std::string ReportHead(const std::string& path, int comp) {
  return kBannerText + TestLine(path, comp);
}

std::string PassHeader(const char* label, int kbytes) {
  char header[64];
  (void)std::snprintf(header, sizeof header, "\n%s %5d kbytes   ", label, kbytes);  // fits
  return header;
}

std::string TestBuffer(int comp) {
  uint8_t* block = MakeTestData(comp);
  std::string bytes(reinterpret_cast<char*>(block), TestBufferSize);
  // The bytes are copied out first, so the block can go back here and callers have nothing to
  // free.
  MemFarFree(block);
  return bytes;
}

std::string TestFileBytes(size_t size, int comp) {
  std::string buffer = TestBuffer(comp);
  std::string bytes;
  while (bytes.size() < size) bytes += buffer;
  // Whole buffers overshoot, so the tail is cut: with a 32768-byte buffer, 40960 bytes take two
  // copies, 65536 bytes, cut back to 40960.
  return bytes.substr(0, size);
}

// Whatever the standard output stream still holds belongs before or after
// the capture, not in it.
StdoutCapture::StdoutCapture() {
  (void)std::fflush(stdout);  // nothing is pending that could fail
  // Saved before the next line replaces descriptor 1, since the destructor needs it to restore the
  // old output.
  saved_ = DuplicateDescriptor(1);
  MoveDescriptor(OpenDescriptor(dir_.Join("stdout")), 1);
}

StdoutCapture::~StdoutCapture() {
  (void)std::fflush(stdout);  // nothing is pending that could fail
  MoveDescriptor(saved_, 1);
}

std::string StdoutCapture::Text() const { return ReadFile(dir_.Join("stdout")); }

std::string CapturedOutput(const std::function<void()>& body) {
  StdoutCapture capture;
  body();
  // The text is read before capture is destroyed, which removes the directory holding the file.
  return capture.Text();
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // end.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A file that cannot be opened gives "", just as an empty one does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string WithConsoleLineEnds(const std::string& text) {
#ifdef _WIN32
  std::string console;
  for (char c : text) {
    if (c == '\n') console += '\r';
    console += c;
  }
  return console;
#else
  return text;
#endif
}

ProgramRun ChildCapture::Collect(ProgramRun run) const {
  run.output = ReadFile(OutputPath());
  run.errors = ReadFile(ErrorsPath());
  return run;
}

void ExpectExit(const std::function<void()>& body, const std::function<bool(int)>& ended,
                const std::string& output) {
  ScopedTempDir dir;
  std::string path = dir.Join("stdout");
  EXPECT_EXIT(
      {
        MoveDescriptor(OpenDescriptor(path), 1);
        body();
        std::exit(250);  // the body was expected not to return
      },
      ended, "");
  // Runs in the parent once the child has ended, so the file is complete.
  EXPECT_EQ(ReadFile(path), output);
}

void ExpectExit(const std::function<void()>& body, int status, const std::string& output) {
  ExpectExit(body, testing::ExitedWithCode(status), output);
}
