#include "demo/sample_outline.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <random>
#include <stdexcept>
#include <utility>

#include "base/json.h"

namespace quillory::demo {
namespace {

// Error bodies as a real Outline sends them.
constexpr const char* kNotFound = R"({"ok":false,"error":"not_found","status":404,"message":"Resource not found"})";
constexpr const char* kNoAuthHeader =
    R"({"ok":false,"error":"authentication_required","status":401,"message":"Authentication required"})";
// Differs from the answer for a missing header in its message alone; both carry status 401.
constexpr const char* kBadToken =
    R"({"ok":false,"error":"authentication_required","status":401,"message":"Invalid API key"})";
// Sent for any body that is not a JSON object, whatever the parser found; the position in the text
// is fixed.
constexpr const char* kMalformedBody =
    R"({"ok":false,"error":"","status":400,"message":"Expected property name or '}' in JSON at position 1"})";
constexpr const char* kNoID =
    R"({"ok":false,"error":"validation_error","status":400,"message":"one of id or shareId is required"})";
constexpr const char* kNoCollection =
    R"({"ok":false,"error":"validation_error","status":400,"message":"collectionId or parentDocumentId is required to publish"})";
constexpr const char* kUnknownCollection =
    R"({"ok":false,"error":"authorization_error","status":403,"message":"Authorization error"})";

constexpr const char* kUserID = "5a3c1e2f-7b4d-4e8a-9c61-2d0f8b7a6e15";
// A fixed time, so the sample documents and collections look the same on every run. Documents made
// later get the real time from nowISO.
constexpr const char* kSeedTime = "2026-12-01T09:30:00.000Z";

// Works byte by byte, so the length stays the same and offsets found in the result fit the
// original, which highlight relies on. The cast is needed because tolower is undefined for
// negative char values.
std::string lowerASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives UTC in the same shape as kSeedTime. Milliseconds are padded to three digits: 7 becomes
// ".007Z".
std::string nowISO() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buffer, static_cast<int>(millis));
  return out;
}

// Outline's URL slugs: lower-case ASCII words joined by "-", Spanish accents
// reduced to their base letter.
std::string slug(const std::string& title) {
  // The two strings are matched by position: a byte found at k here is replaced by the letter at k
  // in kPlain, so extend both together.
  static const std::string kAccented = "\xa1\xa9\xad\xb3\xba\xb1\xbc\x81\x89\x8d\x93\x9a\x91\x9c";
  static const std::string kPlain = "aeiounuaeiounu";
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    // 0xc3 is the first byte of a two-byte UTF-8 letter. When the second byte is in the table the
    // pair becomes one plain letter, and the extra step keeps that second byte from being read
    // again.
    if (c == 0xc3 && i + 1 < title.size()) {
      if (std::size_t k = kAccented.find(title[i + 1]); k != std::string::npos) {
        c = static_cast<unsigned char>(kPlain[k]);
        ++i;
      }
    }
    // A run of other characters yields one dash, and none at the start: in "Borrador: Plan de
    // formación 2027" the colon writes a dash and the space after it adds nothing, giving
    // "borrador-plan-de-formacion-2027".
    if (c < 0x80 && std::isalnum(c)) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A title without any usable letter or digit still needs something before the dash and the URLID
  // in the address.
  return out.empty() ? "untitled" : out;
}

json::object user() {
  return {{"id", kUserID},        {"name", "Ana Demo"},        {"avatarUrl", nullptr},   {"color", "#1c9152"},
          {"role", "admin"},      {"isSuspended", false},      {"createdAt", kSeedTime}, {"updatedAt", kSeedTime},
          {"deletedAt", nullptr}, {"lastActiveAt", kSeedTime}, {"timezone", nullptr}};
}

