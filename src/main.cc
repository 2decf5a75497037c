// Entry point: dispatches on the first argument only.
#include <unistd.h>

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

namespace {

int fail(const quillory::Error& error) {
  quillory::writeStandardError("Error: " + error.text() + "\n");
  return 1;
}

quillory::UpdateSettings buildUpdateSettings() {
  quillory::UpdateSettings settings;
  settings.GiteaURL = quillory::settings::GiteaURL;
  settings.RepoOwner = quillory::settings::RepoOwner;
  settings.RepoName = quillory::settings::RepoName;
  settings.ReleasePublicKey = quillory::settings::ReleasePublicKey;
  settings.Version = quillory::settings::Version;
  return settings;
}

int serve(quillory::Transport& http) {
  quillory::ToolRegistry tools;
  for (quillory::ToolEntry& entry : quillory::catalogue(http)) {
    tools.add(std::move(entry.Definition), std::move(entry.Handler));
  }
  // Someone who starts it by hand would otherwise see a program that seems
  // to hang; hosts start it on pipes and never see this.
  if (::isatty(STDIN_FILENO) == 1) {
    quillory::logLine("quillory " + std::string(quillory::settings::Version) +
                      ": servidor MCP en la entrada y salida estándar; lo arranca un cliente MCP. Ctrl-D termina.");
  }
  quillory::Result<void> served = quillory::serveStdio({"quillory", std::string(quillory::settings::Version)}, tools);
  if (!served) return fail(served.error());
  return 0;
}

int run(int argc, char** argv) {
  const std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  // The one transport of the process; libcurl is only loaded at its first
  // request. Never destroyed: a call that serving stopped waiting for may
  // still be inside a request while the process exits.
  static quillory::Transport& http = *quillory::newCurlTransport().release();
  if (command == "update") {
    quillory::Result<void> updated = quillory::doUpdate(buildUpdateSettings(), http);
    if (!updated) return fail(updated.error());
    return 0;
  }
  if (command == "version") {
    const std::string line = std::string(quillory::settings::Version) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  return serve(http);
}

// A fault nothing else caught: logged, then the usual last line, status 1.
// Called inside the catch block that caught it.
int crash() noexcept {
  try {
    const std::string what = quillory::currentExceptionText();
    quillory::logLine("fault in main: " + what);
    return fail(quillory::Error(what));
  } catch (...) {
    // No memory left for the texts: the fixed line still tells what happened.
    quillory::writeStandardError("Error: fault in main\n");
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {  // std::bad_alloc and std::system_error among them
    return crash();
  }
}
