#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

std::vector<std::string> ScopedTempDir::Names() const {
  std::vector<std::string> names;
  dirent** entries = nullptr;
  int count = scandir(path_.c_str(), &entries, nullptr, alphasort);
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

// The child's side of RunProgram: standard output to out (or closed),
// standard error to err, nothing else open; then the directory, the file
// size limit and the user that options ask for, and the program.
[[noreturn]] void ExecProgram(char* const* argv, const ProgramOptions& options, int out,
                              const std::string& err_path) {
  int err = open(err_path.c_str(), O_CREAT | O_WRONLY, 0600);
  if (out < 0 || err < 0) _exit(251);
  dup2(out, 1);
  dup2(err, 2);
  // The program must see the descriptors a shell would give it, no more.
  // Nor any that the tests themselves were given without close-on-exec (a
  // build tool's pipe).
  (void)close_range(3, ~0U, 0);
  if (options.closed_stdout) close(1);
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(251);
  // A system without /dev/null, as in a bare container: the namespace and its
  // empty /dev end with the program.
  if (options.no_dev_null && (unshare(CLONE_NEWNS) != 0 ||
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0)) {
    _exit(253);
  }
  // POSIX's umask, not the Windows runtime's _umask that cppcheck means.
  // cppcheck-suppress umaskCalled
  if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
  if (options.descriptor_limit >= 0) {
    rlimit limit = {static_cast<rlim_t>(options.descriptor_limit),
                    static_cast<rlim_t>(options.descriptor_limit)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(253);
  }
  if (options.file_size_limit >= 0) {
    rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                    static_cast<rlim_t>(options.file_size_limit)};
    // As a shell's ulimit leaves it: the program itself must keep the
    // signal from ending it.
    if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(253);
  }
  if (options.group_id >= 0 && (setgroups(0, nullptr) != 0 || setgid(options.group_id) != 0)) {
    _exit(253);
  }
  if (options.user_id >= 0 && setuid(options.user_id) != 0) _exit(253);
  if (options.closed_standard) {
    for (int standard = 0; standard <= 2; ++standard) close(standard);
  }
  execv(argv[0], argv);
  _exit(252);
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  ChildCapture capture;
  const std::string program = TORVIK_PROGRAM;
  std::vector<char*> argv = ExecArguments(program, arguments);
  int pipe_ends[2] = {-1, -1};
  if (options.broken_stdout) {
    // With the read end closed before the fork, no process can ever read.
    if (pipe(pipe_ends) != 0) std::abort();
    close(pipe_ends[0]);
  }

  pid_t pid = fork();
  if (pid == 0) {
    int out = pipe_ends[1];
    if (!options.broken_stdout) {
      out = options.stdout_path.empty()
                ? open(capture.OutputPath().c_str(), O_CREAT | O_WRONLY, 0600)
                : open(options.stdout_path.c_str(), O_WRONLY);
    }
    ExecProgram(argv.data(), options, out, capture.ErrorsPath());
  }
  if (options.broken_stdout) close(pipe_ends[1]);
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

ProgramRun RunTestsUnderTracer(const std::string& filter) {
  ChildCapture capture;
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(capture.OutputPath().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) _exit(251);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    // LeakSanitizer cannot run under a tracer; the sanitizer build leaves it
    // out for this one child only.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    std::string selected = "--gtest_filter=" + filter;
    execl("/usr/bin/strace", "strace", "-f", "-o", "/dev/null", self.c_str(),
          "--gtest_also_run_disabled_tests", selected.c_str(), static_cast<char*>(nullptr));
    _exit(252);
  }
  return capture.Collect(WaitForChild(pid));
}