// Builds the full document object used by search, info and create alike. Most members are
// constants; what varies comes from the SampleDocument.
json::object documentJSON(const SampleDocument& d) {
  json::object o;
  o["id"] = d.ID;
  o["url"] = "/doc/" + slug(d.Title) + "-" + d.URLID;
  o["urlId"] = d.URLID;
  o["title"] = d.Title;
  o["text"] = d.Text;
  o["icon"] = nullptr;
  o["color"] = nullptr;
  o["tasks"] = json::object{{"completed", 0}, {"total", 0}};
  o["language"] = "es";
  o["createdAt"] = d.CreatedAt;
  o["createdBy"] = user();
  // The sample has no method that edits a document, so its last update is its creation.
  o["updatedAt"] = d.CreatedAt;
  o["updatedBy"] = user();
  // A null here is what marks a draft.
  o["publishedAt"] = d.Published ? json::value(d.CreatedAt) : json::value(nullptr);
  o["archivedAt"] = nullptr;
  o["deletedAt"] = nullptr;
  o["collaboratorIds"] = json::array{kUserID};
  o["revision"] = 1;
  o["fullWidth"] = false;
  o["collectionId"] = d.CollectionID.empty() ? json::value(nullptr) : json::value(d.CollectionID);
  o["parentDocumentId"] = nullptr;
  o["isCollectionDeleted"] = false;
  o["templateId"] = nullptr;
  o["insightsEnabled"] = true;
  o["popularityScore"] = 0;
  return o;
}

json::object policy(const std::string& id) {
  return {{"id", id}, {"abilities", json::object{{"read", true}, {"update", true}, {"delete", true}, {"share", true}}}};
}

std::string encode(const json::value& value) {
  Result<std::string> text = encodeJSON(value);
  return text ? *text : std::string("{}");
}

// Takes the body by value because it adds the two members that successful answers share.
std::string okBody(json::object body) {
  body["status"] = 200;
  body["ok"] = true;
  return encode(body);
}

// Limit and offset are fixed, since route passes on no such members from the request. The total is
// the caller's count and may exceed the entries sent.
json::object pagination(std::size_t total, const char* method) {
  return {{"limit", 25},
          {"offset", 0},
          {"nextPath", std::string("/api/") + method + "?limit=25&offset=25"},
          {"total", total}};
}

// The text as Outline's search excerpts show it: Markdown marks dropped,
// one line per paragraph or item, blank lines left out.
std::vector<std::string> plainLines(const std::string& markdown) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The "<=" lets the piece after a final line feed be visited too; it is empty and dropped. At
  // the end of the text start becomes size + 1, which ends the loop.
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    std::string line = markdown.substr(start, end - start);
    start = end + 1;

    // Skips heading, quote and list marks with their spaces: "## Pasos" starts at 3. A line made
    // of nothing else is left out.
    std::size_t skip = line.find_first_not_of("#>*- ");
    if (skip == std::string::npos) continue;
    std::size_t digits = skip;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    // Removes the number of an ordered item: in "1. Avisa" digits is 1 and skip becomes 3. A line
    // such as "15 minutos" has no ". " after its digits and keeps them.
    if (digits > skip && digits + 1 < line.size() && line[digits] == '.' && line[digits + 1] == ' ') skip = digits + 2;
    // Drops a task's check box, so "- [x] hecho" becomes "hecho". By now skip is at most
    // line.size(), a position compare accepts.
    if (line.compare(skip, 4, "[ ] ") == 0 || line.compare(skip, 4, "[x] ") == 0) skip += 4;
    std::string plain;
    for (std::size_t i = skip; i < line.size(); ++i) {
      // Backquotes and double asterisks are dropped wherever they stand, so "**pagos**" becomes
      // "pagos"; a single asterisk inside a line stays.
      if (line[i] == '`' || (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '*')) {
        if (line[i] == '*') ++i;
        continue;
      }
      plain.push_back(line[i]);
    }
    if (!plain.empty()) lines.push_back(plain);
  }
  return lines;
}

