// Texts fixed when the executable is built (CMake cache variables
// QUILLORY_VERSION, QUILLORY_GITEA_URL, QUILLORY_REPO_OWNER, QUILLORY_REPO_NAME,
// QUILLORY_RELEASE_PUBLIC_KEY); nothing at run time changes them.
#pragma once

#include <string_view>

namespace quillory::settings {

extern const std::string_view Version;
extern const std::string_view GiteaURL;
extern const std::string_view RepoOwner;
extern const std::string_view RepoName;
extern const std::string_view ReleasePublicKey;

}  // namespace quillory::settings
