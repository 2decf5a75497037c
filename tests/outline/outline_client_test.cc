/*
 * Checks a client that posts JSON to an Outline server, from reading its configuration to the
 * exact error texts it returns. A test usually scripts a local server, builds a client through the
 * fixture, sends one request with list or postRaw, then compares both the result and what the
 * server recorded. Two kinds of server are used: one that routes and parses requests, and a raw
 * one whose handler writes bytes on the socket itself, for cases that depend on framing, resets or
 * closed connections. The expected texts tell the failing stage apart: building the request,
 * sending it, reading the body, a status outside 2xx, or decoding.
 */
#include "outline/outline_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>

#include "base/json_decode.h"
#include "fakes/fake_server.h"
#include "http/stand_ins.h"

namespace quillory {
namespace {

using fakes::FakeAnswer;
using fakes::Gate;
using fakes::outlineSample;
using fakes::RecordedRequest;
using standins::StandIn;
using namespace std::chrono_literals;

// Default key of clientFor and the text errorText searches for, so a leak in an error fails
// whichever test produced it.
constexpr char kKey[] = "ol_api_S3cr3tT0k3n";
constexpr auto kGuard = 10s;  // bound on every wait; never reached when the client works
const std::string kListPath = "/api/collections.list";

// The decoded part of a collections.list answer.
struct CollectionName {
  std::string Name;
};
struct CollectionNames {
  std::vector<CollectionName> Names;
};
constexpr TextField<CollectionName> kName[] = {{"name", decoding::member<&CollectionName::Name>}};
// Each element of "data" is read through kName, which is why that table has to be declared first.
// An answer with "data" null or absent still decodes without error.
constexpr TextField<CollectionNames> kNames[] = {{"data", decoding::array<&CollectionNames::Names, kName>}};

Result<void> decodeCollectionNames(std::string& body, CollectionNames& out) { return decodeText(body, out, kNames); }

// The error's text; no error may show the API key.
template <class T>
std::string errorText(const Result<T>& r) {
  // A success holds no error to read, so the test is marked failed and an empty text goes back to
  // the caller's comparison.
  if (r) {
    ADD_FAILURE() << "expected an error";
    return "";
  }
  EXPECT_EQ(r.error().text().find(kKey), std::string::npos) << r.error().text();
  return r.error().text();
}

class OutlineClientTest : public ::testing::Test {
 protected:
  // Unsets both variables before each test, so values from the developer's shell cannot stand in
  // for ones a test left out.
  void SetUp() override {
    standins::clearTransportEnv(env_);
    env_.set("OUTLINE_URL", std::nullopt);
    env_.set("OUTLINE_API_KEY", std::nullopt);
  }

  // A client from the environment, as a tool call builds it.
  OutlineClient clientFor(const std::string& url, const std::string& key = kKey) {
    // Both variables must be set before newOutlineClient runs, because that call reads them. They
    // stay set afterwards, until the next clientFor or set call in the same test.
    env_.set("OUTLINE_URL", url);
    env_.set("OUTLINE_API_KEY", key);
    Result<OutlineClient> client = newOutlineClient(standins::testTransport());
    // The streamed error() is evaluated only when the expectation fails, so it is not touched on a
    // success.
    EXPECT_TRUE(client) << client.error().text();
    // After a failure the test goes on with a default client instead of dereferencing a result
    // that holds none.
    return client ? *client : OutlineClient{};
  }

  // Sends an empty payload, which goes out as "{}", and fills names through decodeCollectionNames.
  // The default stop token has no source behind it, so such a call cannot be canceled.
  Result<void> list(const OutlineClient& client, CollectionNames& names, std::stop_token stop = {}) {
    return client.post<CollectionNames>(stop, kListPath, {}, names, decodeCollectionNames);
  }