std::vector<std::string> queryWords(const std::string& query) {
  std::vector<std::string> words;
  std::string word;
  // The added space closes the last word. Empty words are not stored, and that matters: the search
  // loops move on by the word's length and would not end with an empty one.
  for (char c : query + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(lowerASCII(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
}

// Puts <b> and </b> around every occurrence of the words, letter case ignored.
std::string highlight(const std::string& text, const std::vector<std::string>& words) {
  const std::string lower = lowerASCII(text);
  // Marks bytes first and writes tags afterwards, so overlapping matches share one pair: in
  // "guardias" the words "guardia" and "dias" cover bytes 0 to 6 and 4 to 7 and give
  // "<b>guardias</b>".
  std::vector<bool> bold(text.size(), false);
  for (const std::string& w : words) {
    for (std::size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + w.size())) {
      std::fill(bold.begin() + static_cast<long>(at), bold.begin() + static_cast<long>(at + w.size()), true);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A tag opens where a marked run begins and closes where it ends, the edges of the text
    // included.
    if (bold[i] && (i == 0 || !bold[i - 1])) out += "<b>";
    out.push_back(text[i]);
    if (bold[i] && (i + 1 == text.size() || !bold[i + 1])) out += "</b>";
  }
  return out;
}

// An excerpt of up to three plain lines around the first line that holds a
// match, as Outline's search context looks.
std::string context(const SampleDocument& d, const std::vector<std::string>& words) {
  const std::vector<std::string> lines = plainLines(d.Text);
  // The number of lines stands for "no match yet", which also ends the loop at the first match.
  std::size_t first = lines.size();
  for (std::size_t i = 0; i < lines.size() && first == lines.size(); ++i) {
    const std::string lower = lowerASCII(lines[i]);
    for (const std::string& w : words) {
      if (lower.find(w) != std::string::npos) {
        first = i;
        break;
      }
    }
  }
  // Happens when the words occur in the title alone, as search looks there too; the excerpt then
  // starts at the top.
  if (first == lines.size()) first = 0;
  const std::size_t from = first > 0 ? first - 1 : 0;
  std::string excerpt;
  for (std::size_t i = from; i < lines.size() && i < from + 3; ++i) {
    if (!excerpt.empty()) excerpt.push_back('\n');
    excerpt += lines[i];
  }
  return highlight(excerpt, words);
}

// A missing member and one of another type both become "", so the methods have a single case to
// check.
std::string stringMember(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

SampleOutline::SampleOutline(std::string apiKey, int port, RequestLog log)
    : apiKey_(std::move(apiKey)), log_(std::move(log)), server_(std::make_unique<httplib::Server>()) {
  const std::string people = "3f6b2a10-8c1d-4f5e-a7b9-0e2d4c6f8a01";
  const std::string engineering = "9d4e7c21-5a3b-4e6f-b8c0-1f2a3b4c5d02";
  collections_ = {
      {people, "rrhhPeople1", "Recursos Humanos", "Vacaciones, teletrabajo y beneficios del equipo"},
      {engineering, "ingeDocs02", "Ingeniería", "Guías técnicas, despliegues y guardias"},
  };
  documents_ = {
      {"b1f0c2d3-1111-4a5b-8c6d-7e8f9a0b1c01", "VacA7s2KqP", "Política de vacaciones",
       "Cada persona tiene **23 días laborables** de vacaciones al año.\n\n"
       "## Cómo pedirlas\n\n1. Avisa a tu responsable con dos semanas de antelación.\n"
       "2. Apunta las fechas en el calendario del equipo.\n\n"
       "Los días que no uses pasan al primer trimestre del año siguiente.",
       people, true, kSeedTime},
      {"b1f0c2d3-2222-4a5b-8c6d-7e8f9a0b1c02", "TeleW9x3Lm", "Teletrabajo",
       "Se puede teletrabajar hasta **tres días por semana**.\n\n- Los martes todo el equipo viene a la oficina.\n"
       "- El material de casa se pide a Recursos Humanos.\n\nLas vacaciones y los días de teletrabajo se apuntan en "
       "el mismo calendario.",
       people, true, kSeedTime},
      {"b1f0c2d3-3333-4a5b-8c6d-7e8f9a0b1c03", "FormB4r8Tz", "Borrador: Plan de formación 2027",
       "Ideas para el presupuesto de formación del año que viene: cursos de idiomas y una conferencia por persona.",
       people, false, kSeedTime},
      {"c2e1d3f4-4444-4b6c-9d7e-8f9a0b1c2d04", "DespQ1w2E3", "Guía de despliegue",
       "# Resumen\n\nCómo desplegamos el **servicio de pagos** a producción.\n\n## Pasos\n\n"
       "1. Pasa la batería de pruebas.\n2. Etiqueta la versión con `git tag`.\n"
       "3. Despliega con el canal canario.\n\nMarcha atrás: vuelve a desplegar la etiqueta anterior.",
       engineering, true, kSeedTime},
      {"c2e1d3f4-5555-4b6c-9d7e-8f9a0b1c2d05", "GuarR5t6Y7", "Rotación de guardias",
       "Cada semana una persona del equipo está de guardia.\n\nEscalado: avisa a la responsable de **pagos** a los "
       "15 minutos.\n\n* Guardia principal\n* Guardia de apoyo",
       engineering, true, kSeedTime},
      {"c2e1d3f4-6666-4b6c-9d7e-8f9a0b1c2d06", "KubeU8i9O0", "Borrador: Migración a Kubernetes",
       "Borrador sin publicar. Habla de observabilidad y de **kubernetes** para el servicio de pagos.", engineering,
       false, kSeedTime},
  };

  // A request that is not a POST gets 404 before its path or key is looked at. The lambda keeps
  // this, so the object must stay in place while the server runs.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer = req.method == "POST" ? route(req.path, req.get_header_value("Authorization"), req.body)
                                         : Answer{404, kNotFound};
    res.status = answer.Status;
    res.set_content(answer.Body, "application/json; charset=utf-8");
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // The logger hears of every answer, those httplib makes itself included.
  if (log_) {
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      log_(req.method, req.path, res.status);
    });
  }
  // httplib's default, SO_REUSEPORT, would let a second sample share a given
  // port and take half of the requests; SO_REUSEADDR alone refuses a port in
  // use but allows one just left by a stopped sample.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Port 0 asks the system for a free one. Binding happens here and not on the thread, so url() is
  // right as soon as the constructor returns and a failure reaches the caller as an exception.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + " (is it in use?)");
    }
    port_ = port;
  }
  // Started last, when data, handlers and port are all set.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// The thread uses server_, so it has to be joined before the members go; destroying a thread that
// is still joinable would end the program.
SampleOutline::~SampleOutline() { stop(); }

void SampleOutline::stop() {
  server_->stop();
  // The test allows a second call, as when the demo stops the sample and the destructor then runs.
  if (thread_.joinable()) thread_.join();
}

std::string SampleOutline::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy made under the lock, so the caller can read it while requests go on; documents()
// does the same.
std::vector<SampleCollection> SampleOutline::collections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return collections_;
}

