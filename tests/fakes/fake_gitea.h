// A stand-in Gitea for the self-update: the latest-release query of one
// repository and downloadable files, over FakeServer on 127.0.0.1. Requests
// sent through an HTTP proxy (absolute-form targets such as
// "http://gitea.invalid/api/...") are served by their path as well, so the
// stand-in can play any host name.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace quillory::fakes {

struct GiteaAssetEntry {
  std::string Name;
  std::string BrowserDownloadURL;
};

class FakeGitea {
 public:
  FakeGitea();

  // http://127.0.0.1:PORT: a GiteaURL, and a proxy address for other hosts.
  std::string url() const { return server_.url(); }

  // "/api/v1/repos/OWNER/REPO/releases/latest".
  static std::string releasePath(const std::string& owner, const std::string& repo);

  // The latest release as Gitea writes it (with the members Gitea adds).
  void latestRelease(const std::string& owner, const std::string& repo, const std::string& tag,
                     const std::vector<GiteaAssetEntry>& assets);
  // Any answer to the latest-release query.
  void latestReleaseAnswer(const std::string& owner, const std::string& repo, FakeAnswer answer);

  // Serves bytes at path (any status); a redirect sends Location instead.
  void file(const std::string& path, std::string bytes, int status = 200);
  void redirect(const std::string& path, const std::string& location, int status = 302);

  // Forgets every route and every request so far, so that one stand-in (and
  // the client's open connections to it) can serve several cases in turn.
  void clear();

  // Every request as received; a proxied request keeps its absolute target in Path.
  std::vector<RecordedRequest> requests() const;
  // The paths of every request, host part removed, in arrival order.
  std::vector<std::string> paths() const;

 private:
  static constexpr const char* kReadyPath = "/_fake_gitea_ready";

  FakeAnswer route(const RecordedRequest& request);
  void set(const std::string& path, FakeAnswer answer);

  FakeServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeAnswer> routes_;
  std::size_t forgotten_ = 0;
};

// The path of a request target without "http://host" in front.
std::string originPath(const std::string& target);

}  // namespace quillory::fakes