  standins::ScopedEnv env_;
};

TEST_F(OutlineClientTest, ConfigurationComesFromTheEnvironment) {
  const char* kMissing = "OUTLINE_URL y OUTLINE_API_KEY deben estar definidos";
  // nullopt leaves a variable unset while "" sets it to nothing; both give the same message.
  // Trailing slashes are cut from the address, so "///" ends as "" and is still accepted here: it
  // fails only once a request is sent. The key is kept as given, blanks and tab included.
  const struct {
    std::optional<std::string> URL, Key;
    const char* Error;
    const char* BaseURL;
  } kCases[] = {
      {std::nullopt, std::nullopt, kMissing, ""},
      {std::nullopt, "k", kMissing, ""},
      {"http://outline", std::nullopt, kMissing, ""},
      {"", "k", kMissing, ""},
      {"http://outline", "", kMissing, ""},
      {"http://outline", "k", "", "http://outline"},
      {"http://outline:3000///", "k", "", "http://outline:3000"},
      {"https://wiki.example/outline/", "k", "", "https://wiki.example/outline"},
      {"///", "k", "", ""},
      {"/", "  k e y\t", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.URL.value_or("(unset)") + " / " + c.Key.value_or("(unset)"));
    env_.set("OUTLINE_URL", c.URL);
    env_.set("OUTLINE_API_KEY", c.Key);
    Result<OutlineClient> client = newOutlineClient(standins::testTransport());
    // An empty Error marks a case that has to succeed.
    if (*c.Error != '\0') {
      EXPECT_EQ(errorText(client), c.Error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->BaseURL, c.BaseURL);
    EXPECT_EQ(client->APIKey, *c.Key);
    // Compares addresses: the client must point at the very transport passed in, not at a copy,
    // since connections are shared between clients through it.
    EXPECT_EQ(client->HTTPClient, &standins::testTransport());
  }
}

TEST_F(OutlineClientTest, PostsThePayloadAsSortedCompactJSONWithBothHeaders) {
  StandIn fake;
  fake.answer("POST", "/api/documents.create",
              FakeAnswer{200, outlineSample("documents.create.publish-true.200.json")});
  fake.answer("POST", kListPath, FakeAnswer{200, outlineSample("collections.list.200.json")});
  OutlineClient client = clientFor(fake.url());

  // The fields are listed out of order on purpose: title, text, collectionId, publish have to
  // arrive as collectionId, publish, text, title.
  Payload create = {
      {"title", "Título <b>"}, {"text", "línea 1\nlínea 2 & más"}, {"collectionId", "c-1"}, {"publish", true}};
  Result<std::string> created = client.postRaw({}, "/api/documents.create", create);
  ASSERT_TRUE(created) << created.error().text();
  // postRaw hands back the body byte for byte, without decoding it.
  EXPECT_EQ(*created, outlineSample("documents.create.publish-true.200.json"));
  CollectionNames names;
  ASSERT_TRUE(list(client, names));
  EXPECT_FALSE(names.Names.empty());

  std::vector<RecordedRequest> seen = fake.requests();
  // Stops the test here if a request is missing, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Path, "/api/documents.create");
  EXPECT_EQ(
      seen[0].Body,
      R"({"collectionId":"c-1","publish":true,"text":"línea 1\nlínea 2 \u0026 más","title":"Título \u003cb\u003e"})");
  EXPECT_EQ(seen[1].Path, kListPath);
  // An empty payload is still an object, not null or an empty body.
  EXPECT_EQ(seen[1].Body, "{}");
  for (const RecordedRequest& r : seen) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
  }
}

TEST_F(OutlineClientTest, WholeNumbersAreWrittenAsJSONNumbers) {
  StandIn fake;
  fake.answer("POST", kListPath, FakeAnswer{200, outlineSample("collections.list.limit2-offset2.200.json")});
  OutlineClient client = clientFor(fake.url());
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold: a detour through floating point
  // would send -9007199254740992 and fail the comparison.
  const Payload page = {
      {"offset", std::int64_t{2}}, {"limit", std::int64_t{2}}, {"big", std::int64_t{-9007199254740993}}};
  Result<std::string> answered = client.postRaw({}, kListPath, page);
  ASSERT_TRUE(answered) << answered.error().text();
  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, R"({"big":-9007199254740993,"limit":2,"offset":2})");
}

TEST_F(OutlineClientTest, SendsTheTokenByteForByteAndOnlyOneContentType) {
  // A raw server is needed because HTTP parsers drop blanks around a header value, and those
  // blanks are what this test looks for. The Content-Length of 11 is the exact size of
  // {"data":[]}.
  standins::RawServer raw([](int fd, const std::string&) {
    standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"data\":[]}");
  });
  const std::string key = "  tok en\t ";
  OutlineClient client = clientFor(raw.url() + "/outline//", key);
  CollectionNames names;
  ASSERT_TRUE(list(client, names));