std::vector<SampleDocument> SampleOutline::documents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_;
}

SampleOutline::Answer SampleOutline::route(const std::string& path, const std::string& authorization,
                                           const std::string& body) {
  static const std::string kMethods[] = {"/api/collections.list", "/api/documents.search", "/api/documents.info",
                                         "/api/documents.create"};
  // Comes before the key check, so an unknown path gets 404 even without a key.
  if (std::find(std::begin(kMethods), std::end(kMethods), path) == std::end(kMethods)) return {404, kNotFound};
  if (authorization.empty()) return {401, kNoAuthHeader};
  if (authorization != "Bearer " + apiKey_) return {401, kBadToken};

  json::object payload;
  // An empty body counts as an empty object, so a method without parameters can be called with
  // none.
  if (!body.empty()) {
    Result<json::value> parsed = parseJSON(body);
    if (!parsed || !parsed->is_object()) return {400, kMalformedBody};
    payload = parsed->get_object();
  }
  if (path == "/api/collections.list") return listCollections();
  if (path == "/api/documents.search") return search(stringMember(payload, "query"));
  if (path == "/api/documents.info") return info(stringMember(payload, "id"));
  // Creation is what remains after the three tests above. A path added to kMethods without a test
  // of its own would end up here.
  const json::value* publish = payload.if_contains("publish");
  return create(stringMember(payload, "title"), stringMember(payload, "text"), stringMember(payload, "collectionId"),
                publish != nullptr && publish->is_bool() && publish->get_bool());
}

SampleOutline::Answer SampleOutline::listCollections() {
  std::lock_guard<std::mutex> lock(mutex_);
  json::array data;
  json::array policies;
  // Gives the collections rising sort keys in the order they are stored: "P", then "Q".
  char index = 'P';
  for (const SampleCollection& c : collections_) {
    data.push_back(json::object{{"id", c.ID},
                                {"url", "/collection/" + slug(c.Name) + "-" + c.URLID},
                                {"urlId", c.URLID},
                                {"name", c.Name},
                                {"description", c.Description},
                                {"sort", json::object{{"field", "index"}, {"direction", "asc"}}},
                                {"icon", nullptr},
                                {"color", nullptr},
                                {"createdAt", kSeedTime},
                                {"updatedAt", kSeedTime},
                                {"index", std::string(1, index++)},
                                {"sharing", true},
                                {"commenting", nullptr},
                                {"templateManagement", "admin"},
                                {"permission", "read_write"},
                                {"deletedAt", nullptr},
                                {"archivedAt", nullptr}});
    policies.push_back(policy(c.ID));
  }
  // Taken before data is moved into the answer.
  const std::size_t total = data.size();
  return {200, okBody({{"pagination", pagination(total, "collections.list")},
                       {"data", std::move(data)},
                       {"policies", std::move(policies)}})};
}

