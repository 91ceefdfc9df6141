// Fixtures shared by the tests: temporary directories, captured standard
// output, expected process ends, and the program run as a child.
#ifndef TORVIK_TEST_UTIL_H_
#define TORVIK_TEST_UTIL_H_

#include <functional>
#include <string>
#include <vector>

/// A fresh directory, removed with everything in it at destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  /// The directory's path, without a trailing separator.
  const std::string& path() const { return path_; }
  /// path() + separator + name.
  std::string Join(const std::string& name) const;
  /// The names in the directory, sorted, without "." and "..".
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

/// Sends standard output (descriptor 1) to a file while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  /// Everything written so far.
  std::string Text() const;

 private:
  ScopedTempDir dir_;
  int saved_ = -1;
};

/// What body writes to standard output. Failures that body reports go to the
/// capture, so it should hold no expectations of its own.
std::string CapturedOutput(const std::function<void()>& body);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

/// Runs body in a child process with standard output sent to a file, and
/// expects the child to end with status having printed exactly output.
void ExpectExit(const std::function<void()>& body, int status, const std::string& output);

/// The program's banner, the first two lines of every run.
extern const char kBannerText[];

struct ProgramRun {
  int status = -1;      // exit status, or -1 when the program died on a signal
  int signal = 0;       // the signal that ended it, if any
  std::string output;   // standard output, byte for byte
  std::string errors;   // standard error
};

struct ProgramOptions {
  std::string directory;           // where the program runs; "" for here
  long file_size_limit = -1;       // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
  bool broken_stdout = false;      // standard output is a pipe nobody reads
  bool closed_stdout = false;      // standard output is not open at all
  std::string stdout_path{};       // standard output goes to this file ("/dev/full")
  int user_id = -1;                // when set, the program runs as this user
  int group_id = -1;               // and this group (the caller must be root)
};

/// Runs the built program with arguments. The program inherits no open
/// descriptor but standard input, output and error. Statuses 251 to 253 mean
/// that the child could not set itself up (files and directory, exec, limit
/// or user).
ProgramRun RunProgram(const std::vector<std::string>& arguments,
                      const ProgramOptions& options = ProgramOptions());

#endif  // TORVIK_TEST_UTIL_H_
