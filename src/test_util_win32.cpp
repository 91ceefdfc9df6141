#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// Set by the process that ctest started and inherited by its death tests'
// children, which learn from it whose directories they are to use.
const char kProcessVariable[] = "TORVIK_TEST_PROCESS";
// Set for the children of RunTests only.
const char kArgumentVariable[] = "TORVIK_TEST_ARGUMENT";

struct ProcessIdentity {
  std::string tag;  // the number of the process that ctest started
  bool child;       // this process is one of its death tests' children
};

const ProcessIdentity& Identity() {
  static const ProcessIdentity identity = [] {
    char inherited[32];
    DWORD n = GetEnvironmentVariableA(kProcessVariable, inherited, sizeof inherited);
    if (n > 0 && n < sizeof inherited) return ProcessIdentity{inherited, true};
    std::string own = std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableA(kProcessVariable, own.c_str());
    return ProcessIdentity{own, false};
  }();
  return identity;
}

std::string CurrentTestName() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? "" : std::string(test->test_suite_name()) + "." + test->name();
}

// FNV-1a: a short, stable stand-in for a test's long name.
uint32_t NameHash(const std::string& name) {
  return std::accumulate(
      name.begin(), name.end(), uint32_t{2166136261u},
      [](uint32_t hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * 16777619u; });
}

std::string TempBase() {
  char base[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) std::abort();
  std::string path(base, n);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

void RemoveTree(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    return;
  }
  for (const std::string& name : DirectoryNames(path)) {
    std::string entry = path;
    entry += '\\';
    entry += name;
    RemoveTree(entry);
  }
  RemoveDirectoryA(path.c_str());
}

std::string ModulePath() {
  char path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n > MAX_PATH) std::abort();
  return std::string(path, n);
}

// The program is built beside the test binary.
std::string ProgramPath() {
  std::string self = ModulePath();
  return self.substr(0, self.find_last_of("\\/") + 1) + "torvik.exe";
}

// One argument as the C runtime's start-up splits the command line again:
// quoted when it is empty or holds blanks or quotes, and backslashes doubled
// only where they come before a quote.
std::string Quote(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    for (; i < argument.size() && argument[i] == '\\'; ++i) ++backslashes;
    if (i == argument.size()) {
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (argument[i] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += argument[i];
  }
  return quoted + "\"";
}

SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

HANDLE CreateOutput(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE OpenNullInput() {
  return CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                     OPEN_EXISTING, 0, nullptr);
}

// Starts program with its command line, standard input from NUL and
// standard output and error on out and err, which stay the caller's to
// close. Under load wine now and then refuses a start with
// ERROR_INTERNAL_ERROR before the child has run at all; such a start is tried
// again.
bool StartProcess(const std::string& program, const std::string& command, DWORD flags,
                  const std::string& directory, HANDLE out, HANDLE err,
                  PROCESS_INFORMATION* process) {
  HANDLE in = OpenNullInput();
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    // CreateProcessA may write into the command line: each start gets a copy.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    started =
        CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       directory.empty() ? nullptr : directory.c_str(), &startup, process) != 0;
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
  CloseHandle(in);
  return started;
}

// The debugger receives a handle to the image of each module it is told of.
void CloseIfOpen(HANDLE handle) {
  if (handle != nullptr) CloseHandle(handle);
}

// An exit code of the form 0xCxxxxxxx is an exception that ended the
// process, Windows' counterpart of a signal.
void SetStatus(DWORD code, ProgramRun* run) {
  if (code >= 0xC0000000u) {
    run->signal = static_cast<int>(code);
  } else {
    run->status = static_cast<int>(code);
  }
}

// Waits for the process to end, closes its handles and sets run's status.
void AwaitExit(const PROCESS_INFORMATION& process, ProgramRun* run) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  SetStatus(code, run);
}

// This test binary's command line for the tests that match filter.
std::string TestsCommand(const std::string& self, const std::string& filter) {
  return Quote(self) + " --gtest_also_run_disabled_tests " + Quote("--gtest_filter=" + filter);
}

// wine's ntdll says what it is; the system's does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  static std::string test;
  static int count;
  std::string name = CurrentTestName();
  if (name != test) {
    test = name;
    count = 0;
  }
  char hash[16];
  // Eight hex digits always fit.
  (void)std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(NameHash(name)));
  path_ = TempBase() + "\\torvik-" + Identity().tag + "-" + hash + "-" + std::to_string(count++);
  // A directory left by an earlier process of the same number is no one's.
  if (!Identity().child) RemoveTree(path_);
  if (!CreateDirectoryA(path_.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    std::abort();
  }
}

ScopedTempDir::~ScopedTempDir() { RemoveTree(path_); }

std::string ScopedTempDir::Join(const std::string& name) const { return path_ + "\\" + name; }

