// Fixtures shared by the tests: temporary directories, captured standard
// output, expected process ends, the program run as a child, and the stress
// test's option prefixes. The platform's part is in test_util_posix.cpp or
// test_util_win32.cpp.
#ifndef TORVIK_TEST_UTIL_H_
#define TORVIK_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// A fresh directory, removed with everything in it at destruction. On
/// Windows a death test's child runs its test again from the start: there
/// each directory is named for the test and its place in it, so that the
/// child finds the very directories of its parent.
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
  /// The names in the directory, as DirectoryNames gives them.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

/// Sends standard output (descriptor 1) to a file while it lives. The file
/// is in binary mode: it receives the bytes exactly as they are written.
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

/// True when text ends with end.
bool EndsWith(const std::string& text, const std::string& end);

/// The lines of text, each without its LF; a last line without one is a
/// line too, and a text that ends with LF has no empty line after it.
std::vector<std::string> Lines(const std::string& text);

std::string ReadFile(const std::string& path);
/// The names in the directory at path, sorted, without "." and ".."; none
/// when it cannot be read.
std::vector<std::string> DirectoryNames(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
/// True when path names anything, a dangling link included.
bool FileExists(const std::string& path);
bool MakeDirectory(const std::string& path);
/// Gives the file target a second name, link (a hard link).
bool MakeHardLink(const std::string& target, const std::string& link);
std::string CurrentDirectory();
/// The bytes free to this user on the file system that holds path, as the
/// system's other call tells (statvfs on POSIX, GetDiskFreeSpaceExA on
/// Windows); 0 when it cannot tell.
uint64_t FreeBytes(const std::string& path);
bool ChangeDirectory(const std::string& path);

/// text with each LF as a text-mode console gets it: the platform's line
/// end, CR LF on Windows.
std::string WithConsoleLineEnds(const std::string& text);

/// Descriptors by number, as the file layer sees them. OpenDescriptor makes
/// path an empty file open for reading and writing, without translation,
/// and returns the descriptor or -1. DuplicateDescriptor returns a new
/// descriptor for the same open file. WriteDescriptor writes bytes at the
/// descriptor's position and tells whether all were written. MoveDescriptor
/// duplicates from onto to and closes from; it returns false when the
/// duplicate fails.
int OpenDescriptor(const std::string& path);
int DuplicateDescriptor(int descriptor);
bool WriteDescriptor(int descriptor, const std::string& bytes);
bool MoveDescriptor(int from, int to);
void CloseDescriptor(int descriptor);
/// Makes a pipe, its two ends descriptors in binary mode; false when it fails.
bool MakePipe(int* read_end, int* write_end);
/// The name of the device that takes every write and gives no data.
extern const char kNullDevice[];

/// Runs body in a child process with standard output sent to a file (in
/// binary mode), and expects the child to end as ended, a predicate of its
/// wait status, says (testing::ExitedWithCode, or testing::KilledBySignal on
/// POSIX), having printed exactly output. The form with status expects the
/// child to exit with that status.
void ExpectExit(const std::function<void()>& body, const std::function<bool(int)>& ended,
                const std::string& output);
void ExpectExit(const std::function<void()>& body, int status, const std::string& output);

/// The texts that the stress test begins its arguments with: the prefix of
/// every row of the option table (OptionTableTest checks that each is here)
/// and a few that are none.
inline constexpr const char* kStressPrefixes[] = {
    "/C:", "/c:", "/C", "/c", "/L:", "/l:",    "/L",        "/l", "/N",   "/n", "/H",
    "/h",  "/?",  "?",  "/",  "-",   "--help", "--version", "/X", "/D:",  "/D", "/d",
    "/U",  "/u",  "/F", "/f", "/P:", "/p:",    "/P",        "/p", "\\\\", ""};

/// The program's banner, the first two lines of every run.
extern const char kBannerText[];

/// The report's test line for path and comp, as the program prints it.
std::string TestLine(const std::string& path, int comp = 10);

/// What every run that gets to its test file prints first: the banner and
/// the test line.
std::string ReportHead(const std::string& path, int comp = 10);

/// A pass's header as the program prints it, left open for the seconds.
std::string PassHeader(const char* label, int kbytes);

/// The test buffer for comp, copied out of its tracked block.
std::string TestBuffer(int comp);

/// The first size bytes of a test file for comp: the test buffer repeated.
std::string TestFileBytes(size_t size, int comp = 10);

/// The first size bytes of a test file for comp written with unique blocks
/// (/U), made here by the rule that torvik(1) states, apart from the program's
/// own code: only the divisor of comp is the program's.
std::string UniqueFileBytes(size_t size, int comp = 10);

struct ProgramRun {
  int status = -1;     // exit status, or -1 when the program died on a signal
  int signal = 0;      // the signal that ended it, if any
  std::string output;  // standard output, byte for byte
  std::string errors;  // standard error
};

/// How RunProgram starts the program: where it runs, where its standard
/// output goes, and the limits, user and descriptors it starts with.
struct ChildSetup {
  std::string directory;         // where the program runs; "" for here
  long file_size_limit = -1;     // RLIMIT_FSIZE in bytes, SIGXFSZ at its default (POSIX)
  bool broken_stdout = false;    // standard output is a pipe nobody reads
  bool closed_stdout = false;    // standard output is not open at all
  std::string stdout_path{};     // standard output goes to this file ("/dev/full")
  int user_id = -1;              // when set, this user runs a copy of the program
  int group_id = -1;             // and this group (the caller must be root)
  int umask = -1;                // when set, the program's umask (POSIX)
  long descriptor_limit = -1;    // RLIMIT_NOFILE (POSIX)
  bool closed_standard = false;  // standard input, output and error all closed
  bool no_dev_null = false;      // a mount namespace whose /dev is empty (POSIX, root)
};

/// Runs the built program with arguments. Standard output is a file, which
/// the program itself sets to text mode on Windows. On POSIX the program
/// inherits no open descriptor but standard input, output and error, and
/// statuses 251 to 253 mean that the child could not set itself up (files and
/// directory, exec, limit or user).
ProgramRun RunProgram(const std::vector<std::string>& arguments,
                      const ChildSetup& setup = ChildSetup());

/// Where a child's standard output and error go: two files in a directory of
/// their own, read back into the run once the child has ended.
class ChildCapture {
 public:
  std::string OutputPath() const { return dir_.Join("out"); }
  std::string ErrorsPath() const { return dir_.Join("err"); }
  /// run with the child's output and errors read back.
  ProgramRun Collect(ProgramRun run) const;

 private:
  ScopedTempDir dir_;
};

#ifdef _WIN32
/// Runs this test binary's tests that match filter, disabled ones included,
/// as a child under a debugger that counts the child's breakpoints in
/// *breakpoints and lets every event pass.
ProgramRun RunTestsUnderDebugger(const std::string& filter, int* breakpoints);

/// Runs this test binary's tests that match filter, disabled ones included,
/// as a child in which TestArgument() gives argument. Its standard output
/// and error both go to output.
ProgramRun RunTests(const std::string& filter, const std::string& argument);
/// What RunTests gave this process, or "".
std::string TestArgument();

/// What another program may try on a file: each open asks for what it needs
/// and shares everything, so that only the sharing of the file's other
/// opens can refuse it.
enum class FileChange { kRename, kDelete, kOpenForWriting, kOpenForReading };
/// Tries change on path (a rename goes to path + ".moved"). Returns 0 when
/// it was done, else the system's error, such as kSharingViolation.
unsigned long TryFileChange(FileChange change, const std::string& path);
/// ERROR_SHARING_VIOLATION: another open of the file does not share the
/// access asked for.
extern const unsigned long kSharingViolation;

/// Gives this process a console of its own and generates a Ctrl-C on it,
/// which the system hands to the process's console control handlers in a
/// thread of its own. Returns false at once when it cannot, else true when
/// the process is still running 20 seconds later.
bool InterruptThisProcess();
/// As InterruptThisProcess, but returns once the Ctrl-C is on its way.
bool StartInterruptOfThisProcess();
/// The status of a process that the system's default console control
/// handler ended on Ctrl-C: STATUS_CONTROL_C_EXIT, but 0 under wine, whose
/// default handler ends the process with 0.
int InterruptedStatus();
#else
/// Runs this test binary's tests that match filter, disabled ones included,
/// as a child under strace, a tracer that is no debugger; output holds the
/// child's standard output and error. status 252 when strace cannot start.
ProgramRun RunTestsUnderTracer(const std::string& filter);

/// The same under gdb in batch mode, a debugger, which runs the child and
/// continues it once after it stops, without the signal that stopped it;
/// output holds gdb's and the child's output, status the child's.
ProgramRun RunTestsUnderDebugger(const std::string& filter);

/// Starts command as a child process, its program looked for in PATH unless
/// it holds a slash, with standard output on out and standard error on err
/// (-1: this process's own), descriptors that this process closes once the
/// child has them, and no other descriptor open. In the child, prepare (when
/// given) runs last before the exec and gives 0 to go on or the status to
/// end with. Returns the child's process number. A child that cannot put out
/// and err in place ends with 251, one whose exec fails with 252.
int StartChild(const std::vector<std::string>& command, int out, int err,
               const std::function<int()>& prepare = nullptr);

/// Waits for the child process pid: its exit status, or the signal that
/// ended it.
ProgramRun WaitForChild(int pid);

/// Which of a child's standard output and error go to a pseudo-terminal of
/// the given width; the others go to files.
struct TerminalSetup {
  bool output = true;
  bool errors = false;
  int columns = 80;
  std::string directory{};  // where the child runs; "" for here
  // The terminal's output stopped (tcflow TCOOFF, as Ctrl-S does) from
  // before the start until the child has ended; started again then.
  bool stopped = false;
  // The child leads a session of its own, whose controlling terminal this
  // is; with background, it waits there for the command, which runs in a
  // process group of its own that is not the terminal's foreground one (a
  // shell's job started with &), and ends as the command did.
  bool session = false;
  bool background = false;
  // With session: once the terminal has received this text, SIGINT goes to
  // the child's process group, as a Ctrl-C would send it.
  std::string interrupt_at{};
  // With session and not background: the command runs in a process group
  // of its own, in the terminal's foreground, until the terminal has
  // received this text; then the session's leader takes the foreground
  // back, as Ctrl-Z and bg would leave the job, without the stop.
  std::string background_at{};
};

/// What a child on a pseudo-terminal left: its status, the files of the
/// streams that were not on the terminal (run.output, run.errors), and
/// every byte the terminal received, in order. The terminal is raw: it
/// gets the bytes exactly as written, line ends included.
struct TerminalRun {
  ProgramRun run;
  std::string terminal;
  size_t moved_at = std::string::npos;  // the terminal's length at background_at
};

/// Runs command (its program looked for as StartChild does) with the
/// streams that setup names on a fresh pseudo-terminal. Stops by itself: a
/// child still running after 60 seconds is killed.
TerminalRun RunOnTerminal(const std::vector<std::string>& command, const TerminalSetup& setup);

/// What a terminal of columns columns shows once it has received bytes:
/// one string per line, without trailing blanks, for printable text, line
/// feeds, carriage returns, the cursor's move forward (ESC [ n C) and the
/// erase to the line's end (ESC [ K). Any other control byte is kept as it
/// is, so that a difference shows.
std::vector<std::string> TerminalScreen(const std::string& bytes, int columns = 80);
#endif

#endif  // TORVIK_TEST_UTIL_H_
