// Serves the sample knowledge base alone, for trying a host against it:
// prints the two lines to put into the host's configuration, logs every
// request it answers on standard error, and serves until Ctrl-C.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "demo/sample_outline.h"

namespace {

constexpr const char* kKey = "ol_api_sample";

void usage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [--port N]\n"
               "Serves a small sample Outline knowledge base on 127.0.0.1 for trying an MCP host with quillory.\n"
               "Prints OUTLINE_URL and OUTLINE_API_KEY for the host's configuration, then logs each request\n"
               "(method, path, status) on standard error until Ctrl-C.\n"
               "  --port N   listen on port N (default: a free port the system picks, new on every start)\n"
               "  --help     this text\n",
               program);
}

// A port number from 1 to 65535, or 0 when text is not one.
int parsePort(std::string_view text) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
  return port;
}

void logRequest(const std::string& method, const std::string& path, int status) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char time[16];
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  std::fprintf(stderr, "%s %s %s %d\n", time, method.c_str(), path.c_str(), status);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout, argv[0]);
      return 0;
    }
    std::string_view value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else {
      std::fprintf(stderr, "sample outline: unexpected argument \"%s\"\n", argv[i]);
      usage(stderr, argv[0]);
      return 2;
    }
    port = parsePort(value);
    if (port == 0) {
      std::fprintf(stderr, "sample outline: --port takes a number from 1 to 65535, not \"%.*s\"\n",
                   static_cast<int>(value.size()), value.data());
      return 2;
    }
  }

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);  // before the server's threads start
  try {
    quillory::demo::SampleOutline outline(kKey, port, &logRequest);
    // The status line first: whoever reads the two lines below may send a
    // request at once, and its log line must come after this one.
    std::fprintf(stderr, "sample outline: serving; put the two lines below into the host's env, Ctrl-C stops\n");
    std::printf("OUTLINE_URL=%s\nOUTLINE_API_KEY=%s\n", outline.url().c_str(), kKey);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stops, &signal);
    outline.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sample outline: %s\n", e.what());
    return 1;
  }
  return 0;
}
