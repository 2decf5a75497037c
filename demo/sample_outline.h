// The bundled sample knowledge base: a small Outline stand-in on 127.0.0.1
// (port chosen by the kernel unless given) holding a few Spanish documents in two
// collections, drafts included. It answers collections.list,
// documents.search, documents.info and documents.create with the shapes a
// real Outline sends, and documents it creates are found by later searches.
// Its methods may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillory::demo {

struct SampleCollection {
  std::string ID;
  std::string URLID;
  std::string Name;
  std::string Description;
};

struct SampleDocument {
  std::string ID;
  std::string URLID;
  std::string Title;
  std::string Text;  // Markdown
  std::string CollectionID;
  bool Published = true;
  std::string CreatedAt;
};

// Told of every request served, from the serving thread.
using RequestLog = std::function<void(const std::string& method, const std::string& path, int status)>;

class SampleOutline {
 public:
  // Starts serving at once on port (0: one the kernel picks); throws
  // std::runtime_error if the port cannot be bound.
  explicit SampleOutline(std::string apiKey, int port = 0, RequestLog log = {});
  ~SampleOutline();
  SampleOutline(const SampleOutline&) = delete;
  SampleOutline& operator=(const SampleOutline&) = delete;

  // http://127.0.0.1:PORT, without "/api": what OUTLINE_URL is set to.
  std::string url() const;
  // Stops accepting requests and joins the serving thread; idempotent.
  void stop();

  std::vector<SampleCollection> collections() const;
  std::vector<SampleDocument> documents() const;

 private:
  struct Answer {
    int Status = 200;
    std::string Body;
  };
  Answer route(const std::string& path, const std::string& authorization, const std::string& body);
  Answer listCollections();
  Answer search(const std::string& query);
  Answer info(const std::string& id);
  Answer create(const std::string& title, const std::string& text, const std::string& collectionID, bool publish);

  std::string apiKey_;
  RequestLog log_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SampleCollection> collections_;
  std::vector<SampleDocument> documents_;
  unsigned counter_ = 0;
};

}  // namespace quillory::demo
