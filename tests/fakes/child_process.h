// Runs a program (normally the built quillory) with pipes on its three
// standard streams, for end-to-end tests. Every read and wait has a timeout;
// the destructor kills a child that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillory::fakes {

// Whether this build runs under a sanitizer; the program a test starts is
// built the same way, and then reserves far more memory than it uses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

struct ChildOptions {
  std::vector<std::string> Args;             // after the program's name
  std::map<std::string, std::string> Env;    // set on top of this process's environment
  std::vector<std::string> Unset = {"OUTLINE_URL", "OUTLINE_API_KEY"};
  std::string Program = QUILLORY_BINARY;
  std::string WorkingDirectory;              // empty: this process's
  // Resource limits (RLIMIT_* and the value for both soft and hard limit),
  // set in the child just before it runs the program.
  std::vector<std::pair<int, unsigned long>> Limits;
};

// Options for a child whose Outline is at url; proxies from the environment
// must not send loopback requests elsewhere.
inline ChildOptions againstOutline(const std::string& url, const std::string& key = "test-key") {
  ChildOptions options;
  options.Env = {{"OUTLINE_URL", url}, {"OUTLINE_API_KEY", key}};
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    options.Unset.push_back(name);
  }
  return options;
}

class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes bytes to the child's standard input; false if the pipe is closed.
  bool write(std::string_view bytes);
  bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
  void closeStdin();

  // The next line of standard output without its newline; nothing on timeout
  // or at end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything left on standard output until the child closes it.
  std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes this end of the child's standard output, as a host that goes away.
  void closeStdout();
  // Bytes the child has written to standard output that nobody has read yet.
  std::size_t unreadOutput() const;

  // Standard error collected so far.
  std::string stderrText();

  void signal(int number);
  // Exit status (128 + signal when killed by one); nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string outBuffer_;
  bool outClosed_ = false;
  std::optional<int> status_;
  std::mutex errMutex_;
  std::string errText_;
  std::thread errReader_;
};

}  // namespace quillory::fakes
