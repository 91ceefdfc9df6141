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

// 512 blocks of 4096 bytes from one stream of the generator seeded with 0:
// in each, 256 bytes of draws scaled to 0..255, then each byte the one 256
// before it plus the draw scaled to 0..16383 over the divisor. Block n of the
// file is block n mod 512, its first four bytes n, the lowest first.
std::string UniqueFileBytes(size_t size, int comp) {
  const int divisor = CompressDivisor(CompressCurve(static_cast<int16_t>(comp)));
  uint32_t state = 0;
  auto draw = [&state] {
    state = state * 22695477u + 1u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  };
  std::string blocks(size_t{512} * 4096, '\0');
  for (size_t start = 0; start < blocks.size(); start += 4096) {
    for (size_t i = 0; i < 256; ++i) blocks[start + i] = static_cast<char>(draw() * 256 / 32768);
    for (size_t i = 256; i < 4096; ++i) {
      int step = draw() * 16384 / 32768 / divisor;
      blocks[start + i] = static_cast<char>(static_cast<uint8_t>(blocks[start + i - 256]) + step);
    }
  }
  std::string bytes;
  for (size_t n = 0; n * 4096 < size; ++n) {
    std::string block = blocks.substr(n % 512 * 4096, 4096);
    for (int k = 0; k < 4; ++k) block[k] = static_cast<char>((n >> (8 * k)) & 0xFF);
    bytes += block;
  }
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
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
