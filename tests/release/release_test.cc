// The release round trip: scripts/release publishes 1.0.1 to a stand-in
// Gitea, and a copy of the 1.0.0 build updates itself from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "release/gitea_standin.h"

namespace quillory::release {
namespace {

namespace fs = std::filesystem;
using fakes::ChildOptions;
using fakes::ChildProcess;

// run() hands this limit to reading the output and again to waiting for the exit, so it bounds
// neither their sum nor a whole test, which starts several children.
constexpr auto kScriptTimeout = std::chrono::seconds(60);
constexpr const char* kToken = "gitea-token-5b7e1d0c9a";

#if defined(__aarch64__)
// The name has to match the machine the tests are built on, because the update under test fetches
// the asset for its own architecture. On an architecture without a branch here the uses below do
// not compile.
constexpr const char* kAsset = "quillory_linux_arm64";
#elif defined(__x86_64__)
constexpr const char* kAsset = "quillory_linux_amd64";
#endif

// These are dropped from each child's environment, so a proxy, token or key set on the developer's
// machine cannot change a result. A test that needs one puts it into Env, and relies on Env
// winning over Unset: installed() does that with HTTP_PROXY, the token test with GITEA_TOKEN.
const std::vector<std::string> kProxyVariables = {"HTTP_PROXY",  "http_proxy",       "HTTPS_PROXY", "https_proxy",
                                                  "ALL_PROXY",   "all_proxy",        "NO_PROXY",    "no_proxy",
                                                  "GITEA_TOKEN", "GITEA_TOKEN_FILE", "MINISIGN_KEY"};

// A file that cannot be opened gives an empty string and no error. A check that something is
// absent from the result therefore means little unless another check shows that the file had
// content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  // Stays -1 when the child gave no exit status in time. That also passes a check for "not 0", so
  // the tests that expect a failure look at the error text as well.
  int Status = -1;
  std::string Out;
  std::string Err;
};

Outcome run(ChildOptions options) {
  ChildProcess child(std::move(options));
  // The child sees end of file at once if it reads its input, instead of waiting for a terminal.
  child.closeStdin();
  Outcome r;
  // Output is read to its end before the wait: a child that fills the pipe blocks until somebody
  // reads, and would never exit if the wait came first. The error text is taken last, once the
  // child has ended.
  r.Out = child.readRest(kScriptTimeout);
  r.Status = child.wait(kScriptTimeout).value_or(-1);
  r.Err = child.stderrText();
  return r;
}

// Sorted because directory iteration has no defined order. The tests use it to see whether update
// left anything beside the executable.
std::vector<std::string> directoryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReleaseRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quillory-release-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "bin");
    installed_ = dir_ / "bin" / "quillory";
    // Update replaces the file it runs from, so the tests work on a copy and the built 1.0.0
    // binary stays as it is for the next test.
    fs::copy_file(RELEASE_OLD_BINARY, installed_);
    fs::permissions(installed_, fs::perms(0755));
    // The unnamed stream is closed at the end of the statement, so the file is complete before any
    // child reads it. It ends in a newline as a file from an editor would, and the header checks
    // below expect the token without it.
    std::ofstream(dir_ / "token") << kToken << "\n";
    fs::permissions(dir_ / "token", fs::perms(0600));
  }

  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing. TearDown also
    // runs when SetUp failed; dir_ may then still be empty, and nothing is removed.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The test's 1.0.1 is an everyday build (shared Boost.JSON and libsodium,
  // the build machine's glibc), so the script is told to accept that, and not
  // to spend minutes making Debian roots when the tests run as root.
  Outcome publish(const std::string& key, const std::string& token_file,
                  std::vector<std::string> extra = {"--allow-unportable"}, std::string script = RELEASE_SCRIPT) {
    return publishTo(gitea_.url(), key, token_file, std::move(extra), {}, std::move(script));
  }

  Outcome publishTo(const std::string& server, const std::string& key, const std::string& token_file,
                    std::vector<std::string> extra = {"--allow-unportable"},
                    std::map<std::string, std::string> env = {}, std::string script = RELEASE_SCRIPT) {
    ChildOptions options = scriptRun("1.0.1", RELEASE_NEW_BINARY, server, key, token_file, std::move(extra));
    // Replaces the program scriptRun chose, so that a test can run a copy of the script from
    // another tree.
    options.Program = std::move(script);
    options.Env = std::move(env);
    return run(options);
  }

  // The release script publishing binary as version to server, signed with
  // key; the token file when one is given, then extra.
  static ChildOptions scriptRun(const std::string& version, const std::string& binary, const std::string& server,
                                const std::string& key, const std::string& token_file,
                                const std::vector<std::string>& extra) {
    ChildOptions options;
    options.Program = RELEASE_SCRIPT;
    options.Args = {"--version",
                    version,
                    "--server",
                    server,
                    "--repo",
                    "quillory/quillory",
                    "--key",
                    key,
                    "--binary",
                    binary,
                    "--skip-portability-check"};
    // An empty token_file leaves the option out, which is how the token test hands the token over
    // in GITEA_TOKEN alone.
    if (!token_file.empty()) options.Args.insert(options.Args.end(), {"--token-file", token_file});
    // The extra options come last on purpose: the test that passes a second "--version" relies on
    // the later value replacing the one above.
    options.Args.insert(options.Args.end(), extra.begin(), extra.end());
    options.Unset = kProxyVariables;
    return options;
  }

  // Runs the installed copy the way a user does, with HTTP_PROXY leading the
  // program's requests for http://gitea.invalid to the stand-in.
  Outcome installed(const std::string& command, const GiteaStandIn* gitea = nullptr) {
    ChildOptions options;
    options.Program = installed_.string();
    options.Args = {command};
    options.Unset = kProxyVariables;
    options.Env = {{"HTTP_PROXY", (gitea != nullptr ? *gitea : gitea_).url()}};
    return run(options);
  }

  // Names under .invalid never resolve, so a request that misses the proxy fails instead of
  // reaching some real server.
  GiteaStandIn gitea_{"http://gitea.invalid", "quillory", "quillory", kToken};
  fs::path dir_;
  fs::path installed_;
};

