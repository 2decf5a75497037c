#include "update/self_update.h"

namespace quillory {

Result<void> doUpdate() { return Error("GiteaURL, RepoOwner y RepoName deben estar definidos vía -ldflags"); }

}  // namespace quillory
