// The built program started against a stand-in Outline, for the end-to-end
// tests of tool calls.
#pragma once

#include "fakes/child_process.h"
#include "fakes/fake_server.h"

namespace quillory::testing {

// A child whose Outline is the stand-in; proxies from the environment must not
// send loopback requests elsewhere.
inline fakes::ChildOptions againstOutline(const fakes::FakeServer& outline) {
  fakes::ChildOptions options;
  options.Env = {{"OUTLINE_URL", outline.url()}, {"OUTLINE_API_KEY", "test-key"}};
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    options.Unset.push_back(name);
  }
  return options;
}

}  // namespace quillory::testing