  std::vector<std::string> seen = raw.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& request = seen[0];
  EXPECT_TRUE(request.starts_with("POST /outline/api/collections.list HTTP/1.1\r\n")) << request;
  // The closing \r\n is part of the search, so losing the key's trailing tab and space would make
  // it fail.
  EXPECT_NE(request.find("\r\nAuthorization: Bearer " + key + "\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  // Counts occurrences, restarting one character past the last hit, to catch a default
  // Content-Type sent next to the client's own.
  std::size_t types = 0;
  for (std::size_t at = request.find("Content-Type:"); at != std::string::npos;
       at = request.find("Content-Type:", at + 1)) {
    ++types;
  }
  EXPECT_EQ(types, 1u);
  // The blank line directly before {} shows that the body is exactly those two bytes.
  EXPECT_TRUE(request.ends_with("\r\n\r\n{}")) << request;
}

TEST_F(OutlineClientTest, MethodPathFollowsTheBaseAddressDirectly) {
  StandIn fake;
  // Answers whatever path arrives, so a wrongly joined address shows up in the path comparison
  // below.
  fake.fallback([](const RecordedRequest&) { return FakeAnswer{200, R"({"data":[]})"}; });
  const struct {
    const char* Suffix;
    const char* Path;
  } kCases[] = {{"", "/api/collections.list"},
                {"/", "/api/collections.list"},
                {"////", "/api/collections.list"},
                {"/outline", "/outline/api/collections.list"},
                {"/a/b//", "/a/b/api/collections.list"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Suffix);
    CollectionNames names;
    ASSERT_TRUE(list(clientFor(fake.url() + c.Suffix), names));
    // The server keeps the requests of earlier cases, so the latest one is at the back.
    EXPECT_EQ(fake.requests().back().Path, c.Path);
  }
}

TEST_F(OutlineClientTest, StatusOutside2xxIsAnAPIError) {
  // 100,000 nested arrays: a reader that recursed once per level could exhaust the stack. Here the
  // text has to come back whole as the message.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The message is the body's "error" when that is a non-empty string. If it is empty, null,
  // missing or of another type, or the body is not a JSON object, the whole body is used
  // unchanged. A wrongly typed "ok" has the same effect: with "ok":"false" even a usable "error"
  // is passed over. Statuses 300 and 302 count as errors too when there is no target to follow.
  const struct {
    int Status;
    std::string Body;
    std::string Error;
  } kCases[] = {
      {500, "", "API error 500: "},
      {401, outlineSample("collections.list.bad-token.401.json"), "API error 401: authentication_required"},
      {404, outlineSample("unknown-endpoint.404.json"), "API error 404: not_found"},
      // Real Outline leaves `error` empty here: the whole body is the message.
      {400, outlineSample("collections.list.malformed-json-body.400.json"),
       "API error 400: " + outlineSample("collections.list.malformed-json-body.400.json")},
      {400, R"({"ok":false,"error":""})", "API error 400: {\"ok\":false,\"error\":\"\"}"},
      {400, R"({"ok":false,"error":null})", "API error 400: {\"ok\":false,\"error\":null}"},
      {403, R"({"ok":false,"status":403})", "API error 403: {\"ok\":false,\"status\":403}"},
      {401, R"({"ok":"false","error":"authentication_required"})",
       "API error 401: {\"ok\":\"false\",\"error\":\"authentication_required\"}"},
      {500, R"({"error":{"code":1}})", "API error 500: {\"error\":{\"code\":1}}"},
      {502, "<html>Bad Gateway</html>\n", "API error 502: <html>Bad Gateway</html>\n"},
      {503, "[\"error\"]", "API error 503: [\"error\"]"},
      {500, "null", "API error 500: null"},
      {500, deep, "API error 500: " + deep},
      {302, "moved", "API error 302: moved"},  // a redirect without a target
      {300, "{\"error\":\"x\"}", "API error 300: x"},
  };
  StandIn fake;
  OutlineClient client = clientFor(fake.url());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.Status) + " " + c.Body.substr(0, 60));
    fake.answer("POST", kListPath, FakeAnswer{c.Status, c.Body});
    CollectionNames names;
    std::string text = errorText(list(client, names));
    EXPECT_EQ(text, c.Error);
    EXPECT_TRUE(names.Names.empty());
    // postRaw has no decoder yet must give the same text, so the status has to be judged before
    // decoding starts.
    EXPECT_EQ(errorText(client.postRaw({}, kListPath, {})), text);
  }
}