TEST_F(ReleaseRoundTrip, PublishedReleaseIsInstalledByUpdate) {
  ASSERT_EQ(installed("version").Out, "1.0.0\n");

  Outcome published = publish(RELEASE_TRUSTED_KEY, (dir_ / "token").string());
  ASSERT_EQ(published.Status, 0) << published.Out << published.Err;
  EXPECT_EQ(published.Out.find(kToken), std::string::npos);
  EXPECT_EQ(published.Err.find(kToken), std::string::npos);

  const std::vector<StoredRelease> releases = gitea_.releases();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].TagName, "v1.0.1");
  EXPECT_FALSE(releases[0].Draft);
  ASSERT_EQ(releases[0].Assets.size(), 2u);
  // The order is part of the check: the executable goes up first, its signature second. The upload
  // counts in AFailureAfterTheDraftLeavesItUnpublished depend on the same order.
  EXPECT_EQ(releases[0].Assets[0].Name, kAsset);
  EXPECT_EQ(releases[0].Assets[1].Name, std::string(kAsset) + ".minisig");
  // Nobody could see the release before it was whole.
  for (const StoredAsset& asset : releases[0].Assets) {
    SCOPED_TRACE(asset.Name);
    EXPECT_TRUE(asset.UploadedToDraft);
  }
  const std::string api = "/api/v1/repos/quillory/quillory/releases";
  std::vector<std::string> calls;
  for (const SeenRequest& request : gitea_.requests()) calls.push_back(request.Method + " " + request.Path);
  EXPECT_EQ(calls, (std::vector<std::string>{"POST " + api, "POST " + api + "/1/assets", "POST " + api + "/1/assets",
                                             "PATCH " + api + "/1"}));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries when they differ.
  EXPECT_TRUE(releases[0].Assets[0].Content == readFile(RELEASE_NEW_BINARY)) << "the asset is not the 1.0.1 binary";
  const std::string& signature = releases[0].Assets[1].Content;
  // A minisign file also has an "untrusted comment: " line, which contains the searched words. The
  // newline in front makes the match start at a line that begins with "trusted".
  std::size_t trusted = signature.find("\ntrusted comment: ");
  ASSERT_NE(trusted, std::string::npos) << signature;
  // Cuts out the line without its newlines. With the newline before it at 100 and the one after it
  // at 160, this takes 59 characters from 101, the last being 159.
  const std::string comment = signature.substr(trusted + 1, signature.find('\n', trusted + 1) - trusted - 1);
  // Minisign signs the trusted comment too, so the file name and tag in it cannot be changed
  // without breaking the signature.
  EXPECT_EQ(comment, std::string("trusted comment: file:") + kAsset + " tag:v1.0.1");
  EXPECT_NE(published.Out.find(std::string(kAsset) + ": needs "), std::string::npos) << published.Out;
  EXPECT_NE(published.Out.find("newest glibc symbol version GLIBC_2."), std::string::npos) << published.Out;
  for (const SeenRequest& request : gitea_.requests()) {
    SCOPED_TRACE(request.Path);
    EXPECT_EQ(request.Authorization, std::string("token ") + kToken);
  }

  Outcome updated = installed("update");
  ASSERT_EQ(updated.Status, 0) << updated.Out << updated.Err;
  EXPECT_EQ(updated.Out, "Actualizando de 1.0.0 a v1.0.1...\nActualizado exitosamente a v1.0.1\n");
  EXPECT_EQ(installed("version").Out, "1.0.1\n");
  // The executable must be alone in its directory: a download or a backup left behind by update
  // would show up here.
  EXPECT_EQ(directoryNames(dir_ / "bin"), std::vector<std::string>{"quillory"});
  EXPECT_TRUE(readFile(installed_) == readFile(RELEASE_NEW_BINARY));
}

