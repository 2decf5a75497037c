// The update subcommand: replaces the running executable with the newest
// release of the configured Gitea repository, once its Minisign signature is
// verified. Runs on the main thread; progress goes to standard output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/transport.h"

namespace quillory {

inline constexpr std::size_t kMaxSignatureBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxAssetBytes = std::size_t{256} << 20;
// The answer to the release query: a release with hundreds of assets is
// about 100 KiB.
inline constexpr std::size_t kMaxReleaseAnswerBytes = std::size_t{1} << 20;

struct UpdateSettings {
  // Build-time settings of the release source and the running build.
  std::string GiteaURL;
  std::string RepoOwner;
  std::string RepoName;
  std::string ReleasePublicKey;
  std::string Version;

  // The link whose target is the executable to replace.
  std::string ExecutableLink = "/proc/self/exe";
  // Receives each progress line; unset means standard output.
  std::function<void(std::string_view)> Print;
  // The most bytes the signature and the asset may have; a larger answer
  // fails its download before anything is written.
  std::size_t MaxSignatureBytes = kMaxSignatureBytes;
  std::size_t MaxAssetBytes = kMaxAssetBytes;
};

// Replaces the executable with a newer release's asset, every request sent
// through http; the error's text is what the user reads. Nothing is written
// beside the executable before the asset's signature is verified for this
// asset and tag; one update of a directory runs at a time. The server's texts
// are shown with their control characters escaped.
[[nodiscard]] Result<void> doUpdate(const UpdateSettings& settings, Transport& http);

}  // namespace quillory
