// `make demo`: starts the sample knowledge base, runs the real quillory the
// way an MCP host does (a child process on pipes, OUTLINE_URL and
// OUTLINE_API_KEY in its environment) and shows a short session step by step.
// Everything it starts is stopped before it returns, also on Ctrl-C.
//
// Usage: quillory_demo PATH/TO/quillory
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "demo/sample_outline.h"

// POSIX leaves it to the program to declare this one. Server copies the entries from it to build
// the child's environment.
extern char** environ;

namespace quillory::demo {
namespace {

using Clock = std::chrono::steady_clock;
// Covers one whole request, with any notifications that arrive before the reply. Session::request
// spells out the same 20 s in its error text, so change both together.
constexpr auto kReplyTimeout = std::chrono::seconds(20);
// Goes both to SampleOutline and into the child's environment. The sample compares the whole
// Authorization header with its own key, so the two must stay equal.
constexpr const char* kAPIKey = "ol_api_demo0000000000000000000000000000000000";

// Thrown by readLine and caught in run. It does not derive from std::exception, so the handler in
// main would not catch it.
struct Interrupted {};

// Set once at the start of run, true when stdout is a terminal. While it is false, paint returns
// the text unchanged, so output sent to a file or a pipe carries no escape codes.
bool colour = false;
std::string paint(const char* code, const std::string& text) {
  return colour ? std::string("\033[") + code + "m" + text + "\033[0m" : text;
}
std::string bold(const std::string& t) { return paint("1", t); }
std::string dim(const std::string& t) { return paint("2", t); }
std::string green(const std::string& t) { return paint("32", t); }
std::string red(const std::string& t) { return paint("31", t); }

// Flushes each time, so that a step is visible before the wait that follows it and nothing is left
// in the stdio buffer for fork to copy.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "a\nb" with the prefix "> " becomes "> a\n> b". Empty text gives the prefix alone, and text that
// ends in a line feed gets a bare prefix after it.
std::string indent(const std::string& text, const std::string& prefix) {
  std::string out = prefix;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += prefix;
  }
  return out;
}

std::string compact(const json::value& v) {
  Result<std::string> text = encodeJSON(v);
  return text ? *text : std::string("?");
}

// The quillory child: stdin and stdout are pipes, stderr (its log) is kept
// aside and shown only when something goes wrong.
class Server {
 public:
  // Strings and pointer arrays are built before fork, because the sample's server thread already
  // runs: a child forked from a threaded process holds a copy of the calling thread alone and
  // could wait forever on an allocator lock some other thread held.
  Server(const std::string& program, const std::string& outlineURL, int signals) : signals_(signals) {
    int in[2], out[2], err[2];
    // With O_CLOEXEC the six descriptors vanish at execve and the child keeps the copies dup2
    // makes, which do not carry the flag. Otherwise it would hold the write end of its own stdin
    // and not see the end of input when the demo closes its side.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // Values the user already has are left out, so the two appended below are the only ones of
      // their name. The lengths 12 and 16 include the "=", which keeps longer names that merely
      // begin alike.
      if (std::strncmp(*e, "OUTLINE_URL=", 12) != 0 && std::strncmp(*e, "OUTLINE_API_KEY=", 16) != 0) env.push_back(*e);
    }
    env.push_back("OUTLINE_URL=" + outlineURL);
    env.push_back(std::string("OUTLINE_API_KEY=") + kAPIKey);
    // The sample knowledge base is on loopback: never send it through a proxy.
    env.push_back("NO_PROXY=127.0.0.1");
    env.push_back("no_proxy=127.0.0.1");
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not change from here to execve.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
      // Its own process group: the demo decides when it stops, Ctrl-C included.
      setpgid(0, 0);
      // A blocked signal mask survives fork and execve. If the mask set in run were kept, the
      // SIGTERM sent by stop could stay pending in the child, and ending it would take SIGKILL.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // An ignored signal stays ignored across execve too, so what run sets for the demo is undone
      // for the child.
      signal(SIGPIPE, SIG_DFL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(path.c_str(), argv, envp.data());
      // Descriptor 2 is already the pipe here, so this message lands in log_ and is shown when the
      // session fails.
      std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(errno));
      // _exit skips the exit handlers and stdio buffers the child has copied from the demo. 127 is
      // the status shells use for a command that was not found.
      _exit(127);
    }
    // The demo must give up the child's ends: while it held a write end itself, reading stdout or
    // stderr would not report the end after the child is gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Draining stderr on a thread of its own keeps the child from blocking on a full pipe while
    // the demo waits for a reply on stdout. The loop ends when the write end is closed, which the
    // destructor relies on for its join.
    stderrReader_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.append(buffer, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }

  // The child has to end first, since its exit is what lets the stderr reader finish. After an
  // earlier successful stop this one returns at once, as pid_ is then -1.
  ~Server() {
    stop(std::chrono::seconds(5));
    if (stderrReader_.joinable()) stderrReader_.join();
    if (stdout_ >= 0) close(stdout_);
  }

  // Writes one message as one line and goes on after partial writes. Since run ignores SIGPIPE,
  // writing to a child that has gone returns an error, and so false, instead of killing the demo.
  bool send(const json::value& message) {
    std::string line = compact(message) + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(stdin_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line of output, nothing at its end or after the timeout. A
  // signal on the demo's signalfd ends the wait with Interrupted.
  std::optional<std::string> readLine(Clock::time_point deadline) {
    for (;;) {
      // The buffer is searched before polling because one read may bring several lines. From
      // "a\nb\n" this call returns "a", and the next returns "b" without touching the pipe.
      if (std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // Checked after the buffer, so complete lines that came before the end are still delivered.
      // A last piece without a line feed is not returned.
      if (closed_) return std::nullopt;
      // Worked out anew on each pass, so an interrupted poll or half a line does not lengthen the
      // wait. The cap below is there because poll takes an int.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fds[2] = {{stdout_, POLLIN, 0}, {signals_, POLLIN, 0}};
      int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      // Tested before the output, so Ctrl-C wins even when a reply is ready. The signal is not
      // read from the descriptor and stays pending there.
      if (fds[1].revents & POLLIN) throw Interrupted{};
      // Once the child has closed an empty pipe, poll may report POLLHUP without POLLIN. Reading
      // then returns 0 and sets closed_; without this case the loop would spin.
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char chunk[65536];
        ssize_t n = read(stdout_, chunk, sizeof chunk);
        if (n <= 0) {
          closed_ = true;
        } else {
          buffer_.append(chunk, static_cast<std::size_t>(n));
        }
      }
    }
  }

  // Closes its input (how a host ends a session), then escalates to SIGTERM
  // and SIGKILL if it does not end in time. Returns its exit status.
  std::optional<int> stop(std::chrono::milliseconds grace) {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    // The child was already reaped, so the status kept from then is returned. This makes repeated
    // calls harmless.
    if (pid_ <= 0) return status_;
    if (auto s = waitFor(grace)) return s;
    kill(pid_, SIGTERM);
    if (auto s = waitFor(std::chrono::seconds(5))) return s;
    kill(pid_, SIGKILL);
    return waitFor(std::chrono::seconds(5));
  }

  // Sends the signal without waiting or reaping. On failure and on Ctrl-C run calls it before
  // stop, so the child is asked to end at once.
  void terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  std::string log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  // Tries at least once, then every 20 ms until the timeout. Nothing is returned if the child
  // still runs or waitpid fails.
  std::optional<int> waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Once reaped, the process number may be given to another process, so it is forgotten and
        // no later kill can use it.
        pid_ = -1;
        // A child ended by a signal is reported as shells do: SIGTERM, 15, gives 143 and SIGKILL,
        // 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (done < 0 || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Borrowed from run, which opens and closes it.
  int signals_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  // Bytes read from the child that no returned line has used yet.
  std::string buffer_;
  bool closed_ = false;
  std::optional<int> status_;
  // Guards log_, which the reader thread appends to while log() copies it.
  std::mutex mutex_;
  std::string log_;
  std::thread stderrReader_;
};

struct StepFailed {
  std::string What;
};

// The host's side of the conversation, with one request in flight at a time. The server is held by
// reference and must outlive the session.
class Session {
 public:
  explicit Session(Server& server) : server_(server) {}

  // Sends a request and reads lines until one carries its id, then returns a copy of the result
  // member. Any other outcome leaves as StepFailed, or as Interrupted from readLine.
  json::value request(const std::string& method, json::value params) {
    const int64_t id = nextID_++;
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    say(dim("  → " + compact(message)) + "\n");
    if (!server_.send(message)) throw StepFailed{"quillory closed its input"};
    const auto deadline = Clock::now() + kReplyTimeout;
    for (;;) {
      std::optional<std::string> line = server_.readLine(deadline);
      if (!line) throw StepFailed{"no reply to " + method + " within 20 s"};
      Result<json::value> reply = parseJSON(*line);
      if (!reply || !reply->is_object()) throw StepFailed{"a reply that is not a JSON object: " + *line};
      const json::object& o = reply->get_object();
      const json::value* replyID = o.if_contains("id");
      if (replyID == nullptr || !replyID->is_int64() || replyID->get_int64() != id) continue;  // a notification
      if (const json::value* error = o.if_contains("error")) throw StepFailed{"error reply: " + compact(*error)};
      const json::value* result = o.if_contains("result");
      if (result == nullptr) throw StepFailed{"a reply without a result: " + *line};
      return *result;
    }
  }

  // Without an id the message is a JSON-RPC notification, which gets no answer, so nothing is read
  // here.
  void notify(const std::string& method) {
    json::object message{{"jsonrpc", "2.0"}, {"method", method}};
    say(dim("  → " + compact(message)) + "\n");
    if (!server_.send(message)) throw StepFailed{"quillory closed its input"};
  }

  // Calls a tool and prints its text; returns the text.
  std::string callTool(const std::string& name, json::object arguments) {
    // A tool's own failure comes as an ordinary result with isError set, not as a JSON-RPC error.
    // It is therefore printed first and thrown afterwards, so the user sees the tool's text. A
    // missing flag counts as success.
    json::value result = request("tools/call", json::object{{"name", name}, {"arguments", std::move(arguments)}});
    std::string text;
    bool isError = false;
    if (result.is_object()) {
      const json::object& r = result.get_object();
      if (const json::value* flag = r.if_contains("isError"); flag != nullptr && flag->is_bool()) {
        isError = flag->get_bool();
      }
      if (const json::value* content = r.if_contains("content"); content != nullptr && content->is_array()) {
        for (const json::value& item : content->get_array()) {
          if (item.is_object() && item.get_object().contains("text") && item.get_object().at("text").is_string()) {
            text += std::string(item.get_object().at("text").get_string());
          }
        }
      }
    }
    say((isError ? red("  ← error result:") : green("  ← result:")) + "\n" + indent(text, "    │ ") + "\n");
    if (isError) throw StepFailed{name + " answered an error result"};
    return text;
  }

 private:
  Server& server_;
  int64_t nextID_ = 1;
};

void step(int number, const std::string& title) {
  say("\n" + bold("▶ " + std::to_string(number) + ". " + title) + "\n");
}

// "(id: X)" on the first line that begins with prefix.
std::string idOnLine(const std::string& text, const std::string& prefix) {
  static const std::regex kID(R"(\(id: ([^)]*)\))");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch m;
    // rfind at position 0 tests for the prefix without searching further. A line with the prefix
    // but no id is passed over: with "- **", the lines "- **A**" and "- **B** (id: c1)" give "c1".
    if (line.rfind(prefix, 0) == 0 && std::regex_search(line, m, kID)) return m[1];
    start = end + 1;
  }
  return "";
}

// The path is also printed in the host snippet, where a relative one would depend on the host's
// working directory. If it cannot be resolved it comes back unchanged, and run's check then names
// it.
std::string absolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string hostSnippet(const std::string& binary) {
  std::string command;
  // Escapes the path as a JSON string, so a quote or backslash in it keeps the snippet valid.
  appendJSONString(command, binary);
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"quillory\": {\n"
         "      \"command\": " +
         command +
         ",\n"
         "      \"env\": {\n"
         "        \"OUTLINE_URL\": \"https://outline.example.com\",\n"
         "        \"OUTLINE_API_KEY\": \"ol_api_...\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// Each step feeds a later one: the collection id from step 3 is where step 6 creates its document,
// and the id found in step 2's successor, step 4, is read in step 5. A step that cannot go on
// throws StepFailed.
void runSession(Session& s, const std::string& outlineURL) {
  step(1, "initialize: the host introduces itself and agrees on a protocol revision");
  json::value init = s.request(
      "initialize", json::object{{"protocolVersion", "2025-06-18"},
                                 {"capabilities", json::object{}},
                                 {"clientInfo", json::object{{"name", "quillory-demo"}, {"version", "1.0"}}}});
  say(green("  ← ") + compact(init) + "\n");
  s.notify("notifications/initialized");

  step(2, "tools/list: what the assistant is offered");
  json::value list = s.request("tools/list", json::object{});
  // Shapes are checked before each access because at() throws on a missing member. A list of
  // another shape prints nothing and does not fail the demo.
  if (list.is_object() && list.get_object().contains("tools") && list.get_object().at("tools").is_array()) {
    for (const json::value& tool : list.get_object().at("tools").get_array()) {
      if (!tool.is_object()) continue;
      const json::object& t = tool.get_object();
      std::string name = t.contains("name") && t.at("name").is_string() ? std::string(t.at("name").get_string()) : "";
      std::string description = t.contains("description") && t.at("description").is_string()
                                    ? std::string(t.at("description").get_string())
                                    : "";
      std::string params;
      if (const json::value* schema = t.if_contains("inputSchema"); schema != nullptr && schema->is_object()) {
        if (const json::value* props = schema->get_object().if_contains("properties");
            props != nullptr && props->is_object()) {
          for (const auto& member : props->get_object()) {
            params += (params.empty() ? "" : ", ") + std::string(member.key());
          }
        }
      }
      say(green("  ← ") + bold(name) + "(" + params + ")\n      " + description + "\n");
    }
  }

  step(3, "outline_list_collections: the collections");
  std::string collections = s.callTool("outline_list_collections", {});
  const std::string engineering = idOnLine(collections, "- **Ingeniería**");
  if (engineering.empty()) throw StepFailed{"the collection Ingeniería is not in the list"};

  step(4, "outline_search for \"vacaciones\"");
  std::string found = s.callTool("outline_search", {{"query", "vacaciones"}});
  const std::string first = idOnLine(found, "- **");
  if (first.empty()) throw StepFailed{"the search found nothing"};

  step(5, "outline_get_document: read the first document found");
  s.callTool("outline_get_document", {{"id", first}});

  step(6, "outline_create_document in Ingeniería");
  std::string created =
      s.callTool("outline_create_document", {{"title", "Acta de la reunión de planificación"},
                                             {"text",
                                              "Notas de la planificación del trimestre.\n\n## Acuerdos\n\n"
                                              "1. Desplegar los viernes solo con el canal canario.\n"
                                              "2. Apuntar en el calendario quién está de **guardia**."},
                                             {"collection_id", engineering}});
  const std::string newID = idOnLine(created, "Documento creado:");

  step(7, "outline_search for \"planificación\": the new document is found");
  std::string again = s.callTool("outline_search", {{"query", "planificación"}});
  // The new id is tested for being empty as well, since without one there is no document to look
  // for.
  if (newID.empty() || again.find("(id: " + newID + ")") == std::string::npos) {
    throw StepFailed{"the created document is not found by the search"};
  }
  say(green("  ✔ found the document just created") + "\n");
  (void)outlineURL;
}

// Returns 0 after a full session and a clean exit of the child, 1 on a failure and 130 when a
// signal stopped it.
int run(const std::string& binary) {
  colour = isatty(1) != 0;
  signal(SIGPIPE, SIG_IGN);
  // Signals are blocked before any thread starts and read from a signalfd,
  // so Ctrl-C interrupts whichever wait is in progress.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) {
    std::fprintf(stderr, "signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  const std::string program = absolutePath(binary);
  // Checked here because a failed execve would otherwise show up later, as a missing reply to
  // initialize.
  if (access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "demo: %s is not an executable; build it first (make)\n", program.c_str());
    return 1;
  }

  SampleOutline outline(kAPIKey);
  say(bold("quillory demo") + "\n" + "  sample knowledge base (a stand-in Outline): " + outline.url() + "\n" +
      "  2 collections, 6 Spanish documents, 2 of them drafts\n" + "  MCP server: " + program + "\n" +
      "  started as a host does: no arguments, pipes, OUTLINE_URL=" + outline.url() +
      " OUTLINE_API_KEY=ol_api_demo…\n");

  int code = 0;
  {
    // The block ends the child before outline.stop() below, so quillory does not outlive the
    // knowledge base it talks to.
    Server server(program, outline.url(), signals);
    Session session(server);
    try {
      runSession(session, outline.url());
    } catch (const StepFailed& failure) {
      say("\n" + red("demo failed: " + failure.What) + "\n");
      server.terminate();
      server.stop(std::chrono::seconds(2));
      std::string log = server.log();
      if (!log.empty()) say(dim("quillory's log:\n" + indent(log, "  ")) + "\n");
      code = 1;
    } catch (const Interrupted&) {
      say("\n" + bold("interrupted: stopping quillory and the sample knowledge base") + "\n");
      server.terminate();
      server.stop(std::chrono::seconds(2));
      outline.stop();
      close(signals);
      // 128 plus SIGINT, 2, as shells report it; SIGTERM and SIGHUP end here with the same number.
      return 130;
    }
    if (code == 0) {
      std::optional<int> status = server.stop(std::chrono::seconds(5));
      say("\n" + bold("▶ end of input") + ": the host closes quillory's standard input; quillory exits with status " +
          (status ? std::to_string(*status) : std::string("(none: stopped)")) + "\n");
      // A session whose steps all passed still fails if quillory does not exit with 0 once its
      // input is closed.
      if (!status || *status != 0) code = 1;
    }
  }
  outline.stop();
  close(signals);
  if (code != 0) return code;

  say("\n" + bold("Connect the same binary to your own Outline") +
      " (for example in Cursor's ~/.cursor/mcp.json; README.md has the other hosts, and Claude Desktop on Windows "
      "through WSL):\n\n" +
      hostSnippet(program));
  return 0;
}

}  // namespace
}  // namespace quillory::demo

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH/TO/quillory\n", argv[0]);
    return 2;
  }
  // Catches what the constructors throw before or outside the session, such as a failed pipe, fork
  // or bind.
  try {
    return quillory::demo::run(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
}