// A published tag is what every installed copy compares with its own version:
// one it cannot read fails all their updates, and one that names another
// version than the executables say makes each update fetch the release again
// (or never). Such a release is refused before anything is built or sent.
TEST_F(ReleaseRoundTrip, ATagThatUpdateCannotMatchWithTheVersionIsRefused) {
  // The first five tags fail to parse, among them a capital V, a fourth part and a number too
  // large for an integer. v1.0.2 parses but differs from the 1.0.1 of the executable. The last
  // case overrides the version itself.
  const struct {
    std::vector<std::string> Options;
    std::string Error;
  } kCases[] = {
      {{"--tag", "v1.1"},
       "release: the tag v1.1 is not a version quillory update reads (MAJOR.MINOR.PATCH after an optional v)\n"},
      {{"--tag", "release-1.0.1"},
       "release: the tag release-1.0.1 is not a version quillory update reads (MAJOR.MINOR.PATCH after an optional "
       "v)\n"},
      {{"--tag", "V1.0.1"},
       "release: the tag V1.0.1 is not a version quillory update reads (MAJOR.MINOR.PATCH after an optional v)\n"},
      {{"--tag", "v1.0.1.1"},
       "release: the tag v1.0.1.1 is not a version quillory update reads (MAJOR.MINOR.PATCH after an optional v)\n"},
      {{"--tag", "v1.0.99999999999999999999"},
       "release: the tag v1.0.99999999999999999999 is not a version quillory update reads (MAJOR.MINOR.PATCH after an "
       "optional v)\n"},
      {{"--tag", "v1.0.2"}, "release: the tag v1.0.2 names version 1.0.2, the executables 1.0.1\n"},
      {{"--version", "1.0"},
       "release: the version 1.0 is not a version quillory update reads (MAJOR.MINOR.PATCH after an optional v)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Options[1]);
    std::vector<std::string> extra = {"--allow-unportable"};
    extra.insert(extra.end(), c.Options.begin(), c.Options.end());
    Outcome published = publish(RELEASE_TRUSTED_KEY, (dir_ / "token").string(), extra);
    EXPECT_NE(published.Status, 0);
    EXPECT_EQ(published.Err, c.Error);
    EXPECT_EQ(published.Out, "");
    EXPECT_TRUE(gitea_.requests().empty());
  }
}

// A release whose tag has a pre-release part goes out as a pre-release, which
// Gitea never gives as the latest: published as a full release, every copy
// would take it, and then never take the final release of the same numbers
// (update ignores the pre-release part, so 1.0.1 is not newer than 1.0.1-rc1).
TEST_F(ReleaseRoundTrip, APreReleaseIsNotTakenByUpdateAndDoesNotHoldBackTheRelease) {
  // Built with scriptRun because publish() is fixed to version 1.0.1 and its binary.
  const ChildOptions options = scriptRun("1.0.1-rc1", RELEASE_RC_BINARY, gitea_.url(), RELEASE_TRUSTED_KEY,
                                         (dir_ / "token").string(), {"--allow-unportable"});
  Outcome candidate = run(options);
  ASSERT_EQ(candidate.Status, 0) << candidate.Out << candidate.Err;
  ASSERT_EQ(gitea_.releases().size(), 1u);
  EXPECT_EQ(gitea_.releases()[0].TagName, "v1.0.1-rc1");
  EXPECT_TRUE(gitea_.releases()[0].Prerelease);
  // The exit status is left open here. What counts is that the installed copy still says 1.0.0
  // afterwards.
  std::ignore = installed("update");
  EXPECT_EQ(installed("version").Out, "1.0.0\n");

  Outcome published = publish(RELEASE_TRUSTED_KEY, (dir_ / "token").string());
  ASSERT_EQ(published.Status, 0) << published.Out << published.Err;
  // Index 1 is the second release published, so this relies on releases() keeping the order of
  // creation.
  EXPECT_FALSE(gitea_.releases()[1].Prerelease);
  Outcome updated = installed("update");
  EXPECT_EQ(updated.Out, "Actualizando de 1.0.0 a v1.0.1...\nActualizado exitosamente a v1.0.1\n") << updated.Err;
  EXPECT_EQ(installed("version").Out, "1.0.1\n");
}

TEST_F(ReleaseRoundTrip, ReleaseSignedWithAnotherKeyIsRefused) {
  const std::string before = readFile(installed_);
  Outcome published = publish(RELEASE_OTHER_KEY, (dir_ / "token").string());
  // The script publishes with this key as well, so the refusal has to come from the installed copy
  // when it checks the signature against the key it trusts.
  ASSERT_EQ(published.Status, 0) << published.Out << published.Err;

  Outcome updated = installed("update");
  EXPECT_EQ(updated.Status, 1) << updated.Out << updated.Err;
  EXPECT_EQ(updated.Err.rfind("Error: ", 0), 0u) << updated.Err;
  EXPECT_EQ(updated.Out.find("Actualizado exitosamente"), std::string::npos) << updated.Out;
  EXPECT_TRUE(readFile(installed_) == before) << "the executable changed";
  EXPECT_EQ(directoryNames(dir_ / "bin"), std::vector<std::string>{"quillory"});
  EXPECT_EQ(installed("version").Out, "1.0.0\n");
}

// What the binary needs from the system is checked before anything is sent.
// The script reads the glibc floor from the README beside it, so a copy of
// it runs in a tree whose README states each floor.
TEST_F(ReleaseRoundTrip, BinaryThatNeedsMoreThanTheReadmeSaysIsNotPublished) {
  // The copy sits in tree/scripts and the README in tree, the same layout as in the source,
  // because the script finds the README from its own place.
  fs::create_directories(dir_ / "tree" / "scripts");
  fs::copy_file(RELEASE_SCRIPT, dir_ / "tree" / "scripts" / "release");
  // A floor of 2.17 is below what the test's binary needs, and the second text names none. 99.0 is
  // above any need, so that case gets past the floor and reaches the check of the libraries.
  const struct {
    const char* Readme;
    std::string Error;
  } kCases[] = {
      {"It runs on any Linux with **glibc 2.17 or newer** and libcurl.\n", "newer than the floor 2.17 in README.md"},
      {"It runs on any Linux with glibc and libcurl.\n", "README.md states no glibc floor"},
      // The test's binary is an everyday build, with shared Boost.JSON.
      {"It runs on any Linux with **glibc 99.0 or newer** and libcurl.\n",
       std::string(kAsset) + " needs libraries beyond glibc: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Readme);
    // Opening the stream truncates the file, so each case replaces the README of the one before.
    std::ofstream(dir_ / "tree" / "README.md") << c.Readme;
    // The empty list drops the default "--allow-unportable", without which the script enforces
    // these checks.
    Outcome published =
        publish(RELEASE_TRUSTED_KEY, (dir_ / "token").string(), {}, (dir_ / "tree" / "scripts" / "release").string());
    EXPECT_NE(published.Status, 0);
    EXPECT_NE(published.Err.find(c.Error), std::string::npos) << published.Err;
    EXPECT_TRUE(gitea_.requests().empty());
    // The check has to come before the signing step too, not just before the first request.
    EXPECT_EQ(published.Out.find("Signing"), std::string::npos) << published.Out;
  }
}

// An executable for this machine that cannot even say its version (here one
// that always fails) is never published.
TEST_F(ReleaseRoundTrip, ANativeExecutableThatDoesNotRunIsNotPublished) {
  const ChildOptions options = scriptRun("1.0.1", "/bin/false", gitea_.url(), RELEASE_TRUSTED_KEY,
                                         (dir_ / "token").string(), {"--allow-unportable"});
  Outcome published = run(options);
  EXPECT_NE(published.Status, 0);
  EXPECT_NE(published.Err.find("/bin/false does not run here: its version command failed"), std::string::npos)
      << published.Err;
  EXPECT_TRUE(gitea_.requests().empty());
}

TEST_F(ReleaseRoundTrip, RejectedTokenPublishesNothingAndIsNotPrinted) {
  // The rejected token ends in kToken, so the searches below also find it if the script prints the
  // wrong token whole.
  std::ofstream(dir_ / "wrong") << "wrong-" << kToken << "\n";
  Outcome published = publish(RELEASE_TRUSTED_KEY, (dir_ / "wrong").string());
  EXPECT_NE(published.Status, 0);
  EXPECT_NE(published.Err.find("401"), std::string::npos) << published.Err;
  EXPECT_EQ(published.Out.find(kToken), std::string::npos);
  EXPECT_EQ(published.Err.find(kToken), std::string::npos);
  EXPECT_TRUE(gitea_.releases().empty());
}

// A refusal once the draft exists stops the script with Gitea's message and
// leaves the release an unpublished draft, which `quillory update` never
// takes for the latest release.
TEST_F(ReleaseRoundTrip, AFailureAfterTheDraftLeavesItUnpublished) {
  const std::string api = "/api/v1/repos/quillory/quillory/releases";
  const struct {
    const char* Name;
    std::function<void(GiteaStandIn&)> Refuse;
    std::string Answer;
    std::size_t Uploaded;
  } kCases[] = {
      {"the executable", [](GiteaStandIn& g) { g.refuseUpload(kAsset, 413, "attachment is too large"); },
       "Gitea answered 413 to POST http://127.0.0.1:%p" + api + "/1/assets?name=" + kAsset +
           ": {\"message\":\"attachment is too large\",\"url\":\"\"}",
       0},
      {"its signature", [](GiteaStandIn& g) { g.refuseUpload(std::string(kAsset) + ".minisig", 500, "disk full"); },
       "Gitea answered 500 to POST http://127.0.0.1:%p" + api + "/1/assets?name=" + kAsset +
           ".minisig: {\"message\":\"disk full\",\"url\":\"\"}",
       1},
      {"publishing", [](GiteaStandIn& g) { g.refusePublish(403, "user should have write permission"); },
       "Gitea answered 403 to PATCH http://127.0.0.1:%p" + api +
           "/1: {\"message\":\"user should have write permission\",\"url\":\"\"}",
       2},
  };
  const std::string before = readFile(installed_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    GiteaStandIn gitea{"http://gitea.invalid", "quillory", "quillory", kToken};
    c.Refuse(gitea);
    Outcome published = publishTo(gitea.url(), RELEASE_TRUSTED_KEY, (dir_ / "token").string());
    EXPECT_NE(published.Status, 0);
    std::string answer = c.Answer;
    answer.replace(answer.find("%p"), 2, gitea.url().substr(gitea.url().rfind(':') + 1));
    EXPECT_NE(published.Err.find("release: " + answer + "\n"), std::string::npos) << published.Err;
    EXPECT_NE(published.Err.find("release: the release v1.0.1 stays an unpublished draft (id 1) on " + gitea.url() +
                                 "/quillory/quillory; delete it there, or publish it once its files are complete\n"),
              std::string::npos)
        << published.Err;
    EXPECT_EQ(published.Out.find("Published"), std::string::npos) << published.Out;
    const std::vector<StoredRelease> releases = gitea.releases();
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_TRUE(releases[0].Draft);
    EXPECT_EQ(releases[0].Assets.size(), c.Uploaded);

    Outcome updated = installed("update", &gitea);
    EXPECT_EQ(updated.Status, 1) << updated.Out << updated.Err;
    EXPECT_EQ(updated.Err, "Error: gitea respondió con código 404\n");
    EXPECT_TRUE(readFile(installed_) == before) << "the executable changed";
  }
}

// The token reaches curl in a header file and nothing else: no program the
// script runs has it on its command line or in its environment, whichever
// way it was given; the header file is private and gone once the script is
// done. Stand-ins for those programs log what they got and run the real ones.
TEST_F(ReleaseRoundTrip, TheTokenReachesOnlyGiteaThroughAHeaderFile) {
  const fs::path wrappers = dir_ / "wrappers";
  fs::create_directory(wrappers);
  for (const char* program : {"curl", "minisign", "jq", "readelf", "od", "timeout"}) {
    // Each wrapper logs its path, arguments and environment, then the mode of any file passed as
    // "@file", which has to be read now because the file is gone later. It restores the real PATH
    // before exec; otherwise the name would lead back to the wrapper and loop for ever.
    std::ofstream(wrappers / program)
        << "#!/bin/sh\n"
        << "{ echo \"== $0\"; printf '%s\\n' \"$@\"; echo '-- environment'; env; } >>\"$WRAPPER_LOG\"\n"
        << "for a; do case \"$a\" in @*) echo \"header file ${a#@} mode $(stat -c %a \"${a#@}\")\" >>\"$HEADER_LOG\";; "
           "esac; done\n"
        << "PATH=\"$REAL_PATH\" exec " << program << " \"$@\"\n";
    fs::permissions(wrappers / program, fs::perms(0755));
  }
  const char* path = std::getenv("PATH");
  const std::string realPath = path != nullptr ? path : "/usr/bin:/bin";
  const struct {
    const char* Name;
    bool InEnvironment;
  } kCases[] = {{"GITEA_TOKEN", true}, {"--token-file", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    GiteaStandIn gitea{"http://gitea.invalid", "quillory", "quillory", kToken};
    // The wrappers append, so each case gets its own log and the first cannot satisfy or spoil the
    // checks of the second.
    const fs::path log = dir_ / (std::string("log-") + (c.InEnvironment ? "env" : "file"));
    // The wrappers come first in PATH, so the script finds them before the real programs.
    // REAL_PATH is what they use to get past themselves.
    std::map<std::string, std::string> env = {{"PATH", wrappers.string() + ":" + realPath},
                                              {"REAL_PATH", realPath},
                                              {"WRAPPER_LOG", log.string()},
                                              {"HEADER_LOG", log.string() + ".headers"}};
    if (c.InEnvironment) env["GITEA_TOKEN"] = kToken;
    Outcome published = publishTo(gitea.url(), RELEASE_TRUSTED_KEY, c.InEnvironment ? "" : (dir_ / "token").string(),
                                  {"--allow-unportable"}, env);
    ASSERT_EQ(published.Status, 0) << published.Out << published.Err;
    const std::string logged = readFile(log);
    // Shows that the wrappers ran and wrote the log. Without it, an empty log would pass the two
    // searches for the token below.
    for (const char* program : {"curl", "minisign", "jq", "readelf", "timeout"}) {
      EXPECT_NE(logged.find("== " + (wrappers / program).string() + "\n"), std::string::npos) << program;
    }
    EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
    // Not even the variable's name may appear, so the script has to take it out of the environment
    // before it starts another program.
    EXPECT_EQ(logged.find("GITEA_TOKEN"), std::string::npos) << logged;
    std::istringstream headers(readFile(log.string() + ".headers"));
    std::size_t headerFiles = 0;
    // Counts the lines in the loop header, one for each "@file" argument. A new argument of that
    // form in the script, even one that holds no header, would change the total.
    for (std::string line; std::getline(headers, line); ++headerFiles) {
      SCOPED_TRACE(line);
      const std::size_t mode = line.rfind(" mode ");
      ASSERT_EQ(line.rfind("header file /", 0), 0u);
      ASSERT_NE(mode, std::string::npos);
      EXPECT_EQ(line.substr(mode), " mode 600");
      // "header file " is 12 characters long, so the path starts at 12 and ends where " mode "
      // begins. In "header file /tmp/h mode 600" that is at 18, which gives the 6 characters
      // "/tmp/h".
      EXPECT_FALSE(fs::exists(line.substr(12, mode - 12)));
    }
    // One each for creating the draft, the two uploads and the publishing.
    EXPECT_EQ(headerFiles, 4u);  // each call to Gitea
    ASSERT_EQ(gitea.requests().size(), 4u);
    for (const SeenRequest& request : gitea.requests()) {
      SCOPED_TRACE(request.Method + " " + request.Path);
      EXPECT_EQ(request.Authorization, std::string("token ") + kToken);
    }
    EXPECT_FALSE(gitea.releases().at(0).Draft);
  }
}

// A Gitea that takes the connection and never answers: the script gives up
// at its limit with curl's reason, and nothing was created.
TEST_F(ReleaseRoundTrip, AGiteaThatNeverAnswersFailsTheScript) {
  // Nothing ever calls accept on this socket. The kernel completes the connection from the listen
  // backlog, so curl connects and sends its request, and then waits for an answer until its limit.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  // The address was zeroed, so bind got port 0 and the kernel chose one. This reads the choice
  // back, in network byte order, for the URL below.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  Outcome published = publishTo(server, RELEASE_TRUSTED_KEY, (dir_ / "token").string(), {"--allow-unportable"},
                                {{"RELEASE_API_TIMEOUT", "1"}});
  ::close(listener);
  EXPECT_NE(published.Status, 0);
  EXPECT_NE(published.Err.find("timed out"), std::string::npos) << published.Err;
  EXPECT_NE(published.Err.find("release: no answer from Gitea to POST " + server +
                               "/api/v1/repos/quillory/quillory/releases (see curl's reason above)\n"),
            std::string::npos)
      << published.Err;
  // No answer means no release id, so the script must not tell the user about a draft to delete.
  EXPECT_EQ(published.Err.find("draft"), std::string::npos) << published.Err;
  EXPECT_EQ(published.Err.find(kToken), std::string::npos);
}

TEST_F(ReleaseRoundTrip, ALimitThatIsNoWholeNumberOfSecondsStopsBeforeAnything) {
  for (const char* variable : {"RELEASE_CONNECT_TIMEOUT", "RELEASE_API_TIMEOUT", "RELEASE_UPLOAD_TIMEOUT"}) {
    SCOPED_TRACE(variable);
    // No "--allow-unportable" is needed here, since the script must stop at the bad limit before
    // it looks at the binary.
    Outcome published =
        publishTo(gitea_.url(), RELEASE_TRUSTED_KEY, (dir_ / "token").string(), {}, {{variable, "1.5"}});
    EXPECT_NE(published.Status, 0);
    EXPECT_EQ(published.Err, "release: request limits are whole seconds, not '1.5'\n");
    EXPECT_EQ(published.Out, "");
  }
  EXPECT_TRUE(gitea_.requests().empty());
}

}  // namespace
}  // namespace quillory::release
