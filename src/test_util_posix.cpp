#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/torvik-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) std::abort();
  path_ = name.data();
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

ScopedTempDir::~ScopedTempDir() {
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScopedTempDir::Join(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> ScopedTempDir::Names() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

std::string CurrentDirectory() {
  char here[4096];
  return getcwd(here, sizeof here) != nullptr ? here : "";
}

bool ChangeDirectory(const std::string& path) { return chdir(path.c_str()) == 0; }

int OpenDescriptor(const std::string& path) {
  return open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
}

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

ProgramRun RunProgram(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  ScopedTempDir capture;
  std::string out_path = capture.Join("out");
  std::string err_path = capture.Join("err");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(TORVIK_PROGRAM));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipe_ends[2] = {-1, -1};
  if (options.broken_stdout) {
    // With the read end closed before the fork, no process can ever read.
    if (pipe(pipe_ends) != 0) std::abort();
    close(pipe_ends[0]);
  }

  pid_t pid = fork();
  if (pid == 0) {
    int out = options.broken_stdout ? pipe_ends[1] : open(out_path.c_str(), O_CREAT | O_WRONLY, 0600);
    int err = open(err_path.c_str(), O_CREAT | O_WRONLY, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(251);
    if (options.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                      static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(argv[0], argv.data());
    _exit(252);
  }
  if (options.broken_stdout) close(pipe_ends[1]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  ProgramRun run;
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  run.output = ReadFile(out_path);
  run.errors = ReadFile(err_path);
  return run;
}