SampleOutline::Answer SampleOutline::search(const std::string& query) {
  // Held until the answer is built: the hits point into documents_, and a document added meanwhile
  // could move its elements.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::string> words = queryWords(query);
  struct Hit {
    double Ranking;
    const SampleDocument* Document;
  };
  std::vector<Hit> hits;
  for (const SampleDocument& d : documents_) {
    // The line feed keeps a word from matching across the end of the title and the start of the
    // text, since query words hold no white space.
    const std::string haystack = lowerASCII(d.Title + "\n" + d.Text);
    std::size_t occurrences = 0;
    bool all = true;
    // Every word has to occur at least once, in title or text. A query without words leaves all
    // true, so each document is listed, without ranking or context.
    for (const std::string& w : words) {
      std::size_t n = 0;
      for (std::size_t at = haystack.find(w); at != std::string::npos; at = haystack.find(w, at + w.size())) ++n;
      all = all && n > 0;
      occurrences += n;
    }
    // Drafts are searched too, as Outline does for their author.
    if (all) hits.push_back({0.0607927106320858 * static_cast<double>(occurrences), &d});
  }
  // The ranking grows with the number of occurrences, so three rank above one. A stable sort keeps
  // documents with equal counts in stored order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.Ranking > b.Ranking; });

  json::array data;
  json::array policies;
  // At most 25 hits are sent, in line with the limit pagination reports, while its total counts
  // them all.
  for (std::size_t i = 0; i < hits.size() && i < 25; ++i) {
    json::object hit;
    if (!words.empty()) {
      hit["ranking"] = hits[i].Ranking;
      hit["context"] = context(*hits[i].Document, words);
    }
    hit["document"] = documentJSON(*hits[i].Document);
    data.push_back(std::move(hit));
    policies.push_back(policy(hits[i].Document->ID));
  }
  return {200, okBody({{"pagination", pagination(hits.size(), "documents.search")},
                       {"data", std::move(data)},
                       {"policies", std::move(policies)}})};
}

SampleOutline::Answer SampleOutline::info(const std::string& id) {
  if (id.empty()) return {400, kNoID};
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SampleDocument& d : documents_) {
    // Either identifier works, the long id or the short URLID, and drafts are found too.
    if (d.ID == id || d.URLID == id) {
      return {200, okBody({{"data", documentJSON(d)}, {"policies", json::array{policy(d.ID)}}})};
    }
  }
  return {404, kNotFound};
}

SampleOutline::Answer SampleOutline::create(const std::string& title, const std::string& text,
                                            const std::string& collectionID, bool publish) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A draft may do without a collection, but publishing needs one. An id that is given must exist,
  // for drafts as well.
  if (publish && collectionID.empty()) return {400, kNoCollection};
  if (!collectionID.empty() && std::none_of(collections_.begin(), collections_.end(),
                                            [&](const SampleCollection& c) { return c.ID == collectionID; })) {
    return {403, kUnknownCollection};
  }
  static std::mt19937_64 random{std::random_device{}()};
  auto hex = [](uint64_t value, int digits) {
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
    // Short values are padded and long ones cut to their first digits: 0xab with 4 gives "00ab",
    // while a 64-bit number asked for 12 loses its tail. The buffer holds the 16 digits such a
    // number can have.
    return std::string(buffer).substr(0, static_cast<std::size_t>(digits));
  };
  const uint64_t r = random();
  SampleDocument d;
  // Builds the 8-4-4-4-12 form of a version 4 UUID, with the fixed "4" and "a" in the version and
  // variant places. The first three groups use separate bits of r; the fourth takes the counter,
  // so the first document created has "a001".
  d.ID = hex(r >> 32, 8) + "-" + hex(r & 0xffff, 4) + "-4" + hex((r >> 16) & 0xfff, 3) + "-a" + hex(++counter_, 3) +
         "-" + hex(random(), 12);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the closing null of the string, so 1 is taken off to leave the 62 letters and
  // digits.
  for (int i = 0; i < 10; ++i) d.URLID.push_back(kAlphabet[random() % (sizeof kAlphabet - 1)]);
  d.Title = title;
  d.Text = text;
  d.CollectionID = collectionID;
  d.Published = publish;
  d.CreatedAt = nowISO();
  // Stores a copy, so d can still be used for the answer; later searches find the document from
  // here on.
  documents_.push_back(d);
  return {200, okBody({{"data", documentJSON(d)}, {"policies", json::array{policy(d.ID)}}})};
}

}  // namespace quillory::demo
