#include "http/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "http/stand_ins.h"

namespace quillory {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using fakes::Gate;
using fakes::RecordedRequest;
using standins::StandIn;
using standins::testTransport;
using namespace std::chrono_literals;

constexpr char kKey[] = "k3y-Secret-4711";
constexpr auto kGuard = 10s;  // bound on every wait; never reached when the transport works

using SendResult = Result<HTTPResponse, HTTPFailure>;

HTTPRequest post(std::string url, std::string body = R"({"query":"x"})") {
  return HTTPRequest{"POST",
                     std::move(url),
                     {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kKey}},
                     std::move(body)};
}

SendResult sendNow(const HTTPRequest& request) { return testTransport().send(std::stop_token(), request); }

const char* stageName(HTTPStage stage) {
  switch (stage) {
    case HTTPStage::Create:
      return "Create";
    case HTTPStage::Send:
      return "Send";
    case HTTPStage::Read:
      return "Read";
  }
  return "?";
}

// Checks that r failed at stage and returns its text; no failure may show the key.
std::string failureText(const SendResult& r, HTTPStage stage) {
  if (r) {
    ADD_FAILURE() << "expected a failure, got status " << r->Status;
    return "";
  }
  EXPECT_STREQ(stageName(r.error().Stage), stageName(stage)) << r.error().Cause.text();
  EXPECT_EQ(r.error().Cause.text().find(kKey), std::string::npos) << r.error().Cause.text();
  return r.error().Cause.text();
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { standins::clearTransportEnv(env_); }
  standins::ScopedEnv env_;
};