TEST_F(OutlineClientTest, SuccessfulAnswersAreDecodedByTheCallersRecord) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 201 and 299 show that success covers the 2xx range and not just 200. An element whose name is
  // null still counts, hence 2 in the fourth case.
  const struct {
    int Status;
    std::string Body;
    const char* Error;  // beginning of the error, "" for success
    std::size_t Names;
  } kCases[] = {
      {200, outlineSample("collections.list.200.json"), "", 0},
      {200, R"({"data":null})", "", 0},
      {201, R"({"ok":true})", "", 0},
      {200, R"({"data":[{"name":"A","extra":{"x":1}},{"name":null}]})", "", 2},
      {200, "", "error parseando respuesta: ", 0},
      {200, "not json", "error parseando respuesta: ", 0},
      {200, R"({"data":"x"})", "error parseando respuesta: json: cannot unmarshal string into field data of type array",
       0},
      {299, R"({"data":[{"name":7}]})", "error parseando respuesta: ", 0},
      {200, deep, "error parseando respuesta: ", 0},
  };
  StandIn fake;
  OutlineClient client = clientFor(fake.url());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Body.substr(0, 60));
    fake.answer("POST", kListPath, FakeAnswer{c.Status, c.Body});
    CollectionNames names;
    Result<void> r = list(client, names);
    if (*c.Error == '\0') {
      ASSERT_TRUE(r) << r.error().text();
      // Zero means the count is not compared; the sample's names are checked after the loop.
      if (c.Names > 0) {
        EXPECT_EQ(names.Names.size(), c.Names);
      }
    } else {
      std::string text = errorText(r);
      EXPECT_TRUE(text.starts_with(c.Error)) << text;
      // The prefix alone would pass starts_with, so this asks for a reason after it.
      EXPECT_GT(text.size(), std::string_view("error parseando respuesta: ").size())
          << "the reader's message is missing";
    }
    // Undecoded, any 2xx body is a success.
    Result<std::string> raw = client.postRaw({}, kListPath, {});
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, c.Body);
  }
  CollectionNames names;
  fake.answer("POST", kListPath, FakeAnswer{200, outlineSample("collections.list.200.json")});
  ASSERT_TRUE(list(client, names));
  EXPECT_FALSE(names.Names.empty());
}

