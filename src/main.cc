// Entry point: dispatches on the first argument only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/build_settings.h"
#include "base/log.h"
#include "http/transport.h"
#include "serving/stdio_server.h"
#include "serving/tool_registry.h"
#include "tools/catalogue.h"
#include "update/self_update.h"

namespace quillory {
namespace {

int fail(const Error& error) {
  writeStandardError("Error: " + error.text() + "\n");
  return 1;
}

int serve(Transport& http) {
  ToolRegistry tools;
  for (ToolEntry& entry : catalogue(http)) tools.add(std::move(entry.Definition), std::move(entry.Handler));
  // Someone who starts it by hand would otherwise see a program that seems
  // to hang; hosts start it on pipes and never see this.
  if (::isatty(STDIN_FILENO) == 1) {
    logLine("quillory " + std::string(settings::Version) +
            ": servidor MCP en la entrada y salida estándar; lo arranca un cliente MCP. Ctrl-D termina.");
  }
  Result<void> served = serveStdio({"quillory", std::string(settings::Version)}, tools);
  return served ? 0 : fail(served.error());
}

int run(int argc, char** argv) {
  const std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  // The one transport of the process; libcurl is only loaded at its first
  // request. It is never destroyed: its lookup reaper may still be waiting
  // for a name lookup that a stop abandoned, which would hold up the exit
  // (threads.h).
  static Transport& http = *newCurlTransport().release();
  if (command == "update") {
    Result<void> updated = doUpdate({.GiteaURL = std::string(settings::GiteaURL),
                                     .RepoOwner = std::string(settings::RepoOwner),
                                     .RepoName = std::string(settings::RepoName),
                                     .ReleasePublicKey = std::string(settings::ReleasePublicKey),
                                     .Version = std::string(settings::Version)},
                                    http);
    return updated ? 0 : fail(updated.error());
  }
  if (command == "version") {
    const std::string line = std::string(settings::Version) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  return serve(http);
}

// A host may start us with a standard stream closed. Before anything opens a
// descriptor, each closed one is opened on /dev/null, so that none of our own
// (the signal and wake-up descriptors, sockets) ever takes its place: stdin
// then reads as ended, output goes nowhere. 0 when done, else the status.
int openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    // The lowest free descriptor is fd: the ones below it are open by now.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
      return fail(Error(std::string("open /dev/null: ") + std::strerror(errno)));
    }
  }
  return 0;
}

}  // namespace
}  // namespace quillory

int main(int argc, char** argv) {
  if (int status = quillory::openClosedStandardStreams(); status != 0) return status;
  try {
    return quillory::run(argc, argv);
  } catch (...) {  // std::bad_alloc and std::system_error among them
    // A fault nothing else caught: logged, then the usual last line.
    try {
      return quillory::fail(quillory::caughtError("fault in main: "));
    } catch (...) {
      // No memory left for the texts: the fixed line still tells what happened.
      quillory::writeStandardError("Error: fault in main\n");
      return 1;
    }
  }
}
