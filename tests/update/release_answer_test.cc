// The release server's answer to the release query is outside input like the
// downloads: a server that sends without end must not get the update to
// read on until memory runs out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/transport.h"
#include "update/oversized_answer.h"
#include "update/self_update.h"
#include "update/update_files.h"

namespace quillory {
namespace {

using testing::OversizedAnswer;
using testing::TempDir;

// Past its bound the answer fails the query, as a request Gitea could not
// answer does.
TEST(ReleaseAnswer, AnEndlessOrHugeAnswerIsGivenUpAtOnce) {
  const struct {
    const char* Name;
    OversizedAnswer::Kind Answer;
    std::size_t Announced;
    const char* Cause;
  } kCases[] = {
      {"endless", OversizedAnswer::Kind::Endless, 0, "answer body larger than 1048576 bytes"},
      {"announced one byte over the bound", OversizedAnswer::Kind::Announced, kMaxReleaseAnswerBytes + 1,
       "answer body larger than 1048576 bytes"},
      // Far beyond any release record: 1 GiB, which the stand-in never sends.
      {"announced at 1 GiB", OversizedAnswer::Kind::Announced, std::size_t{1} << 30,
       "answer body larger than 1048576 bytes"},
      // A short body, then trailer fields of 1007 bytes until 306 of them pass libcurl's bound on a head.
      {"endless trailers", OversizedAnswer::Kind::EndlessTrailers, 0, "Too large response headers: 308142 > 307200"},
  };
  std::unique_ptr<Transport> http = newCurlTransport();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    OversizedAnswer oversized(c.Answer, c.Announced);
    TempDir bin;
    TempDir links;
    const std::string target = bin / "tool";
    testing::writeFile(target, "#!/bin/sh\necho old\n", 0755);
    const std::string link = links / "exe";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    UpdateSettings s;
    s.GiteaURL = oversized.url("");
    s.RepoOwner = "acme";
    s.RepoName = "quillory";
    s.ReleasePublicKey = "RWQBAgMEBQYHCCFS+NGbeR0kRTJC4V8uq2y3z/p7al7TAJeWDgaYgdsS";
    s.Version = "1.4.0";
    s.ExecutableLink = link;
    std::string out;
    s.Print = [&out](std::string_view text) { out += text; };

    Result<void> r = doUpdate(s, *http);
    ASSERT_FALSE(r);
    // Refused for its size, not read until the connection broke.
    EXPECT_EQ(r.error().text(), "error consultando Gitea: Get \"" +
                                    oversized.url("/api/v1/repos/acme/quillory/releases/latest") + "\": " + c.Cause);
    EXPECT_FALSE(oversized.gaveUp()) << oversized.written() << " bytes were read";
    EXPECT_EQ(out, "");
    EXPECT_EQ(testing::listing(bin.path()), std::vector<std::string>{"tool"});
  }
}

}  // namespace
}  // namespace quillory