TEST_F(TransportTest, RefusesAddressesItCannotParseOrWhoseSchemeIsNotHTTP) {
  const struct {
    const char* Method;
    const char* URL;
    HTTPStage Stage;
    const char* Text;  // whole text, or its beginning when it ends in "..."
  } kCases[] = {
      {"POST", "", HTTPStage::Send, R"(Post "": unsupported protocol scheme "")"},
      {"POST", "/api/collections.list", HTTPStage::Send,
       R"(Post "/api/collections.list": unsupported protocol scheme "")"},
      {"GET", "127.0.0.1:80/x", HTTPStage::Send, R"(Get "127.0.0.1:80/x": unsupported protocol scheme "")"},
      {"GET", "localhost:3000/api", HTTPStage::Send,
       R"(Get "localhost:3000/api": unsupported protocol scheme "localhost")"},
      {"POST", "file:///etc/passwd", HTTPStage::Send,
       R"(Post "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"POST", "FTP://127.0.0.1/x", HTTPStage::Send, R"(Post "FTP://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"POST", "gopher://127.0.0.1/", HTTPStage::Send,
       R"(Post "gopher://127.0.0.1/": unsupported protocol scheme "gopher")"},
      {"POST", ":8080/x", HTTPStage::Create, R"(parse ":8080/x": missing protocol scheme)"},
      {"POST", "http://[::1/x", HTTPStage::Create, R"(parse "http://[::1/x": ...)"},
      {"POST", "http://127.0.0.1:99999/x", HTTPStage::Create, R"(parse "http://127.0.0.1:99999/x": ...)"},
      {"POST", "https://exa mple.com/", HTTPStage::Create, R"(parse "https://exa mple.com/": ...)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.URL);
    HTTPRequest request = post(c.URL);
    request.Method = c.Method;
    std::string text = failureText(sendNow(request), c.Stage);
    std::string want = c.Text;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(text.starts_with(want)) << text;
      EXPECT_GT(text.size(), want.size()) << "the reason is missing";
    } else {
      EXPECT_EQ(text, want);
    }
  }
}

TEST_F(TransportTest, ConnectionRefusedFailsTheSendNamingMethodAndAddress) {
  const std::string url = "http://127.0.0.1:" + std::to_string(standins::refusedPort()) + "/api/collections.list";
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    HTTPRequest request = post(url);
    request.Method = method;
    SendResult r = sendNow(request);
    std::string text = failureText(r, HTTPStage::Send);
    std::string word = std::string(method) == "POST" ? "Post" : "Get";
    EXPECT_TRUE(text.starts_with(word + " \"" + url + "\": ")) << text;
    EXPECT_GT(text.size(), word.size() + url.size() + 4);
    EXPECT_FALSE(r.error().Cause.isCanceled());
  }
}

TEST_F(TransportTest, PasswordInTheAddressIsHiddenInErrorsWhetherItParsesOrNot) {
  const std::string port = std::to_string(standins::refusedPort());
  const struct {
    std::string URL;
    HTTPStage Stage;
    // Whole text, or its beginning when it ends in "...": what follows the
    // address there is libcurl's own wording, which differs between its versions.
    std::string Text;
  } kCases[] = {
      {"http://user:hunter2@127.0.0.1:" + port + "/x", HTTPStage::Send,
       "Post \"http://user:***@127.0.0.1:" + port + "/x\": ..."},
      {"http://user:hunter2@127.0.0.1:99999/x", HTTPStage::Create,
       R"(parse "http://user:***@127.0.0.1:99999/x": ...)"},
      {"http://user:hunter2@exa mple.com/x", HTTPStage::Create,
       R"(parse "http://user:***@exa mple.com/x": ...)"},
      {"http://user:hunter2@127.0.0.1:1/a b", HTTPStage::Create,
       R"(parse "http://user:***@127.0.0.1:1/a b": ...)"},
      {"http://user:hunter2@[::1/x", HTTPStage::Create, R"(parse "http://user:***@[::1/x": ...)"},
      {"http://us er:hunter2@127.0.0.1:1/x", HTTPStage::Create, R"(parse "http://us er:***@127.0.0.1:1/x": ...)"},
      {"http://user:hunter2 @127.0.0.1:1/x", HTTPStage::Create,
       R"(parse "http://user:***@127.0.0.1:1/x": ...)"},
      {"://user:hunter2@127.0.0.1:1/x", HTTPStage::Create,
       R"(parse "://user:***@127.0.0.1:1/x": missing protocol scheme)"},
      {"user:hunter2@127.0.0.1:1/x", HTTPStage::Send,
       R"(Post "user:***@127.0.0.1:1/x": unsupported protocol scheme "user")"},
      {"//user:hunter2@127.0.0.1:1/x", HTTPStage::Send,
       R"(Post "//user:***@127.0.0.1:1/x": unsupported protocol scheme "")"},
      {"ht tp://user:hunter2@127.0.0.1:1/x", HTTPStage::Send,
       R"(Post "ht tp://user:***@127.0.0.1:1/x": unsupported protocol scheme "")"},
      {"ftp://user:hunter2@127.0.0.1:1/x", HTTPStage::Send,
       R"(Post "ftp://user:***@127.0.0.1:1/x": unsupported protocol scheme "ftp")"},
      // The user information ends at the last '@'; a name alone is no secret.
      {"http://user:hunter2@x@127.0.0.1:99999/x", HTTPStage::Create,
       R"(parse "http://user:***@127.0.0.1:99999/x": ...)"},
      {"http://user@127.0.0.1:99999/x?a=b:c@d", HTTPStage::Create,
       R"(parse "http://user@127.0.0.1:99999/x?a=b:c@d": ...)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.URL);
    std::string text = failureText(sendNow(post(c.URL)), c.Stage);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    if (c.Text.ends_with("...")) {
      const std::string want = c.Text.substr(0, c.Text.size() - 3);
      EXPECT_TRUE(text.starts_with(want)) << text;
      EXPECT_GT(text.size(), want.size()) << "the reason is missing";
    } else {
      EXPECT_EQ(text, c.Text);
    }
  }
}

TEST_F(TransportTest, PasswordInARedirectTargetIsHiddenInErrors) {
  StandIn fake;
  const struct {
    const char* Location;
    std::string Text;
  } kCases[] = {
      {"http://user:hunter2@[::1/y", "Post \"" + fake.url() +
                                         "/x\": failed to parse Location header \"http://user:***@[::1/y\": "
                                         "Bad IPv6 address"},
      {"gopher://user:hunter2@127.0.0.1/",
       R"(Post "gopher://user:***@127.0.0.1/": unsupported protocol scheme "gopher")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Location);
    fake.answer("POST", "/x", FakeAnswer{302, "", "text/plain", {{"Location", c.Location}}});
    EXPECT_EQ(failureText(sendNow(post(fake.url() + "/x")), HTTPStage::Send), c.Text);
  }
}

// A server that must not be reached by the request under test.
standins::RawServer::Script answerOK() {
  return [](int fd, const std::string&) { standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); };
}

TEST_F(TransportTest, HeaderValueWithLineBreakIsRefusedWithoutShowingIt) {
  standins::RawServer raw(answerOK());
  HTTPRequest request = post(raw.url() + "/x");
  request.Headers[1].second = std::string("Bearer ") + kKey + "\r\nX-Injected: 1";
  EXPECT_EQ(failureText(sendNow(request), HTTPStage::Send),
            "Post \"" + raw.url() + "/x\": invalid header field value for \"Authorization\"");
  EXPECT_EQ(raw.requests().size(), 0u);
}

TEST_F(TransportTest, MalformedAddressComesBeforeABadHeaderAndABadHeaderBeforeTheScheme) {
  const struct {
    const char* URL;
    HTTPStage Stage;
    const char* Text;  // the beginning of the whole text
  } kCases[] = {
      {":8080/x", HTTPStage::Create, R"(parse ":8080/x": missing protocol scheme)"},
      {"http://[::1/x", HTTPStage::Create, R"(parse "http://[::1/x": )"},
      {"ftp://127.0.0.1/x", HTTPStage::Send, R"(Post "ftp://127.0.0.1/x": invalid header field name "Bad Name")"},
      {"gopher://[::1/x", HTTPStage::Send, R"(Post "gopher://[::1/x": invalid header field name "Bad Name")"},
      {"http://127.0.0.1:1/x", HTTPStage::Send, R"(Post "http://127.0.0.1:1/x": invalid header field name "Bad Name")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.URL);
    HTTPRequest request = post(c.URL);
    request.Headers.emplace_back("Bad Name", "x");
    std::string text = failureText(sendNow(request), c.Stage);
    EXPECT_TRUE(text.starts_with(c.Text)) << text;
  }
}

TEST_F(TransportTest, AnyStatusIsAnAnswerWithItsWholeBody) {
  StandIn fake;
  const struct {
    int Status;
    const char* Body;
  } kCases[] = {{200, R"({"data":[]})"}, {201, ""}, {404, R"({"ok":false,"error":"not_found"})"}, {500, "boom"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Status);
    std::string path = "/status/" + std::to_string(c.Status);
    fake.answer("POST", path, FakeAnswer{c.Status, c.Body});
    SendResult r = sendNow(post(fake.url() + path));
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, c.Body);
  }
}

TEST_F(TransportTest, SendsMethodHeadersAndBodyAsGiven) {
  StandIn fake;
  fake.answer("POST", "/api/documents.create", FakeAnswer{200, "{}"});
  fake.answer("GET", "/api/v1/repos/o/r/releases/latest", FakeAnswer{200, "{}"});
  const std::string body = R"({"collectionId":"c","publish":true,"text":"línea\n","title":"T"})";
  ASSERT_TRUE(sendNow(post(fake.url() + "/api/documents.create", body)));
  ASSERT_TRUE(sendNow(HTTPRequest{"GET", fake.url() + "/api/v1/repos/o/r/releases/latest", {}, ""}));

  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Body, body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(seen[0].hasHeader("Expect"));
  EXPECT_EQ(seen[1].Method, "GET");
  EXPECT_EQ(seen[1].Body, "");
  EXPECT_FALSE(seen[1].hasHeader("Authorization"));
  EXPECT_FALSE(seen[1].hasHeader("Content-Type"));
}

TEST_F(TransportTest, SequentialRequestsReuseOneConnection) {
  StandIn fake;
  fake.answer("POST", "/api/collections.list", FakeAnswer{200, "{}"});
  // The stand-in keeps a connection for at most five requests.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sendNow(post(fake.url() + "/api/collections.list")));
  std::set<std::string> ports;
  for (const RecordedRequest& r : fake.requests()) ports.insert(r.header("REMOTE_PORT"));
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_NE(*ports.begin(), "");
}

TEST_F(TransportTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  StandIn fake;
  fake.handle("POST", "/echo", [](const RecordedRequest& r) { return FakeAnswer{200, r.Body}; });
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string body = "{\"n\":\"" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
          SendResult r = sendNow(post(fake.url() + "/echo", body));
          if (!r || r->Status != 200 || r->Body != body) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fake.requestCount(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(TransportTest, StopWhileAwaitingTheAnswerEndsTheSend) {
  StandIn fake;
  standins::HeldAnswer held;
  fake.answer("POST", "/slow", held.answer());
  std::stop_source stop;
  auto pending = std::async(std::launch::async,
                            [&] { return testTransport().send(stop.get_token(), post(fake.url() + "/slow")); });
  ASSERT_TRUE(fake.waitForRequests(1));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(kGuard), std::future_status::ready) << "the stop did not end the request";
  SendResult r = pending.get();
  EXPECT_EQ(failureText(r, HTTPStage::Send), "Post \"" + fake.url() + "/slow\": context canceled");
  EXPECT_TRUE(r.error().Cause.isCanceled());
}

TEST_F(TransportTest, StopBeforeSendingFailsTheSend) {
  standins::RawServer raw(answerOK());
  std::stop_source stop;
  stop.request_stop();
  SendResult r = testTransport().send(stop.get_token(), post(raw.url() + "/x"));
  EXPECT_EQ(failureText(r, HTTPStage::Send), "Post \"" + raw.url() + "/x\": context canceled");
  EXPECT_TRUE(r.error().Cause.isCanceled());
  EXPECT_EQ(raw.requests().size(), 0u);
}

// Headers and the first 32 MB of a 64 MB body; once the writes are done the
// client has surely read the headers, since the socket buffers hold far less.
bool sendHeadAndHalfTheBody(int fd) {
  return standins::writeAll(fd,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n") &&
         standins::writeAll(fd, std::string(32u << 20, ' '));
}

void waitForPeerClose(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

TEST_F(TransportTest, StopDuringTheBodyFailsTheRead) {
  Gate bodyStarted;
  standins::RawServer raw([&](int fd, const std::string&) {
    if (!sendHeadAndHalfTheBody(fd)) return;
    bodyStarted.open();
    waitForPeerClose(fd);
  });
  std::stop_source stop;
  auto pending =
      std::async(std::launch::async, [&] { return testTransport().send(stop.get_token(), post(raw.url() + "/big")); });
  ASSERT_TRUE(bodyStarted.wait(kGuard));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(kGuard), std::future_status::ready) << "the stop did not end the request";
  SendResult r = pending.get();
  EXPECT_EQ(failureText(r, HTTPStage::Read), "Post \"" + raw.url() + "/big\": context canceled");
  EXPECT_TRUE(r.error().Cause.isCanceled());
}

TEST_F(TransportTest, ConnectionLostBeforeOrDuringTheAnswer) {
  using Script = standins::RawServer::Script;
  const struct {
    const char* Name;
    Script Serve;
    HTTPStage Stage;
  } kCases[] = {
      {"closed before any answer", [](int, const std::string&) {}, HTTPStage::Send},
      {"reset before any answer", [](int fd, const std::string&) { standins::resetOnClose(fd); }, HTTPStage::Send},
      {"closed in the body",
       [](int fd, const std::string&) {
         standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"data\":");
       },
       HTTPStage::Read},
      {"reset in the body",
       [](int fd, const std::string&) {
         if (sendHeadAndHalfTheBody(fd)) standins::resetOnClose(fd);
       },
       HTTPStage::Read},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    standins::RawServer raw(c.Serve);
    SendResult r = sendNow(post(raw.url() + "/api/x"));
    std::string text = failureText(r, c.Stage);
    EXPECT_TRUE(text.starts_with("Post \"" + raw.url() + "/api/x\": ")) << text;
    EXPECT_FALSE(r.error().Cause.isCanceled());
  }
}

// The server may have acted on a request it read whole before it closed the
// connection, so the request is not sent again unless it is Resendable: a
// second documents.create would make a second document.
TEST_F(TransportTest, RequestReadWholeOnAKeptConnectionIsSentAgainOnlyIfResendable) {
  for (bool resendable : {false, true}) {
    SCOPED_TRACE(resendable ? "resendable" : "not resendable");
    std::atomic<int> connections{0};
    standins::RawServer raw([&](int fd, const std::string&) {
      constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      if (++connections > 1) {
        standins::writeAll(fd, kAnswer);
        return;
      }
      // The first connection answers one request, keeps the connection and
      // closes it once the next request has come whole.
      if (standins::writeAll(fd, kAnswer)) std::ignore = raw.nextRequest(fd);
    });
    HTTPRequest request = post(raw.url() + "/api/documents.create");
    request.Resendable = resendable;
    ASSERT_TRUE(sendNow(request));
    SendResult r = sendNow(request);
    if (resendable) {
      ASSERT_TRUE(r) << r.error().Cause.text();
      EXPECT_EQ(r->Body, "{}");
      EXPECT_EQ(raw.requests().size(), 3u);
      EXPECT_EQ(connections, 2);
    } else {
      const std::string cause = "connection closed after the request was sent, before any answer";
      EXPECT_EQ(failureText(r, HTTPStage::Send), "Post \"" + raw.url() + "/api/documents.create\": " + cause);
      EXPECT_EQ(raw.requests().size(), 2u);
      EXPECT_EQ(connections, 1);
    }
  }
}

// A body cut off by the server's reset never made a request it could act on:
// that request goes again, once, on a new connection.
TEST_F(TransportTest, RequestCutOffOnAKeptConnectionIsSentOnceMoreOnANewOne) {
  std::atomic<int> connections{0};
  standins::RawServer raw([&](int fd, const std::string&) {
    if (++connections > 1) {
      standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
      return;
    }
    // The first connection answers one request, then reads the head of the
    // next and resets the connection while its body still comes.
    if (!standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")) return;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    standins::resetOnClose(fd);
  });
  ASSERT_TRUE(sendNow(post(raw.url() + "/api/documents.create")));
  // Far more than the socket buffers hold, so the reset comes while it is written.
  const std::string big = R"({"text":")" + std::string(std::size_t{64} << 20, 'x') + R"("})";
  SendResult r = sendNow(post(raw.url() + "/api/documents.create", big));
  ASSERT_TRUE(r) << r.error().Cause.text();
  EXPECT_EQ(r->Body, "again");
  EXPECT_EQ(connections, 2);
  ASSERT_EQ(raw.requests().size(), 2u);
  EXPECT_TRUE(raw.requests()[1].ends_with(big));
}

// A request that libcurl gives up before its transfer starts (a proxy or a
// redirect target it cannot use) leaves the pooled handle it ran on fit for
// the next request, which would otherwise be that one handle each time.
TEST_F(TransportTest, RequestGivenUpBeforeItsTransferLeavesLaterRequestsWorking) {
  standins::RawServer badTarget([](int fd, const std::string&) {
    // A host name that is not UTF-8 cannot be turned into its ASCII form.
    constexpr char kAnswer[] =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://\xff\xfe.example/x\r\n"
        "Content-Length: 0\r\n\r\n";
    standins::writeAll(fd, kAnswer);
  });
  StandIn fake;
  fake.answer("POST", "/api/x", FakeAnswer{200, "fine"});
  const struct {
    const char* Name;
    std::function<SendResult()> GiveUp;
  } kCases[] = {
      {"unusable proxy",
       [] {
         standins::ScopedEnv env;
         env.set("HTTP_PROXY", std::string("ftp://127.0.0.1:9"));
         return sendNow(post("http://outline.invalid/api/x"));
       }},
      {"unusable redirect target", [&] { return sendNow(post(badTarget.url() + "/api/x")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    failureText(c.GiveUp(), HTTPStage::Send);
    for (int i = 0; i < 2; ++i) {
      SendResult r = sendNow(post(fake.url() + "/api/x"));
      ASSERT_TRUE(r) << r.error().Cause.text();
      EXPECT_EQ(r->Body, "fine");
    }
  }
}

TEST_F(TransportTest, InterimAnswersAreNotTheAnswer) {
  const struct {
    const char* Name;
    const char* Bytes;
    std::optional<HTTPStage> Fails;
  } kCases[] = {
      {"early hints, then the answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt},
      {"continue, then nothing", "HTTP/1.1 100 Continue\r\n\r\n", HTTPStage::Send},
      {"continue, then a cut body", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nok",
       HTTPStage::Read},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    standins::RawServer raw([&](int fd, const std::string&) { standins::writeAll(fd, c.Bytes); });
    SendResult r = sendNow(post(raw.url() + "/x"));
    if (c.Fails) {
      failureText(r, *c.Fails);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Status, 201);
    EXPECT_EQ(r->Body, "ok");
  }
}

// Trailer fields after a chunked body are bounded as libcurl bounds a head,
// in its words.
TEST_F(TransportTest, HeadAndTrailerFieldsAreBoundedAlike) {
  const std::string field = "X-A: " + std::string(1000, 'a') + "\r\n";  // 1007 bytes
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  constexpr std::size_t kEndless = SIZE_MAX;
  const struct {
    const char* Name;
    std::string Start;
    std::size_t Fields;  // of 1007 bytes each after the start
    std::string Tail;
    std::optional<HTTPStage> Fails;
    std::string Cause;
  } kCases[] = {
      // 17 bytes of status line and 306 fields.
      {"endless head", "HTTP/1.1 200 OK\r\n", kEndless, "", HTTPStage::Send,
       "Too large response headers: 308159 > 307200"},
      {"endless trailers", chunked, kEndless, "", HTTPStage::Read, "Too large response headers: 308142 > 307200"},
      {"trailers up to the bound", chunked, 305, "\r\n", std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::atomic<bool> gaveUp{false};
    standins::RawServer raw([&](int fd, const std::string&) {
      if (!standins::writeAll(fd, c.Start)) return;
      for (std::size_t n = 0; n < c.Fields; ++n) {
        if (n > (std::size_t{64} << 10)) return gaveUp.store(true);
        if (!standins::writeAll(fd, field)) return;
      }
      standins::writeAll(fd, c.Tail);
    });
    SendResult r = sendNow(post(raw.url() + "/x"));
    EXPECT_FALSE(gaveUp) << "the fields were read on past any bound";
    if (!c.Fails) {
      ASSERT_TRUE(r) << r.error().Cause.text();
      EXPECT_EQ(r->Status, 200);
      EXPECT_EQ(r->Body, "ok");
      continue;
    }
    EXPECT_EQ(failureText(r, *c.Fails), "Post \"" + raw.url() + "/x\": " + c.Cause);
    EXPECT_EQ(r.error().TooLarge, *c.Fails == HTTPStage::Read);
  }
}

// Answers /r<n> with a redirect to /r<n+1> until n reaches hops.
void serveRedirectChain(FakeServer& fake, int hops) {
  fake.fallback([hops](const RecordedRequest& r) {
    int n = std::stoi(r.Path.substr(2));
    if (n >= hops) return FakeAnswer{200, "end"};
    return FakeAnswer{302, "", "text/plain", {{"Location", "/r" + std::to_string(n + 1)}}};
  });
}

TEST_F(TransportTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  {
    StandIn fake;
    serveRedirectChain(fake, 10);
    SendResult r = sendNow(post(fake.url() + "/r0"));
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "end");
    EXPECT_EQ(fake.requestCount(), 11u);
  }
  {
    StandIn fake;
    serveRedirectChain(fake, 1000);
    EXPECT_EQ(failureText(sendNow(post(fake.url() + "/r0")), HTTPStage::Send),
              "Post \"" + fake.url() + "/r10\": stopped after 10 redirects");
    EXPECT_EQ(fake.requestCount(), 11u);
  }
}

TEST_F(TransportTest, RedirectStatusDecidesMethodAndBody) {
  const struct {
    int Status;
    const char* Method;
    bool KeepsBody;
  } kCases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Status);
    StandIn fake;
    fake.answer("POST", "/from", FakeAnswer{c.Status, "", "text/plain", {{"Location", "to?x=1"}}});
    fake.answer("GET", "/to", FakeAnswer{200, "landed"});
    fake.answer("POST", "/to", FakeAnswer{200, "landed"});
    SendResult r = sendNow(post(fake.url() + "/from", "{\"a\":1}"));
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Body, "landed");
    std::vector<RecordedRequest> seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Method, c.Method);
    EXPECT_EQ(seen[1].Path, "/to");
    EXPECT_EQ(seen[1].Query, "x=1");
    EXPECT_EQ(seen[1].Body, c.KeepsBody ? "{\"a\":1}" : "");
    EXPECT_EQ(seen[1].header("Authorization"), std::string("Bearer ") + kKey);
  }
}

TEST_F(TransportTest, RedirectWithoutLocationIsTheAnswer) {
  StandIn fake;
  fake.answer("POST", "/x", FakeAnswer{302, "moved somewhere", "text/plain"});
  SendResult r = sendNow(post(fake.url() + "/x"));
  ASSERT_TRUE(r) << r.error().Cause.text();
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Body, "moved somewhere");
}

TEST_F(TransportTest, RedirectToAnotherSchemeIsRefused) {
  for (const char* target : {"file:///etc/passwd", "FILE:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1/"}) {
    SCOPED_TRACE(target);
    StandIn fake;
    fake.answer("POST", "/x", FakeAnswer{302, "", "text/plain", {{"Location", target}}});
    std::string scheme = std::string(target).substr(0, std::string(target).find(':'));
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(failureText(sendNow(post(fake.url() + "/x")), HTTPStage::Send),
              "Post \"" + std::string(target) + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
}

TEST_F(TransportTest, UnparsableRedirectTargetFailsTheSend) {
  StandIn fake;
  fake.answer("POST", "/x", FakeAnswer{302, "", "text/plain", {{"Location", "http://[::1/y"}}});
  std::string text = failureText(sendNow(post(fake.url() + "/x")), HTTPStage::Send);
  EXPECT_TRUE(text.starts_with("Post \"" + fake.url() + "/x\": failed to parse Location header \"http://[::1/y\": "))
      << text;
}

TEST_F(TransportTest, AuthorizationFollowsRedirectsOnlyWhileSchemeHostAndPortStayTheSame) {
  const struct {
    const char* From;
    const char* To;
    bool SameServer;  // the target is the first server itself, on its port
    bool KeepsAuthorization;
  } kCases[] = {
      {"127.0.0.1", "127.0.0.1", true, true},        // same origin
      {"localhost", "LOCALHOST", true, true},        // host names ignore case
      {"127.0.0.1", "127.0.0.1", false, false},      // same host, other port: maybe another program
      {"127.0.0.1", "localhost", false, false},      // another host name for the same machine
      {"localhost", "api.localhost", false, false},  // a subdomain is another host
      {"api.localhost", "localhost", false, false},  // and so is the parent
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.From) + " -> " + c.To + (c.SameServer ? " (same port)" : " (other port)"));
    StandIn first;
    StandIn second;
    StandIn& landing = c.SameServer ? first : second;
    std::string target = "http://" + std::string(c.To) + ":" + std::to_string(landing.port()) + "/landing";
    first.answer("POST", "/start", FakeAnswer{307, "", "text/plain", {{"Location", target}}});
    landing.answer("POST", "/landing", FakeAnswer{200, "ok"});
    SendResult r = sendNow(post("http://" + std::string(c.From) + ":" + std::to_string(first.port()) + "/start"));
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Body, "ok");
    std::vector<RecordedRequest> seen = landing.requests();
    ASSERT_EQ(seen.size(), c.SameServer ? 2u : 1u);
    EXPECT_EQ(seen.back().Path, "/landing");
    EXPECT_EQ(seen.back().hasHeader("Authorization"), c.KeepsAuthorization);
    EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
    EXPECT_EQ(seen.back().Body, R"({"query":"x"})");
  }
}

TEST_F(TransportTest, AuthorizationFollowsAnHTTPSRedirectOnlyToTheSameOriginNeverToHTTP) {
  standins::TestCertificate cert = standins::makeSelfSignedCertificate();
  env_.set("SSL_CERT_FILE", cert.CertFile);
  standins::TLSStandIn tls(cert);
  ASSERT_TRUE(tls.valid());
  StandIn plain;
  plain.answer("POST", "/landing", FakeAnswer{200, "plain"});
  const std::string port = std::to_string(tls.port());
  const struct {
    std::string Target;
    std::string Body;  // the TLS stand-in echoes the Authorization it got
  } kCases[] = {
      {"http://127.0.0.1:" + std::to_string(plain.port()) + "/landing", "plain"},  // same host, in clear
      {"/landing", std::string("Bearer ") + kKey},                                 // same origin
      {"https://127.0.0.1:" + port + "/landing", std::string("Bearer ") + kKey},   // the same, written whole
      {"https://localhost:" + port + "/landing", ""},                              // another host, same port
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Target);
    tls.redirectStartTo(c.Target);
    SendResult r = sendNow(post(tls.url() + "/start"));
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, c.Body);
  }
  std::vector<RecordedRequest> seen = plain.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  for (const auto& [name, value] : seen[0].Headers) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
  EXPECT_EQ(seen[0].Body, R"({"query":"x"})");
}

TEST_F(TransportTest, VerifiesTLSAgainstTheTrustStoreAndTheCertificateVariables) {
  standins::TestCertificate cert = standins::makeSelfSignedCertificate();
  standins::TLSStandIn tls(cert);
  ASSERT_TRUE(tls.valid());

  std::string text = failureText(sendNow(post(tls.url() + "/api/x")), HTTPStage::Send);
  EXPECT_TRUE(text.starts_with("Post \"" + tls.url() + "/api/x\": ")) << text;
  EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;

  for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    SCOPED_TRACE(variable);
    standins::ScopedEnv env;
    env.set(variable, std::string(variable) == "SSL_CERT_FILE" ? cert.CertFile : cert.CertDir);
    SendResult r = sendNow(post(tls.url() + "/api/x"));
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, std::string("Bearer ") + kKey);
  }
}

TEST_F(TransportTest, ProxyComesFromTheVariablesOfTheRequestScheme) {
  const struct {
    const char* Variable;
    const char* URL;
    const char* FirstLine;
  } kCases[] = {
      {"HTTP_PROXY", "http://outline.invalid/api/x", "POST http://outline.invalid/api/x HTTP/1.1\r\n"},
      {"http_proxy", "http://outline.invalid/api/x", "POST http://outline.invalid/api/x HTTP/1.1\r\n"},
      {"HTTPS_PROXY", "https://outline.invalid/api/x", "CONNECT outline.invalid:443 HTTP/1.1\r\n"},
      {"https_proxy", "https://outline.invalid:8443/api/x", "CONNECT outline.invalid:8443 HTTP/1.1\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Variable);
    standins::RawServer proxy([](int fd, const std::string& request) {
      if (request.starts_with("CONNECT")) {
        standins::writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      } else {
        standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
      }
    });
    standins::ScopedEnv env;
    env.set(c.Variable, proxy.url());
    SendResult r = sendNow(post(c.URL));
    if (std::string(c.URL).starts_with("https")) {
      failureText(r, HTTPStage::Send);
    } else {
      ASSERT_TRUE(r) << r.error().Cause.text();
      EXPECT_EQ(r->Body, "proxied");
    }
    std::vector<std::string> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with(c.FirstLine)) << seen[0];
  }
}

// libcurl quotes a proxy address it cannot use in its message; the password
// in it is a secret like the key.
TEST_F(TransportTest, PasswordInAProxyAddressIsHiddenInErrors) {
  const struct {
    const char* Variable;
    const char* Proxy;
    const char* Shown;
  } kCases[] = {
      {"HTTP_PROXY", "ftp://user:hunter2@127.0.0.1:9", "'ftp://user:***@127.0.0.1:9'"},
      {"HTTP_PROXY", "http://user:hunter2@127.0.0.1:99999", "'http://user:***@127.0.0.1:99999'"},
      {"http_proxy", "user:hunter2@[::1", "'user:***@[::1'"},
      {"HTTPS_PROXY", "http://us er:hunter2@127.0.0.1:1", "'http://us er:***@127.0.0.1:1'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Proxy);
    standins::ScopedEnv env;
    env.set(c.Variable, std::string(c.Proxy));
    const std::string scheme = std::string(c.Variable).starts_with("HTTPS") ? "https" : "http";
    const std::string url = scheme + "://outline.invalid/api/x";
    std::string text = failureText(sendNow(post(url)), HTTPStage::Send);
    EXPECT_TRUE(text.starts_with("Post \"" + url + "\": ")) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find(c.Shown), std::string::npos) << text;
  }
}

// The stand-in's address with host 0.0.0.0, which Linux connects to this
// machine but which is no loopback address: requests to it take the proxy.
std::string overAnyAddress(const std::string& url) {
  const std::string loopback = "127.0.0.1";
  const std::size_t at = url.find(loopback);
  return url.substr(0, at) + "0.0.0.0" + url.substr(at + loopback.size());
}

TEST_F(TransportTest, UpperCaseProxyVariablesComeFirst) {
  standins::RawServer proxy(answerOK());
  const std::string dead = "http://127.0.0.1:" + std::to_string(standins::refusedPort());
  standins::ScopedEnv env;
  env.set("HTTP_PROXY", proxy.url());
  env.set("http_proxy", dead);
  env.set("NO_PROXY", "127.0.0.1");
  env.set("no_proxy", "outline.invalid");
  SendResult r = sendNow(post("http://outline.invalid/api/x"));
  ASSERT_TRUE(r) << r.error().Cause.text();
  EXPECT_EQ(r->Body, "ok");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("POST http://outline.invalid/api/x HTTP/1.1\r\n"));
}

TEST_F(TransportTest, NoProxyAndTheOtherSchemesVariableLeaveRequestsDirect) {
  standins::RawServer proxy([](int fd, const std::string&) {
    standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  StandIn fake;
  fake.answer("POST", "/api/x", FakeAnswer{200, "direct"});
  const struct {
    const char* Name;
    std::vector<std::pair<const char*, std::string>> Env;
  } kCases[] = {
      {"https proxy only", {{"HTTPS_PROXY", proxy.url()}, {"https_proxy", proxy.url()}}},
      {"NO_PROXY", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.com,0.0.0.0"}}},
      {"no_proxy", {{"http_proxy", proxy.url()}, {"no_proxy", "0.0.0.0"}}},
      {"NO_PROXY star", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "*"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    standins::ScopedEnv env;
    for (const auto& [name, value] : c.Env) env.set(name, value);
    SendResult r = sendNow(post(overAnyAddress(fake.url()) + "/api/x"));
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Body, "direct");
  }
  EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST_F(TransportTest, NothingOfOneRequestCarriesOverToTheNext) {
  StandIn fake;
  fake.fallback([](const RecordedRequest&) { return FakeAnswer{200, "answer"}; });
  const std::string url = fake.url() + "/api/x";
  const std::string auth = std::string("Bearer ") + kKey;
  const struct {
    HTTPRequest Request;
    const char* Method;  // as the stand-in saw it
    const char* Body;
    bool HasLength;  // a Content-Length header was sent
  } kCases[] = {
      {{"POST", url, {{"Content-Type", "application/json"}, {"Authorization", auth}, {"X-Extra", "1"}}, "one"},
       "POST",
       "one",
       true},
      {{"GET", url, {}, ""}, "GET", "", false},
      {{"HEAD", url, {{"X-Extra", "2"}}, ""}, "HEAD", "", false},
      {{"POST", url, {{"Content-Type", "text/plain"}}, ""}, "POST", "", true},
      {{"PUT", url, {{"Content-Type", "text/plain"}}, "put"}, "PUT", "put", true},
      {{"DELETE", url, {}, ""}, "DELETE", "", false},
      {{"POST", url, {{"Content-Type", "application/json"}, {"Authorization", auth}}, "two"}, "POST", "two", true},
      {{"GET", url, {{"Authorization", auth}}, ""}, "GET", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Body);
    const std::size_t before = fake.requestCount();
    SendResult r = sendNow(c.Request);
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Body, std::string(c.Method) == "HEAD" ? "" : "answer");
    std::vector<RecordedRequest> all = fake.requests();
    ASSERT_EQ(all.size(), before + 1);
    std::vector<RecordedRequest> seen(all.end() - 1, all.end());
    EXPECT_EQ(seen[0].Method, c.Method);
    EXPECT_EQ(seen[0].Body, c.Body);
    EXPECT_EQ(seen[0].hasHeader("Content-Length"), c.HasLength);
    // Exactly the headers of this request, none of the one before.
    for (const char* name : {"Authorization", "Content-Type", "X-Extra"}) {
      SCOPED_TRACE(name);
      std::string given;
      for (const auto& [n, v] : c.Request.Headers) {
        if (n == name) given = v;
      }
      EXPECT_EQ(seen[0].header(name), given);
    }
  }
}

TEST_F(TransportTest, TrustStoreAndProxyVariablesCountAgainForEachRequest) {
  standins::TestCertificate cert = standins::makeSelfSignedCertificate();
  standins::TLSStandIn tls(cert);
  ASSERT_TRUE(tls.valid());
  standins::RawServer proxy([](int fd, const std::string&) {
    standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  StandIn direct;
  direct.answer("POST", "/api/x", FakeAnswer{200, "direct"});

  const struct {
    const char* Name;
    std::vector<std::pair<const char*, std::string>> Env;
    bool TLSPasses;
    const char* PlainBody;
  } kSteps[] = {
      {"certificate file", {{"SSL_CERT_FILE", cert.CertFile}}, true, "direct"},
      {"nothing", {}, false, "direct"},
      {"proxy", {{"HTTP_PROXY", proxy.url()}}, false, "proxied"},
      {"certificate directory", {{"SSL_CERT_DIR", cert.CertDir}}, true, "direct"},
      {"nothing again", {}, false, "direct"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.Name);
    standins::ScopedEnv env;
    for (const auto& [name, value] : step.Env) env.set(name, value);
    SendResult secure = sendNow(post(tls.url() + "/api/x"));
    if (step.TLSPasses) {
      ASSERT_TRUE(secure) << secure.error().Cause.text();
      EXPECT_EQ(secure->Body, std::string("Bearer ") + kKey);
    } else {
      EXPECT_NE(failureText(secure, HTTPStage::Send).find("SSL certificate problem"), std::string::npos);
    }
    SendResult plain = sendNow(post(overAnyAddress(direct.url()) + "/api/x"));
    ASSERT_TRUE(plain) << plain.error().Cause.text();
    EXPECT_EQ(plain->Body, step.PlainBody);
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A proxy elsewhere cannot reach this machine's Outline and would see its
// key: requests to this machine go direct whatever the proxy variables say.
TEST_F(TransportTest, RequestsToThisMachineNeverTakeTheProxy) {
  standins::RawServer proxy([](int fd, const std::string&) {
    standins::writeAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\nproxied");
  });
  StandIn fake;
  fake.answer("POST", "/api/x", FakeAnswer{200, "direct"});
  const std::string port = std::to_string(standins::refusedPort());
  const std::string fakePort = fake.url().substr(fake.url().rfind(':') + 1);
  standins::ScopedEnv env;
  env.set("HTTP_PROXY", proxy.url());
  env.set("HTTPS_PROXY", proxy.url());
  const struct {
    std::string URL;
    const char* Body;  // nothing: the direct connection is refused
  } kCases[] = {
      {fake.url() + "/api/x", "direct"},
      {"http://LocalHost:" + fakePort + "/api/x", "direct"},
      {"http://127.8.9.10:" + port + "/api/x", nullptr},
      {"http://[::1]:" + port + "/api/x", nullptr},
      {"http://[::ffff:127.0.0.1]:" + port + "/api/x", nullptr},
      {"https://127.0.0.1:" + port + "/api/x", nullptr},
      {"http://128.0.0.1/api/x", "proxied"},
      {"http://localhost.example/api/x", "proxied"},
      {overAnyAddress(fake.url()) + "/api/x", "proxied"},
  };
  std::size_t proxied = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.URL);
    SendResult r = sendNow(post(c.URL));
    if (c.Body == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Body, c.Body);
    if (std::string_view(c.Body) == "proxied") ++proxied;
  }
  EXPECT_EQ(proxy.requests().size(), proxied);
}

TEST_F(TransportTest, AnnouncedBodyLengthIsOnlyAHint) {
  const struct {
    const char* Name;
    std::string Bytes;
    std::optional<std::string> Body;  // nothing: the read fails
  } kCases[] = {
      {"exact length", "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n" + std::string(3u << 20, 'd'),
       std::string(3u << 20, 'd')},
      {"a terabyte announced, three bytes sent", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nabc",
       std::nullopt},
      // libcurl reads a length it cannot hold as none: the body lasts until the end.
      {"more digits than any length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
       std::string("abc")},
      {"no length, body until the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
       std::string("until the end")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    standins::RawServer raw([&](int fd, const std::string&) { standins::writeAll(fd, c.Bytes); });
    SendResult r = sendNow(post(raw.url() + "/x"));
    if (!c.Body) {
      failureText(r, HTTPStage::Read);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Cause.text();
    EXPECT_EQ(r->Body, *c.Body);
  }
}

TEST_F(TransportTest, LibraryThatCannotBeLoadedFailsEveryRequestAtTheSend) {
  const struct {
    const char* Library;
    HTTPRequest Request;
    const char* Text;  // whole text, or its beginning when it ends in "..."
  } kCases[] = {
      {"libquillory-absent.so.0", post("http://user:hunter2@127.0.0.1:1/api/x"),
       R"(Post "http://user:***@127.0.0.1:1/api/x": libquillory-absent.so.0 could not be loaded: ...)"},
      {"libquillory-absent.so.0", HTTPRequest{"GET", "ftp://127.0.0.1/x", {}, ""},
       R"(Get "ftp://127.0.0.1/x": libquillory-absent.so.0 could not be loaded: ...)"},
      {"libc.so.6", post("https://127.0.0.1/api/x"),
       R"(Post "https://127.0.0.1/api/x": libc.so.6 could not be loaded: it has no curl_global_init)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Library);
    std::unique_ptr<Transport> own = newCurlTransport(c.Library);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      std::string text = failureText(own->send(std::stop_token(), c.Request), HTTPStage::Send);
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      std::string want = c.Text;
      if (want.ends_with("...")) {
        want.resize(want.size() - 3);
        EXPECT_TRUE(text.starts_with(want)) << text;
        EXPECT_GT(text.size(), want.size()) << "the loader's reason is missing";
      } else {
        EXPECT_EQ(text, want);
      }
    }
  }
}

TEST_F(TransportTest, LibraryThatIsMissingIsNamedWithThePackagesThatBringIt) {
  std::unique_ptr<Transport> own = newCurlTransport("libquillory-absent.so.0");
  std::string text = failureText(own->send(std::stop_token(), post("http://127.0.0.1:1/api/x")), HTTPStage::Send);
  EXPECT_TRUE(text.starts_with(R"(Post "http://127.0.0.1:1/api/x": libquillory-absent.so.0 could not be loaded: )"))
      << text;
  EXPECT_TRUE(text.ends_with(" (install the package that brings libquillory-absent.so.0: libcurl4 on Debian 12, "
                             "libcurl4t64 on Debian 13 and Ubuntu 24.04, libcurl on Fedora)"))
      << text;
}

TEST_F(TransportTest, TransportOverTheNamedLibrarySendsLikeTheSharedOne) {
  StandIn fake;
  fake.answer("POST", "/api/x", FakeAnswer{200, "ok"});
  std::unique_ptr<Transport> own = newCurlTransport("libcurl.so.4");
  SendResult r = own->send(std::stop_token(), post(fake.url() + "/api/x"));
  ASSERT_TRUE(r) << r.error().Cause.text();
  EXPECT_EQ(r->Body, "ok");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
  own.reset();  // its kept connection closes before the stand-in ends
}

bool mapsLibcurl(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  EXPECT_FALSE(text.str().empty()) << "no memory map of " << pid;
  return text.str().find("/libcurl") != std::string::npos;
}

TEST(TransportLoading, ProgramMapsLibcurlOnlyOnceItSendsARequest) {
  FakeServer outline;
  outline.answer("POST", "/api/documents.search",
                 FakeAnswer{200, fakes::outlineSample("documents.search.match.200.json")});
  fakes::ChildProcess child(fakes::againstOutline(outline.url()));
  ASSERT_TRUE(child.writeLine(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  std::optional<std::string> reply = child.readLine();
  ASSERT_TRUE(reply);
  ASSERT_NE(reply->find(R"("result")"), std::string::npos) << *reply;
  EXPECT_FALSE(mapsLibcurl(child.pid()));

  ASSERT_TRUE(child.writeLine(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"outline_search","arguments":{"query":"x"}}})"));
  reply = child.readLine();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find(R"("isError")"), std::string::npos) << *reply;
  EXPECT_EQ(outline.requestCount(), 1u);
  EXPECT_TRUE(mapsLibcurl(child.pid()));
  child.closeStdin();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace quillory