std::vector<std::string> ScopedTempDir::Names() const { return DirectoryNames(path_); }

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((path + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = entry.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeDirectory(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

uint64_t FreeBytes(const std::string& path) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

bool MakeHardLink(const std::string& target, const std::string& link) {
  return CreateHardLinkA(link.c_str(), target.c_str(), nullptr) != 0;
}

std::string CurrentDirectory() {
  char here[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryA(sizeof here, here);
  return n > 0 && n <= MAX_PATH ? std::string(here, n) : "";
}

bool ChangeDirectory(const std::string& path) { return SetCurrentDirectoryA(path.c_str()) != 0; }

int OpenDescriptor(const std::string& path) {
  return _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool MakePipe(int* read_end, int* write_end) {
  int ends[2];
  if (_pipe(ends, 4096, _O_BINARY) != 0) return false;
  *read_end = ends[0];
  *write_end = ends[1];
  return true;
}

const char kNullDevice[] = "NUL";

int DuplicateDescriptor(int descriptor) { return _dup(descriptor); }

bool WriteDescriptor(int descriptor, const std::string& bytes) {
  return _write(descriptor, bytes.data(), static_cast<unsigned>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

bool MoveDescriptor(int from, int to) {
  if (from == to) return true;
  bool moved = _dup2(from, to) == 0;
  _close(from);
  return moved;
}

void CloseDescriptor(int descriptor) { _close(descriptor); }

ProgramRun RunProgram(const std::vector<std::string>& arguments, const ChildSetup& setup) {
  ProgramRun run;
  if (setup.file_size_limit >= 0) {
    ADD_FAILURE() << "a file size limit is a POSIX facility";
    return run;
  }
  if (setup.user_id >= 0 || setup.group_id >= 0) {
    ADD_FAILURE() << "running as another user or group is a POSIX facility";
    return run;
  }
  ChildCapture capture;
  std::string program = ProgramPath();
  std::string command = Quote(program);
  for (const std::string& argument : arguments) command += " " + Quote(argument);

  // With no handle at all, the program has no standard output.
  HANDLE out = nullptr;
  if (setup.broken_stdout) {
    // With the read end closed before the start, no process can ever read.
    HANDLE read_end = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&read_end, &out, &inheritable, 0)) std::abort();
    CloseHandle(read_end);
  } else if (!setup.stdout_path.empty()) {
    out = CreateFileA(setup.stdout_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open " << setup.stdout_path << ": error " << GetLastError();
      return run;
    }
  } else if (!setup.closed_stdout) {
    out = CreateOutput(capture.OutputPath());
  }
  HANDLE err = CreateOutput(capture.ErrorsPath());
  PROCESS_INFORMATION process = {};
  bool started = StartProcess(program, command, 0, setup.directory, out, err, &process);
  if (out != nullptr) CloseHandle(out);
  CloseHandle(err);
  if (!started) return run;
  AwaitExit(process, &run);
  return capture.Collect(run);
}

ProgramRun RunTestsUnderDebugger(const std::string& filter, int* breakpoints) {
  ProgramRun run;
  *breakpoints = 0;
  ChildCapture capture;
  std::string self = ModulePath();
  HANDLE out = CreateOutput(capture.OutputPath());
  PROCESS_INFORMATION process = {};
  bool started = StartProcess(self, TestsCommand(self, filter), DEBUG_ONLY_THIS_PROCESS, "", out,
                              out, &process);
  CloseHandle(out);
  if (!started) return run;
  for (bool running = true; running;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) break;
    DWORD next = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        CloseIfOpen(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        CloseIfOpen(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        if (event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
          ++*breakpoints;
        } else {
          next = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        SetStatus(event.u.ExitProcess.dwExitCode, &run);
        running = false;
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, next);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return capture.Collect(run);
}

ProgramRun RunTests(const std::string& filter, const std::string& argument) {
  ProgramRun run;
  ChildCapture capture;
  std::string self = ModulePath();
  HANDLE out = CreateOutput(capture.OutputPath());
  // The child inherits the environment as it stands at the start.
  SetEnvironmentVariableA(kArgumentVariable, argument.c_str());
  PROCESS_INFORMATION process = {};
  bool started = StartProcess(self, TestsCommand(self, filter), 0, "", out, out, &process);
  SetEnvironmentVariableA(kArgumentVariable, nullptr);
  CloseHandle(out);
  if (!started) return run;
  AwaitExit(process, &run);
  return capture.Collect(run);
}

std::string TestArgument() {
  std::vector<char> value(GetEnvironmentVariableA(kArgumentVariable, nullptr, 0) + 1);
  DWORD n =
      GetEnvironmentVariableA(kArgumentVariable, value.data(), static_cast<DWORD>(value.size()));
  return n < value.size() ? std::string(value.data(), n) : "";
}

const unsigned long kSharingViolation = ERROR_SHARING_VIOLATION;

unsigned long TryFileChange(FileChange change, const std::string& path) {
  const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  BOOL done = FALSE;
  switch (change) {
    case FileChange::kRename:
      done = MoveFileA(path.c_str(), (path + ".moved").c_str());
      break;
    case FileChange::kDelete:
      done = DeleteFileA(path.c_str());
      break;
    case FileChange::kOpenForWriting:
    case FileChange::kOpenForReading: {
      DWORD access = change == FileChange::kOpenForWriting ? GENERIC_WRITE : GENERIC_READ;
      HANDLE file = CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      done = file != INVALID_HANDLE_VALUE;
      if (done) CloseHandle(file);
      break;
    }
  }
  return done ? 0 : GetLastError();
}

// A console that the process may share with others is given up first, so
// that the Ctrl-C reaches this process alone.
bool StartInterruptOfThisProcess() {
  FreeConsole();
  return AllocConsole() && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

bool InterruptThisProcess() {
  if (!StartInterruptOfThisProcess()) return false;
  Sleep(20000);
  return true;
}

int InterruptedStatus() { return UnderWine() ? 0 : static_cast<int>(STATUS_CONTROL_C_EXIT); }