TEST_F(OutlineClientTest, AddressesThatCannotBeUsedFailBeforeAnyAnswer) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(standins::refusedPort());
  const struct {
    std::string URL;
    std::string Error;  // beginning of the text
  } kCases[] = {
      {"///", R"(error ejecutando petición: Post "/api/collections.list": unsupported protocol scheme "")"},
      {"outline.example.com",
       R"(error ejecutando petición: Post "outline.example.com/api/collections.list": unsupported protocol scheme "")"},
      {"file:///etc",
       R"(error ejecutando petición: Post "file:///etc/api/collections.list": unsupported protocol scheme "file")"},
      {"http://[::1", R"(error creando petición: parse "http://[::1/api/collections.list": )"},
      {refused, "error ejecutando petición: Post \"" + refused + "/api/collections.list\": "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.URL);
    CollectionNames names;
    std::string text = errorText(list(clientFor(c.URL), names));
    // Only the beginning is compared, which leaves the reason for the refused connection open.
    EXPECT_TRUE(text.starts_with(c.Error)) << text;
  }
}

TEST_F(OutlineClientTest, RedirectsFollowTheHTTPClientsRules) {
  StandIn fake;
  StandIn other;
  // Redirects to itself. Status 307 keeps the method, so each hop is again a POST that this route
  // answers.
  fake.answer("POST", "/loop/api/collections.list",
              FakeAnswer{307, "", "text/plain", {{"Location", "/loop/api/collections.list"}}});
  fake.answer("POST", "/file/api/collections.list",
              FakeAnswer{302, "", "text/plain", {{"Location", "file:///etc/passwd"}}});
  // Points at the second server's port, so following it leaves the address the key was configured
  // for.
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/api/collections.list";
  fake.answer("POST", "/away/api/collections.list", FakeAnswer{308, "", "text/plain", {{"Location", away}}});
  other.answer("POST", kListPath, FakeAnswer{401, outlineSample("collections.list.no-auth-header.401.json")});

  CollectionNames names;
  EXPECT_EQ(
      errorText(list(clientFor(fake.url() + "/loop"), names)),
      "error ejecutando petición: Post \"" + fake.url() + "/loop/api/collections.list\": stopped after 10 redirects");
  // The first request plus the ten redirects that were followed.
  EXPECT_EQ(fake.requestCount(), 11u);
  // The error names the redirect's target, not the address first asked for, and the scheme is
  // refused before anything is opened.
  EXPECT_EQ(errorText(list(clientFor(fake.url() + "/file"), names)),
            R"(error ejecutando petición: Post "file:///etc/passwd": unsupported protocol scheme "file")");
  EXPECT_EQ(errorText(list(clientFor(fake.url() + "/away"), names)), "API error 401: authentication_required");
  ASSERT_EQ(other.requestCount(), 1u);
  // The key must not travel to another address, whereas the 308 does carry the POST body along.
  EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(other.requests()[0].Body, "{}");
}

TEST_F(OutlineClientTest, UnverifiedCertificateFailsTheSend) {
  standins::TLSStandIn tls(standins::makeSelfSignedCertificate());
  ASSERT_TRUE(tls.valid());
  CollectionNames names;
  std::string text = errorText(list(clientFor(tls.url()), names));
  // A rejected certificate is reported as a failed send, and the text after "SSL certificate
  // problem" is left open.
  EXPECT_TRUE(text.starts_with("error ejecutando petición: Post \"" + tls.url() +
                               "/api/collections.list\": SSL certificate problem"))
      << text;
}

TEST_F(OutlineClientTest, StopWhileOutlineHoldsTheAnswer) {
  StandIn fake;
  standins::HeldAnswer held;
  fake.answer("POST", "/api/documents.search", held.answer());
  OutlineClient client = clientFor(fake.url());
  std::stop_source stop;
  // postRaw blocks until it has a result, so it runs on its own thread while this one requests the
  // stop.
  auto pending = std::async(std::launch::async, [&] {
    return client.postRaw(stop.get_token(), "/api/documents.search", {{"query", "q"}});
  });
  // Waits until the request has arrived; a stop before that would test an unsent request instead
  // of a held answer.
  ASSERT_TRUE(fake.waitForRequests(1));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(kGuard), std::future_status::ready) << "the stop did not end the request";
  Result<std::string> r = pending.get();
  EXPECT_EQ(errorText(r),
            "error ejecutando petición: Post \"" + fake.url() + "/api/documents.search\": context canceled");
  // Callers can recognize a cancellation by this flag without comparing texts.
  EXPECT_TRUE(r.error().isCanceled());
}

// Headers and the first 32 MB of a 64 MB body: once written, the client has
// read the headers, since the socket buffers hold far less.
bool sendHeadAndHalfTheBody(int fd) {
  // 67108864 is 64 << 20, twice what the second write sends. The result is false if either write
  // fails, and the body is not tried after a failed head.
  return standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n") &&
         standins::writeAll(fd, std::string(32u << 20, ' '));
}

TEST_F(OutlineClientTest, StopWhileReadingTheBody) {
  Gate bodyStarted;
  standins::RawServer raw([&](int fd, const std::string&) {
    if (!sendHeadAndHalfTheBody(fd)) return;
    // Opened only after half the body is written, so the stop falls in the reading stage and the
    // error starts with "leyendo" rather than "ejecutando".
    bodyStarted.open();
    // Ends the wait below after ten seconds without data, so the handler returns even if the
    // client keeps the connection open.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    // Holds the connection until the client closes it, so the stop is what ends the read and not a
    // body cut short by the server.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
  OutlineClient client = clientFor(raw.url());
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    CollectionNames names;
    return list(client, names, stop.get_token());
  });
  ASSERT_TRUE(bodyStarted.wait(kGuard));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(kGuard), std::future_status::ready) << "the stop did not end the request";
  Result<void> r = pending.get();
  EXPECT_EQ(errorText(r), "error leyendo respuesta: Post \"" + raw.url() + "/api/collections.list\": context canceled");
  EXPECT_TRUE(r.error().isCanceled());
}

