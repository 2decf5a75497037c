/*
 * Forks and execs a program with a pipe on each standard stream, so that a test can talk to it. A
 * thread drains standard error into errText_ under errMutex_, while standard output is read on
 * demand by readLine and readRest, which share outBuffer_ and outClosed_. Once wait has reaped the
 * child, status_ holds the result and the destructor no longer kills or reaps.
 */
#include "fakes/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quillory::fakes {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  // A passed deadline gives 0, since poll takes a negative timeout as "wait forever".
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of the started program; the dup2 copies below lose the
  // flag. A child holding the write end of its own input would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args{options.Program};
  args.insert(args.end(), options.Args.begin(), options.Args.end());
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Unset goes before Env, so a name in both ends up set: againstOutline relies on this for
  // OUTLINE_URL, which Unset lists by default.
  for (const std::string& name : options.Unset) env.erase(name);
  for (const auto& [name, value] : options.Env) env[name] = value;
  std::vector<std::string> envEntries;
  for (const auto& [name, value] : env) envEntries.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envEntries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The strings and arrays are built before the fork: in the child of a threaded process, another
  // thread's heap lock may stay held for good.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A signal mask and an ignored SIGPIPE both survive execve, and write() ignores SIGPIPE in
    // this process.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [resource, value] : options.Limits) {
      const rlimit limit{value, value};
      // _exit leaves the test's exit handlers and buffered output alone. wait() then shows which
      // step failed: 125 for limits, 126 for the directory, 127 for execve.
      if (setrlimit(resource, &limit) != 0) _exit(125);
    }
    if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  errReader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(errMutex_);
      errText_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdin_ >= 0) close(stdin_);
  if (errReader_.joinable()) errReader_.join();
  if (stdout_ >= 0) close(stdout_);
  close(stderr_);
}

bool ChildProcess::write(std::string_view bytes) {
  if (stdin_ < 0) return false;
  // A test must not die of SIGPIPE when the child has gone.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  // A pipe may take only part of the bytes, so the rest is offered again; this blocks while the
  // pipe is full.
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, even after end of output. If the output ends after "a\nb\nc", two
    // calls return a and b; c, without a newline, stays for readRest.
    auto nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (outClosed_) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    int ready = poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outClosed_ = true;
      continue;
    }
    outBuffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!outClosed_) {
    pollfd p{stdout_, POLLIN, 0};
    int ready = poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[65536];
    ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outClosed_ = true;
      break;
    }
    outBuffer_.append(buffer, static_cast<std::size_t>(n));
  }
  std::string rest = std::move(outBuffer_);
  outBuffer_.clear();
  return rest;
}

void ChildProcess::closeStdout() {
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
  outClosed_ = true;
}

std::size_t ChildProcess::unreadOutput() const {
  int pending = 0;
  // Asks the pipe alone: bytes already moved to outBuffer_ count as read.
  if (stdout_ < 0 || ioctl(stdout_, FIONREAD, &pending) != 0) return 0;
  return static_cast<std::size_t>(pending);
}

std::string ChildProcess::stderrText() {
  std::lock_guard<std::mutex> lock(errMutex_);
  return errText_;
}

void ChildProcess::signal(int number) { kill(pid_, number); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 1 gives 1; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the stderr reader finish what the child wrote last.
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    // Tested after waitpid, so a zero timeout still looks once.
    if (Clock::now() >= deadline) return std::nullopt;
    usleep(2000);
  }
}

}  // namespace quillory::fakes
