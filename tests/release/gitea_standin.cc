/*
 * Plays the release part of a Gitea server for tests, on a local port and with all data in memory.
 * One handler receives every GET, POST and PATCH, records it, and then creates, lists, publishes
 * or serves releases and their assets, or answers 404. Tests can tell it beforehand to refuse an
 * upload or a publish, and can read back what was stored and requested. The handler runs on server
 * threads while the test calls the accessors, so one mutex guards all of that shared state.
 */
#include "release/gitea_standin.h"

#include <httplib.h>

#include <regex>
#include <stdexcept>
#include <utility>

#include "base/json.h"

namespace quillory::release {
namespace {

constexpr const char* kTime = "2026-12-20T12:00:00Z";

// Falls back to an empty object, so the handler has valid JSON to send even when encoding fails.
std::string encode(const json::value& v) {
  Result<std::string> text = encodeJSON(v);
  return text ? *text : std::string("{}");
}

std::string message(const std::string& text, const std::string& url) {
  return encode(json::object{{"message", text}, {"url", url}});
}

// A request sent to a proxy names the whole address; keep only the path.
std::string originPath(const std::string& target) {
  // rfind with position 0 matches only at the start, making it a prefix test.
  if (target.rfind("http://", 0) != 0) return target;
  // The search starts behind the seven characters of the scheme, or it would stop at the slashes
  // inside it. A bare host without a path gives "/".
  std::size_t slash = target.find('/', 7);
  return slash == std::string::npos ? std::string("/") : target.substr(slash);
}

}  // namespace

// Builds the handler, binds the port and starts the listening thread. The lambdas hold this, so
// the object must stay where it was constructed.
GiteaStandIn::GiteaStandIn(std::string publicURL, std::string owner, std::string repo, std::string token)
    : publicURL_(std::move(publicURL)),
      apiPrefix_("/api/v1/repos/" + owner + "/" + repo),
      token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {
  // The download address is built on publicURL_, not on the local port, so whoever fetches the
  // asset must be able to reach that address, for instance through a proxy.
  auto assetJSON = [this](const StoredAsset& a) {
    return json::object{{"id", a.ID},
                        {"name", a.Name},
                        {"size", a.Content.size()},
                        {"download_count", 0},
                        {"created_at", kTime},
                        {"uuid", a.UUID},
                        {"browser_download_url", publicURL_ + "/attachments/" + a.UUID}};
  };
  auto releaseJSON = [this, assetJSON](const StoredRelease& r) {
    json::array assets;
    for (const StoredAsset& a : r.Assets) assets.push_back(assetJSON(a));
    return json::object{{"id", r.ID},
                        {"tag_name", r.TagName},
                        {"target_commitish", "main"},
                        {"name", r.Name},
                        {"body", ""},
                        {"url", publicURL_ + apiPrefix_ + "/releases/" + std::to_string(r.ID)},
                        {"draft", r.Draft},
                        {"prerelease", r.Prerelease},
                        {"created_at", kTime},
                        {"published_at", kTime},
                        {"assets", std::move(assets)}};
  };

  // Captures the JSON helpers by copy because they are locals of the constructor, while the
  // handler lives on inside the server.
  auto handle = [=, this](const httplib::Request& req) -> Answer {
    const std::string path = originPath(req.path);
    const std::string authorization = req.get_header_value("Authorization");
    {
      // Recorded before any check, so refused and unknown requests show up as well. The block
      // releases the mutex again; the branches below lock it themselves and would otherwise
      // deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({req.method, path, authorization});
    }
    // Computed for every request but consulted only by the branches that change something; both
    // GET branches answer without a token.
    const bool authorized = authorization == "token " + token_ || authorization == "Bearer " + token_;
    // regex_match needs the whole text to fit, so an upload path never counts as a release path.
    // The static expressions are compiled once.
    static const std::regex kUpload(R"(/releases/(\d+)/assets)");
    static const std::regex kRelease(R"(/releases/(\d+))");
    std::smatch m;

    if (req.method == "GET" && path == apiPrefix_ + "/releases/latest") {
      std::lock_guard<std::mutex> lock(mutex_);
      // Walks from the newest entry back, skipping drafts and prereleases, so "latest" means the
      // last one created that is public.
      for (auto r = releases_.rbegin(); r != releases_.rend(); ++r) {
        if (!r->Draft && !r->Prerelease) return {200, encode(releaseJSON(*r))};
      }
      return {404, message("not found", publicURL_ + "/api/swagger")};
    }
    if (req.method == "GET" && path.rfind("/attachments/", 0) == 0) {
      // 13 is the length of "/attachments/"; the rest is the asset's UUID.
      const std::string uuid = path.substr(13);
      std::lock_guard<std::mutex> lock(mutex_);
      for (const StoredRelease& r : releases_) {
        for (const StoredAsset& a : r.Assets) {
          if (a.UUID == uuid) return {200, a.Content, "application/octet-stream"};
        }
      }
      return {404, message("not found", "")};
    }
    if (req.method == "POST" && path == apiPrefix_ + "/releases") {
      if (!authorized) return {401, message("token is required", publicURL_ + "/api/swagger")};
      Result<json::value> body = parseJSON(req.body);
      // The order matters: each condition makes the next one valid to evaluate.
      if (!body || !body->is_object() || !body->get_object().contains("tag_name") ||
          !body->get_object().at("tag_name").is_string()) {
        return {422, message("[TagName]: Required", publicURL_ + "/api/swagger")};
      }
      StoredRelease r;
      r.TagName = std::string(body->get_object().at("tag_name").get_string());
      const json::value* name = body->get_object().if_contains("name");
      // A missing or non-text name falls back to the tag.
      r.Name = name != nullptr && name->is_string() ? std::string(name->get_string()) : r.TagName;
      const json::value* draft = body->get_object().if_contains("draft");
      // Anything but a literal true, including a missing field, means not a draft.
      r.Draft = draft != nullptr && draft->is_bool() && draft->get_bool();
      const json::value* prerelease = body->get_object().if_contains("prerelease");
      r.Prerelease = prerelease != nullptr && prerelease->is_bool() && prerelease->get_bool();
      // Held from the duplicate check through the insertion, so two simultaneous requests for one
      // tag cannot both succeed; the later one gets 409.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const StoredRelease& existing : releases_) {
        if (existing.TagName == r.TagName) return {409, message("Release is already existed", "")};
      }
      // Releases and assets draw from the same counter, so no id occurs twice, even across the two
      // kinds.
      r.ID = nextID_++;
      releases_.push_back(r);
      return {201, encode(releaseJSON(r))};
    }
    // Stays empty for a path outside this repository, which neither pattern matches, so the
    // request ends in the final 404.
    const std::string sub = path.rfind(apiPrefix_, 0) == 0 ? path.substr(apiPrefix_.size()) : std::string();
    if (req.method == "POST" && std::regex_match(sub, m, kUpload)) {
      if (!authorized) return {401, message("token is required", publicURL_ + "/api/swagger")};
      if (!req.has_file("attachment")) return {400, message("attachment is required", "")};
      const int64_t id = std::stoll(m[1]);
      // An explicit name parameter wins over the file name of the uploaded part.
      const std::string name =
          req.has_param("name") ? req.get_param_value("name") : req.get_file_value("attachment").filename;
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before the release is looked up, so a refused name gets its refusal even when the
      // id is unknown.
      if (auto refused = refusedUploads_.find(name); refused != refusedUploads_.end()) {
        return {refused->second.first, message(refused->second.second, "")};
      }
      for (StoredRelease& r : releases_) {
        if (r.ID != id) continue;
        StoredAsset a;
        a.ID = nextID_++;
        a.Name = name;
        a.Content = req.get_file_value("attachment").content;
        // Adding the id to a twelve-digit base keeps the last group at full length and unique: id
        // 7 ends in 100000000007.
        a.UUID = "0f1e2d3c-4b5a-4968-8776-" + std::to_string(100000000000 + a.ID);
        // Keeps the state at upload time. Publishing later changes the release but not this flag,
        // so a test can check the order of the steps.
        a.UploadedToDraft = r.Draft;
        r.Assets.push_back(a);
        return {201, encode(assetJSON(a))};
      }
      return {404, message("release not found", "")};
    }
    if (req.method == "PATCH" && std::regex_match(sub, m, kRelease)) {
      if (!authorized) return {401, message("token is required", publicURL_ + "/api/swagger")};
      Result<json::value> body = parseJSON(req.body);
      if (!body || !body->is_object()) return {422, message("invalid JSON", publicURL_ + "/api/swagger")};
      const int64_t id = std::stoll(m[1]);
      std::lock_guard<std::mutex> lock(mutex_);
      for (StoredRelease& r : releases_) {
        if (r.ID != id) continue;
        // Only the draft flag can be changed; other fields in the body are ignored.
        if (const json::value* draft = body->get_object().if_contains("draft"); draft != nullptr && draft->is_bool()) {
          // Refuses only the step from draft to published, and returns before the flag changes, so
          // the release remains a draft.
          if (r.Draft && !draft->get_bool() && refusedPublish_) {
            return {refusedPublish_->first, message(refusedPublish_->second, "")};
          }
          r.Draft = draft->get_bool();
        }
        return {200, encode(releaseJSON(r))};
      }
      return {404, message("release not found", "")};
    }
    return {404, message("not found", "")};
  };

  auto route = [handle](const httplib::Request& req, httplib::Response& res) {
    Answer answer = handle(req);
    res.status = answer.Status;
    res.set_content(answer.Body, answer.ContentType.c_str());
  };
  // The catch-all patterns leave routing to the handler, so unknown paths are recorded too.
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Patch(".*", route);
  // Binding comes before the thread starts, so url() is usable once the constructor returns, and a
  // failure can throw while there is no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("gitea stand-in: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

GiteaStandIn::~GiteaStandIn() {
  // Stopping makes the listen call return, without which the join would wait forever. The join
  // must finish before the members used by the handler are destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string GiteaStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy made under the lock, so later requests do not change what the test is looking at.
std::vector<StoredRelease> GiteaStandIn::releases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}

void GiteaStandIn::refuseUpload(std::string assetName, int status, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call for the same asset name replaces the first refusal, which then applies to each
  // later upload of that name.
  refusedUploads_[std::move(assetName)] = {status, std::move(text)};
}

void GiteaStandIn::refusePublish(int status, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays in force for every later publish; nothing here clears it.
  refusedPublish_ = {status, std::move(text)};
}

std::vector<SeenRequest> GiteaStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace quillory::release
