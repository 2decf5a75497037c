// Serves the sample knowledge base alone, for trying a host against it:
// prints OUTLINE_URL and OUTLINE_API_KEY, then serves until Ctrl-C.
//
// Usage: quillory_sample_outline [API_KEY]
#include <signal.h>

#include <cstdio>
#include <string>

#include "demo/sample_outline.h"

int main(int argc, char** argv) {
  const std::string key = argc > 1 ? argv[1] : "ol_api_sample";
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);  // before the server's threads start
  try {
    quillory::demo::SampleOutline outline(key);
    std::printf("OUTLINE_URL=%s\nOUTLINE_API_KEY=%s\n", outline.url().c_str(), key.c_str());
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
