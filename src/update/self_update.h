// The update subcommand: replaces the running executable with the newest
// release of the configured Gitea repository, once its Minisign signature is
// verified. Runs on the main thread; progress goes to standard output.
#pragma once

#include "base/result.h"

namespace quillory {

// Updates from the build-time settings; the error's text is what the user reads.
[[nodiscard]] Result<void> doUpdate();

}  // namespace quillory
