// A small Gitea for the release round trip: cpp-httplib on 127.0.0.1 with a
// port the kernel picks. It creates releases (drafts or not), takes asset
// uploads (multipart "attachment"), publishes a draft (PATCH "draft": false),
// answers the latest-release query as Gitea does (drafts and pre-releases are
// never the latest) and serves the assets. A test can have it refuse a given upload or
// the publishing, as a full disk or a lost permission would.
//
// It answers both direct requests (the release script talks to url()) and
// requests sent to it as an HTTP proxy (the program under test is built with
// the public address, and HTTP_PROXY points here). Download addresses it hands
// out use the public address, so they come back through the proxy too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillory::release {

struct StoredAsset {
  int64_t ID = 0;
  std::string Name;
  std::string Content;
  std::string UUID;
  bool UploadedToDraft = false;  // whether its release was still a draft then
};

struct StoredRelease {
  int64_t ID = 0;
  std::string TagName;
  std::string Name;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<StoredAsset> Assets;
};

struct SeenRequest {
  std::string Method;
  std::string Path;  // without scheme and host, without the query
  std::string Authorization;
};

class GiteaStandIn {
 public:
  // publicURL: the address the program is built with (no trailing slash);
  // token: the only API token accepted for writes.
  GiteaStandIn(std::string publicURL, std::string owner, std::string repo, std::string token);
  ~GiteaStandIn();
  GiteaStandIn(const GiteaStandIn&) = delete;
  GiteaStandIn& operator=(const GiteaStandIn&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT

  std::vector<StoredRelease> releases() const;
  std::vector<SeenRequest> requests() const;

  // The upload of the asset of that name (or, for refusePublish, the PATCH
  // that publishes a draft) is answered with status and {"message": text}.
  void refuseUpload(std::string assetName, int status, std::string text);
  void refusePublish(int status, std::string text);

 private:
  struct Answer {
    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json;charset=utf-8";
  };

  std::string publicURL_;
  std::string apiPrefix_;
  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<StoredRelease> releases_;
  std::vector<SeenRequest> requests_;
  std::map<std::string, std::pair<int, std::string>> refusedUploads_;
  std::optional<std::pair<int, std::string>> refusedPublish_;
  int64_t nextID_ = 1;
};

}  // namespace quillory::release
