#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "gtest/gtest.h"
#include "test_util.h"

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/torvik-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) std::abort();
  path_ = name.data();
}

namespace {
int RemoveEntry(const char* path, const struct stat* /*info*/, int /*type*/, struct FTW* /*walk*/) {
  return remove(path);
}
}  // namespace

ScopedTempDir::~ScopedTempDir() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string ScopedTempDir::Join(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> ScopedTempDir::Names() const { return DirectoryNames(path_); }

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  dirent** entries = nullptr;
  int count = scandir(path.c_str(), &entries, nullptr, alphasort);
  for (int i = 0; i < count; ++i) {
    std::string name = entries[i]->d_name;
    if (name != "." && name != "..") names.push_back(name);
    std::free(entries[i]);
  }
  std::free(entries);
  std::sort(names.begin(), names.end());
  return names;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

bool MakeHardLink(const std::string& target, const std::string& link) {
  return ::link(target.c_str(), link.c_str()) == 0;
}

std::string CurrentDirectory() {
  char here[4096];
  return getcwd(here, sizeof here) != nullptr ? here : "";
}

bool ChangeDirectory(const std::string& path) { return chdir(path.c_str()) == 0; }

uint64_t FreeBytes(const std::string& path) {
  struct statvfs space;
  if (statvfs(path.c_str(), &space) != 0) return 0;
  return static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
}

int OpenDescriptor(const std::string& path) {
  return open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
}

bool MakePipe(int* read_end, int* write_end) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  *read_end = ends[0];
  *write_end = ends[1];
  return true;
}

const char kNullDevice[] = "/dev/null";

int DuplicateDescriptor(int descriptor) { return dup(descriptor); }