TEST_F(OutlineClientTest, BodyCutShortFailsTheRead) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    standins::RawServer raw([status](int fd, const std::string&) {
      if (status == 200) {
        // Half the promised body, then a reset: a 200 whose body breaks off must not reach the
        // decoder.
        if (sendHeadAndHalfTheBody(fd)) standins::resetOnClose(fd);
      } else {
        // Promises 100 bytes and sends 12. The failed read takes precedence over the status, so
        // the text is not "API error 500".
        standins::writeAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"ok\":false,");
      }
    });
    CollectionNames names;
    std::string text = errorText(list(clientFor(raw.url()), names));
    EXPECT_TRUE(text.starts_with("error leyendo respuesta: Post \"" + raw.url() + "/api/collections.list\": ")) << text;
  }
}

TEST_F(OutlineClientTest, ReadsA100MegabyteAnswerWhole) {
  // 104857600 letters plus 20 characters of JSON around them.
  std::string body = "{\"data\":[],\"pad\":\"" + std::string(100u << 20, 'a') + "\"}";
  StandIn fake;
  fake.answer("POST", kListPath, FakeAnswer{200, body});
  Result<std::string> r = clientFor(fake.url()).postRaw({}, kListPath, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), body.size());
  // A plain == in EXPECT_TRUE keeps a failure from printing two strings of 100 MB, as EXPECT_EQ
  // would try to.
  EXPECT_TRUE(*r == body);
}

TEST_F(OutlineClientTest, ClientsOfSeparateCallsShareConnections) {
  StandIn fake;
  fake.answer("POST", kListPath, FakeAnswer{200, R"({"data":[]})"});
  // Each round builds a new client, so a connection can only be kept by the transport they share.
  for (int call = 0; call < 4; ++call) {
    CollectionNames names;
    ASSERT_TRUE(list(clientFor(fake.url()), names));
  }
  std::set<std::string> ports;
  // REMOTE_PORT is the client's end of the connection. Four requests from a single port mean that
  // one connection carried them.
  for (const RecordedRequest& r : fake.requests()) ports.insert(r.header("REMOTE_PORT"));
  EXPECT_EQ(ports.size(), 1u);
}

// Outline closes a kept connection after reading the next request whole: a
// method that only reads is sent again on a new connection, documents.create
// is not (Outline may have made the document).
TEST_F(OutlineClientTest, OnlyReadingMethodsAreSentAgainWhenAKeptConnectionCloses) {
  const struct {
    const char* Path;
    bool SentAgain;
  } kCases[] = {
      {"/api/collections.list", true},
      {"/api/documents.search", true},
      {"/api/documents.info", true},
      {"/api/documents.create", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Path);
    // Atomic because the handler may run on a different thread from the test.
    std::atomic<int> connections{0};
    // The handler refers to raw itself, which works because no client connects until the
    // constructor has returned.
    standins::RawServer raw([&](int fd, const std::string&) {
      constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      if (++connections == 1 && standins::writeAll(fd, kAnswer)) {
        // The first connection answers once, reads the second request and returns without
        // answering, which is the close under test. Later connections answer straight away.
        std::ignore = raw.nextRequest(fd);
      } else if (connections > 1) {
        standins::writeAll(fd, kAnswer);
      }
    });
    const OutlineClient client = clientFor(raw.url());
    // Leaves a kept connection behind; without it the second call would open a new one and get its
    // answer at once.
    ASSERT_TRUE(client.postRaw({}, c.Path, {{"id", std::string("x")}}));
    Result<std::string> r = client.postRaw({}, c.Path, {{"id", std::string("x")}});
    // Three are the first call, the unanswered request and its repeat on a new connection; two
    // means there was no repeat.
    EXPECT_EQ(raw.requests().size(), c.SentAgain ? 3u : 2u);
    if (c.SentAgain) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "{}");
    } else {
      // The text tells the caller that the request did go out, so the document may exist although
      // no answer came.
      EXPECT_EQ(errorText(r), "error ejecutando petición: Post \"" + raw.url() + c.Path +
                                  "\": connection closed after the request was sent, before any answer");
    }
  }
}

}  // namespace
}  // namespace quillory
