// A small Gitea for the release round trip: cpp-httplib on 127.0.0.1 with a
// port the kernel picks. It creates releases, takes asset uploads (multipart
// "attachment"), answers the latest-release query and serves the assets.
//
// It answers both direct requests (the release script talks to url()) and
// requests sent to it as an HTTP proxy (the program under test is built with
// the public address, and HTTP_PROXY points here). Download addresses it hands
// out use the public address, so they come back through the proxy too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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
};

struct StoredRelease {
  int64_t ID = 0;
  std::string TagName;
  std::string Name;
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
  int64_t nextID_ = 1;
};

}  // namespace quillory::release