bool WriteDescriptor(int descriptor, const std::string& bytes) {
  return write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool MoveDescriptor(int from, int to) {
  if (from == to) return true;
  bool moved = dup2(from, to) == to;
  close(from);
  return moved;
}

void CloseDescriptor(int descriptor) { close(descriptor); }

namespace {

// command as the null-ended vector that exec takes; the texts stay those of
// the caller.
std::vector<char*> ExecArguments(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  std::transform(command.begin(), command.end(), std::back_inserter(argv),
                 [](const std::string& argument) { return const_cast<char*>(argument.c_str()); });
  argv.push_back(nullptr);
  return argv;
}

// What RunProgram's child does to itself once its standard output and error
// are in place: the directory, the file system, the limits and the user that
// setup asks for, and the standard descriptors it closes.
int SetUpProgram(const ChildSetup& setup) {
  if (setup.closed_stdout) close(1);
  if (!setup.directory.empty() && chdir(setup.directory.c_str()) != 0) return 251;
  // A system without /dev/null, as in a bare container: the namespace and its
  // empty /dev end with the program.
  if (setup.no_dev_null && (unshare(CLONE_NEWNS) != 0 ||
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0)) {
    return 253;
  }
  // POSIX's umask, not the Windows runtime's _umask that cppcheck means.
  // cppcheck-suppress umaskCalled
  if (setup.umask >= 0) umask(static_cast<mode_t>(setup.umask));
  if (setup.descriptor_limit >= 0) {
    rlimit limit = {static_cast<rlim_t>(setup.descriptor_limit),
                    static_cast<rlim_t>(setup.descriptor_limit)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 253;
  }
  if (setup.file_size_limit >= 0) {
    rlimit limit = {static_cast<rlim_t>(setup.file_size_limit),
                    static_cast<rlim_t>(setup.file_size_limit)};
    // As a shell's ulimit leaves it: the program itself must keep the
    // signal from ending it.
    if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 253;
  }
  if (setup.group_id >= 0 && (setgroups(0, nullptr) != 0 || setgid(setup.group_id) != 0)) {
    return 253;
  }
  if (setup.user_id >= 0 && setuid(setup.user_id) != 0) return 253;
  if (setup.closed_standard) {
    for (int standard = 0; standard <= 2; ++standard) close(standard);
  }
  return 0;
}

// A file for a child's standard output or error, open for writing and
// closed at an exec; -1 when it cannot be opened.
int OpenForChild(const std::string& path, int flags) {
  return open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
}

}  // namespace

int StartChild(const std::vector<std::string>& command, int out, int err,
               const std::function<int()>& prepare) {
  std::vector<char*> argv = ExecArguments(command);
  pid_t pid = fork();
  if (pid == 0) {
    if (out < 0 || dup2(out, 1) != 1 || (err >= 0 && dup2(err, 2) != 2)) _exit(251);
    // The program must see the descriptors a shell would give it, no more.
    // Nor any that the tests themselves were given without close-on-exec (a
    // build tool's pipe).
    (void)close_range(3, ~0U, 0);
    int status = prepare ? prepare() : 0;
    if (status != 0) _exit(status);
    execvp(argv[0], argv.data());
    _exit(252);
  }
  if (out >= 0) close(out);
  if (err >= 0 && err != out) close(err);
  return pid;
}

ProgramRun RunProgram(const std::vector<std::string>& arguments, const ChildSetup& setup) {
  ChildCapture capture;
  // Another user runs a copy that anyone may read and run, in a directory
  // anyone may enter: the build directory may lie where that user cannot
  // reach, as in a checkout under root's home (mode 700). The directory is
  // made for such a run only.
  std::optional<ScopedTempDir> reachable;
  std::string program = TORVIK_PROGRAM;
  if (setup.user_id >= 0) {
    reachable.emplace();
    std::string bytes = ReadFile(program);
    program = reachable->Join("torvik");
    WriteFile(program, bytes);
    if (bytes.empty() || chmod(program.c_str(), 0755) != 0 ||
        chmod(reachable->path().c_str(), 0755) != 0) {
      ProgramRun run;
      run.status = 251;
      return run;
    }
  }
  std::vector<std::string> command = {program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  int out = -1;
  if (setup.broken_stdout) {
    // With the read end closed before the start, no process can ever read.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
    close(ends[0]);
    out = ends[1];
  } else {
    out = setup.stdout_path.empty() ? OpenForChild(capture.OutputPath(), O_CREAT)
                                    : OpenForChild(setup.stdout_path, 0);
  }
  int err = OpenForChild(capture.ErrorsPath(), O_CREAT);
  if (out < 0 || err < 0) {
    // Files that cannot be opened: a child that could not set itself up.
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    ProgramRun run;
    run.status = 251;
    return run;
  }
  int pid = StartChild(command, out, err, [&] { return SetUpProgram(setup); });
  return capture.Collect(WaitForChild(pid));
}

ProgramRun WaitForChild(int pid) {
  int wait_status = 0;
  ProgramRun run;
  if (waitpid(pid, &wait_status, 0) != pid) return run;
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  return run;
}

namespace {

// LeakSanitizer cannot run under a tracer; the sanitizer build leaves it
// out for the child that runs under one.
int WithoutLeakCheck() {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
  return setenv("ASAN_OPTIONS", options.c_str(), 1) == 0 ? 0 : 253;
}

// This test binary run with the tests that filter selects, disabled ones
// too, as the last arguments of command (a tracer's or a debugger's), its
// standard output and error together in the run's output.
ProgramRun RunTestsUnder(std::vector<std::string> command, const std::string& filter) {
  ChildCapture capture;
  command.push_back("/proc/" + std::to_string(getpid()) + "/exe");
  command.push_back("--gtest_also_run_disabled_tests");
  command.push_back("--gtest_filter=" + filter);
  int out = OpenForChild(capture.OutputPath(), O_CREAT | O_TRUNC);
  int pid = StartChild(command, out, out, WithoutLeakCheck);
  return capture.Collect(WaitForChild(pid));
}

}  // namespace

ProgramRun RunTestsUnderTracer(const std::string& filter) {
  return RunTestsUnder({"/usr/bin/strace", "-f", "-o", "/dev/null"}, filter);
}

namespace {

// Set by SIGUSR1 in a session's leader: the job is to go to the background.
volatile sig_atomic_t move_to_background;

void OnMoveToBackground(int /*unused*/) { move_to_background = 1; }

// The terminal's foreground for the process group group; SIGTTOU, which a
// process outside the foreground would get, held off meanwhile.
bool GiveForeground(int terminal, pid_t group) {
  void (*before)(int) = signal(SIGTTOU, SIG_IGN);
  bool given = tcsetpgrp(terminal, group) == 0;
  (void)signal(SIGTTOU, before);
  return given;
}

// In the child of RunOnTerminal with setup.session, before the exec: a
// session of its own with the terminal on descriptor terminal as its
// controlling one. With background, or movable, this process stays the
// session's leader and waits for the command, which runs in a group of its
// own, and ends as it did: with background that group is never the
// terminal's foreground; movable gives it the foreground until a SIGUSR1
// comes, then takes it back. A status of 250 means that it could not be
// set up.
int TerminalSession(int terminal, bool background, bool movable) {
  if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) return 250;
  if (!background && !movable) return 0;
  struct sigaction action = {};
  action.sa_handler = OnMoveToBackground;  // no SA_RESTART: the wait ends
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return 250;
  pid_t job = fork();
  if (job < 0) return 250;
  if (job == 0) {
    if (setpgid(0, 0) != 0 || (movable && !GiveForeground(terminal, getpgrp()))) return 250;
    return 0;
  }
  int wait_status = 0;
  while (waitpid(job, &wait_status, 0) != job) {
    if (errno != EINTR) _exit(250);
    if (move_to_background != 0 && !GiveForeground(terminal, getpgrp())) _exit(250);
  }
  if (WIFSIGNALED(wait_status)) {
    (void)signal(WTERMSIG(wait_status), SIG_DFL);
    (void)kill(getpid(), WTERMSIG(wait_status));
  }
  _exit(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 250);
}

// What RunOnTerminal reads from the terminal's master end, for 60 seconds
// at most without a byte: a stopped terminal (held, its other end) is
// started again once the child has ended, the child's process group gets
// SIGINT once interrupt_at has been shown, and the child itself SIGUSR1
// once background_at has been, each if it is not empty.
struct TerminalReader {
  int master;
  int held;
  int pid;
  std::string interrupt_at;
  std::string background_at;
  size_t moved_at = std::string::npos;
  int waited = 0;
  bool reaped = false;
  ProgramRun ended;

  // Reaps the child of a stopped terminal once it has ended, and starts
  // the terminal again.
  void ReapOnStoppedTerminal() {
    int wait_status = 0;
    if (held < 0 || waitpid(pid, &wait_status, WNOHANG) != pid) return;
    reaped = true;
    if (WIFEXITED(wait_status)) ended.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) ended.signal = WTERMSIG(wait_status);
    (void)tcflow(held, TCOON);
    close(held);
    held = -1;
  }

  void ReadToEnd(std::string* terminal) {
    char buffer[4096];
    while (waited < 60000) {
      ReapOnStoppedTerminal();
      pollfd ready = {master, POLLIN, 0};
      if (poll(&ready, 1, 100) == 0) {
        waited += 100;
        continue;
      }
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      terminal->append(buffer, static_cast<size_t>(n));
      if (!interrupt_at.empty() && terminal->find(interrupt_at) != std::string::npos) {
        interrupt_at.clear();
        (void)kill(-pid, SIGINT);
      }
      if (!background_at.empty() && terminal->find(background_at) != std::string::npos) {
        background_at.clear();
        moved_at = terminal->size();
        (void)kill(pid, SIGUSR1);
      }
    }
  }
};

}  // namespace

ProgramRun RunTestsUnderDebugger(const std::string& filter) {
  return RunTestsUnder({"/usr/bin/gdb", "-nx", "-batch", "-return-child-result", "-ex", "run",
                        "-ex", "continue", "--args"},
                       filter);
}

TerminalRun RunOnTerminal(const std::vector<std::string>& command, const TerminalSetup& setup) {
  TerminalRun result;
  ChildCapture capture;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) std::abort();
  termios mode;
  if (tcgetattr(slave, &mode) != 0) std::abort();
  cfmakeraw(&mode);
  winsize size = {24, static_cast<unsigned short>(setup.columns), 0, 0};
  if (tcsetattr(slave, TCSANOW, &mode) != 0 || ioctl(slave, TIOCSWINSZ, &size) != 0) std::abort();
  if (setup.stopped && tcflow(slave, TCOOFF) != 0) std::abort();
  int out = setup.output ? dup(slave) : OpenForChild(capture.OutputPath(), O_CREAT);
  int err = setup.errors ? dup(slave) : OpenForChild(capture.ErrorsPath(), O_CREAT);
  // A stopped terminal is started again through this end once the child
  // has ended; until then the terminal's reads cannot end.
  int held = slave;
  if (!setup.stopped) {
    close(slave);
    held = -1;
  }
  if (out < 0 || err < 0) std::abort();
  std::string directory = setup.directory;
  int terminal = setup.errors ? 2 : 1;
  int pid = StartChild(command, out, err, [&] {
    if (!directory.empty() && chdir(directory.c_str()) != 0) return 251;
    return setup.session ? TerminalSession(terminal, setup.background, !setup.background_at.empty())
                         : 0;
  });
  // The terminal is read until the child and all it started have closed
  // it: then a read fails with EIO.
  TerminalReader reader = {
      master, held,  pid,         setup.interrupt_at, setup.background_at, std::string::npos,
      0,      false, ProgramRun()};
  reader.ReadToEnd(&result.terminal);
  if (reader.held >= 0) close(reader.held);
  close(master);
  if (!reader.reaped && reader.waited >= 60000) kill(pid, SIGKILL);
  result.moved_at = reader.moved_at;
  result.run = capture.Collect(reader.reaped ? reader.ended : WaitForChild(pid));
  return result;
}

