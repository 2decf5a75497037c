// The built program started against a stand-in Outline, for the end-to-end
// tests of tool calls.
#pragma once

#include "fakes/child_process.h"
#include "fakes/fake_server.h"

namespace quillory::testing {

// A child whose Outline is the stand-in.
inline fakes::ChildOptions againstOutline(const fakes::FakeServer& outline) {
  return fakes::againstOutline(outline.url());
}

}  // namespace quillory::testing
