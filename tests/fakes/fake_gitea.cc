/*
 * Plays a Gitea server with canned answers: FakeServer's fallback hands requests to route, which
 * looks the path up in routes_ and answers 404 when nothing is registered there. Tests register
 * answers through latestRelease, file and redirect, which all end in set, and see what was asked
 * through requests and paths. mutex_ guards routes_ and forgotten_, which may change while the
 * server is running.
 */
#include "fakes/fake_gitea.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "base/json.h"

namespace quillory::fakes {

std::string originPath(const std::string& target) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix = scheme;
    if (target.compare(0, prefix.size(), prefix) == 0) {
      const std::size_t slash = target.find('/', prefix.size());
      return slash == std::string::npos ? "/" : target.substr(slash);
    }
  }
  return target;
}

FakeGitea::FakeGitea() {
  server_.fallback([this](const RecordedRequest& request) { return route(request); });
  // FakeServer cannot stop a server whose accept loop has not started yet, so
  // one answered request makes sure it has before a test can end.
  httplib::Client probe("127.0.0.1", server_.port());
  probe.set_connection_timeout(10);
  probe.set_read_timeout(10);
  // Any response will do, even the 404 that route gives while routes_ is empty.
  if (!probe.Get(kReadyPath)) throw std::runtime_error("fake gitea: no answer on 127.0.0.1");
}

void FakeGitea::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.clear();
  // The server's own log is kept; its length now marks where requests() starts.
  forgotten_ = server_.requestCount();
}

std::vector<RecordedRequest> FakeGitea::requests() const {
  std::vector<RecordedRequest> all = server_.requests();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // forgotten_ also counts the constructor's probe, so this cut comes before the probe is
    // filtered out. With the probe and 3 requests before clear() and 2 after, 4 of 6 entries go
    // and 2 remain; filtering first would leave 1.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(forgotten_, all.size())));
  }
  std::erase_if(all, [](const RecordedRequest& r) { return r.Path == kReadyPath; });
  return all;
}

std::string FakeGitea::releasePath(const std::string& owner, const std::string& repo) {
  return "/api/v1/repos/" + owner + "/" + repo + "/releases/latest";
}

void FakeGitea::latestRelease(const std::string& owner, const std::string& repo, const std::string& tag,
                              const std::vector<GiteaAssetEntry>& assets) {
  json::array list;
  int id = 100;
  for (const GiteaAssetEntry& asset : assets) {
    // The first asset gets id 101. Braces evaluate left to right, so its uuid ends in 101 too.
    list.push_back(json::object{{"id", ++id},
                                {"name", asset.Name},
                                {"size", 1024},
                                {"download_count", 0},
                                {"created_at", "2026-12-01T10:00:00Z"},
                                {"uuid", "b1946ac9-2c6f-4a3e-9f8e-" + std::to_string(id)},
                                {"browser_download_url", asset.BrowserDownloadURL}});
  }
  json::object release{{"id", 7},
                       {"tag_name", tag},
                       {"target_commitish", "main"},
                       {"name", "Release " + tag},
                       {"body", ""},
                       {"draft", false},
                       {"prerelease", false},
                       {"created_at", "2026-12-01T10:00:00Z"},
                       {"published_at", "2026-12-01T10:00:00Z"},
                       {"author", json::object{{"id", 1}, {"login", owner}}},
                       {"assets", std::move(list)}};
  Result<std::string> body = encodeJSON(release);
  // A failed encoding is still served as 200, with an empty body.
  latestReleaseAnswer(owner, repo, FakeAnswer{200, body ? *body : std::string()});
}

void FakeGitea::latestReleaseAnswer(const std::string& owner, const std::string& repo, FakeAnswer answer) {
  set(releasePath(owner, repo), std::move(answer));
}

void FakeGitea::file(const std::string& path, std::string bytes, int status) {
  set(path, FakeAnswer{status, std::move(bytes), "application/octet-stream"});
}

void FakeGitea::redirect(const std::string& path, const std::string& location, int status) {
  FakeAnswer answer{status, "", "text/html; charset=utf-8"};
  answer.Headers.emplace_back("Location", location);
  set(path, std::move(answer));
}

std::vector<std::string> FakeGitea::paths() const {
  std::vector<std::string> out;
  for (const RecordedRequest& request : requests()) out.push_back(originPath(request.Path));
  return out;
}

// Replaces an earlier answer for the path. A full URL stored here would never match, since route
// looks up what originPath returns.
void FakeGitea::set(const std::string& path, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(answer);
}

FakeAnswer FakeGitea::route(const RecordedRequest& request) {
  FakeAnswer answer{404, R"({"errors":null,"message":"The target couldn't be found.","url":"/api/swagger"})"};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Methods other than GET skip the table and get the 404. The answer is copied under the lock,
    // so a later set or clear can't change it.
    auto it = request.Method == "GET" ? routes_.find(originPath(request.Path)) : routes_.end();
    if (it != routes_.end()) answer = it->second;
  }
  // An idle kept-alive connection would hold the server's stop for seconds.
  answer.Headers.emplace_back("Connection", "close");
  return answer;
}

}  // namespace quillory::fakes