namespace {

// The screen of TerminalScreen, line by line, and where its cursor stands.
class Screen {
 public:
  explicit Screen(int columns) : columns_(static_cast<size_t>(columns)), lines_(1) {}

  void LineFeed() {
    if (++row_ == lines_.size()) lines_.emplace_back();
    column_ = 0;  // the raw terminal's line end is the program's own CR LF
  }
  void Return() { column_ = 0; }
  void Forward(size_t count) { column_ = std::min(column_ + count, columns_ - 1); }
  void EraseToEnd() {
    if (lines_[row_].size() > column_) lines_[row_].resize(column_);
  }
  void Put(char c) {
    if (column_ >= columns_) LineFeed();
    std::string& line = lines_[row_];
    if (line.size() < column_) line.resize(column_, ' ');
    if (line.size() == column_) {
      line += c;
    } else {
      line[column_] = c;
    }
    ++column_;
  }
  void Put(const std::string& text) {
    for (char c : text) Put(c);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = lines_;
    for (std::string& line : lines) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    return lines;
  }

 private:
  size_t columns_;
  std::vector<std::string> lines_;
  size_t row_ = 0;
  size_t column_ = 0;
};

// The escape at bytes[at], ESC [ digits letter: carried out on screen when
// it is a forward move or an erase, else kept as text. Returns the position
// of its last byte, or bytes.size() when it is cut short.
size_t Escape(const std::string& bytes, size_t at, Screen* screen) {
  size_t end = at + 2;
  while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') ++end;
  if (end >= bytes.size()) return bytes.size();
  std::string digits = bytes.substr(at + 2, end - at - 2);
  size_t count = digits.empty() ? 1 : std::strtoul(digits.c_str(), nullptr, 10);
  if (bytes[end] == 'C') {
    screen->Forward(count);
  } else if (bytes[end] == 'K') {
    screen->EraseToEnd();
  } else {
    screen->Put(bytes.substr(at, end + 1 - at));  // unknown: kept, so that it shows
  }
  return end;
}

}  // namespace

std::vector<std::string> TerminalScreen(const std::string& bytes, int columns) {
  Screen screen(columns);
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\n') {
      screen.LineFeed();
    } else if (c == '\r') {
      screen.Return();
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i = Escape(bytes, i, &screen);
    } else {
      screen.Put(c);
    }
  }
  return screen.Lines();
}
